// Which rule refused a signature, not only that one did: the kind and the sentence the tool
// prints ("refusal" and "why") come from the first rule the signature breaks, so a rule that
// stops refusing shows as the next rule's words even where the status stays the same. Each
// SignerInfo case is a real osslsigncode signature bent one way; the SignedData envelopes are
// built here, at the sizes where their length encodings change; the 2 GiB signature is zero
// pages behind a header, so it costs a few pages of memory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <functional>
#include <string>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using host::REFUSAL;

using EDIT = std::function<void(PKCS7*, PKCS7_SIGNER_INFO*)>;

void SetValue(PKCS7_SIGNER_INFO* Info, const BYTES& Value) {
  fixtures::Require(ASN1_STRING_set(Info->enc_digest, Value.data(), static_cast<int>(Value.size())) == 1,
                    "signature value");
}

void KeepOnly(PKCS7_SIGNER_INFO* Info, int Nid) {
  for (int I = sk_X509_ATTRIBUTE_num(Info->auth_attr) - 1; I >= 0; I--) {
    X509_ATTRIBUTE* Attribute = sk_X509_ATTRIBUTE_value(Info->auth_attr, I);
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(Attribute)) != Nid) {
      sk_X509_ATTRIBUTE_delete(Info->auth_attr, I);
      X509_ATTRIBUTE_free(Attribute);
    }
  }
  fixtures::Require(sk_X509_ATTRIBUTE_num(Info->auth_attr) == 1, "one attribute left");
}

// Count copies of an attribute of a type nobody looks at, small enough to sort before every
// other attribute in DER order: two copies are the first two attributes after encoding, and
// only the rule that attribute types are distinct sees them.
EDIT WithUnknownAttribute(int Count) {
  return [Count](PKCS7*, PKCS7_SIGNER_INFO* Info) {
    const uint8_t Value = 0x01;
    for (int I = 0; I < Count; I++) {
      X509_ATTRIBUTE* Attribute = X509_ATTRIBUTE_create_by_txt(nullptr, "1.2.3.4", V_ASN1_OCTET_STRING, &Value, 1);
      fixtures::Require(Attribute && sk_X509_ATTRIBUTE_push(Info->auth_attr, Attribute) > 0, "unknown attribute");
    }
  };
}

class SignerInfoRefusals : public fixtures::ServiceTest {};

TEST_F(SignerInfoRefusals, EachFaultNamesTheRuleItBreaks) {
  const BYTES Digest31(31, 0x5A);
  const struct {
    const char* What;
    EDIT Edit;
    bool Resigned;  // the attributes signed again with the signer's key after the edit
    EFI_STATUS Db;
    REFUSAL Kind;
    const char* Reason;
  } Cases[] = {
      {"control: nothing changed", [](PKCS7*, PKCS7_SIGNER_INFO*) {}, true, EFI_SUCCESS, REFUSAL::NONE, ""},
      {"no authenticated attributes",
       [](PKCS7*, PKCS7_SIGNER_INFO* Info) {
         sk_X509_ATTRIBUTE_pop_free(Info->auth_attr, X509_ATTRIBUTE_free);
         Info->auth_attr = nullptr;
       },
       false, EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED, "SignerInfo has no authenticated attributes"},
      {"authenticated attributes an empty set",
       [](PKCS7*, PKCS7_SIGNER_INFO* Info) {
         while (sk_X509_ATTRIBUTE_num(Info->auth_attr) > 0) {
           X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_pop(Info->auth_attr));
         }
       },
       true, EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED, "SignerInfo has no authenticated attributes"},
      {"messageDigest the one attribute",
       [](PKCS7*, PKCS7_SIGNER_INFO* Info) { KeepOnly(Info, NID_pkcs9_messageDigest); }, true, EFI_SECURITY_VIOLATION,
       REFUSAL::MALFORMED, "contentType attribute missing"},
      {"control: an unknown attribute first", WithUnknownAttribute(1), true, EFI_SUCCESS, REFUSAL::NONE, ""},
      {"an unknown attribute first, twice", WithUnknownAttribute(2), true, EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED,
       "authenticated attribute type repeated"},
      {"messageDigest of 31 bytes",
       [&](PKCS7*, PKCS7_SIGNER_INFO* Info) {
         fixtures::Require(PKCS7_add1_attrib_digest(Info, Digest31.data(), 31) == 1, "messageDigest");
       },
       true, EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED, "messageDigest length does not fit its algorithm"},
      {"an empty signature value", [](PKCS7*, PKCS7_SIGNER_INFO* Info) { SetValue(Info, {}); }, false,
       EFI_SECURITY_VIOLATION, REFUSAL::MALFORMED, "no signature value or no signer key"},
      {"a signature value of one byte", [](PKCS7*, PKCS7_SIGNER_INFO* Info) { SetValue(Info, {0x01}); }, false,
       EFI_SECURITY_VIOLATION, REFUSAL::SIGNATURE_INVALID, "signature value does not verify with the signer's key"},
  };
  for (const auto& Case : Cases) {
    const BYTES Sig = fixtures::Edited("osslsigncode-sha256.efi", Case.Edit, "leaf", Case.Resigned);
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), fixtures::ImageDigest(256)), Case.Db)
        << Case.What << ": " << Service.LastFailure();
    EXPECT_EQ(Service.LastRefusal().Kind, Case.Kind) << Case.What << ": " << Service.LastRefusal().Reason;
    EXPECT_EQ(Service.LastRefusal().Reason, Case.Reason) << Case.What;
  }
}

