// The pre-lock halt, watched from outside: the boot runs in a child process that sends every
// status code report (and its own progress) down a pipe as it happens; the parent reads them,
// waits a short bounded time after the last one, checks that the child is still spinning and
// then ends it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "host/services/EmulatedSmmReadyToLock.h"
#include "host/services/EmulatedStatusCode.h"
#include "integration/DeferralScenario.h"

namespace {

enum class MESSAGE_KIND : uint32_t { Report = 1, Locking = 2, Returned = 3, SetupFailed = 4 };

struct MESSAGE {
  MESSAGE_KIND Kind;
  uint32_t Type;
  uint32_t Value;
  uint32_t Instance;
  uint32_t HasCallerId;
  uint32_t HasData;
  EFI_GUID CallerId;
};

struct OBSERVED {
  std::vector<MESSAGE> Reports;
  bool Locking = false;
  bool Returned = false;
  bool SetupFailed = false;
  bool StillRunning = false;  // the child had not ended when it was killed
};

void Send(int Fd, const MESSAGE& Message) {
  // Best effort: a short write only makes the parent see less, which fails the test.
  if (write(Fd, &Message, sizeof(Message)) != static_cast<ssize_t>(sizeof(Message))) _exit(3);
}

class DeferralHalt : public DeferralScenario {
 protected:
  // Runs Boot in a child. Boot drives the boot up to the point just before ready-to-lock; the
  // child then installs the protocol. Waits at most Bound for each next message, and Quiet
  // after the child said it is locking (or after the report it is expected to make).
  // Answer is what the status code service returns to the report.
  template <typename BOOT>
  OBSERVED RunLockingBoot(bool WithStatusCode, BOOT Boot, EFI_STATUS Answer = EFI_SUCCESS) {
    using namespace std::chrono_literals;
    int Pipe[2];
    EXPECT_EQ(pipe(Pipe), 0);
    fflush(nullptr);
    pid_t Child = fork();
    if (Child == 0) {
      close(Pipe[0]);
      const int Fd = Pipe[1];
      std::optional<host::StatusCodeService> StatusCode;
      if (WithStatusCode) {
        StatusCode.emplace(Platform);
        StatusCode->SetAnswer(Answer);
        StatusCode->SetObserver([Fd](const host::STATUS_CODE_REPORT& Report) {
          Send(Fd, MESSAGE{MESSAGE_KIND::Report, Report.Type, Report.Value, Report.Instance, Report.HasCallerId,
                           Report.HasData, Report.CallerId});
        });
      }
      if (!Boot()) {
        Send(Fd, MESSAGE{MESSAGE_KIND::SetupFailed, 0, 0, 0, 0, 0, {}});
        _exit(1);
      }
      Send(Fd, MESSAGE{MESSAGE_KIND::Locking, 0, 0, 0, 0, 0, {}});
      host::InstallSmmReadyToLock(Platform);
      Send(Fd, MESSAGE{MESSAGE_KIND::Returned, 0, 0, 0, 0, 0, {}});
      _exit(0);
    }
    close(Pipe[1]);

    OBSERVED Seen;
    // Start-up of the .efi under a loaded machine can take a while: a generous bound to reach
    // the lock, a short one for the report that follows at once, and a quiet spell at the end.
    auto Wait = [&](std::chrono::milliseconds Timeout) {
      pollfd Poll{Pipe[0], POLLIN, 0};
      if (poll(&Poll, 1, static_cast<int>(Timeout.count())) <= 0) return false;
      MESSAGE Message{};
      if (read(Pipe[0], &Message, sizeof(Message)) != static_cast<ssize_t>(sizeof(Message))) return false;
      switch (Message.Kind) {
        case MESSAGE_KIND::Report:
          Seen.Reports.push_back(Message);
          break;
        case MESSAGE_KIND::Locking:
          Seen.Locking = true;
          break;
        case MESSAGE_KIND::Returned:
          Seen.Returned = true;
          break;
        case MESSAGE_KIND::SetupFailed:
          Seen.SetupFailed = true;
          break;
      }
      return true;
    };
    while (!Seen.Locking && !Seen.SetupFailed && Wait(30000ms)) {
    }
    if (Seen.Locking && WithStatusCode) {
      while (Seen.Reports.empty() && !Seen.Returned && Wait(10000ms)) {
      }
    }
    while (Seen.Locking && Wait(500ms)) {
    }
    int Status = 0;
    Seen.StillRunning = waitpid(Child, &Status, WNOHANG) == 0;
    kill(Child, SIGKILL);
    waitpid(Child, &Status, 0);
    close(Pipe[0]);
    return Seen;
  }

  // Starts the driver, then presents one image that is not platform firmware after End-of-DXE.
  bool LateImageBoot() {
    Start();
    if (::testing::Test::HasFatalFailure()) return false;
    if (Present(Path(u"\\early.efi")) != EFI_ACCESS_DENIED) return false;
    EndOfDxe();
    return Present(Path(u"\\late.efi")) == EFI_SUCCESS;
  }
};

constexpr EFI_GUID EXPECTED_CALLER_ID = {0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC}};

TEST_F(DeferralHalt, ImageAfterEndOfDxeHaltsAtReadyToLockAfterOneReport) {
  OBSERVED Seen = RunLockingBoot(true, [&] { return LateImageBoot(); });
  ASSERT_FALSE(Seen.SetupFailed);
  ASSERT_TRUE(Seen.Locking);
  ASSERT_EQ(Seen.Reports.size(), 1u);
  const MESSAGE& Report = Seen.Reports[0];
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
  OBSERVED Seen = RunLockingBoot(
      true, [&] { return LateImageBoot(); }, EFI_DEVICE_ERROR);
  ASSERT_FALSE(Seen.SetupFailed);
  ASSERT_TRUE(Seen.Locking);
  EXPECT_EQ(Seen.Reports.size(), 1u) << "the failed report is not repeated";
  EXPECT_FALSE(Seen.Returned);
  EXPECT_TRUE(Seen.StillRunning);
}

TEST_F(DeferralHalt, WithoutAStatusCodeServiceItHaltsWithoutAReport) {
  OBSERVED Seen = RunLockingBoot(false, [&] { return LateImageBoot(); });
  ASSERT_FALSE(Seen.SetupFailed);
  ASSERT_TRUE(Seen.Locking);
  EXPECT_TRUE(Seen.Reports.empty());
  EXPECT_FALSE(Seen.Returned);
  EXPECT_TRUE(Seen.StillRunning);
}

// The same watch on a boot that must not halt: the child comes back from ready-to-lock.
TEST_F(DeferralHalt, NoImageAfterEndOfDxeReturnsFromReadyToLock) {
  OBSERVED Seen = RunLockingBoot(true, [&] {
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
  OBSERVED Seen = RunLockingBoot(true, [&] {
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
