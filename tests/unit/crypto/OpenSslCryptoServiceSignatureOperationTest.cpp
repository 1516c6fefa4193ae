// Operations 1, 6, 12 and 16 against signatures made by sbsign and osslsigncode.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <utility>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::ServiceTest;
using fixtures::Signature;
using fixtures::TbsEntry;

// Bits goes to fixtures::ImageDigest as well, so it has to match the digest inside the signature.
// With a wrong value here, a "db" check that should accept would end in EFI_SECURITY_VIOLATION.
struct IMAGE_CASE {
  const char* Image;
  size_t Entry;  // certificate-table entry
  int Bits;      // digest the signature carries: 1, 256, 384, 512
};

const IMAGE_CASE RSA_IMAGES[] = {
    {"osslsigncode-sha1.efi", 0, 1},
    {"sbsign-sha256.efi", 0, 256},
    {"osslsigncode-sha256.efi", 0, 256},
    {"osslsigncode-sha384.efi", 0, 384},
    {"osslsigncode-sha512.efi", 0, 512},
    {"timestamped.efi", 0, 256},
    {"nested.efi", 0, 256},
    {"two-entries.efi", 0, 256},
};

// The result is an index, not a bit count: 0 for SHA-1, then 1, 2 and 3 for SHA-256, SHA-384 and
// SHA-512.
TEST_F(ServiceTest, DigestAlgorithmIsTheSignedContentsDigest) {
  const struct {
    const char* Image;
    size_t Entry;
    UINT8 Index;
  } Cases[] = {
      {"osslsigncode-sha1.efi", 0, 0},
      {"sbsign-sha256.efi", 0, 1},
      {"osslsigncode-sha256.efi", 0, 1},
      {"osslsigncode-sha384.efi", 0, 2},
      {"osslsigncode-sha512.efi", 0, 3},
      {"ec-sha256.efi", 0, 1},
      {"nested.efi", 0, 1},  // the outer signature decides; the nested one is SHA-384
      {"two-entries.efi", 1, 1},
  };
  for (const auto& Case : Cases) {
    // 0xEE is no expected index, so a call that reports success without writing its result fails
    // the comparison below. Starting from 0 would let it pass as SHA-1.
    UINT8 Index = 0xEE;
    EXPECT_EQ(DigestAlgorithm(Signature(Case.Image, Case.Entry), &Index), EFI_SUCCESS) << Case.Image;
    EXPECT_EQ(Index, Case.Index) << Case.Image;
  }
}

TEST_F(ServiceTest, DbAcceptsThroughRootIntermediateAndLeafOnly) {
  const struct {
    const char* Entry;
    EFI_STATUS Status;
  } Anchors[] = {
      {"root.der", EFI_SUCCESS},     {"inter.der", EFI_SUCCESS},      {"leaf.der", EFI_SUCCESS},
      {"other.der", EFI_NOT_FOUND},  {"impostor.der", EFI_NOT_FOUND},  // the root's name with another key
      {"ecroot.der", EFI_NOT_FOUND}, {"tsaroot.der", EFI_NOT_FOUND},
  };
  for (const auto& Image : RSA_IMAGES) {
    BYTES Sig = Signature(Image.Image, Image.Entry);
    for (const auto& Anchor : Anchors) {
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read(Anchor.Entry), fixtures::ImageDigest(Image.Bits)), Anchor.Status)
          << Image.Image << " with " << Anchor.Entry << ": " << Service.LastFailure();
    }
  }
}

