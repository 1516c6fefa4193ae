// The pre-lock halt, watched from outside: the boot runs in a child process that sends every
// status code report (and its own progress) down a pipe as it happens; the parent reads them,
// waits a short bounded time after the last one, checks that the child is still spinning and
// then ends it.
#include "integration/DeferralScenario.h"

namespace {

class DeferralHalt : public DeferralScenario {
 protected:
  // Starts the driver, then presents one image that is not platform firmware after End-of-DXE:
  // the path Late makes (called in the child), by default a file no device claims.
  template <typename LATE>
  bool LateImageBoot(LATE Late) {
    Start();
    if (::testing::Test::HasFatalFailure()) return false;
    if (Present(Path(u"\\early.efi")) != EFI_ACCESS_DENIED) return false;
    EndOfDxe();
    return Present(Late()) == EFI_SUCCESS;
  }
  bool LateImageBoot() {
    return LateImageBoot([&] { return Path(u"\\late.efi"); });
  }
};

constexpr EFI_GUID EXPECTED_CALLER_ID = {0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC}};

TEST_F(DeferralHalt, ImageAfterEndOfDxeHaltsAtReadyToLockAfterOneReport) {
  LOCK_OBSERVED Seen = RunLockingBoot(true, [&] { return LateImageBoot(); });
  ASSERT_FALSE(Seen.SetupFailed);
  ASSERT_TRUE(Seen.Locking);
  ASSERT_EQ(Seen.Reports.size(), 1u);
  const LOCK_MESSAGE& Report = Seen.Reports[0];
  EXPECT_EQ(Report.Type, 0x90000002u);
  EXPECT_EQ(Report.Value, 0x03050007u);
  EXPECT_EQ(Report.Instance, 0u);
  EXPECT_EQ(Report.HasCallerId, 1u);
  EXPECT_EQ(Report.CallerId, EXPECTED_CALLER_ID) << host::GuidToString(Report.CallerId);
  EXPECT_EQ(Report.HasData, 0u);
  EXPECT_FALSE(Seen.Returned) << "the ready-to-lock installation came back";
  EXPECT_TRUE(Seen.StillRunning);
}

TEST_F(DeferralHalt, AFailedReportStillHalts) {
  LOCK_OBSERVED Seen = RunLockingBoot(
      true, [&] { return LateImageBoot(); }, EFI_DEVICE_ERROR);
  ASSERT_FALSE(Seen.SetupFailed);
  ASSERT_TRUE(Seen.Locking);
  EXPECT_EQ(Seen.Reports.size(), 1u) << "the failed report is not repeated";
  EXPECT_FALSE(Seen.Returned);
  EXPECT_TRUE(Seen.StillRunning);
}

TEST_F(DeferralHalt, WithoutAStatusCodeServiceItHaltsWithoutAReport) {
  LOCK_OBSERVED Seen = RunLockingBoot(false, [&] { return LateImageBoot(); });
  ASSERT_FALSE(Seen.SetupFailed);
  ASSERT_TRUE(Seen.Locking);
  EXPECT_TRUE(Seen.Reports.empty());
  EXPECT_FALSE(Seen.Returned);
  EXPECT_TRUE(Seen.StillRunning);
}

// An image without a path, or with one that fails validation, is no firmware either: after
// End-of-DXE it passes deferral and halts the platform at the lock like any other.
TEST_F(DeferralHalt, PathlessOrInvalidPathImageAfterEndOfDxeHaltsAtReadyToLock) {
  struct ROW {
    const char* Name;
    std::vector<uint8_t> Path;  // empty: a null path
  };
  const ROW Rows[] = {
      {"no path", {}},
      {"first node of length 2", {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00}},
  };
  for (const ROW& R : Rows) {
    LOCK_OBSERVED Seen =
        RunLockingBoot(true, [&] { return LateImageBoot([&] { return R.Path.empty() ? nullptr : Keep(R.Path); }); });
    ASSERT_FALSE(Seen.SetupFailed) << R.Name;
    EXPECT_TRUE(Seen.Halted()) << R.Name;
    EXPECT_EQ(Seen.Reports.size(), 1u) << R.Name;
  }
}

