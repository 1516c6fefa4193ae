// Why the service refused, as data: every entry question that is not a match leaves a kind
// (and, for a digest mismatch, the digest the signature vouches for) that the recorder keeps per
// call and the tool explains from. Each case is a real signature bent one way, beside its
// control.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"
#include "host/crypto/CryptoRecorder.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;
using fixtures::Signature;
using host::REFUSAL;

class RefusalKind : public fixtures::ServiceTest {};

TEST_F(RefusalKind, EachRefusalNamesItsKind) {
  const BYTES Sig = [] {
    BYTES S = Signature("osslsigncode-sha256.efi");
    S.resize(fixtures::ElementLength(S));
    return S;
  }();
  const BYTES Digest = fixtures::ImageDigest(256);
  BYTES Changed = Digest;
  Changed[5] ^= 0x01;
  BYTES BadValue = Sig;
  BadValue[BadValue.size() - 10] ^= 0x01;  // inside the RSA signature value, the SignerInfo's last field
  const BYTES SpcIndirectData = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};
  const BYTES SpcLinkOid = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x19};
  const BYTES Short(48, 0x11);  // a SHA-256 certificate-digest entry is 48 bytes
  // The content changed after signing (one byte of the image digest it vouches for): its
  // messageDigest no longer covers it.
  BYTES ChangedContent = Sig;
  const auto At = std::search(ChangedContent.begin(), ChangedContent.end(), Digest.begin(), Digest.end());
  if (At == ChangedContent.end()) throw std::runtime_error("no image digest in the signature");
  *At ^= 0x01;
  const BYTES DataContentType = fixtures::Edited("osslsigncode-sha256.efi", [](PKCS7*, PKCS7_SIGNER_INFO* Info) {
    fixtures::Require(
        PKCS7_add_signed_attribute(Info, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)) == 1,
        "contentType");
  });
  // A time stamp over the signature value, then the value changed: the imprint no longer covers it.
  const BYTES Uncovered = [] {
    fixtures::PKCS7_OWNED P7 =
        fixtures::Decode(fixtures::TimeStamped("osslsigncode-sha256.efi", {fixtures::By("tsa", 1500000000)}));
    ASN1_OCTET_STRING* Value = fixtures::SignerOf(P7.get())->enc_digest;
    Value->data[10] ^= 0x01;
    return fixtures::EncodeWith(i2d_PKCS7, P7.get());
  }();
  const struct {
    const char* What;
    BYTES Sig;
    UINT8 Operation;
    BYTES Entry;
    UINT8 EntryType;
    BYTES Digest;
    REFUSAL Kind;
    bool Undecided;
  } Cases[] = {
      {"control: accepted", Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), CRYPTO_ENTRY_X509, Digest, REFUSAL::NONE, false},
      {"image changed after signing", Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), CRYPTO_ENTRY_X509, Changed,
       REFUSAL::DIGEST_MISMATCH, false},
      {"unrelated CA", Sig, CRYPTO_OP_CHECK_DB, Read("other.der"), CRYPTO_ENTRY_X509, Digest, REFUSAL::CHAIN_NOT_FOUND,
       false},
      {"link signed over MD5", Signature("md5-link.efi"), CRYPTO_OP_CHECK_DB, Read("root.der"), CRYPTO_ENTRY_X509,
       Digest, REFUSAL::WEAK_LINK_DIGEST, true},
      {"control: link signed over SHA-256", Signature("sha256-link.efi"), CRYPTO_OP_CHECK_DB, Read("root.der"),
       CRYPTO_ENTRY_X509, Digest, REFUSAL::NONE, false},
      {"issued by a certificate that is not a CA", Signature("leaf-issued.efi"), CRYPTO_OP_CHECK_DB, Read("root.der"),
       CRYPTO_ENTRY_X509, Digest, REFUSAL::NOT_CA_ISSUER, true},
      {"content type", fixtures::Replace(Sig, SpcIndirectData, SpcLinkOid), CRYPTO_OP_CHECK_DB, Read("root.der"),
       CRYPTO_ENTRY_X509, Digest, REFUSAL::CONTENT_TYPE, true},
      {"cut short", BYTES(Sig.begin(), Sig.begin() + 100), CRYPTO_OP_CHECK_DB, Read("root.der"), CRYPTO_ENTRY_X509,
       Digest, REFUSAL::MALFORMED, true},
      {"signature value changed", BadValue, CRYPTO_OP_CHECK_DB, Read("root.der"), CRYPTO_ENTRY_X509, Digest,
       REFUSAL::SIGNATURE_INVALID, true},
      {"content changed after signing", ChangedContent, CRYPTO_OP_CHECK_DB, Read("root.der"), CRYPTO_ENTRY_X509, Digest,
       REFUSAL::SIGNATURE_INVALID, true},
      {"contentType attribute id-data", DataContentType, CRYPTO_OP_CHECK_DB, Read("root.der"), CRYPTO_ENTRY_X509,
       Digest, REFUSAL::CONTENT_TYPE, true},
      {"time stamp that does not cover the signature", Uncovered, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"),
       CRYPTO_ENTRY_X509, Digest, REFUSAL::TIME_STAMP_INVALID, true},
      {"no time stamp for dbt", Sig, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), CRYPTO_ENTRY_X509, Digest,
       REFUSAL::NO_TIME_STAMP, false},
      {"dbx entry not of its list's layout",
       Sig,
       CRYPTO_OP_CHECK_DBX,
       Short,
       CRYPTO_ENTRY_X509_SHA384,
       {},
       REFUSAL::ENTRY_UNUSABLE,
       true},
      {"control: dbx entry of another CA",
       Sig,
       CRYPTO_OP_CHECK_DBX,
       Read("other.der"),
       CRYPTO_ENTRY_X509,
       {},
       REFUSAL::CHAIN_NOT_FOUND,
       false},
  };
  for (const auto& Case : Cases) {
    VOID* Out = const_cast<uint8_t*>(Case.Digest.data());
    UINTN OutSize = Case.Digest.size();
    const EFI_STATUS Status =
        OpTyped(Case.Sig, Case.Operation, Case.EntryType, &Case.Entry, Case.Digest.empty() ? nullptr : &Out, &OutSize);
    const host::REFUSAL_FACTS& Facts = Service.LastRefusal();
    EXPECT_EQ(host::RefusalName(Facts.Kind), std::string(host::RefusalName(Case.Kind)))
        << Case.What << ": " << Facts.Reason;
    EXPECT_EQ(Facts.Undecided, Case.Undecided) << Case.What;
    EXPECT_EQ(Facts.Reason.empty(), Case.Kind == REFUSAL::NONE) << Case.What;
    // The kind never changes the answer: a match only when nothing was refused.
    EXPECT_EQ(Status == EFI_SUCCESS,
              Case.Kind == REFUSAL::NONE || (Case.Operation == CRYPTO_OP_CHECK_DBX && Case.Undecided))
        << Case.What;
    EXPECT_EQ(Facts.SignedDigest.empty(), Case.Kind != REFUSAL::DIGEST_MISMATCH) << Case.What;
    if (Case.Kind == REFUSAL::DIGEST_MISMATCH) {
      EXPECT_EQ(Facts.SignedDigest, Digest) << Case.What;
    }
  }
}

