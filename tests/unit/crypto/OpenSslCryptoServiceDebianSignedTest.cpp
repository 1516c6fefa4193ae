// Debian's signed shim, GRUB and kernel (tests/fixtures/debian) through the service: every
// certificate-table entry parses (its alignment padding is allowed), its signature verifies
// under the attribute rules, and "dbx" decides about it without doubt.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <fstream>
#include <sstream>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;

std::string Debian(const std::string& Name) { return std::string(IMAGEAUTH_DEBIAN_FIXTURES) + "/" + Name; }

// The DER certificate with this subject CN, found through certs/index.txt.
BYTES CertificateNamed(const std::string& Cn) {
  std::ifstream Index(Debian("certs/index.txt"));
  std::string Line;
  while (std::getline(Index, Line)) {
    std::istringstream Fields(Line);
    std::string File, Subject;
    if (std::getline(Fields, File, '\t') && std::getline(Fields, Subject, '\t') && Subject == Cn) {
      return fixtures::ReadFile(Debian("certs/" + File + ".der"));
    }
  }
  throw std::runtime_error("no Debian fixture certificate named " + Cn);
}

// The image digest the signature vouches for (the driver computes it from the image; here
// only the signature's own checks are under test).
BYTES SignedDigest(BYTES Sig) {
  Sig.resize(fixtures::ElementLength(Sig));
  const unsigned char* Cursor = Sig.data();
  PKCS7* P7 = d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Sig.size()));
  if (P7 == nullptr) throw std::runtime_error("not a PKCS#7");
  ASN1_STRING* Content = P7->d.sign->contents->d.other->value.sequence;
  BYTES Whole(Content->data, Content->data + Content->length);
  PKCS7_free(P7);
  return BYTES(Whole.end() - 32, Whole.end());  // SHA-256: the DigestInfo's OCTET STRING ends the content
}

class DebianSigned : public fixtures::ServiceTest {};

TEST_F(DebianSigned, EveryEntryParsesVerifiesAndIsJudgedByDbx) {
  const struct {
    const char* Image;
    size_t Entry;
    const char* Signer;
    const char* Authority;  // carried by the signature, or null
    EFI_STATUS Dbt;         // "dbt" with an unrelated authority
  } Cases[] = {
      // Microsoft's RFC 3161 tokens carry an attribute certificate among their certificates,
      // which the PKCS#7 parser cannot read: undecidable, so no "dbt" accepts them.
      {"shimx64.efi", 0, "Microsoft Windows UEFI Driver Publisher", "Microsoft Corporation UEFI CA 2011",
       EFI_SECURITY_VIOLATION},
      {"shimx64.efi", 1, "Microsoft UEFI CA 2023 signer", "Microsoft UEFI CA 2023", EFI_SECURITY_VIOLATION},
      {"grubx64.efi", 0, "Debian Secure Boot Signer 2022 - grub2", nullptr, EFI_NOT_FOUND},
      {"vmlinuz.efi", 0, "Debian Secure Boot Signer 2022 - linux", nullptr, EFI_NOT_FOUND},
  };
  BYTES Unrelated = fixtures::Read("other.der");
  for (const auto& Case : Cases) {
    std::vector<BYTES> Entries = fixtures::SignaturesOf(fixtures::ReadFile(Debian(Case.Image)), Case.Image);
    ASSERT_LT(Case.Entry, Entries.size()) << Case.Image;
    const BYTES& Sig = Entries[Case.Entry];
    std::string What = std::string(Case.Image) + "#" + std::to_string(Case.Entry);
    UINT8 Index = 0xEE;
    EXPECT_EQ(DigestAlgorithm(Sig, &Index), EFI_SUCCESS) << What << ": " << Service.LastFailure();
    EXPECT_EQ(Index, CRYPTO_DIGEST_SHA256) << What;
    BYTES Digest = SignedDigest(Sig);
    std::vector<BYTES> Chain{CertificateNamed(Case.Signer)};
    if (Case.Authority != nullptr) Chain.push_back(CertificateNamed(Case.Authority));
    for (const BYTES& Certificate : Chain) {
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Certificate, Digest), EFI_SUCCESS)
          << What << ": " << Service.LastFailure();
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Certificate, {}), EFI_SUCCESS) << What;
      EXPECT_EQ(Service.LastUndecidable(), "") << What;
    }
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Unrelated, Digest), EFI_NOT_FOUND) << What;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Unrelated, {}), EFI_NOT_FOUND)
        << What << ": " << Service.LastUndecidable();
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, fixtures::TbsEntry("other", 256), {}), EFI_NOT_FOUND) << What;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBT, Unrelated, {}), Case.Dbt) << What << ": " << Service.LastFailure();
    Done(Sig);
  }
}

}  // namespace
