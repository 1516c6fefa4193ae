/*
 * Finds configuration tables by GUID, caches the HOB list found that way, searches it for GUID
 * HOBs and arms protocol-arrival events. GetHobList records the list and its end bound together,
 * and HobEndsWalk reads that bound, so a walk has to get its list from GetHobList first, as
 * FindGuidHob does. The table lookup tolerates a null system table, while event creation uses
 * gBootServices unchecked and needs it set beforehand.
 */
#include "core/StartupServices.h"

#include "core/Globals.h"
#include "lib/Memory.h"

// Stays null after a failed lookup, so the next GetHobList call searches again.
static VOID* HobList = nullptr;
// The hand-off table's EfiEndOfHobList; 0 when the list starts without a usable one.
static UINTN HobListEnd = 0;

// The bound a list's hand-off table gives: past the table itself, or none.
static UINTN HandOffListEnd(const VOID* List) {
  if (HobType(List) != EFI_HOB_TYPE_HANDOFF || HobLength(List) < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return 0;
  }
  const UINT64 End =
      LoadU64Le(static_cast<const UINT8*>(List) + __builtin_offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList));
  const UINTN Start = reinterpret_cast<UINTN>(List);
  // The first test keeps the subtraction from wrapping. A 56-byte table at 0x1000 needs an End of
  // at least 0x1038.
  if (End < Start || End - Start < HobLength(List)) {
    return 0;
  }
  return static_cast<UINTN>(End);
}

bool HobEndsWalk(const VOID* Hob) {
  if (HobListEnd != 0) {
    const UINTN At = reinterpret_cast<UINTN>(Hob);
    // The order matters: room for the header is proved before HobLength reads it. With 16 bytes
    // left, a HobLength of 24 ends the walk.
    if (At >= HobListEnd || HobListEnd - At < sizeof(EFI_HOB_GENERIC_HEADER) || HobLength(Hob) > HobListEnd - At) {
      return true;
    }
  }
  return HobType(Hob) == EFI_HOB_TYPE_END_OF_HOB_LIST || HobLength(Hob) < sizeof(EFI_HOB_GENERIC_HEADER);
}

EFI_STATUS GetConfigurationTable(const EFI_GUID* Guid, VOID** Table) {
  *Table = nullptr;
  if (gSystemTable == nullptr || gSystemTable->ConfigurationTable == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < gSystemTable->NumberOfTableEntries; Index++) {
    const EFI_CONFIGURATION_TABLE* Entry = &gSystemTable->ConfigurationTable[Index];
    if (GuidEqual(&Entry->VendorGuid, Guid)) {
      *Table = Entry->VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID* GetHobList() {
  if (HobList == nullptr) {
    VOID* Table = nullptr;
    if (GetConfigurationTable(&EFI_HOB_LIST_GUID, &Table) == EFI_SUCCESS && Table != nullptr) {
      HobList = Table;
      HobListEnd = HandOffListEnd(Table);
    }
  }
  return HobList;
}

const EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID* Guid) {
  const EFI_HOB_GENERIC_HEADER* Hob = static_cast<const EFI_HOB_GENERIC_HEADER*>(GetHobList());
  if (Hob == nullptr) {
    return nullptr;
  }
  for (; !HobEndsWalk(Hob); Hob = HobNext(Hob)) {
    // A GUID HOB too short for its name is passed over rather than read past its end.
    if (HobType(Hob) == EFI_HOB_TYPE_GUID_EXTENSION && HobLength(Hob) >= sizeof(EFI_HOB_GUID_TYPE)) {
      const UINT8* Name = reinterpret_cast<const UINT8*>(Hob) + __builtin_offsetof(EFI_HOB_GUID_TYPE, Name);
      // Compared as bytes because the HOB, and so its name, may be unaligned.
      if (MemoryCompare(Name, Guid, sizeof(EFI_GUID)) == 0) {
        return reinterpret_cast<const EFI_HOB_GUID_TYPE*>(Hob);
      }
    }
  }
  return nullptr;
}

EFI_EVENT CreateProtocolNotifyEvent(const EFI_GUID* ProtocolGuid, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID** Registration) {
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status = gBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NotifyFunction, nullptr, &Event);
  if (EFI_ERROR(Status) || Event == nullptr) {
    return nullptr;
  }
  (VOID) gBootServices->RegisterProtocolNotify(const_cast<EFI_GUID*>(ProtocolGuid), Event, Registration);
  // One signal now lets the notify function see interfaces installed before the registration.
  (VOID) gBootServices->SignalEvent(Event);
  return Event;
}
