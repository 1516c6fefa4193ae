// The walk over the attribute certificate table in whole boots: several entries, entries of
// other kinds, lengths that are not multiples of 8, and tables that do not end where the
// directory says. Crafted tables are the fixtures' real entries re-packed.
#include <set>

#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

class VerifyWalk : public VerifyScenario {
 protected:
  // The distinct signatures the crypto service was asked which digest they use, in order.
  std::vector<Bytes> SignaturesLookedAt() {
    std::vector<Bytes> Seen;
    for (const auto& Call : Crypto().CallsOf(CRYPTO_OP_DIGEST_ALGORITHM)) Seen.push_back(Call.Signature);
    return Seen;
  }
  // Every signature is told it is done with once it has been looked at.
  void ExpectEachSignatureDone() {
    std::multiset<Bytes> Asked, Done;
    for (const auto& Call : Crypto().CallsOf(CRYPTO_OP_DIGEST_ALGORITHM)) Asked.insert(Call.Signature);
    for (const auto& Call : Crypto().CallsOf(CRYPTO_OP_DONE)) Done.insert(Call.Signature);
    EXPECT_EQ(Asked, Done);
  }

  Bytes Signed = Fixture("sha256.efi");
  Bytes Leaf = SignedDataOf(TableEntries(Fixture("sha256.efi"))[0]);
};

// Two entries (sbsign appended the leaf's after the unrelated signer's): the first is refused,
// the second accepted.
TEST_F(VerifyWalk, SecondEntryAcceptedAfterTheFirstIsRefused) {
  SetDb(Fixture("root.esl"));
  Boot();
  Bytes Image = Fixture("two-entries.efi");
  auto Entries = TableEntries(Image);
  ASSERT_EQ(Entries.size(), 2u);
  EXPECT_EQ(Verify(Image), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(SignaturesLookedAt(), (std::vector<Bytes>{SignedDataOf(Entries[0]), SignedDataOf(Entries[1])}));
  ExpectEachSignatureDone();
  EXPECT_EQ(Statistics(), std::make_pair(28u, static_cast<uint32_t>(16 + Fixture("root.der").size())));
}

// The first entry caught by "dbx" stops the walk: the second is never looked at.
TEST_F(VerifyWalk, FirstEntryCaughtByDbxStopsTheWalk) {
  SetDb(Fixture("root.esl"));
  SetDbx(Fixture("other.esl"));
  Boot();
  Bytes Image = Fixture("two-entries.efi");
  EXPECT_EQ(Verify(Image), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(256))});
  EXPECT_EQ(SignaturesLookedAt(), std::vector<Bytes>{SignedDataOf(TableEntries(Image)[0])});
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_CHECK_DB).empty());
  ExpectEachSignatureDone();
}

// Once a signature is accepted, later ones are only compared with "dbx": a caught second
// entry still refuses.
TEST_F(VerifyWalk, AcceptedFirstEntryDoesNotShieldACaughtSecond) {
  SetDb(Fixture("root.esl"));
  SetDbx(Fixture("other.esl"));
  Boot();
  Bytes Other = SignedDataOf(TableEntries(Fixture("other.efi"))[0]);
  Bytes Image = WithTable(Signed, Join({Padded(PkcsEntry(Leaf)), Padded(PkcsEntry(Other))}));
  EXPECT_EQ(Verify(Image), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(256))});
  // "db" was asked about the first signature only.
  for (const auto& Call : Crypto().CallsOf(CRYPTO_OP_CHECK_DB)) {
    EXPECT_TRUE(Call.Signature == Leaf) << "db was asked about the second signature";
  }
}

// Once a signature is accepted, a later one is not asked of "db": the first acceptance is the
// one published, though "db" would accept the second as well.
TEST_F(VerifyWalk, LaterSignatureNotAskedOfDbOnceAccepted) {
  Bytes Db = Join({Fixture("root.esl"), Fixture("other.esl")});
  SetDb(Db);
  Boot();
  Bytes Other = SignedDataOf(TableEntries(Fixture("other.efi"))[0]);
  EXPECT_EQ(Verify(WithTable(Signed, Join({Padded(PkcsEntry(Leaf)), Padded(PkcsEntry(Other))}))), EFI_SUCCESS);
  auto Asked = Crypto().CallsOf(CRYPTO_OP_CHECK_DB);
  ASSERT_FALSE(Asked.empty());
  for (const auto& Call : Asked) EXPECT_TRUE(Call.Signature == Leaf) << "db was asked about the second signature";
  EXPECT_EQ(Statistics(), std::make_pair(28u, static_cast<uint32_t>(16 + Fixture("root.der").size())));
}

