// Once a boot has enforced Secure Boot, its settings only tighten: a later volatile "AuditMode"
// of 1, or a "SecureBoot" of 0 followed by another trigger installation, does not admit what
// the boot refused. Before the boot enforces, the switches work as ever (the controls). And the
// signer statistics go only into the table the driver installed itself.
#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

class VerifyTighten : public VerifyScenario {};

TEST_F(VerifyTighten, SecureBootSwitchedOffAfterEnforcementStaysOn) {
  SetDb(Fixture("root.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  SetSecureBoot(0);
  host::InstallSecureBootTrigger(Platform);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED) << "the second trigger does not switch it off";
  SetAuditMode(1);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED) << "nor does audit mode";
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS) << "the control: accepted by db";
}

// The control: "SecureBoot" 0 when the trigger arrives admits (and audit mode still works);
// switched on by a later trigger it enforces, and from then on stays on.
TEST_F(VerifyTighten, SecureBootOffUntilASecondTriggerSwitchesItOnForGood) {
  SetSecureBoot(0);
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
  // A boot that has not enforced may still go into audit mode: verified, recorded, admitted.
  SetAuditMode(1);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_FALSE(Records().empty());
  Platform.DeleteVariable(u"AuditMode", EFI_GLOBAL_VARIABLE);
  SetSecureBoot(1);
  host::InstallSecureBootTrigger(Platform);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  SetSecureBoot(0);
  host::InstallSecureBootTrigger(Platform);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
}

// The control for audit mode: on from the start it admits and records; the first request judged
// with it off ends it for the boot.
TEST_F(VerifyTighten, AuditModeUntilARequestIsEnforced) {
  SetAuditMode(1);
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_FALSE(Records().empty()) << "audit mode records its refusal";
  Platform.DeleteVariable(u"AuditMode", EFI_GLOBAL_VARIABLE);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  SetAuditMode(1);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
}

// A statistics table another driver put under the GUID before start-up, and another one that
// replaces the driver's own later: neither is written into; the driver's own table is (again)
// the one under the GUID, with the entry that accepted the image.
TEST_F(VerifyTighten, SignerStatisticsNeverGoIntoAnotherDriversTable) {
  const Bytes Root = Fixture("root.esl");
  SetDb(Root);
  uint32_t Foreign[2] = {7, 9};
  ASSERT_EQ(Platform.InstallConfigurationTable(SIGNER_STATISTICS_TABLE_GUID, Foreign), EFI_SUCCESS);
  Boot();
  ASSERT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  const std::pair<uint32_t, uint32_t> Accepted{static_cast<uint32_t>(sizeof(EFI_SIGNATURE_LIST)), GetU32(Root, 24)};
  EXPECT_EQ(Foreign[0], 7u);
  EXPECT_EQ(Foreign[1], 9u);
  const void* Own = Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID);
  EXPECT_NE(Own, static_cast<const void*>(Foreign));
  EXPECT_EQ(Statistics(), Accepted);

  uint32_t Later[2] = {5, 6};
  ASSERT_EQ(Platform.InstallConfigurationTable(SIGNER_STATISTICS_TABLE_GUID, Later), EFI_SUCCESS);
  ASSERT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Later[0], 5u);
  EXPECT_EQ(Later[1], 6u);
  EXPECT_EQ(Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID), Own) << "its own table, back in";
  EXPECT_EQ(Statistics(), Accepted);
}

// The control: without another table the driver installs one and rewrites it in place.
TEST_F(VerifyTighten, SignerStatisticsTableIsInstalledOnceAndRewritten) {
  const Bytes Root = Fixture("root.esl");
  SetDb(Root);
  Boot();
  ASSERT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  const void* Own = Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID);
  ASSERT_NE(Own, nullptr);
  SetDb(Join({Fixture("image-sha256.esl"), Root}));
  ASSERT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_EQ(Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID), Own);
  EXPECT_EQ(Statistics(), (std::pair<uint32_t, uint32_t>{0, 0})) << "admitted by its digest";
}

}  // namespace