// The words each kind is known by (the tool prints them and its JSON carries them): one set of
// words per kind, and a value outside the kinds reads as an internal error.
TEST(RefusalName, EachKindHasWordsOfItsOwn) {
  const std::pair<REFUSAL, const char*> Names[] = {
      {REFUSAL::NONE, "none"},
      {REFUSAL::DIGEST_MISMATCH, "digest mismatch"},
      {REFUSAL::CHAIN_NOT_FOUND, "chain not found"},
      {REFUSAL::WEAK_LINK_DIGEST, "weak link digest"},
      {REFUSAL::NOT_CA_ISSUER, "not a CA issuer"},
      {REFUSAL::LINK_UNCHECKED, "link not checkable"},
      {REFUSAL::MALFORMED, "malformed"},
      {REFUSAL::CONTENT_TYPE, "content type"},
      {REFUSAL::SIGNATURE_INVALID, "signature invalid"},
      {REFUSAL::UNSUPPORTED_ALGORITHM, "unsupported algorithm"},
      {REFUSAL::NO_TIME_STAMP, "no time stamp"},
      {REFUSAL::TIME_STAMP_INVALID, "time stamp invalid"},
      {REFUSAL::ENTRY_UNUSABLE, "entry unusable"},
      {REFUSAL::ENTRY_KIND, "entry kind"},
      {REFUSAL::OUT_OF_RESOURCES, "out of resources"},
      {REFUSAL::INVALID_REQUEST, "invalid request"},
      {REFUSAL::INTERNAL, "internal error"},
  };
  std::set<std::string> Seen;
  for (const auto& [Kind, Name] : Names) {
    EXPECT_STREQ(host::RefusalName(Kind), Name) << static_cast<int>(Kind);
    EXPECT_TRUE(Seen.insert(Name).second) << Name;
  }
  EXPECT_EQ(static_cast<size_t>(REFUSAL::INTERNAL) + 1, std::size(Names)) << "a kind without its row";
  EXPECT_STREQ(host::RefusalName(static_cast<REFUSAL>(200)), "internal error");
}

