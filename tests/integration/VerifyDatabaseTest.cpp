// "db", "dbx" and "dbt" in whole boots: which entry accepts a signature (and what the signer
// statistics then say), image digests of every size, revocation by certificate, by image
// digest and by certificate digest with its revocation time and the time-stamp exception,
// and lists whose size fields do not add up (a truncated revocation list forbids, a truncated
// "db" only accepts nothing from the cut list).
#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

class VerifyDatabase : public VerifyScenario {
 protected:
  // The "db" call that answered yes, and where its entry lies in Db.
  std::optional<uint32_t> AcceptingEntry(const Bytes& Db) {
    for (const auto& Call : Crypto().CallsOf(CRYPTO_OP_CHECK_DB)) {
      if (Call.Status == EFI_SUCCESS) return host::CryptoRecorder::EntryOffset(Db, Call.TrustedData);
    }
    return std::nullopt;
  }
  // A "dbx" that catches neither fixture: an unrelated certificate, then unrelated digests.
  static Bytes HarmlessDbx() {
    return Join({Fixture("other.esl"), SignatureList(EFI_CERT_SHA256_GUID, {Bytes(32, 0x5A), Bytes(32, 0xA5)})});
  }
  static Bytes Cut(Bytes Data, size_t Count = 1) {
    Data.resize(Data.size() - Count);
    return Data;
  }
};

struct ACCEPT_ROW {
  const char* Name;
  const char* Image;
  const char* Entry;  // the .esl that follows other.esl in "db"
  const char* Der;    // the certificate the entry holds
};

// "db" = other.esl (asked first, refuses) followed by the entry under test.
class VerifyDbEntry : public VerifyDatabase, public ::testing::WithParamInterface<ACCEPT_ROW> {};
void PrintTo(const ACCEPT_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

TEST_P(VerifyDbEntry, AcceptsAndPublishesTheEntry) {
  const ACCEPT_ROW& Row = GetParam();
  Bytes Unrelated = Fixture("other.esl");
  Bytes Db = Join({Unrelated, Fixture(Row.Entry)});
  SetDb(Db);
  Boot();
  EXPECT_EQ(Verify(Fixture(Row.Image)), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
  // The entry starts right after its list's 28-byte header; its list's SignatureSize is the
  // owner GUID plus the certificate.
  const uint32_t Offset = static_cast<uint32_t>(Unrelated.size() + sizeof(EFI_SIGNATURE_LIST));
  EXPECT_EQ(AcceptingEntry(Db), Offset);
  EXPECT_EQ(Statistics(), std::make_pair(Offset, static_cast<uint32_t>(16 + Fixture(Row.Der).size())));
  // The unrelated CA was asked before and said no.
  auto Asked = Crypto().CallsOf(CRYPTO_OP_CHECK_DB);
  ASSERT_GE(Asked.size(), 2u);
  EXPECT_EQ(Asked[0].TrustedData, Fixture("other.der"));
  EXPECT_NE(Asked[0].Status, EFI_SUCCESS);
}

const ACCEPT_ROW ACCEPT_ROWS[] = {
    {"ByLeaf", "sha256.efi", "leaf.esl", "leaf.der"},
    {"ByIntermediate", "sha256.efi", "inter.esl", "inter.der"},
    {"ByRoot", "sha256.efi", "root.esl", "root.der"},
    {"Sha384SignatureByRoot", "sha384.efi", "root.esl", "root.der"},
    {"Sha512SignatureByRoot", "sha512.efi", "root.esl", "root.der"},
    {"SbsignUnpaddedEntryByRoot", "sbsign.efi", "root.esl", "root.der"},
    {"EcChainByEcRoot", "ec.efi", "ecroot.esl", "ecroot.der"},
};
INSTANTIATE_TEST_SUITE_P(Db, VerifyDbEntry, ::testing::ValuesIn(ACCEPT_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The lists a key owner hands to SetVariable as .auth files (sign-efi-sig-list): the payload
// after the EFI_VARIABLE_AUTHENTICATION_2 header is what the variable holds.
Bytes AuthPayload(const Bytes& Auth) {
  const size_t Header = sizeof(EFI_TIME) + GetU32(Auth, sizeof(EFI_TIME));
  if (Header > Auth.size() || GetU16(Auth, sizeof(EFI_TIME) + 6) != WIN_CERT_TYPE_EFI_GUID)
    throw std::runtime_error("bad .auth fixture");
  return Bytes(Auth.begin() + Header, Auth.end());
}

TEST_F(VerifyDatabase, ListsFromAuthenticatedVariableFiles) {
  EXPECT_EQ(AuthPayload(Fixture("db-root.auth")), Fixture("root.esl"));
  SetDb(AuthPayload(Fixture("db-root.auth")));
  SetDbx(AuthPayload(Fixture("dbx-image-sha256.auth")));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha384.efi")), EFI_ACCESS_DENIED);  // accepted, then its SHA-256 digest
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FOUND, DigestRecord(256))});
}

TEST_F(VerifyDatabase, UnrelatedCertificateRefuses) {
  SetDb(Join({Fixture("other.esl"), Fixture("otherleaf.esl"), Fixture("ecroot.esl")}));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_NOT_FOUND, DigestRecord(512))});
  // Every entry was asked and none accepted.
  auto Asked = Crypto().CallsOf(CRYPTO_OP_CHECK_DB);
  ASSERT_EQ(Asked.size(), 3u);
  for (const auto& Call : Asked) EXPECT_NE(Call.Status, EFI_SUCCESS);
}

