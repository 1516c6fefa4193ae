// Paths of the crypto service no other test reaches: a time-stamp signer without any extended
// key usage, a time-stamp attribute with two values, a SignedData without content, a chain link
// whose check fails with an error, and the service running out of memory.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::By;
using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;

class UnreachedPaths : public fixtures::ServiceTest {
 protected:
  EFI_STATUS Dbt(const BYTES& Sig, UINTN* Time = nullptr) {
    UINTN Ignored = 0;
    return Check(Sig, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, Time ? Time : &Ignored);
  }
};

// A token by a certificate with no extended-key-usage extension at all is no time stamp: the
// signer must name timeStamping. Its control by the time-stamping authority is accepted.
TEST_F(UnreachedPaths, ATimeStampSignerWithoutAnyExtendedKeyUsageIsRefused) {
  UINTN Time = 0;
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")}), &Time), EFI_SUCCESS);
  EXPECT_EQ(Time, 1700003600u);
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsaplain")})), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("timeStamping"), std::string::npos) << Service.LastFailure();
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {}, {By("tsaplain")})), EFI_SECURITY_VIOLATION);
}

// Inside a time-stamp chain too, an issuer must be a CA: a TSA issued by the TSA (cA FALSE) does
// not reach the time-stamping root, while the TSA itself does.
TEST_F(UnreachedPaths, ATimeStampAuthorityIssuedByANonCaIsNoTimeStamp) {
  fixtures::TOKEN Issued = By("tsaissued");
  Issued.Carried = {"tsa"};
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {Issued})), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("not a CA"), std::string::npos) << Service.LastFailure();
  EXPECT_EQ(Dbt(fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")})), EFI_SUCCESS);
}

// A time-stamp attribute must hold one value: a sound token beside a second value is malformed,
// and refuses the time stamp rather than accept the sound one.
TEST_F(UnreachedPaths, ATimeStampAttributeWithTwoValuesIsMalformed) {
  const BYTES Stamped = fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa")});
  fixtures::PKCS7_OWNED P7 = fixtures::Decode(Stamped);
  PKCS7_SIGNER_INFO* Info = fixtures::SignerOf(P7.get());
  ASSERT_EQ(sk_X509_ATTRIBUTE_num(Info->unauth_attr), 1);
  X509_ATTRIBUTE* Attribute = sk_X509_ATTRIBUTE_value(Info->unauth_attr, 0);
  const BYTES Second = {0x30, 0x03, 0x02, 0x01, 0x01};
  ASSERT_EQ(X509_ATTRIBUTE_set1_data(Attribute, V_ASN1_SEQUENCE, Second.data(), static_cast<int>(Second.size())), 1);
  ASSERT_EQ(X509_ATTRIBUTE_count(Attribute), 2);
  const BYTES Twice = fixtures::EncodeWith(i2d_PKCS7, P7.get());
  EXPECT_EQ(Dbt(Stamped), EFI_SUCCESS);
  EXPECT_EQ(Dbt(Twice), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("single"), std::string::npos) << Service.LastFailure();
}

// A detached SignedData (no SpcIndirectDataContent inside) vouches for no image digest.
TEST_F(UnreachedPaths, ADetachedSignedDataIsMalformed) {
  const BYTES Detached = fixtures::Edited(
      "osslsigncode-sha256.efi",
      [](PKCS7* P7, PKCS7_SIGNER_INFO*) {
        ASN1_TYPE_free(P7->d.sign->contents->d.other);
        P7->d.sign->contents->d.other = nullptr;
      },
      "leaf", false);
  UINT8 Index = 0xFF;
  EXPECT_EQ(DigestAlgorithm(Signature("osslsigncode-sha256.efi"), &Index), EFI_SUCCESS);
  EXPECT_EQ(DigestAlgorithm(Detached, &Index), EFI_SECURITY_VIOLATION);
  EXPECT_NE(Service.LastFailure().find("content"), std::string::npos) << Service.LastFailure();
  EXPECT_EQ(Check(Detached, CRYPTO_OP_CHECK_DB, Read("root.der"), fixtures::ImageDigest(256)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(Detached, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_SUCCESS);
}

// A certificate under the intermediate's name with an EC key: checking the leaf's RSA signature
// with it fails with an error (wrong key type), so the link is unknown: it neither accepts nor
// clears, while the real intermediate still leads to the root.
TEST_F(UnreachedPaths, AChainLinkWhoseCheckFailsWithAnErrorIsUnknown) {
  fixtures::X509_OWNED Inter = fixtures::Certificate("inter");
  fixtures::OWNED<EVP_PKEY, EVP_PKEY_free> EcKey(EVP_EC_gen("P-256"));
  fixtures::X509_OWNED Fake(X509_new());
  ASSERT_TRUE(EcKey && Fake);
  X509_set_version(Fake.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Fake.get()), 4242);
  X509_set_subject_name(Fake.get(), X509_get_subject_name(Inter.get()));
  X509_set_issuer_name(Fake.get(), X509_get_subject_name(Inter.get()));
  X509_gmtime_adj(X509_getm_notBefore(Fake.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(Fake.get()), 3600);
  X509_set_pubkey(Fake.get(), EcKey.get());
  ASSERT_GT(X509_sign(Fake.get(), EcKey.get(), EVP_sha256()), 0);
  const BYTES FakeDer = fixtures::EncodeWith(i2d_X509, Fake.get());
  const BYTES Sig = fixtures::Edited(
      "osslsigncode-sha256.efi", [&](PKCS7* P7, PKCS7_SIGNER_INFO*) { fixtures::AddCertificate(P7, Fake.get()); },
      "leaf", false);
  const BYTES Digest = fixtures::ImageDigest(256);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, FakeDer, Digest), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, FakeDer, {}), EFI_SUCCESS);
  EXPECT_NE(Service.LastUndecidable(), "");
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Digest), EFI_SUCCESS) << Service.LastFailure();
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND);
}

// Out of memory inside the service: a "dbx" question catches, "db" and the audit lists fail with
// EFI_OUT_OF_RESOURCES, and nothing is left allocated; the next call works again.
TEST_F(UnreachedPaths, RunningOutOfMemoryInsideTheServiceFailsClosed) {
  const BYTES Sig = Signature("osslsigncode-sha256.efi");
  const BYTES Digest = fixtures::ImageDigest(256);
  Service.FailAllocation(1);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "out of memory");
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_NOT_FOUND);
  Done(Sig);
  for (size_t Nth : {1u, 2u}) {
    Service.FailAllocation(Nth);
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("inter.der"), Digest), EFI_OUT_OF_RESOURCES) << Nth;
    Done(Sig);
  }
  VOID* List = nullptr;
  UINTN Size = 0;
  Service.FailAllocation(2);  // the signature, then the list
  EXPECT_EQ(Op(Sig, CRYPTO_OP_AUDIT_OUTCOME_CERTS, nullptr, &List, &Size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(List, nullptr);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("inter.der"), Digest), EFI_SUCCESS);
  Done(Sig);
}

}  // namespace