// Both entries of two-entries.efi are tried with the other's leaf, so a mix-up of the two signers
// would show. Rows added here need a signature over a SHA-256 digest, since the loop passes
// ImageDigest(256) for all of them.
TEST_F(ServiceTest, DbAcceptsTheEcChainAndTheRsa4096Signer) {
  const struct {
    const char* Image;
    size_t Entry;
    const char* Anchor;
    EFI_STATUS Status;
  } Cases[] = {
      {"ec-sha256.efi", 0, "ecroot.der", EFI_SUCCESS},
      {"ec-sha256.efi", 0, "ecinter.der", EFI_SUCCESS},
      {"ec-sha256.efi", 0, "ecleaf.der", EFI_SUCCESS},
      {"ec-sha256.efi", 0, "root.der", EFI_NOT_FOUND},
      {"two-entries.efi", 1, "leaf2.der", EFI_SUCCESS},
      {"two-entries.efi", 1, "root.der", EFI_SUCCESS},
      {"two-entries.efi", 1, "leaf.der", EFI_NOT_FOUND},
      {"two-entries.efi", 0, "leaf2.der", EFI_NOT_FOUND},
      // The nested signature is not the signer: only the outer one counts.
      {"nested.efi", 0, "leaf2.der", EFI_NOT_FOUND},
      // Certificates carried by the signature count only when they chain from its signer.
      {"stray-certs.efi", 0, "other.der", EFI_SUCCESS},
      {"stray-certs.efi", 0, "root.der", EFI_NOT_FOUND},
      {"stray-certs.efi", 0, "inter.der", EFI_NOT_FOUND},
      // Expired in 2021 and made for TLS servers: firmware judges neither.
      {"expired-signer.efi", 0, "root.der", EFI_SUCCESS},
      {"expired-signer.efi", 0, "expired.der", EFI_SUCCESS},
  };
  for (const auto& Case : Cases) {
    EXPECT_EQ(
        Check(Signature(Case.Image, Case.Entry), CRYPTO_OP_CHECK_DB, Read(Case.Anchor), fixtures::ImageDigest(256)),
        Case.Status)
        << Case.Image << "#" << Case.Entry << " with " << Case.Anchor << ": " << Service.LastFailure();
  }
}

TEST_F(ServiceTest, DbAcceptsCertificateDigestEntriesOfChainCertificates) {
  BYTES Sig = Signature("osslsigncode-sha384.efi");
  BYTES Digest = fixtures::ImageDigest(384);
  // The entry's hash is independent of the image's: a signature over a SHA-384 digest is matched
  // by all three. An entry is the hash followed by a 16-byte EFI_TIME, so the sizes are 32 + 16 =
  // 48, 48 + 16 = 64 and 64 + 16 = 80 bytes.
  for (int Bits : {256, 384, 512}) {
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, TbsEntry("leaf", Bits), Digest), EFI_SUCCESS) << Bits;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, TbsEntry("inter", Bits), Digest), EFI_SUCCESS) << Bits;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, TbsEntry("other", Bits), Digest), EFI_NOT_FOUND) << Bits;
    // The root is not carried by the signature, so no chain certificate has its hash.
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, TbsEntry("root", Bits), Digest), EFI_NOT_FOUND) << Bits;
  }
}

// root.der accepts all these images when the digest is right, so a refusal here can only come from
// the digest.
TEST_F(ServiceTest, DbRefusesAnImageDigestThatDiffers) {
  for (const auto& Image : RSA_IMAGES) {
    BYTES Sig = Signature(Image.Image, Image.Entry);
    BYTES Digest = fixtures::ImageDigest(Image.Bits);
    // First, middle and last byte, for SHA-256 the offsets 0, 16 and 31, so a comparison that
    // skips either end or stops early is noticed.
    for (size_t At : {size_t{0}, Digest.size() / 2, Digest.size() - 1}) {
      BYTES Changed = Digest;
      Changed[At] ^= 0x01;
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Changed), EFI_SECURITY_VIOLATION)
          << Image.Image << " byte " << At;
    }
    // The first bytes still agree, so a comparison over the common length alone would accept. The
    // sizes have to be compared too, here 33 against 32 bytes for SHA-256, and 31 against 32 for
    // the shorter one below.
    BYTES Longer = Digest;
    Longer.push_back(0);
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Longer), EFI_SECURITY_VIOLATION) << Image.Image;
    BYTES Shorter(Digest.begin(), Digest.end() - 1);
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Shorter), EFI_SECURITY_VIOLATION) << Image.Image;
  }
}