// An image digest of each size admits the unsigned image; statistics name no entry.
TEST_F(VerifyDatabase, ImageDigestOfEachSizeAdmitsUnsigned) {
  for (const char* List : {"image-sha256.esl", "image-sha384.esl", "image-sha512.esl"}) {
    SCOPED_TRACE(List);
    EXPECT_EQ(test_support::RunInChild([&] {
                SetDb(Join({Fixture("other.esl"), Fixture(List)}));
                Boot();
                return Verify(Fixture("image.efi")) == EFI_SUCCESS && Records().empty() &&
                       Statistics() == std::make_pair(0u, 0u);
              }),
              0);
  }
}

// A SHA-256 digest list in "db" accepts a SHA-256 signature in the walk already (the entry
// matches the signature's digest); nothing a certificate decided, so no statistics.
TEST_F(VerifyDatabase, ImageDigestAcceptsASignedImageWithoutStatistics) {
  SetDb(Fixture("image-sha256.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha512.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), std::make_pair(0u, 0u));
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty());
}

// A SHA-1 signature is judged with its 20-byte digest; image-digest lists are not matched
// against that digest, but the loop's own SHA-256 digest finds the image in "db".
TEST_F(VerifyDatabase, Sha1SignatureAndTheDigestLoop) {
  SetDb(Fixture("root.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha1.efi")), EFI_SUCCESS);
  auto Asked = Crypto().CallsOf(CRYPTO_OP_CHECK_DB);
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0].Digest.size(), 20u);
  // No list compares a digest of the loop: the signature's SHA-1 is the only one computed.
  ASSERT_EQ(Crypto().HashCalls().size(), 1u);
  EXPECT_EQ(Crypto().HashCalls()[0].Digest, HexFixture("image.sha1.hex"));
}

