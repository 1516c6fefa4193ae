#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "host/crypto/CryptoRecorder.h"
#include "support/CalendarSeconds.h"
#include "unit/verify/VerifyTestSupport.h"

namespace {

using namespace verifytest;
using Stage = host::Platform::VariableReadStage;

class Database : public DriverTest {};

// An absent variable gives EFI_NOT_FOUND, while one that exists with zero bytes gives EFI_SUCCESS
// and a null pointer, so a caller has to test the pointer as well as the status. The size query,
// the allocation and the data read are failed separately because each has its own way out.
TEST_F(Database, ReadSignatureDatabaseReportsEachOutcome) {
  struct Row {
    const char* Why;
    std::function<void(host::Platform&)> Setup;
    EFI_STATUS Status;
    bool HasData;
  };
  const BYTES Content = {1, 2, 3, 4, 5, 6, 7};
  const Row Rows[] = {
      {"missing", [](host::Platform&) {}, EFI_NOT_FOUND, false},
      {"empty", [](host::Platform& P) { P.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, {}); },
       EFI_SUCCESS, false},
      {"present", [&](host::Platform& P) { P.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Content); },
       EFI_SUCCESS, true},
      {"size query fails",
       [&](host::Platform& P) {
         P.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Content);
         P.FailVariableRead(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR, Stage::SizeQuery);
       },
       EFI_DEVICE_ERROR, false},
      {"data read fails",
       [&](host::Platform& P) {
         P.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Content);
         P.FailVariableRead(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR, Stage::DataRead);
       },
       EFI_DEVICE_ERROR, false},
      {"no pool for the data",
       [&](host::Platform& P) {
         P.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, Content);
         // The fault counts from here, so the next allocation, the buffer for the 7 bytes, is the
         // one that fails.
         P.FailAllocation(1);
       },
       EFI_OUT_OF_RESOURCES, false},
  };
  for (const Row& R : Rows) {
    Platform.DeleteVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
    Platform.ClearVariableFaults();
    Platform.ClearAllocationFaults();
    R.Setup(Platform);
    // An address of 1 tells an untouched pointer from one set to null, which the rows without data
    // require.
    UINT8* Data = reinterpret_cast<UINT8*>(1);
    UINTN Size = 99;
    EXPECT_EQ(ReadSignatureDatabase(u"db", &Data, &Size), R.Status) << R.Why;
    if (R.HasData) {
      ASSERT_NE(Data, nullptr) << R.Why;
      EXPECT_EQ(BYTES(Data, Data + Size), Content) << R.Why;
      // The caller owns this pool buffer and releases it with FreePool; the leak count after the
      // branch depends on that.
      EXPECT_TRUE(Platform.IsLivePool(Data));
      gBootServices->FreePool(Data);
    } else {
      EXPECT_EQ(Data, nullptr) << R.Why;
    }
    // This holds for the failing rows too: when the data read fails, the buffer has already been
    // allocated and must have been freed inside the function.
    EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 0u) << R.Why;
  }
}

// A variable that shrinks to nothing between the size query and the read (another writer in
// between): the lookup holds nothing and gives the read's buffer back.
EFI_STATUS EFIAPI ShrinkingGetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN* DataSize, VOID* Data) {
  if (Data == nullptr) {
    *DataSize = 8;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = 0;
  return EFI_SUCCESS;
}

TEST_F(Database, AVariableThatShrankToNothingHoldsNothingAndIsGivenBack) {
  EFI_RUNTIME_SERVICES Shrinking = *gRuntimeServices;
  Shrinking.GetVariable = ShrinkingGetVariable;
  EFI_RUNTIME_SERVICES* Saved = gRuntimeServices;
  gRuntimeServices = &Shrinking;
  const bool InDbx = IsDigestInDatabase(u"dbx");
  const bool InDb = IsDigestInDatabase(u"db");
  gRuntimeServices = Saved;
  EXPECT_FALSE(InDbx);
  EXPECT_FALSE(InDb);
  EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 0u);
}

TEST_F(Database, TimeToEpochSecondsAgreesWithTimegm) {
  struct Row {
    uint16_t Year;
    uint8_t Month, Day, Hour, Minute, Second;
    UINT64 Expected;  // from the calendar, not from timegm
  };
  const Row Rows[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 2, 29, 0, 0, 0, 951782400},
      {2001, 2, 31, 0, 0, 0, 983577600},  // taken as 2001-03-03
      {2020, 1, 1, 0, 0, 0, 1577836800},
      {2023, 11, 14, 22, 13, 20, 1700000000},
      {2100, 3, 1, 0, 0, 0, 4107542400},  // 2100 is not a leap year, and past 32 bits
      {2101, 1, 1, 0, 0, 0, 4133980800},
      {2016, 12, 31, 23, 59, 60, 1483228800},
      // March 1st counts February of its own year: 2000 leap by 400, 1995, 2001 and 2005 not.
      {2000, 3, 1, 0, 0, 0, 951868800},
      {1995, 3, 1, 0, 0, 0, 794016000},
      {2001, 3, 1, 0, 0, 0, 983404800},
      {2005, 3, 1, 0, 0, 0, 1109635200},
  };
  for (const Row& R : Rows) {
    BYTES T = Time(R.Year, R.Month, R.Day, R.Hour, R.Minute, R.Second);
    UINT64 Seconds = 1;
    ASSERT_EQ(TimeToEpochSeconds(reinterpret_cast<const EFI_TIME*>(T.data()), &Seconds), EFI_SUCCESS) << R.Year;
    EXPECT_EQ(Seconds, R.Expected) << R.Year << "-" << +R.Month << "-" << +R.Day;
    EXPECT_EQ(Seconds,
              static_cast<UINT64>(test_support::CalendarSeconds(R.Year, R.Month, R.Day, R.Hour, R.Minute, R.Second)))
        << R.Year;
  }
  // Every day of four years, at a time of day that differs per day, against timegm.
  for (int Day = 0; Day < 4 * 366; Day++) {
    std::time_t When = 1577836800 + static_cast<std::time_t>(Day) * 86400 + Day * 37 % 86400;
    std::tm Tm{};
    gmtime_r(&When, &Tm);
    BYTES T = Time(static_cast<uint16_t>(Tm.tm_year + 1900), static_cast<uint8_t>(Tm.tm_mon + 1),
                   static_cast<uint8_t>(Tm.tm_mday), static_cast<uint8_t>(Tm.tm_hour), static_cast<uint8_t>(Tm.tm_min),
                   static_cast<uint8_t>(Tm.tm_sec));
    UINT64 Seconds = 0;
    ASSERT_EQ(TimeToEpochSeconds(reinterpret_cast<const EFI_TIME*>(T.data()), &Seconds), EFI_SUCCESS);
    ASSERT_EQ(Seconds, static_cast<UINT64>(When)) << "day " << Day;
  }
}

