// The execution information table over several requests (the repeat test, growth, memory
// type) and the trigger protocol: nothing is verified before it arrives, and each arrival
// reads the settings again and registers the handler once more.
#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

class VerifyRecords : public VerifyScenario {
 protected:
  static Bytes DiskPath() { return ORIGIN_DEVICES::DiskFile(0x17); }
  EFI_MEMORY_TYPE PoolTypeOf(const void* Buffer) const {
    for (const auto& B : Platform.LiveBuffers()) {
      if (B.Address == Buffer) return B.Type;
    }
    return EfiMaxMemoryType;
  }
};

TEST_F(VerifyRecords, SameRefusalTwiceIsRecordedOnce) {
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  const void* First = Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED, DigestRecord(512))});
  // Nothing was re-published for the repeat.
  EXPECT_EQ(Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID), First);
}

// Action and device path are not compared: the same name with the same list is a repeat even
// when the second refusal has another cause.
TEST_F(VerifyRecords, AnotherActionIsStillARepeat) {
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  SetDbx(Fixture("image-sha512.esl"));
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);  // now action 4
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED, DigestRecord(512))});
}

// Another name or another list is a new record, appended after the others; the table lives
// in runtime pool and each replaced copy is freed.
TEST_F(VerifyRecords, NewRecordsAreAppendedInOrder) {
  Boot();
  const size_t Before = Platform.LiveAllocations(EfiRuntimeServicesData);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  // Signed, nothing accepts (3): the same name and the same SHA-512 list, a repeat.
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(Fixture("image.efi"), DiskPath()), EFI_ACCESS_DENIED);
  SetDbx(Fixture("image-sha256.esl"));
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);  // caught with its SHA-256 list
  Bytes Disk = DiskPath();
  const std::u16string DiskName = u"Pci(0x17,0x0)/\\EFI\\BOOT\\BOOTX64.EFI";
  EXPECT_EQ(Records(), (std::vector{Refusal(ACTION_UNTESTED, DigestRecord(512)),
                                    EXECUTION_RECORD{ACTION_UNTESTED,
                                                     static_cast<uint32_t>(8 + (DiskName.size() + 1) * 2 + Disk.size() +
                                                                           DigestRecord(512).size()),
                                                     DiskName, Disk, DigestRecord(512)},
                                    Refusal(ACTION_SIG_FOUND, DigestRecord(256))}));
  const void* Table = Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID);
  uint64_t Count;
  std::memcpy(&Count, Table, sizeof(Count));
  EXPECT_EQ(Count, 3u);
  EXPECT_EQ(PoolTypeOf(Table), EfiRuntimeServicesData);
  EXPECT_EQ(Platform.LiveAllocations(EfiRuntimeServicesData), Before + 1);
}

// A record without a list: InfoSize is 8 + name + path, and it is not tested for repeats.
TEST_F(VerifyRecords, RecordWithoutListRepeatsAreKept) {
  Boot({.Crypto = false});
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), (std::vector{Refusal(ACTION_INITIALIZED), Refusal(ACTION_INITIALIZED)}));
}

// Without a name (the text could not be allocated) no repeat test is made: the same refusal
// twice gives two records, each with an empty name.
TEST_F(VerifyRecords, WithoutNameNoRepeatTest) {
  Boot();
  Bytes Image = Fixture("image.efi");
  for (int I = 0; I < 2; I++) {
    // The text of the path is the request's first allocation.
    Platform.FailAllocation(1);
    EXPECT_EQ(Verify(Image), EFI_ACCESS_DENIED);
    Platform.ClearAllocationFaults();
  }
  auto Got = Records();
  ASSERT_EQ(Got.size(), 2u);
  for (const auto& R : Got) {
    EXPECT_EQ(R.Name, u"");
    EXPECT_EQ(R.DevicePath, DefaultPath());
    EXPECT_EQ(R.Signature, DigestRecord(512));
  }
}