TEST_F(ServiceTest, DbRefusesSignaturesWhoseContentOrValueWasChanged) {
  BYTES Sig = Signature("sbsign-sha256.efi");
  BYTES Digest = fixtures::ImageDigest(256);
  // First the intact signature, so that what the service remembers of it cannot stand in for
  // the changed copies of the same size below.
  ASSERT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SUCCESS);
  // The signed digest itself changed, and the caller's digest changed with it: the
  // messageDigest attribute no longer covers the content.
  BYTES OtherDigest = Digest;
  OtherDigest[5] ^= 0xFF;
  // The replacement is as long as the original, so the DER lengths around it stay right and the
  // forged copy still parses. The refusal then comes from the signature check, not from the
  // parser.
  BYTES Forged = fixtures::Replace(Sig, Digest, OtherDigest);
  EXPECT_EQ(Check(Forged, CRYPTO_OP_CHECK_DB, Read("root.der"), OtherDigest), EFI_SECURITY_VIOLATION);
  // The last byte of an sbsign signature is the last byte of the signature value.
  BYTES BadValue = Sig;
  // The offset comes from the DER element and not from Sig.size(), because alignment zeros may
  // follow the element. Changing one of those would test the padding rule instead of the signature
  // value.
  BadValue[fixtures::ElementLength(Sig) - 1] ^= 0x01;
  EXPECT_EQ(Check(BadValue, CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SECURITY_VIOLATION);
  // Having the signer's own certificate in "db" does not replace the check of the signature value.
  EXPECT_EQ(Check(BadValue, CRYPTO_OP_CHECK_DB, Read("leaf.der"), Digest), EFI_SECURITY_VIOLATION);
}

// After the signature only alignment padding may follow: fewer than 8 zero bytes, as real
// certificate tables carry. Anything else is unsigned payload and makes the signature malformed.
TEST_F(ServiceTest, BareSignedDataAndAlignmentPaddingOnly) {
  BYTES ContentInfo = Signature("osslsigncode-sha256.efi");
  // Any padding from the certificate table is cut off first, so that the tails added below have
  // exactly the length their row states. With zeros left over, the row of 7 could reach the limit
  // of 8.
  ContentInfo.resize(fixtures::ElementLength(ContentInfo));
  // ContentInfo = SEQUENCE { OID (11 bytes), [0] { SignedData } }: skip both headers.
  size_t Header = ContentInfo[1] & 0x80 ? 2 + (ContentInfo[1] & 0x7F) : 2;
  // Example: a header 30 82 xx xx gives 2 + 2 = 4 bytes, so the [0] element starts at 4 + 11 = 15.
  // If its length takes two octets as well, Explicit is 4 and the SignedData starts at 19.
  size_t At = Header + 11;
  size_t Explicit = ContentInfo[At + 1] & 0x80 ? 2 + (ContentInfo[At + 1] & 0x7F) : 2;
  BYTES Bare(ContentInfo.begin() + static_cast<long>(At + Explicit), ContentInfo.end());
  // Guards the header arithmetic: Bare must be one whole SEQUENCE with nothing before or after it.
  // A wrong offset would otherwise make the bare rows fail for a reason that has nothing to do
  // with padding.
  ASSERT_EQ(fixtures::ElementLength(Bare), Bare.size());
  ASSERT_EQ(Bare[0], 0x30);

  // Takes Sig by value, so ContentInfo and Bare stay unchanged for the rows that follow.
  auto With = [](BYTES Sig, const BYTES& Tail) {
    Sig.insert(Sig.end(), Tail.begin(), Tail.end());
    return Sig;
  };
  const struct {
    const char* What;
    BYTES Sig;
    bool Accepted;
  } Cases[] = {
      {"ContentInfo", ContentInfo, true},
      {"bare SignedData", Bare, true},
      {"ContentInfo and 7 zero bytes", With(ContentInfo, BYTES(7, 0)), true},
      {"bare SignedData and 1 zero byte", With(Bare, {0}), true},
      {"8 zero bytes", With(ContentInfo, BYTES(8, 0)), false},
      {"a non-zero byte in the padding", With(ContentInfo, {0, 0, 1}), false},
      {"4 bytes of payload", With(Bare, {0xDE, 0xAD, 0xBE, 0xEF}), false},
      {"4 KiB of zeros", With(ContentInfo, BYTES(4096, 0)), false},
  };
  for (const auto& Case : Cases) {
    UINT8 Index = 0xEE;
    // inter.der accepts the intact signature and other.der, used for "dbx" below, does not catch
    // it. Any other outcome for a row is therefore due to its tail.
    EFI_STATUS Db = Check(Case.Sig, CRYPTO_OP_CHECK_DB, Read("inter.der"), fixtures::ImageDigest(256));
    EFI_STATUS Algorithm = DigestAlgorithm(Case.Sig, &Index);
    EFI_STATUS Dbx = Check(Case.Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {});
    if (Case.Accepted) {
      EXPECT_EQ(Db, EFI_SUCCESS) << Case.What << ": " << Service.LastFailure();
      EXPECT_EQ(Algorithm, EFI_SUCCESS) << Case.What;
      EXPECT_EQ(Index, CRYPTO_DIGEST_SHA256) << Case.What;
      EXPECT_EQ(Dbx, EFI_NOT_FOUND) << Case.What;
    } else {
      EXPECT_EQ(Db, EFI_SECURITY_VIOLATION) << Case.What;
      EXPECT_EQ(Algorithm, EFI_SECURITY_VIOLATION) << Case.What;
      EXPECT_EQ(Dbx, EFI_SUCCESS) << Case.What << ": a malformed signature is caught, whatever the entry";
    }
  }
}

