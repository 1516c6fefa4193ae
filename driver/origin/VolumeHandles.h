// The walk over every firmware volume that the region list and volume tracking share: the
// handles with EFI_FIRMWARE_VOLUME2_PROTOCOL (LocateHandleBuffer, ByProtocol), visited in the
// order returned until a visit asks to stop, and the handle buffer freed on every path.
// Returns LocateHandleBuffer's error unchanged (EFI_NOT_FOUND when there is no volume),
// EFI_SUCCESS when a visit stopped the walk, EFI_NOT_FOUND when every handle was visited.
#pragma once
#include "Uefi.h"

// Returns true to stop the walk at this handle.
typedef bool (*VOLUME_VISIT)(EFI_HANDLE Volume, VOID* Context);

[[nodiscard]] EFI_STATUS ForEachFirmwareVolume(VOLUME_VISIT Visit, VOID* Context);