TEST_F(VerifyDatabase, Sha1SignatureAdmittedByTheLoopsDigest) {
  SetDb(Fixture("image-sha256.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha1.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), std::make_pair(0u, 0u));
  // The signature's SHA-1, then the SHA-256 digest "db"'s list compared.
  ASSERT_EQ(Crypto().HashCalls().size(), 2u);
  EXPECT_EQ(Crypto().HashCalls()[1].Digest, HexFixture("image.sha256.hex"));
}

// The leaf's signature is accepted by the root in "db" (which names that entry), then withdrawn
// because 4 stray bytes follow it in the table; the SHA-256 digest in "db" admits the image.
// The statistics then say "admitted otherwise": {0, 0}, not the root's entry.
TEST_F(VerifyDatabase, DigestAdmissionAfterAWithdrawnAcceptancePublishesNoEntry) {
  const Bytes Root = Fixture("root.esl");
  SetDb(Join({Root, Fixture("image-sha256.esl")}));
  Boot();
  const Bytes Leaf = SignedDataOf(TableEntries(Fixture("sha256.efi"))[0]);

  // Without the stray bytes the root's entry is published.
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  ASSERT_EQ(Statistics(), std::make_pair(28u, GetU32(Root, 24)));

  EXPECT_EQ(Verify(WithTable(Fixture("sha256.efi"), Join({Padded(PkcsEntry(Leaf)), Bytes(4, 0)}))), EFI_SUCCESS);
  EXPECT_EQ(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).size(), 2u) << "the root accepted the signature both times";
  EXPECT_EQ(Statistics(), std::make_pair(0u, 0u));
  EXPECT_TRUE(Records().empty());
}

// Statistics are the request's own: a refused request whose signature "db" had accepted (then
// withdrawn) leaves nothing behind for the next admission, which is by an image digest list
// matched through the signature lookup and so names no entry.
TEST_F(VerifyDatabase, StatisticsDoNotOutliveTheirRequest) {
  SetDb(Fixture("root.esl"));
  Boot();
  const Bytes Leaf = SignedDataOf(TableEntries(Fixture("sha256.efi"))[0]);
  EXPECT_EQ(Verify(WithTable(Fixture("sha256.efi"), Join({Padded(PkcsEntry(Leaf)), Bytes(4, 0)}))), EFI_ACCESS_DENIED);
  ASSERT_EQ(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).size(), 1u);
  EXPECT_FALSE(Statistics().has_value());

  SetDb(Fixture("image-sha256.esl"));
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Statistics(), std::make_pair(0u, 0u));
}

// The signature asks for SHA-256, which the crypto service cannot compute: the signature is
// skipped, and the digest loop must not take the zeroed SHA-256 digest as computed. The image's
// SHA-256 digest is in "dbx" (the fault-free boot refuses it), its SHA-384 digest in "db": the
// loop's SHA-256 step cannot be done, so the image is refused rather than admitted by SHA-384.
TEST_F(VerifyDatabase, ASignatureDigestThatFailedIsNotSkippedByTheLoop) {
  SetDb(Fixture("image-sha384.esl"));
  SetDbx(Join({Fixture("image-sha256.esl"), Fixture("other.esl")}));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().back(), Refusal(ACTION_SIG_FOUND, DigestRecord(256)));

  Crypto().Clear();
  Crypto().FailHashRanges(EFI_HASH_ALGORITHM_SHA256_GUID, EFI_DEVICE_ERROR);
  EXPECT_EQ(Verify(Fixture("sha256.efi"), ORIGIN_DEVICES::DiskFile(0x17)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().back().Action, ACTION_SIG_NOT_FOUND);
  EXPECT_TRUE(Records().back().Signature.empty());
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DBX).empty()) << "a signature without its digest is asked nothing";
  // SHA-256 asked for by the signature, then again by the loop, which stops there.
  std::vector<EFI_GUID> Hashed;
  for (const auto& Call : Crypto().HashCalls()) Hashed.push_back(Call.Algorithm);
  EXPECT_EQ(Hashed, (std::vector{EFI_HASH_ALGORITHM_SHA256_GUID, EFI_HASH_ALGORITHM_SHA256_GUID}));
}

