#include "host/dxe/Platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "host/dxe/PlatformState.h"

namespace host {

namespace {

Platform* gCurrent = nullptr;

void Record(const char* Name) {
  if (gCurrent != nullptr) {
    gCurrent->RecordCall(Name);
  }
}

// Members the emulator does not implement: record the call and answer EFI_UNSUPPORTED.
#define UNSUPPORTED_MEMBER(Name, ...)                \
  EFI_STATUS EFIAPI Unsupported##Name(__VA_ARGS__) { \
    Record(#Name);                                   \
    return EFI_UNSUPPORTED;                          \
  }

EFI_TPL EFIAPI UnsupportedRaiseTPL(EFI_TPL) {
  Record("RaiseTPL");
  return TPL_APPLICATION;
}
VOID EFIAPI UnsupportedRestoreTPL(EFI_TPL) { Record("RestoreTPL"); }
UNSUPPORTED_MEMBER(AllocatePages, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*)
UNSUPPORTED_MEMBER(FreePages, EFI_PHYSICAL_ADDRESS, UINTN)
UNSUPPORTED_MEMBER(GetMemoryMap, UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*)
UNSUPPORTED_MEMBER(CreateEvent, UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*)
UNSUPPORTED_MEMBER(SetTimer, EFI_EVENT, EFI_TIMER_DELAY, UINT64)
UNSUPPORTED_MEMBER(WaitForEvent, UINTN, EFI_EVENT*, UINTN*)
UNSUPPORTED_MEMBER(SignalEvent, EFI_EVENT)
UNSUPPORTED_MEMBER(CloseEvent, EFI_EVENT)
UNSUPPORTED_MEMBER(CheckEvent, EFI_EVENT)
UNSUPPORTED_MEMBER(InstallProtocolInterface, EFI_HANDLE*, EFI_GUID*, EFI_INTERFACE_TYPE, VOID*)
UNSUPPORTED_MEMBER(ReinstallProtocolInterface, EFI_HANDLE, EFI_GUID*, VOID*, VOID*)
UNSUPPORTED_MEMBER(UninstallProtocolInterface, EFI_HANDLE, EFI_GUID*, VOID*)
UNSUPPORTED_MEMBER(HandleProtocol, EFI_HANDLE, EFI_GUID*, VOID**)
UNSUPPORTED_MEMBER(Reserved, VOID)
UNSUPPORTED_MEMBER(RegisterProtocolNotify, EFI_GUID*, EFI_EVENT, VOID**)
UNSUPPORTED_MEMBER(LocateHandle, EFI_LOCATE_SEARCH_TYPE, EFI_GUID*, VOID*, UINTN*, EFI_HANDLE*)
UNSUPPORTED_MEMBER(LocateDevicePath, EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*)
UNSUPPORTED_MEMBER(LoadImage, BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*)
UNSUPPORTED_MEMBER(StartImage, EFI_HANDLE, UINTN*, CHAR16**)
UNSUPPORTED_MEMBER(Exit, EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*)
UNSUPPORTED_MEMBER(UnloadImage, EFI_HANDLE)
UNSUPPORTED_MEMBER(ExitBootServices, EFI_HANDLE, UINTN)
UNSUPPORTED_MEMBER(GetNextMonotonicCount, UINT64*)
UNSUPPORTED_MEMBER(Stall, UINTN)
UNSUPPORTED_MEMBER(SetWatchdogTimer, UINTN, UINT64, UINTN, CHAR16*)
UNSUPPORTED_MEMBER(ConnectController, EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN)
UNSUPPORTED_MEMBER(DisconnectController, EFI_HANDLE, EFI_HANDLE, EFI_HANDLE)
UNSUPPORTED_MEMBER(OpenProtocol, EFI_HANDLE, EFI_GUID*, VOID**, EFI_HANDLE, EFI_HANDLE, UINT32)
UNSUPPORTED_MEMBER(CloseProtocol, EFI_HANDLE, EFI_GUID*, EFI_HANDLE, EFI_HANDLE)
UNSUPPORTED_MEMBER(OpenProtocolInformation, EFI_HANDLE, EFI_GUID*, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*)
UNSUPPORTED_MEMBER(ProtocolsPerHandle, EFI_HANDLE, EFI_GUID***, UINTN*)
UNSUPPORTED_MEMBER(LocateHandleBuffer, EFI_LOCATE_SEARCH_TYPE, EFI_GUID*, VOID*, UINTN*, EFI_HANDLE**)
UNSUPPORTED_MEMBER(LocateProtocol, EFI_GUID*, VOID*, VOID**)
UNSUPPORTED_MEMBER(InstallMultipleProtocolInterfaces, EFI_HANDLE*, ...)
UNSUPPORTED_MEMBER(UninstallMultipleProtocolInterfaces, EFI_HANDLE, ...)
UNSUPPORTED_MEMBER(CalculateCrc32, VOID*, UINTN, UINT32*)
VOID EFIAPI UnsupportedCopyMem(VOID*, VOID*, UINTN) { Record("CopyMem"); }
VOID EFIAPI UnsupportedSetMem(VOID*, UINTN, UINT8) { Record("SetMem"); }
UNSUPPORTED_MEMBER(CreateEventEx, UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*)

UNSUPPORTED_MEMBER(GetTime, EFI_TIME*, EFI_TIME_CAPABILITIES*)
UNSUPPORTED_MEMBER(SetTime, EFI_TIME*)
UNSUPPORTED_MEMBER(GetWakeupTime, BOOLEAN*, BOOLEAN*, EFI_TIME*)
UNSUPPORTED_MEMBER(SetWakeupTime, BOOLEAN, EFI_TIME*)
UNSUPPORTED_MEMBER(SetVirtualAddressMap, UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*)
UNSUPPORTED_MEMBER(ConvertPointer, UINTN, VOID**)
UNSUPPORTED_MEMBER(GetNextVariableName, UINTN*, CHAR16*, EFI_GUID*)
UNSUPPORTED_MEMBER(SetVariable, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*)
UNSUPPORTED_MEMBER(GetNextHighMonotonicCount, UINT32*)
VOID EFIAPI UnsupportedResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) { Record("ResetSystem"); }
UNSUPPORTED_MEMBER(UpdateCapsule, EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS)
UNSUPPORTED_MEMBER(QueryCapsuleCapabilities, EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*)
UNSUPPORTED_MEMBER(QueryVariableInfo, UINT32, UINT64*, UINT64*, UINT64*)

#undef UNSUPPORTED_MEMBER

// Implemented members.
EFI_STATUS EFIAPI ServiceAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  Record("AllocatePool");
  return gCurrent->Internal().AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI ServiceFreePool(VOID* Buffer) {
  Record("FreePool");
  return gCurrent->Internal().FreePool(Buffer);
}

EFI_STATUS EFIAPI ServiceInstallConfigurationTable(EFI_GUID* Guid, VOID* Table) {
  Record("InstallConfigurationTable");
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return gCurrent->InstallConfigurationTable(*Guid, Table);
}

EFI_STATUS EFIAPI ServiceGetVariable(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                     VOID* Data) {
  Record("GetVariable");
  return gCurrent->Internal().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

}  // namespace

std::string GuidToString(const EFI_GUID& Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1, Guid.Data2,
                Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
                Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

EFI_STATUS Platform::State::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  AllocationsMade++;
  bool Fail = (FailNth != 0 && AllocationsMade == FailNth) || (FailFrom != 0 && AllocationsMade >= FailFrom);
  if (Buffer == nullptr || static_cast<UINT32>(PoolType) >= EfiMaxMemoryType) {
    return EFI_INVALID_PARAMETER;
  }
  if (Fail) {
    return EFI_OUT_OF_RESOURCES;
  }
  void* Memory = std::malloc(Size == 0 ? 1 : Size);
  if (Memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Fresh pool memory is not zero: a caller that relies on that shows up in tests.
  std::memset(Memory, 0xAF, Size);
  Pool[Memory] = PoolBlock{PoolType, Size, AllocationsMade};
  *Buffer = Memory;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::State::FreePool(VOID* Buffer) {
  auto It = Pool.find(Buffer);
  if (It == Pool.end()) {
    BadFrees++;
    return EFI_INVALID_PARAMETER;
  }
  std::memset(Buffer, 0xDF, It->second.Size);
  std::free(Buffer);
  Pool.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::State::GetVariable(CHAR16* Name, EFI_GUID* Vendor, UINT32* Attributes, UINTN* DataSize,
                                        VOID* Data) {
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string Key(Name);
  for (const auto& Variable : Variables) {
    if (Variable.Name == Key && Variable.Vendor == *Vendor) {
      if (*DataSize < Variable.Data.size()) {
        *DataSize = Variable.Data.size();
        return EFI_BUFFER_TOO_SMALL;
      }
      if (Data == nullptr && !Variable.Data.empty()) {
        return EFI_INVALID_PARAMETER;
      }
      if (!Variable.Data.empty()) {
        std::memcpy(Data, Variable.Data.data(), Variable.Data.size());
      }
      *DataSize = Variable.Data.size();
      if (Attributes != nullptr) {
        *Attributes = Variable.Attributes;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

Platform::Platform() : state_(std::make_unique<State>()) {
  if (gCurrent != nullptr) {
    throw std::logic_error("only one emulated platform may exist at a time");
  }
  gCurrent = this;
  State& S = *state_;

  EFI_BOOT_SERVICES& Bs = S.BootServices;
  std::memset(&Bs, 0, sizeof(Bs));
  Bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, 0x0002004B, sizeof(EFI_BOOT_SERVICES), 0, 0};
  Bs.RaiseTPL = UnsupportedRaiseTPL;
  Bs.RestoreTPL = UnsupportedRestoreTPL;
  Bs.AllocatePages = UnsupportedAllocatePages;
  Bs.FreePages = UnsupportedFreePages;
  Bs.GetMemoryMap = UnsupportedGetMemoryMap;
  Bs.AllocatePool = ServiceAllocatePool;
  Bs.FreePool = ServiceFreePool;
  Bs.CreateEvent = UnsupportedCreateEvent;
  Bs.SetTimer = UnsupportedSetTimer;
  Bs.WaitForEvent = UnsupportedWaitForEvent;
  Bs.SignalEvent = UnsupportedSignalEvent;
  Bs.CloseEvent = UnsupportedCloseEvent;
  Bs.CheckEvent = UnsupportedCheckEvent;
  Bs.InstallProtocolInterface = UnsupportedInstallProtocolInterface;
  Bs.ReinstallProtocolInterface = UnsupportedReinstallProtocolInterface;
  Bs.UninstallProtocolInterface = UnsupportedUninstallProtocolInterface;
  Bs.HandleProtocol = UnsupportedHandleProtocol;
  // Even the reserved slot holds a recording stub: no entry of either table is null.
  Bs.Reserved = reinterpret_cast<VOID*>(UnsupportedReserved);
  Bs.RegisterProtocolNotify = UnsupportedRegisterProtocolNotify;
  Bs.LocateHandle = UnsupportedLocateHandle;
  Bs.LocateDevicePath = UnsupportedLocateDevicePath;
  Bs.InstallConfigurationTable = ServiceInstallConfigurationTable;
  Bs.LoadImage = UnsupportedLoadImage;
  Bs.StartImage = UnsupportedStartImage;
  Bs.Exit = UnsupportedExit;
  Bs.UnloadImage = UnsupportedUnloadImage;
  Bs.ExitBootServices = UnsupportedExitBootServices;
  Bs.GetNextMonotonicCount = UnsupportedGetNextMonotonicCount;
  Bs.Stall = UnsupportedStall;
  Bs.SetWatchdogTimer = UnsupportedSetWatchdogTimer;
  Bs.ConnectController = UnsupportedConnectController;
  Bs.DisconnectController = UnsupportedDisconnectController;
  Bs.OpenProtocol = UnsupportedOpenProtocol;
  Bs.CloseProtocol = UnsupportedCloseProtocol;
  Bs.OpenProtocolInformation = UnsupportedOpenProtocolInformation;
  Bs.ProtocolsPerHandle = UnsupportedProtocolsPerHandle;
  Bs.LocateHandleBuffer = UnsupportedLocateHandleBuffer;
  Bs.LocateProtocol = UnsupportedLocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = UnsupportedInstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = UnsupportedUninstallMultipleProtocolInterfaces;
  Bs.CalculateCrc32 = UnsupportedCalculateCrc32;
  Bs.CopyMem = UnsupportedCopyMem;
  Bs.SetMem = UnsupportedSetMem;
  Bs.CreateEventEx = UnsupportedCreateEventEx;

  EFI_RUNTIME_SERVICES& Rt = S.RuntimeServices;
  std::memset(&Rt, 0, sizeof(Rt));
  Rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, 0x0002004B, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  Rt.GetTime = UnsupportedGetTime;
  Rt.SetTime = UnsupportedSetTime;
  Rt.GetWakeupTime = UnsupportedGetWakeupTime;
  Rt.SetWakeupTime = UnsupportedSetWakeupTime;
  Rt.SetVirtualAddressMap = UnsupportedSetVirtualAddressMap;
  Rt.ConvertPointer = UnsupportedConvertPointer;
  Rt.GetVariable = ServiceGetVariable;
  Rt.GetNextVariableName = UnsupportedGetNextVariableName;
  Rt.SetVariable = UnsupportedSetVariable;
  Rt.GetNextHighMonotonicCount = UnsupportedGetNextHighMonotonicCount;
  Rt.ResetSystem = UnsupportedResetSystem;
  Rt.UpdateCapsule = UnsupportedUpdateCapsule;
  Rt.QueryCapsuleCapabilities = UnsupportedQueryCapsuleCapabilities;
  Rt.QueryVariableInfo = UnsupportedQueryVariableInfo;

  EFI_SYSTEM_TABLE& St = S.SystemTable;
  std::memset(&St, 0, sizeof(St));
  St.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, 0x0002004B, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  St.FirmwareVendor = const_cast<CHAR16*>(u"imageauth emulated platform");
  St.FirmwareRevision = 0x00010000;
  St.RuntimeServices = &Rt;
  St.BootServices = &Bs;
  St.NumberOfTableEntries = 0;
  St.ConfigurationTable = nullptr;
}

Platform::~Platform() {
  for (auto& [Buffer, Block] : state_->Pool) {
    std::free(Buffer);
  }
  gCurrent = nullptr;
}

Platform* Platform::Current() { return gCurrent; }
Platform::State& Platform::Internal() { return *state_; }
EFI_SYSTEM_TABLE* Platform::SystemTable() { return &state_->SystemTable; }
EFI_BOOT_SERVICES* Platform::BootServices() { return &state_->BootServices; }
EFI_RUNTIME_SERVICES* Platform::RuntimeServices() { return &state_->RuntimeServices; }

const std::vector<std::string>& Platform::Calls() const { return state_->Calls; }
size_t Platform::CallCount(std::string_view Service) const {
  return static_cast<size_t>(std::count(state_->Calls.begin(), state_->Calls.end(), Service));
}
void Platform::RecordCall(std::string_view Service) { state_->Calls.emplace_back(Service); }

size_t Platform::LiveAllocations() const { return state_->Pool.size(); }
size_t Platform::LiveAllocations(EFI_MEMORY_TYPE Type) const {
  return static_cast<size_t>(std::count_if(state_->Pool.begin(), state_->Pool.end(),
                                           [Type](const auto& Entry) { return Entry.second.Type == Type; }));
}
size_t Platform::LiveBytes(EFI_MEMORY_TYPE Type) const {
  size_t Total = 0;
  for (const auto& [Buffer, Block] : state_->Pool) {
    if (Block.Type == Type) {
      Total += Block.Size;
    }
  }
  return Total;
}
bool Platform::IsLivePool(const void* Buffer) const { return state_->Pool.count(const_cast<void*>(Buffer)) != 0; }
std::string Platform::LeakReport() const {
  std::string Report;
  for (const auto& [Buffer, Block] : state_->Pool) {
    char Line[96];
    std::snprintf(Line, sizeof(Line), "type %u size %zu address %p allocation #%zu\n",
                  static_cast<unsigned>(Block.Type), Block.Size, Buffer, Block.Sequence);
    Report += Line;
  }
  return Report;
}
size_t Platform::AllocationsMade() const { return state_->AllocationsMade; }
void Platform::FailAllocation(size_t Nth) { state_->FailNth = Nth == 0 ? 0 : state_->AllocationsMade + Nth; }
void Platform::FailAllocationsFrom(size_t Nth) { state_->FailFrom = Nth == 0 ? 0 : state_->AllocationsMade + Nth; }
void Platform::ClearAllocationFaults() { state_->FailNth = state_->FailFrom = 0; }

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID& Guid, void* Table) {
  auto& Tables = state_->ConfigurationTables;
  auto It = std::find_if(Tables.begin(), Tables.end(),
                         [&Guid](const EFI_CONFIGURATION_TABLE& Entry) { return Entry.VendorGuid == Guid; });
  if (It != Tables.end()) {
    if (Table == nullptr) {
      Tables.erase(It);
    } else {
      It->VendorTable = Table;
    }
  } else if (Table == nullptr) {
    return EFI_NOT_FOUND;
  } else {
    Tables.push_back(EFI_CONFIGURATION_TABLE{Guid, Table});
  }
  state_->SystemTable.NumberOfTableEntries = Tables.size();
  state_->SystemTable.ConfigurationTable = Tables.empty() ? nullptr : Tables.data();
  return EFI_SUCCESS;
}

void* Platform::FindConfigurationTable(const EFI_GUID& Guid) const {
  for (const auto& Entry : state_->ConfigurationTables) {
    if (Entry.VendorGuid == Guid) {
      return Entry.VendorTable;
    }
  }
  return nullptr;
}

void Platform::SetVariable(std::u16string_view Name, const EFI_GUID& Vendor, uint32_t Attributes,
                           std::vector<uint8_t> Data) {
  DeleteVariable(Name, Vendor);
  state_->Variables.push_back(State::Variable{std::u16string(Name), Vendor, Attributes, std::move(Data)});
}

bool Platform::DeleteVariable(std::u16string_view Name, const EFI_GUID& Vendor) {
  auto& Variables = state_->Variables;
  auto It = std::find_if(Variables.begin(), Variables.end(),
                         [&](const State::Variable& V) { return V.Name == Name && V.Vendor == Vendor; });
  if (It == Variables.end()) {
    return false;
  }
  Variables.erase(It);
  return true;
}

}  // namespace host

bool operator==(const EFI_GUID& First, const EFI_GUID& Second) {
  return std::memcmp(&First, &Second, sizeof(EFI_GUID)) == 0;
}
