// The rules a SignerInfo must keep, each broken alone in a real osslsigncode signature whose
// attributes are then signed again with the signer's key, so that nothing but the broken rule
// can refuse it. The first row changes nothing and must still be accepted.
#include <gtest/gtest.h>

#include <functional>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;

using EDIT = std::function<void(PKCS7*, PKCS7_SIGNER_INFO*)>;

void SetContentType(PKCS7_SIGNER_INFO* Info, int Nid) {
  fixtures::Require(PKCS7_add_signed_attribute(Info, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(Nid)) == 1,
                    "contentType");
}

void Duplicate(PKCS7_SIGNER_INFO* Info, int Nid) {
  X509_ATTRIBUTE* Copy = X509_ATTRIBUTE_dup(fixtures::FindAttribute(Info->auth_attr, Nid));
  fixtures::Require(Copy && sk_X509_ATTRIBUTE_push(Info->auth_attr, Copy) > 0, "duplicate attribute");
}

void Remove(PKCS7_SIGNER_INFO* Info, int Nid) {
  X509_ATTRIBUTE* Attribute = fixtures::FindAttribute(Info->auth_attr, Nid);
  sk_X509_ATTRIBUTE_delete_ptr(Info->auth_attr, Attribute);
  X509_ATTRIBUTE_free(Attribute);
}

// The SpcIndirectDataContent value (after its tag and length), which messageDigest covers.
BYTES ContentValue(PKCS7* P7) {
  ASN1_STRING* Sequence = P7->d.sign->contents->d.other->value.sequence;
  BYTES Whole(Sequence->data, Sequence->data + Sequence->length);
  size_t Header = Whole[1] & 0x80 ? 2 + (Whole[1] & 0x7F) : 2;
  return BYTES(Whole.begin() + static_cast<long>(Header), Whole.end());
}

// The image digest's algorithm turned from SHA-256 into SHA-384 (one OID byte) with its
// 32-byte digest kept, and messageDigest made to cover the changed content.
void Sha384WithA32ByteDigest(PKCS7* P7, PKCS7_SIGNER_INFO* Info) {
  ASN1_STRING* Sequence = P7->d.sign->contents->d.other->value.sequence;
  const BYTES Sha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  auto* End = Sequence->data + Sequence->length;
  auto* At = std::find_end(Sequence->data, End, Sha256Oid.begin(), Sha256Oid.end());
  fixtures::Require(At != End, "DigestInfo algorithm");
  At[Sha256Oid.size() - 1] = 0x02;
  BYTES Digest = fixtures::Sha256(ContentValue(P7));
  fixtures::Require(PKCS7_add1_attrib_digest(Info, Digest.data(), static_cast<int>(Digest.size())) == 1, "digest");
}

class SignerInfoRules : public fixtures::ServiceTest {};

TEST_F(SignerInfoRules, EachBrokenRuleRefusesTheSignature) {
  const BYTES Empty;
  const struct {
    const char* What;
    EDIT Edit;
    EFI_STATUS Db;         // "db" by the root, for the image's digest
    EFI_STATUS Algorithm;  // CRYPTO_OP_DIGEST_ALGORITHM
    bool Parses = true;    // false: malformed as a whole, so "dbx" catches whatever the entry
  } Cases[] = {
      {"nothing changed", [](PKCS7*, PKCS7_SIGNER_INFO*) {}, EFI_SUCCESS, EFI_SUCCESS},
      {"messageDigest empty", [&](PKCS7*, PKCS7_SIGNER_INFO* Info) { PKCS7_add1_attrib_digest(Info, Empty.data(), 0); },
       EFI_SECURITY_VIOLATION, EFI_SUCCESS},
      {"messageDigest with a second value",
       [](PKCS7*, PKCS7_SIGNER_INFO* Info) {
         X509_ATTRIBUTE* Digest = fixtures::FindAttribute(Info->auth_attr, NID_pkcs9_messageDigest);
         ASN1_TYPE* First = X509_ATTRIBUTE_get0_type(Digest, 0);
         X509_ATTRIBUTE_set1_data(Digest, V_ASN1_OCTET_STRING, First->value.octet_string->data,
                                  First->value.octet_string->length);
       },
       EFI_SECURITY_VIOLATION, EFI_SUCCESS},
      // The right digest's bytes, as an INTEGER rather than an OCTET STRING.
      {"messageDigest an INTEGER",
       [](PKCS7* P7, PKCS7_SIGNER_INFO* Info) {
         BYTES Digest = fixtures::Sha256(ContentValue(P7));
         fixtures::Require(Digest[0] != 0, "a digest without a leading zero byte");
         ASN1_INTEGER* Integer = ASN1_INTEGER_new();
         fixtures::Require(Integer && ASN1_STRING_set(Integer, Digest.data(), static_cast<int>(Digest.size())) == 1 &&
                               PKCS7_add_signed_attribute(Info, NID_pkcs9_messageDigest, V_ASN1_INTEGER, Integer) == 1,
                           "messageDigest");
       },
       EFI_SECURITY_VIOLATION, EFI_SUCCESS},
      {"authenticated attributes an empty set",
       [](PKCS7*, PKCS7_SIGNER_INFO* Info) {
         while (sk_X509_ATTRIBUTE_num(Info->auth_attr) > 0) {
           X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_pop(Info->auth_attr));
         }
       },
       EFI_SECURITY_VIOLATION, EFI_SUCCESS},
      {"messageDigest attribute twice",
       [](PKCS7*, PKCS7_SIGNER_INFO* Info) { Duplicate(Info, NID_pkcs9_messageDigest); }, EFI_SECURITY_VIOLATION,
       EFI_SUCCESS},
      {"signingTime attribute twice", [](PKCS7*, PKCS7_SIGNER_INFO* Info) { Duplicate(Info, NID_pkcs9_signingTime); },
       EFI_SECURITY_VIOLATION, EFI_SUCCESS},
      {"contentType missing", [](PKCS7*, PKCS7_SIGNER_INFO* Info) { Remove(Info, NID_pkcs9_contentType); },
       EFI_SECURITY_VIOLATION, EFI_SUCCESS},
      {"contentType id-data", [](PKCS7*, PKCS7_SIGNER_INFO* Info) { SetContentType(Info, NID_pkcs7_data); },
       EFI_SECURITY_VIOLATION, EFI_SUCCESS},
      {"SHA-384 image digest of 32 bytes", Sha384WithA32ByteDigest, EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION},
      {"a second SignerInfo",
       [](PKCS7* P7, PKCS7_SIGNER_INFO* Info) {
         auto* Copy = static_cast<PKCS7_SIGNER_INFO*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), Info));
         fixtures::Require(Copy && sk_PKCS7_SIGNER_INFO_push(PKCS7_get_signer_info(P7), Copy) > 0, "SignerInfo");
       },
       EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, false},
  };
  for (const auto& Case : Cases) {
    BYTES Sig = fixtures::Edited("osslsigncode-sha256.efi", Case.Edit);
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), fixtures::ImageDigest(256)), Case.Db)
        << Case.What << ": " << Service.LastFailure();
    UINT8 Index = 0xEE;
    EXPECT_EQ(DigestAlgorithm(Sig, &Index), Case.Algorithm) << Case.What << ": " << Service.LastFailure();
    // "dbx" judges the signer of a signature that parses, so only its own chain catches; one
    // that does not parse is caught whatever the entry.
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("inter.der"), {}), EFI_SUCCESS) << Case.What;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), Case.Parses ? EFI_NOT_FOUND : EFI_SUCCESS)
        << Case.What;
  }
}

}  // namespace
