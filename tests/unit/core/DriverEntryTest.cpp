#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Protocol/Security.h"
#include "core/AuthHandlers.h"
#include "core/Deferral.h"
#include "core/DriverEntry.h"
#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "origin/VolumeTracking.h"
#include "parse/ScratchArena.h"
#include "support/ChildProcess.h"
#include "trace/TraceHandle.h"
#include "verify/PolicyHandlers.h"
#include "verify/TriggerWatch.h"
#include "verify/VerifySettings.h"

namespace {

// A HOB list holding one trace hub HOB of Length bytes, then the end HOB, with Base at byte 44
// of the trace HOB even when that byte lies past its end (in the end HOB's reserved field).
struct TraceHobList {
  TraceHobList(uint16_t Length, uint32_t Base) {
    uint8_t* B = reinterpret_cast<uint8_t*>(Words.data());
    EFI_HOB_GENERIC_HEADER Header{EFI_HOB_TYPE_GUID_EXTENSION, Length, 0};
    std::memcpy(B, &Header, 8);
    std::memcpy(B + 8, &TRACE_HUB_HOB_GUID, 16);
    EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    std::memcpy(B + Length, &End, 8);
    std::memcpy(B + 44, &Base, 4);
  }
  std::vector<uint64_t> Words = std::vector<uint64_t>(16, 0);
};

// The service calls start-up makes itself (the services' own internal calls left out).
std::vector<std::string> StartupCalls(const host::Platform& Platform) {
  const std::vector<std::string> Steps = {
      "AllocatePool", "CreateEvent",    "CreateEventEx", "RegisterProtocolNotify",
      "SignalEvent",  "LocateProtocol", "GetVariable",   "InstallMultipleProtocolInterfaces"};
  std::vector<std::string> Out;
  for (const std::string& Call : Platform.Calls()) {
    if (std::find(Steps.begin(), Steps.end(), Call) != Steps.end()) Out.push_back(Call);
  }
  return Out;
}

// Replaces the services start-up installs and arms with ones that fail and count their calls.
int gFailedCalls = 0;
EFI_STATUS EFIAPI FailingInstallMultiple(EFI_HANDLE*, ...) {
  gFailedCalls++;
  return EFI_OUT_OF_RESOURCES;
}
void BreakInstallationServices(EFI_BOOT_SERVICES* Bs) {
  Bs->InstallMultipleProtocolInterfaces = FailingInstallMultiple;
  Bs->CreateEvent = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*) EFIAPI -> EFI_STATUS {
    gFailedCalls++;
    return EFI_OUT_OF_RESOURCES;
  };
  Bs->CreateEventEx = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*)
                          EFIAPI -> EFI_STATUS {
    gFailedCalls++;
    return EFI_OUT_OF_RESOURCES;
  };
}

TEST(DriverEntry, SucceedsWhenEveryInstallationFails) {
  host::Platform Platform;
  BreakInstallationServices(Platform.BootServices());
  EFI_HANDLE ImageHandle = Platform.CreateImageHandle(nullptr);
  EXPECT_EQ(DriverEntry(ImageHandle, Platform.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gFailedCalls, 8) << "ReadyToBoot event (and, as it failed, volume tracking's End-of-DXE watch), volume "
                                "event, trigger event, two installations, End-of-DXE event, SMM ready-to-lock event: "
                                "all attempted";
  EXPECT_EQ(gImageHandle, ImageHandle);
  EXPECT_EQ(gSystemTable, Platform.SystemTable());
  EXPECT_EQ(gBootServices, Platform.BootServices());
  EXPECT_EQ(gRuntimeServices, Platform.RuntimeServices());
  EXPECT_NE(TraceHandle, nullptr);
  EXPECT_NE(ScratchArena, nullptr);
  // A failed CreateEvent leaves nothing to register.
  EXPECT_EQ(Platform.CallCount("RegisterProtocolNotify"), 0u);
  EXPECT_TRUE(Platform.HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID).empty());
}

