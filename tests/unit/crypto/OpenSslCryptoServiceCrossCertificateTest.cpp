// A signature that carries a cross-certificate of its intermediate: the intermediate's name and
// key, issued by another authority. Both issuer paths of the signer are valid, so an entry on
// either one must accept ("db") or catch ("dbx") the signature, whichever path a chain builder
// would find first. The cross-certificate is made here with OpenSSL from the fixture keys.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>

#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;

template <typename T, void (*Free)(T*)>
using OWNED = std::unique_ptr<T, decltype([](T* P) { Free(P); })>;

X509* ReadCertificate(const char* Name) {
  FILE* File = std::fopen(fixtures::Path(Name).c_str(), "r");
  X509* Certificate = File ? PEM_read_X509(File, nullptr, nullptr, nullptr) : nullptr;
  if (File) std::fclose(File);
  return Certificate;
}

EVP_PKEY* ReadKey(const char* Name) {
  FILE* File = std::fopen(fixtures::Path(Name).c_str(), "r");
  EVP_PKEY* Key = File ? PEM_read_PrivateKey(File, nullptr, nullptr, nullptr) : nullptr;
  if (File) std::fclose(File);
  return Key;
}

struct CROSS_SIGNED {
  BYTES Signature;    // the signature with the cross-certificate added after its own certificates
  BYTES CrossTbs256;  // "dbx" entry: SHA-256 of the cross-certificate's TBSCertificate + EFI_TIME
};

// inter's subject and key, issued and signed by "other".
CROSS_SIGNED MakeCrossSigned(const char* Image) {
  CROSS_SIGNED Result;
  OWNED<X509, X509_free> Inter(ReadCertificate("inter.crt"));
  OWNED<X509, X509_free> Other(ReadCertificate("other.crt"));
  OWNED<EVP_PKEY, EVP_PKEY_free> OtherKey(ReadKey("other.key"));
  OWNED<X509, X509_free> Cross(X509_new());
  if (!Inter || !Other || !OtherKey || !Cross) return Result;
  if (X509_set_version(Cross.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(Cross.get()), 4242) != 1 ||
      X509_set_subject_name(Cross.get(), X509_get_subject_name(Inter.get())) != 1 ||
      X509_set_issuer_name(Cross.get(), X509_get_subject_name(Other.get())) != 1 ||
      X509_set_pubkey(Cross.get(), X509_get0_pubkey(Inter.get())) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(Cross.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(Cross.get()), 3600) == nullptr ||
      X509_sign(Cross.get(), OtherKey.get(), EVP_sha256()) <= 0) {
    return Result;
  }
  unsigned char* Tbs = nullptr;
  int TbsSize = i2d_re_X509_tbs(Cross.get(), &Tbs);
  if (TbsSize <= 0) return Result;
  Result.CrossTbs256.resize(32);
  EVP_Digest(Tbs, static_cast<size_t>(TbsSize), Result.CrossTbs256.data(), nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(Tbs);
  Result.CrossTbs256.resize(32 + 16, 0);
  Result.CrossTbs256[32] = 0xE7;  // 2023-11-14
  Result.CrossTbs256[33] = 0x07;
  Result.CrossTbs256[34] = 11;
  Result.CrossTbs256[35] = 14;

  BYTES Original = fixtures::Signature(Image);
  Original.resize(fixtures::ElementLength(Original));
  const unsigned char* Cursor = Original.data();
  OWNED<PKCS7, PKCS7_free> P7(d2i_PKCS7(nullptr, &Cursor, static_cast<long>(Original.size())));
  if (!P7 || PKCS7_add_certificate(P7.get(), Cross.get()) != 1) return Result;
  unsigned char* Der = nullptr;
  int DerSize = i2d_PKCS7(P7.get(), &Der);
  if (DerSize > 0) Result.Signature.assign(Der, Der + DerSize);
  OPENSSL_free(Der);
  return Result;
}

class CrossCertificate : public fixtures::ServiceTest {};

TEST_F(CrossCertificate, EitherIssuerPathReachesTheEntry) {
  CROSS_SIGNED Cross = MakeCrossSigned("osslsigncode-sha256.efi");
  ASSERT_FALSE(Cross.Signature.empty());
  BYTES Digest = fixtures::ImageDigest(256);
  // The path through the signature's own intermediate, as before.
  EXPECT_EQ(Check(Cross.Signature, CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SUCCESS) << Service.LastFailure();
  EXPECT_EQ(Check(Cross.Signature, CRYPTO_OP_CHECK_DBX, Read("root.der"), {}), EFI_SUCCESS);
  // The path through the cross-certificate.
  EXPECT_EQ(Check(Cross.Signature, CRYPTO_OP_CHECK_DB, Read("other.der"), Digest), EFI_SUCCESS)
      << Service.LastFailure();
  EXPECT_EQ(Check(Cross.Signature, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_SUCCESS)
      << "a revoked authority on the second path still catches";
  EXPECT_EQ(Check(Cross.Signature, CRYPTO_OP_CHECK_DBX, Cross.CrossTbs256, {}), EFI_SUCCESS)
      << "the cross-certificate's own hash catches";
  // Unrelated authorities stay unrelated.
  EXPECT_EQ(Check(Cross.Signature, CRYPTO_OP_CHECK_DB, Read("ecroot.der"), Digest), EFI_NOT_FOUND);
  EXPECT_EQ(Check(Cross.Signature, CRYPTO_OP_CHECK_DBX, Read("impostor.der"), {}), EFI_NOT_FOUND);
  // Without the cross-certificate "other" has nothing to do with this signer.
  BYTES Plain = fixtures::Signature("osslsigncode-sha256.efi");
  EXPECT_EQ(Check(Plain, CRYPTO_OP_CHECK_DB, Read("other.der"), Digest), EFI_NOT_FOUND);
  EXPECT_EQ(Check(Plain, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND);
}

}  // namespace
