#include "core/Deferral.h"

BOOLEAN EndOfDxeReached = FALSE;

EFI_DEFERRED_IMAGE_LOAD_PROTOCOL DeferredImageLoadProtocol = {GetImageInfo};

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  // The event stays open: End-of-DXE is signalled once, and the flag is never cleared.
  EndOfDxeReached = TRUE;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootOption == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // No image is deferred until the deferral check records refused paths: every index lies
  // past the end of the (empty) list.
  (VOID) ImageIndex;
  return EFI_NOT_FOUND;
}
