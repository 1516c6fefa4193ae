// Issuer paths as "db" and "dbx" walk them: every link of a four-level chain can revoke, and a
// chain certificate that cannot be measured leaves a "dbx" digest entry undecided (caught),
// never "not caught".
#include <gtest/gtest.h>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;
using fixtures::TbsEntry;

class ChainRules : public fixtures::ServiceTest {};

TEST_F(ChainRules, EveryLinkOfAFourLevelChainRevokes) {
  BYTES Sig = Signature("four-level.efi");
  BYTES Digest = fixtures::ImageDigest(256);
  for (const char* Link : {"deep", "inter2", "inter", "root"}) {
    BYTES Certificate = Read(std::string(Link) + ".der");
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Certificate, Digest), EFI_SUCCESS)
        << Link << ": " << Service.LastFailure();
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Certificate, {}), EFI_SUCCESS) << Link;
    for (int Bits : {256, 384, 512}) {
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, TbsEntry(Link, Bits), {}), EFI_SUCCESS) << Link << " SHA-" << Bits;
      EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, TbsEntry(Link, Bits), Digest), EFI_SUCCESS) << Link << " SHA-" << Bits;
    }
    EXPECT_EQ(Service.LastUndecidable(), "") << Link;
  }
  for (const char* Unrelated : {"other", "leaf", "leaf2", "tsaroot"}) {
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read(std::string(Unrelated) + ".der"), {}), EFI_NOT_FOUND) << Unrelated;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, TbsEntry(Unrelated, 384), {}), EFI_NOT_FOUND) << Unrelated;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read(std::string(Unrelated) + ".der"), Digest), EFI_NOT_FOUND)
        << Unrelated;
  }
}

// The issuer walk never stops half-way: a signature carrying more certificates than it will
// look at is refused as a whole (and so caught by "dbx").
TEST_F(ChainRules, TooManyCertificatesRefuseTheSignature) {
  fixtures::X509_OWNED Spare = fixtures::Certificate("other");
  for (int Carried : {64, 65}) {
    BYTES Sig = fixtures::Edited(
        "osslsigncode-sha256.efi",
        [&](PKCS7* P7, PKCS7_SIGNER_INFO*) {
          while (sk_X509_num(P7->d.sign->cert) < Carried) {
            fixtures::Require(PKCS7_add_certificate(P7, Spare.get()) == 1, "certificate");
          }
        },
        "leaf", false);
    bool Fits = Carried <= 64;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), fixtures::ImageDigest(256)),
              Fits ? EFI_SUCCESS : EFI_SECURITY_VIOLATION)
        << Carried;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("tsaroot.der"), {}), Fits ? EFI_NOT_FOUND : EFI_SUCCESS) << Carried;
  }
}

size_t HeaderSize(const BYTES& Element, size_t At) { return Element[At + 1] & 0x80 ? 2 + (Element[At + 1] & 0x7F) : 2; }

BYTES Tlv(uint8_t Tag, const BYTES& Content) {
  BYTES Out{Tag};
  size_t Length = Content.size();
  if (Length < 0x80) {
    Out.push_back(static_cast<uint8_t>(Length));
  } else {
    Out.insert(Out.end(), {0x82, static_cast<uint8_t>(Length >> 8), static_cast<uint8_t>(Length)});
  }
  Out.insert(Out.end(), Content.begin(), Content.end());
  return Out;
}

// bersigner's certificate with its TBSCertificate in indefinite-length form (valid BER, which
// OpenSSL decodes and verifies), signed again by inter: a chain certificate whose
// TBSCertificate cannot be cut out to be hashed.
BYTES IndefiniteLengthSigner() {
  BYTES Der = Read("bersigner.der");
  size_t TbsAt = HeaderSize(Der, 0);
  size_t TbsHeader = HeaderSize(Der, TbsAt);
  size_t TbsLength = 0;
  for (size_t I = 2; I < TbsHeader; I++) TbsLength = TbsLength << 8 | Der[TbsAt + I];
  size_t AlgorithmAt = TbsAt + TbsHeader + TbsLength;
  size_t AlgorithmLength = HeaderSize(Der, AlgorithmAt) + Der[AlgorithmAt + 1];
  BYTES Tbs{0x30, 0x80};
  Tbs.insert(Tbs.end(), Der.begin() + static_cast<long>(TbsAt + TbsHeader),
             Der.begin() + static_cast<long>(AlgorithmAt));
  Tbs.insert(Tbs.end(), {0x00, 0x00});
  BYTES Value{0x00};
  BYTES Signed = fixtures::SignBytes(fixtures::Key("inter").get(), Tbs);
  Value.insert(Value.end(), Signed.begin(), Signed.end());
  BYTES Body = Tbs;
  Body.insert(Body.end(), Der.begin() + static_cast<long>(AlgorithmAt),
              Der.begin() + static_cast<long>(AlgorithmAt + AlgorithmLength));
  BYTES BitString = Tlv(0x03, Value);
  Body.insert(Body.end(), BitString.begin(), BitString.end());
  return Tlv(0x30, Body);
}

TEST_F(ChainRules, AChainCertificateThatCannotBeMeasuredLeavesDbxCaught) {
  BYTES Replacement = IndefiniteLengthSigner();
  const unsigned char* Cursor = Replacement.data();
  X509* Signer = d2i_X509(nullptr, &Cursor, static_cast<long>(Replacement.size()));
  ASSERT_NE(Signer, nullptr) << "OpenSSL takes the indefinite-length TBSCertificate";
  fixtures::X509_OWNED Original = fixtures::Certificate("bersigner");
  BYTES Sig = fixtures::Edited(
      "ber-signer.efi",
      [&](PKCS7* P7, PKCS7_SIGNER_INFO*) {
        STACK_OF(X509)* Certificates = P7->d.sign->cert;
        for (int I = 0; I < sk_X509_num(Certificates); I++) {
          X509* Old = sk_X509_value(Certificates, I);
          if (X509_cmp(Old, Original.get()) == 0) {
            sk_X509_set(Certificates, I, Signer);
            X509_free(Old);
            return;
          }
        }
        X509_free(Signer);
        throw std::runtime_error("signer certificate not found");
      },
      "bersigner", false);
  BYTES Digest = fixtures::ImageDigest(256);

  // Certificate entries need no measurement, and a digest entry that matches another chain
  // certificate decides.
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SUCCESS) << Service.LastFailure();
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, TbsEntry("inter", 256), {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "");
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, TbsEntry("inter", 256), Digest), EFI_SUCCESS);
  // Any other digest entry might be the signer's own: undecided, so caught and not accepted.
  for (const char* Entry : {"other", "bersigner"}) {
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, TbsEntry(Entry, 256), {}), EFI_SUCCESS) << Entry;
    EXPECT_EQ(Service.LastUndecidable(), "a chain certificate cannot be measured") << Entry;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, TbsEntry(Entry, 256), Digest), EFI_SECURITY_VIOLATION) << Entry;
  }
}

}  // namespace
