// PKCS#9 countersignatures (1.2.840.113549.1.9.6) as "dbt" time stamps. The signing tools make
// them only with a time-stamp server, so this test countersigns a real sbsign signature with
// OpenSSL itself, using the fixture TSA key and certificate.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;

constexpr int64_t COUNTER_TIME = 1710000000;  // 2024-03-09 16:00:00 UTC

struct CounterSigned {
  BYTES Signature;
  bool Ok = false;
};

// Adds to the signature's SignerInfo a countersignature by the TSA over its signature value
// (or over a changed copy of it, to make a countersignature that does not match), and the TSA
// certificate to the signature's certificates.
CounterSigned CounterSign(const BYTES& Original, bool CoverWrongValue) {
  CounterSigned Result;
  const unsigned char* Cursor = Original.data();
  PKCS7* P7 = d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Original.size()));
  FILE* KeyFile = std::fopen(fixtures::Path("tsa.key").c_str(), "r");
  FILE* CertFile = std::fopen(fixtures::Path("tsa.crt").c_str(), "r");
  EVP_PKEY* Key = KeyFile ? PEM_read_PrivateKey(KeyFile, nullptr, nullptr, nullptr) : nullptr;
  X509* Cert = CertFile ? PEM_read_X509(CertFile, nullptr, nullptr, nullptr) : nullptr;
  if (KeyFile) std::fclose(KeyFile);
  if (CertFile) std::fclose(CertFile);
  PKCS7_SIGNER_INFO* Counter = PKCS7_SIGNER_INFO_new();
  if (P7 && Key && Cert && Counter && PKCS7_SIGNER_INFO_set(Counter, Cert, Key, EVP_sha256()) == 1) {
    PKCS7_SIGNER_INFO* Signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(P7), 0);
    BYTES Value(Signer->enc_digest->data, Signer->enc_digest->data + Signer->enc_digest->length);
    if (CoverWrongValue) Value[0] ^= 1;
    unsigned char Digest[32];
    unsigned int DigestSize = 0;
    EVP_Digest(Value.data(), Value.size(), Digest, &DigestSize, EVP_sha256(), nullptr);
    ASN1_TIME* Time = ASN1_TIME_set(nullptr, static_cast<time_t>(COUNTER_TIME));
    bool Built = PKCS7_add0_attrib_signing_time(Counter, Time) == 1 &&
                 PKCS7_add1_attrib_digest(Counter, Digest, static_cast<int>(DigestSize)) == 1 &&
                 PKCS7_SIGNER_INFO_sign(Counter) == 1;
    unsigned char* Der = nullptr;
    int DerSize = Built ? i2d_PKCS7_SIGNER_INFO(Counter, &Der) : 0;
    ASN1_STRING* Sequence = ASN1_STRING_new();
    if (DerSize > 0 && Sequence && ASN1_STRING_set(Sequence, Der, DerSize) == 1 &&
        PKCS7_add_attribute(Signer, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, Sequence) == 1) {
      Sequence = nullptr;  // owned by the attribute now
      if (PKCS7_add_certificate(P7, Cert) == 1) {
        unsigned char* Out = nullptr;
        int OutSize = i2d_PKCS7(P7, &Out);
        if (OutSize > 0) {
          Result.Signature.assign(Out, Out + OutSize);
          Result.Ok = true;
        }
        OPENSSL_free(Out);
      }
    }
    ASN1_STRING_free(Sequence);
    OPENSSL_free(Der);
  }
  PKCS7_SIGNER_INFO_free(Counter);
  X509_free(Cert);
  EVP_PKEY_free(Key);
  PKCS7_free(P7);
  return Result;
}

class CounterSignature : public fixtures::ServiceTest {};

TEST_F(CounterSignature, IsATimeStampForDbt) {
  BYTES Original = fixtures::Signature("sbsign-sha256.efi");
  Original.resize(fixtures::ElementLength(Original));
  CounterSigned Good = CounterSign(Original, false);
  CounterSigned Wrong = CounterSign(Original, true);
  ASSERT_TRUE(Good.Ok && Wrong.Ok);

  UINTN Time = 0;
  EXPECT_EQ(Check(Good.Signature, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, &Time), EFI_SUCCESS)
      << Service.LastFailure();
  EXPECT_EQ(Time, static_cast<UINTN>(COUNTER_TIME));
  EXPECT_EQ(Check(Good.Signature, CRYPTO_OP_CHECK_DBT, Read("tsa.der"), {}, &Time), EFI_SUCCESS);
  EXPECT_EQ(Check(Good.Signature, CRYPTO_OP_CHECK_DBT, Read("other.der"), {}, &Time), EFI_NOT_FOUND);
  EXPECT_EQ(Check(Good.Signature, CRYPTO_OP_CHECK_DBT, Read("root.der"), {}, &Time), EFI_NOT_FOUND);
  // A countersignature over another signature value is no time stamp of this one.
  EXPECT_EQ(Check(Wrong.Signature, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, &Time), EFI_SECURITY_VIOLATION);

  // The countersignature is unauthenticated: the signature itself is still accepted by its own
  // chain, and the TSA's certificate does not join the signer's chain.
  EXPECT_EQ(Check(Good.Signature, CRYPTO_OP_CHECK_DB, Read("root.der"), fixtures::ImageDigest(256)), EFI_SUCCESS);
  EXPECT_EQ(Check(Good.Signature, CRYPTO_OP_CHECK_DB, Read("tsaroot.der"), fixtures::ImageDigest(256)), EFI_NOT_FOUND);
}

}  // namespace
