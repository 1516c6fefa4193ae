// Deferral of images that are not platform firmware until End-of-DXE, the list of refused
// images behind the deferred image load protocol, and the guard that halts the platform at SMM
// ready-to-lock when such an image was presented after End-of-DXE.
// CheckDeferral refuses with EFI_ACCESS_DENIED before End-of-DXE (recorded or not), and after it
// while the guard could not be armed and the lock protocol is not there yet; GetImageInfo
// answers EFI_INVALID_PARAMETER for a null pointer argument and EFI_NOT_FOUND past the end.
// Caller guarantees: a non-null path holds its End Entire node inside its buffer; start-up arms
// the guard (ArmPreLockGuard) before End-of-DXE.
// Caveats: recording failures are silent (the image is refused, only not listed); path copies
// handed out by GetImageInfo are never freed, not even when compaction drops their row; an
// image refused after End-of-DXE is not listed.
#pragma once
#include "Protocol/Security.h"
#include "Uefi.h"

// The caller id of the status code reported before the pre-lock halt.
inline constexpr EFI_GUID DRIVER_CALLER_ID = {
    0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC}};

// The interface record that start-up installs; it lives for the life of the driver.
extern EFI_DEFERRED_IMAGE_LOAD_PROTOCOL DeferredImageLoadProtocol;

// Before End-of-DXE every image is refused, and its path, the first time, recorded; a null path
// or one that fails validation is refused unrecorded and matches no row. Afterwards each image
// passes, is remembered for the guard and marks its own row (if any) Admitted, unless the guard
// is unarmed and the lock protocol absent: then it is refused and nothing changes.
[[nodiscard]] EFI_STATUS CheckDeferral(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN BootPolicy);

// Index 0 first drops the admitted rows, keeping the order of the others. ImageDevicePath gets
// the table's own copy (the caller neither frees nor changes it); Image is null, ImageSize 0.
EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption);

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID* Context);
// Start-up's arming of the guard: a notification on the SMM ready-to-lock protocol, signalled
// once at once. When the event or its registration fails the guard is unarmed for good (an
// event made without a registration is closed again) and CheckDeferral stands in for it.
VOID ArmPreLockGuard();
// Does nothing until the SMM ready-to-lock protocol exists; then closes Event and, when an
// image was presented after End-of-DXE, reports the illegal software state and never returns.
VOID EFIAPI OnSmmReadyToLock(EFI_EVENT Event, VOID* Context);
// EFI_UNSUPPORTED without a status code protocol, else what ReportStatusCode answers.
EFI_STATUS ReportIllegalSoftwareState();
// Set by OnEndOfDxe and never reset; volume tracking reads it too (from then on code from
// outside the platform can run).
extern BOOLEAN EndOfDxeReached;