// Without boot services nothing can be installed: start-up ends at once and touches nothing
// (no HOB list, arena or trace handle is looked for), with or without a system table.
TEST(DriverEntry, WithoutBootServicesStartUpEndsAtOnce) {
  host::Platform Platform;
  EFI_HANDLE ImageHandle = Platform.CreateImageHandle(nullptr);
  EXPECT_EQ(DriverEntry(ImageHandle, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gBootServices, nullptr);
  EXPECT_EQ(gRuntimeServices, nullptr);
  EFI_SYSTEM_TABLE Table = *Platform.SystemTable();
  Table.BootServices = nullptr;
  Table.NumberOfTableEntries = 0;
  Table.ConfigurationTable = nullptr;
  EXPECT_EQ(DriverEntry(ImageHandle, &Table), EFI_SUCCESS);
  EXPECT_EQ(gSystemTable, &Table);
  EXPECT_EQ(gBootServices, nullptr);
  EXPECT_EQ(ScratchArena, nullptr);
  EXPECT_EQ(TraceHandle, nullptr);
}

TEST(DriverEntry, StepsRunInOrder) {
  host::Platform Platform;
  ASSERT_EQ(DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(StartupCalls(Platform),
            (std::vector<std::string>{"AllocatePool", "AllocatePool",  // trace header and handle
                                      "AllocatePool",                  // scratch arena
                                      "CreateEventEx",                 // ReadyToBoot
                                      "CreateEvent", "RegisterProtocolNotify", "SignalEvent",  // volumes
                                      "AllocatePool",  // handler table, at the platform-policy handler
                                      // Secure Boot trigger, and one installed before start-up
                                      "CreateEvent", "RegisterProtocolNotify", "LocateProtocol",
                                      "InstallMultipleProtocolInterfaces", "InstallMultipleProtocolInterfaces",
                                      "CreateEventEx",
                                      // SMM ready-to-lock: signalled once, the protocol is not there yet
                                      "CreateEvent", "RegisterProtocolNotify", "SignalEvent", "LocateProtocol"}));
  // Which event each creation made, in creation order.
  std::vector<EFI_EVENT_NOTIFY> Notifies;
  for (const host::Platform::EventInfo& Info : Platform.Events()) Notifies.push_back(Info.NotifyFunction);
  EXPECT_EQ(Notifies, (std::vector<EFI_EVENT_NOTIFY>{OnReadyToBoot, OnVolumeInstalled, LoadVerificationSettings,
                                                     OnEndOfDxe, OnSmmReadyToLock}));
  // The security protocols' handle is made before the deferred image load protocol's.
  const std::vector<EFI_HANDLE> Security = Platform.HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID);
  const std::vector<EFI_HANDLE> Deferred = Platform.HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID);
  ASSERT_EQ(Security.size(), 1u);
  ASSERT_EQ(Deferred.size(), 1u);
  const std::vector<EFI_HANDLE> Handles = Platform.Handles();
  EXPECT_LT(std::find(Handles.begin(), Handles.end(), Security[0]),
            std::find(Handles.begin(), Handles.end(), Deferred[0]));
  // The two built-in handlers, platform policy first; the Secure Boot handler comes later.
  ASSERT_EQ(SecurityHandlerTable.HandlerCount, 2u);
  EXPECT_EQ(SecurityHandlerTable.Entries[0].Handler, PlatformPolicyHandler);
  EXPECT_EQ(SecurityHandlerTable.Entries[0].Operations, 0x00000009u);
  EXPECT_EQ(SecurityHandlerTable.Entries[1].Handler, MeasureImageHandler);
  EXPECT_EQ(SecurityHandlerTable.Entries[1].Operations, 0x80000004u);
  EXPECT_EQ(SecurityHandlerTable.MeasureHandlerCount, 1u);
}

TEST(DriverEntry, ArenaIsRuntimePoolWithItsHeaderWritten) {
  host::Platform Platform;
  ASSERT_EQ(DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable()), EFI_SUCCESS);
  ASSERT_NE(ScratchArena, nullptr);
  auto* Region = reinterpret_cast<uint8_t*>(ScratchArena);
  EXPECT_TRUE(Platform.IsLivePool(Region));
  EXPECT_EQ(ScratchArena->DataStart, Region + sizeof(ARENA_HEADER));
  EXPECT_EQ(ScratchArena->DataLength, ARENA_SIZE - sizeof(ARENA_HEADER));
  EXPECT_EQ(ScratchArena->TopDescriptor, nullptr);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(ScratchArena->BottomDescriptor), Region + ARENA_SIZE - sizeof(ARENA_DESCRIPTOR));
  EXPECT_EQ(ScratchArena->HighWater, ScratchArena->DataStart);
  // Runtime pool holds the arena and the two trace records, nothing else; boot-services pool
  // holds only the handler table.
  EXPECT_EQ(Platform.LiveBytes(EfiRuntimeServicesData), ARENA_SIZE + sizeof(TRACE_HEADER) + sizeof(TRACE_HANDLE));
  EXPECT_EQ(Platform.LiveAllocations(EfiBootServicesData), 1u);
  EXPECT_TRUE(Platform.IsLivePool(SecurityHandlerTable.Entries));
}

TEST(DriverEntry, TraceBaseComesFromTheHob) {
  host::Platform Platform;
  TraceHobList List(48, 0xFE000000u);
  Platform.InstallConfigurationTable(EFI_HOB_LIST_GUID, List.Words.data());
  ASSERT_EQ(DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gTraceBase, 0xFE000000u);
  ASSERT_NE(TraceHandle, nullptr);
  EXPECT_EQ(reinterpret_cast<UINT64>(TraceHandle->ChannelAddress), 0xFE070380ull);
}