// The rows step just outside the accepted ranges: years from 1970, months 1 to 12, days 1 to 31,
// hours 0 to 23, minutes 0 to 59, seconds 0 to 60. A refusal also has to write 0 to the output,
// which is why Seconds starts at 7.
TEST_F(Database, TimeToEpochSecondsRefusesFieldsOutOfRange) {
  const BYTES Rows[] = {
      Time(1969, 12, 31, 23, 59, 59),
      Time(2020, 0, 1),
      Time(2020, 13, 1),
      Time(2020, 1, 0),
      Time(2020, 1, 32),
      Time(2020, 1, 1, 24),
      Time(2020, 1, 1, 0, 60),
      Time(2020, 1, 1, 0, 0, 61),
  };
  for (const BYTES& T : Rows) {
    UINT64 Seconds = 7;
    // The failure text rebuilds the date from the raw bytes. The year is little-endian: 2020 is
    // stored as 228 and 7, and 228 + 256 * 7 = 2020. The unary plus prints a byte as a number
    // instead of a character.
    EXPECT_EQ(TimeToEpochSeconds(reinterpret_cast<const EFI_TIME*>(T.data()), &Seconds), EFI_INVALID_PARAMETER)
        << +T[0] + 256 * T[1] << "-" << +T[2] << "-" << +T[3] << " " << +T[4] << ":" << +T[5] << ":" << +T[6];
    EXPECT_EQ(Seconds, 0u);
  }
}

// The edges of the readers' inputs: missing arguments, a one-byte variable read without a size
// output, a time without an output, a digest never computed, a type no digest has, and a pending
// digest that cannot be computed (the test's state holds no image).
TEST_F(Database, ReadersRefuseAtTheEdgesOfTheirInputs) {
  UINT8* Data = reinterpret_cast<UINT8*>(1);
  UINTN Size = 99;
  EXPECT_EQ(ReadSignatureDatabase(nullptr, &Data, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadSignatureDatabase(u"db", nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadSignatureDatabase(u"db", &Data, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Size, 0u) << "a failed read reports no bytes";
  SetDatabase(u"db", BYTES{0x42});
  ASSERT_EQ(ReadSignatureDatabase(u"db", &Data, nullptr), EFI_SUCCESS);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(Data[0], 0x42);
  gBootServices->FreePool(Data);

  const BYTES T = Time(2020, 1, 1);
  EXPECT_EQ(TimeToEpochSeconds(reinterpret_cast<const EFI_TIME*>(T.data()), nullptr), EFI_INVALID_PARAMETER);

  VerifyImageState.DigestSize = 0;  // no digest: owner-only entries of its type match nothing
  SetDatabase(u"db", List(EFI_CERT_SHA256_GUID, {BYTES{}}));
  EXPECT_FALSE(IsDigestInDatabase(u"db"));
  SetDatabase(u"dbx", List(UNKNOWN_TYPE, {BYTES(1, 0)}));
  EXPECT_FALSE(HasDigestList(u"dbx", &UNKNOWN_TYPE)) << "a type of no digest holds no digest list";

  DeferImageDigest(DIGEST_INDEX_SHA256);
  SetDatabase(u"dbx", List(EFI_CERT_SHA256_GUID, {BYTES(32, 1), BYTES(32, 2)}));
  EXPECT_TRUE(IsDigestInDatabase(u"dbx")) << "a digest that cannot be computed is caught";
  DeferImageDigest(DIGEST_INDEX_SHA256);
  EXPECT_EQ(LookUpImageDigest(u"dbx"), DIGEST_LOOKUP::NotComputed);
}

// A list of unrelated SHA-256 digests followed by a list holding the image's: the first list is
// the one the rows mutate.
BYTES Unrelated() { return List(EFI_CERT_SHA256_GUID, {BYTES(32, 0xA1), BYTES(32, 0xA2)}); }
BYTES Matching() { return List(EFI_CERT_SHA256_GUID, {BYTES(32, 0xB1), fixtures::ImageDigest(256)}); }

// One case for both lookup tests. Data builds its bytes anew on each call, so the databases get
// equal but separate contents. The two answers agree when the walk reaches a match or the end, and
// differ when it meets a malformed list first.
struct MUTATION {
  const char* Why;
  std::function<BYTES()> Data;
  bool InDb;   // answer with the data as "db"
  bool InDbx;  // answer with the data as "dbx"
};

std::vector<MUTATION> ListMutations() {
  auto Mutated = [](size_t Field, uint32_t Value) {
    return [=] {
      BYTES First = Unrelated();
      PutLe32(First, Field, Value);
      return Concat({First, Matching()});
    };
  };
  const uint32_t Size = static_cast<uint32_t>(Unrelated().size());
  return {
      {"well-formed lists: the second matches",
       [] {
         return Concat({Unrelated(), Matching()});
       },
       true, true},
      {"the matching list alone", [] { return Matching(); }, true, true},
      {"the image digest as the first entry", [] { return List(EFI_CERT_SHA256_GUID, {fixtures::ImageDigest(256)}); },
       true, true},
      {"no match anywhere",
       [] {
         return Concat({Unrelated(), Unrelated()});
       },
       false, false},
      {"first list of an unknown type is passed over",
       [] {
         BYTES First = Unrelated();
         std::memcpy(First.data(), &UNKNOWN_TYPE, 16);
         return Concat({First, Matching()});
       },
       true, true},
      {"a SHA-256 list of 33-byte entries, the digest and one byte more, is passed over",
       [] {
         BYTES Digest = fixtures::ImageDigest(256);
         Digest.push_back(0);
         return Concat({List(EFI_CERT_SHA256_GUID, {Digest}), Unrelated()});
       },
       false, false},
      {"first list of another digest type is passed over",
       [] {
         return Concat({List(EFI_CERT_SHA384_GUID, {BYTES(48, 1)}), Matching()});
       },
       true, true},
      {"a header that fills the list leaves no entries", Mutated(20, Size - 28), true, true},
      {"entries larger than the body leave no entries", Mutated(24, Size - 28 + 1), true, true},
      {"SignatureListSize 27", Mutated(16, 27), false, true},
      {"SignatureListSize 0", Mutated(16, 0), false, true},
      {"SignatureHeaderSize one past the list", Mutated(20, Size - 28 + 1), false, true},
      {"SignatureHeaderSize 0xFFFFFFFF", Mutated(20, 0xFFFFFFFF), false, true},
      {"SignatureSize 15", Mutated(24, 15), false, true},
      {"SignatureSize 0", Mutated(24, 0), false, true},
      {"list one byte longer than the data", Mutated(16, Size + static_cast<uint32_t>(Matching().size()) + 1), false,
       true},
      {"SignatureListSize 0xFFFFFFFF", Mutated(16, 0xFFFFFFFF), false, true},
      {"the last list, the matching one, cut short by one byte",
       [] {
         BYTES Data = Concat({Unrelated(), Matching()});
         Data.pop_back();
         return Data;
       },
       false, true},
      {"a variable of one byte", [] { return BYTES{0x5A}; }, false, true},
      {"27 bytes after a list: no room for a header",
       [] {
         BYTES Data = Unrelated();
         Data.resize(Data.size() + 27, 0xFF);
         return Data;
       },
       false, true},
      {"a malformed list after the match is never reached",
       [] {
         BYTES Bad = Unrelated();
         PutLe32(Bad, 24, 3);
         return Concat({Matching(), Bad});
       },
       true, true},
  };
}

TEST_F(Database, DigestLookupWalksWellFormedListsAndFailsClosedOnMalformedOnes) {
  for (const MUTATION& M : ListMutations()) {
    ClearDatabases();
    SetDatabase(u"db", M.Data());
    SetDatabase(u"dbx", M.Data());
    EXPECT_EQ(IsDigestInDatabase(u"db"), M.InDb) << M.Why;
    EXPECT_EQ(IsDigestInDatabase(u"dbx"), M.InDbx) << M.Why;
    SetDatabase(u"dbt", M.Data());
    EXPECT_EQ(IsDigestInDatabase(u"dbt"), M.InDb) << M.Why << " (dbt answers as db)";
  }
}

// This lookup also matches by the image digest, so the well-formed rows answer as they do in the
// digest lookup. The kind is compared only on a match, because on a miss it depends on the last
// list the walk reached.
TEST_F(Database, SignatureLookupWalksWellFormedListsAndFailsClosedOnMalformedOnes) {
  BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  for (const MUTATION& M : ListMutations()) {
    ClearDatabases();
    SetDatabase(u"db", M.Data());
    SetDatabase(u"dbx", M.Data());
    MATCH_KIND Kind = 0x55;
    EXPECT_EQ(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, &Kind), M.InDb) << M.Why;
    if (M.InDb) {
      EXPECT_EQ(Kind, MATCH_KIND_SHA256) << M.Why;
    }
    EXPECT_EQ(VerifyImageState.StatisticsOffset, 0u) << M.Why << ": a digest match leaves no statistics";
    EXPECT_EQ(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, &Kind), M.InDbx) << M.Why;
  }
}

// "dbx" holding a list of unrelated image digests, then a malformed list: the answer is TRUE,
// and the kind reported is the malformed list's (none), not the digest list's before it.
TEST_F(Database, AMalformedListIsTheKindExaminedLast) {
  BYTES Bad = List(EFI_CERT_SHA256_GUID, {BYTES(32, 1)});
  PutLe32(Bad, 24, 3);  // SignatureSize below the owner GUID
  SetDatabase(u"dbx", Concat({List(EFI_CERT_SHA256_GUID, {BYTES(32, 2)}), Bad}));
  BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  MATCH_KIND Kind = 0x55;
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, &Kind));
  EXPECT_EQ(Kind, MATCH_KIND_NONE);
}

