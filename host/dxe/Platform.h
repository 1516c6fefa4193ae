// The emulated DXE platform of one boot: the system table, boot services and runtime services
// the driver is started with, and the host-side controls tests use to set a platform up and
// to look at what the driver did. One Platform exists at a time; the ms_abi service functions
// reach it through Platform::Current().
// Every service member the emulator does not implement answers EFI_UNSUPPORTED, and every
// call of every member is recorded by name. Host-side controls are not recorded as calls.
// Caveats: OpenProtocol serves GET_PROTOCOL, BY_HANDLE_PROTOCOL and TEST_PROTOCOL only (the
// driver-model attributes answer EFI_UNSUPPORTED); there are no timers; nothing is
// thread-safe (boot services are single-threaded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Protocol/LoadedImage.h"
#include "Uefi.h"

namespace host {

class HobListBuilder;

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The platform of the running boot, or null between boots.
  static Platform* Current();

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();

  // Every service call, in order, by member name ("AllocatePool", "GetVariable", ...).
  const std::vector<std::string>& Calls() const;
  size_t CallCount(std::string_view Service) const;
  void RecordCall(std::string_view Service);
  // Service calls made above the TPL the boot service allows ("GetVariable at TPL 16").
  const std::vector<std::string>& TplViolations() const;
  // Empties the records of service calls, TPL violations and variable reads; nothing else
  // changes (pool accounting, AllocationsMade, faults, variables). A platform that serves a
  // long run of independent requests (a fuzz target's) calls it before each so the records
  // hold one request, not millions.
  void ForgetCalls();

  // ---- Pool: live accounting per memory type and fault injection ----
  size_t LiveAllocations() const;
  size_t LiveAllocations(EFI_MEMORY_TYPE Type) const;
  size_t LiveBytes(EFI_MEMORY_TYPE Type) const;
  bool IsLivePool(const void* Buffer) const;
  // Live pool buffers, one line each ("type size address"); empty when nothing is live.
  std::string LeakReport() const;
  // AllocatePool calls made so far in this boot (failed ones included). Also serves as a mark
  // for LiveBuffersSince: buffers allocated after the mark have a larger Sequence.
  size_t AllocationsMade() const;
  struct PoolBuffer {
    void* Address;
    EFI_MEMORY_TYPE Type;
    size_t Size;
    size_t Sequence;  // 1 for the first allocation of the boot
  };
  std::vector<PoolBuffer> LiveBuffers() const;
  // Buffers allocated after Mark (an earlier AllocationsMade()) that are still live: what a
  // sequence of calls leaked, leaving out what start-up keeps for the driver's life.
  std::vector<PoolBuffer> LiveBuffersSince(size_t Mark) const;
  std::string LeakReportSince(size_t Mark) const;
  // FreePool calls refused because the buffer was not live pool (double or foreign frees).
  size_t FreeErrors() const;
  // The Nth AllocatePool call from now (1 = the next one) fails with EFI_OUT_OF_RESOURCES.
  // Allocations the services make for their callers (LocateHandleBuffer, ...) count too.
  void FailAllocation(size_t Nth);
  // Every AllocatePool call from the Nth from now on fails.
  void FailAllocationsFrom(size_t Nth);
  void ClearAllocationFaults();

  // Host-owned copy of Bytes that stays valid, 8-byte aligned, until the end of the boot.
  void* Keep(std::span<const uint8_t> Bytes);

