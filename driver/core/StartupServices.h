// Start-up services shared by start-up, the firmware region list and volume tracking: the
// configuration table lookup, the cached HOB list, the GUID HOB search and protocol-notify
// events. Absence is EFI_NOT_FOUND (GetConfigurationTable) or null (the HOB lookups).
// Caveats: a HOB list that starts with its hand-off table is bounded by the table's
// EfiEndOfHobList: no HOB at or past it is read, and a HOB running past it ends the walk. A list
// without one is trusted to be in memory and to end with an end-of-list HOB. A walk also ends at
// a HOB shorter than the generic header, so a corrupt length cannot make it loop.
#pragma once
#include "Uefi.h"
#include "lib/Cursor.h"

[[nodiscard]] EFI_STATUS GetConfigurationTable(const EFI_GUID* Guid, VOID** Table);
// The HOB list from the configuration table, looked up on first use and cached; null if absent.
VOID* GetHobList();
// The first GUID extension HOB named Guid (a pointer to its generic header), or null.
const EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID* Guid);
// A signalled-once EVT_NOTIFY_SIGNAL event at TPL_CALLBACK tied to ProtocolGuid's arrivals, or
// null when the event could not be created (then nothing is registered or signalled).
EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID* ProtocolGuid, EFI_EVENT_NOTIFY NotifyFunction, VOID** Registration);

// HOB list walking for every component that reads HOBs. A HOB ends the walk when it lies at or
// past the list's end (above), does not fit before it, is the end-of-list HOB, or has a HobLength
// below the 8-byte generic header; a HOB that does not end the walk lies wholly inside the list.
// The header fields are read byte by byte: a HobLength that is not a multiple of 8 leaves the
// next HOB unaligned.
inline UINT16 HobType(const VOID* Hob) { return LoadU16Le(Hob); }
inline UINT16 HobLength(const VOID* Hob) { return LoadU16Le(static_cast<const UINT8*>(Hob) + 2); }
bool HobEndsWalk(const VOID* Hob);
inline const EFI_HOB_GENERIC_HEADER* HobNext(const VOID* Hob) {
  return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(static_cast<const UINT8*>(Hob) + HobLength(Hob));
}