// If the revocations cannot be read, the image has to be treated as revoked. An absent or empty
// "dbx" is different: it was consulted and holds no revocation. An unreadable "db" or "dbt" merely
// fails to speak for the image.
TEST_F(Database, UnreadableDbxForbidsAndUnreadableDbOrDbtDoesNot) {
  BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  struct Row {
    const char* Why;
    std::function<void(host::Platform&, const char16_t*)> Fault;
    bool Dbx;  // the answer for "dbx"; "db" and "dbt" answer false
  };
  const Row Rows[] = {
      {"absent", [](host::Platform& P, const char16_t* N) { P.DeleteVariable(N, EFI_IMAGE_SECURITY_DATABASE_GUID); },
       false},
      {"empty",
       [](host::Platform& P, const char16_t* N) { P.SetVariable(N, EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, {}); },
       false},
      {"device error on the size query",
       [](host::Platform& P, const char16_t* N) {
         P.FailVariableRead(N, EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR, Stage::SizeQuery);
       },
       true},
      {"device error on the data read",
       [](host::Platform& P, const char16_t* N) {
         P.FailVariableRead(N, EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_DEVICE_ERROR, Stage::DataRead);
       },
       true},
      {"security violation on both",
       [](host::Platform& P, const char16_t* N) {
         P.FailVariableRead(N, EFI_IMAGE_SECURITY_DATABASE_GUID, EFI_SECURITY_VIOLATION);
       },
       true},
      {"no pool for the data", [](host::Platform& P, const char16_t*) { P.FailAllocation(1); }, true},
  };
  for (const Row& R : Rows) {
    for (const char16_t* Name : {u"db", u"dbx", u"dbt"}) {
      bool Expected = R.Dbx && std::u16string(Name) == u"dbx";
      // A database that would match if it could be read.
      ClearDatabases();
      Platform.ClearVariableFaults();
      SetDatabase(Name, Matching());
      // Applied after SetDatabase, because the absent and empty rows change the variable itself
      // and the allocation fault is meant for the lookup, not for the setup.
      R.Fault(Platform, Name);
      EXPECT_EQ(IsDigestInDatabase(Name), Expected) << R.Why;
      Platform.ClearAllocationFaults();
      // The case is set up afresh so that the second lookup meets the same condition; the first
      // one may have used up the allocation fault.
      SetDatabase(Name, Matching());
      R.Fault(Platform, Name);
      MATCH_KIND Kind = 0x55;
      // CRYPTO_OP_CHECK_DBX is passed for all three names, which shows that the answer to a read
      // failure follows the variable name and not the operation.
      EXPECT_EQ(IsSignatureInDatabase(Sig.data(), Sig.size(), Name, CRYPTO_OP_CHECK_DBX, &Kind), Expected) << R.Why;
      EXPECT_EQ(Kind, 0x55) << R.Why << ": nothing was examined";
      Platform.ClearAllocationFaults();
    }
  }
}

