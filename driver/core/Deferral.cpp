#include "core/Deferral.h"

#include "Protocol/SmmReadyToLock.h"
#include "Protocol/StatusCode.h"
#include "core/CoreTestAccess.h"
#include "core/Globals.h"
#include "lib/DevicePathUtil.h"
#include "lib/Memory.h"
#include "lib/Pool.h"

DEFERRED_IMAGE_TABLE DeferredImageTable = {nullptr, 0};
BOOLEAN EndOfDxeReached = FALSE;
BOOLEAN ImageAfterEndOfDxe = FALSE;

// Set when start-up could not arm the guard: its event or its registration failed, so nothing
// would halt at the lock. Never reset.
static BOOLEAN PreLockGuardUnarmed = FALSE;
// Set when a request, with the guard unarmed, found the lock protocol installed: the window the
// guard watches is over. Never reset.
static BOOLEAN LockSeenByRequest = FALSE;
static VOID* SmmReadyToLockRegistration = nullptr;

EFI_DEFERRED_IMAGE_LOAD_PROTOCOL DeferredImageLoadProtocol = {GetImageInfo};

// Looked up on first use and kept for the life of the driver.
static EFI_STATUS_CODE_RUNTIME_PROTOCOL* StatusCodeProtocol = nullptr;

static constexpr EFI_STATUS_CODE_TYPE ILLEGAL_STATE_TYPE = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;
static constexpr EFI_STATUS_CODE_VALUE ILLEGAL_STATE_VALUE =
    EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;
static_assert(ILLEGAL_STATE_TYPE == 0x90000002 && ILLEGAL_STATE_VALUE == 0x03050007, "pre-lock guard status code");

// The first row that holds this path (Size is its validated size, not 0): the very pointer
// GetImageInfo handed out, or the same bytes. Equal sizes are required before the bytes are
// compared, so the compare never runs past the end of the shorter copy.
static DEFERRED_IMAGE_ROW* FindRow(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINTN Size) {
  for (UINTN Index = 0; Index < DeferredImageTable.DeferredCount; Index++) {
    DEFERRED_IMAGE_ROW* Row = &DeferredImageTable.Rows[Index];
    if (Row->ImagePath == DevicePath) {
      return Row;
    }
    if (DevicePathSize(Row->ImagePath) == Size && MemoryCompare(DevicePath, Row->ImagePath, Size) == 0) {
      return Row;
    }
  }
  return nullptr;
}

// Adds a row for DevicePath. Failures are silent: the image is refused either way, and the
// table stays valid (a grown array whose new row is not counted is harmless).
static VOID RecordRefusal(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN BootPolicy) {
  const UINTN Count = DeferredImageTable.DeferredCount;
  VOID* Grown =
      PoolResize(Count * sizeof(DEFERRED_IMAGE_ROW), (Count + 1) * sizeof(DEFERRED_IMAGE_ROW), DeferredImageTable.Rows);
  if (Grown == nullptr) {
    return;
  }
  DeferredImageTable.Rows = static_cast<DEFERRED_IMAGE_ROW*>(Grown);
  DEFERRED_IMAGE_ROW* Row = &DeferredImageTable.Rows[Count];
  Row->ImagePath = DevicePathDuplicate(DevicePath);
  if (Row->ImagePath == nullptr) {
    return;
  }
  Row->BootPolicy = BootPolicy;
  Row->Admitted = FALSE;
  DeferredImageTable.DeferredCount = Count + 1;
}

// With the guard armed, an image after End-of-DXE may start: the guard judges at the lock. With
// it unarmed nothing would, so such an image may start only once the lock protocol is there.
static BOOLEAN LateImageIsGuarded() {
  if (!PreLockGuardUnarmed || LockSeenByRequest) {
    return TRUE;
  }
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID),
                                                    nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    return FALSE;
  }
  LockSeenByRequest = TRUE;
  return TRUE;
}

