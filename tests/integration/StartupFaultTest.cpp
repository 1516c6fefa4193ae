// Start-up with one pool allocation refused, for every allocation a whole boot makes: each boot
// runs in a child process of its own (one start per process) on a platform with a source for
// every image origin, so the region list, volume tracking and deferral all allocate.
#include <unistd.h>

#include "integration/DeferralScenario.h"
#include "support/ChildProcess.h"

namespace {

class StartupFault : public DeferralScenario {
 protected:
  // Sets up the platform, starts the driver with the Nth allocation from now refused (0: none)
  // and checks what must hold whatever failed. Writes the allocations the boot made to Fd.
  bool Boot(size_t Nth, int Fd) {
    new ORIGIN_DEVICES(Platform);  // lives until the child ends
    const size_t Before = Platform.AllocationsMade();
    Platform.FailAllocation(Nth);
    // The parent's earlier failures are inherited by fork: judge by the results, not by the
    // test's failure state.
    Start();
    if (Security2 == nullptr || Deferred == nullptr) return false;
    const size_t Made = Platform.AllocationsMade() - Before;
    if (Fd >= 0 && write(Fd, &Made, sizeof(Made)) != static_cast<ssize_t>(sizeof(Made))) return false;
    // Every step still ran: all three protocols and all five events are there.
    if (Platform.HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID).size() != 1 ||
        Platform.HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID).size() != 1 || Platform.LiveEventCount() != 5) {
      return false;
    }
    // Requests are answered as without the fault: an image that is not firmware is refused
    // and listed, a path-only request passes, and End-of-DXE lets the image through.
    Platform.ClearAllocationFaults();
    const auto* Disk = Keep(ORIGIN_DEVICES::DiskFile(0x17));
    if (Present(Disk) != EFI_ACCESS_DENIED ||
        Security2->FileAuthentication(Security2, Disk, nullptr, 0, FALSE) != EFI_SUCCESS) {
      return false;
    }
    if (ListedPaths() != std::vector<std::vector<uint8_t>>{Bytes(Disk)}) return false;
    return Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID) == 1 && Present(Disk) == EFI_SUCCESS;
  }
};

TEST_F(StartupFault, EveryAllocationFailurePointStillStartsAndAnswers) {
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  ASSERT_EQ(test_support::RunInChild([&] { return Boot(0, Pipe[1]); }), 0) << "the boot without a fault";
  size_t Allocations = 0;
  ASSERT_EQ(read(Pipe[0], &Allocations, sizeof(Allocations)), static_cast<ssize_t>(sizeof(Allocations)));
  close(Pipe[0]);
  close(Pipe[1]);
  // Trace header and handle, arena, region list copy, volume handle buffers, trusted handles.
  ASSERT_GE(Allocations, 5u);
  for (size_t Nth = 1; Nth <= Allocations; Nth++) {
    EXPECT_EQ(test_support::RunInChild([&] { return Boot(Nth, -1); }), 0)
        << "allocation " << Nth << " of " << Allocations << " refused";
  }
}

// Start-up with one call of CreateEvent or RegisterProtocolNotify failing, for every such call
// start-up makes (the pre-lock guard's among them), each with two statuses: whatever feature is
// lost, the boot is never less strict than the sound one. An image that is not firmware is
// refused before End-of-DXE; one that starts between End-of-DXE and the lock halts the platform
// there. Every boot runs in a child watched from outside, the fault-free one first.
TEST_F(StartupFault, NoFailedNotificationCallLetsALateImageOutliveTheLock) {
  const char* const SERVICES[] = {"CreateEvent", "RegisterProtocolNotify"};
  size_t Counts[2] = {0, 0};
  {
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    ASSERT_EQ(test_support::RunInChild([&] {
                new ORIGIN_DEVICES(Platform);
                Start();
                size_t Made[2] = {Platform.CallCount(SERVICES[0]), Platform.CallCount(SERVICES[1])};
                return write(Pipe[1], Made, sizeof(Made)) == static_cast<ssize_t>(sizeof(Made));
              }),
              0);
    ASSERT_EQ(read(Pipe[0], Counts, sizeof(Counts)), static_cast<ssize_t>(sizeof(Counts)));
    close(Pipe[0]);
    close(Pipe[1]);
  }
  // The volume notification, the trigger and the guard at least.
  ASSERT_GE(Counts[0], 3u);
  ASSERT_GE(Counts[1], 3u);

  // One boot with the Nth call of Service failing (no fault for a null Service). Tells whether
  // the image after End-of-DXE started, and what the lock did.
  auto Run = [&](const char* Service, size_t Nth, EFI_STATUS Status, bool& LateAdmitted) {
    int Pipe[2];
    EXPECT_EQ(pipe(Pipe), 0);
    LOCK_OBSERVED Seen = RunLockingBoot(true, [&] {
      new ORIGIN_DEVICES(Platform);
      if (Service != nullptr) Platform.FailServiceCall(Service, Nth, Status);
      Start();
      if (Security2 == nullptr || Deferred == nullptr) return false;
      const auto* Disk = Keep(ORIGIN_DEVICES::DiskFile(0x17));
      if (Present(Disk) != EFI_ACCESS_DENIED || Present(nullptr) != EFI_ACCESS_DENIED) return false;
      if (Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID) != 1) return false;
      const uint8_t Late = Present(Disk) == EFI_SUCCESS;
      return write(Pipe[1], &Late, 1) == 1;
    });
    close(Pipe[1]);  // the child has ended: a boot that wrote nothing reads as end of file
    uint8_t Late = 0;
    EXPECT_EQ(read(Pipe[0], &Late, 1), 1);
    close(Pipe[0]);
    LateAdmitted = Late != 0;
    return Seen;
  };

  bool LateAdmitted = false;
  const LOCK_OBSERVED Sound = Run(nullptr, 0, EFI_SUCCESS, LateAdmitted);
  ASSERT_FALSE(Sound.SetupFailed);
  ASSERT_TRUE(LateAdmitted) << "the sound boot lets the late image start";
  ASSERT_TRUE(Sound.Halted()) << "and halts at the lock";

  size_t LateRefused = 0;
  for (size_t S = 0; S < 2; S++) {
    for (size_t Nth = 1; Nth <= Counts[S]; Nth++) {
      for (EFI_STATUS Status : {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}) {
        const LOCK_OBSERVED Seen = Run(SERVICES[S], Nth, Status, LateAdmitted);
        LateRefused += LateAdmitted ? 0 : 1;
        EXPECT_FALSE(Seen.SetupFailed) << SERVICES[S] << " call " << Nth << " answers " << std::hex << Status
                                       << ": an image refused before End-of-DXE";
        if (LateAdmitted) {
          EXPECT_TRUE(Seen.Halted()) << SERVICES[S] << " call " << Nth << " answers " << std::hex << Status
                                     << ": the late image started and the lock did not halt";
        }
      }
    }
  }
  // At least the guard's own two calls, with each status: nothing would halt, so it refuses.
  EXPECT_GE(LateRefused, 4u);
}

}  // namespace
