// Which image digests a check computes: the signature's own, and each digest of the loop only
// when a "dbx" or "db" list of its type and size, the audit record of its step or a refusal's
// record reads it. Shown by what the crypto service was asked to hash, and by the one answer
// this may change: a digest the service cannot compute and nothing compares does not refuse.
#include "integration/VerifyScenario.h"

namespace {

using namespace verifyscenario;

class VerifyDigestNeed : public VerifyScenario {
 protected:
  // The algorithms the service was asked to hash, in order, and whether each succeeded.
  std::vector<std::pair<std::string, bool>> Hashed() {
    std::vector<std::pair<std::string, bool>> Out;
    for (const auto& Call : Crypto().HashCalls()) Out.emplace_back(Name(Call.Algorithm), !EFI_ERROR(Call.Status));
    return Out;
  }
  static std::string Name(const EFI_GUID& Algorithm) {
    if (Algorithm == EFI_HASH_ALGORITHM_SHA1_GUID) return "sha1";
    if (Algorithm == EFI_HASH_ALGORITHM_SHA224_GUID) return "sha224";
    if (Algorithm == EFI_HASH_ALGORITHM_SHA256_GUID) return "sha256";
    if (Algorithm == EFI_HASH_ALGORITHM_SHA384_GUID) return "sha384";
    if (Algorithm == EFI_HASH_ALGORITHM_SHA512_GUID) return "sha512";
    return "?";
  }
};

// A list of Type with one entry of Size bytes that is no image's digest.
Bytes ForeignList(const EFI_GUID& Type, size_t Size) { return SignatureList(Type, {Bytes(Size, 0x5A)}); }
// A list of Type whose SignatureSize fits Size-byte digests but which holds no entry.
Bytes EmptyList(const EFI_GUID& Type, size_t Size) {
  Bytes List = ForeignList(Type, Size);
  List.resize(sizeof(EFI_SIGNATURE_LIST));
  PutU32(List, 16, sizeof(EFI_SIGNATURE_LIST));
  return List;
}

struct NEED_ROW {
  const char* Name;
  const char* Image;
  const char* Db;  // fixture .esl, or null
  Bytes (*Dbx)();  // or null
  bool Admitted;
  std::vector<const char*> Expected;  // the algorithms hashed, in order
  uint32_t Action = 0;                // of the refusal, which records the SHA-512 digest
};

Bytes DbxSha256Foreign() { return ForeignList(EFI_CERT_SHA256_GUID, 32); }
Bytes DbxSha384Foreign() { return ForeignList(EFI_CERT_SHA384_GUID, 48); }
Bytes DbxSha1Foreign() { return ForeignList(EFI_CERT_SHA1_GUID, 20); }
// SHA-384 by type, but entries of a SHA-256 digest's size: no SHA-384 digest is compared.
Bytes DbxSha384WrongSize() { return ForeignList(EFI_CERT_SHA384_GUID, 32); }
Bytes DbxSha384Empty() { return EmptyList(EFI_CERT_SHA384_GUID, 48); }
Bytes DbxSha512Foreign() { return ForeignList(EFI_CERT_SHA512_GUID, 64); }

const NEED_ROW NEED_ROWS[] = {
    // Admitted by its signature: only the signature's digest, unless a list compares another.
    {"AcceptedNoDbx", "sha256.efi", "root.esl", nullptr, true, {"sha256"}},
    {"AcceptedSha256Dbx", "sha256.efi", "root.esl", DbxSha256Foreign, true, {"sha256"}},
    {"AcceptedSha384Dbx", "sha256.efi", "root.esl", DbxSha384Foreign, true, {"sha256", "sha384"}},
    {"AcceptedSha384DbxWrongEntrySize", "sha256.efi", "root.esl", DbxSha384WrongSize, true, {"sha256"}},
    {"AcceptedEmptySha384Dbx", "sha256.efi", "root.esl", DbxSha384Empty, true, {"sha256"}},
    {"AcceptedSha1Dbx", "sha256.efi", "root.esl", DbxSha1Foreign, true, {"sha256", "sha1"}},
    {"Sha512SignatureSha512Dbx", "sha512.efi", "root.esl", DbxSha512Foreign, true, {"sha512"}},
    // A SHA-1 signature: "db" by certificate accepts, the loop needs none of its digests.
    {"Sha1SignatureAccepted", "sha1.efi", "root.esl", nullptr, true, {"sha1"}},
    // Admitted by a digest in "db": only the digests "db" compared, and none after the admission.
    {"UnsignedSha256Db", "image.efi", "image-sha256.esl", nullptr, true, {"sha256"}},
    {"UnsignedSha512Db", "image.efi", "image-sha512.esl", nullptr, true, {"sha512"}},
    // Refused: the digests nothing compared are computed before the record, in loop order.
    {"UnsignedRefusedNoLists",
     "image.efi",
     "root.esl",
     nullptr,
     false,
     {"sha256", "sha384", "sha512"},
     ACTION_UNTESTED},
    {"UnsignedRefusedSha384Dbx",
     "image.efi",
     "root.esl",
     DbxSha384Foreign,
     false,
     {"sha384", "sha256", "sha512"},
     ACTION_UNTESTED},
    {"SignedRefusedSha512Dbx",
     "sha256.efi",
     "other.esl",
     DbxSha512Foreign,
     false,
     {"sha256", "sha512", "sha384"},
     ACTION_SIG_NOT_FOUND},
};

void PrintTo(const NEED_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

class VerifyDigestNeedRow : public VerifyDigestNeed, public ::testing::WithParamInterface<NEED_ROW> {};

TEST_P(VerifyDigestNeedRow, HashesWhatIsRead) {
  const NEED_ROW& Row = GetParam();
  if (Row.Db != nullptr) SetDb(Fixture(Row.Db));
  if (Row.Dbx != nullptr) SetDbx(Row.Dbx());
  Boot();
  EXPECT_EQ(Verify(Fixture(Row.Image)), Row.Admitted ? EFI_SUCCESS : EFI_ACCESS_DENIED);
  std::vector<std::pair<std::string, bool>> Expected;
  for (const char* Algorithm : Row.Expected) Expected.emplace_back(Algorithm, true);
  EXPECT_EQ(Hashed(), Expected);
  if (Row.Admitted) {
    EXPECT_TRUE(Records().empty());
  } else {
    EXPECT_EQ(Records(), std::vector{Refusal(Row.Action, DigestRecord(512))});
  }
}

INSTANTIATE_TEST_SUITE_P(Needs, VerifyDigestNeedRow, ::testing::ValuesIn(NEED_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// The one answer that changes under a fault: "db" accepted the signature and the service cannot
// compute SHA-384. With no list that compares a SHA-384 digest it cannot matter, and the image is
// admitted as without the fault; with one, its "dbx" check cannot run and the image is refused
// with the action so far and no list, as before.
struct FAULT_ROW {
  const char* Name;
  Bytes (*Dbx)();  // or null
  bool Admitted;
};

const FAULT_ROW FAULT_ROWS[] = {
    {"NoDbx", nullptr, true},
    {"Sha256Dbx", DbxSha256Foreign, true},
    {"Sha384DbxOfEntriesOfAnotherSize", DbxSha384WrongSize, true},
    {"EmptySha384Dbx", DbxSha384Empty, true},
    {"Sha384Dbx", DbxSha384Foreign, false},
};

void PrintTo(const FAULT_ROW& Row, std::ostream* Out) { *Out << Row.Name; }

class VerifyDigestNeedFault : public VerifyDigestNeed, public ::testing::WithParamInterface<FAULT_ROW> {};

TEST_P(VerifyDigestNeedFault, AnUncomputableDigestRefusesOnlyWhereAListComparesIt) {
  const FAULT_ROW& Row = GetParam();
  SetDb(Fixture("root.esl"));
  if (Row.Dbx != nullptr) SetDbx(Row.Dbx());
  Boot();
  // The control: the same boot without the fault admits.
  EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());

  Crypto().FailHashRanges(EFI_HASH_ALGORITHM_SHA384_GUID, EFI_DEVICE_ERROR);
  if (Row.Admitted) {
    EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_SUCCESS);
    EXPECT_TRUE(Records().empty());
  } else {
    EXPECT_EQ(Verify(Fixture("sha256.efi")), EFI_ACCESS_DENIED);
    EXPECT_EQ(Records(), std::vector{Refusal(ACTION_SIG_NOT_FOUND)});
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, VerifyDigestNeedFault, ::testing::ValuesIn(FAULT_ROWS),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Admitted by the loop's SHA-256 digest in "db": the SHA-384 digest after it is read by nothing,
// so a service that cannot compute it admits too; a "db" that would have needed it (SHA-384 only)
// refuses.
TEST_F(VerifyDigestNeed, AfterADigestAdmissionLaterDigestsAreNotNeeded) {
  SetDb(Fixture("image-sha256.esl"));
  Boot();
  Crypto().FailHashRanges(EFI_HASH_ALGORITHM_SHA384_GUID, EFI_DEVICE_ERROR);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS);
  EXPECT_TRUE(Records().empty());
}

TEST_F(VerifyDigestNeed, ADbListOfTheFailingTypeRefuses) {
  SetDb(Fixture("image-sha384.esl"));
  Boot();
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_SUCCESS) << "the control, without the fault";
  Crypto().FailHashRanges(EFI_HASH_ALGORITHM_SHA384_GUID, EFI_DEVICE_ERROR);
  EXPECT_EQ(Verify(Fixture("image.efi")), EFI_ACCESS_DENIED);
  EXPECT_EQ(Records(), std::vector{Refusal(ACTION_UNTESTED)});
}

}  // namespace
