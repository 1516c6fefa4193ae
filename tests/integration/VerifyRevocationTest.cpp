// Whole boots of revocations "dbx" must always hold: a "db" root or intermediate the signature
// does not carry, revoked by its certificate digest; image digests of every type the driver can
// compute; the signer's RSA key; a time stamp whose own authority "dbx" forbids; certificate-
// digest lists of the wrong entry size; and a signer issued by a certificate that is no CA. Each
// refusal has its control beside it: the same boot without the forbidding entry admits.
#include <algorithm>

#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

struct ROW {
  const char* Name;
  std::vector<const char*> Db;
  std::vector<const char*> Dbt;
  const char* Image;
  std::vector<const char*> Forbidding;  // added to the control's "dbx"
  uint32_t Action;                      // of the refusal record
  unsigned RecordBits;                  // the image digest the refusal record carries
};
void PrintTo(const ROW& Row, std::ostream* Out) { *Out << Row.Name; }

Bytes Files(const std::vector<const char*>& Names) {
  Bytes Out;
  for (const char* Name : Names) Out = Join({Out, Fixture(Name)});
  return Out;
}

const ROW ROWS[] = {
    // The signature carries leaf + inter; "db" holds the root, "dbx" the root's digest.
    {"RootSha256Digest", {"root.esl"}, {}, "sha256.efi", {"root-tbs-sha256.esl"}, ACTION_SIG_FAILED, 256},
    {"RootSha384Digest", {"root.esl"}, {}, "sha256.efi", {"root-tbs-sha384.esl"}, ACTION_SIG_FAILED, 256},
    {"RootSha512Digest", {"root.esl"}, {}, "sha512.efi", {"root-tbs-sha512.esl"}, ACTION_SIG_FAILED, 512},
    // The signature carries the leaf alone; "db" holds the intermediate.
    {"IntermediateDigest", {"inter.esl"}, {}, "leaf-only.efi", {"inter-tbs-sha256.esl"}, ACTION_SIG_FAILED, 256},
    // "dbt" holds the time-stamping root, but the time stamp (2019-06-01) is after nothing: the
    // revocation is of the root "db" accepted through, dated 2020-01-01, and this stamp is from
    // 2021-06-01.
    {"RootDigestAfterTheTimeStamp",
     {"root.esl"},
     {"tsaroot.esl"},
     "ts-20210601.efi",
     {"root-tbs-sha256.esl"},
     ACTION_SIG_FAILED,
     256},
    // Image digests of the types "db" never admits by, and the signer's public key.
    {"Sha1ImageDigest", {"root.esl"}, {}, "sha1.efi", {"image-sha1.esl"}, ACTION_SIG_FOUND, 1},
    {"Sha1ImageDigestOfASha256Signature", {"root.esl"}, {}, "sha256.efi", {"image-sha1.esl"}, ACTION_SIG_FOUND, 1},
    {"Sha224ImageDigest", {"root.esl"}, {}, "sha256.efi", {"image-sha224.esl"}, ACTION_SIG_FOUND, 224},
    {"Sha1DigestOfAnImageDbAdmitsByDigest",
     {"image-sha256.esl"},
     {},
     "image.efi",
     {"image-sha1.esl"},
     ACTION_SIG_FOUND,
     1},
    {"SignersRsa2048Key", {"root.esl"}, {}, "sha256.efi", {"leaf-rsa2048.esl"}, ACTION_SIG_FAILED, 256},
    // "db" holds the signer itself; its link to inter is signed over MD4, which the crypto
    // service cannot check: the link carries no trust and cannot rule inter's revocation out.
    {"IssuerBeyondALinkThatCannotBeChecked",
     {"md4signer.esl"},
     {},
     "md4-link.efi",
     {"inter.esl"},
     ACTION_SIG_FAILED,
     256},
    // The leaf's revocation (2020-01-01) gives way to the 2019-06-01 time stamp only while
    // "dbx" forbids nothing of the time stamp's own chain.
    {"TimeStampAuthorityCertificate",
     {"root.esl"},
     {"tsaroot.esl"},
     "ts-20190601.efi",
     {"tsa.esl"},
     ACTION_SIG_FAILED,
     256},
    {"TimeStampAuthorityDigestRevokedEarlier",
     {"root.esl"},
     {"tsaroot.esl"},
     "ts-20190601.efi",
     {"tsa-tbs-sha256.esl"},
     ACTION_SIG_FAILED,
     256},
    {"TimeStampRootDigest",
     {"root.esl"},
     {"tsaroot.esl"},
     "ts-20190601.efi",
     {"tsaroot-tbs-sha512.esl"},
     ACTION_SIG_FAILED,
     256},
    {"TimeStampRootCertificate",
     {"root.esl"},
     {"tsaroot.esl"},
     "ts-20190601.efi",
     {"tsaroot.esl"},
     ACTION_SIG_FAILED,
     256},
};

class VerifyDbxHolds : public VerifyScenario, public ::testing::WithParamInterface<ROW> {};