// A "dbx" of the size the field has (450 SHA-256 entries in one list) catches the image by
// the one entry that holds its digest, and lets it through without that entry.
TEST_F(VerifyDatabase, FieldSizedDbx) {
  std::vector<Bytes> Entries;
  uint32_t Seed = 0x2545F491;
  for (int I = 0; I < 450; I++) {
    Bytes E(32);
    for (auto& B : E) {
      Seed = Seed * 1103515245u + 12345u;
      B = static_cast<uint8_t>(Seed >> 16);
    }
    Entries.push_back(E);
  }
  Entries[377] = HexFixture("image.sha256.hex");
  SetDb(Fixture("root.esl"));
  SetDbx(Join({SignatureList(EFI_CERT_SHA256_GUID, Entries), Fixture("other.esl")}));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha384.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FOUND, DigestRecord(256))});
  EXPECT_EQ(Verify(Fixture("ec.efi")), EFI_ACCESS_DENIED);  // same image, same digest
  // Without the image's digest the same list lets the image through ("dbx" is read per request).
  Entries[377] = Entries[376];
  SetDbx(Join({SignatureList(EFI_CERT_SHA256_GUID, Entries), Fixture("other.esl")}));
  EXPECT_EQ(Verify(Fixture("sha384.efi")), EFI_SUCCESS);
}

// A certificate anywhere on the signer's chain in "dbx" refuses, whatever "db" says; the walk
// stops at the catch, so "db" is never asked.
TEST_F(VerifyDatabase, DbxByEachCertificateOfTheChain) {
  for (const char* Entry : {"leaf.esl", "inter.esl", "root.esl"}) {
    SCOPED_TRACE(Entry);
    EXPECT_EQ(test_support::RunInChild([&] {
                SetDb(Fixture("root.esl"));
                SetDbx(Join({Fixture("other.esl"), Fixture(Entry)}));
                Boot();
                return Verify(Fixture("sha256.efi")) == EFI_ACCESS_DENIED &&
                       Records() == std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(256))} &&
                       Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty() && !Statistics().has_value();
              }),
              0);
  }
}

// An image digest in "dbx" refuses an image "db" accepted, with every digest size.
TEST_F(VerifyDatabase, DbxByImageDigestOfEachSize) {
  for (unsigned Bits : {256u, 384u, 512u}) {
    SCOPED_TRACE(Bits);
    EXPECT_EQ(test_support::RunInChild([&] {
                SetDb(Fixture("root.esl"));
                SetDbx(Fixture("image-sha" + std::to_string(Bits) + ".esl"));
                Boot();
                // The SHA-256 signature: SHA-256 is caught in the walk, the others in the loop.
                return Verify(Fixture("sha256.efi")) == EFI_ACCESS_DENIED &&
                       Records() == std::vector{Refusal(ACTION_SIG_FOUND, DigestRecord(Bits))};
              }),
              0);
  }
}

// A SHA-384 or SHA-512 signature caught by its own digest in a "dbx" list of that size: an image
// digest list caught it in the signature walk (before "db" is asked), so the action is 4.
TEST_F(VerifyDatabase, ASha384OrSha512SignatureCaughtByADigestListIsFound) {
  for (unsigned Bits : {384u, 512u}) {
    EXPECT_EQ(test_support::RunInChild([&] {
                SetDb(Fixture("root.esl"));
                SetDbx(Fixture("image-sha" + std::to_string(Bits) + ".esl"));
                Boot();
                return Verify(Fixture("sha" + std::to_string(Bits) + ".efi")) == EFI_ACCESS_DENIED &&
                       Records() == std::vector{Refusal(ACTION_SIG_FOUND, DigestRecord(Bits))} &&
                       Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty();
              }),
              0)
        << Bits;
  }
}

