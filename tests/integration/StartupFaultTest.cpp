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

}  // namespace