// For "dbx" the status reads the other way round: EFI_SUCCESS means the entry catches the
// signature, EFI_NOT_FOUND that it does not.
TEST_F(ServiceTest, DbxCatchesThroughCertificatesAndTbsDigests) {
  const char* Images[] = {"sbsign-sha256.efi", "osslsigncode-sha384.efi", "osslsigncode-sha512.efi"};
  const struct {
    const char* Certificate;
    EFI_STATUS Status;
  } Entries[] = {
      {"root", EFI_SUCCESS},    {"inter", EFI_SUCCESS},   {"leaf", EFI_SUCCESS},
      {"other", EFI_NOT_FOUND}, {"leaf2", EFI_NOT_FOUND}, {"ecinter", EFI_NOT_FOUND},
  };
  for (const char* Image : Images) {
    BYTES Sig = Signature(Image);
    for (const auto& Entry : Entries) {
      BYTES Der = Read(std::string(Entry.Certificate) + ".der");
      // The SHA-256 image digest is passed for the SHA-384 and SHA-512 images too. The mismatch
      // must not matter, because "dbx" asks about the signer's chain and not about the image.
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Der, fixtures::ImageDigest(256)), Entry.Status)
          << Image << " by " << Entry.Certificate;
      for (int Bits : {256, 384, 512}) {
        // The root is not in the signature, so only its certificate (not its hash) catches.
        EFI_STATUS Expected = std::string(Entry.Certificate) == "root" ? EFI_NOT_FOUND : Entry.Status;
        EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, TbsEntry(Entry.Certificate, Bits), fixtures::ImageDigest(256)),
                  Expected)
            << Image << " by SHA-" << Bits << " of " << Entry.Certificate;
      }
    }
  }
}

// Revoking leaf must leave the second signature uncaught, as leaf2 signed that one. inter catches
// it because it belongs to leaf2's chain as well.
TEST_F(ServiceTest, DbxCatchesEachSignatureOfATwoEntryTableByItsOwnSigner) {
  BYTES First = Signature("two-entries.efi", 0);
  BYTES Second = Signature("two-entries.efi", 1);
  EXPECT_EQ(Check(First, CRYPTO_OP_CHECK_DBX, TbsEntry("leaf", 256), {}), EFI_SUCCESS);
  EXPECT_EQ(Check(Second, CRYPTO_OP_CHECK_DBX, TbsEntry("leaf", 256), {}), EFI_NOT_FOUND);
  EXPECT_EQ(Check(Second, CRYPTO_OP_CHECK_DBX, TbsEntry("leaf2", 512), {}), EFI_SUCCESS);
  EXPECT_EQ(Check(Second, CRYPTO_OP_CHECK_DBX, Read("inter.der"), {}), EFI_SUCCESS);
}