TEST(DriverEntry, TraceHobTooShortForTheBaseGivesZero) {
  host::Platform Platform;
  // A 40-byte HOB: byte 44 lies in the end-of-list HOB that follows it.
  TraceHobList List(40, 0xFE000000u);
  Platform.InstallConfigurationTable(EFI_HOB_LIST_GUID, List.Words.data());
  ASSERT_EQ(DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gTraceBase, 0u);
  EXPECT_EQ(reinterpret_cast<UINT64>(TraceHandle->ChannelAddress), 0x70380ull);
}

TEST(DriverEntry, NoTraceHobGivesZero) {
  host::Platform Platform;
  ASSERT_EQ(DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gTraceBase, 0u);
  EXPECT_EQ(reinterpret_cast<UINT64>(TraceHandle->ChannelAddress), 0x70380ull);
}

TEST(DriverEntry, EveryAllocationFailurePointStillStarts) {
  // How many allocations a clean start-up makes, measured in a child of its own.
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  ASSERT_EQ(test_support::RunInChild([&] {
              host::Platform Platform;
              bool Ok = DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable()) == EFI_SUCCESS;
              size_t Made = Platform.AllocationsMade();
              return Ok && write(Pipe[1], &Made, sizeof(Made)) == sizeof(Made);
            }),
            0);
  size_t Allocations = 0;
  ASSERT_EQ(read(Pipe[0], &Allocations, sizeof(Allocations)), static_cast<ssize_t>(sizeof(Allocations)));
  close(Pipe[0]);
  close(Pipe[1]);
  ASSERT_GE(Allocations, 3u) << "trace header, trace handle and arena at least";

  for (size_t Nth = 1; Nth <= Allocations; Nth++) {
    int Result = test_support::RunInChild([&] {
      host::Platform Platform;
      Platform.FailAllocation(Nth);
      if (DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable()) != EFI_SUCCESS) return false;
      // Every step after the failed one still ran.
      if (Platform.HandlesWith(EFI_SECURITY2_ARCH_PROTOCOL_GUID).size() != 1 ||
          Platform.HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID).size() != 1 ||
          Platform.HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID).size() != 1 || Platform.LiveEventCount() != 5) {
        return false;
      }
      // The requests are answered, with no handler registered; an image is deferred.
      uint8_t Path[] = {0x7F, 0xFF, 0x04, 0x00};
      auto* Dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
      return FileAuthentication(&Security2ArchProtocol, Dp, Path, sizeof(Path), FALSE) == EFI_ACCESS_DENIED &&
             FileAuthentication(&Security2ArchProtocol, Dp, nullptr, 0, FALSE) == EFI_SUCCESS &&
             FileAuthenticationState(&SecurityArchProtocol, 0, Dp) == EFI_SUCCESS;
    });
    EXPECT_EQ(Result, 0) << "allocation " << Nth << " of " << Allocations << " failed";
  }
}

TEST(DriverEntry, FailedAllocationsLeaveOnlyTheirFeatureAbsent) {
  struct Row {
    size_t Nth;
    bool Trace, Arena;
  };
  for (const Row& R : {Row{1, false, true}, Row{2, false, true}, Row{3, true, false}}) {
    int Result = test_support::RunInChild([&] {
      host::Platform Platform;
      Platform.FailAllocation(R.Nth);
      DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable());
      return (TraceHandle != nullptr) == R.Trace && (ScratchArena != nullptr) == R.Arena;
    });
    EXPECT_EQ(Result, 0) << "allocation " << R.Nth;
  }
}

// The handler table is the fourth allocation of a start-up on an empty platform: refused, the
// platform-policy handler is dropped (as a missing policy service would leave it) and the
// measurement handler, registered next, grows the table itself.
// The platform-policy handler the first table allocation could not take waits, and joins in
// front of the measurement handler when that one's registration finds pool again.
TEST(DriverEntry, ARefusedFirstHandlerTableStillGivesBothHandlersInOrder) {
  int Result = test_support::RunInChild([&] {
    host::Platform Platform;
    Platform.FailAllocation(4);
    DriverEntry(Platform.CreateImageHandle(nullptr), Platform.SystemTable());
    return TraceHandle != nullptr && ScratchArena != nullptr && SecurityHandlerTable.HandlerCount == 2 &&
           SecurityHandlerTable.Entries[0].Handler == PlatformPolicyHandler &&
           SecurityHandlerTable.Entries[1].Handler == MeasureImageHandler &&
           SecurityHandlerTable.HandlerCapacity == 16 && PendingAuthHandlers.RunCount == 0;
  });
  EXPECT_EQ(Result, 0);
}

}  // namespace
