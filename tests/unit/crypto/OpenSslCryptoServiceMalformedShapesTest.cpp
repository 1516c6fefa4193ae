// A signature or an accepting certificate malformed in one place is refused for that place: the
// reason names the outer element, the kind of structure inside it or the SpcIndirectDataContent,
// never a fault found further on (which is what reading on past the first fault would report).
// Each shape is asked for its digest algorithm (the signature alone) and as "dbx" (caught,
// undecided), beside the same edit that leaves the signature sound.
#include <gtest/gtest.h>

#include <string>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::BYTES;
using fixtures::Read;

constexpr const char* IMAGE = "osslsigncode-sha256.efi";

// A DER element of Tag around Body.
BYTES Element(uint8_t Tag, const BYTES& Body) {
  BYTES Out{Tag};
  if (Body.size() < 0x80) {
    Out.push_back(static_cast<uint8_t>(Body.size()));
  } else {
    BYTES Length;
    for (size_t Rest = Body.size(); Rest != 0; Rest >>= 8) Length.insert(Length.begin(), static_cast<uint8_t>(Rest));
    Out.push_back(static_cast<uint8_t>(0x80 | Length.size()));
    Out.insert(Out.end(), Length.begin(), Length.end());
  }
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// The image's signature with its SpcIndirectDataContent rebuilt from its first Keep elements
// (data, messageDigest), not signed again: the content is read before any signature check.
BYTES SpcIndirectDataKeeping(size_t Keep) {
  return fixtures::Edited(
      IMAGE,
      [&](PKCS7* P7, PKCS7_SIGNER_INFO*) {
        ASN1_STRING* Content = P7->d.sign->contents->d.other->value.sequence;
        const BYTES Whole(Content->data, Content->data + Content->length);
        const size_t Header = Whole[1] & 0x80 ? 2 + (Whole[1] & 0x7F) : 2;
        BYTES Rest(Whole.begin() + static_cast<long>(Header), Whole.end());
        BYTES Body;
        for (size_t I = 0; I < Keep; I++) {
          const size_t Length = fixtures::ElementLength(Rest);
          Body.insert(Body.end(), Rest.begin(), Rest.begin() + static_cast<long>(Length));
          Rest.erase(Rest.begin(), Rest.begin() + static_cast<long>(Length));
        }
        fixtures::Require(Rest.empty() == (Keep == 2), "SpcIndirectDataContent holds two elements");
        const BYTES Rebuilt = Element(0x30, Body);
        fixtures::Require(ASN1_STRING_set(Content, Rebuilt.data(), static_cast<int>(Rebuilt.size())) == 1, "content");
      },
      "leaf", false);
}

class MalformedShapes : public fixtures::ServiceTest {};

TEST_F(MalformedShapes, EachIsRefusedForItsFirstFault) {
  BYTES Sig = fixtures::Signature(IMAGE);
  Sig.resize(fixtures::ElementLength(Sig));
  BYTES AsSet = Sig;
  AsSet[0] = 0x31;
  const char* NOT_SEQUENCE = "signature is not a DER SEQUENCE";
  const char* NEITHER = "signature is neither a ContentInfo nor a SignedData";
  const struct {
    const char* What;
    BYTES Sig;
    const char* Reason;  // "" when sound
  } Cases[] = {
      {"control: the signature as signed", Sig, ""},
      {"the ContentInfo tagged as a SET", AsSet, NOT_SEQUENCE},
      {"a SEQUENCE of indefinite length", {0x30, 0x80, 0x06, 0x00, 0x00, 0x00}, NOT_SEQUENCE},
      {"a certificate: a SEQUENCE that starts with a SEQUENCE", Read("leaf.der"), NEITHER},
      {"an empty SEQUENCE", {0x30, 0x00}, NEITHER},
      {"control: SpcIndirectDataContent rebuilt whole", SpcIndirectDataKeeping(2), ""},
      {"SpcIndirectDataContent without its messageDigest", SpcIndirectDataKeeping(1),
       "SpcIndirectDataContent is malformed"},
  };
  for (const auto& Case : Cases) {
    const bool Sound = std::string(Case.Reason).empty();
    UINT8 Index = 0xEE;
    EXPECT_EQ(DigestAlgorithm(Case.Sig, &Index), Sound ? EFI_SUCCESS : EFI_SECURITY_VIOLATION) << Case.What;
    EXPECT_EQ(Service.LastFailure(), Case.Reason) << Case.What;
    EXPECT_EQ(Service.LastRefusal().Kind, Sound ? host::REFUSAL::NONE : host::REFUSAL::MALFORMED) << Case.What;
    EXPECT_EQ(Index, Sound ? CRYPTO_DIGEST_SHA256 : 0xEE) << Case.What;
    EXPECT_EQ(Check(Case.Sig, CRYPTO_OP_CHECK_DBX, Read("other.der"), {}), Sound ? EFI_NOT_FOUND : EFI_SUCCESS)
        << Case.What;
    EXPECT_EQ(Service.LastUndecidable(), Case.Reason) << Case.What;
  }
}

// The accepting certificate of CRYPTO_OP_CHECK_DBX_ANCHOR may be as large as INT32_MAX bytes:
// at that size it is still read (a DER certificate is read only as far as its own length says),
// and the bytes said to follow it make it "not given whole"; one byte more is refused unread.
// The certificate at its own size is judged.
TEST_F(MalformedShapes, AnAcceptingCertificateUpToTheLargestSizeIsRead) {
  BYTES Inter = Read("inter.der");
  const BYTES Other = Read("other.der");
  const struct {
    UINTN Size;
    EFI_STATUS Status;
    const char* Why;
  } Cases[] = {
      {Inter.size(), EFI_NOT_FOUND, ""},
      {UINTN{0x7FFFFFFF}, EFI_SUCCESS, "the accepting certificate does not parse"},
      {UINTN{0x80000000}, EFI_SUCCESS, "no accepting certificate"},
  };
  for (const auto& Case : Cases) {
    VOID* Out = Inter.data();
    UINTN Size = Case.Size;
    EXPECT_EQ(Op(fixtures::Signature(IMAGE), CRYPTO_OP_CHECK_DBX_ANCHOR, &Other, &Out, &Size), Case.Status)
        << Case.Size;
    EXPECT_EQ(Service.LastUndecidable(), Case.Why) << Case.Size;
  }
}

}  // namespace