TEST_F(ServiceTest, DbtAcceptsTheTimeStampOfTheRightAuthorityWithItsTime) {
  BYTES TsaText = Read("tsa-time.txt");
  // std::stoll stops at the first character that is no digit, so a line end after the number in
  // the text file does no harm.
  const int64_t TsaTime = std::stoll(std::string(TsaText.begin(), TsaText.end()));
  // Pins the fixture: 1700003600 is 2023-11-14 23:13:20 UTC, the moment that
  // DbtRefusesSignaturesWithoutOrWithABrokenTimeStamp looks for as text inside the token. If the
  // fixture gets another time, both places have to change.
  ASSERT_EQ(TsaTime, 1700003600);
  BYTES Sig = Signature("timestamped.efi");
  const struct {
    const char* Entry;
    EFI_STATUS Status;
  } Cases[] = {
      {"tsaroot.der", EFI_SUCCESS}, {"tsa.der", EFI_SUCCESS},    {"root.der", EFI_NOT_FOUND},
      {"other.der", EFI_NOT_FOUND}, {"leaf.der", EFI_NOT_FOUND},
  };
  for (const auto& Case : Cases) {
    // Starts at 0 for each entry, so a time written for an earlier entry cannot pass for this
    // one's.
    UINTN Time = 0;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBT, Read(Case.Entry), fixtures::ImageDigest(256), &Time), Case.Status)
        << Case.Entry << ": " << Service.LastFailure();
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(Time, static_cast<UINTN>(TsaTime)) << "genTime, not the signer's signingTime";
    }
  }
}

// The values are midnight UTC on 1 June 2019 and 1 June 2021. No image digest is passed, so "dbt"
// has to answer without one.
TEST_F(ServiceTest, DbtGivesEachTimeStampsOwnTime) {
  const struct {
    const char* Image;
    UINTN Time;
  } Cases[] = {{"timestamped-20190601.efi", 1559347200}, {"timestamped-20210601.efi", 1622505600}};
  for (const auto& Case : Cases) {
    UINTN Time = 0;
    EXPECT_EQ(Check(Signature(Case.Image), CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, &Time), EFI_SUCCESS);
    EXPECT_EQ(Time, Case.Time) << Case.Image;
  }
}

// The two failures must stay distinct: without a time stamp the answer is EFI_NOT_FOUND, while one
// that is present but broken gives EFI_SECURITY_VIOLATION.
TEST_F(ServiceTest, DbtRefusesSignaturesWithoutOrWithABrokenTimeStamp) {
  UINTN Time = 0;
  EXPECT_EQ(Check(Signature("osslsigncode-sha256.efi"), CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, &Time),
            EFI_NOT_FOUND);
  EXPECT_EQ(Check(Signature("sbsign-sha256.efi"), CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, &Time), EFI_NOT_FOUND);
  // genTime 2023-11-14 23:13:20 moved by ten hours inside the token: its messageDigest fails.
  std::string GenTime = "20231114231320Z";
  // It has 15 characters like the original, so the token's DER lengths still fit and the changed
  // time is reached by the digest check instead of failing as a parse error.
  std::string Moved = "20231115091320Z";
  BYTES Tampered = fixtures::Replace(Signature("timestamped.efi"), BYTES(GenTime.begin(), GenTime.end()),
                                     BYTES(Moved.begin(), Moved.end()));
  EXPECT_EQ(Check(Tampered, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, &Time), EFI_SECURITY_VIOLATION)
      << Service.LastFailure();
}