// Start-up's guard event or its registration fails, so nothing would halt at the lock: from
// End-of-DXE until the lock protocol is there, an image that is not firmware is refused (and its
// row stays listed); the lock then passes quietly and the same images start. The control beside
// them, the armed guard, admits the late image and halts at the lock.
TEST_F(DeferralHalt, AnUnarmedGuardRefusesLateImagesUntilTheLock) {
  const GUARD_CALLS Calls = FindGuardCalls([] {});
  ASSERT_NE(Calls.CreateEvent, 0u);
  ASSERT_NE(Calls.RegisterProtocolNotify, 0u);
  struct ROW {
    const char* Name;
    const char* Service;  // null: the armed control
    size_t Nth;
    EFI_STATUS Status;
  };
  const ROW Rows[] = {
      {"the guard's event cannot be made", "CreateEvent", Calls.CreateEvent, EFI_OUT_OF_RESOURCES},
      {"the guard's registration fails", "RegisterProtocolNotify", Calls.RegisterProtocolNotify, EFI_OUT_OF_RESOURCES},
      {"the guard's registration is refused", "RegisterProtocolNotify", Calls.RegisterProtocolNotify,
       EFI_INVALID_PARAMETER},
      {"armed", nullptr, 0, EFI_SUCCESS},
  };
  for (const ROW& R : Rows) {
    const EFI_DEVICE_PATH_PROTOCOL* A = nullptr;
    LOCK_OBSERVED Seen = RunLockingBoot(
        true,
        [&] {
          if (R.Service != nullptr) Platform.FailServiceCall(R.Service, R.Nth, R.Status);
          Start();
          if (::testing::Test::HasFatalFailure()) return false;
          A = Path(u"\\a.efi");
          if (Present(A) != EFI_ACCESS_DENIED) return false;
          EndOfDxe();
          if (R.Service == nullptr) return GuardEvent() != nullptr && Present(A) == EFI_SUCCESS;
          return GuardEvent() == nullptr && Present(A) == EFI_ACCESS_DENIED && Present(nullptr) == EFI_ACCESS_DENIED &&
                 Present(Path(u"\\b.efi")) == EFI_ACCESS_DENIED &&
                 ListedPaths() == std::vector<std::vector<uint8_t>>{Bytes(A)};
        },
        [&] {
          return Present(A) == EFI_SUCCESS && Present(nullptr) == EFI_SUCCESS &&
                 Present(Path(u"\\b.efi")) == EFI_SUCCESS && ListedPaths().empty();
        });
    ASSERT_FALSE(Seen.SetupFailed) << R.Name;
    ASSERT_TRUE(Seen.Locking) << R.Name;
    if (R.Service == nullptr) {
      EXPECT_TRUE(Seen.Halted()) << R.Name;
      EXPECT_EQ(Seen.Reports.size(), 1u) << R.Name;
    } else {
      EXPECT_TRUE(Seen.Returned) << R.Name;
      EXPECT_TRUE(Seen.AfterLockPassed) << R.Name << ": after the lock the images start";
      EXPECT_TRUE(Seen.Reports.empty()) << R.Name;
    }
  }
}

// When start-up cannot make its End-of-DXE event, End-of-DXE never comes for the driver: every
// image that is not firmware stays deferred for the whole boot, before the lock and after it,
// and nothing halts. The control beside it, the same boot with the event, admits the late image.
EFI_CREATE_EVENT_EX OriginalCreateEventEx = nullptr;
EFI_STATUS EFIAPI CreateEventExButEndOfDxe(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID* Context,
                                           const EFI_GUID* Group, EFI_EVENT* Event) {
  if (Group != nullptr && *Group == EFI_END_OF_DXE_EVENT_GROUP_GUID) return EFI_OUT_OF_RESOURCES;
  return OriginalCreateEventEx(Type, Tpl, Notify, Context, Group, Event);
}