// DER tag and length before Content (definite lengths of up to two length octets).
BYTES Tlv(uint8_t Tag, const BYTES& Content) {
  BYTES Out{Tag};
  const size_t Length = Content.size();
  if (Length < 0x80) {
    Out.push_back(static_cast<uint8_t>(Length));
  } else if (Length <= 0xFF) {
    Out.insert(Out.end(), {0x81, static_cast<uint8_t>(Length)});
  } else {
    Out.insert(Out.end(), {0x82, static_cast<uint8_t>(Length >> 8), static_cast<uint8_t>(Length)});
  }
  Out.insert(Out.end(), Content.begin(), Content.end());
  return Out;
}

BYTES Join(std::initializer_list<BYTES> Parts) {
  BYTES Out;
  for (const BYTES& Part : Parts) Out.insert(Out.end(), Part.begin(), Part.end());
  return Out;
}

const BYTES SIGNED_DATA_OID = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const BYTES SPC_INDIRECT_DATA_OID = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
const BYTES SHA256_OID = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

// A SignedData of exactly Size bytes: version 1, no digest algorithms, a well-formed
// SpcIndirectDataContent (its data SEQUENCE padded to the size) and no SignerInfo, so the
// service reads all of it and then refuses it for its signer count alone.
BYTES SignedDataOf(size_t Size) {
  for (size_t Pad = 0; Pad < Size; Pad++) {
    const BYTES DigestInfo = Tlv(0x30, Join({Tlv(0x30, Join({SHA256_OID, {0x05, 0x00}})), Tlv(0x04, BYTES(32, 0x11))}));
    const BYTES Indirect = Tlv(0x30, Join({Tlv(0x30, BYTES(Pad, 0)), DigestInfo}));
    const BYTES Content = Tlv(0x30, Join({SPC_INDIRECT_DATA_OID, Tlv(0xA0, Indirect)}));
    BYTES SignedData = Tlv(0x30, Join({{0x02, 0x01, 0x01}, {0x31, 0x00}, Content, {0x31, 0x00}}));
    if (SignedData.size() == Size) return SignedData;
  }
  throw std::runtime_error("no SignedData of " + std::to_string(Size) + " bytes");
}

class SignedDataEnvelope : public fixtures::ServiceTest {
 protected:
  void ExpectSignerCountRefusal(const BYTES& Sig, const std::string& What) {
    UINT8 Index = 0xEE;
    EXPECT_EQ(DigestAlgorithm(Sig, &Index), EFI_SECURITY_VIOLATION) << What;
    EXPECT_EQ(Index, 0xEE) << What;
    EXPECT_EQ(Service.LastRefusal().Kind, REFUSAL::MALFORMED) << What;
    EXPECT_EQ(Service.LastRefusal().Reason, "SignedData must have exactly one SignerInfo") << What;
    EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), EFI_SUCCESS) << What << ": caught";
  }
};