TEST_P(VerifyDbxHolds, RefusedAndItsControlAdmitted) {
  const ROW& Row = GetParam();
  // The time-stamp rows revoke the leaf too, so that only the time stamp can admit.
  const bool TimeStamped = !Row.Dbt.empty() && std::string(Row.Image) == "ts-20190601.efi";
  const Bytes Control =
      TimeStamped ? Join({Fixture("other.esl"), Fixture("leaf-tbs-sha256.esl")}) : Fixture("other.esl");
  SetDb(Files(Row.Db));
  if (!Row.Dbt.empty()) SetDbt(Files(Row.Dbt));
  SetDbx(Control);
  Boot();
  if (std::string(Row.Name) == "RootDigestAfterTheTimeStamp") {
    // Its control: the same revocation, the image stamped before it.
    SetDbx(Join({Control, Files(Row.Forbidding)}));
    EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_SUCCESS);
  } else {
    EXPECT_EQ(Verify(Fixture(Row.Image)), EFI_SUCCESS);
  }
  EXPECT_TRUE(Records().empty());

  SetDbx(Join({Control, Files(Row.Forbidding)}));
  EXPECT_EQ(Verify(Fixture(Row.Image)), EFI_ACCESS_DENIED);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0], Refusal(Row.Action, DigestRecord(Row.RecordBits)));
}
INSTANTIATE_TEST_SUITE_P(Rows, VerifyDbxHolds, ::testing::ValuesIn(ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The accepting "db" certificate is asked about as such: the recorder shows the root's entry
// handed to the service beside the "dbx" entry that names it.
class VerifyDbxHoldsBoot : public VerifyScenario {};

TEST_F(VerifyDbxHoldsBoot, TheAcceptingRootIsAskedAboutByDbx) {
  SetDb(Fixture("root.esl"));
  SetDbx(Fixture("root-tbs-sha256.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  auto Asked = Crypto().CallsOf(CRYPTO_OP_CHECK_DBX_ANCHOR);
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0].Anchor, Fixture("root.der"));
  EXPECT_EQ(Asked[0].TrustedData, RevokedAt(HexFixture("root.tbs.sha256.hex"), 2020, 1, 1));
  EXPECT_EQ(Asked[0].Options, CryptoEntryOptions(CRYPTO_ENTRY_X509_SHA256));
  EXPECT_EQ(Asked[0].Status, EFI_SUCCESS);
}

// A certificate digest in "db" or "dbt" accepts as the certificate would, and keeps no
// certificate to ask "dbx" about: "db" holding the leaf's digest admits the image it signed;
// "dbt" holding the time-stamping authority's digest gives the 2019 time stamp its exception
// from the leaf's 2020 revocation. The controls: "dbx" naming the leaf, or the time stamp's
// signer, refuses the same image.
TEST_F(VerifyDbxHoldsBoot, CertificateDigestsInDbAndDbtAcceptLikeTheirCertificates) {
  SetDb(Fixture("leaf-tbs-sha256.esl"));
  SetDbx(Fixture("other.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DBX_ANCHOR).empty()) << "no certificate kept from \"db\"";
  EXPECT_TRUE(Records().empty());
  SetDbx(Join({Fixture("other.esl"), Fixture("leaf.esl")}));
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0], Refusal(ACTION_SIG_FAILED, DigestRecord(256)));

  SetDb(Fixture("root.esl"));
  SetDbt(Fixture("tsa-tbs-sha256.esl"));
  SetDbx(Join({Fixture("other.esl"), Fixture("leaf-tbs-sha256.esl")}));
  const size_t Asked = Crypto().CallsOf(CRYPTO_OP_CHECK_DBX_ANCHOR).size();
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_SUCCESS);
  auto Anchors = Crypto().CallsOf(CRYPTO_OP_CHECK_DBX_ANCHOR);
  ASSERT_GT(Anchors.size(), Asked);
  for (size_t Call = Asked; Call < Anchors.size(); Call++)
    EXPECT_EQ(Anchors[Call].Anchor, Fixture("root.der")) << "only the \"db\" root is asked about";
  EXPECT_EQ(Records().size(), 1u);
  SetDbx(Join({Fixture("other.esl"), Fixture("leaf-tbs-sha256.esl"), Fixture("tsa.esl")}));
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().size(), 1u) << "the same image digest on the same path: a repeat of the first record";
}

// Certificate-digest lists whose entries are not exactly owner + digest + EFI_TIME are malformed,
// and a malformed "dbx" list refuses every image; in "db" such a list accepts nothing.
struct SIZE_ROW {
  const char* Name;
  EFI_GUID Type;
  size_t DataSize;  // of each entry, after its owner
};
void PrintTo(const SIZE_ROW& Row, std::ostream* Out) { *Out << Row.Name; }
const SIZE_ROW SIZE_ROWS[] = {
    {"Sha256Of64Bytes", EFI_CERT_X509_SHA256_GUID, 64},
    {"Sha256Of80Bytes", EFI_CERT_X509_SHA256_GUID, 80},
    {"Sha384Of80Bytes", EFI_CERT_X509_SHA384_GUID, 80},
    {"Sha256Of49Bytes", EFI_CERT_X509_SHA256_GUID, 49},
};
class VerifyCertificateDigestSize : public VerifyScenario, public ::testing::WithParamInterface<SIZE_ROW> {};

