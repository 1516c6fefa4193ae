// The inside of one emulated platform; only the emulator's own service code includes this.
// Every service entry point goes through State::Enter, which records the call and notes a call
// made above the task priority level the boot service allows.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "host/dxe/Platform.h"

namespace host {

// Failures planned for one boot service by call number: the call with number FailNth fails, and
// every call from number FailFrom on (numbers count from the boot's first call; 0: none).
struct COUNTED_FAULTS {
  size_t CallsMade = 0;
  size_t FailNth = 0;
  size_t FailFrom = 0;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;

  // Plans the Nth call from now (1: the next one), or every call from it on; 0 clears that plan.
  void Plan(size_t Nth, bool Onwards, EFI_STATUS With) {
    (Onwards ? FailFrom : FailNth) = Nth == 0 ? 0 : CallsMade + Nth;
    Status = With;
  }
  // Counts one call; true, with the status it answers, when that call is to fail.
  bool Take(EFI_STATUS& Out) {
    CallsMade++;
    if ((FailNth != 0 && CallsMade == FailNth) || (FailFrom != 0 && CallsMade >= FailFrom)) {
      Out = Status;
      return true;
    }
    return false;
  }
};

struct Platform::State {
  Platform* Owner = nullptr;
  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
  std::vector<std::string> Calls;
  std::vector<std::string> TplViolations;

  // Records the call; a call above MaxTpl is noted as a violation (and still served).
  State& Enter(const char* Service, EFI_TPL MaxTpl);

  // ---- Pool ----
  struct PoolBlock {
    EFI_MEMORY_TYPE Type;
    size_t Size;
    size_t Sequence;
  };
  std::map<void*, PoolBlock> Pool;
  size_t AllocationsMade = 0;
  size_t FailNth = 0;   // absolute allocation number that fails, 0 for none
  size_t FailFrom = 0;  // absolute allocation number from which all fail, 0 for none
  size_t BadFrees = 0;

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS FreePool(VOID* Buffer);

  // Host-owned memory that lives until the end of the boot (8-byte aligned).
  std::vector<std::unique_ptr<uint64_t[]>> Kept;
  void* Keep(const void* Bytes, size_t Size);

  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTables;
  COUNTED_FAULTS EventExFaults;      // CreateEventEx service calls
  bool EventExFailGroupSet = false;  // every call for EventExFailGroup fails
  EFI_GUID EventExFailGroup{};
  EFI_STATUS EventExFailGroupStatus = EFI_OUT_OF_RESOURCES;
  COUNTED_FAULTS TableFaults;  // InstallConfigurationTable service calls
  void UpdateTableCrcs();

  // ---- Handle and protocol database ----
  struct ProtocolEntry;
  struct Registration;
  struct EventRecord;

  struct OpenEntry {
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    UINT32 OpenCount;
  };
  struct InterfaceRecord {
    ProtocolEntry* Protocol;
    void* Interface;
    std::vector<OpenEntry> Opens;
  };
  struct HandleRecord {
    size_t Serial;  // 1 for the first handle of the boot; a reused record gets a new one
    bool Live;
    std::vector<InterfaceRecord> Interfaces;  // installation order
  };
  struct ProtocolEntry {
    EFI_GUID Guid;                       // stable storage: ProtocolsPerHandle hands out its address
    std::vector<HandleRecord*> Handles;  // installation order
    std::vector<Registration*> Registrations;
  };
  struct Registration {
    ProtocolEntry* Protocol;
    EventRecord* Event;
    bool Live;
    std::deque<HandleRecord*> Fresh;  // installed since the registration, not yet handed out
  };

  std::vector<std::unique_ptr<HandleRecord>> Handles;  // live handles, creation order
  // Freed handle records, most recently freed last. They are kept, so their addresses are
  // never handed out again unless ReuseHandles is on: then a new handle takes the last one.
  std::vector<std::unique_ptr<HandleRecord>> FreedHandles;
  bool ReuseHandles = false;
  size_t HandlesMade = 0;
  std::unordered_set<const void*> LiveHandles;
  std::vector<std::unique_ptr<ProtocolEntry>> Protocols;
  std::vector<std::unique_ptr<Registration>> Registrations;
  std::unordered_set<const void*> KnownRegistrations;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> LoadedImages;

  HandleRecord* FindHandle(EFI_HANDLE Handle);
  ProtocolEntry* FindProtocol(const EFI_GUID& Guid);
  ProtocolEntry& ProtocolFor(const EFI_GUID& Guid);
  static InterfaceRecord* FindInterface(HandleRecord& Handle, const EFI_GUID& Guid);
  // A live handle whose device path protocol holds exactly this path, if any.
  HandleRecord* FindDevicePathOwner(const EFI_DEVICE_PATH_PROTOCOL* Path);

