// The refusals of the verification handler, one row per cause: the status FileAuthentication
// returns, and the one record the refusal publishes (action, name, device path, and its
// signature list byte for byte), Secure Boot on and audit mode off.
#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

class VerifyDecision : public VerifyScenario {};

// The image's bytes after one named change.
using MUTATION = Bytes (*)(Bytes);

struct DECISION_ROW {
  const char* Name;
  const char* Image;       // fixture file
  MUTATION Change;         // or null
  const char* Db;          // fixture .esl for "db", or null
  const char* Dbx;         // fixture .esl for "dbx", or null
  const EFI_GUID* NoHash;  // HashRanges fails for this algorithm, or null
  uint32_t Action;
  int RecordBits;  // 256/384/512: the record's list is the image digest of that size; 0: none
};

Bytes Cut63(Bytes Image) {
  Image.resize(63);
  return Image;
}
// Long enough for the DOS header, too short for the PE headers it names.
Bytes CutInHeaders(Bytes Image) {
  Image.resize(PeOffset(Image) + 200);
  return Image;
}
Bytes NoPeSignature(Bytes Image) {
  Image[PeOffset(Image) + 1] = 'X';
  return Image;
}
// The security directory claims 8 bytes more than the file holds.
Bytes TablePastEnd(Bytes Image) {
  auto [Offset, Size] = CertTable(Image);
  PutU32(Image, PeOffset(Image) + PE32PLUS_SECURITY_ENTRY + 4, Size + 8);
  (void)Offset;
  return Image;
}
// An accepted signature, then 4 stray bytes the directory counts.
Bytes StrayBytes(Bytes Image) { return WithTable(Image, Join({Padded(TableEntries(Image)[0]), Bytes(4, 0)})); }

const DECISION_ROW ROWS[] = {
    // Headers: nothing is hashed, no list.
    {"FileShorterThan64Bytes", "image.efi", Cut63, nullptr, nullptr, nullptr, ACTION_UNTESTED, 0},
    {"HeadersPastTheEnd", "sha256.efi", CutInHeaders, nullptr, nullptr, nullptr, ACTION_UNTESTED, 0},
    {"NoPeSignature", "sha256.efi", NoPeSignature, "root.esl", nullptr, nullptr, ACTION_UNTESTED, 0},
    // The header reader probes the table's last byte, so a table past the end of the file is
    // refused as a header failure before the handler's own check (action 1) could see it.
    {"CertificateTablePastTheEnd", "sha256.efi", TablePastEnd, "root.esl", nullptr, nullptr, ACTION_UNTESTED, 0},
    // A signature caught in the walk: the refusal carries the digest the signature chose.
    {"SignerCertificateInDbx", "sha256.efi", nullptr, "root.esl", "leaf.esl", nullptr, ACTION_SIG_FAILED, 256},
    {"SignedDigestInDbx", "sha256.efi", nullptr, "root.esl", "image-sha256.esl", nullptr, ACTION_SIG_FOUND, 256},
    // The digest loop: "dbx" is searched with every digest even after "db" accepted.
    {"DigestInDbxAfterAcceptance", "sha384.efi", nullptr, "root.esl", "image-sha256.esl", nullptr, ACTION_SIG_FOUND,
     256},
    {"UnsignedSha512InDbx", "image.efi", nullptr, nullptr, "image-sha512.esl", nullptr, ACTION_SIG_FOUND, 512},
    {"NoSignatureAccepted", "sha256.efi", nullptr, "other.esl", nullptr, nullptr, ACTION_SIG_NOT_FOUND, 512},
    {"TableNotConsumedExactly", "sha256.efi", StrayBytes, "root.esl", nullptr, nullptr, ACTION_SIG_FAILED, 512},
    {"UnsignedNotInDb", "image.efi", nullptr, "root.esl", nullptr, nullptr, ACTION_UNTESTED, 512},
    // A digest that cannot be computed before anything accepted: the action so far, no list.
    {"UnsignedSha384Fails", "image.efi", nullptr, nullptr, nullptr, &EFI_HASH_ALGORITHM_SHA384_GUID, ACTION_UNTESTED,
     0},
    // After "db" accepted the signature, a digest that cannot be computed leaves the "dbx" check
    // of a list of its type undone: refused (fail closed), with the action so far and no list.
    // (Without such a list nothing reads that digest and the image is admitted: VerifyDigestNeed.)
    {"AcceptedThenSha384Fails", "sha256.efi", nullptr, "root.esl", "image-sha384.esl", &EFI_HASH_ALGORITHM_SHA384_GUID,
     ACTION_SIG_NOT_FOUND, 0},
    // A digest nothing compared fails when the refusal computes it: the record is the one the
    // failure at its own step gave, not the later "dbx" catch.
    {"Sha384FailsBeforeSha512InDbx", "image.efi", nullptr, nullptr, "image-sha512.esl", &EFI_HASH_ALGORITHM_SHA384_GUID,
     ACTION_UNTESTED, 0},
    {"SignedSha256FailsBeforeSha512InDbx", "sha384.efi", nullptr, "other.esl", "image-sha512.esl",
     &EFI_HASH_ALGORITHM_SHA256_GUID, ACTION_SIG_NOT_FOUND, 0},
    {"SignedNotAcceptedSha512Fails", "sha256.efi", nullptr, "other.esl", nullptr, &EFI_HASH_ALGORITHM_SHA512_GUID,
     ACTION_SIG_NOT_FOUND, 0},
};