TEST_P(VerifyCertificateDigestSize, MakesTheListMalformed) {
  // An unrelated revocation entry (it names nothing), zero-padded or cut to the row's size: the
  // size alone refuses.
  Bytes Entry = RevokedAt(Bytes(32, 0x5A), 2020, 1, 1);
  Entry.resize(GetParam().DataSize, 0);
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  SetDbx(Fixture("other.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);

  SetDbx(Join({Fixture("other.esl"), SignatureList(GetParam().Type, {Entry})}));
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[0], Refusal(ACTION_SIG_FAILED, DigestRecord(256)));
  EXPECT_EQ(Records()[1], Refusal(ACTION_SIG_FOUND, DigestRecord(1)));
}
INSTANTIATE_TEST_SUITE_P(Sizes, VerifyCertificateDigestSize, ::testing::ValuesIn(SIZE_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A signer issued by the code-signing leaf (basicConstraints cA FALSE) does not chain through
// the root, as osslsigncode and sbverify agree; the same image signed by the leaf itself does.
TEST_F(VerifyDbxHoldsBoot, ASignerIssuedByANonCaIsRefused) {
  SetDb(Fixture("root.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("leaf-issued.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_NOT_FOUND, DigestRecord(512))});
  // "db" holding the leaf itself accepts what the leaf signed, not what it issued.
  SetDb(Fixture("leaf.esl"));
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("leaf-issued.efi")), EFI_ACCESS_DENIED);
}

}  // namespace

namespace {

using namespace verifyscenario;

// "db" keeps its digest types: SHA-1 and SHA-224 digests in "db" admit nothing, even when "dbx"
// holds lists of those types (so that the loop computes them). The SHA-256 digest admits.
TEST_F(VerifyDbxHoldsBoot, DbAdmitsByItsOwnDigestTypesOnly) {
  SetDbx(Join(
      {SignatureList(EFI_CERT_SHA1_GUID, {Bytes(20, 0x5A)}), SignatureList(EFI_CERT_SHA224_GUID, {Bytes(28, 0x5A)})}));
  SetDb(Join({Fixture("image-sha1.esl"), Fixture("image-sha224.esl")}));
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED, DigestRecord(512))});
  SetDb(Fixture("image-sha256.esl"));
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
}

// Audit mode records the loop's "db" steps (SHA-256, SHA-384, SHA-512) only; a SHA-1 catch shows
// in the action of each of them (the refusal repeats the last one, so it adds no record).
TEST_F(VerifyDbxHoldsBoot, AuditRecordsTheDbStepsOfTheLoop) {
  SetAuditMode(1);
  SetDb(Fixture("image-sha256.esl"));
  SetDbx(Fixture("image-sha1.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS) << "audit mode admits";
  const uint32_t Found = ACTION_SIG_FOUND | ACTION_INITIALIZED;
  EXPECT_EQ(Records(), (std::vector{Refusal(Found, DigestRecord(256)), Refusal(Found, DigestRecord(384)),
                                    Refusal(Found, DigestRecord(512))}));
}

// A signed image whose signature "db" does not accept, with a SHA-1 list in "dbx": the SHA-1 step
// runs first, and the SHA-256 step records the signature's own digest again, not the SHA-1 one.
TEST_F(VerifyDbxHoldsBoot, AuditRecordsTheSignaturesDigestAfterASha1Step) {
  SetAuditMode(1);
  SetDb(Fixture("other.esl"));
  SetDbx(SignatureList(EFI_CERT_SHA1_GUID, {Bytes(20, 0x5A)}));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS) << "audit mode admits";
  auto Carrying = [&](unsigned Bits) {
    auto Got = Records();
    return std::count_if(Got.begin(), Got.end(), [&](const auto& R) { return R.Signature == DigestRecord(Bits); });
  };
  EXPECT_EQ(Carrying(256), 1);
  EXPECT_EQ(Carrying(384), 1);
  EXPECT_EQ(Carrying(1), 0) << "the SHA-1 step is no db step";
}

}  // namespace

namespace {

using namespace verifyscenario;

// Inside a time-stamp chain too an issuer must be a CA: the leaf's revocation (2020-01-01) gives
// way to tsa's 2019-06-01 time stamp, not to the same time stamp by a TSA that tsa issued.
TEST_F(VerifyDbxHoldsBoot, ATimeStampByAnAuthorityANonCaIssuedIsNoException) {
  SetDb(Fixture("root.esl"));
  SetDbt(Fixture("tsaroot.esl"));
  SetDbx(Fixture("leaf-tbs-sha256.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("ts-tsaissued-20190601.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(256))});
  // Without the revocation the signature stands on its own.
  SetDbx(Fixture("other.esl"));
  EXPECT_EQ(Verify(Fixture("ts-tsaissued-20190601.efi")), EFI_SUCCESS);
}

}  // namespace
