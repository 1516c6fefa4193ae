// Variables that exist but cannot be read (the variable store answers an error): an
// unreadable "dbx" forbids every image that is not firmware; an unreadable "db" or "dbt" only
// counts as holding nothing; an unreadable switch leaves enforcement on.
#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;
using STAGE = host::Platform::VariableReadStage;

class VerifyUnreadable : public VerifyScenario {};

struct STAGE_ROW {
  const char* Name;
  STAGE Stage;
  EFI_STATUS Status;
};
const STAGE_ROW STAGE_ROWS[] = {
    {"SizeQueryDeviceError", STAGE::SizeQuery, EFI_DEVICE_ERROR},
    {"DataReadDeviceError", STAGE::DataRead, EFI_DEVICE_ERROR},
    {"BothSecurityViolation", STAGE::Both, EFI_SECURITY_VIOLATION},
    {"SizeQueryOutOfResources", STAGE::SizeQuery, EFI_OUT_OF_RESOURCES},
};
class VerifyUnreadableDbx : public VerifyUnreadable, public ::testing::WithParamInterface<STAGE_ROW> {};
void PrintTo(const STAGE_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

// "db" would admit both images; the unreadable "dbx" refuses both at the first lookup (the
// signature's SHA-256 in the walk, the first digest of the loop: SHA-1, since a "dbx" that cannot
// be read may hold SHA-1 digests), while firmware passes.
TEST_P(VerifyUnreadableDbx, RefusesEveryImageNotFromFirmware) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  SetDbx(Fixture("other.esl"));
  Platform.FailVariableRead(u"dbx", EFI_IMAGE_SECURITY_DATABASE_GUID, GetParam().Status, GetParam().Stage);
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::DiskFile(0x17)), EFI_ACCESS_DENIED);
  auto Got = Records();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[0], Refusal(ACTION_SIG_FAILED, DigestRecord(256)));  // no list kind was seen
  EXPECT_EQ(Got[1].Action, ACTION_SIG_FOUND);
  EXPECT_EQ(Got[1].Signature, DigestRecord(1));
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty());
  Devices->Serve(Fixture("image.efi"));  // the trusted volume holds that file
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME)), EFI_SUCCESS);
}
INSTANTIATE_TEST_SUITE_P(Dbx, VerifyUnreadableDbx, ::testing::ValuesIn(STAGE_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A "dbx" that does not exist forbids nothing.
TEST_F(VerifyUnreadable, MissingDbxForbidsNothing) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
}

// An empty "dbx" forbids nothing either.
TEST_F(VerifyUnreadable, EmptyDbxForbidsNothing) {
  SetDb(Fixture("root.esl"));
  SetDbx({});
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
}

// A "dbx" of one byte holds not even a list header: it forbids every image, signed or not; the
// same boot with that byte gone admits both.
TEST_F(VerifyUnreadable, ADbxOfOneByteForbidsEveryImage) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  SetDbx(Bytes{0x5A});
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  SetDbx({});
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
}

// An unreadable "db" holds nothing: images are refused as if nothing accepted them (3 for the
// signed, 0 for the unsigned), after the whole digest loop, and "dbx" still catches.
TEST_F(VerifyUnreadable, UnreadableDbAcceptsNothing) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  Platform.FailVariableRead(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR, STAGE::DataRead);
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::DiskFile(0x17)), EFI_ACCESS_DENIED);
  auto Got = Records();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[0], Refusal(ACTION_SIG_NOT_FOUND, DigestRecord(512)));
  EXPECT_EQ(Got[1].Action, ACTION_UNTESTED);
  EXPECT_EQ(Got[1].Signature, DigestRecord(512));
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty());

  SetDbx(Fixture("image-sha384.esl"));
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::DiskFile(0x14)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().back().Action, ACTION_SIG_FOUND);
  EXPECT_EQ(Records().back().Signature, DigestRecord(384));
}

// An unreadable "dbt" accepts no time stamp: the revocation applies.
TEST_F(VerifyUnreadable, UnreadableDbtGivesNoException) {
  SetDb(Fixture("root.esl"));
  SetDbx(Fixture("leaf-tbs-sha256.esl"));
  SetDbt(Fixture("tsaroot.esl"));
  Platform.FailVariableRead(u"dbt", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR);
  Boot();
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DBT).empty());
}

// Unreadable switches: "SecureBoot" counts as on, "AuditMode" as off.
TEST_F(VerifyUnreadable, UnreadableSecureBootCountsAsOn) {
  SetSecureBoot(0);
  Platform.FailVariableRead(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
}

// A "SecureBoot" of no bytes says nothing: enforcement stays on. The control: the same boot with
// a "SecureBoot" of 0 admits.
TEST_F(VerifyUnreadable, AnEmptySecureBootCountsAsOn) {
  for (bool Empty : {true, false}) {
    EXPECT_EQ(test_support::RunInChild([&] {
                if (Empty) {
                  Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {});
                } else {
                  SetSecureBoot(0);
                }
                Boot();
                return Verify(Fixture("image.efi")) == (Empty ? EFI_ACCESS_DENIED : EFI_SUCCESS);
              }),
              0)
        << (Empty ? "empty" : "0");
  }
}

TEST_F(VerifyUnreadable, UnreadableAuditModeCountsAsOff) {
  SetAuditMode(1);
  Platform.FailVariableRead(u"AuditMode", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
}

// With Secure Boot off, an unreadable "AuditMode" does not switch verification on.
TEST_F(VerifyUnreadable, UnreadableAuditModeWithSecureBootOffAdmitsUnrecorded) {
  SetSecureBoot(0);
  SetAuditMode(1);
  Platform.FailVariableRead(u"AuditMode", EFI_GLOBAL_VARIABLE, EFI_DEVICE_ERROR);
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

}  // namespace