// ---- Certificate digests with a revocation time, and the "dbt" exception ----
struct REVOCATION_ROW {
  const char* Name;
  unsigned Bits;      // the dbx list: leaf-tbs-sha<Bits>.esl
  const char* Image;  // time-stamped on 2019-06-01 or 2021-06-01, or not at all
  bool Dbt;           // "dbt" holds the time-stamping root
  bool Admitted;
};
class VerifyRevocation : public VerifyDatabase, public ::testing::WithParamInterface<REVOCATION_ROW> {};
void PrintTo(const REVOCATION_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

TEST_P(VerifyRevocation, RevocationTimeAgainstTheTimeStamp) {
  const REVOCATION_ROW& Row = GetParam();
  SetDb(Fixture("root.esl"));
  SetDbx(Fixture("leaf-tbs-sha" + std::to_string(Row.Bits) + ".esl"));
  if (Row.Dbt) SetDbt(Fixture("tsaroot.esl"));
  Boot();
  if (Row.Admitted) {
    EXPECT_EQ(Verify(Fixture(Row.Image)), EFI_SUCCESS);
    EXPECT_TRUE(Records().empty());
  } else {
    EXPECT_EQ(Verify(Fixture(Row.Image)), EFI_ACCESS_DENIED);
    EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(256))});
  }
  // The dbx entry asked about is the leaf's certificate digest with its revocation time.
  auto Dbx = Crypto().CallsOf(CRYPTO_OP_CHECK_DBX);
  ASSERT_FALSE(Dbx.empty());
  EXPECT_EQ(Dbx[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Dbx[0].TrustedData, RevokedAt(HexFixture("leaf.tbs.sha" + std::to_string(Row.Bits) + ".hex"), 2020, 1, 1));
  // "dbt" is asked only when there is one, and then names the time-stamp's time.
  auto Dbt = Crypto().CallsOf(CRYPTO_OP_CHECK_DBT);
  if (!Row.Dbt) {
    EXPECT_TRUE(Dbt.empty());
  } else if (std::string_view(Row.Image) == "ts-20190601.efi" || std::string_view(Row.Image) == "ts-20210601.efi") {
    ASSERT_EQ(Dbt.size(), 1u);
    EXPECT_EQ(Dbt[0].Status, EFI_SUCCESS);
    EXPECT_EQ(Dbt[0].OutSizeOut & 0xFFFFFFFFu,
              std::string_view(Row.Image) == "ts-20190601.efi" ? 1559347200u : 1622505600u);
  }
}