void PrintTo(const DECISION_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

class VerifyDecisionRow : public VerifyScenario, public ::testing::WithParamInterface<DECISION_ROW> {};

TEST_P(VerifyDecisionRow, RefusesAndRecordsTheCause) {
  const DECISION_ROW& Row = GetParam();
  SetSecureBoot(1);
  if (Row.Db != nullptr) SetDb(Fixture(Row.Db));
  if (Row.Dbx != nullptr) SetDbx(Fixture(Row.Dbx));
  Boot();
  if (Row.NoHash != nullptr) Crypto().FailHashRanges(*Row.NoHash, EFI_DEVICE_ERROR);
  Bytes Image = Fixture(Row.Image);
  if (Row.Change != nullptr) Image = Row.Change(Image);

  EXPECT_EQ(Verify(Image), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(Row.Action, Row.RecordBits == 0 ? Bytes{} : DigestRecord(Row.RecordBits))});
  EXPECT_FALSE(Statistics().has_value());
}

INSTANTIATE_TEST_SUITE_P(Causes, VerifyDecisionRow, ::testing::ValuesIn(ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(VerifyDecision, WithoutCryptoServiceEveryImageIsRefusedUntested) {
  SetDb(Fixture("root.esl"));
  Boot({.Crypto = false});
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_INITIALIZED)});
}

TEST_F(VerifyDecision, AcceptedSignatureAdmitsWithoutRecord) {
  SetDb(Fixture("root.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

// A record whose path has no text still names the image: its device path bytes are kept.
TEST_F(VerifyDecision, RecordOfAnotherOriginCarriesItsOwnPathText) {
  Boot();
  Bytes Path = ORIGIN_DEVICES::DiskFile(0x14);  // the removable disk
  EXPECT_EQ(Verify(Fixture("image.efi"), Path), EFI_ACCESS_DENIED);
  auto Got = Records();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Name, u"Pci(0x14,0x0)/\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(Got[0].DevicePath, Path);
  EXPECT_EQ(Got[0].Signature, DigestRecord(512));
}

// Every non-firmware origin is held to deny-on-failure, whatever "SecureBootSetup" asks for:
// 0 (always admit) and 3 (defer, EFI_SECURITY_VIOLATION) in bytes 4 to 6 change nothing.
TEST_F(VerifyDecision, SecureBootSetupCannotRelaxAnyOrigin) {
  for (uint8_t Policy : {0, 3}) {
    SCOPED_TRACE(static_cast<int>(Policy));
    EXPECT_EQ(
        test_support::RunInChild([&] {
          Platform.SetVariable(u"SecureBootSetup", SECURE_BOOT_SETUP_GUID, BS_RT, {1, 1, 0, 0, Policy, Policy, Policy});
          Boot();
          for (const Bytes& Path : {ORIGIN_DEVICES::Rom(3), ORIGIN_DEVICES::DiskFile(0x14),
                                    ORIGIN_DEVICES::DiskFile(0x17), DefaultPath()}) {
            if (Verify(Fixture("image.efi"), Path) != EFI_ACCESS_DENIED) return false;
          }
          return Records().size() == 4;
        }),
        0);
  }
}

TEST_F(VerifyDecision, FirmwareImageIsAdmittedWithoutReadingAnyVariable) {
  SetDbx(Fixture("image-sha256.esl"));
  Boot();
  const size_t Before = Platform.CallCount("GetVariable");
  Devices->Serve(Fixture("image.efi"));  // the trusted volume holds that file
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME)), EFI_SUCCESS);
  EXPECT_EQ(Platform.CallCount("GetVariable"), Before);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(Crypto().SignatureCalls().empty());
}

}  // namespace