// Bits selects the current digest and ListBits the digest stored in "db"; 1 selects SHA-1. A match
// needs the list type of the current algorithm as well as equal bytes. The digest is stored as the
// second entry, behind a filler of the same length, since the entries of a list share one size.
TEST_F(Database, DigestLookupMatchesOnlyTheListOfTheCurrentDigest) {
  struct Row {
    int Bits;
    const EFI_GUID* ListType;
    int ListBits;
    bool Expected;
  };
  const Row Rows[] = {
      {256, &EFI_CERT_SHA256_GUID, 256, true},  {384, &EFI_CERT_SHA384_GUID, 384, true},
      {512, &EFI_CERT_SHA512_GUID, 512, true},  {1, &EFI_CERT_SHA1_GUID, 1, true},
      {384, &EFI_CERT_SHA256_GUID, 256, false},  // the SHA-256 digest while the current one is SHA-384
      {256, &EFI_CERT_SHA384_GUID, 256, false},  // the right bytes under the wrong type
  };
  for (const Row& R : Rows) {
    UseDigest(R.Bits);
    BYTES Digest = fixtures::ImageDigest(R.ListBits);
    SetDatabase(u"db", List(*R.ListType, {BYTES(Digest.size(), 0x11), Digest}));
    EXPECT_EQ(IsDigestInDatabase(u"db"), R.Expected) << R.Bits << " in a list of " << R.ListBits;
  }
}

// Makes one list per certificate, because the entries of a list are equally long and certificates
// differ in length. Two names therefore give two lists to walk.
BYTES X509List(std::initializer_list<const char*> Names) {
  BYTES Out;
  for (const char* Name : Names) Append(Out, List(EFI_CERT_X509_GUID, {fixtures::Read(std::string(Name) + ".der")}));
  return Out;
}

// The 256-byte modulus of a fixture certificate's RSA-2048 key: the data of an RSA2048 entry.
BYTES Rsa2048Modulus(const char* Name) {
  const BYTES Der = fixtures::Read(std::string(Name) + ".der");
  const unsigned char* At = Der.data();
  X509* Certificate = d2i_X509(nullptr, &At, static_cast<long>(Der.size()));
  BIGNUM* Modulus = nullptr;
  BYTES Out(256, 0);
  if (Certificate == nullptr || EVP_PKEY_get_bn_param(X509_get0_pubkey(Certificate), "n", &Modulus) != 1 ||
      BN_bn2binpad(Modulus, Out.data(), 256) != 256) {
    Out.clear();
  }
  BN_free(Modulus);
  X509_free(Certificate);
  return Out;
}

// An RSA2048 entry names the signer's key and nothing else: not the "db" certificate that
// accepted (here the intermediate, which the signature carries), even when it is that key.
TEST_F(Database, AnRsa2048EntryNamesOnlyTheSignersKey) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  const struct {
    const char* Key;
    bool Caught;
  } Rows[] = {{"inter", false}, {"leaf", true}};
  host::CryptoRecorder Recorder(Crypto->Protocol());
  CryptoService = Recorder.Protocol();
  for (const auto& Row : Rows) {
    ClearDatabases();
    const BYTES Modulus = Rsa2048Modulus(Row.Key);
    ASSERT_EQ(Modulus.size(), 256u) << Row.Key;
    SetDatabase(u"db", Concat({List(EFI_CERT_RSA2048_GUID, {Modulus}), X509List({"inter"})}));
    SetDatabase(u"dbx", List(EFI_CERT_RSA2048_GUID, {Modulus}));
    EXPECT_EQ(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr), Row.Caught)
        << Row.Key;
    bool Revoked = true;
    EXPECT_TRUE(IsSignatureAcceptedByDb(Sig.data(), Sig.size(), nullptr, &Revoked)) << Row.Key;
    EXPECT_FALSE(Revoked) << Row.Key;
  }
  EXPECT_TRUE(Recorder.CallsOf(CRYPTO_OP_CHECK_DBX_ANCHOR).empty()) << "no RSA2048 entry is asked about a certificate";
  for (const auto& Call : Recorder.CallsOf(CRYPTO_OP_CHECK_DB)) {
    EXPECT_EQ(Call.Options, CryptoEntryOptions(CRYPTO_ENTRY_X509)) << "\"db\" asks about certificates only";
  }
  EXPECT_EQ(Recorder.CallsOf(CRYPTO_OP_CHECK_DBX).size(), 2u);
  CryptoService = Crypto->Protocol();
}

TEST_F(Database, CertificateEntriesAreJudgedByTheCryptoService) {
  BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  const BYTES Revoked2023 = Time(2023, 11, 14, 22, 13, 20);
  struct Row {
    const char* Why;
    const char16_t* Name;
    UINT8 Operation;
    BYTES Data;
    bool Expected;
    MATCH_KIND Kind;
  };
  const Row Rows[] = {
      {"db by the leaf", u"db", CRYPTO_OP_CHECK_DB, X509List({"leaf"}), true, MATCH_KIND_X509},
      {"db by the intermediate", u"db", CRYPTO_OP_CHECK_DB, X509List({"inter"}), true, MATCH_KIND_X509},
      {"db by the root", u"db", CRYPTO_OP_CHECK_DB, X509List({"root"}), true, MATCH_KIND_X509},
      {"db by an unrelated root", u"db", CRYPTO_OP_CHECK_DB, X509List({"other"}), false, MATCH_KIND_X509},
      {"db by the same name, another key", u"db", CRYPTO_OP_CHECK_DB, X509List({"impostor"}), false, MATCH_KIND_X509},
      {"db: the second list matches", u"db", CRYPTO_OP_CHECK_DB, X509List({"other", "root"}), true, MATCH_KIND_X509},
      {"db: a list of unknown type last", u"db", CRYPTO_OP_CHECK_DB,
       Concat({X509List({"other"}), List(UNKNOWN_TYPE, {BYTES(8, 1)})}), false, MATCH_KIND_NONE},
      {"dbx by the leaf", u"dbx", CRYPTO_OP_CHECK_DBX, X509List({"leaf"}), true, MATCH_KIND_X509},
      {"dbx by the root", u"dbx", CRYPTO_OP_CHECK_DBX, X509List({"root"}), true, MATCH_KIND_X509},
      {"dbx by an unrelated root", u"dbx", CRYPTO_OP_CHECK_DBX, X509List({"other"}), false, MATCH_KIND_X509},
      {"dbx by the image digest", u"dbx", CRYPTO_OP_CHECK_DBX,
       Concat({X509List({"other"}), List(EFI_CERT_SHA256_GUID, {fixtures::ImageDigest(256)})}), true,
       MATCH_KIND_SHA256},
      {"dbx by the leaf's SHA-256 certificate digest, no dbt", u"dbx", CRYPTO_OP_CHECK_DBX,
       List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, Revoked2023)}), true, MATCH_KIND_X509_SHA256},
      {"dbx by the leaf's SHA-384 certificate digest", u"dbx", CRYPTO_OP_CHECK_DBX,
       List(EFI_CERT_X509_SHA384_GUID, {RevocationEntry("leaf", 384, Revoked2023)}), true, MATCH_KIND_X509_SHA384},
      {"dbx by the intermediate's SHA-512 certificate digest", u"dbx", CRYPTO_OP_CHECK_DBX,
       List(EFI_CERT_X509_SHA512_GUID, {RevocationEntry("inter", 512, Revoked2023)}), true, MATCH_KIND_X509_SHA512},
      {"dbx: the root is not in the signature, its digest is not seen", u"dbx", CRYPTO_OP_CHECK_DBX,
       List(EFI_CERT_X509_SHA512_GUID, {RevocationEntry("root", 512, Revoked2023)}), false, MATCH_KIND_X509_SHA512},
      {"dbx by an unrelated certificate digest", u"dbx", CRYPTO_OP_CHECK_DBX,
       List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("other", 256, Revoked2023)}), false, MATCH_KIND_X509_SHA256},
      // Certificate-digest entries of another size than digest + EFI_TIME make the list malformed.
      {"dbx: a SHA-256 certificate digest entry cut before its time", u"dbx", CRYPTO_OP_CHECK_DBX,
       List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("other", 256, Revoked2023)}, 0, 16 + 32 + 15), true,
       MATCH_KIND_NONE},
      {"dbx: a SHA-512 certificate digest entry of the digest alone", u"dbx", CRYPTO_OP_CHECK_DBX,
       List(EFI_CERT_X509_SHA512_GUID, {RevocationEntry("other", 512, Revoked2023)}, 0, 16 + 64), true,
       MATCH_KIND_NONE},
      {"db: a cut certificate digest entry does not accept", u"db", CRYPTO_OP_CHECK_DB,
       List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, Revoked2023)}, 0, 16 + 32 + 15), false,
       MATCH_KIND_NONE},
      {"dbx: a certificate digest entry with time Month 13", u"dbx", CRYPTO_OP_CHECK_DBX,
       List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, Time(2020, 13, 1))}), true,
       MATCH_KIND_X509_SHA256},
  };
  for (const Row& R : Rows) {
    ClearDatabases();
    SetDatabase(R.Name, R.Data);
    MATCH_KIND Kind = 0x55;
    EXPECT_EQ(IsSignatureInDatabase(Sig.data(), Sig.size(), R.Name, R.Operation, &Kind), R.Expected) << R.Why;
    EXPECT_EQ(Kind, R.Kind) << R.Why;
  }
}