  // ---- Configuration tables: add, replace, delete with a null table ----
  // The host-side install; never fails on injection and is not counted as a driver call.
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& Guid, void* Table);
  // The Nth InstallConfigurationTable service call from now (1 = the next one) answers Status
  // and changes nothing; from the Nth on, every call does with FailConfigurationTablesFrom.
  // UEFI allows EFI_OUT_OF_RESOURCES when no room is left for the entry.
  void FailConfigurationTable(size_t Nth, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void FailConfigurationTablesFrom(size_t Nth, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void* FindConfigurationTable(const EFI_GUID& Guid) const;

  // ---- HOB list ----
  // Copies the built list into boot-lifetime memory and publishes it as the EFI_HOB_LIST_GUID
  // configuration table; returns the published list.
  void* InstallHobList(const HobListBuilder& Hobs);
  void* InstallHobList(std::span<const uint8_t> Bytes);

  // ---- Variables, set from the host side (no authentication is applied) ----
  // Any attributes are kept as given and returned by GetVariable.
  void SetVariable(std::u16string_view Name, const EFI_GUID& Vendor, uint32_t Attributes, std::vector<uint8_t> Data);
  bool DeleteVariable(std::u16string_view Name, const EFI_GUID& Vendor);
  // Which GetVariable calls of a variable a read fault hits. A size query is a call without a
  // data buffer or with a data size of 0; a data read is any other call.
  enum class VariableReadStage { SizeQuery, DataRead, Both };
  // From now on, GetVariable calls of Name/Vendor at Stage answer Status (an error, e.g.
  // EFI_DEVICE_ERROR) and write nothing, whether the variable exists or not. Setting a fault
  // for the same variable again replaces it.
  void FailVariableRead(std::u16string_view Name, const EFI_GUID& Vendor, EFI_STATUS Status,
                        VariableReadStage Stage = VariableReadStage::Both);
  void ClearVariableFaults();
  // The name of every GetVariable call, in order, faulted ones included.
  const std::vector<std::u16string>& VariableReads() const;

  // ---- Handles and protocols ----
  // The same rules as the boot services (registered notifications are signalled).
  EFI_STATUS InstallProtocol(EFI_HANDLE& Handle, const EFI_GUID& Protocol, void* Interface);
  EFI_STATUS ReinstallProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, void* OldInterface, void* NewInterface);
  EFI_STATUS UninstallProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol, void* Interface);
  // A new handle carrying a boot-lifetime copy of DevicePath (with its End node) as its device
  // path protocol. Throws std::runtime_error when the install is refused (duplicate path).
  EFI_HANDLE CreateDeviceHandle(std::span<const uint8_t> DevicePath);
  struct ImageHandleOptions {
    EFI_DEVICE_PATH_PROTOCOL* FilePath = nullptr;  // kept as given
    void* ImageBase = nullptr;
    uint64_t ImageSize = 0;
    EFI_HANDLE ParentHandle = nullptr;
    EFI_MEMORY_TYPE ImageCodeType = EfiBootServicesCode;
    EFI_MEMORY_TYPE ImageDataType = EfiBootServicesData;
  };
  // A new image handle carrying an EFI_LOADED_IMAGE_PROTOCOL whose DeviceHandle is Device and
  // whose SystemTable is this platform's: the handle a driver image is started with.
  EFI_HANDLE CreateImageHandle(EFI_HANDLE Device, const ImageHandleOptions& Options);
  EFI_HANDLE CreateImageHandle(EFI_HANDLE Device);
  bool IsLiveHandle(EFI_HANDLE Handle) const;
  // Uninstalling a handle's last interface frees the handle. Off (the default): a freed value
  // never comes back. On: each new handle takes the most recently freed value, if any, so a
  // test can make a handle the driver remembers come back carrying something else.
  void ReuseFreedHandles(bool Reuse);
  // Live handles in creation order; those carrying Protocol in installation order.
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID& Protocol) const;
  // The interface of Protocol on Handle, or null when the handle does not carry it.
  void* FindProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;
  // The first interface of Protocol ever installed and still present, or null.
  void* LocateProtocol(const EFI_GUID& Protocol) const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;
  // The open records of Protocol on Handle (OpenProtocol with GET/BY_HANDLE_PROTOCOL).
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> OpenInformation(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;

  // ---- Boot service faults ----
  // The Nth call from now (1 = the next one) of the boot service named Service answers Status
  // and does nothing else; the call is still recorded. Faults add up: several services, or
  // several calls of one, can be set to fail at once. Services that honour it: CreateEvent,
  // RegisterProtocolNotify.
  void FailServiceCall(std::string_view Service, size_t Nth, EFI_STATUS Status);
  void ClearServiceFaults();

  // ---- Events and task priority ----
  // The Nth CreateEventEx service call from now (1 = the next one) answers Status and creates
  // nothing; from the Nth on, every call does with FailCreateEventExFrom (0 clears either).
  void FailCreateEventEx(size_t Nth, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void FailCreateEventExFrom(size_t Nth, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  // Every CreateEventEx call for event group Group answers Status until cleared.
  void FailCreateEventExFor(const EFI_GUID& Group, EFI_STATUS Status = EFI_OUT_OF_RESOURCES);
  void ClearCreateEventExFaults();
  EFI_TPL CurrentTpl() const;
  // The task priority and signal services from the host side, with the same rules (a
  // notification above the level runs at once) but not recorded as the driver's calls.
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  // Signals every open member of an event group (End-of-DXE, ReadyToBoot, ...) as a member's
  // SignalEvent would; notifications above the current TPL run before this returns.
  // Returns the number of members signalled.
  size_t SignalEventGroup(const EFI_GUID& Group);
  // One event as the platform keeps it: what CreateEvent(Ex) was given and how it has fared.
  // The platform's own record (PlatformState.h) is this plus its queueing; EventInfo is this plus
  // the event's handle and registrations.
  struct EventFields {
    UINT32 Type;
    EFI_TPL NotifyTpl;
    EFI_EVENT_NOTIFY NotifyFunction;
    void* NotifyContext;
    bool HasGroup;
    EFI_GUID Group;
    bool Closed;
    bool Signaled;       // signalled and not yet notified or checked
    size_t NotifyCount;  // times the notify function has run
  };
  struct EventInfo : EventFields {
    EFI_EVENT Event;
    std::vector<EFI_GUID> NotifyProtocols;  // live RegisterProtocolNotify registrations
  };
  // Every event created in this boot, closed ones included, in creation order.
  std::vector<EventInfo> Events() const;
  EventInfo Event(EFI_EVENT Event) const;  // throws std::out_of_range for an unknown event
  size_t LiveEventCount() const;

  struct State;
  State& Internal();

 private:
  std::unique_ptr<State> state_;
};

std::string GuidToString(const EFI_GUID& Guid);

}  // namespace host

// Whole-GUID equality for host code.
bool operator==(const EFI_GUID& First, const EFI_GUID& Second);