// The RFC 3161 token of another signature (valid, by the same authority, same size class) moved
// into this one's unauthenticated attributes: its imprint covers the other signature value.
TEST_F(ServiceTest, DbtRefusesATimeStampTokenOfAnotherSignature) {
  // d2i_PKCS7 moves the pointer it is given, hence the local Cursor. The caller owns the returned
  // structure and frees it with PKCS7_free.
  auto Parse = [](const BYTES& Bytes) {
    const unsigned char* Cursor = Bytes.data();
    return d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Bytes.size()));
  };
  BYTES Own = Signature("timestamped.efi");
  BYTES Donor = Signature("timestamped-20210601.efi");
  Own.resize(fixtures::ElementLength(Own));
  Donor.resize(fixtures::ElementLength(Donor));
  PKCS7* Target = Parse(Own);
  PKCS7* Source = Parse(Donor);
  ASSERT_TRUE(Target && Source);
  // Both signer pointers are borrowed from Target and Source. They must not be freed on their own
  // and end with PKCS7_free below.
  PKCS7_SIGNER_INFO* TargetSigner = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(Target), 0);
  PKCS7_SIGNER_INFO* SourceSigner = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(Source), 0);
  // A swap and not a copy of the pointer: each structure still owns one attribute set, so the two
  // PKCS7_free calls release each set once. The signature value does not cover unauthenticated
  // attributes, which is why "db" still accepts the result at the end.
  std::swap(TargetSigner->unauth_attr, SourceSigner->unauth_attr);
  unsigned char* Der = nullptr;
  // With Der null, i2d_PKCS7 allocates the buffer itself. It is copied into Moved and then
  // released with OPENSSL_free.
  int DerSize = i2d_PKCS7(Target, &Der);
  ASSERT_GT(DerSize, 0);
  BYTES Moved(Der, Der + DerSize);
  OPENSSL_free(Der);
  PKCS7_free(Target);
  PKCS7_free(Source);

  UINTN Time = 0;
  ASSERT_EQ(Check(Donor, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, &Time), EFI_SUCCESS) << "the token is valid";
  // The donor's check has just written its time here. Without the reset, the final comparison with
  // 0 could not tell whether the refused token had reported one.
  Time = 0;
  EXPECT_EQ(Check(Moved, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, &Time), EFI_SECURITY_VIOLATION)
      << Service.LastFailure();
  EXPECT_EQ(Time, 0u);
  // The signature itself is untouched by the move.
  EXPECT_EQ(Check(Moved, CRYPTO_OP_CHECK_DB, Read("root.der"), fixtures::ImageDigest(256)), EFI_SUCCESS)
      << Service.LastFailure();
}