TEST_F(Database, ADbMatchRecordsTheAcceptingEntry) {
  BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  // A list with a header of 8 bytes and two entries, the second the root; then the leaf alone.
  BYTES Root = fixtures::Read("root.der");
  BYTES Other = fixtures::Read("other.der");
  size_t Size = std::max(Root.size(), Other.size());
  // The last two arguments are the length of the list's own header and an explicit SignatureSize.
  // The latter covers the owner and the longer certificate, so the shorter one is padded.
  BYTES First = List(EFI_CERT_X509_GUID, {Other, Root}, 8, static_cast<uint32_t>(16 + Size));
  // Padding after a DER certificate is ignored by the parser.
  SetDatabase(u"db", Concat({List(EFI_CERT_SHA384_GUID, {BYTES(48, 3)}), First, X509List({"leaf"})}));
  ASSERT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, nullptr));
  // The sum leads to the start of the accepting entry, owner included: 92 for the SHA-384 list (28
  // + 16 + 48), 28 and 8 for the headers of the next list, and 16 + Size for the entry that did
  // not match. The leaf in the third list would match too, but the walk ends at the first match.
  EXPECT_EQ(VerifyImageState.StatisticsOffset, 92u + 28u + 8u + 16u + Size) << "the second entry of the second list";
  EXPECT_EQ(VerifyImageState.StatisticsSize, 16u + Size);

  // "dbx" and "dbt" matches leave the statistics alone.
  VerifyImageState.StatisticsOffset = VerifyImageState.StatisticsSize = 0;
  SetDatabase(u"dbx", X509List({"root"}));
  ASSERT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr));
  EXPECT_EQ(VerifyImageState.StatisticsOffset, 0u);
  EXPECT_EQ(VerifyImageState.StatisticsSize, 0u);
}

// The time-stamp exception: a certificate-digest revocation of 2020-01-01 is not honoured for a
// signature "dbt" vouches was made before it.
TEST_F(Database, RevocationTimeYieldsToAnEarlierTimeStampAcceptedByDbt) {
  // The stamp must be strictly earlier than the revocation. 1559347200 (2019-06-01) lies before
  // 1577836800 (2020-01-01), so the revocation is set aside; an equal time still revokes.
  // SigningTimeAfter is 0 where no stamp was accepted or the revocation time is unusable.
  struct Row {
    const char* Why;
    const char* Image;
    BYTES RevokedAt;
    bool WithDbt;
    bool Revoked;
    INT32 SigningTimeAfter;
  };
  const BYTES Jan2020 = Time(2020, 1, 1);
  // 1970-01-01 00:00:00 converts without error to 0, the same number TimeToEpochSeconds leaves on
  // a refusal, and the lookup treats it like Day 32: the revocation stands whatever the stamp
  // says.
  const Row Rows[] = {
      {"stamped 2019-06-01, dbt accepts it", "timestamped-20190601.efi", Jan2020, true, false, 1559347200},
      {"stamped 2021-06-01, dbt accepts it", "timestamped-20210601.efi", Jan2020, true, true, 1622505600},
      {"stamped 2019-06-01, no dbt", "timestamped-20190601.efi", Jan2020, false, true, 0},
      {"stamped 2021-06-01, no dbt", "timestamped-20210601.efi", Jan2020, false, true, 0},
      {"stamped at the revocation instant", "timestamped-20190601.efi", Time(2019, 6, 1), true, true, 1559347200},
      {"revoked one second after the stamp", "timestamped-20190601.efi", Time(2019, 6, 1, 0, 0, 1), true, false,
       1559347200},
      {"no time stamp at all, dbt present", "osslsigncode-sha256.efi", Jan2020, true, true, 0},
      {"revocation time 1970-01-01 00:00:00 counts as invalid", "timestamped-20190601.efi", Time(1970, 1, 1), true,
       true, 0},
      {"revocation Day 32 is invalid", "timestamped-20190601.efi", Time(2020, 1, 32), true, true, 0},
  };
  for (const Row& R : Rows) {
    ClearDatabases();
    BYTES Sig = fixtures::Signature(R.Image);
    // The first list names a certificate that is not in the signature, so the lookup has to go on
    // to the second. "dbt" is built the same way, with the accepting root in its second list.
    SetDatabase(u"dbx", Concat({List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("other", 256, R.RevokedAt)}),
                                List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, R.RevokedAt)})}));
    if (R.WithDbt) SetDatabase(u"dbt", X509List({"other", "tsaroot"}));
    MATCH_KIND Kind = 0x55;
    EXPECT_EQ(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, &Kind), R.Revoked) << R.Why;
    // The kind stays the same when the revocation is set aside: it tells which sort of list was
    // examined, not what was decided.
    EXPECT_EQ(Kind, MATCH_KIND_X509_SHA256) << R.Why;
    EXPECT_EQ(SigningTime, R.SigningTimeAfter) << R.Why;
  }
}

