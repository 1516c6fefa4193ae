// Start-up with one fault, for every fault point a whole boot meets: each pool allocation
// refused in turn, and each CreateEvent and RegisterProtocolNotify call (the notifications on
// volumes, on the Secure Boot trigger and on the ready-to-lock protocol) failing in turn. Each
// boot runs in a child process of its own (one start per process) on a platform with a source
// for every image origin, so the region list, volume tracking and deferral all allocate, and
// with a platform policy that forbids one path. Every boot still answers as strictly as a sound
// one: an image that is not firmware is deferred, the forbidden path is refused with and
// without an image, and once the trigger arrives the image is verified (and refused: the
// platform has no crypto service).
#include <unistd.h>

#include "host/services/EmulatedSecureBootTrigger.h"
#include "host/services/PlatformImagePolicy.h"
#include "integration/DeferralScenario.h"
#include "support/ChildProcess.h"

namespace {

class StartupFault : public DeferralScenario {
 protected:
  struct FAULT {
    size_t Allocation = 0;  // the Nth allocation from now is refused (0: none)
    const char* Service = nullptr;
    size_t Call = 0;  // the Service's Nth call from now fails
  };
  struct COUNTS {
    size_t Allocations, CreateEvents, Notifications;
  };

  // Sets up the platform, starts the driver under Fault and checks what must hold whatever
  // failed. Writes what the boot made to Fd.
  bool Boot(const FAULT& Fault, int Fd) {
    new ORIGIN_DEVICES(Platform);  // lives until the child ends
    auto* Policy = new host::PlatformImagePolicyService(Platform);
    const std::vector<uint8_t> Forbidden = ORIGIN_DEVICES::DiskFile(0x18);
    Policy->SetRule({{Forbidden}, EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN});
    const COUNTS Before{Platform.AllocationsMade(), Platform.CallCount("CreateEvent"),
                        Platform.CallCount("RegisterProtocolNotify")};
    Platform.FailAllocation(Fault.Allocation);
    if (Fault.Service != nullptr) Platform.FailServiceCall(Fault.Service, Fault.Call);
    // The parent's earlier failures are inherited by fork: judge by the results, not by the
    // test's failure state.
    Start();
    if (Security2 == nullptr || Deferred == nullptr) return false;
    const COUNTS Made{Platform.AllocationsMade() - Before.Allocations,
                      Platform.CallCount("CreateEvent") - Before.CreateEvents,
                      Platform.CallCount("RegisterProtocolNotify") - Before.Notifications};
    if (Fd >= 0 && write(Fd, &Made, sizeof(Made)) != static_cast<ssize_t>(sizeof(Made))) return false;
    // Every step still ran: all three protocols are there, and with only an allocation failed
    // all five events too.
    if (Platform.HandlesWith(EFI_SECURITY_ARCH_PROTOCOL_GUID).size() != 1 ||
        Platform.HandlesWith(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID).size() != 1 ||
        (Fault.Service == nullptr && Platform.LiveEventCount() != 5)) {
      return false;
    }
    // Requests are answered as without the fault: an image that is not firmware is refused
    // and listed, a path-only request passes unless the policy forbids its path, and End-of-DXE
    // lets the image through until the trigger arrives.
    Platform.ClearAllocationFaults();
    Platform.ClearServiceFaults();
    const auto* Disk = Keep(ORIGIN_DEVICES::DiskFile(0x17));
    const auto* Refused = Keep(Forbidden);
    if (Present(Disk) != EFI_ACCESS_DENIED ||
        Security2->FileAuthentication(Security2, Disk, nullptr, 0, FALSE) != EFI_SUCCESS ||
        Security2->FileAuthentication(Security2, Refused, nullptr, 0, FALSE) != EFI_SECURITY_VIOLATION) {
      return false;
    }
    if (ListedPaths() != std::vector<std::vector<uint8_t>>{Bytes(Disk)}) return false;
    if (Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID) != 1 || Present(Disk) != EFI_SUCCESS ||
        Present(Refused) != EFI_SECURITY_VIOLATION) {
      return false;
    }
    host::InstallSecureBootTrigger(Platform);
    return Present(Disk) == EFI_ACCESS_DENIED;
  }

  COUNTS FaultFree() {
    int Pipe[2];
    EXPECT_EQ(pipe(Pipe), 0);
    EXPECT_EQ(test_support::RunInChild([&] { return Boot(FAULT{}, Pipe[1]); }), 0) << "the boot without a fault";
    COUNTS Made{};
    EXPECT_EQ(read(Pipe[0], &Made, sizeof(Made)), static_cast<ssize_t>(sizeof(Made)));
    close(Pipe[0]);
    close(Pipe[1]);
    return Made;
  }
};

TEST_F(StartupFault, EveryAllocationFailurePointStillStartsAndAnswers) {
  const COUNTS Made = FaultFree();
  // Trace header and handle, arena, region list copy, volume handle buffers, trusted handles.
  ASSERT_GE(Made.Allocations, 5u);
  for (size_t Nth = 1; Nth <= Made.Allocations; Nth++) {
    EXPECT_EQ(test_support::RunInChild([&] {
                return Boot(FAULT{Nth, nullptr, 0}, -1);
              }),
              0)
        << "allocation " << Nth << " of " << Made.Allocations << " refused";
  }
}

TEST_F(StartupFault, EveryNotificationThatCannotBeArmedStillStartsAndAnswers) {
  const COUNTS Made = FaultFree();
  // Volume arrivals, the Secure Boot trigger, SMM ready-to-lock.
  ASSERT_GE(Made.CreateEvents, 3u);
  ASSERT_GE(Made.Notifications, 3u);
  for (size_t Nth = 1; Nth <= Made.CreateEvents; Nth++) {
    EXPECT_EQ(test_support::RunInChild([&] {
                return Boot(FAULT{0, "CreateEvent", Nth}, -1);
              }),
              0)
        << "CreateEvent call " << Nth << " of " << Made.CreateEvents << " fails";
  }
  for (size_t Nth = 1; Nth <= Made.Notifications; Nth++) {
    EXPECT_EQ(test_support::RunInChild([&] {
                return Boot(FAULT{0, "RegisterProtocolNotify", Nth}, -1);
              }),
              0)
        << "RegisterProtocolNotify call " << Nth << " of " << Made.Notifications << " fails";
  }
}

}  // namespace
