// The UEFI system table, boot services and runtime services, every member in the order of
// the UEFI standard (2.10), for x86-64. All members use the EFIAPI calling convention.
#pragma once
#include "DevicePath.h"
#include "UefiBaseType.h"

// Lays out the firmware's service tables so that a driver can call through them. An image receives
// the system table at its entry point, follows its pointers to the boot and runtime services, and
// calls their members as plain function pointers. Member order and width are the contract, since a
// call is nothing more than a load at a fixed offset; the static assertions hold sizes and chosen
// offsets in place. Boot services end when ExitBootServices succeeds, while the runtime table
// stays usable afterwards.
typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
// The search type decides which argument counts: AllHandles uses neither key, ByRegisterNotify
// reads SearchKey, and ByProtocol reads Protocol.
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;
// Periodic timers repeat with TriggerTime as their interval, relative ones fire once after it, and
// TimerCancel ignores it.
typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;
typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;

// Each attribute has its own bit because some combine: BY_DRIVER with EXCLUSIVE is 0x10 | 0x20 =
// 0x30. The bits tell the firmware how the opening is to be tracked.
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001;
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002;
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010;
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020;

// One record per tracked opening of a protocol; OpenCount tells how often the same agent,
// controller and attributes opened it. Two pointers and two 32-bit fields give 8 + 8 + 4 + 4 = 24
// bytes without padding.
typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 24, "EFI_OPEN_PROTOCOL_INFORMATION_ENTRY size");

// The payload starts HeaderSize bytes after the header's start, which can be more than these 28
// bytes when an extended header is used. CapsuleImageSize counts the header too.
typedef struct {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
} EFI_CAPSULE_HEADER;
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28, "EFI_CAPSULE_HEADER size");

// A GUID and the table it names. The 16-byte GUID leaves VendorTable aligned at offset 16, so
// entries follow each other every 24 bytes.
typedef struct {
  EFI_GUID VendorGuid;
  VOID* VendorTable;
} EFI_CONFIGURATION_TABLE;
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24 && __builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16,
              "EFI_CONFIGURATION_TABLE layout");

// Boot services.
typedef EFI_TPL(EFIAPI* EFI_RAISE_TPL)(EFI_TPL NewTpl);
// OldTpl must be the value the matching RaiseTPL returned; nested raises are undone in reverse
// order.
typedef VOID(EFIAPI* EFI_RESTORE_TPL)(EFI_TPL OldTpl);
// Pages counts 4 KiB units, so 0x2001 bytes need 3 pages. Memory is read as well as written: it
// holds the upper limit for AllocateMaxAddress and the wanted address for AllocateAddress.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS* Memory);
// The page count is not looked up from the address; the caller has to keep it from the allocation.
typedef EFI_STATUS(EFIAPI* EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// Usually called twice: a buffer that is too small yields EFI_BUFFER_TOO_SMALL and the needed
// size. Step through the result by the returned DescriptorSize, not by sizeof, because firmware
// may use longer descriptors. MapKey identifies this state of the map and is later given to
// ExitBootServices.
typedef EFI_STATUS(EFIAPI* EFI_GET_MEMORY_MAP)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap, UINTN* MapKey,
                                               UINTN* DescriptorSize, UINT32* DescriptorVersion);
// Size is in bytes. The block goes back through FreePool, not FreePages.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);
// NotifyFunction runs at NotifyTpl with NotifyContext as its second argument, so whatever the
// context points to must live until the event is closed.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID* NotifyContext, EFI_EVENT* Event);
// TriggerTime is in units of 100 ns: one second is 10,000,000.
typedef EFI_STATUS(EFIAPI* EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
// Index receives the position in the Event array of the event that ended the wait.
typedef EFI_STATUS(EFIAPI* EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
typedef EFI_STATUS(EFIAPI* EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI* EFI_CHECK_EVENT)(EFI_EVENT Event);
// Handle is read and written: a null handle behind the pointer asks for a new handle, while an
// existing one gains the protocol.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
// Swapping the interface also triggers the protocol's notifications, even when old and new pointer
// are equal.
typedef EFI_STATUS(EFIAPI* EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* OldInterface,
                                                             VOID* NewInterface);
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface);
// Event is signalled for later installations of the protocol, not for those already present, so
// callers commonly check for existing instances too. Registration receives the key that a later
// locate call uses to find the new ones.
typedef EFI_STATUS(EFIAPI* EFI_REGISTER_PROTOCOL_NOTIFY)(EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
// BufferSize counts bytes, not handles: three handles need 24. On EFI_BUFFER_TOO_SMALL it holds
// the required size.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID* SearchKey,
                                              UINTN* BufferSize, EFI_HANDLE* Buffer);
// Finds the handle whose path matches the longest leading part. On success the caller's DevicePath
// pointer is moved to the unmatched rest, so pass a copy if the start is still needed.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_DEVICE_PATH)(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                                   EFI_HANDLE* Device);
// A null Table removes the entry for Guid. The firmware keeps the pointer, so the table's memory
// has to outlive the call.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_CONFIGURATION_TABLE)(EFI_GUID* Guid, VOID* Table);
// With a null SourceBuffer the image is read through DevicePath; otherwise SourceSize bytes are
// taken from the buffer. Loading does not run the image: the returned handle goes to StartImage.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer, UINTN SourceSize,
                                           EFI_HANDLE* ImageHandle);