struct TABLE_ROW {
  const char* Name;
  Bytes (*Table)(const Bytes& Leaf);  // the new table, from the leaf's SignedData
  bool Admitted;
};
const EFI_GUID RSA2048_SHA256_CERT = EFI_CERT_TYPE_RSA2048_SHA256_GUID;
Bytes SbsignEntry() {
  Bytes Entry = TableEntries(Fixture("sbsign.efi"))[0];
  if (Entry.size() % 8 == 0) throw std::runtime_error("sbsign.efi's entry length is a multiple of 8");
  return Entry;
}

const TABLE_ROW TABLE_ROWS[] = {
    // The leaf's entry alone, as the tools lay it out.
    {"PkcsEntry", [](const Bytes& L) { return Padded(PkcsEntry(L)); }, true},
    // The signature in a WIN_CERTIFICATE_UEFI_GUID entry of CertType PKCS7.
    {"UefiGuidPkcs7Entry", [](const Bytes& L) { return Padded(GuidEntry(EFI_CERT_TYPE_PKCS7_GUID, L)); }, true},
    // A UEFI-GUID entry of another CertType is skipped and the walk goes on.
    {"UefiGuidOtherCertTypeSkipped",
     [](const Bytes& L) {
       return Join({Padded(GuidEntry(RSA2048_SHA256_CERT, Bytes(272, 0x5A))), Padded(PkcsEntry(L))});
     },
     true},
    // An entry of an unknown wCertificateType is skipped.
    {"UnknownTypeSkipped",
     [](const Bytes& L) {
       return Join({Padded(WinCertificate(0x0EF0, Bytes(13, 1))), Padded(PkcsEntry(L))});
     },
     true},
    // An entry of dwLength 9 (one past a multiple of 8) takes 16 bytes with its padding.
    {"NineByteEntrySkipped",
     [](const Bytes& L) {
       return Join({Padded(WinCertificate(0x0EF0, Bytes(1, 1))), Padded(PkcsEntry(L))});
     },
     true},
    // sbsign's entry: dwLength 2845, not a multiple of 8, padded in the table as sbsign lays
    // it out: consumed exactly.
    {"OddLengthPadded", [](const Bytes&) { return Padded(SbsignEntry()); }, true},
    // The same entry with the directory ending at dwLength: the next entry would start past
    // the end, so the table is not consumed exactly.
    {"OddLengthUnpadded", [](const Bytes&) { return SbsignEntry(); }, false},
    // 4 stray bytes after an accepted signature.
    {"FourStrayBytes",
     [](const Bytes& L) {
       return Join({Padded(PkcsEntry(L)), Bytes(4, 0)});
     },
     false},
    // 8 stray bytes are a header too short for any entry: the walk ends there.
    {"EightStrayBytes",
     [](const Bytes& L) {
       return Join({Padded(PkcsEntry(L)), Bytes(8, 0)});
     },
     false},
    // An entry claiming more bytes than the table has ends the walk before it.
    {"EntryLongerThanTable",
     [](const Bytes& L) {
       Bytes E = Padded(PkcsEntry(L));
       PutU32(E, 0, static_cast<uint32_t>(E.size() + 8));
       return E;
     },
     false},
    // A PKCS entry with no signature bytes (dwLength 8) ends the walk.
    {"EmptyPkcsEntryFirst",
     [](const Bytes& L) {
       return Join({PkcsEntry({}), Padded(PkcsEntry(L))});
     },
     false},
    // A UEFI-GUID entry no longer than its header ends the walk.
    {"BareUefiGuidEntryFirst",
     [](const Bytes& L) {
       return Join({GuidEntry(EFI_CERT_TYPE_PKCS7_GUID, {}), Padded(PkcsEntry(L))});
     },
     false},
    // An entry of unknown type shorter than a header ends the walk.
    {"ShortUnknownEntryFirst",
     [](const Bytes& L) {
       Bytes E = WinCertificate(0x0EF0, {});
       PutU32(E, 0, 7);
       return Join({E, Padded(PkcsEntry(L))});
     },
     false},
};
class VerifyTable : public VerifyWalk, public ::testing::WithParamInterface<TABLE_ROW> {};
void PrintTo(const TABLE_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

// Refused tables are refused with the signed action (1) and the last digest; the digest of
// every crafted image is the unsigned image's (the table is last in the file and the digest
// leaves it out).
TEST_P(VerifyTable, AdmitsOnlyATableWalkedExactly) {
  const TABLE_ROW& Row = GetParam();
  SetDb(Fixture("root.esl"));
  Boot();
  Bytes Image = WithTable(Signed, Row.Table(Leaf));
  if (Row.Admitted) {
    EXPECT_EQ(Verify(Image), EFI_SUCCESS);
    EXPECT_TRUE(Records().empty());
  } else {
    EXPECT_EQ(Verify(Image), EFI_ACCESS_DENIED);
    EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(512))});
  }
  ExpectEachSignatureDone();
}
INSTANTIATE_TEST_SUITE_P(Tables, VerifyTable, ::testing::ValuesIn(TABLE_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A table the walk does not consume exactly is still admitted by an image digest in "db".
TEST_F(VerifyWalk, StrayBytesAdmittedByAnImageDigest) {
  SetDb(Join({Fixture("root.esl"), Fixture("image-sha512.esl")}));
  Boot();
  EXPECT_EQ(Verify(WithTable(Signed, Join({Padded(PkcsEntry(Leaf)), Bytes(4, 0)}))), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

// A table of only skipped entries is signed but carries no signature: refused as such (3).
TEST_F(VerifyWalk, TableOfSkippedEntriesOnly) {
  SetDb(Fixture("root.esl"));
  Boot();
  EXPECT_EQ(Verify(WithTable(Signed, Padded(GuidEntry(RSA2048_SHA256_CERT, Bytes(272, 0x5A))))), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_NOT_FOUND, DigestRecord(512))});
  EXPECT_TRUE(Crypto().CallsOf(CRYPTO_OP_DIGEST_ALGORITHM).empty());
}

// A signature the crypto service cannot read is skipped, and the next one decides.
TEST_F(VerifyWalk, UnreadableSignatureIsSkipped) {
  SetDb(Fixture("root.esl"));
  Boot();
  Bytes Garbage(600, 0x30);
  EXPECT_EQ(Verify(WithTable(Signed, Join({Padded(PkcsEntry(Garbage)), Padded(PkcsEntry(Leaf))}))), EFI_SUCCESS);
  EXPECT_EQ(Verify(WithTable(Signed, Padded(PkcsEntry(Garbage)))), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_NOT_FOUND, DigestRecord(512))});
}