TEST_F(Database, DbtIsAskedOncePerLookup) {
  BYTES Sig = fixtures::Signature("timestamped-20190601.efi");
  // Three revocations of the leaf's chain, all after the stamp: none is honoured, dbt read once.
  const BYTES Jan2020 = Time(2020, 1, 1);
  SetDatabase(u"dbx", List(EFI_CERT_X509_SHA256_GUID,
                           {RevocationEntry("leaf", 256, Jan2020), RevocationEntry("inter", 256, Jan2020),
                            RevocationEntry("root", 256, Jan2020)}));
  SetDatabase(u"dbt", X509List({"tsaroot"}));
  host::CryptoRecorder Recorder(Crypto->Protocol());
  CryptoService = Recorder.Protocol();
  size_t Before = Platform.VariableReads().size();
  EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr));
  std::vector<std::u16string> Reads(Platform.VariableReads().begin() + Before, Platform.VariableReads().end());
  EXPECT_EQ(Reads, (std::vector<std::u16string>{u"dbx", u"dbx", u"dbt", u"dbt"}));
  // The time stamp's chain is asked about once too: one question per "dbx" entry, of each kind.
  EXPECT_EQ(Recorder.CallsOf(CRYPTO_OP_CHECK_DBX_TIME_STAMP).size(), 3u);
  EXPECT_EQ(Recorder.CallsOf(CRYPTO_OP_CHECK_DBX_ANCHOR).size(), 3u);
  CryptoService = Crypto->Protocol();
}

TEST_F(Database, ImageDigestListsAreNotExaminedForASha1SignatureDigest) {
  BYTES Sig = fixtures::Signature("osslsigncode-sha1.efi");
  UseDigest(1);
  SetDatabase(u"db", Concat({List(EFI_CERT_SHA1_GUID, {fixtures::ImageDigest(1)}), X509List({"other"})}));
  MATCH_KIND Kind = 0x55;
  EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, &Kind));
  EXPECT_EQ(Kind, MATCH_KIND_X509) << "the SHA-1 list was passed over, the X.509 list examined";
  SetDatabase(u"db", List(EFI_CERT_SHA1_GUID, {fixtures::ImageDigest(1)}));
  // With the SHA-1 list alone no list is examined, so Kind must be overwritten with
  // MATCH_KIND_NONE and not keep the X.509 value of the call before.
  EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, &Kind));
  EXPECT_EQ(Kind, MATCH_KIND_NONE);
  EXPECT_TRUE(IsDigestInDatabase(u"db")) << "the digest lookup does search it";
}

}  // namespace

namespace {

// Lists a lookup passes over, the walk going on to the list after them, which decides: an
// owner-only list (SignatureSize 16) of an unknown type with and without entries, an RSA2048
// list in "db" (RSA2048 entries only ever forbid), a SHA-1 image-digest list while the digest is
// SHA-256.
TEST_F(Database, ListsPassedOverDoNotEndTheWalk) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  const struct {
    const char* Why;
    BYTES Before;
  } Rows[] = {
      {"owner-only unknown list, two entries", List(UNKNOWN_TYPE, {BYTES{}, BYTES{}}, 0, 16)},
      {"owner-only unknown list, no entry", List(UNKNOWN_TYPE, {}, 0, 16)},
      {"an RSA2048 list in db", List(EFI_CERT_RSA2048_GUID, {BYTES(256, 7)})},
      {"a SHA-1 digest list", List(EFI_CERT_SHA1_GUID, {BYTES(20, 7)})},
  };
  for (const auto& Row : Rows) {
    ClearDatabases();
    SetDatabase(u"db",
                Concat({Row.Before, X509List({"root"}), List(EFI_CERT_SHA256_GUID, {fixtures::ImageDigest(256)})}));
    EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, nullptr)) << Row.Why;
    EXPECT_TRUE(IsDigestInDatabase(u"db")) << Row.Why;
  }
}

// RSA2048 and certificate-digest lists have one entry size; any other makes the list malformed,
// which in "dbx" catches whatever it is asked and in "db" accepts nothing.
TEST_F(Database, FixedSizeListsOfAnotherSizeAreMalformed) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  const struct {
    const char* Why;
    BYTES Data;
  } Rows[] = {
      {"RSA2048 of 255 bytes", List(EFI_CERT_RSA2048_GUID, {BYTES(255, 7)})},
      {"RSA2048 of 257 bytes", List(EFI_CERT_RSA2048_GUID, {BYTES(257, 7)})},
      {"X509_SHA256 of 64 bytes", List(EFI_CERT_X509_SHA256_GUID, {BYTES(64, 7)})},
      {"X509_SHA256 of 80 bytes", List(EFI_CERT_X509_SHA256_GUID, {BYTES(80, 7)})},
      {"X509_SHA384 of 80 bytes", List(EFI_CERT_X509_SHA384_GUID, {BYTES(80, 7)})},
      {"X509_SHA512 of 64 bytes", List(EFI_CERT_X509_SHA512_GUID, {BYTES(64, 7)})},
  };
  for (const auto& Row : Rows) {
    ClearDatabases();
    SetDatabase(u"dbx", Row.Data);
    EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr)) << Row.Why;
    EXPECT_TRUE(IsDigestInDatabase(u"dbx")) << Row.Why;
    EXPECT_TRUE(HasDigestList(u"dbx", &EFI_CERT_SHA1_GUID)) << Row.Why;
    SetDatabase(u"db", Concat({Row.Data, X509List({"root"})}));
    EXPECT_FALSE(IsSignatureAcceptedByDb(Sig.data(), Sig.size(), nullptr, nullptr)) << Row.Why;
  }
  // Their well-sized forms forbid nothing of this signature.
  ClearDatabases();
  SetDatabase(u"dbx",
              Concat({List(EFI_CERT_RSA2048_GUID, {BYTES(256, 7)}), List(EFI_CERT_X509_SHA256_GUID, {BYTES(48, 7)}),
                      List(EFI_CERT_X509_SHA384_GUID, {BYTES(64, 7)})}));
  EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr));
  EXPECT_FALSE(HasDigestList(u"dbx", &EFI_CERT_SHA1_GUID));
}

