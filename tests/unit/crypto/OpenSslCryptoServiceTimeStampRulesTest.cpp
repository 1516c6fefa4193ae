// The rules a time stamp must keep for "dbt", RFC 3161 tokens and PKCS#9 countersignatures
// alike: one SignerInfo in a token, a time from 1970 on, a time-stamping authority that may sit
// below intermediates, and every time stamp of a signature sound before any is believed.
#include <gtest/gtest.h>

#include <vector>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::By;
using fixtures::BYTES;
using fixtures::Read;
using fixtures::TOKEN;

class TimeStampRules : public fixtures::ServiceTest {
 protected:
  // The "dbt" answer for Sig with Entry, and the time it gave (0 when refused).
  std::pair<EFI_STATUS, UINTN> Dbt(const BYTES& Sig, const char* Entry) {
    UINTN Time = 0;
    EFI_STATUS Status = Check(Sig, CRYPTO_OP_CHECK_DBT, Read(Entry), {}, &Time);
    return {Status, Status == EFI_SUCCESS ? Time : 0};
  }
};

// A second SignerInfo beside the first, by another sound authority of the same root.
TOKEN Twice(TOKEN Token) {
  Token.SecondSigner = "tsa2";
  Token.Carried = {"tsainter"};
  return Token;
}

TOKEN OverAnotherValue(TOKEN Token) {
  Token.CoverOtherValue = true;
  return Token;
}

TOKEN Carrying(TOKEN Token, std::vector<std::string> Certificates) {
  Token.Carried = std::move(Certificates);
  return Token;
}

TOKEN WithTimeText(TOKEN Token, std::string Text) {
  Token.RawTime = std::move(Text);
  return Token;
}

TOKEN Over(TOKEN Token, BYTES Content) {
  Token.RawTstInfo = std::move(Content);
  return Token;
}

TOKEN TimeAsInteger(TOKEN Token) {
  Token.TimeAsInteger = true;
  return Token;
}

// Seconds from 1970 to 0000-01-15 00:00:00 (proleptic Gregorian): a time in the first months of
// year 0, the one year whose days are counted from the era before.
constexpr int64_t YEAR_0_JANUARY = -62166009600;

