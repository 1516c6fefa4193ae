// The handle and protocol database.
// Implementation notes:
// - A handle is the address of its record. A handle exists while it carries at least one
//   interface; removing the last one frees it, and every service then refuses its value
//   (EFI_INVALID_PARAMETER). Freed records are kept: by default a freed value never comes
//   back, and with ReuseFreedHandles the next new handle takes the most recently freed value,
//   as a DXE core that hands the same pool block out again. A reused handle is new: it joins
//   the end of the handle list and carries nothing of its old interfaces or registrations.
// - Each RegisterProtocolNotify registration keeps the handles installed (or reinstalled) with
//   its protocol since it was made, in order; LocateHandle(ByRegisterNotify) and LocateProtocol
//   with the key hand them out one at a time, each once. An uninstall takes the handle back out.
// - Database changes run at TPL_NOTIFY, so the notifications they signal run after the
//   change is complete, when the level drops back.
// - InstallMultipleProtocolInterfaces and UninstallMultipleProtocolInterfaces check every pair
//   before changing anything: a refused call installs, removes and signals nothing.
// - Device paths are walked node by node; a node shorter than its 4-byte header makes a path
//   malformed (it matches nothing and LocateDevicePath refuses it as a parameter).
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "host/dxe/DevicePathWalk.h"
#include "host/dxe/PlatformState.h"

