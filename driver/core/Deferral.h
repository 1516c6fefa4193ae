// Deferral of images that are not platform firmware until End-of-DXE: the End-of-DXE flag and
// its notify, and the deferred image load protocol that lists refused images.
// GetImageInfo answers EFI_INVALID_PARAMETER for a null pointer argument and EFI_NOT_FOUND for
// an index past the deferred images. Caveats: nothing is deferred yet, so the list is empty.
#pragma once
#include "Protocol/Security.h"
#include "Uefi.h"

// Set by OnEndOfDxe; never reset.
extern BOOLEAN EndOfDxeReached;

// The interface record that start-up installs; it lives for the life of the driver.
extern EFI_DEFERRED_IMAGE_LOAD_PROTOCOL DeferredImageLoadProtocol;

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID* Context);
EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption);
