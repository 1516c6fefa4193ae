// Start-up with one pool allocation refused, for every allocation a whole boot makes: each boot
// runs in a child process of its own (one start per process) on a platform with a source for
// every image origin, so the region list, volume tracking and deferral all allocate.
#include <unistd.h>

#include "integration/DeferralScenario.h"
#include "integration/VerifyScenario.h"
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

// Start-up with one CreateEventEx call refused (ReadyToBoot's, End-of-DXE's, or a later
// attempt to make ReadyToBoot's again), or every call from that one on, with Secure Boot
// enforcing: whatever failed, no answer admits what the fault-free boot refuses. The boot asks
// for a firmware file and a disk file before End-of-DXE, then for an unsigned file of a volume
// arriving in the trusted region after End-of-DXE, and one arriving after ReadyToBoot.
class StartupEventFault : public verifyscenario::VerifyScenario {
 protected:
  struct ANSWERS {
    EFI_STATUS Firmware, Disk, AfterEndOfDxe, AfterReadyToBoot;
    size_t EventExCalls;
  };
  const verifyscenario::Bytes& Unsigned() {
    static const verifyscenario::Bytes Image = verifyscenario::Fixture("image.efi");
    return Image;
  }
  verifyscenario::Bytes LateFile(uint64_t Offset) {
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = host::DevicePathBuilder().MemoryMapped(11, 0xFF000000 + Offset, 0xFF00FFFF + Offset).Build();
    auto* Volume = new host::FirmwareVolume(Platform, Settings);  // lives until the child ends
    Volume->AddSection(ORIGIN_DEVICES::IMAGE_FILE, EFI_SECTION_PE32, Unsigned());
    Volume->Install();
    return host::DevicePathBuilder()
        .MemoryMapped(11, 0xFF000000 + Offset, 0xFF00FFFF + Offset)
        .FvFile(ORIGIN_DEVICES::IMAGE_FILE)
        .Build();
  }
  // Nth: the CreateEventEx call to refuse (0: none); From: every call from it on.
  ANSWERS Run(size_t Nth, bool From) {
    Devices = std::make_unique<ORIGIN_DEVICES>(Platform);
    CryptoService = std::make_unique<host::RecordedCryptoService>(Platform);
    const size_t Before = Platform.CallCount("CreateEventEx");
    if (From) {
      Platform.FailCreateEventExFrom(Nth);
    } else {
      Platform.FailCreateEventEx(Nth);
    }
    Start();
    ANSWERS Out{};
    Devices->Serve(Unsigned());
    Out.Firmware = Verify(Unsigned(), ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME));
    Out.Disk = Verify(Unsigned(), ORIGIN_DEVICES::DiskFile(0x17));
    Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
    host::InstallSmmReadyToLock(Platform);
    host::InstallSecureBootTrigger(Platform);
    Out.AfterEndOfDxe = Verify(Unsigned(), LateFile(0x80000));
    Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT);
    Out.AfterReadyToBoot = Verify(Unsigned(), LateFile(0x90000));
    Out.EventExCalls = Platform.CallCount("CreateEventEx") - Before;
    return Out;
  }
};

TEST_F(StartupEventFault, NoRefusedEventAdmitsWhatTheFaultFreeBootRefuses) {
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  ASSERT_EQ(test_support::RunInChild([&] {
              const ANSWERS A = Run(0, false);
              return write(Pipe[1], &A, sizeof(A)) == static_cast<ssize_t>(sizeof(A));
            }),
            0);
  ANSWERS Clean{};
  ASSERT_EQ(read(Pipe[0], &Clean, sizeof(Clean)), static_cast<ssize_t>(sizeof(Clean)));
  close(Pipe[0]);
  close(Pipe[1]);
  ASSERT_EQ(Clean.Firmware, EFI_SUCCESS);
  ASSERT_EQ(Clean.Disk, EFI_ACCESS_DENIED);
  ASSERT_EQ(Clean.AfterEndOfDxe, EFI_SUCCESS) << "a trusted volume before ReadyToBoot";
  ASSERT_EQ(Clean.AfterReadyToBoot, EFI_ACCESS_DENIED);
  ASSERT_EQ(Clean.EventExCalls, 2u) << "ReadyToBoot's and End-of-DXE's";
  auto Refusal = [](EFI_STATUS S) { return S == EFI_ACCESS_DENIED || S == EFI_SECURITY_VIOLATION; };
  auto Holds = [&](EFI_STATUS Faulted, EFI_STATUS FaultFree) {
    return Faulted == FaultFree || (Refusal(Faulted) && !Refusal(FaultFree));
  };
  // One more than the fault-free boot makes: the attempts made again after a failure.
  for (size_t Nth = 1; Nth <= Clean.EventExCalls + 2; Nth++) {
    for (bool From : {false, true}) {
      EXPECT_EQ(test_support::RunInChild([&] {
                  const ANSWERS A = Run(Nth, From);
                  return Holds(A.Firmware, Clean.Firmware) && Holds(A.Disk, Clean.Disk) &&
                         Holds(A.AfterEndOfDxe, Clean.AfterEndOfDxe) && Refusal(A.AfterReadyToBoot);
                }),
                0)
          << "CreateEventEx call " << Nth << (From ? " and every later one" : "") << " refused";
    }
  }
}

}  // namespace
