// Time stamps that are sound in every part but one, each beside its control (the same edit
// that leaves the part sound): a time-stamping authority whose extensions do not parse, a token
// whose content is named as something other than TSTInfo, and countersignatures that do not
// decode or carry no signing time. Each is asked as "dbt" (never accepted) and as the time-stamp
// question of "dbx" (never ruled out), and must be refused for its own reason.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::By;
using fixtures::BYTES;
using fixtures::Read;
using host::REFUSAL;

constexpr const char* IMAGE = "osslsigncode-sha256.efi";
constexpr UINTN TOKEN_TIME = 1700003600;  // the time of By("tsa")

// The image's signature with one more unauthenticated attribute (Oid, a SEQUENCE) and the
// certificate Carried among the signature's own.
BYTES WithTimeStamp(const char* Oid, const BYTES& Sequence, const char* Carried) {
  fixtures::PKCS7_OWNED P7 = fixtures::Decode(fixtures::Signature(IMAGE));
  fixtures::AddUnauthenticated(fixtures::SignerOf(P7.get()), Oid, Sequence);
  fixtures::AddCertificate(P7.get(), fixtures::Certificate(Carried).get());
  return fixtures::EncodeWith(i2d_PKCS7, P7.get());
}

// A countersignature by the TSA over the image's signature value, changed by Edit and signed
// again with the TSA's key.
BYTES CounterSignature(const std::function<void(PKCS7_SIGNER_INFO*)>& Edit) {
  fixtures::PKCS7_OWNED P7 = fixtures::Decode(fixtures::Signature(IMAGE));
  const BYTES Made = fixtures::MakeCounterSignature(fixtures::SignatureValue(fixtures::SignerOf(P7.get())), By("tsa"));
  const unsigned char* Cursor = Made.data();
  fixtures::OWNED<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free> Counter(
      d2i_PKCS7_SIGNER_INFO(nullptr, &Cursor, static_cast<long>(Made.size())));
  fixtures::Require(Counter != nullptr, "decoding the countersignature");
  Edit(Counter.get());
  fixtures::Resign(Counter.get(), fixtures::Key("tsa").get());
  return fixtures::EncodeWith(i2d_PKCS7_SIGNER_INFO, Counter.get());
}

void DropAttribute(PKCS7_SIGNER_INFO* Info, int Nid) {
  for (int I = 0; I < sk_X509_ATTRIBUTE_num(Info->auth_attr); I++) {
    if (OBJ_obj2nid(X509_ATTRIBUTE_get0_object(sk_X509_ATTRIBUTE_value(Info->auth_attr, I))) == Nid) {
      X509_ATTRIBUTE_free(sk_X509_ATTRIBUTE_delete(Info->auth_attr, I));
      return;
    }
  }
  throw std::runtime_error("attribute not found");
}

// The image's signature time-stamped by a token of the TSA, the token changed by Edit (its
// SignerInfo and TSTInfo left as signed).
BYTES WithEditedToken(const std::function<void(PKCS7*)>& Edit) {
  fixtures::PKCS7_OWNED P7 = fixtures::Decode(fixtures::TimeStamped(IMAGE, {By("tsa")}));
  // The token attribute (1.3.6.1.4.1.311.3.3.1) has no OpenSSL NID, and is the only one.
  X509_ATTRIBUTE* Attribute = fixtures::FindAttribute(fixtures::SignerOf(P7.get())->unauth_attr, NID_undef);
  ASN1_STRING* Sequence = X509_ATTRIBUTE_get0_type(Attribute, 0)->value.sequence;
  fixtures::PKCS7_OWNED Token = fixtures::Decode(BYTES(Sequence->data, Sequence->data + Sequence->length));
  Edit(Token.get());
  const BYTES Encoded = fixtures::EncodeWith(i2d_PKCS7, Token.get());
  fixtures::Require(ASN1_STRING_set(Sequence, Encoded.data(), static_cast<int>(Encoded.size())) == 1, "token");
  return fixtures::EncodeWith(i2d_PKCS7, P7.get());
}

