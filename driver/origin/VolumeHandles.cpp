/*
 * Walks a snapshot of the volume handles, with results passed back through Context; walks can
 * nest, as each owns its buffer.
 */
#include "origin/VolumeHandles.h"

#include "Protocol/FirmwareVolume2.h"
#include "core/Globals.h"

EFI_STATUS ForEachFirmwareVolume(VOLUME_VISIT Visit, VOID* Context) {
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  EFI_STATUS Status = gBootServices->LocateHandleBuffer(
      ByProtocol, const_cast<EFI_GUID*>(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID), nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // Replaces the lookup's success, so a walk that no visit stops cannot report a match.
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    if (Visit(Handles[Index], Context)) {
      Status = EFI_SUCCESS;
      break;
    }
  }
  gBootServices->FreePool(Handles);
  return Status;
}