// "dbx" judges the signer, not the signature: a signature whose value no longer verifies is
// still caught by its signer's certificate (a catch only ever refuses).
TEST_F(ServiceTest, DbxCatchesASignatureThatDoesNotVerify) {
  BYTES Sig = Signature("sbsign-sha256.efi");
  BYTES BadValue = Sig;
  BadValue[fixtures::ElementLength(Sig) - 1] ^= 0x01;
  // Shows first that the value is really broken, even for the signer's own certificate. Otherwise
  // the catches below would prove nothing about signatures that do not verify.
  ASSERT_EQ(Check(BadValue, CRYPTO_OP_CHECK_DB, Read("leaf.der"), fixtures::ImageDigest(256)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(BadValue, CRYPTO_OP_CHECK_DBX, Read("leaf.der"), {}), EFI_SUCCESS);
  EXPECT_EQ(Check(BadValue, CRYPTO_OP_CHECK_DBX, fixtures::TbsEntry("inter", 384), {}), EFI_SUCCESS);
  // A wrong value alone is no reason to catch. Unlike a malformed signature, this one can still be
  // read, so an unrelated entry gives EFI_NOT_FOUND.
  EXPECT_EQ(Check(BadValue, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND);
}

TEST_F(ServiceTest, CheckOperationsRefuseUnusableArguments) {
  BYTES Sig = Signature("sbsign-sha256.efi");
  BYTES Root = Read("root.der");
  BYTES Digest = fixtures::ImageDigest(256);
  // For the check operations Out is an input, the image digest with its size in OutSize. For
  // CRYPTO_OP_DIGEST_ALGORITHM the same parameter points to where the index is written.
  VOID* Out = Digest.data();
  UINTN OutSize = Digest.size();
  EXPECT_EQ(Op(Sig, CRYPTO_OP_CHECK_DB, nullptr, &Out, &OutSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Op(Sig, CRYPTO_OP_CHECK_DB, &Root, nullptr, &OutSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Op(Sig, CRYPTO_OP_CHECK_DB, &Root, &Out, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Op(Sig, CRYPTO_OP_CHECK_DBT, &Root, &Out, nullptr), EFI_INVALID_PARAMETER);
  // A null signature with a size of 10 is refused under "db". The "dbx" call near the end, with
  // null and size 0, counts as caught instead.
  EXPECT_EQ(Protocol->SignatureOperation(Protocol, nullptr, 10, Root.data(), Root.size(), &Out, &OutSize,
                                         CRYPTO_OP_CHECK_DB, 3),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol->SignatureOperation(nullptr, Sig.data(), Sig.size(), Root.data(), Root.size(), &Out, &OutSize,
                                         CRYPTO_OP_CHECK_DB, 3),
            EFI_INVALID_PARAMETER);
  // Unlike a null Out, this is a valid pointer to a null buffer, so the service has to check both
  // levels.
  VOID* NoResult = nullptr;
  EXPECT_EQ(Op(Sig, CRYPTO_OP_DIGEST_ALGORITHM, nullptr, &NoResult, &OutSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Op(Sig, CRYPTO_OP_DIGEST_ALGORITHM, nullptr, nullptr, &OutSize), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Op(Sig, CRYPTO_OP_CHECK_DB, &Root, &NoResult, &OutSize), EFI_INVALID_PARAMETER);
  // Trusted data at an address but of no size is as absent as none: "db" refuses, "dbx" catches.
  for (UINT8 Operation : {CRYPTO_OP_CHECK_DB, CRYPTO_OP_CHECK_DBX}) {
    // One call, two statuses: EFI_SUCCESS would mean acceptance for "db" but a catch for "dbx", so
    // in doubt the first must fail and the second succeed.
    EXPECT_EQ(
        Protocol->SignatureOperation(Protocol, Sig.data(), Sig.size(), Root.data(), 0, &Out, &OutSize, Operation, 3),
        Operation == CRYPTO_OP_CHECK_DB ? EFI_INVALID_PARAMETER : EFI_SUCCESS)
        << int(Operation);
    EXPECT_EQ(Service.LastUndecidable(), "no trusted data");
  }
  // Out pointed into Digest during the calls above, so this check would also fail if one of them
  // had written to it.
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Root, Digest), EFI_SUCCESS) << "the control: " << Service.LastFailure();
  // Trusted data that is neither a certificate nor a 48/64/80-byte digest entry.
  BYTES Junk(100, 0x30);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Junk, Digest), EFI_INVALID_PARAMETER);
  // The outer DER length now promises one byte more than there is, so the certificate cannot be
  // parsed although almost all of it is present.
  BYTES Truncated(Root.begin(), Root.end() - 1);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Truncated, Digest), EFI_INVALID_PARAMETER);
  // An entry the service cannot read might be the one that revokes: "dbx" counts it as caught,
  // "dbt" does not accept it.
  UINTN Time = 0;
  for (const BYTES* Unreadable : {&Junk, &Truncated}) {
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, *Unreadable, {}), EFI_SUCCESS);
    EXPECT_NE(Service.LastUndecidable(), "");
    // Uses a signature that has a time stamp, so that the unreadable entry decides the status and
    // not a missing time stamp.
    EXPECT_EQ(Check(Signature("timestamped.efi"), CRYPTO_OP_CHECK_DBT, *Unreadable, {}, &Time), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(Op(Sig, CRYPTO_OP_CHECK_DBX, nullptr, &Out, &OutSize), EFI_SUCCESS);
  EXPECT_EQ(Protocol->SignatureOperation(Protocol, nullptr, 0, Root.data(), Root.size(), &Out, &OutSize,
                                         CRYPTO_OP_CHECK_DBX, 3),
            EFI_SUCCESS);
  // 5 and 7 enclose operation 6 and 15 lies just below 16, so a range test in place of exact
  // values would show. The arguments are usable, which leaves the operation number as the only
  // reason to refuse.
  for (UINT8 Unknown : {2, 5, 7, 15, 19, 255}) {
    EXPECT_EQ(Check(Sig, Unknown, Root, Digest), EFI_UNSUPPORTED) << int(Unknown);
  }
}

}  // namespace