// osslsigncode -nest puts the second signature inside the first entry: the walk sees one
// entry, so only the outer signer counts (sbverify agrees; osslsigncode verify checks both).
TEST_F(VerifyWalk, NestedSignatureIsNotLookedAt) {
  SetDb(Fixture("other.esl"));  // accepts only the nested signer
  Boot();
  EXPECT_EQ(Verify(Fixture("nested.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(SignaturesLookedAt().size(), 1u);
}

TEST_F(VerifyWalk, NestedImageAdmittedByItsOuterSigner) {
  SetDb(Fixture("root.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("nested.efi")), EFI_SUCCESS);
}

// ---- Walk edges: an entry that fills exactly the 8 bytes left, and one of another type ----

// A WIN_CERTIFICATE header of another type whose dwLength is exactly its 8 header bytes.
Bytes BareOtherEntry() { return {8, 0, 0, 0, 0x00, 0x02, 0x01, 0x00}; }

// Eight bytes left after an accepted signature end the walk, even when they form a whole
// entry of another type: the table was not consumed, and the image is refused.
TEST_F(VerifyWalk, EightBytesLeftEndTheWalk) {
  SetDb(Fixture("root.esl"));
  Boot();
  EXPECT_EQ(Verify(WithTable(Fixture("sha256.efi"), Join({Padded(PkcsEntry(Leaf)), BareOtherEntry()}))),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_FAILED, DigestRecord(512))});
}

// The same 8-byte entry in front of the signature is skipped: the walk goes on and ends exactly.
TEST_F(VerifyWalk, AnEntryOfAnotherTypeOfEightBytesIsSkipped) {
  SetDb(Fixture("root.esl"));
  Boot();
  EXPECT_EQ(Verify(WithTable(Fixture("sha256.efi"), Join({BareOtherEntry(), Padded(PkcsEntry(Leaf))}))), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

}  // namespace