namespace host {

namespace {

using State = Platform::State;

// Bytes of a device path before its End Entire node, or nullopt when a node is malformed. With
// FirstInstance, an End Instance node ends the walk too.
// A path in memory is walked until it ends; an End node shorter than its header is malformed too.
std::optional<size_t> PathLength(const EFI_DEVICE_PATH_PROTOCOL* Path, bool FirstInstance) {
  const DEVICE_PATH_WALK Walk = WalkDevicePath(Path, SIZE_MAX, SIZE_MAX, FirstInstance);
  if (Walk.Stop != DEVICE_PATH_WALK::STOP::End || Walk.StopLength < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
    return std::nullopt;
  }
  return Walk.Offset;
}

// Turns the initializer macro into an object that can be compared and have its address taken.
EFI_GUID DevicePathGuid() { return EFI_DEVICE_PATH_PROTOCOL_GUID; }

// Pairs of (GUID pointer, interface) ended by a null GUID pointer.
#define READ_INTERFACE_PAIRS(Pairs, Last)               \
  __builtin_ms_va_list Args;                            \
  __builtin_ms_va_start(Args, Last);                    \
  for (;;) {                                            \
    EFI_GUID* Guid = __builtin_va_arg(Args, EFI_GUID*); \
    if (Guid == nullptr) {                              \
      break;                                            \
    }                                                   \
    void* Interface = __builtin_va_arg(Args, void*);    \
    Pairs.emplace_back(Guid, Interface);                \
  }                                                     \
  __builtin_ms_va_end(Args)

EFI_STATUS EFIAPI ServiceInstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                  EFI_INTERFACE_TYPE InterfaceType, VOID* Interface) {
  State& S = CurrentState().Enter("InstallProtocolInterface", TPL_NOTIFY);
  // EFI_NATIVE_INTERFACE is the one interface type that UEFI defines.
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return S.InstallProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI ServiceReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* OldInterface,
                                                    VOID* NewInterface) {
  return CurrentState()
      .Enter("ReinstallProtocolInterface", TPL_NOTIFY)
      .ReinstallProtocol(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI ServiceUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* Interface) {
  return CurrentState().Enter("UninstallProtocolInterface", TPL_NOTIFY).UninstallProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI ServiceInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  State& S = CurrentState().Enter("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  State::InterfacePairs Pairs;
  // EFIAPI functions use the Microsoft calling convention on x64, hence the ms_va_list builtins in
  // the macro. The list is read completely before InstallMultiple sees it, which lets that method
  // check all pairs ahead of the first change. No interface argument is read after the null GUID.
  READ_INTERFACE_PAIRS(Pairs, Handle);
  return S.InstallMultiple(Handle, Pairs);
}

EFI_STATUS EFIAPI ServiceUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  State& S = CurrentState().Enter("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  State::InterfacePairs Pairs;
  READ_INTERFACE_PAIRS(Pairs, Handle);
  return S.UninstallMultiple(Handle, Pairs);
}

// Checks the arguments, then the handle, then the attributes, and looks for the protocol last. A
// live handle without the protocol therefore gives EFI_UNSUPPORTED, while a dead handle gives
// EFI_INVALID_PARAMETER.
EFI_STATUS OpenProtocolCommon(State& S, EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE Agent,
                              EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A test open neither reads nor writes Interface, so null is allowed there. Otherwise the output
  // is cleared first, and later failures leave it null.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Interface = nullptr;
  }
  State::HandleRecord* Record = S.FindHandle(Handle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Attributes is compared as a whole value, not bit by bit, so a combination without its own case
  // is invalid.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      // The driver model is not emulated.
      return EFI_UNSUPPORTED;
    default:
      return EFI_INVALID_PARAMETER;
  }
  State::InterfaceRecord* Found = State::FindInterface(*Record, *Protocol);
  if (Found == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // A test returns before the bookkeeping and leaves no open entry.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_SUCCESS;
  }
  // Opens with the same agent, controller and attributes share one entry. Two equal GET_PROTOCOL
  // opens give a single entry with OpenCount 2; a different controller starts another entry.
  auto Open = std::find_if(Found->Opens.begin(), Found->Opens.end(), [&](const State::OpenEntry& Entry) {
    return Entry.Agent == Agent && Entry.Controller == Controller && Entry.Attributes == Attributes;
  });
  if (Open != Found->Opens.end()) {
    Open->OpenCount++;
  } else {
    Found->Opens.push_back(State::OpenEntry{Agent, Controller, Attributes, 1});
  }
  *Interface = Found->Interface;
  return EFI_SUCCESS;
}

// Unlike OpenProtocolCommon, this adds nothing to Opens, so lookups made here do not appear in
// OpenInformation.
EFI_STATUS EFIAPI ServiceHandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
  State& S = CurrentState().Enter("HandleProtocol", TPL_NOTIFY);
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  State::HandleRecord* Record = S.FindHandle(Handle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  State::InterfaceRecord* Found = State::FindInterface(*Record, *Protocol);
  if (Found == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *Interface = Found->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceOpenProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                                      EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  State& S = CurrentState().Enter("OpenProtocol", TPL_NOTIFY);
  return OpenProtocolCommon(S, Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI ServiceCloseProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                       EFI_HANDLE ControllerHandle) {
  State& S = CurrentState().Enter("CloseProtocol", TPL_NOTIFY);
  State::HandleRecord* Record = S.FindHandle(Handle);
  // The agent must be a live handle. The controller may be null, but if given it must be live too.
  if (Protocol == nullptr || Record == nullptr || S.FindHandle(AgentHandle) == nullptr ||
      (ControllerHandle != nullptr && S.FindHandle(ControllerHandle) == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  State::InterfaceRecord* Found = State::FindInterface(*Record, *Protocol);
  if (Found == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Attributes and OpenCount play no part: one close removes all entries of this agent and
  // controller. After two equal opens the first close succeeds and the second gives EFI_NOT_FOUND.
  size_t Removed = std::erase_if(Found->Opens, [&](const State::OpenEntry& Entry) {
    return Entry.Agent == AgentHandle && Entry.Controller == ControllerHandle;
  });
  return Removed != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ServiceProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  State& S = CurrentState().Enter("ProtocolsPerHandle", TPL_NOTIFY);
  State::HandleRecord* Record = S.FindHandle(Handle);
  if (Record == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VOID* Buffer = nullptr;
  // The array comes from pool and passes to the caller. A live handle has at least one interface,
  // so the size is not zero.
  EFI_STATUS Status = S.AllocatePool(EfiBootServicesData, Record->Interfaces.size() * sizeof(EFI_GUID*), &Buffer);
  if (EFI_ERROR(Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto** Guids = static_cast<EFI_GUID**>(Buffer);
  for (size_t I = 0; I < Record->Interfaces.size(); I++) {
    // These point at the GUIDs inside the database's own entries, not at copies. The entries are
    // held by unique_ptr, so they stay in place when more protocols are added.
    Guids[I] = &Record->Interfaces[I].Protocol->Guid;
  }
  *ProtocolBuffer = Guids;
  *ProtocolBufferCount = Record->Interfaces.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceRegisterProtocolNotify(EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration) {
  State& S = CurrentState().Enter("RegisterProtocolNotify", TPL_NOTIFY);
  EFI_STATUS Injected;
  if (S.TakeServiceFault("RegisterProtocolNotify", Injected)) {
    return Injected;
  }
  return S.RegisterProtocolNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI ServiceLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                      UINTN* BufferSize, EFI_HANDLE* Buffer) {
  State& S = CurrentState().Enter("LocateHandle", TPL_NOTIFY);
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = S.Search(SearchType, Protocol, SearchKey, Found);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // The size is tested before Buffer, so a caller can ask with size 0 and a null buffer. For three
  // handles of 8 bytes it learns 24 and gets EFI_BUFFER_TOO_SMALL.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  // The notification is used up after the copy has succeeded. A call that failed for lack of space
  // can be repeated and finds the same handle.
  if (SearchType == ByRegisterNotify) {
    S.ConsumeNotify(SearchKey);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                            UINTN* NoHandles, EFI_HANDLE** Buffer) {
  State& S = CurrentState().Enter("LocateHandleBuffer", TPL_NOTIFY);
  if (NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  // Search reports an empty result as EFI_NOT_FOUND, so past the status check there is at least
  // one handle and the allocation size is not zero.
  std::vector<EFI_HANDLE> Found;
  EFI_STATUS Status = S.Search(SearchType, Protocol, SearchKey, Found);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  VOID* Memory = nullptr;
  if (EFI_ERROR(S.AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Memory))) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memcpy(Memory, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  // Comes after the allocation, so running out of memory does not lose the pending handle.
  if (SearchType == ByRegisterNotify) {
    S.ConsumeNotify(SearchKey);
  }
  *Buffer = static_cast<EFI_HANDLE*>(Memory);
  *NoHandles = Found.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ServiceLocateProtocol(EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  State& S = CurrentState().Enter("LocateProtocol", TPL_NOTIFY);
  if (Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> Found;
  if (Registration != nullptr) {
    auto* Key = static_cast<State::Registration*>(Registration);
    // The key is looked up by address before the || lets it be dereferenced, so an unknown pointer
    // is refused unread. The protocol must also be the one the key was registered for.
    if (S.KnownRegistrations.count(Registration) == 0 || !(Key->Protocol->Guid == *Protocol)) {
      return EFI_NOT_FOUND;
    }
    if (EFI_ERROR(S.Search(ByRegisterNotify, Protocol, Registration, Found))) {
      return EFI_NOT_FOUND;
    }
    // Found already holds the handle, so the key can move on. FindInterface below cannot return
    // null: RemoveInterface takes a handle out of both the protocol's list and the Fresh queues,
    // so a handle found through either still carries the protocol.
    S.ConsumeNotify(Registration);
  } else if (EFI_ERROR(S.Search(ByProtocol, Protocol, nullptr, Found))) {
    return EFI_NOT_FOUND;
  }
  *Interface = State::FindInterface(*S.FindHandle(Found.front()), *Protocol)->Interface;
  return EFI_SUCCESS;
}

// Finds the handle with the requested protocol whose device path is the longest prefix of the
// source, then advances the caller's pointer past the matched part. For a 6-byte PCI node followed
// by a 10-byte file node, a handle carrying just the PCI node matches, and *DevicePath moves on by
// 6 to the file node. Both outputs are left alone on failure.
EFI_STATUS EFIAPI ServiceLocateDevicePath(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                          EFI_HANDLE* Device) {
  State& S = CurrentState().Enter("LocateDevicePath", TPL_NOTIFY);
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Matching is limited to the first instance of the source path.
  std::optional<size_t> SourceLength = PathLength(*DevicePath, true);
  if (!SourceLength) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID PathGuid = DevicePathGuid();
  State::HandleRecord* Best = nullptr;
  size_t BestLength = 0;
  for (const auto& Record : S.Handles) {
    if (!Record->Live || State::FindInterface(*Record, *Protocol) == nullptr) {
      continue;
    }
    State::InterfaceRecord* PathInterface = State::FindInterface(*Record, PathGuid);
    if (PathInterface == nullptr || PathInterface->Interface == nullptr) {
      continue;
    }
    auto* HandlePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(PathInterface->Interface);
    // Measured up to End Entire. A handle path of several instances contains an End Instance node,
    // which the source part does not, so it cannot match.
    std::optional<size_t> Length = PathLength(HandlePath, false);
    // On equal lengths the earlier handle wins. The test on Best lets a path of length 0 count as
    // a first match, which a plain comparison with BestLength 0 would reject.
    if (!Length || *Length > *SourceLength || (Best != nullptr && *Length <= BestLength)) {
      continue;
    }
    // Node headers are part of the comparison, so equal bytes also mean equal node lengths. The
    // match therefore ends on a node boundary of the source, and the remainder starts with a whole
    // node.
    if (std::memcmp(HandlePath, *DevicePath, *Length) == 0) {
      Best = Record.get();
      BestLength = *Length;
    }
  }
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*DevicePath) + BestLength);
  return EFI_SUCCESS;
}

}  // namespace

void FillHandleServices(EFI_BOOT_SERVICES& Bs) {
  Bs.InstallProtocolInterface = ServiceInstallProtocolInterface;
  Bs.ReinstallProtocolInterface = ServiceReinstallProtocolInterface;
  Bs.UninstallProtocolInterface = ServiceUninstallProtocolInterface;
  Bs.HandleProtocol = ServiceHandleProtocol;
  Bs.RegisterProtocolNotify = ServiceRegisterProtocolNotify;
  Bs.LocateHandle = ServiceLocateHandle;
  Bs.LocateDevicePath = ServiceLocateDevicePath;
  Bs.OpenProtocol = ServiceOpenProtocol;
  Bs.CloseProtocol = ServiceCloseProtocol;
  Bs.ProtocolsPerHandle = ServiceProtocolsPerHandle;
  Bs.LocateHandleBuffer = ServiceLocateHandleBuffer;
  Bs.LocateProtocol = ServiceLocateProtocol;
  Bs.InstallMultipleProtocolInterfaces = ServiceInstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = ServiceUninstallMultipleProtocolInterfaces;
}

// ---- Database operations ----

State::HandleRecord* State::FindHandle(EFI_HANDLE Handle) {
  // Membership is tested by address before the cast. Freed records still exist in memory, so this
  // lookup is what makes their old values invalid.
  if (Handle == nullptr || LiveHandles.count(Handle) == 0) {
    return nullptr;
  }
  return static_cast<HandleRecord*>(Handle);
}

State::ProtocolEntry* State::FindProtocol(const EFI_GUID& Guid) {
  for (auto& Entry : Protocols) {
    if (Entry->Guid == Guid) {
      return Entry.get();
    }
  }
  return nullptr;
}

// Gives the single entry for a GUID and makes it on first use, which may be a registration before
// any install. Interfaces and registrations keep pointers to the entry; they hold because
// Protocols stores unique_ptrs and growing it does not move the entries.
State::ProtocolEntry& State::ProtocolFor(const EFI_GUID& Guid) {
  if (ProtocolEntry* Existing = FindProtocol(Guid)) {
    return *Existing;
  }
  Protocols.push_back(std::make_unique<ProtocolEntry>(ProtocolEntry{Guid, {}, {}}));
  return *Protocols.back();
}

// InstallInterfaces refuses a second interface of the same protocol on a handle, so the first
// match is the only one. The result points into the Interfaces vector and must not be used after
// an interface is added to or removed from that handle.
State::InterfaceRecord* State::FindInterface(HandleRecord& Handle, const EFI_GUID& Guid) {
  for (auto& Interface : Handle.Interfaces) {
    if (Interface.Protocol->Guid == Guid) {
      return &Interface;
    }
  }
  return nullptr;
}

// Finds a handle that carries exactly this path, not a prefix of it. A null or malformed path
// matches nothing, so it does not hold back an install.
State::HandleRecord* State::FindDevicePathOwner(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) {
    return nullptr;
  }
  std::optional<size_t> Length = PathLength(Path, false);
  if (!Length) {
    return nullptr;
  }
  ProtocolEntry* Entry = FindProtocol(DevicePathGuid());
  if (Entry == nullptr) {
    return nullptr;
  }
  for (HandleRecord* Handle : Entry->Handles) {
    // Handles in the protocol's list carry its interface, so the lookup cannot give null; the
    // interface pointer itself can be null.
    auto* Existing = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(FindInterface(*Handle, Entry->Guid)->Interface);
    if (Existing == nullptr) {
      continue;
    }
    std::optional<size_t> ExistingLength = PathLength(Existing, false);
    if (ExistingLength && *ExistingLength == *Length && std::memcmp(Existing, Path, *Length) == 0) {
      return Handle;
    }
  }
  return nullptr;
}

// Returns a live record with no interfaces yet. The caller must add one before anything else can
// run, since a handle is meant to exist only while it carries an interface.
State::HandleRecord& State::NewHandle() {
  HandlesMade++;
  if (ReuseHandles && !FreedHandles.empty()) {
    // The back of FreedHandles is the most recently freed record. Its address is reused, but the
    // assignment below gives it a new serial number and no interfaces.
    Handles.push_back(std::move(FreedHandles.back()));
    FreedHandles.pop_back();
    *Handles.back() = HandleRecord{HandlesMade, true, {}};
  } else {
    Handles.push_back(std::make_unique<HandleRecord>(HandleRecord{HandlesMade, true, {}}));
  }
  LiveHandles.insert(Handles.back().get());
  return *Handles.back();
}

void State::FreeHandle(HandleRecord& Handle) {
  Handle.Live = false;
  LiveHandles.erase(&Handle);
  // The handle must still be in Handles, as the result is used without a test for end().
  auto It =
      std::find_if(Handles.begin(), Handles.end(), [&Handle](const auto& Record) { return Record.get() == &Handle; });
  // The record moves, it is not destroyed: callers still hold a reference to it.
  FreedHandles.push_back(std::move(*It));
  // Removes the slot that the move left empty and keeps the order of the other handles, which a
  // search for all handles reports.
  Handles.erase(It);
}

// Links the interface on both sides, handle and protocol, before the registrations are told.
// Nothing runs here: the caller holds the level at TPL_NOTIFY or above and dispatches when the
// whole change is done.
void State::AddInterface(HandleRecord& Handle, const EFI_GUID& Protocol, void* Interface) {
  ProtocolEntry& Entry = ProtocolFor(Protocol);
  Handle.Interfaces.push_back(InterfaceRecord{&Entry, Interface, {}});
  Entry.Handles.push_back(&Handle);
  NotifyRegistrations(Entry, Handle);
}

void State::RemoveInterface(HandleRecord& Handle, const EFI_GUID& Protocol) {
  ProtocolEntry& Entry = ProtocolFor(Protocol);
  // There is one entry per GUID, so comparing entry pointers is the same as comparing GUIDs. The
  // interface's open entries go away with its record.
  std::erase_if(Handle.Interfaces, [&](const InterfaceRecord& Record) { return Record.Protocol == &Entry; });
  std::erase(Entry.Handles, &Handle);
  // Without this a key could hand out a handle that no longer carries the protocol, or one that
  // has been freed.
  for (Registration* Key : Entry.Registrations) {
    std::erase(Key->Fresh, &Handle);
  }
  // Removing the last interface frees the handle. With two interfaces, the first removal leaves it
  // live and the second ends it. The record is parked in FreedHandles, so the reference stays
  // usable.
  if (Handle.Interfaces.empty()) {
    FreeHandle(Handle);
  }
}

void State::NotifyRegistrations(ProtocolEntry& Protocol, HandleRecord& Handle) {
  // Copy: a registration list does not change here, but MarkSignaled must not see a moving one.
  std::vector<Registration*> Keys = Protocol.Registrations;
  for (Registration* Key : Keys) {
    // Each install adds a handle to Fresh, but an event that is already signalled is not queued
    // again. Two installs before the notification runs leave two handles and one call, so a notify
    // function should ask with the key until it gets EFI_NOT_FOUND.
    Key->Fresh.push_back(&Handle);
    MarkSignaled(*Key->Event);
  }
}

EFI_STATUS State::InstallProtocol(EFI_HANDLE* Handle, const EFI_GUID* Protocol, void* Interface) {
  return InstallInterfaces(Handle, InterfacePairs{{Protocol, Interface}}, false);
}

EFI_STATUS State::InstallMultiple(EFI_HANDLE* Handle, const InterfacePairs& Pairs) {
  return InstallInterfaces(Handle, Pairs, true);
}

// Works in two phases: the checks up to the empty test change nothing, and the steps after it
// cannot be refused. A null *Handle asks for a new handle; any other value must be live.
EFI_STATUS State::InstallInterfaces(EFI_HANDLE* Handle, const InterfacePairs& Pairs, bool RefuseKnownPaths) {
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* Target = nullptr;
  if (*Handle != nullptr) {
    Target = FindHandle(*Handle);
    if (Target == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  }
  const EFI_GUID PathGuid = DevicePathGuid();
  for (size_t I = 0; I < Pairs.size(); I++) {
    const EFI_GUID* Protocol = Pairs[I].first;
    if (Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Target != nullptr && FindInterface(*Target, *Protocol) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The handle check above cannot see pairs of the same call. For protocols A, B, A the third
    // pair is refused at I = 2, J = 0.
    for (size_t J = 0; J < I; J++) {
      if (*Pairs[J].first == *Protocol) {
        return EFI_INVALID_PARAMETER;
      }
    }
    // InstallMultiple asks for this check and the single install does not, so InstallProtocol can
    // put an equal path on a second handle.
    if (RefuseKnownPaths && *Protocol == PathGuid &&
        FindDevicePathOwner(static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Pairs[I].second)) != nullptr) {
      return EFI_ALREADY_STARTED;
    }
  }
  // Leaves before NewHandle, because a handle without interfaces must not come into being. *Handle
  // keeps its value.
  if (Pairs.empty()) {
    return EFI_SUCCESS;
  }
  EFI_TPL Old = Tpl;
  // max keeps the level of a caller that already runs above TPL_NOTIFY; the change must not lower
  // it.
  Tpl = std::max<EFI_TPL>(Tpl, TPL_NOTIFY);
  if (Target == nullptr) {
    Target = &NewHandle();
  }
  for (const auto& [Protocol, Interface] : Pairs) {
    AddInterface(*Target, *Protocol, Interface);
  }
  *Handle = Target;
  // Runs last, after all pairs are in place and *Handle is written, so notify functions see the
  // finished handle. It also puts the level back to Old.
  DispatchAbove(Old);
  return EFI_SUCCESS;
}

EFI_STATUS State::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* Interface) {
  HandleRecord* Record = FindHandle(Handle);
  if (Record == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  InterfaceRecord* Found = FindInterface(*Record, *Protocol);
  // The caller must name the interface pointer that is installed, so a stale pointer cannot remove
  // its replacement. Open entries do not prevent the removal.
  if (Found == nullptr || Found->Interface != Interface) {
    return EFI_NOT_FOUND;
  }
  RemoveInterface(*Record, *Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS State::UninstallMultiple(EFI_HANDLE Handle, const InterfacePairs& Pairs) {
  HandleRecord* Record = FindHandle(Handle);
  if (Record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (size_t I = 0; I < Pairs.size(); I++) {
    const EFI_GUID* Protocol = Pairs[I].first;
    InterfaceRecord* Found = FindInterface(*Record, *Protocol);
    // A missing protocol or a different pointer gives EFI_INVALID_PARAMETER here, where
    // UninstallProtocol answers EFI_NOT_FOUND.
    if (Found == nullptr || Found->Interface != Pairs[I].second) {
      return EFI_INVALID_PARAMETER;
    }
    // A repeated protocol would pass the check above twice, yet its interface can be removed just
    // once.
    for (size_t J = 0; J < I; J++) {
      if (*Pairs[J].first == *Protocol) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  // The pairs are distinct interfaces of this handle, so it cannot become empty before the last of
  // them. Record is therefore still live at the start of each removal.
  for (const auto& [Protocol, Interface] : Pairs) {
    RemoveInterface(*Record, *Protocol);
  }
  return EFI_SUCCESS;
}

EFI_STATUS State::ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID* Protocol, void* OldInterface,
                                    void* NewInterface) {
  HandleRecord* Record = FindHandle(Handle);
  if (Record == nullptr || Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  InterfaceRecord* Found = FindInterface(*Record, *Protocol);
  if (Found == nullptr || Found->Interface != OldInterface) {
    return EFI_NOT_FOUND;
  }
  EFI_TPL Old = Tpl;
  Tpl = std::max<EFI_TPL>(Tpl, TPL_NOTIFY);
  // Replaces the pointer in place. The handle keeps its position in the protocol's list and its
  // open entries, and it is never without the interface, so it cannot be freed on the way.
  Found->Interface = NewInterface;
  // A reinstalled interface is new to every registration, as a fresh install is.
  for (Registration* Key : Found->Protocol->Registrations) {
    // NotifyRegistrations adds the handle again. Erasing it first moves it to the back of the
    // queue and keeps it from being listed twice.
    std::erase(Key->Fresh, Record);
  }
  NotifyRegistrations(*Found->Protocol, *Record);
  DispatchAbove(Old);
  return EFI_SUCCESS;
}

// The protocol need not be installed anywhere yet. Fresh starts empty, so handles that already
// carry the protocol are not reported through the key.
EFI_STATUS State::RegisterProtocolNotify(const EFI_GUID* Protocol, EFI_EVENT Event, VOID** Key) {
  EventRecord* Record = FindEvent(Event);
  if (Protocol == nullptr || Record == nullptr || Key == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry& Entry = ProtocolFor(*Protocol);
  Registrations.push_back(std::make_unique<Registration>(Registration{&Entry, Record, true, {}}));
  Registration* Made = Registrations.back().get();
  // The key is the registration's address. It stays in this set after its event is closed, which
  // is how Search tells an ended registration from an invalid key.
  KnownRegistrations.insert(Made);
  Entry.Registrations.push_back(Made);
  *Key = Made;
  return EFI_SUCCESS;
}

// Success means at least one handle was found. The search itself uses nothing up: for
// ByRegisterNotify it shows the oldest pending handle, and the caller follows with ConsumeNotify
// once the result is delivered.
EFI_STATUS State::Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID* Protocol, const void* Key,
                         std::vector<EFI_HANDLE>& Found) {
  Found.clear();
  switch (Type) {
    case AllHandles:
      for (const auto& Record : Handles) {
        if (Record->Live) {
          Found.push_back(Record.get());
        }
      }
      break;
    case ByProtocol: {
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      if (ProtocolEntry* Entry = FindProtocol(*Protocol)) {
        // The order is that in which handles received the protocol. If A was created before B but
        // B got the protocol first, this gives B, A, while AllHandles gives A, B.
        Found.assign(Entry->Handles.begin(), Entry->Handles.end());
      }
      break;
    }
    case ByRegisterNotify: {
      if (Key == nullptr || KnownRegistrations.count(Key) == 0) {
        return EFI_INVALID_PARAMETER;
      }
      auto* Registration = static_cast<const State::Registration*>(Key);
      if (Registration->Live && !Registration->Fresh.empty()) {
        Found.push_back(Registration->Fresh.front());
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Found.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Drops the handle that Search has just shown. Key must already have passed Search, since it is
// cast here without a check, and nothing may change the queue between the two calls.
void State::ConsumeNotify(const void* Key) {
  auto* Registration = static_cast<State::Registration*>(const_cast<void*>(Key));
  if (!Registration->Fresh.empty()) {
    Registration->Fresh.pop_front();
  }
}

// ---- Host side ----

EFI_STATUS Platform::InstallProtocol(EFI_HANDLE& Handle, const EFI_GUID& Protocol, void* Interface) {
  return state_->InstallProtocol(&Handle, &Protocol, Interface);
}

EFI_STATUS Platform::ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, void* OldInterface,
                                       void* NewInterface) {
  return state_->ReinstallProtocol(Handle, &Protocol, OldInterface, NewInterface);
}

EFI_STATUS Platform::UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, void* Interface) {
  return state_->UninstallProtocol(Handle, &Protocol, Interface);
}

EFI_HANDLE Platform::CreateDeviceHandle(std::span<const uint8_t> DevicePath) {
  // The path must end with an End Entire node inside the given bytes, every node (the End
  // node too) at least a header long and inside them.
  const DEVICE_PATH_WALK Walk = WalkDevicePath(DevicePath.data(), DevicePath.size(), DevicePath.size());
  if (Walk.Stop == DEVICE_PATH_WALK::STOP::NoRoom) {
    throw std::invalid_argument("device path without its End node");
  }
  if (Walk.Stop != DEVICE_PATH_WALK::STOP::End || Walk.StopLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) ||
      Walk.StopLength > DevicePath.size() - Walk.Offset) {
    throw std::invalid_argument("device path node length out of range");
  }
  auto* Path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Keep(DevicePath));
  EFI_HANDLE Handle = nullptr;
  const EFI_GUID PathGuid = DevicePathGuid();
  EFI_STATUS Status = state_->InstallMultiple(&Handle, State::InterfacePairs{{&PathGuid, Path}});
  if (EFI_ERROR(Status)) {
    throw std::runtime_error("device path install refused: status " + std::to_string(Status & ~EFI_ERROR_BIT));
  }
  return Handle;
}

EFI_HANDLE Platform::CreateImageHandle(EFI_HANDLE Device) { return CreateImageHandle(Device, ImageHandleOptions{}); }

EFI_HANDLE Platform::CreateImageHandle(EFI_HANDLE Device, const ImageHandleOptions& Options) {
  auto Image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  // Fields not set below, such as the load options, stay zero.
  std::memset(Image.get(), 0, sizeof(EFI_LOADED_IMAGE_PROTOCOL));
  Image->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Image->ParentHandle = Options.ParentHandle;
  Image->SystemTable = SystemTable();
  Image->DeviceHandle = Device;
  // Stores the pointer, not the path, so the caller's path has to outlive the image handle's use.
  Image->FilePath = Options.FilePath;
  Image->ImageBase = Options.ImageBase;
  Image->ImageSize = Options.ImageSize;
  Image->ImageCodeType = Options.ImageCodeType;
  Image->ImageDataType = Options.ImageDataType;
  Image->Unload = nullptr;
  EFI_HANDLE Handle = nullptr;
  const EFI_GUID LoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  if (EFI_ERROR(state_->InstallProtocol(&Handle, &LoadedImageGuid, Image.get()))) {
    throw std::runtime_error("loaded image install refused");
  }
  // The database holds the raw pointer installed above. Moving the unique_ptr passes ownership to
  // the platform without moving the structure, so that pointer stays valid.
  state_->LoadedImages.push_back(std::move(Image));
  return Handle;
}

// Compares the address and does not dereference it, so a freed or arbitrary value can be passed.
bool Platform::IsLiveHandle(EFI_HANDLE Handle) const { return state_->LiveHandles.count(Handle) != 0; }
// Takes effect at the next new handle, and records freed before the call can be reused as well.
void Platform::ReuseFreedHandles(bool Reuse) { state_->ReuseHandles = Reuse; }

std::vector<EFI_HANDLE> Platform::Handles() const {
  std::vector<EFI_HANDLE> Found;
  // The status is not needed: with no handles the list simply stays empty.
  state_->Search(AllHandles, nullptr, nullptr, Found);
  return Found;
}

std::vector<EFI_HANDLE> Platform::HandlesWith(const EFI_GUID& Protocol) const {
  std::vector<EFI_HANDLE> Found;
  state_->Search(ByProtocol, &Protocol, nullptr, Found);
  return Found;
}

void* Platform::FindProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  State::HandleRecord* Record = state_->FindHandle(Handle);
  if (Record == nullptr) {
    return nullptr;
  }
  State::InterfaceRecord* Found = State::FindInterface(*Record, Protocol);
  // Null can mean a dead handle, a missing protocol or an interface installed as null; ProtocolsOn
  // tells these apart for a live handle.
  return Found != nullptr ? Found->Interface : nullptr;
}

void* Platform::LocateProtocol(const EFI_GUID& Protocol) const {
  std::vector<EFI_HANDLE> Found = HandlesWith(Protocol);
  // With several carriers, the handle that received the protocol first is used, as in the
  // LocateProtocol service without a key.
  return Found.empty() ? nullptr : FindProtocol(Found.front(), Protocol);
}

std::vector<EFI_GUID> Platform::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> Guids;
  // A dead handle gives an empty list. A live one lists its protocols in the order they were
  // installed on it.
  if (State::HandleRecord* Record = state_->FindHandle(Handle)) {
    for (const auto& Interface : Record->Interfaces) {
      Guids.push_back(Interface.Protocol->Guid);
    }
  }
  return Guids;
}

std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Platform::OpenInformation(EFI_HANDLE Handle,
                                                                           const EFI_GUID& Protocol) const {
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Entries;
  if (State::HandleRecord* Record = state_->FindHandle(Handle)) {
    if (State::InterfaceRecord* Found = State::FindInterface(*Record, Protocol)) {
      // An empty result can also mean a dead handle or a missing protocol.
      for (const auto& Open : Found->Opens) {
        Entries.push_back(
            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY{Open.Agent, Open.Controller, Open.Attributes, Open.OpenCount});
      }
    }
  }
  return Entries;
}

}  // namespace host
