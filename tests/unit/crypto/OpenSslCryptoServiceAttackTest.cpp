// Four ways to slip past the signature databases, each made with the real tools (see
// tests/fixtures/signing/README.md) and refused, beside the same construction done right,
// which is accepted.
#include <gtest/gtest.h>
#include <openssl/provider.h>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;
using fixtures::TbsEntry;

class Attack : public fixtures::ServiceTest {};

// A signer below a revoked intermediate whose TBSCertificate length is BER (five octets):
// OpenSSL takes it, so the signature verifies and "db" accepts it through the root; "dbx" must
// still measure every chain certificate and catch it by the intermediate's or its own hash.
TEST_F(Attack, BerEncodedSignerBelowARevokedIntermediateIsCaught) {
  BYTES Digest = fixtures::ImageDigest(256);
  for (const char* Image : {"ber-signer.efi", "der-signer.efi"}) {
    BYTES Sig = Signature(Image);
    const char* Signer = std::string(Image) == "ber-signer.efi" ? "bersigner" : "dersigner";
    ASSERT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SUCCESS)
        << Image << ": " << Service.LastFailure();
    for (int Bits : {256, 384, 512}) {
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, TbsEntry("inter", Bits), {}), EFI_SUCCESS) << Image << " " << Bits;
      EXPECT_EQ(Service.LastUndecidable(), "") << "caught by the hash itself, not by doubt";
      // The signer's own hash, as openssl computes it over the TBSCertificate as issued.
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, TbsEntry(Signer, Bits), {}), EFI_SUCCESS) << Image << " " << Bits;
      EXPECT_EQ(Service.LastUndecidable(), "");
      // Control: an unrelated revocation leaves it alone, so "db" decides.
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, TbsEntry("other", Bits), {}), EFI_NOT_FOUND) << Image << " " << Bits;
    }
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("inter.der"), {}), EFI_SUCCESS) << Image;
    // The hash efitools' cert-to-efi-hash-list puts in "dbx" (over the DER re-encoding).
    if (std::string(Signer) == "bersigner") {
      BYTES Efitools = fixtures::Hex("bersigner.efitools.sha256.hex");
      ASSERT_NE(Efitools, fixtures::Hex("bersigner.tbs.sha256.hex")) << "the BER certificate hashes two ways";
      Efitools.resize(32 + 16, 0);
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Efitools, {}), EFI_SUCCESS);
      EXPECT_EQ(Service.LastUndecidable(), "");
    }
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, TbsEntry(Signer, 256), Digest), EFI_SUCCESS) << Image;
  }
}

// MD5 (or MD4, MD2) signed links carry no trust: a signer issued by the fixture intermediate over
// MD5 does not reach the root, while the same construction over SHA-1 or SHA-256 does. Whatever
// lies beyond the weak link may still revoke: "dbx" counts it as undecidable, so caught.
TEST_F(Attack, AnMd5SignedLinkCarriesNoTrust) {
  BYTES Digest = fixtures::ImageDigest(256);
  const struct {
    const char* Image;
    const char* Signer;
    bool Linked;
  } Cases[] = {
      {"md5-link.efi", "md5signer", false},
      // OpenSSL computes MD4 only with its legacy provider, not loaded here: the link cannot be
      // checked at all, which carries no trust and cannot rule a revocation out either.
      {"md4-link.efi", "md4signer", false},
      {"sha1-link.efi", "sha1signer", true},
      {"sha256-link.efi", "sha256signer", true},
  };
  for (const auto& Case : Cases) {
    BYTES Sig = Signature(Case.Image);
    for (const char* Above : {"root.der", "inter.der"}) {
      EFI_STATUS Db = Check(Sig, CRYPTO_OP_CHECK_DB, Read(Above), Digest);
      EXPECT_EQ(Db, Case.Linked ? EFI_SUCCESS : EFI_SECURITY_VIOLATION) << Case.Image << " " << Above;
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read(Above), {}), EFI_SUCCESS) << Case.Image << " " << Above;
      EXPECT_EQ(Service.LastUndecidable().empty(), Case.Linked) << Case.Image << " " << Above;
    }
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, TbsEntry("inter", 256), Digest),
              Case.Linked ? EFI_SUCCESS : EFI_SECURITY_VIOLATION)
        << Case.Image;
    // The signer itself is trusted or revoked directly, whatever issued it.
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read(std::string(Case.Signer) + ".der"), Digest), EFI_SUCCESS)
        << Case.Image;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND) << Case.Image;
  }
}