void NameTokenContent(PKCS7* Token, const char* Oid) {
  ASN1_OBJECT* Type = OBJ_txt2obj(Oid, 1);
  fixtures::Require(Type != nullptr, "content type");
  ASN1_OBJECT_free(Token->d.sign->contents->type);
  Token->d.sign->contents->type = Type;
}

// The TSA's certificate issued again by its root for the same key, issuer and serial number
// (so the token's SignerInfo names it), with timeStamping and the extensions Extra after it;
// it takes the place of the TSA's certificate inside the token.
void ReissueTokenSigner(PKCS7* Token, const std::vector<std::pair<int, const char*>>& Extra) {
  fixtures::X509_OWNED Tsa = fixtures::Certificate("tsa");
  fixtures::X509_OWNED Root = fixtures::Certificate("tsaroot");
  fixtures::X509_OWNED Out(X509_new());
  fixtures::Require(Out && X509_set_version(Out.get(), 2) == 1 &&
                        X509_set_serialNumber(Out.get(), X509_get_serialNumber(Tsa.get())) == 1 &&
                        X509_set_subject_name(Out.get(), X509_get_subject_name(Tsa.get())) == 1 &&
                        X509_set_issuer_name(Out.get(), X509_get_subject_name(Root.get())) == 1 &&
                        X509_set_pubkey(Out.get(), X509_get0_pubkey(Tsa.get())) == 1,
                    "the certificate's fields");
  X509_gmtime_adj(X509_getm_notBefore(Out.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(Out.get()), 3600);
  std::vector<std::pair<int, const char*>> Extensions = {{NID_ext_key_usage, "critical,timeStamping"}};
  Extensions.insert(Extensions.end(), Extra.begin(), Extra.end());
  X509V3_CTX Context;
  X509V3_set_ctx(&Context, Root.get(), Out.get(), nullptr, nullptr, 0);
  for (auto [Nid, Value] : Extensions) {
    X509_EXTENSION* Extension = X509V3_EXT_conf_nid(nullptr, &Context, Nid, Value);
    fixtures::Require(Extension != nullptr && X509_add_ext(Out.get(), Extension, -1) == 1, "an extension");
    X509_EXTENSION_free(Extension);
  }
  fixtures::Require(X509_sign(Out.get(), fixtures::Key("tsaroot").get(), EVP_sha256()) > 0, "signing");
  STACK_OF(X509)* Certificates = Token->d.sign->cert;
  for (int I = 0; I < sk_X509_num(Certificates); I++) {
    X509* Carried = sk_X509_value(Certificates, I);
    if (X509_cmp(Carried, Tsa.get()) == 0) {
      sk_X509_set(Certificates, I, Out.release());  // answers the new value, not the old
      X509_free(Carried);
      ERR_clear_error();
      return;
    }
  }
  throw std::runtime_error("the token does not carry the TSA's certificate");
}

class TimeStampForms : public fixtures::ServiceTest {};

TEST_F(TimeStampForms, EachBrokenPartRefusesForItsOwnReason) {
  const BYTES NoSignerInfo = {0x30, 0x03, 0x02, 0x01, 0x01};
  const struct {
    const char* What;
    BYTES Sig;
    REFUSAL Kind;        // NONE: accepted by the TSA root at TOKEN_TIME
    const char* Reason;  // what the refusal says
    bool Doubted;        // the "dbx" question cannot rule the time stamp's chain out
  } Cases[] = {
      {"control: the token's signer issued again with timeStamping only",
       WithEditedToken([](PKCS7* Token) { ReissueTokenSigner(Token, {}); }), REFUSAL::NONE, "", false},
      {"the token's signer carries basicConstraints twice", WithEditedToken([](PKCS7* Token) {
         ReissueTokenSigner(Token, {{NID_basic_constraints, "CA:FALSE"}, {NID_basic_constraints, "CA:FALSE"}});
       }),
       // Only acceptance asks for a time-stamping authority: its chain is read all the same.
       REFUSAL::MALFORMED, "time-stamp signer's extensions do not parse", false},
      {"control: the token's content named TSTInfo anew",
       WithEditedToken([](PKCS7* Token) { NameTokenContent(Token, "1.2.840.113549.1.9.16.1.4"); }), REFUSAL::NONE, "",
       false},
      {"the token's content named SpcIndirectDataContent (its SignerInfo still says TSTInfo)",
       WithEditedToken([](PKCS7* Token) { NameTokenContent(Token, "1.3.6.1.4.1.311.2.1.4"); }), REFUSAL::MALFORMED,
       "time stamp token does not hold TSTInfo", true},
      {"control: a countersignature signed again as it was",
       WithTimeStamp(fixtures::OID_COUNTER_SIGNATURE, CounterSignature([](PKCS7_SIGNER_INFO*) {}), "tsa"),
       REFUSAL::NONE, "", false},
      {"a countersignature without signingTime",
       WithTimeStamp(fixtures::OID_COUNTER_SIGNATURE,
                     CounterSignature([](PKCS7_SIGNER_INFO* Info) { DropAttribute(Info, NID_pkcs9_signingTime); }),
                     "tsa"),
       REFUSAL::MALFORMED, "countersignature has no signing time", true},
      {"a countersignature whose signingTime is an INTEGER",
       [] {
         fixtures::TOKEN Counter = By("tsa");
         Counter.TimeAsInteger = true;
         return fixtures::TimeStamped(IMAGE, {}, {Counter});
       }(),
       REFUSAL::MALFORMED, "countersignature has no signing time", true},
      {"a countersignature that is no SignerInfo", WithTimeStamp(fixtures::OID_COUNTER_SIGNATURE, NoSignerInfo, "tsa"),
       REFUSAL::MALFORMED, "countersignature is malformed", true},
  };
  for (const auto& Case : Cases) {
    const bool Accepted = Case.Kind == REFUSAL::NONE;
    UINTN Time = 0;
    EXPECT_EQ(Check(Case.Sig, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, &Time),
              Accepted ? EFI_SUCCESS : EFI_SECURITY_VIOLATION)
        << Case.What << ": " << Service.LastFailure();
    EXPECT_EQ(Service.LastRefusal().Kind, Case.Kind) << Case.What;
    EXPECT_EQ(Service.LastRefusal().Reason, Case.Reason) << Case.What;
    EXPECT_EQ(Time, Accepted ? TOKEN_TIME : 0) << Case.What;
    // "dbx" asked about the time stamp's chain: an unrelated entry rules out only a chain it
    // can read.
    EXPECT_EQ(Check(Case.Sig, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Read("other.der"), {}),
              Case.Doubted ? EFI_SUCCESS : EFI_NOT_FOUND)
        << Case.What;
    EXPECT_EQ(Service.LastUndecidable(), Case.Doubted ? Case.Reason : "") << Case.What;
  }
}

// Asked whether a "dbx" entry reaches a time stamp's signer, a path through a TSA that is no CA
// leaves it in doubt, and the answer says so; the token's signer itself is caught outright, and
// an unrelated entry is not.
TEST_F(TimeStampForms, ADoubtfulTimeStampPathSaysWhy) {
  fixtures::TOKEN Issued = By("tsaissued");
  Issued.Carried = {"tsa"};
  const BYTES Sig = fixtures::TimeStamped(IMAGE, {Issued});
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Read("tsaroot.der"), {}), EFI_SUCCESS);
  EXPECT_NE(Service.LastUndecidable().find("not a CA"), std::string::npos) << Service.LastUndecidable();
  EXPECT_EQ(Service.LastRefusal().Kind, REFUSAL::NOT_CA_ISSUER);
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Read("tsaissued.der"), {}), EFI_SUCCESS);
  EXPECT_EQ(Service.LastUndecidable(), "");
  EXPECT_EQ(Check(Sig, CRYPTO_OP_CHECK_DBX_TIME_STAMP, Read("other.der"), {}), EFI_NOT_FOUND);
  EXPECT_EQ(Service.LastUndecidable(), "");
}

}  // namespace