TEST_F(TimeStampRules, TokensAndCounterSignaturesByTheirRules) {
  const char* Image = "osslsigncode-sha256.efi";
  const struct {
    const char* What;
    BYTES Sig;
    const char* Entry;
    EFI_STATUS Status;
    UINTN Time;
  } Cases[] = {
      {"token, one SignerInfo", fixtures::TimeStamped(Image, {By("tsa")}), "tsaroot.der", EFI_SUCCESS, 1700003600},
      {"token, two SignerInfos", fixtures::TimeStamped(Image, {Twice(By("tsa"))}), "tsaroot.der",
       EFI_SECURITY_VIOLATION, 0},
      {"token at 1970-01-01 00:00:00", fixtures::TimeStamped(Image, {By("tsa", 0)}), "tsaroot.der", EFI_SUCCESS, 0},
      {"token a second before 1970", fixtures::TimeStamped(Image, {By("tsa", -1)}), "tsaroot.der",
       EFI_SECURITY_VIOLATION, 0},
      {"countersignature at 1970-01-01 00:00:00", fixtures::TimeStamped(Image, {}, {By("tsa", 0)}), "tsaroot.der",
       EFI_SUCCESS, 0},
      {"countersignature a day before 1970", fixtures::TimeStamped(Image, {}, {By("tsa", -86400)}), "tsaroot.der",
       EFI_SECURITY_VIOLATION, 0},
      {"token in January of the year 0", fixtures::TimeStamped(Image, {By("tsa", YEAR_0_JANUARY)}), "tsaroot.der",
       EFI_SECURITY_VIOLATION, 0},
      {"countersignature in January of the year 0 (GeneralizedTime)",
       fixtures::TimeStamped(Image, {}, {By("tsa", YEAR_0_JANUARY)}), "tsaroot.der", EFI_SECURITY_VIOLATION, 0},
      {"countersignature in 2050 (GeneralizedTime)", fixtures::TimeStamped(Image, {}, {By("tsa", 2524608000)}),
       "tsaroot.der", EFI_SUCCESS, 2524608000},
      {"countersignature whose signingTime is an INTEGER",
       fixtures::TimeStamped(Image, {}, {TimeAsInteger(By("tsa", 1700003600))}), "tsaroot.der", EFI_SECURITY_VIOLATION,
       0},
      {"token whose genTime is no time", fixtures::TimeStamped(Image, {WithTimeText(By("tsa"), "2023111X231320Z")}),
       "tsaroot.der", EFI_SECURITY_VIOLATION, 0},
      {"countersignature whose signingTime is no time",
       fixtures::TimeStamped(Image, {}, {WithTimeText(By("tsa"), "23111X231320Z")}), "tsaroot.der",
       EFI_SECURITY_VIOLATION, 0},
      {"token over content that is no TSTInfo",
       fixtures::TimeStamped(Image, {Over(By("tsa"), {0x30, 0x03, 0x02, 0x01, 0x01})}), "tsaroot.der",
       EFI_SECURITY_VIOLATION, 0},
      // A TSA below an intermediate: osslsigncode's token carries both.
      {"TSA chain with an intermediate, by the root", fixtures::Signature("tsa-intermediate.efi"), "tsaroot.der",
       EFI_SUCCESS, 1700003600},
      {"TSA chain with an intermediate, by it", fixtures::Signature("tsa-intermediate.efi"), "tsainter.der",
       EFI_SUCCESS, 1700003600},
      {"TSA chain with an intermediate, by the TSA", fixtures::Signature("tsa-intermediate.efi"), "tsa2.der",
       EFI_SUCCESS, 1700003600},
      {"TSA chain with an intermediate, by another root", fixtures::Signature("tsa-intermediate.efi"), "root.der",
       EFI_NOT_FOUND, 0},
      {"TSA below an intermediate the token does not carry", fixtures::TimeStamped(Image, {By("tsa2")}), "tsaroot.der",
       EFI_NOT_FOUND, 0},
      {"the same, by the intermediate", fixtures::TimeStamped(Image, {By("tsa2")}), "tsainter.der", EFI_SUCCESS,
       1700003600},
      {"the same, the intermediate carried", fixtures::TimeStamped(Image, {Carrying(By("tsa2"), {"tsainter"})}),
       "tsaroot.der", EFI_SUCCESS, 1700003600},
      // Several time stamps: all must be sound, and the latest of those the entry accepts counts.
      {"two tokens", fixtures::TimeStamped(Image, {By("tsa", 1600000000), By("tsa", 1650000000)}), "tsaroot.der",
       EFI_SUCCESS, 1650000000},
      {"a token and a later countersignature",
       fixtures::TimeStamped(Image, {By("tsa", 1600000000)}, {By("tsa", 1690000000)}), "tsaroot.der", EFI_SUCCESS,
       1690000000},
      {"only the earlier one by this entry",
       fixtures::TimeStamped(Image, {By("tsa", 1600000000), Carrying(By("tsa2", 1690000000), {"tsainter"})}), "tsa.der",
       EFI_SUCCESS, 1600000000},
      {"a sound token and one over another signature",
       fixtures::TimeStamped(Image, {By("tsa", 1600000000), OverAnotherValue(By("tsa", 1500000000))}), "tsaroot.der",
       EFI_SECURITY_VIOLATION, 0},
      {"a sound token and a countersignature by the code signer",
       fixtures::TimeStamped(Image, {By("tsa", 1600000000)}, {By("leaf", 1500000000)}), "tsaroot.der",
       EFI_SECURITY_VIOLATION, 0},
  };
  for (const auto& Case : Cases) {
    auto [Status, Time] = Dbt(Case.Sig, Case.Entry);
    EXPECT_EQ(Status, Case.Status) << Case.What << ": " << Service.LastFailure();
    EXPECT_EQ(Time, Case.Time) << Case.What;
  }
}

// A token whose SignerInfo breaks a rule of its own: its contentType attribute must name
// TSTInfo. (Made by editing an osslsigncode token and signing it again with the TSA key.)
TEST_F(TimeStampRules, TokenContentTypeMustBeTstInfo) {
  for (int ContentType : {NID_id_smime_ct_TSTInfo, NID_pkcs7_data}) {
    BYTES Sig = fixtures::Edited(
        "timestamped.efi",
        [&](PKCS7*, PKCS7_SIGNER_INFO* Info) {
          // The token attribute (1.3.6.1.4.1.311.3.3.1) has no OpenSSL NID, and is the only one.
          X509_ATTRIBUTE* Attribute = fixtures::FindAttribute(Info->unauth_attr, NID_undef);
          ASN1_STRING* Sequence = X509_ATTRIBUTE_get0_type(Attribute, 0)->value.sequence;
          fixtures::PKCS7_OWNED Token = fixtures::Decode(BYTES(Sequence->data, Sequence->data + Sequence->length));
          PKCS7_SIGNER_INFO* TokenSigner = fixtures::SignerOf(Token.get());
          fixtures::Require(PKCS7_add_signed_attribute(TokenSigner, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                                       OBJ_nid2obj(ContentType)) == 1,
                            "contentType");
          fixtures::Resign(TokenSigner, fixtures::Key("tsa").get());
          BYTES Encoded = fixtures::EncodeWith(i2d_PKCS7, Token.get());
          fixtures::Require(ASN1_STRING_set(Sequence, Encoded.data(), static_cast<int>(Encoded.size())) == 1, "token");
        },
        "leaf", false);
    auto [Status, Time] = Dbt(Sig, "tsaroot.der");
    bool Right = ContentType == NID_id_smime_ct_TSTInfo;
    EXPECT_EQ(Status, Right ? EFI_SUCCESS : EFI_SECURITY_VIOLATION) << Service.LastFailure();
    EXPECT_EQ(Time, Right ? 1700003600u : 0u);
  }
}

}  // namespace
