// One full verification with each of its pool allocations refused in turn, each in a fresh
// boot of its own (a child process): no crash, no leak beyond the two tables the handler
// keeps by design, no free or task priority error, and never an answer that admits more than
// the fault-free run (fail closed): no admission it refuses, no record or published entry
// it would not have written.
#include <unistd.h>

#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

struct FAULT_ROW {
  const char* Name;
  const char* Image;
  const char* Db;
  const char* Dbx;
  bool Audit;
};
const FAULT_ROW FAULT_ROWS[] = {
    // Audit mode: every certificate list and digest step is recorded, the accepting entry
    // published.
    {"AuditAccepted", "sha256.efi", "root.esl", nullptr, true},
    {"AuditCaught", "sha256.efi", "root.esl", "leaf.esl", true},
    // Enforcement: accepted in the walk, then refused by the SHA-512 digest in "dbx". A fault
    // must not let the image through.
    {"CaughtAfterAcceptance", "sha256.efi", "root.esl", "image-sha512.esl", false},
    {"Accepted", "sha256.efi", "root.esl", nullptr, false},
};

// What a boot's one request came to.
struct OUTCOME {
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<EXECUTION_RECORD> Records;
  std::optional<std::pair<uint32_t, uint32_t>> Statistics;
  size_t Allocations = 0;  // AllocatePool calls the request made
};