// A call after a refusal starts clean: a match leaves no kind behind from the call before.
TEST_F(RefusalKind, AMatchClearsTheLastRefusal) {
  BYTES Sig = Signature("osslsigncode-sha256.efi");
  BYTES Changed = fixtures::ImageDigest(256);
  Changed[0] ^= 0x80;
  ASSERT_EQ(Check(Sig, CRYPTO_OP_CHECK_DB, Read("root.der"), Changed), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(Service.LastRefusal().Kind, REFUSAL::DIGEST_MISMATCH);
  UINT8 Index = 0;
  ASSERT_EQ(DigestAlgorithm(Sig, &Index), EFI_SUCCESS);
  EXPECT_EQ(Service.LastRefusal().Kind, REFUSAL::NONE);
  EXPECT_TRUE(Service.LastRefusal().SignedDigest.empty());
}

// The recorder keeps each call's facts, as the service gave them, beside the call.
TEST(RecordedRefusal, TheRecorderKeepsEachCallsKind) {
  host::Platform Platform;
  host::RecordedCryptoService Recorded(Platform);
  CRYPTO_SERVICE_PROTOCOL* P = Recorded.Recorder().Protocol();
  BYTES Sig = Signature("osslsigncode-sha256.efi");
  BYTES Root = Read("root.der"), Other = Read("other.der");
  BYTES Changed = fixtures::ImageDigest(256);
  Changed[31] ^= 0x01;
  for (const BYTES* Entry : {&Root, &Other}) {
    VOID* Out = Changed.data();
    UINTN OutSize = Changed.size();
    (void)P->SignatureOperation(P, Sig.data(), Sig.size(), Entry->data(), Entry->size(), &Out, &OutSize,
                                CRYPTO_OP_CHECK_DB, CryptoEntryOptions(CRYPTO_ENTRY_X509));
  }
  BYTES Right = fixtures::ImageDigest(256);
  VOID* Out = Right.data();
  UINTN OutSize = Right.size();
  (void)P->SignatureOperation(P, Sig.data(), Sig.size(), Other.data(), Other.size(), &Out, &OutSize, CRYPTO_OP_CHECK_DB,
                              CryptoEntryOptions(CRYPTO_ENTRY_X509));
  const auto& Calls = Recorded.Recorder().SignatureCalls();
  ASSERT_EQ(Calls.size(), 3u);
  for (size_t I = 0; I < 2; I++) {
    EXPECT_EQ(Calls[I].Refusal.Kind, REFUSAL::DIGEST_MISMATCH) << I;
    EXPECT_EQ(Calls[I].Refusal.SignedDigest, fixtures::ImageDigest(256)) << I;
    EXPECT_EQ(Calls[I].Digest, Changed) << I;
  }
  EXPECT_EQ(Calls[2].Refusal.Kind, REFUSAL::CHAIN_NOT_FOUND);
  EXPECT_TRUE(Calls[2].Refusal.SignedDigest.empty());
}

}  // namespace