// The service wraps a bare SignedData into a ContentInfo itself. At each size where the
// SignedData's length, or the wrapper's, moves to another encoding (short form up to 127 bytes,
// one length octet up to 255, two beyond), the bare form reads exactly as its ContentInfo does.
// 114 and 115: the wrapper's body is 127 and 128 bytes.
TEST_F(SignedDataEnvelope, ABareSignedDataReadsAsItsContentInfoAtEveryLengthForm) {
  for (size_t Size : {90u, 114u, 115u, 127u, 128u, 129u, 255u, 256u, 300u}) {
    const BYTES Bare = SignedDataOf(Size);
    ExpectSignerCountRefusal(Tlv(0x30, Join({SIGNED_DATA_OID, Tlv(0xA0, Bare)})),
                             "ContentInfo around " + std::to_string(Size) + " bytes");
    ExpectSignerCountRefusal(Bare, "bare SignedData of " + std::to_string(Size) + " bytes");
  }
}

// Zero pages behind a ContentInfo header whose length makes the element exactly Size bytes.
class HUGE_SIGNATURE {
 public:
  explicit HUGE_SIGNATURE(size_t Size) : size_(Size) {
    void* At = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (At == MAP_FAILED) throw std::runtime_error("cannot map " + std::to_string(Size) + " bytes");
    madvise(At, Size, MADV_NOHUGEPAGE);
    bytes_ = static_cast<uint8_t*>(At);
    const size_t Length = Size - 6;
    const BYTES Header = Join({{0x30, 0x84, static_cast<uint8_t>(Length >> 24), static_cast<uint8_t>(Length >> 16),
                                static_cast<uint8_t>(Length >> 8), static_cast<uint8_t>(Length)},
                               SIGNED_DATA_OID});
    std::copy(Header.begin(), Header.end(), bytes_);
  }
  ~HUGE_SIGNATURE() { munmap(bytes_, size_); }
  HUGE_SIGNATURE(const HUGE_SIGNATURE&) = delete;
  HUGE_SIGNATURE& operator=(const HUGE_SIGNATURE&) = delete;
  const uint8_t* Data() const { return bytes_; }
  size_t Size() const { return size_; }

 private:
  size_t size_;
  uint8_t* bytes_ = nullptr;
};

// A signature is at most INT32_MAX bytes: OpenSSL takes its length as a long. One of exactly
// that size reaches the parser (which finds no SignedData after the OID); one byte more is
// refused before OpenSSL sees it.
TEST_F(SignedDataEnvelope, ASignatureOverInt32MaxBytesIsRefusedBeforeItIsParsed) {
  const struct {
    size_t Size;
    const char* Reason;
  } Cases[] = {
      {static_cast<size_t>(INT32_MAX), "not a DER PKCS#7 ContentInfo"},
      {static_cast<size_t>(INT32_MAX) + 1, "signature too large"},
  };
  for (const auto& Case : Cases) {
    HUGE_SIGNATURE Sig(Case.Size);
    UINT8 Index = 0xEE;
    VOID* Out = &Index;
    UINTN OutSize = 0;
    EXPECT_EQ(Protocol->SignatureOperation(Protocol, Sig.Data(), Sig.Size(), nullptr, 0, &Out, &OutSize,
                                           CRYPTO_OP_DIGEST_ALGORITHM, 1),
              EFI_SECURITY_VIOLATION)
        << Case.Size;
    EXPECT_EQ(Index, 0xEE) << Case.Size;
    EXPECT_EQ(Service.LastRefusal().Kind, REFUSAL::MALFORMED) << Case.Size;
    EXPECT_EQ(Service.LastRefusal().Reason, Case.Reason) << Case.Size;
  }
}

}  // namespace
