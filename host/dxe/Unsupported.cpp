// Recording stubs for every service member: each records its call and answers EFI_UNSUPPORTED
// (the VOID members just record). The service areas replace the members they implement, so no
// entry of either table is ever null.
#include "host/dxe/PlatformState.h"

namespace host {

namespace {

// Adds a stub call to the platform's call list by bare name. Unlike State::Enter, which the pool
// services go through, this path passes no highest allowed TPL along with the name.
void Record(const char* Name) {
  // Current() is null between boots. A stub reached then records nothing and still gives its fixed
  // answer.
  if (Platform* Current = Platform::Current()) {
    Current->RecordCall(Name);
  }
}

// Builds one stub from a member name and its parameter types: UNSUPPORTED_MEMBER(Stall, UINTN)
// defines UnsupportedStall(UINTN), which records "Stall". The recorded text is the member's own
// name because CallCount looks calls up by it. The parameters are unnamed, so a stub cannot read
// its arguments or write through an output pointer; the caller's variables keep their old values.
#define UNSUPPORTED_MEMBER(Name, ...)                \
  EFI_STATUS EFIAPI Unsupported##Name(__VA_ARGS__) { \
    Record(#Name);                                   \
    return EFI_UNSUPPORTED;                          \
  }

// Written by hand because RaiseTPL returns a task priority, not a status, so it has no way to
// report an error. The caller gets TPL_APPLICATION as the previous level, a valid value to hand
// back to RestoreTPL, and the platform's level does not change.
EFI_TPL EFIAPI UnsupportedRaiseTPL(EFI_TPL) {
  Record("RaiseTPL");
  return TPL_APPLICATION;
}
VOID EFIAPI UnsupportedRestoreTPL(EFI_TPL) { Record("RestoreTPL"); }
UNSUPPORTED_MEMBER(AllocatePages, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*)
UNSUPPORTED_MEMBER(FreePages, EFI_PHYSICAL_ADDRESS, UINTN)
UNSUPPORTED_MEMBER(GetMemoryMap, UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*)
UNSUPPORTED_MEMBER(AllocatePool, EFI_MEMORY_TYPE, UINTN, VOID**)
UNSUPPORTED_MEMBER(FreePool, VOID*)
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
UNSUPPORTED_MEMBER(InstallConfigurationTable, EFI_GUID*, VOID*)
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
// With no status to return, this stub and the CopyMem one leave the destination untouched and the
// caller cannot tell from the call.
VOID EFIAPI UnsupportedSetMem(VOID*, UINTN, UINT8) { Record("SetMem"); }
// The context and group are pointers to const here, unlike the context of CreateEvent. The
// signature has to match the table member exactly.
UNSUPPORTED_MEMBER(CreateEventEx, UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*)

UNSUPPORTED_MEMBER(GetTime, EFI_TIME*, EFI_TIME_CAPABILITIES*)
UNSUPPORTED_MEMBER(SetTime, EFI_TIME*)
UNSUPPORTED_MEMBER(GetWakeupTime, BOOLEAN*, BOOLEAN*, EFI_TIME*)
UNSUPPORTED_MEMBER(SetWakeupTime, BOOLEAN, EFI_TIME*)
UNSUPPORTED_MEMBER(SetVirtualAddressMap, UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*)
UNSUPPORTED_MEMBER(ConvertPointer, UINTN, VOID**)
UNSUPPORTED_MEMBER(GetVariable, CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*)
UNSUPPORTED_MEMBER(GetNextVariableName, UINTN*, CHAR16*, EFI_GUID*)
UNSUPPORTED_MEMBER(SetVariable, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*)
UNSUPPORTED_MEMBER(GetNextHighMonotonicCount, UINT32*)
VOID EFIAPI UnsupportedResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) { Record("ResetSystem"); }
UNSUPPORTED_MEMBER(UpdateCapsule, EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS)
UNSUPPORTED_MEMBER(QueryCapsuleCapabilities, EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*)
UNSUPPORTED_MEMBER(QueryVariableInfo, UINT32, UINT64*, UINT64*, UINT64*)

#undef UNSUPPORTED_MEMBER

}  // namespace