// "db" accepts through the root, which the signature does not carry; "dbx" naming that root by
// any of its three digests (or by itself) withdraws the acceptance and says so.
TEST_F(Database, TheAcceptingDbCertificateIsJudgedByDbx) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  const BYTES Revoked2023 = Time(2023, 11, 14, 22, 13, 20);
  const struct {
    const char* Why;
    BYTES Dbx;
    bool Revoked;
  } Rows[] = {
      {"nothing", X509List({"other"}), false},
      {"the root's SHA-256 digest", List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("root", 256, Revoked2023)}), true},
      {"the root's SHA-384 digest", List(EFI_CERT_X509_SHA384_GUID, {RevocationEntry("root", 384, Revoked2023)}), true},
      {"the root's SHA-512 digest", List(EFI_CERT_X509_SHA512_GUID, {RevocationEntry("root", 512, Revoked2023)}), true},
      {"an unrelated digest", List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("other", 256, Revoked2023)}), false},
      // An RSA2048 entry names a signer's key, never a certificate: it is not asked about the root.
      {"an RSA2048 key", List(EFI_CERT_RSA2048_GUID, {BYTES(256, 0x5A)}), false},
  };
  for (const auto& Row : Rows) {
    ClearDatabases();
    SetDatabase(u"db", X509List({"root"}));
    SetDatabase(u"dbx", Row.Dbx);
    bool Revoked = !Row.Revoked;
    MATCH_KIND Kind = 0x55;
    EXPECT_EQ(IsSignatureAcceptedByDb(Sig.data(), Sig.size(), &Kind, &Revoked), !Row.Revoked) << Row.Why;
    EXPECT_EQ(Revoked, Row.Revoked) << Row.Why;
    EXPECT_EQ(Kind, MATCH_KIND_X509) << Row.Why;
    EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr))
        << Row.Why << ": the signature's own chain does not hold the root";
    EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 0u) << Platform.LeakReportSince(Mark);
  }
  // The image's own digest in "dbx" is judged with the signature, not as a name of the root.
  ClearDatabases();
  SetDatabase(u"db", X509List({"root"}));
  SetDatabase(u"dbx", List(EFI_CERT_SHA256_GUID, {fixtures::ImageDigest(256)}));
  bool DigestRevoked = true;
  EXPECT_TRUE(IsSignatureAcceptedByDb(Sig.data(), Sig.size(), nullptr, &DigestRevoked));
  EXPECT_FALSE(DigestRevoked);
  // Without a copy of the accepting entry (the pool is exhausted) nothing can clear it.
  ClearDatabases();
  SetDatabase(u"db", X509List({"root"}));
  SetDatabase(u"dbx", X509List({"other"}));
  Platform.FailAllocation(2);  // 1: the "db" data, 2: the copy of the root's entry
  bool Revoked = false;
  host::CryptoRecorder Recorder(Crypto->Protocol());
  CryptoService = Recorder.Protocol();
  EXPECT_FALSE(IsSignatureAcceptedByDb(Sig.data(), Sig.size(), nullptr, &Revoked));
  CryptoService = Crypto->Protocol();
  EXPECT_TRUE(Revoked);
  EXPECT_TRUE(Recorder.CallsOf(CRYPTO_OP_CHECK_DBX_ANCHOR).empty())
      << "a certificate that was not kept is not asked about";
}

}  // namespace

namespace {

// Without a crypto service no certificate entry can be judged: "dbx" catches, "db" and "dbt"
// accept nothing (image digest lists still decide by themselves).
TEST_F(Database, WithoutACryptoServiceCertificateEntriesCatchInDbxOnly) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  CryptoService = nullptr;
  for (const BYTES& Entries :
       {X509List({"other"}), List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("other", 256, Time(2020, 1, 1))})}) {
    ClearDatabases();
    SetDatabase(u"dbx", Entries);
    SetDatabase(u"db", Concat({Entries, X509List({"root"})}));
    SetDatabase(u"dbt", X509List({"tsaroot"}));
    EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr));
    EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, nullptr));
    EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbt", CRYPTO_OP_CHECK_DBT, nullptr));
  }
  SetDatabase(u"db", List(EFI_CERT_SHA256_GUID, {fixtures::ImageDigest(256)}));
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, nullptr));
  // A certificate list before the digest list does not end the walk in "db" or "dbt".
  SetDatabase(u"db", Concat({X509List({"root"}), List(EFI_CERT_SHA256_GUID, {fixtures::ImageDigest(256)})}));
  SetDatabase(u"dbt", Concat({X509List({"tsaroot"}), List(EFI_CERT_SHA256_GUID, {fixtures::ImageDigest(256)})}));
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, nullptr));
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbt", CRYPTO_OP_CHECK_DBT, nullptr));
  CryptoService = Crypto->Protocol();
}

}  // namespace

namespace {

// The leaf's revocation gives way to the 2019 time stamp only after "dbx" has been asked about
// the time stamp's chain and the accepting "dbt" certificate: without a copy of that certificate
// (the pool is exhausted) the revocation holds.
TEST_F(Database, AnAcceptingDbtCertificateThatCannotBeKeptLeavesTheRevocation) {
  const BYTES Sig = fixtures::Signature("timestamped-20190601.efi");
  SetDatabase(u"dbx", List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, Time(2020, 1, 1))}));
  SetDatabase(u"dbt", X509List({"tsaroot"}));
  EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr));
  Platform.FailAllocation(3);  // 1: the "dbx" data, 2: the "dbt" data, 3: the copy of tsaroot's entry
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr));
  EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 0u) << Platform.LeakReportSince(Mark);
}

}  // namespace