// With OpenSSL's legacy provider loaded the MD4 link verifies, and is weak: the same answers,
// now for the weak digest; without it, for a link that cannot be checked.
TEST_F(Attack, AnMd4SignedLinkIsWeakWhereOpenSslComputesMd4) {
  const BYTES Sig = Signature("md4-link.efi");
  ASSERT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("inter.der"), {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastRefusal().Kind, host::REFUSAL::LINK_UNCHECKED) << Service.LastUndecidable();
  OSSL_PROVIDER* Legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* Default = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_TRUE(Legacy != nullptr && Default != nullptr) << "OpenSSL's legacy provider is not installed";
  host::CryptoService Fresh(Platform.BootServices());  // nothing parsed before the provider came
  CRYPTO_SERVICE_PROTOCOL* P = Fresh.Protocol();
  const BYTES Inter = Read("inter.der"), Digest = fixtures::ImageDigest(256);
  auto Ask = [&](UINT8 Operation, const BYTES& About) {
    VOID* Out = const_cast<uint8_t*>(About.data());
    UINTN Size = About.size();
    return P->SignatureOperation(P, Sig.data(), Sig.size(), Inter.data(), Inter.size(), &Out, &Size, Operation,
                                 CryptoEntryOptions(CRYPTO_ENTRY_X509));
  };
  EXPECT_EQ(Ask(CRYPTO_OP_CHECK_DBX, {}), EFI_SUCCESS);
  EXPECT_EQ(Fresh.LastRefusal().Kind, host::REFUSAL::WEAK_LINK_DIGEST) << Fresh.LastUndecidable();
  EXPECT_EQ(Ask(CRYPTO_OP_CHECK_DB, Digest), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Fresh.LastRefusal().Kind, host::REFUSAL::WEAK_LINK_DIGEST) << Fresh.LastFailure();
  OSSL_PROVIDER_unload(Legacy);
  OSSL_PROVIDER_unload(Default);
}

// A leaked signing key must not vouch for its own signing time: time stamps by the code signer
// (PKCS#9 countersignature or RFC 3161 token), by a timeStamping certificate its key issued, or
// by a certificate without timeStamping are no time stamps, even when "dbt" holds the root of
// the code signer's chain. The time-stamping authority's own time stamp is accepted.
TEST_F(Attack, TheCodeSignerCannotTimeStampItself) {
  using fixtures::By;
  const int64_t EARLY = 1500000000;  // long before any revocation a test uses
  const struct {
    const char* What;
    BYTES Sig;
    const char* Entry;
    bool Accepted;
  } Cases[] = {
      {"countersignature by the code signer", fixtures::TimeStamped("osslsigncode-sha256.efi", {}, {By("leaf", EARLY)}),
       "root.der", false},
      {"RFC 3161 token by the code signer", fixtures::TimeStamped("osslsigncode-sha256.efi", {By("leaf", EARLY)}),
       "root.der", false},
      {"RFC 3161 token by a certificate the code signer's key issued (osslsigncode)",
       Signature("tsa-issued-by-signer.efi"), "root.der", false},
      {"RFC 3161 token by a certificate without timeStamping",
       fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsanoeku", EARLY)}), "tsaroot.der", false},
      {"countersignature by a certificate without timeStamping",
       fixtures::TimeStamped("osslsigncode-sha256.efi", {}, {By("tsanoeku", EARLY)}), "tsaroot.der", false},
      {"control: countersignature by the TSA", fixtures::TimeStamped("osslsigncode-sha256.efi", {}, {By("tsa", EARLY)}),
       "tsaroot.der", true},
      {"control: RFC 3161 token by the TSA", fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa", EARLY)}),
       "tsaroot.der", true},
  };
  for (const auto& Case : Cases) {
    UINTN Time = 0;
    EFI_STATUS Status = Check(Case.Sig, CRYPTO_OP_CHECK_DBT, Read(Case.Entry), {}, &Time);
    if (Case.Accepted) {
      EXPECT_EQ(Status, EFI_SUCCESS) << Case.What << ": " << Service.LastFailure();
      EXPECT_EQ(Time, static_cast<UINTN>(EARLY)) << Case.What;
    } else {
      EXPECT_EQ(Status, EFI_SECURITY_VIOLATION) << Case.What;
    }
    // The time stamps are unauthenticated: the signature itself stays acceptable.
    EXPECT_EQ(Check(Case.Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), fixtures::ImageDigest(256)), EFI_SUCCESS)
        << Case.What;
  }
}

// 4 KiB of payload after the SignedData inside the certificate-table entry (the entry's length
// and the directory grown to match; osslsigncode and sbverify accept the file) makes the
// signature malformed, while the same image as signed is accepted.
TEST_F(Attack, PayloadAfterTheSignatureIsRefused) {
  BYTES Digest = fixtures::ImageDigest(256);
  BYTES Appended = Signature("appended-payload.efi");
  BYTES Control = Signature("osslsigncode-sha256.efi");
  ASSERT_EQ(Appended.size(), Control.size() + 4096);
  ASSERT_TRUE(std::equal(Control.begin(), Control.end(), Appended.begin()));

  UINT8 Index = 0;
  EXPECT_EQ(DigestAlgorithm(Control, &Index), EFI_SUCCESS);
  EXPECT_EQ(Check(Control, CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SUCCESS);
  EXPECT_EQ(Check(Control, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND);

  EXPECT_EQ(DigestAlgorithm(Appended, &Index), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(Appended, CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Service.LastFailure(), "bytes after the signature are not alignment padding");
  EXPECT_EQ(Check(Appended, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_SUCCESS);
  EXPECT_NE(Service.LastUndecidable(), "");
}

}  // namespace
