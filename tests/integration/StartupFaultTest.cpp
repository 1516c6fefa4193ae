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

#include "host/services/EmulatedPlatformImagePolicy.h"
#include "host/services/EmulatedSecureBootTrigger.h"
#include "integration/DeferralScenario.h"
#include "integration/VerifyScenario.h"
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
    auto* Policy = new host::EmulatedPlatformImagePolicy(Platform);
    const std::vector<uint8_t> Forbidden = ORIGIN_DEVICES::DiskFile(0x18);
    Policy->SetRule({{Forbidden}, EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN});
    const COUNTS Before{Platform.AllocationsMade(), Platform.CallCount("CreateEvent"),
                        Platform.CallCount("RegisterProtocolNotify")};
    Platform.FailAllocation(Fault.Allocation);
    if (Fault.Service != nullptr) Platform.FailServiceCall(Fault.Service, Fault.Call, EFI_OUT_OF_RESOURCES);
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
    // A notification that cannot be armed may make the boot stricter after End-of-DXE (a
    // pre-lock guard that is not armed refuses late images), never more lenient.
    auto Refusal = [](EFI_STATUS Status) { return Status == EFI_ACCESS_DENIED || Status == EFI_SECURITY_VIOLATION; };
    if (Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID) != 1) return false;
    const EFI_STATUS Late = Present(Disk);
    if (!(Late == EFI_SUCCESS || (Fault.Service != nullptr && Refusal(Late)))) return false;
    const EFI_STATUS Policed = Present(Refused);
    if (!(Policed == EFI_SECURITY_VIOLATION || (Fault.Service != nullptr && Refusal(Policed)))) return false;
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
