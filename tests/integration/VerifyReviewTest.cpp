// Whole boots around the edges of the database walk and the outcome: a "dbx" whose last list
// claims more bytes than the variable holds (a truncated revocation list forbids, a truncated
// "db" only accepts nothing from the cut list), and the signer statistics of an image admitted
// by its digest after its signature's acceptance was withdrawn.
#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

class VerifyReview : public VerifyScenario {
 protected:
  // A "dbx" that catches neither fixture: an unrelated certificate, then unrelated digests.
  static Bytes HarmlessDbx() {
    return Join({Fixture("other.esl"), SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0x5A), Bytes(32, 0xA5)})});
  }
  static Bytes Cut(Bytes Data, size_t Count = 1) {
    Data.resize(Data.size() - Count);
    return Data;
  }
};

// Control: the whole "dbx" forbids neither image, and "db" admits both.
TEST_F(VerifyReview, HarmlessDbxForbidsNothing) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  SetDbx(HarmlessDbx());
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

// The same "dbx" with its last list one byte or one entry short: the signature lookup of the
// walk (signed image) and the digest lookup of the loop (unsigned image) both answer "listed".
TEST_F(VerifyReview, TruncatedDbxForbidsEveryImageNotFromFirmware) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  SetDbx(Cut(HarmlessDbx()));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty()) << "refused at the first dbx lookup";
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::DiskFile(0x17)), EFI_ACCESS_DENIED);
  auto Got = Records();
  ASSERT_EQ(Got.size(), 2u);
  // The cut list has no kind: a signature caught that way is recorded as a failed signature.
  EXPECT_EQ(Got[0], Refusal(ACTION_SIG_FAILED, DigestRecord(256)));
  EXPECT_EQ(Got[1].Action, ACTION_SIG_FOUND);
  EXPECT_EQ(Got[1].Signature, DigestRecord(256));

  // A whole entry missing from the end is the same fault.
  SetDbx(Cut(HarmlessDbx(), 48));
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::DiskFile(0x14)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().back().Action, ACTION_SIG_FOUND);
  // Firmware is still admitted without a lookup.
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME)), EFI_SUCCESS);
}

// A truncated "db" accepts nothing from the cut list; lists before it still accept.
TEST_F(VerifyReview, TruncatedDbAcceptsNothingFromTheCutList) {
  SetDb(Cut(Join({Fixture("root.esl"), Fixture("image-sha256.esl")})));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED, DigestRecord(512))});
}

// The leaf's signature is accepted by the root in "db" (which names that entry), then withdrawn
// because 4 stray bytes follow it in the table; the SHA-256 digest in "db" admits the image.
// The statistics then say "admitted otherwise": {0, 0}, not the root's entry.
TEST_F(VerifyReview, DigestAdmissionAfterAWithdrawnAcceptancePublishesNoEntry) {
  const Bytes Root = Fixture("root.esl");
  SetDb(Join({Root, Fixture("image-sha256.esl")}));
  Boot();
  const Bytes Leaf = SignedDataOf(TableEntries(Fixture("sha256.efi"))[0]);

  // Without the stray bytes the root's entry is published.
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  ASSERT_EQ(Statistics(), std::make_pair(28u, GetU32(Root, 24)));

  EXPECT_EQ(Verify(WithTable(Fixture("sha256.efi"), Join({Padded(PkcsEntry(Leaf)), Bytes(4, 0)}))), EFI_SUCCESS);
  EXPECT_EQ(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).size(), 2u) << "the root accepted the signature both times";
  EXPECT_EQ(Statistics(), std::make_pair(0u, 0u));
  EXPECT_TRUE(Records().empty());
}

// The signature asks for SHA-256, which the crypto service cannot compute: the signature is
// skipped, and the digest loop must not take the zeroed SHA-256 digest as computed. The image's
// SHA-256 digest is in "dbx" (the fault-free boot refuses it), its SHA-384 digest in "db": the
// loop's SHA-256 step cannot be done, so the image is refused rather than admitted by SHA-384.
TEST_F(VerifyReview, ASignatureDigestThatFailedIsNotSkippedByTheLoop) {
  SetDb(Fixture("image-sha384.esl"));
  SetDbx(Fixture("image-sha256.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().back(), Refusal(ACTION_SIG_FOUND, DigestRecord(256)));

  Crypto().Clear();
  Crypto().FailHashRanges(EFI_HASH_ALGORITHM_SHA256_GUID, EFI_DEVICE_ERROR);
  EXPECT_EQ(Verify(Fixture("sha256.efi"), ORIGIN_DEVICES::DiskFile(0x17)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().back().Action, ACTION_SIG_NOT_FOUND);
  EXPECT_TRUE(Records().back().Signature.empty());
  // SHA-256 asked for by the signature, then again by the loop, which stops there.
  std::vector<EFI_GUID> Hashed;
  for (const auto& Call : Crypto().HashCalls()) Hashed.push_back(Call.Algorithm);
  EXPECT_EQ(Hashed, (std::vector{EFI_HASH_ALGORITHM_SHA256_GUID, EFI_HASH_ALGORITHM_SHA256_GUID}));
}

}  // namespace