namespace {

// Without a name or a place for the data nothing is read; without a place for the size the data
// is still read and handed out.
TEST_F(Database, ReadSignatureDatabaseWritesTheSizeOnlyWhereAsked) {
  const BYTES Content = {1, 2, 3, 4, 5, 6, 7};
  SetDatabase(u"db", Content);
  const size_t Reads = Platform.VariableReads().size();
  UINT8* Data = reinterpret_cast<UINT8*>(1);
  UINTN Size = 99;
  EXPECT_EQ(ReadSignatureDatabase(nullptr, &Data, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadSignatureDatabase(u"db", nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Data, reinterpret_cast<UINT8*>(1));
  EXPECT_EQ(Size, 99u);
  EXPECT_EQ(Platform.VariableReads().size(), Reads) << "nothing read";
  ASSERT_EQ(ReadSignatureDatabase(u"db", &Data, nullptr), EFI_SUCCESS);
  ASSERT_NE(Data, nullptr);
  EXPECT_EQ(BYTES(Data, Data + Content.size()), Content);
  gBootServices->FreePool(Data);
  Platform.DeleteVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID);
  EXPECT_EQ(ReadSignatureDatabase(u"db", &Data, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Data, nullptr);
}

TEST_F(Database, TimeToEpochSecondsRefusesMissingArguments) {
  EFI_TIME Time = {2020, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  UINT64 Seconds = 5;
  EXPECT_EQ(TimeToEpochSeconds(nullptr, &Seconds), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Seconds, 0u);
  EXPECT_EQ(TimeToEpochSeconds(&Time, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TimeToEpochSeconds(&Time, &Seconds), EFI_SUCCESS);
  EXPECT_EQ(Seconds, 1577836800u);
}

// The caller need not ask whether "dbx" withdrew the acceptance: the answer says it alone.
TEST_F(Database, IsSignatureAcceptedByDbAnswersWithoutARevokedFlag) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  SetDatabase(u"db", X509List({"root"}));
  SetDatabase(u"dbx", X509List({"other"}));
  EXPECT_TRUE(IsSignatureAcceptedByDb(Sig.data(), Sig.size(), nullptr, nullptr));
  SetDatabase(u"dbx", X509List({"root"}));
  EXPECT_FALSE(IsSignatureAcceptedByDb(Sig.data(), Sig.size(), nullptr, nullptr));
}

// A service without SignatureOperation judges no certificate entry, as no service at all: "dbx"
// catches, "db" and "dbt" accept nothing.
TEST_F(Database, AServiceWithoutSignatureOperationCatchesInDbxOnly) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  CRYPTO_SERVICE_PROTOCOL Without = *Crypto->Protocol();
  Without.SignatureOperation = nullptr;
  CryptoService = &Without;
  SetDatabase(u"dbx", X509List({"other"}));
  SetDatabase(u"db", X509List({"root"}));
  SetDatabase(u"dbt", X509List({"tsaroot"}));
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr));
  EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, nullptr));
  EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbt", CRYPTO_OP_CHECK_DBT, nullptr));
  CryptoService = Crypto->Protocol();
  EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr)) << "the control";
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"db", CRYPTO_OP_CHECK_DB, nullptr));
}

// A type outside the digest table has no digest size: even an owner-only list of it (entries of
// 16 bytes, a "digest" of none) is no digest list.
TEST_F(Database, HasDigestListKnowsOnlyTheTablesTypes) {
  SetDatabase(u"dbx", Concat({List(UNKNOWN_TYPE, {BYTES{}}), List(EFI_CERT_SHA224_GUID, {BYTES(28, 1)})}));
  EXPECT_FALSE(HasDigestList(u"dbx", &UNKNOWN_TYPE));
  EXPECT_TRUE(HasDigestList(u"dbx", &EFI_CERT_SHA224_GUID));
  EXPECT_FALSE(HasDigestList(u"dbx", &EFI_CERT_SHA1_GUID));
}

// A pending digest that cannot be computed (no image to hash): "dbx" cannot tell, which
// catches; "db" admits nothing.
TEST_F(Database, ADigestThatCannotBeComputedCatchesInDbxOnly) {
  const BYTES Listed = List(EFI_CERT_SHA256_GUID, {BYTES(32, 0xB1)});
  SetDatabase(u"dbx", Listed);
  SetDatabase(u"db", Listed);
  VerifyImageState.ImageBuffer = nullptr;
  VerifyImageState.ImageBufferSize = 0;
  DeferImageDigest(DIGEST_INDEX_SHA256);
  EXPECT_TRUE(IsDigestInDatabase(u"dbx"));
  DeferImageDigest(DIGEST_INDEX_SHA256);
  EXPECT_FALSE(IsDigestInDatabase(u"db"));
  DeferImageDigest(DIGEST_INDEX_SHA256);
  EXPECT_EQ(LookUpImageDigest(u"db"), DIGEST_LOOKUP::NotComputed);
  SetDatabase(u"dbx", List(EFI_CERT_SHA384_GUID, {BYTES(48, 0xB1)}));
  DeferImageDigest(DIGEST_INDEX_SHA256);
  EXPECT_FALSE(IsDigestInDatabase(u"dbx")) << "the control: no list of its type, nothing to compute";
}

// "db" accepting through the signer's certificate digest keeps no certificate to ask "dbx"
// about: that signer is carried, and "dbx" judges it through the signature's own chain.
TEST_F(Database, ADbCertificateDigestAcceptsWithoutAnAnchorQuestion) {
  const BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  SetDatabase(u"db", List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, Time(2020, 1, 1))}));
  SetDatabase(u"dbx", X509List({"other"}));
  const size_t Reads = Platform.VariableReads().size();
  bool Revoked = true;
  MATCH_KIND Kind = 0x55;
  EXPECT_TRUE(IsSignatureAcceptedByDb(Sig.data(), Sig.size(), &Kind, &Revoked));
  EXPECT_FALSE(Revoked);
  EXPECT_EQ(Kind, MATCH_KIND_X509_SHA256);
  std::vector<std::u16string> Read(Platform.VariableReads().begin() + Reads, Platform.VariableReads().end());
  EXPECT_EQ(Read, (std::vector<std::u16string>{u"db", u"db"})) << "\"dbx\" not read for an anchor";
  SetDatabase(u"dbx", X509List({"leaf"}));
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr));
  EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 0u) << Platform.LeakReportSince(Mark);
}

// "dbt" accepting the time stamp through its signer's certificate digest keeps no certificate:
// the exception then rests on the time stamp's own chain, which "dbx" is asked about.
TEST_F(Database, ADbtCertificateDigestAcceptsTheStampWithoutAnAnchorQuestion) {
  const BYTES Sig = fixtures::Signature("timestamped-20190601.efi");
  const BYTES Leaf = List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("leaf", 256, Time(2020, 1, 1))});
  SetDatabase(u"dbt", List(EFI_CERT_X509_SHA256_GUID, {RevocationEntry("tsa", 256, Time(2020, 1, 1))}));
  SetDatabase(u"dbx", Concat({Leaf, X509List({"other"})}));
  EXPECT_FALSE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr))
      << "stamped 2019-06-01, revoked 2020-01-01";
  EXPECT_EQ(SigningTime, 1559347200);
  SetDatabase(u"dbx", Concat({Leaf, X509List({"tsa"})}));
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, nullptr))
      << "the control: \"dbx\" names the time stamp's signer";
  EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 0u) << Platform.LeakReportSince(Mark);
}

}  // namespace