TEST_F(DeferralHalt, AFailedEndOfDxeEventDefersEverything) {
  for (bool Fails : {true, false}) {
    const EFI_DEVICE_PATH_PROTOCOL* A = nullptr;
    LOCK_OBSERVED Seen = RunLockingBoot(
        true,
        [&] {
          if (Fails) {
            OriginalCreateEventEx = Platform.BootServices()->CreateEventEx;
            Platform.BootServices()->CreateEventEx = CreateEventExButEndOfDxe;
          }
          Start();
          if (::testing::Test::HasFatalFailure()) return false;
          A = Path(u"\\a.efi");
          if (Present(A) != EFI_ACCESS_DENIED) return false;
          if (Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID) != (Fails ? 0u : 1u)) return false;
          return Present(A) == (Fails ? EFI_ACCESS_DENIED : EFI_SUCCESS) &&
                 Present(nullptr) == (Fails ? EFI_ACCESS_DENIED : EFI_SUCCESS);
        },
        [&] {
          return Present(A) == EFI_ACCESS_DENIED && Present(nullptr) == EFI_ACCESS_DENIED &&
                 ListedPaths() == std::vector<std::vector<uint8_t>>{Bytes(A)};
        });
    ASSERT_FALSE(Seen.SetupFailed) << (Fails ? "without" : "with") << " the End-of-DXE event";
    if (Fails) {
      EXPECT_TRUE(Seen.Returned);
      EXPECT_TRUE(Seen.AfterLockPassed) << "still deferred after the lock";
      EXPECT_TRUE(Seen.Reports.empty());
    } else {
      EXPECT_TRUE(Seen.Halted());
    }
  }
}

// A lock that comes before End-of-DXE closes the guard, armed or not: after End-of-DXE images
// pass and nothing halts, neither at that lock nor at a second one.
TEST_F(DeferralHalt, ALockBeforeEndOfDxeClosesTheGuardArmedOrNot) {
  const GUARD_CALLS Calls = FindGuardCalls([] {});
  ASSERT_NE(Calls.CreateEvent, 0u);
  struct ROW {
    const char* Name;
    const char* Service;
    size_t Nth;
  };
  const ROW Rows[] = {
      {"armed", nullptr, 0},
      {"the guard's event cannot be made", "CreateEvent", Calls.CreateEvent},
      {"the guard's registration fails", "RegisterProtocolNotify", Calls.RegisterProtocolNotify},
  };
  for (const ROW& R : Rows) {
    LOCK_OBSERVED Seen = RunLockingBoot(
        true,
        [&] {
          if (R.Service != nullptr) Platform.FailServiceCall(R.Service, R.Nth, EFI_OUT_OF_RESOURCES);
          Start();
          if (::testing::Test::HasFatalFailure()) return false;
          return Present(Path(u"\\a.efi")) == EFI_ACCESS_DENIED;
        },
        [&] {
          EndOfDxe();
          if (Present(Path(u"\\a.efi")) != EFI_SUCCESS || Present(nullptr) != EFI_SUCCESS) return false;
          host::InstallSmmReadyToLock(Platform);
          return ListedPaths().empty();
        });
    ASSERT_FALSE(Seen.SetupFailed) << R.Name;
    EXPECT_TRUE(Seen.Returned) << R.Name;
    EXPECT_TRUE(Seen.AfterLockPassed) << R.Name << ": images pass and the second lock comes back";
    EXPECT_TRUE(Seen.Reports.empty()) << R.Name;
  }
}

// The same watch on a boot that must not halt: the child comes back from ready-to-lock.
TEST_F(DeferralHalt, NoImageAfterEndOfDxeReturnsFromReadyToLock) {
  LOCK_OBSERVED Seen = RunLockingBoot(true, [&] {
    Start();
    if (::testing::Test::HasFatalFailure()) return false;
    if (Present(Path(u"\\early.efi")) != EFI_ACCESS_DENIED) return false;
    EndOfDxe();
    return true;
  });
  ASSERT_FALSE(Seen.SetupFailed);
  EXPECT_TRUE(Seen.Locking);
  EXPECT_TRUE(Seen.Reports.empty());
  EXPECT_TRUE(Seen.Returned);
}

// A trusted firmware image skips deferral altogether: after End-of-DXE it is no late image.
TEST_F(DeferralHalt, FirmwareImageAfterEndOfDxeReturnsFromReadyToLock) {
  LOCK_OBSERVED Seen = RunLockingBoot(true, [&] {
    (new ORIGIN_DEVICES(Platform))->Serve(ImageBytes());  // lives until the child ends
    Start();
    if (::testing::Test::HasFatalFailure()) return false;
    EndOfDxe();
    return Present(Keep(ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME))) == EFI_SUCCESS;
  });
  ASSERT_FALSE(Seen.SetupFailed);
  EXPECT_TRUE(Seen.Locking);
  EXPECT_TRUE(Seen.Reports.empty());
  EXPECT_TRUE(Seen.Returned);
}

}  // namespace