// Returns when the image's entry point returns or it calls Exit. ExitData, if handed back, is a
// pool buffer that the caller frees.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16* ExitData);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// MapKey must come from the latest GetMemoryMap. An allocation in between can make it stale, and
// then the call fails and the map has to be fetched again.
typedef EFI_STATUS(EFIAPI* EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64* Count);
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, and 0 turns the watchdog off.
typedef EFI_STATUS(EFIAPI* EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16* WatchdogData);
// DriverImageHandle is a list ended by a null handle, not a single handle; a null list leaves the
// choice of drivers to the firmware.
typedef EFI_STATUS(EFIAPI* EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI* EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
// Interface may be null only for TEST_PROTOCOL, which asks whether the protocol exists.
// AgentHandle and ControllerHandle name the opener, and CloseProtocol needs the same pair.
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
typedef EFI_STATUS(EFIAPI* EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                               EFI_HANDLE ControllerHandle);
// EntryBuffer is allocated by the firmware and released by the caller with FreePool.
typedef EFI_STATUS(EFIAPI* EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer,
                                                          UINTN* EntryCount);
// The caller frees the returned array but not the GUIDs its pointers refer to.
typedef EFI_STATUS(EFIAPI* EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer,
                                                     UINTN* ProtocolBufferCount);
// Does the sizing and allocation that LocateHandle leaves to its caller. NoHandles is a count of
// handles, not bytes, and the caller frees Buffer.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                                     VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
// Yields one matching interface without its handle; use a handle search where several instances
// matter.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
// The two variadic members take (GUID*, interface) pairs ended by a null GUID pointer.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE* Handle, ...);
// Takes the handle by value, whereas the installing member takes a pointer to it because it may
// create one. If one removal fails, the pairs already removed are installed again.
typedef EFI_STATUS(EFIAPI* EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI* EFI_CALCULATE_CRC32)(VOID* Data, UINTN DataSize, UINT32* Crc32);
// Source and destination may overlap, as with memmove.
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* Destination, VOID* Source, UINTN Length);
// Size comes before Value, the reverse of memset: SetMem(Buffer, 16, 0) clears 16 bytes.
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
// EventGroup joins the event to a group whose members are signalled together; with a null group it
// acts like CreateEvent.
typedef EFI_STATUS(EFIAPI* EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID* NotifyContext, const EFI_GUID* EventGroup,
                                                EFI_EVENT* Event);

// Stored little-endian, the low byte 0x42 ('B') comes first, so memory reads in text order.
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;  // "BOOTSERV"

// Member n, counted from RaiseTPL as 0, lies at 24 + 8 * n. AllocatePool is member 5, so it lies
// at 24 + 40 = 64, or 0x40. Adding, dropping or moving a member would send calls to the wrong
// service.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Task priority services.
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  // Memory services.
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Event and timer services.
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  // Protocol handler services.
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Holds the slot at 0xA0; without it RegisterProtocolNotify and everything after it would move
  // down by 8 bytes.
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  // Image services.
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  // Miscellaneous services.
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  // Driver support services.
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  // Open and close protocol services.
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  // Library services.
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  // 32-bit CRC services.
  EFI_CALCULATE_CRC32 CalculateCrc32;
  // Miscellaneous services.
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;
// A 24-byte header and 44 pointers make 376 bytes. The size alone can't show two swapped members,
// which is why offsets are checked as well.
static_assert(sizeof(EFI_BOOT_SERVICES) == 24 + 44 * 8, "EFI_BOOT_SERVICES size");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 0x18, "RaiseTPL offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40, "AllocatePool offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48, "FreePool offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEvent) == 0x50, "CreateEvent offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, SignalEvent) == 0x68, "SignalEvent offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80, "InstallProtocolInterface");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98, "HandleProtocol offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 0xA8, "RegisterProtocolNotify");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandle) == 0xB0, "LocateHandle offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 0xB8, "LocateDevicePath offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 0xC0, "InstallConfigurationTable");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8, "LoadImage offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 0xE8, "ExitBootServices offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, ConnectController) == 0x108, "ConnectController offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 0x118, "OpenProtocol offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 0x130, "ProtocolsPerHandle offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138, "LocateHandleBuffer offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140, "LocateProtocol offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148, "InstallMultiple");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 0x158, "CalculateCrc32 offset");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170, "CreateEventEx offset");