// Sets every service member without looking at what it held, so it has to run before the other
// Fill functions. For example, AllocatePool first becomes UnsupportedAllocatePool and
// FillPoolServices then puts ServiceAllocatePool in its place; in the reverse order the working
// service would be lost. A member added to either table needs both a stub and an assignment here,
// or this function leaves it as it was. The table headers are not touched.
void FillUnsupportedServices(EFI_BOOT_SERVICES& Bs, EFI_RUNTIME_SERVICES& Rt) {
  // These assignments use no cast, so the compiler rejects a stub whose parameters, return type or
  // calling convention differ from the member's.
  Bs.RaiseTPL = UnsupportedRaiseTPL;
  Bs.RestoreTPL = UnsupportedRestoreTPL;
  Bs.AllocatePages = UnsupportedAllocatePages;
  Bs.FreePages = UnsupportedFreePages;
  Bs.GetMemoryMap = UnsupportedGetMemoryMap;
  Bs.AllocatePool = UnsupportedAllocatePool;
  Bs.FreePool = UnsupportedFreePool;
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
  // Even the reserved slot holds a recording stub.
  Bs.Reserved = reinterpret_cast<VOID*>(UnsupportedReserved);
  Bs.RegisterProtocolNotify = UnsupportedRegisterProtocolNotify;
  Bs.LocateHandle = UnsupportedLocateHandle;
  Bs.LocateDevicePath = UnsupportedLocateDevicePath;
  Bs.InstallConfigurationTable = UnsupportedInstallConfigurationTable;
  Bs.LoadImage = UnsupportedLoadImage;
  Bs.StartImage = UnsupportedStartImage;
  // Exit does not return to the image when it succeeds, but this stub does, so the code after the
  // call runs.
  Bs.Exit = UnsupportedExit;
  Bs.UnloadImage = UnsupportedUnloadImage;
  // Nothing is shut down by this stub: the boot services stay in place and the caller gets an
  // error status.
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
  // The variable arguments are never read, so neither the GUID and interface pairs nor the null
  // that ends them are checked, and *Handle is not written.
  Bs.InstallMultipleProtocolInterfaces = UnsupportedInstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = UnsupportedUninstallMultipleProtocolInterfaces;
  Bs.CalculateCrc32 = UnsupportedCalculateCrc32;
  Bs.CopyMem = UnsupportedCopyMem;
  Bs.SetMem = UnsupportedSetMem;
  Bs.CreateEventEx = UnsupportedCreateEventEx;

  // Among the area functions that PlatformState.h declares, only FillVariableServices receives the
  // runtime table, so the runtime members it does not set keep these stubs.
  Rt.GetTime = UnsupportedGetTime;
  Rt.SetTime = UnsupportedSetTime;
  Rt.GetWakeupTime = UnsupportedGetWakeupTime;
  Rt.SetWakeupTime = UnsupportedSetWakeupTime;
  Rt.SetVirtualAddressMap = UnsupportedSetVirtualAddressMap;
  // The stub leaves the caller's pointer as it was, so no address is converted.
  Rt.ConvertPointer = UnsupportedConvertPointer;
  Rt.GetVariable = UnsupportedGetVariable;
  Rt.GetNextVariableName = UnsupportedGetNextVariableName;
  Rt.SetVariable = UnsupportedSetVariable;
  Rt.GetNextHighMonotonicCount = UnsupportedGetNextHighMonotonicCount;
  // On real firmware ResetSystem does not return. Here the call is recorded and control comes
  // back, so a test can go on and find it in Calls().
  Rt.ResetSystem = UnsupportedResetSystem;
  Rt.UpdateCapsule = UnsupportedUpdateCapsule;
  Rt.QueryCapsuleCapabilities = UnsupportedQueryCapsuleCapabilities;
  Rt.QueryVariableInfo = UnsupportedQueryVariableInfo;
}

}  // namespace host
