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
  EXPECT_EQ(Got[1].Signature, DigestRecord(1));  // the loop's first digest: SHA-1

  // A whole entry missing from the end is the same fault.
  SetDbx(Cut(HarmlessDbx(), 48));
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::DiskFile(0x14)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().back().Action, ACTION_SIG_FOUND);
  // Firmware is still admitted without a lookup.
  Devices->Serve(Fixture("image.efi"));  // the trusted volume holds that file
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

// ---- Walk edges: an entry that fills exactly the 8 bytes left, and one of another type ----

// A WIN_CERTIFICATE header of another type whose dwLength is exactly its 8 header bytes.
Bytes BareOtherEntry() { return {8, 0, 0, 0, 0x00, 0x02, 0x01, 0x00}; }

// Eight bytes left after an accepted signature end the walk, even when they form a whole
// entry of another type: the table was not consumed, and the image is refused.
TEST_F(VerifyReview, EightBytesLeftEndTheWalk) {
  SetDb(Fixture("root.esl"));
  Boot();
  const Bytes Leaf = SignedDataOf(TableEntries(Fixture("sha256.efi"))[0]);
  EXPECT_EQ(Verify(WithTable(Fixture("sha256.efi"), Join({Padded(PkcsEntry(Leaf)), BareOtherEntry()}))),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(512))});
}

// The same 8-byte entry in front of the signature is skipped: the walk goes on and ends exactly.
TEST_F(VerifyReview, AnEntryOfAnotherTypeOfEightBytesIsSkipped) {
  SetDb(Fixture("root.esl"));
  Boot();
  const Bytes Leaf = SignedDataOf(TableEntries(Fixture("sha256.efi"))[0]);
  EXPECT_EQ(Verify(WithTable(Fixture("sha256.efi"), Join({BareOtherEntry(), Padded(PkcsEntry(Leaf))}))), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

// With 4 data directories the security entry is not one of them: the image is unsigned (action
// 0, its SHA-512 digest recorded), and its signature is never looked at. The optional header is
// cut to those 4 directories and the section table moved up behind it, so the 8 bytes where a
// fifth directory would lie are the first section's name.
TEST_F(VerifyReview, FourDataDirectoriesMakeAnUnsignedImage) {
  SetDb(Fixture("root.esl"));
  Boot();
  Bytes Image = Fixture("sha256.efi");
  const size_t Pe = PeOffset(Image);
  const size_t Sections = GetU16(Image, Pe + 6);
  ASSERT_EQ(GetU16(Image, Pe + 20), 240u);
  std::memmove(&Image[Pe + 24 + 144], &Image[Pe + 24 + 240], Sections * 40);
  std::memset(&Image[Pe + 24 + 144 + Sections * 40], 0, 96);
  PutU16(Image, Pe + 20, 144);
  PutU32(Image, Pe + 132, 4);
  ASSERT_NE(GetU32(Image, Pe + 172), 0u) << "a non-zero Size where the fifth directory would be";
  EXPECT_EQ(Verify(Image), EFI_ACCESS_DENIED);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].Action, ACTION_UNTESTED);
  EXPECT_EQ(Records()[0].Signature.size(), 44u + 64u);
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_DIGEST_ALGORITHM).empty());
}

// A SHA-512 signature caught by its own digest in a SHA-512 "dbx" list: an image digest list
// caught it, so the action is 4.
TEST_F(VerifyReview, ASha512SignatureCaughtByADigestListIsFound) {
  SetDb(Fixture("root.esl"));
  SetDbx(Fixture("image-sha512.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha512.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FOUND, DigestRecord(512))});
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty());
}

// Statistics are the request's own: a refused request whose signature "db" had accepted (then
// withdrawn) leaves nothing behind for the next admission, which is by an image digest list
// matched through the signature lookup and so names no entry.
TEST_F(VerifyReview, StatisticsDoNotOutliveTheirRequest) {
  SetDb(Fixture("root.esl"));
  Boot();
  const Bytes Leaf = SignedDataOf(TableEntries(Fixture("sha256.efi"))[0]);
  EXPECT_EQ(Verify(WithTable(Fixture("sha256.efi"), Join({Padded(PkcsEntry(Leaf)), Bytes(4, 0)}))), EFI_ACCESS_DENIED);
  ASSERT_EQ(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).size(), 1u);
  EXPECT_FALSE(Statistics().has_value());

  SetDb(Fixture("image-sha256.esl"));
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), std::make_pair(0u, 0u));
}

// A "dbt" that matches the signature only by an image digest list accepts no time stamp: there
// is no signing time to set against the revocation time, so the certificate-digest revocation
// in "dbx" holds. The same image with the time-stamping root in "dbt" is admitted (stamped
// 2019-06-01, revoked 2020-01-01).
TEST_F(VerifyReview, ADbtDigestMatchIsNoTimeStamp) {
  SetDb(Fixture("root.esl"));
  SetDbx(Fixture("leaf-tbs-sha256.esl"));
  SetDbt(Fixture("tsaroot.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_SUCCESS);

  SetDbt(Fixture("image-sha256.esl"));
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(256))});
}

}  // namespace