// A refused installation of the grown table keeps the old one published (and live); the
// copy that could not be installed is freed, and the next record grows the old table.
TEST_F(VerifyRecords, RefusedInstallationKeepsThePublishedTable) {
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  const void* First = Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID);
  ASSERT_NE(First, nullptr);
  const size_t Runtime = Platform.LiveAllocations(EfiRuntimeServicesData);
  Platform.FailConfigurationTable(1);
  EXPECT_EQ(Verify(Fixture("image.efi"), DiskPath()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID), First);
  EXPECT_TRUE(Platform.IsLivePool(First));
  EXPECT_EQ(Platform.LiveAllocations(EfiRuntimeServicesData), Runtime);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED, DigestRecord(512))});
  EXPECT_EQ(Verify(Fixture("image.efi"), DiskPath()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_FALSE(Platform.IsLivePool(First));
}

// The crypto service's certificate list in audit mode is read only as far as its size goes:
// an item cut by the size ends the list, whatever its count byte says.
TEST_F(VerifyRecords, CertificateListReadOnlyWithinItsSize) {
  const struct {
    UINTN Size;
    size_t Records;
  } Cuts[] = {{1, 0}, {1 + 11, 0}, {1 + 12, 1}, {1 + 12 + 11, 1}, {1 + 24, 2}};
  for (const auto& Cut : Cuts) {
    SCOPED_TRACE(Cut.Size);
    EXPECT_EQ(test_support::RunInChild([&] {
                SetSecureBoot(0);
                SetAuditMode(1);
                SetDb(Fixture("root.esl"));
                Boot();
                Crypto().LimitAuditLists(Cut.Size);
                if (Verify(Fixture("sha256.efi")) != EFI_SUCCESS) return false;
                // The outcome list names the leaf and the intermediate; the digest loop adds 3.
                auto Outcome = Crypto().CallsOf(CRYPTO_OP_AUDIT_OUTCOME_CERTS);
                if (Outcome.size() != 1 || Outcome[0].Certificates.size() != Cut.Records) return false;
                auto Got = Records();
                if (Got.size() != Cut.Records + 3) return false;
                for (size_t I = 0; I < Cut.Records; I++) {
                  if (Got[I].Action != (ACTION_SIG_PASSED | ACTION_INITIALIZED)) return false;
                }
                return true;
              }),
              0);
  }
}

// ---- The trigger ----
class VerifyTrigger : public VerifyScenario {};

TEST_F(VerifyTrigger, NothingIsVerifiedBeforeTheTrigger) {
  Boot({.Trigger = false});
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_TRUE(Crypto().HashCalls().empty());
  host::InstallSecureBootTrigger(Platform);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED, DigestRecord(512))});
}

// A trigger installed before the driver started counts: start-up looks it up.
TEST_F(VerifyTrigger, TriggerBeforeStartIsSeen) {
  host::InstallSecureBootTrigger(Platform);
  Boot({.Trigger = false});
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED, DigestRecord(512))});
}

// The crypto service is looked for when the trigger arrives: one installed later is not used
// until the next trigger.
TEST_F(VerifyTrigger, CryptoServiceIsLookedForAtTheTrigger) {
  SetDb(Fixture("root.esl"));
  Boot({.Crypto = false});
  CryptoService = std::make_unique<host::RecordedCryptoService>(Platform);
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_INITIALIZED)});
  host::InstallSecureBootTrigger(Platform);
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
}

// A second trigger registers the handler again: an admitted image is verified twice (each
// registration runs), a refusal stops the dispatch at the first one.
TEST_F(VerifyTrigger, SecondTriggerRunsTheHandlerTwice) {
  SetDb(Fixture("root.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  const size_t Once = Crypto().HashCalls().size();
  ASSERT_GT(Once, 0u);
  host::InstallSecureBootTrigger(Platform);
  Crypto().Clear();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Crypto().HashCalls().size(), 2 * Once);
  EXPECT_EQ(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).size(), 2u);

  Crypto().Clear();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Crypto().HashCalls().size(), 3u);
  EXPECT_EQ(Records().size(), 1u);
}

// Each trigger reads "SecureBoot" again; every registration follows the latest settings.
TEST_F(VerifyTrigger, SecondTriggerReadsTheSettingsAgain) {
  SetSecureBoot(0);
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  SetSecureBoot(1);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);  // read only at the trigger
  host::InstallSecureBootTrigger(Platform);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
}

}  // namespace