const REVOCATION_ROW REVOCATION_ROWS[] = {
    {"Sha256StampedBeforeRevocation", 256, "ts-20190601.efi", true, true},
    {"Sha256StampedAfterRevocation", 256, "ts-20210601.efi", true, false},
    {"Sha256StampedBeforeWithoutDbt", 256, "ts-20190601.efi", false, false},
    {"Sha256NotStamped", 256, "sha256.efi", true, false},
    {"Sha384StampedBeforeRevocation", 384, "ts-20190601.efi", true, true},
    {"Sha384StampedAfterRevocation", 384, "ts-20210601.efi", true, false},
    {"Sha384StampedBeforeWithoutDbt", 384, "ts-20190601.efi", false, false},
    {"Sha512StampedBeforeRevocation", 512, "ts-20190601.efi", true, true},
    {"Sha512StampedAfterRevocation", 512, "ts-20210601.efi", true, false},
    {"Sha512StampedBeforeWithoutDbt", 512, "ts-20190601.efi", false, false},
};
INSTANTIATE_TEST_SUITE_P(Dbx, VerifyRevocation, ::testing::ValuesIn(REVOCATION_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A "dbt" that does not reach the time stamp's signer gives no exception.
TEST_F(VerifyDatabase, DbtOfAnotherAuthorityGivesNoException) {
  SetDb(Fixture("root.esl"));
  SetDbx(Fixture("leaf-tbs-sha256.esl"));
  SetDbt(Fixture("other.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_ACCESS_DENIED);
}

// A "dbt" that matches the signature only by an image digest list accepts no time stamp: there
// is no signing time to set against the revocation time, so the certificate-digest revocation
// in "dbx" holds. The same image with the time-stamping root in "dbt" is admitted (stamped
// 2019-06-01, revoked 2020-01-01).
TEST_F(VerifyDatabase, ADbtDigestMatchIsNoTimeStamp) {
  SetDb(Fixture("root.esl"));
  SetDbx(Fixture("leaf-tbs-sha256.esl"));
  SetDbt(Fixture("tsaroot.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_SUCCESS);

  SetDbt(Fixture("image-sha256.esl"));
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(256))});
}

struct BAD_TIME_ROW {
  const char* Name;
  Bytes (*Entry)();  // the dbx entry's data
  const EFI_GUID* Type;
};
// The leaf's SHA-256 certificate digest with a revocation time that is no time at all.
Bytes Month13() { return RevokedAt(HexFixture("leaf.tbs.sha256.hex"), 2020, 13, 1); }
Bytes Year1969() { return RevokedAt(HexFixture("leaf.tbs.sha256.hex"), 1969, 12, 31); }
// 1970-01-01 00:00:00 is second 0, which the driver reads as "no time".
Bytes Epoch() { return RevokedAt(HexFixture("leaf.tbs.sha256.hex"), 1970, 1, 1); }
// An X509_SHA384 entry of 48 bytes: a SHA-256 digest and a time, too short for a SHA-384
// digest and its time. The crypto service takes 48 bytes as a SHA-256 certificate digest
// entry and matches the leaf; the revocation time lies past the entry, so it revokes.
Bytes ShortSha384() { return RevokedAt(HexFixture("leaf.tbs.sha256.hex"), 2020, 1, 1); }

const BAD_TIME_ROW BAD_TIME_ROWS[] = {
    {"Month13", Month13, &EFI_CERT_X509_SHA256_GUID},
    {"Year1969", Year1969, &EFI_CERT_X509_SHA256_GUID},
    {"Epoch", Epoch, &EFI_CERT_X509_SHA256_GUID},
    {"EntryTooShortForItsTime", ShortSha384, &EFI_CERT_X509_SHA384_GUID},
};
class VerifyBadRevocationTime : public VerifyDatabase, public ::testing::WithParamInterface<BAD_TIME_ROW> {};
void PrintTo(const BAD_TIME_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

// Time-stamped before any valid revocation time and "dbt" accepts the stamp: only the bad
// time can make the entry revoke.
TEST_P(VerifyBadRevocationTime, RevokesEvenAnEarlyTimeStamp) {
  SetDb(Fixture("root.esl"));
  SetDbx(SignatureList(*GetParam().Type, {GetParam().Entry()}));
  SetDbt(Fixture("tsaroot.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("ts-20190601.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(256))});
}
INSTANTIATE_TEST_SUITE_P(Dbx, VerifyBadRevocationTime, ::testing::ValuesIn(BAD_TIME_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---- Lists whose size fields do not add up ----
struct MALFORMED_ROW {
  const char* Name;
  uint32_t ListSize, HeaderSize, SignatureSize;  // the list header's three size fields
};
// A list of image digests (the SHA-256 list of image.efi) with its size fields replaced; the
// variable holds it first, then a well-formed list.
Bytes Malformed(const MALFORMED_ROW& Row) {
  Bytes List = Fixture("image-sha256.esl");
  PutU32(List, 16, Row.ListSize);
  PutU32(List, 20, Row.HeaderSize);
  PutU32(List, 24, Row.SignatureSize);
  return List;
}
const MALFORMED_ROW MALFORMED_ROWS[] = {
    {"ListSizeZero", 0, 0, 48},         {"ListSizeBelowHeader", 20, 0, 48},
    {"HeaderSizePastList", 76, 49, 48}, {"HeaderSizeHuge", 76, 0xFFFFFFF0u, 48},
    {"SignatureSizeZero", 76, 0, 0},    {"SignatureSizeBelowOwner", 76, 0, 8},
};
class VerifyMalformedList : public VerifyDatabase, public ::testing::WithParamInterface<MALFORMED_ROW> {};
void PrintTo(const MALFORMED_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

// In "dbx" such a list forbids (fail closed), both for a signature and for a digest.
TEST_P(VerifyMalformedList, InDbxRefusesSignedAndUnsigned) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  SetDbx(Join({Malformed(GetParam()), Fixture("other.esl")}));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  Bytes Disk = ORIGIN_DEVICES::DiskFile(0x17);
  EXPECT_EQ(Verify(Fixture("image.efi"), Disk), EFI_ACCESS_DENIED);
  // The signature is caught in the walk (no list kind seen: 1), the unsigned image by its
  // first digest (4), SHA-1: a malformed "dbx" may hold SHA-1 digests.
  auto Got = Records();
  ASSERT_EQ(Got.size(), 2u);
  EXPECT_EQ(Got[0], Refusal(ACTION_SIG_FAILED, DigestRecord(256)));
  EXPECT_EQ(Got[1].Action, ACTION_SIG_FOUND);
  EXPECT_EQ(Got[1].DevicePath, Disk);
  EXPECT_EQ(Got[1].Signature, DigestRecord(1));
  EXPECT_EQ(Statistics(), std::nullopt);
}

// In "db" it ends the walk: the list after it is never reached.
TEST_P(VerifyMalformedList, InDbEndsTheWalk) {
  SetDb(Join({Malformed(GetParam()), Fixture("root.esl"), Fixture("image-sha256.esl")}));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty());
}
INSTANTIATE_TEST_SUITE_P(Lists, VerifyMalformedList, ::testing::ValuesIn(MALFORMED_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A list of a type no lookup knows is passed over in both databases.
TEST_F(VerifyDatabase, ListOfUnknownTypeIsPassedOver) {
  Bytes Unknown = SignatureList(EFI_GUID{0x0DDBA11, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}, {Bytes(40, 0xA5)});
  SetDb(Join({Unknown, Fixture("root.esl")}));
  SetDbx(Join({Unknown, Fixture("image-sha512.esl")}));
  Boot();
  // Signed: "db" accepts past the unknown list, then the SHA-512 digest in "dbx" refuses.
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FOUND, DigestRecord(512))});
  EXPECT_EQ(AcceptingEntry(Join({Unknown, Fixture("root.esl")})), Unknown.size() + sizeof(EFI_SIGNATURE_LIST));
}

// A "db" list that claims more bytes than the variable holds ends the walk with no match.
TEST_F(VerifyDatabase, DbListLongerThanTheVariableMatchesNothing) {
  Bytes Db = Join({Fixture("image-sha256.esl"), Fixture("root.esl")});
  PutU32(Db, Db.size() - Fixture("root.esl").size() + 16, GetU32(Fixture("root.esl"), 16) + 1);
  SetDb(Db);
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);  // by the digest list before it
  EXPECT_EQ(Verify(Fixture("sha384.efi")), EFI_SUCCESS);  // the loop's SHA-256 digest
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty());
}

// Control: the whole "dbx" forbids neither image, and "db" admits both.
TEST_F(VerifyDatabase, HarmlessDbxForbidsNothing) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  SetDbx(HarmlessDbx());
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

// The same "dbx" with its last list one byte or one entry short: the signature lookup of the
// walk (signed image) and the digest lookup of the loop (unsigned image) both answer "listed".
TEST_F(VerifyDatabase, TruncatedDbxForbidsEveryImageNotFromFirmware) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha256.esl")}));
  SetDbx(Cut(HarmlessDbx()));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty()) << "refused at the first dbx lookup";
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::DiskFile(0x17)), EFI_ACCESS_DENIED);
  auto Got = Records();
  ASSERT_EQ(Got.size(), 2u);
  // The cut list has no kind: a signature caught that way is recorded as a failed signature.
  EXPECT_EQ(Got[0], Refusal(ACTION_SIG_FAILED, DigestRecord(256)));
  EXPECT_EQ(Got[1].Action, ACTION_SIG_FOUND);
  EXPECT_EQ(Got[1].Signature, DigestRecord(1));  // the loop's first digest: SHA-1

  // A whole entry missing from the end is the same fault.
  SetDbx(Cut(HarmlessDbx(), 48));
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::DiskFile(0x14)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records().back().Action, ACTION_SIG_FOUND);
  // Firmware is still admitted without a lookup.
  Devices->Serve(Fixture("image.efi"));  // the trusted volume holds that file
  EXPECT_EQ(Verify(Fixture("image.efi"), ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME)), EFI_SUCCESS);
}

// A truncated "db" accepts nothing from the cut list; lists before it still accept.
TEST_F(VerifyDatabase, TruncatedDbAcceptsNothingFromTheCutList) {
  SetDb(Cut(Join({Fixture("root.esl"), Fixture("image-sha256.esl")})));
  Boot();
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED, DigestRecord(512))});
}

}  // namespace