class VerifyFault : public VerifyScenario, public ::testing::WithParamInterface<FAULT_ROW> {
 protected:
  // Boots, presents the image with the Nth allocation of the request refused (0: none), and
  // says what went wrong with the platform ("" when nothing).
  std::string Run(size_t Nth, OUTCOME& Out) {
    const FAULT_ROW& Row = GetParam();
    SetSecureBoot(1);
    if (Row.Audit) SetAuditMode(1);
    if (Row.Db != nullptr) SetDb(Fixture(Row.Db));
    if (Row.Dbx != nullptr) SetDbx(Fixture(Row.Dbx));
    Boot();
    Bytes Image = Fixture(Row.Image);
    const size_t Mark = Platform.AllocationsMade();
    const size_t FreeErrors = Platform.FreeErrors();
    if (Nth != 0) Platform.FailAllocation(Nth);
    Out.Status = Verify(Image);
    Platform.ClearAllocationFaults();
    Out.Allocations = Platform.AllocationsMade() - Mark;
    Out.Records = Records();
    Out.Statistics = Statistics();
    std::string Wrong;
    // The handler keeps the published execution information table and the signer
    // statistics table; everything else it allocated must be free again.
    const void* Kept[] = {Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID),
                          Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID)};
    for (const auto& Buffer : Platform.LiveBuffersSince(Mark)) {
      if (Buffer.Address != Kept[0] && Buffer.Address != Kept[1]) {
        Wrong += "leaked " + std::to_string(Buffer.Size) + " bytes of type " + std::to_string(Buffer.Type) + "; ";
      }
    }
    if (Platform.FreeErrors() != FreeErrors) Wrong += "free errors; ";
    if (!Platform.TplViolations().empty()) Wrong += "TPL violation " + Platform.TplViolations()[0] + "; ";
    return Wrong;
  }

  // Compares a faulty run with the fault-free one: a refusal is always allowed, an admission
  // only where the fault-free run admitted. A fault may record another refusal (an unreadable
  // "dbx" is a catch), but each record of a pass (action 2, with or without bit 8) must be one
  // the fault-free run wrote; statistics only as the fault-free run published them.
  static std::string Judge(const OUTCOME& Faulty, const OUTCOME& Clean) {
    std::string Wrong;
    if (Faulty.Status != EFI_ACCESS_DENIED && Faulty.Status != Clean.Status) {
      Wrong += "status " + std::to_string(Faulty.Status) + "; ";
    }
    for (const auto& R : Faulty.Records) {
      if ((R.Action & ~ACTION_INITIALIZED) != ACTION_SIG_PASSED) continue;
      bool Known = false;
      for (const auto& C : Clean.Records) {
        Known = Known ||
                ((R.Action | ACTION_INITIALIZED) == (C.Action | ACTION_INITIALIZED) && R.DevicePath == C.DevicePath &&
                 R.Signature == C.Signature && (R.Name == C.Name || R.Name.empty()));
      }
      if (!Known) Wrong += "pass recorded that the fault-free run did not record; ";
    }
    if (Faulty.Statistics.has_value() && Faulty.Statistics != Clean.Statistics) Wrong += "statistics; ";
    return Wrong;
  }
};
void PrintTo(const FAULT_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

// Sends an outcome through a pipe (the parent reads it to judge the faulty boots).
void Send(int Fd, const OUTCOME& O) {
  auto Put = [Fd](const void* P, size_t N) {
    if (write(Fd, P, N) != static_cast<ssize_t>(N)) _exit(3);
  };
  Put(&O.Status, sizeof(O.Status));
  Put(&O.Allocations, sizeof(O.Allocations));
  uint8_t HasStatistics = O.Statistics.has_value();
  Put(&HasStatistics, 1);
  if (HasStatistics) {
    Put(&O.Statistics->first, 4);
    Put(&O.Statistics->second, 4);
  }
  size_t Count = O.Records.size();
  Put(&Count, sizeof(Count));
  for (const auto& R : O.Records) {
    size_t Sizes[3] = {R.Name.size(), R.DevicePath.size(), R.Signature.size()};
    Put(&R.Action, 4);
    Put(&R.InfoSize, 4);
    Put(Sizes, sizeof(Sizes));
    Put(R.Name.data(), Sizes[0] * 2);
    Put(R.DevicePath.data(), Sizes[1]);
    Put(R.Signature.data(), Sizes[2]);
  }
}
bool Receive(int Fd, OUTCOME& O) {
  auto Get = [Fd](void* P, size_t N) { return read(Fd, P, N) == static_cast<ssize_t>(N); };
  uint8_t HasStatistics = 0;
  size_t Count = 0;
  if (!Get(&O.Status, sizeof(O.Status)) || !Get(&O.Allocations, sizeof(O.Allocations)) || !Get(&HasStatistics, 1)) {
    return false;
  }
  if (HasStatistics) {
    uint32_t F[2];
    if (!Get(F, sizeof(F))) return false;
    O.Statistics = std::make_pair(F[0], F[1]);
  }
  if (!Get(&Count, sizeof(Count))) return false;
  for (size_t I = 0; I < Count; I++) {
    EXECUTION_RECORD R{};
    size_t Sizes[3];
    if (!Get(&R.Action, 4) || !Get(&R.InfoSize, 4) || !Get(Sizes, sizeof(Sizes))) return false;
    R.Name.resize(Sizes[0]);
    R.DevicePath.resize(Sizes[1]);
    R.Signature.resize(Sizes[2]);
    if (!Get(R.Name.data(), Sizes[0] * 2) || !Get(R.DevicePath.data(), Sizes[1]) ||
        !Get(R.Signature.data(), Sizes[2])) {
      return false;
    }
    O.Records.push_back(std::move(R));
  }
  return true;
}

TEST_P(VerifyFault, EveryAllocationOfOneVerificationFailedInTurn) {
  int Pipe[2];
  ASSERT_EQ(pipe(Pipe), 0);
  ASSERT_EQ(test_support::RunInChild([&] {
              OUTCOME Clean;
              std::string Wrong = Run(0, Clean);
              if (!Wrong.empty()) std::fprintf(stderr, "fault-free run: %s\n", Wrong.c_str());
              Send(Pipe[1], Clean);
              return Wrong.empty();
            }),
            0);
  OUTCOME Clean;
  ASSERT_TRUE(Receive(Pipe[0], Clean));
  close(Pipe[0]);
  close(Pipe[1]);
  // The fault-free answers these rows stand on.
  const FAULT_ROW& Row = GetParam();
  EXPECT_EQ(Clean.Status, Row.Audit || Row.Dbx == nullptr ? EFI_SUCCESS : EFI_ACCESS_DENIED);
  ASSERT_GE(Clean.Allocations, 4u) << "the name text, the section arrays and the records";

  for (size_t Nth = 1; Nth <= Clean.Allocations; Nth++) {
    EXPECT_EQ(test_support::RunInChild([&] {
                OUTCOME Faulty;
                std::string Wrong = Run(Nth, Faulty);
                Wrong += Judge(Faulty, Clean);
                if (!Wrong.empty()) std::fprintf(stderr, "allocation %zu refused: %s\n", Nth, Wrong.c_str());
                return Wrong.empty();
              }),
              0)
        << "allocation " << Nth << " of " << Clean.Allocations << " refused";
  }
}
INSTANTIATE_TEST_SUITE_P(Allocations, VerifyFault, ::testing::ValuesIn(FAULT_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