  using InterfacePairs = std::vector<std::pair<const EFI_GUID*, void*>>;
  EFI_STATUS InstallProtocol(EFI_HANDLE* Handle, const EFI_GUID* Protocol, void* Interface);
  EFI_STATUS InstallMultiple(EFI_HANDLE* Handle, const InterfacePairs& Pairs);
  // Checks every pair, then installs them all on one handle (a new one when *Handle is null).
  // RefuseKnownPaths: a device path some handle already carries is EFI_ALREADY_STARTED.
  EFI_STATUS InstallInterfaces(EFI_HANDLE* Handle, const InterfacePairs& Pairs, bool RefuseKnownPaths);
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const InterfacePairs& Pairs);
  EFI_STATUS ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* OldInterface, void* NewInterface);
  // Database changes without TPL handling; the callers raise to TPL_NOTIFY around them.
  HandleRecord& NewHandle();
  // Ends a handle whose last interface is gone (its record is kept, see FreedHandles).
  void FreeHandle(HandleRecord& Handle);
  void AddInterface(HandleRecord& Handle, const EFI_GUID& Protocol, void* Interface);
  void RemoveInterface(HandleRecord& Handle, const EFI_GUID& Protocol);
  void NotifyRegistrations(ProtocolEntry& Protocol, HandleRecord& Handle);

  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Key);
  // The handles a search finds, in database order. ByRegisterNotify yields at most one and
  // does not consume it; ConsumeNotify takes it off the registration.
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, const void* Key,
                    std::vector<EFI_HANDLE>& Found);
  void ConsumeNotify(const void* Key);

  // ---- Events and task priority ----
  struct EventRecord : Platform::EventFields {
    size_t Serial;
    bool Queued;  // in Pending[NotifyTpl]
  };
  std::vector<std::unique_ptr<EventRecord>> Events;  // creation order, closed ones included
  std::unordered_set<const void*> LiveEvents;
  std::deque<EventRecord*> Pending[TPL_HIGH_LEVEL + 1];
  EFI_TPL Tpl = TPL_APPLICATION;

  EventRecord* FindEvent(EFI_EVENT Event);
  EFI_STATUS CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const void* Context,
                         const EFI_GUID* Group, EFI_EVENT* Event);
  // Marks one event signalled and queues its notification; nothing runs yet.
  void MarkSignaled(EventRecord& Event);
  // Signals the event, or every member of its group; notifications above the current TPL run.
  void Signal(EventRecord& Event);
  size_t SignalGroup(const EFI_GUID& Group);
  EFI_STATUS CloseEvent(EventRecord& Event);
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  // Runs every pending notification whose TPL is above Level, highest first.
  void DispatchAbove(EFI_TPL Level);

  // ---- Variables ----
  struct Variable {
    std::u16string Name;
    EFI_GUID Vendor;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
  };
  std::vector<Variable> Variables;
  struct VariableFault {
    std::u16string Name;
    EFI_GUID Vendor;
    EFI_STATUS Status;
    Platform::VariableReadStage Stage;
  };
  std::vector<VariableFault> VariableFaults;
  std::vector<std::u16string> VariableReads;
  EFI_STATUS GetVariable(CHAR16* Name, EFI_GUID* Vendor, UINT32* Attributes, UINTN* DataSize, VOID* Data);
  EFI_STATUS GetNextVariableName(UINTN* NameSize, CHAR16* Name, EFI_GUID* Vendor);

  // ---- Boot service faults (Platform::FailServiceCall) ----
  struct ServiceFault {
    std::string Service;
    size_t Remaining;  // calls of Service still to come before the failing one, that one included
    EFI_STATUS Status;
  };
  std::vector<ServiceFault> ServiceFaults;
  // Counts this call of Service against the faults set for it; true when it is one that fails,
  // with its answer in Status.
  bool TakeServiceFault(const char* Service, EFI_STATUS& Status);

  // ---- GetNextMonotonicCount (Crc32MemoryAndCounters.cpp) ----
  uint64_t MonotonicCount = 0;
};

// Each service area fills its members of the tables; everything else keeps a recording stub.
void FillUnsupportedServices(EFI_BOOT_SERVICES& Bs, EFI_RUNTIME_SERVICES& Rt);
void FillPoolServices(EFI_BOOT_SERVICES& Bs);
void FillHandleServices(EFI_BOOT_SERVICES& Bs);
void FillEventServices(EFI_BOOT_SERVICES& Bs);
void FillCrc32MemoryAndCounterServices(EFI_BOOT_SERVICES& Bs);
void FillVariableServices(EFI_RUNTIME_SERVICES& Rt);

// The state of the running boot, for the service entry points.
Platform::State& CurrentState();

// Standard CRC-32 (reflected, polynomial 0xEDB88320), as the boot service computes it.
uint32_t Crc32(const void* Data, size_t Size);

}  // namespace host