// Runtime services.
typedef EFI_STATUS(EFIAPI* EFI_GET_TIME)(EFI_TIME* Time, EFI_TIME_CAPABILITIES* Capabilities);
typedef EFI_STATUS(EFIAPI* EFI_SET_TIME)(EFI_TIME* Time);
// Pending tells that the alarm has gone off and still needs acknowledging, separately from whether
// it is enabled.
typedef EFI_STATUS(EFIAPI* EFI_GET_WAKEUP_TIME)(BOOLEAN* Enabled, BOOLEAN* Pending, EFI_TIME* Time);
typedef EFI_STATUS(EFIAPI* EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME* Time);
// Called once after boot services have ended, with a map whose VirtualStart fields are filled in.
// DescriptorSize is again the step between entries.
typedef EFI_STATUS(EFIAPI* EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR* VirtualMap);
// Address points to the pointer to convert, which is rewritten in place. It works only while the
// switch to virtual addresses is being notified.
typedef EFI_STATUS(EFIAPI* EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID** Address);
// DataSize is the buffer size on entry and the variable's size on return, including on
// EFI_BUFFER_TOO_SMALL. The name and VendorGuid together identify a variable.
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                             UINTN* DataSize, VOID* Data);
// Walks the variables: start with an empty name, then pass the previous name and GUID back in
// until EFI_NOT_FOUND. VariableNameSize is in bytes, so a terminated name of 4 characters takes
// 10.
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_VARIABLE_NAME)(UINTN* VariableNameSize, CHAR16* VariableName,
                                                       EFI_GUID* VendorGuid);
// Replaces the whole value unless the append attribute is set; without that attribute, DataSize 0
// deletes the variable.
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32* HighCount);
// Has no status to return because a reset does not come back to the caller.
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID* ResetData);
// ScatterGatherList is a physical address, since the capsule may be processed after a reset when
// virtual mappings are gone.
typedef EFI_STATUS(EFIAPI* EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER** CapsuleHeaderArray, UINTN CapsuleCount,
                                                           UINT64* MaximumCapsuleSize, EFI_RESET_TYPE* ResetType);
typedef EFI_STATUS(EFIAPI* EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                                    UINT64* RemainingVariableStorageSize, UINT64* MaximumVariableSize);

constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;  // "RUNTSERV"

// Same layout rule as the boot services: GetVariable is member 6, so it lies at 24 + 6 * 8 = 72,
// or 0x48. After a switch to virtual addressing, callers must use the table's virtual address.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Time services.
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  // Virtual memory services.
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  // Variable services.
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  // Miscellaneous services.
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  // Capsule services.
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  // Miscellaneous services.
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * 8, "EFI_RUNTIME_SERVICES size");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48, "GetVariable offset");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58, "SetVariable offset");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80, "QueryVariableInfo offset");

constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;  // "IBI SYST"

// The console protocols are not used by the system; they stay opaque.
typedef struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// The root from which the other tables are reached. FirmwareRevision ends at 36, so 4 bytes of
// padding put ConsoleInHandle at 40.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  // Not to be used after ExitBootServices succeeds; RuntimeServices remains valid.
  EFI_BOOT_SERVICES* BootServices;
  // Bounds the walk over ConfigurationTable, which has no terminating entry. Read both fields
  // afresh, as installing a table may change them.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
} EFI_SYSTEM_TABLE;
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120, "EFI_SYSTEM_TABLE size");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32 &&
                  __builtin_offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40 &&
                  __builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88 &&
                  __builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 96 &&
                  __builtin_offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104 &&
                  __builtin_offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112,
              "EFI_SYSTEM_TABLE offsets");

// The signature of an image's entry function. Without EFIAPI the two arguments would be looked for
// in the wrong registers on a System V build.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