EFI_STATUS CheckDeferral(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN BootPolicy) {
  // No path, or one that fails validation (size 0), names no row and cannot be listed; it is
  // still an image that is not platform firmware.
  const UINTN Size = DevicePath != nullptr ? DevicePathSize(DevicePath) : 0;
  DEFERRED_IMAGE_ROW* Row = Size != 0 ? FindRow(DevicePath, Size) : nullptr;
  if (!EndOfDxeReached) {
    if (Size != 0 && Row == nullptr) {
      RecordRefusal(DevicePath, BootPolicy);
    }
    return EFI_ACCESS_DENIED;
  }
  if (!LateImageIsGuarded()) {
    return EFI_ACCESS_DENIED;
  }
  ImageAfterEndOfDxe = TRUE;
  if (Row != nullptr) {
    Row->Admitted = TRUE;
  }
  return EFI_SUCCESS;
}

// Drops the admitted rows; the kept ones move down in order. Their path copies stay allocated:
// a caller may still hold a pointer GetImageInfo handed out.
static VOID CompactTable() {
  UINTN Kept = 0;
  for (UINTN Index = 0; Index < DeferredImageTable.DeferredCount; Index++) {
    if (!DeferredImageTable.Rows[Index].Admitted) {
      DeferredImageTable.Rows[Kept++] = DeferredImageTable.Rows[Index];
    }
  }
  DeferredImageTable.DeferredCount = Kept;
}

EFI_STATUS EFIAPI GetImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This, UINTN ImageIndex,
                               EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath, VOID** Image, UINTN* ImageSize,
                               BOOLEAN* BootOption) {
  if (This == nullptr || ImageDevicePath == nullptr || Image == nullptr || ImageSize == nullptr ||
      BootOption == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (ImageIndex == 0) {
    CompactTable();
  }
  if (ImageIndex >= DeferredImageTable.DeferredCount) {
    return EFI_NOT_FOUND;
  }
  const DEFERRED_IMAGE_ROW* Row = &DeferredImageTable.Rows[ImageIndex];
  *ImageDevicePath = Row->ImagePath;
  *Image = nullptr;
  *ImageSize = 0;
  *BootOption = Row->BootPolicy;
  return EFI_SUCCESS;
}

VOID EFIAPI OnEndOfDxe(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  // The event stays open: End-of-DXE is signalled once, and the flag is never cleared.
  EndOfDxeReached = TRUE;
}

EFI_STATUS ReportIllegalSoftwareState() {
  if (StatusCodeProtocol == nullptr && gBootServices != nullptr && gBootServices->LocateProtocol != nullptr) {
    VOID* Interface = nullptr;
    EFI_STATUS Status = gBootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID),
                                                      nullptr, &Interface);
    if (!EFI_ERROR(Status)) {
      StatusCodeProtocol = static_cast<EFI_STATUS_CODE_RUNTIME_PROTOCOL*>(Interface);
    }
  }
  if (StatusCodeProtocol == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return StatusCodeProtocol->ReportStatusCode(ILLEGAL_STATE_TYPE, ILLEGAL_STATE_VALUE, 0, &DRIVER_CALLER_ID, nullptr);
}

VOID ArmPreLockGuard() {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSmmReadyToLock, nullptr, &Event);
  if (EFI_ERROR(Status) || Event == nullptr) {
    PreLockGuardUnarmed = TRUE;
    return;
  }
  Status = gBootServices->RegisterProtocolNotify(const_cast<EFI_GUID*>(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID), Event,
                                                 &SmmReadyToLockRegistration);
  if (EFI_ERROR(Status)) {
    // An event that no installation signals guards nothing.
    (VOID) gBootServices->CloseEvent(Event);
    PreLockGuardUnarmed = TRUE;
    return;
  }
  // Signalled once now: a ready-to-lock protocol that already exists closes the guard here.
  (VOID) gBootServices->SignalEvent(Event);
}

VOID EFIAPI OnSmmReadyToLock(EFI_EVENT Event, VOID* Context) {
  (VOID) Context;
  VOID* Interface = nullptr;
  EFI_STATUS Status = gBootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID),
                                                    nullptr, &Interface);
  if (EFI_ERROR(Status)) {
    // Not installed yet (the signal at registration): stay armed for its installation.
    return;
  }
  (VOID) gBootServices->CloseEvent(Event);
  if (!ImageAfterEndOfDxe) {
    return;
  }
  // An image that is not platform firmware was presented between End-of-DXE and the lock: the
  // platform can no longer be trusted to lock SMRAM, so boot does not go on.
  (VOID) ReportIllegalSoftwareState();
  for (;;) {
    SpinWaitHint();
  }
}
