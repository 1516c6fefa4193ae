// Named-authority detection and the signer statistics table, against real "db" lists: the
// authority certificates Debian's signed shim carries and openssl-made ones (see
// tests/fixtures/authorities/make-authorities.sh), each made into a list by cert-to-efi-sig-list.
#include "verify/NamedAuthority.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Guids.h"
#include "ImageAuthentication.h"
#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "parse/ScratchArena.h"
#include "unit/parse/ArenaHarness.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Preset in Count to tell "not stored" from a stored 0. No real count can reach it: a buffer holds
// at most 0x50000 bytes and the smallest list takes 45, so there are at most 7281 lists, while
// 0xC0C0 is 49344.
constexpr UINTN COUNT_UNTOUCHED = 0xC0C0;
// Spelled out here rather than taken from NamedAuthorityTable, so that TableRowsInOrder compares
// the table's owners with an independent value.
constexpr EFI_GUID MICROSOFT_OWNER = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

// Reads the fixture whole and in binary mode. A file that cannot be opened throws, because an
// empty buffer would pass in rows that expect a rejection.
Bytes Authority(const std::string& Name) {
  std::string Path = std::string(IMAGEAUTH_AUTHORITY_FIXTURES) + "/" + Name;
  std::ifstream File(Path, std::ios::binary);
  if (!File) throw std::runtime_error("missing fixture " + Path);
  return Bytes(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// Stores the value little-endian, as the list header fields are. at() throws when a byte would
// fall outside the buffer.
void PutU32(Bytes& B, size_t Offset, uint32_t Value) {
  for (int I = 0; I < 4; I++) B.at(Offset + I) = static_cast<uint8_t>(Value >> (8 * I));
}
// Only the first byte's offset is range checked, so callers must leave 16 bytes from Offset on.
void PutGuid(Bytes& B, size_t Offset, const EFI_GUID& Guid) { std::memcpy(&B.at(Offset), &Guid, sizeof(Guid)); }
// First is taken by value, so the caller's buffer stays as it was.
Bytes Concat(Bytes First, const Bytes& Second) {
  First.insert(First.end(), Second.begin(), Second.end());
  return First;
}

// A list of ListSize bytes: the header, then entries owned by MICROSOFT_OWNER whose data is a
// byte pattern (a partial last entry when ListSize says so).
Bytes List(const EFI_GUID& Type, uint32_t ListSize, uint32_t SignatureSize, uint32_t HeaderSize = 0) {
  // ListSize must be at least 28, because the type, the list size, the header size and the entry
  // size are written to the first 28 bytes without regard to it. The sizes need not agree with
  // each other; rows use that to build malformed lists.
  Bytes B(ListSize, 0);
  PutGuid(B, 0, Type);
  PutU32(B, 16, ListSize);
  PutU32(B, 20, HeaderSize);
  PutU32(B, 24, SignatureSize);
  for (size_t At = 28; At < B.size(); At++) B[At] = static_cast<uint8_t>(At * 7);
  // The test for 16 keeps the loop finite when SignatureSize is 0 and keeps owners from
  // overlapping when it is 1 to 15. An owner is written only where 16 bytes remain: List(type, 45,
  // 17) gets one at 28 and a single data byte at 44, and a 77-byte list of 48-byte entries gets
  // none for its one-byte tail.
  for (size_t At = 28; SignatureSize >= 16 && At + 16 <= B.size(); At += SignatureSize) PutGuid(B, At, MICROSOFT_OWNER);
  return B;
}
// Each entry is a 16-byte owner and a 32-byte digest, so three entries make 28 + 3 * 48 = 172
// bytes.
Bytes Sha256List(uint32_t Entries) { return List(EFI_CERT_SHA256_GUID, 28 + 48 * Entries, 48); }

// Bytes in a heap block of exactly their size: AddressSanitizer sees any read past them.
struct Exact {
  // An empty source still gets a one-byte block, with Size 0, so the callee sees a valid pointer
  // and a length of zero. The copy is skipped then, as data() of an empty vector may be null.
  explicit Exact(const Bytes& Source)
      : Size(Source.size()), Data(new uint8_t[Source.size() + (Source.empty() ? 1 : 0)]) {
    if (!Source.empty()) std::memcpy(Data.get(), Source.data(), Source.size());
  }
  size_t Size;
  std::unique_ptr<uint8_t[]> Data;
};

// The scratch arena as ArenaReset leaves it: nothing handed out.
bool ArenaIsReset() {
  // Checked after calls that parse certificates: whatever the outcome, data and descriptors must
  // both be back at their starting points, or scratch space would be used up from call to call.
  return ScratchArena->HighWater == ScratchArena->DataStart &&
         ScratchArena->TopDescriptor == ScratchArena->BottomDescriptor;
}

// Gives each test its own harness, whose platform serves the boot services calls, and an arena
// with nothing handed out. Harness is a member and so exists before SetUp resets the arena.
class NamedAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override { ArenaReset(); }
  parse_test::ArenaHarness Harness;
};

// ---- ValidateSignatureLists ----

TEST_F(NamedAuthorityTest, ValidateSignatureListsRows) {
  struct Row {
    const char* Name;
    std::function<Bytes()> Make;
    EFI_STATUS Status;
    UINTN Count;  // COUNT_UNTOUCHED: not stored
  };
  const Bytes X509 = Authority("self-uefi-ca-2023.esl");
  const Row Rows[] = {
      // Sizes of one list.
      {"a buffer of one byte", [] { return Bytes{0x5A}; }, EFI_SECURITY_VIOLATION, 0},
      {"44 bytes: room for an owner, none for data", [] { return List(EFI_CERT_SHA256_GUID, 44, 16); },
       EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      {"45 bytes: the smallest list", [] { return List(EFI_CERT_SHA256_GUID, 45, 17); }, EFI_SUCCESS, 1},
      {"one SHA-256 entry", [] { return Sha256List(1); }, EFI_SUCCESS, 1},
      {"list size not a multiple of the entry size", [] { return List(EFI_CERT_SHA256_GUID, 28 + 48 + 1, 48); },
       EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      {"header size 1", [] { return List(EFI_CERT_SHA256_GUID, 28 + 48, 48, 1); }, EFI_INVALID_PARAMETER,
       COUNT_UNTOUCHED},
      {"SignatureSize 0", [] { return List(EFI_CERT_SHA256_GUID, 76, 0); }, EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      {"SignatureSize 15: no room for the owner", [] { return List(EFI_CERT_SHA256_GUID, 28 + 15 * 2, 15); },
       EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      {"SignatureSize 16: owners only", [] { return List(EFI_CERT_SHA256_GUID, 28 + 16 * 2, 16); }, EFI_SUCCESS, 1},
      // An X.509 list whose SignatureSize is below 16 must not hand a wrapped length to the parser.
      {"X.509 list, SignatureSize 1", [] { return List(EFI_CERT_X509_GUID, 28 + 17, 1); }, EFI_INVALID_PARAMETER,
       COUNT_UNTOUCHED},
      {"X.509 list, SignatureSize 15", [] { return List(EFI_CERT_X509_GUID, 28 + 15 * 3, 15); }, EFI_INVALID_PARAMETER,
       COUNT_UNTOUCHED},
      {"X.509 list, SignatureSize 16: an empty certificate", [] { return List(EFI_CERT_X509_GUID, 28 + 32, 16); },
       EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      // Types.
      {"EFI_CERT_SHA1_GUID", [] { return List(EFI_CERT_SHA1_GUID, 28 + 36, 36); }, EFI_INVALID_PARAMETER,
       COUNT_UNTOUCHED},
      {"EFI_CERT_SHA384_GUID", [] { return List(EFI_CERT_SHA384_GUID, 28 + 64, 64); }, EFI_INVALID_PARAMETER,
       COUNT_UNTOUCHED},
      {"EFI_CERT_SHA512_GUID", [] { return List(EFI_CERT_SHA512_GUID, 28 + 80, 80); }, EFI_INVALID_PARAMETER,
       COUNT_UNTOUCHED},
      {"all-zero type", [] { return List(EFI_GUID{}, 28 + 48, 48); }, EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      // X.509 lists: the first certificate's key.
      {"real UEFI CA 2011", [] { return Authority("uefi-ca-2011.esl"); }, EFI_SUCCESS, 1},
      {"real UEFI CA 2023", [] { return Authority("uefi-ca-2023.esl"); }, EFI_SUCCESS, 1},
      {"1024-bit key", [] { return Authority("rsa1024.esl"); }, EFI_UNSUPPORTED, COUNT_UNTOUCHED},
      {"2039-bit key: a 255-byte modulus", [] { return Authority("rsa2039.esl"); }, EFI_UNSUPPORTED, COUNT_UNTOUCHED},
      {"2040-bit key", [] { return Authority("rsa2040.esl"); }, EFI_UNSUPPORTED, COUNT_UNTOUCHED},
      {"EC key", [] { return Authority("ec-p256.esl"); }, EFI_UNSUPPORTED, COUNT_UNTOUCHED},
      {"certificate cut at its last byte",
       [&] {
         Bytes B = X509;
         PutU32(B, 24, static_cast<uint32_t>(B.size() - 28 - 1));
         B.pop_back();
         PutU32(B, 16, static_cast<uint32_t>(B.size()));
         return B;
       },
       EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      {"second certificate broken: only the first is judged",
       [] {
         Bytes B = Authority("authority-then-near.esl");
         const uint32_t SignatureSize = B[24] | B[25] << 8;
         std::memset(&B[28 + SignatureSize + 16], 0, SignatureSize - 16);
         return B;
       },
       EFI_SUCCESS, 1},
      // Buffers of several lists.
      {"two lists", [&] { return Concat(Sha256List(2), X509); }, EFI_SUCCESS, 2},
      {"second list does not fit: the walk ends",
       [&] {
         Bytes B = Concat(Sha256List(1), X509);
         B.pop_back();
         return B;
       },
       EFI_SUCCESS, 1},
      {"tail shorter than a list size field", [] { return Concat(Sha256List(1), Bytes(19, 0xEE)); }, EFI_SUCCESS, 1},
      {"a 20-byte tail that is a list of 20 bytes",
       [] {
         Bytes Tail(20, 0);
         PutGuid(Tail, 0, EFI_CERT_SHA256_GUID);
         PutU32(Tail, 16, 20);
         return Concat(Sha256List(1), Tail);
       },
       EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      {"first list does not fit",
       [] {
         Bytes B = Sha256List(1);
         PutU32(B, 16, static_cast<uint32_t>(B.size() + 48));
         return B;
       },
       EFI_SECURITY_VIOLATION, 0},
      {"second list malformed", [] { return Concat(Sha256List(1), List(EFI_CERT_SHA1_GUID, 28 + 36, 36)); },
       EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      {"second list of 28 bytes", [] { return Concat(Sha256List(1), List(EFI_CERT_SHA256_GUID, 28, 48)); },
       EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      {"second list of size 0 in a 28-byte tail",
       [] {
         Bytes Tail = List(EFI_CERT_SHA256_GUID, 28, 48);
         PutU32(Tail, 16, 0);
         return Concat(Sha256List(1), Tail);
       },
       EFI_INVALID_PARAMETER, COUNT_UNTOUCHED},
      // Buffer sizes.
      {"one list of exactly 0x50000 bytes",
       [] { return List(EFI_CERT_SHA256_GUID, MAX_SIGNATURE_LIST_BYTES, MAX_SIGNATURE_LIST_BYTES - 28); }, EFI_SUCCESS,
       1},
      {"a buffer of 0x50001 bytes", [] { return Concat(List(EFI_CERT_SHA256_GUID, 0x50000, 0x50000 - 28), {0}); },
       EFI_SECURITY_VIOLATION, COUNT_UNTOUCHED},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Exact Lists(R.Make());
    UINTN Count = COUNT_UNTOUCHED;
    EXPECT_EQ(ValidateSignatureLists(Lists.Data.get(), Lists.Size, &Count), R.Status);
    EXPECT_EQ(Count, R.Count);
    EXPECT_EQ(ValidateSignatureLists(Lists.Data.get(), Lists.Size, nullptr), R.Status) << "without a count";
    EXPECT_TRUE(ArenaIsReset());
  }
}

TEST_F(NamedAuthorityTest, ValidateSignatureListsEachAllowedType) {
  const Bytes X509 = Authority("uefi-ca-2023.esl");
  // Runs over the driver's own table, so a type added there is tested here without a new row.
  for (UINTN Index = 0; Index < ALLOWED_SIGNATURE_TYPE_COUNT; Index++) {
    const EFI_GUID& Type = AllowedSignatureTypes[Index];
    SCOPED_TRACE(host::GuidToString(Type));
    // An X.509 list must carry a certificate; any other type takes any entry data.
    Exact Lists(Type == EFI_CERT_X509_GUID ? X509 : List(Type, 45, 17));
    UINTN Count = COUNT_UNTOUCHED;
    EXPECT_EQ(ValidateSignatureLists(Lists.Data.get(), Lists.Size, &Count), EFI_SUCCESS);
    EXPECT_EQ(Count, 1u);
  }
}

TEST_F(NamedAuthorityTest, ValidateSignatureListsEmptyOrMissingBuffer) {
  Bytes One = Sha256List(1);
  UINTN Count = COUNT_UNTOUCHED;
  // A zero size and a null pointer are both EFI_SECURITY_VIOLATION here and leave the count alone.
  // FindNamedAuthority answers the same two inputs with EFI_INVALID_PARAMETER.
  EXPECT_EQ(ValidateSignatureLists(One.data(), 0, &Count), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(ValidateSignatureLists(nullptr, One.size(), &Count), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Count, COUNT_UNTOUCHED);
}

TEST_F(NamedAuthorityTest, AllowedSignatureTypesAreTheNineListTypes) {
  const char* Expected[] = {
      "3BD2A492-96C0-4079-B420-FCF98EF103ED",  // X509_SHA256
      "7076876E-80C2-4EE6-AAD2-28B349A6865B",  // X509_SHA384
      "446DBF63-2502-4CDA-BCFA-2465D2B0FE9D",  // X509_SHA512
      "C1C41626-504C-4092-ACA9-41F936934328",  // SHA256
      "A5C059A1-94E4-4AA7-87B5-AB155C2BF072",  // X509
      "3C5766E8-269C-4E34-AA14-ED776E85B3B6",  // RSA2048
      "E2B36190-879B-4A3D-AD8D-F2E7BBA32784",  // RSA2048_SHA256
      "67F8444F-8743-48F1-A328-1EAAB8736080",  // RSA2048_SHA1
      "452E8CED-DFFF-4B8C-AE01-5118862E682C",  // EXTERNAL_MANAGEMENT
  };
  // An ASSERT, because the loop below indexes Expected by the driver's count and would read past
  // its end if the table were longer.
  ASSERT_EQ(ALLOWED_SIGNATURE_TYPE_COUNT, std::size(Expected));
  for (UINTN Index = 0; Index < ALLOWED_SIGNATURE_TYPE_COUNT; Index++) {
    // Compared position by position, so reordering the driver's table fails as well as changing a
    // value.
    EXPECT_EQ(host::GuidToString(AllowedSignatureTypes[Index]), Expected[Index]) << Index;
  }
}

// ---- CheckRsaKeySize ----

TEST_F(NamedAuthorityTest, CheckRsaKeySizeRows) {
  struct Row {
    const char* Name;
    Bytes Der;
    EFI_STATUS Status;
  };
  Bytes Real = Authority("uefi-ca-2011.der");
  // The two failures mean different things: EFI_INVALID_PARAMETER is for a certificate that cannot
  // be read, EFI_UNSUPPORTED for one that is read but whose key is not accepted. The 2040-bit key
  // is the close case: its top bit is set, so DER puts a zero octet before the 255 bytes, and the
  // integer has 256 bytes, as many as a bare 2048-bit modulus.
  const Row Rows[] = {
      {"real 2048-bit authority", Real, EFI_SUCCESS},
      {"self-made 2048-bit", Authority("self-uefi-ca-2023.der"), EFI_SUCCESS},
      {"1024-bit", Authority("rsa1024.der"), EFI_UNSUPPORTED},
      {"2039-bit: a 255-byte modulus", Authority("rsa2039.der"), EFI_UNSUPPORTED},
      {"2040-bit: a sign octet the parser does not take", Authority("rsa2040.der"), EFI_UNSUPPORTED},
      {"EC P-256", Authority("ec-p256.der"), EFI_UNSUPPORTED},
      {"cut short", Bytes(Real.begin(), Real.end() - 1), EFI_INVALID_PARAMETER},
      {"empty", Bytes(), EFI_INVALID_PARAMETER},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Exact Der(R.Der);
    EXPECT_EQ(CheckRsaKeySize(Der.Data.get(), Der.Size), R.Status);
    // Holds for the refused certificates too, so the scratch space is given back on the failure
    // paths as well.
    EXPECT_TRUE(ArenaIsReset());
  }
}

// Whatever the scratch arena holds before, the key-size parse starts from an empty one: a full
// arena does not fail it.
TEST_F(NamedAuthorityTest, CheckRsaKeySizeStartsFromAnEmptyArena) {
  Exact Der(Authority("uefi-ca-2011.der"));
  while (ArenaAllocate(ARENA_BLOCK_SIZE) != nullptr) {
  }
  EXPECT_EQ(CheckRsaKeySize(Der.Data.get(), Der.Size), EFI_SUCCESS);
  EXPECT_TRUE(ArenaIsReset());
}

// ---- FindNamedAuthority ----

TEST_F(NamedAuthorityTest, TableRowsInOrder) {
  // The other tests take rows 0 to 2 by position, so the order is part of what is fixed here. Each
  // name is asserted non-null before it is compared as a string.
  ASSERT_NE(NamedAuthorityTable[0].Name, nullptr);
  EXPECT_STREQ(NamedAuthorityTable[0].Name, "Microsoft UEFI CA 2023");
  ASSERT_NE(NamedAuthorityTable[1].Name, nullptr);
  EXPECT_STREQ(NamedAuthorityTable[1].Name, "Microsoft Corporation UEFI CA 2011");
  ASSERT_NE(NamedAuthorityTable[2].Name, nullptr);
  EXPECT_STREQ(NamedAuthorityTable[2].Name, "Microsoft Option ROM UEFI CA 2023");
  // The entry after the three rows has no name. FindNamedAuthority reads a null name as "any X.509
  // list of this owner", so a walk over the table has to stop here and not pass this entry on.
  EXPECT_EQ(NamedAuthorityTable[3].Name, nullptr);
  for (int Row = 0; Row < 3; Row++) EXPECT_EQ(NamedAuthorityTable[Row].Owner, MICROSOFT_OWNER) << Row;
}

TEST_F(NamedAuthorityTest, FindNamedAuthorityRows) {
  const NAMED_AUTHORITY* Ca2023 = &NamedAuthorityTable[0];
  const NAMED_AUTHORITY* Ca2011 = &NamedAuthorityTable[1];
  const NAMED_AUTHORITY* OptionRom = &NamedAuthorityTable[2];
  struct Row {
    const char* Name;
    std::function<Bytes()> Make;
    const NAMED_AUTHORITY* Authority;
    EFI_STATUS Status;
  };
  // Returns a maker for the named fixture. Name is captured by value because the inner lambda
  // outlives the call; it points to a string literal, which stays valid.
  auto File = [](const char* Name) { return [=] { return Authority(Name); }; };
  // Input that is refused gets the status ValidateSignatureLists gives for it, for example
  // EFI_UNSUPPORTED for a 1024-bit key, even though the name or owner might not match either.
  // EFI_NOT_FOUND is left for well-formed lists without a match. A list is judged by its first
  // entry alone: the authority in second place is not found, and a wrong second entry does no
  // harm.
  const Row Rows[] = {
      // The real authorities, each by its own row only.
      {"real 2011 by its row", File("uefi-ca-2011.esl"), Ca2011, EFI_SUCCESS},
      {"real 2011, 2023 row", File("uefi-ca-2011.esl"), Ca2023, EFI_NOT_FOUND},
      {"real 2011, option ROM row", File("uefi-ca-2011.esl"), OptionRom, EFI_NOT_FOUND},
      {"real 2023 by its row", File("uefi-ca-2023.esl"), Ca2023, EFI_SUCCESS},
      {"real 2023, 2011 row", File("uefi-ca-2023.esl"), Ca2011, EFI_NOT_FOUND},
      {"real 2011, another owner", File("uefi-ca-2011-other-owner.esl"), Ca2011, EFI_NOT_FOUND},
      {"real 2023, another owner", File("uefi-ca-2023-other-owner.esl"), Ca2023, EFI_NOT_FOUND},
      // Self-made certificates: only the CN, the owner and the key size count.
      {"option ROM CA after C and O", File("option-rom-2023.esl"), OptionRom, EFI_SUCCESS},
      {"option ROM CA, another owner", File("option-rom-2023-other-owner.esl"), OptionRom, EFI_NOT_FOUND},
      {"self-made 2023", File("self-uefi-ca-2023.esl"), Ca2023, EFI_SUCCESS},
      {"CN with a trailing space", File("trailing-space.esl"), Ca2023, EFI_NOT_FOUND},
      {"CN longer than the name", File("long-cn.esl"), Ca2023, EFI_NOT_FOUND},
      {"subject without a CN", File("no-cn.esl"), Ca2023, EFI_NOT_FOUND},
      {"1024-bit key", File("rsa1024.esl"), Ca2023, EFI_UNSUPPORTED},
      {"EC key", File("ec-p256.esl"), Ca2023, EFI_UNSUPPORTED},
      {"first entry not the authority, second is", File("near-then-authority.esl"), Ca2023, EFI_NOT_FOUND},
      {"first entry the authority, second not", File("authority-then-near.esl"), Ca2023, EFI_SUCCESS},
      // Several lists: the search looks at every X.509 list, and at X.509 lists only.
      {"after a SHA-256 list owned by the same owner",
       [] { return Concat(Sha256List(3), Authority("uefi-ca-2023.esl")); }, Ca2023, EFI_SUCCESS},
      {"after a list of another authority",
       [] { return Concat(Authority("uefi-ca-2011.esl"), Authority("uefi-ca-2023.esl")); }, Ca2023, EFI_SUCCESS},
      {"SHA-256 list only", [] { return Sha256List(2); }, Ca2023, EFI_NOT_FOUND},
      {"the authority's certificate in a list of another type",
       [] {
         Bytes B = Authority("uefi-ca-2023.esl");
         // Changes only the type at the head of the list. The new type is an allowed one that
         // takes any entry data, so the list is valid, but its certificate is not looked at.
         PutGuid(B, 0, EFI_CERT_RSA2048_GUID);
         return B;
       },
       Ca2023, EFI_NOT_FOUND},
      {"a later list does not fit",
       [] {
         Bytes B = Concat(Authority("uefi-ca-2011.esl"), Authority("uefi-ca-2023.esl"));
         // The cut hits the 2023 list at the end. The walk stops after the 2011 list, which is
         // valid, so the result is "not found" and not an error.
         B.pop_back();
         return B;
       },
       Ca2023, EFI_NOT_FOUND},
      // Rejected input.
      {"malformed list", [] { return List(EFI_CERT_SHA1_GUID, 28 + 36, 36); }, Ca2023, EFI_INVALID_PARAMETER},
      {"X.509 list, SignatureSize 15", [] { return List(EFI_CERT_X509_GUID, 28 + 45, 15); }, Ca2023,
       EFI_INVALID_PARAMETER},
      {"first list does not fit",
       [] {
         Bytes B = Authority("uefi-ca-2023.esl");
         // The same cut on a buffer with a single list leaves no list that fits, which is an
         // error.
         B.pop_back();
         return B;
       },
       Ca2023, EFI_SECURITY_VIOLATION},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Exact Lists(R.Make());
    EXPECT_EQ(FindNamedAuthority(R.Authority, Lists.Data.get(), Lists.Size), R.Status);
    EXPECT_TRUE(ArenaIsReset());
  }
}

TEST_F(NamedAuthorityTest, FindNamedAuthorityComparesTheWholeName) {
  struct Row {
    const char* Name;
    std::string Authority;
    EFI_STATUS Status;
  };
  const Row Rows[] = {
      {"exact", "Microsoft UEFI CA 2023", EFI_SUCCESS},
      {"a prefix of the CN", "Microsoft UEFI CA 202", EFI_NOT_FOUND},
      {"the CN is a prefix", "Microsoft UEFI CA 2023 ", EFI_NOT_FOUND},
      {"case differs", "microsoft UEFI CA 2023", EFI_NOT_FOUND},
      {"empty name", "", EFI_NOT_FOUND},
      {"255 characters", std::string(255, 'M'), EFI_NOT_FOUND},
      {"256 characters: too long", std::string(256, 'M'), EFI_INVALID_PARAMETER},
      {"300 characters: too long", std::string(300, 'M'), EFI_INVALID_PARAMETER},
  };
  Exact Lists(Authority("self-uefi-ca-2023.esl"));
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    NAMED_AUTHORITY Authority = {R.Authority.c_str(), MICROSOFT_OWNER};
    EXPECT_EQ(FindNamedAuthority(&Authority, Lists.Data.get(), Lists.Size), R.Status);
  }
}

// A subject without a common name is compared in its FormatName text: a row naming that text
// finds the certificate.
TEST_F(NamedAuthorityTest, ASubjectWithoutACommonNameIsComparedAsItsWholeName) {
  std::ifstream In(std::string(IMAGEAUTH_AUTHORITY_FIXTURES) + "/no-cn.esl", std::ios::binary);
  ASSERT_TRUE(In);
  const Bytes Lists((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  const NAMED_AUTHORITY Whole = {"C=US, O=Microsoft UEFI CA 2023", MICROSOFT_OWNER};
  const NAMED_AUTHORITY Other = {"C=US, O=Microsoft UEFI CA 2024", MICROSOFT_OWNER};
  EXPECT_EQ(FindNamedAuthority(&Whole, Lists.data(), Lists.size()), EFI_SUCCESS);
  EXPECT_EQ(FindNamedAuthority(&Other, Lists.data(), Lists.size()), EFI_NOT_FOUND);
}

TEST_F(NamedAuthorityTest, FindNamedAuthorityWithoutAName) {
  // A row without a name stands for any X.509 list of its owner.
  Exact Lists(Authority("long-cn.esl"));
  NAMED_AUTHORITY Unnamed = {nullptr, MICROSOFT_OWNER};
  EXPECT_EQ(FindNamedAuthority(&Unnamed, Lists.Data.get(), Lists.Size), EFI_SUCCESS);
  // One flipped bit in the owner is enough to lose the match, so the missing name does not loosen
  // the owner check.
  Unnamed.Owner.Data1 ^= 1;
  EXPECT_EQ(FindNamedAuthority(&Unnamed, Lists.Data.get(), Lists.Size), EFI_NOT_FOUND);
  Exact Digests(Sha256List(1));
  // Restored so that the owner of the SHA-256 entry matches again and only the list type can be
  // the cause of the miss.
  Unnamed.Owner = MICROSOFT_OWNER;
  EXPECT_EQ(FindNamedAuthority(&Unnamed, Digests.Data.get(), Digests.Size), EFI_NOT_FOUND) << "X.509 lists only";
}

TEST_F(NamedAuthorityTest, FindNamedAuthorityRejectsMissingInput) {
  Exact Lists(Authority("uefi-ca-2023.esl"));
  // Each call leaves out one input and keeps the other two good, so each check is seen by itself.
  EXPECT_EQ(FindNamedAuthority(nullptr, Lists.Data.get(), Lists.Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindNamedAuthority(&NamedAuthorityTable[0], nullptr, Lists.Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FindNamedAuthority(&NamedAuthorityTable[0], Lists.Data.get(), 0), EFI_INVALID_PARAMETER);
}

TEST_F(NamedAuthorityTest, WithoutTheArenaNoCertificateIsRead) {
  Exact Lists(Authority("uefi-ca-2023.esl"));
  ARENA_HEADER* Arena = ScratchArena;
  // With no arena the certificate cannot be parsed, and the result is the same as for an
  // unreadable one rather than a match.
  ScratchArena = nullptr;
  EXPECT_EQ(FindNamedAuthority(&NamedAuthorityTable[0], Lists.Data.get(), Lists.Size), EFI_INVALID_PARAMETER);
  // The certificate starts at 44, after the 28-byte list header and the 16-byte owner.
  EXPECT_EQ(CheckRsaKeySize(Lists.Data.get() + 44, Lists.Size - 44), EFI_INVALID_PARAMETER);
  // Put back by hand. The checks above are EXPECTs, which do not leave the test, so this line is
  // reached even when one fails.
  ScratchArena = Arena;
}

// ---- PublishSignerStatistics ----

SIGNER_STATISTICS_TABLE* PublishedTable(host::Platform& Platform) {
  // Null when no table is installed under the GUID.
  return static_cast<SIGNER_STATISTICS_TABLE*>(Platform.FindConfigurationTable(SIGNER_STATISTICS_TABLE_GUID));
}

TEST_F(NamedAuthorityTest, PublishInstallsOnceAndRewritesInPlace) {
  host::Platform& Platform = Harness.Platform;
  size_t Mark = Platform.AllocationsMade();
  PublishSignerStatistics(0x1234, 0x5A0);
  SIGNER_STATISTICS_TABLE* Table = PublishedTable(Platform);
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table->StatisticsOffset, 0x1234u);
  EXPECT_EQ(Table->StatisticsSize, 0x5A0u);
  // The table is the only buffer left from the call: boot services pool of 8 bytes, two 4-byte
  // fields.
  auto Live = Platform.LiveBuffersSince(Mark);
  ASSERT_EQ(Live.size(), 1u);
  EXPECT_EQ(Live[0].Address, Table);
  EXPECT_EQ(Live[0].Type, EfiBootServicesData);
  EXPECT_EQ(Live[0].Size, 8u);

  // Zeros are stored like other values; they do not remove the table.
  PublishSignerStatistics(0, 0);
  EXPECT_EQ(PublishedTable(Platform), Table) << "the same table, rewritten";
  EXPECT_EQ(Table->StatisticsOffset, 0u);
  EXPECT_EQ(Table->StatisticsSize, 0u);
  // One allocation and one installation for two calls: the second finds the table by its GUID and
  // writes into it.
  EXPECT_EQ(Platform.AllocationsMade(), Mark + 1);
  EXPECT_EQ(Platform.CallCount("InstallConfigurationTable"), 1u);
}

// Another driver's table under the same GUID is not written into: the driver's own takes its
// place, and after another replacement goes back in.
TEST_F(NamedAuthorityTest, PublishNeverWritesATableAnotherDriverInstalled) {
  host::Platform& Platform = Harness.Platform;
  SIGNER_STATISTICS_TABLE Existing = {7, 9};
  ASSERT_EQ(Platform.InstallConfigurationTable(SIGNER_STATISTICS_TABLE_GUID, &Existing), EFI_SUCCESS);
  size_t Mark = Platform.AllocationsMade();
  PublishSignerStatistics(44, 1492);
  EXPECT_EQ(Existing.StatisticsOffset, 7u);
  EXPECT_EQ(Existing.StatisticsSize, 9u);
  SIGNER_STATISTICS_TABLE* Own = PublishedTable(Platform);
  ASSERT_NE(Own, &Existing);
  ASSERT_NE(Own, nullptr);
  EXPECT_EQ(Own->StatisticsOffset, 44u);
  EXPECT_EQ(Own->StatisticsSize, 1492u);
  EXPECT_EQ(Platform.AllocationsMade(), Mark + 1);

  SIGNER_STATISTICS_TABLE Later = {5, 6};
  ASSERT_EQ(Platform.InstallConfigurationTable(SIGNER_STATISTICS_TABLE_GUID, &Later), EFI_SUCCESS);
  PublishSignerStatistics(1, 2);
  EXPECT_EQ(Later.StatisticsOffset, 5u);
  EXPECT_EQ(Later.StatisticsSize, 6u);
  EXPECT_EQ(PublishedTable(Platform), Own) << "the same table of its own, installed again";
  EXPECT_EQ(Own->StatisticsOffset, 1u);
  EXPECT_EQ(Own->StatisticsSize, 2u);
  EXPECT_EQ(Platform.AllocationsMade(), Mark + 1);
  EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 1u);
}

// Putting its own table back in can be refused as well: the table stays the driver's (kept, not
// freed), the other driver's is left unwritten, and the next admission puts it back.
TEST_F(NamedAuthorityTest, PublishKeepsItsTableWhenPuttingItBackIsRefused) {
  host::Platform& Platform = Harness.Platform;
  size_t Mark = Platform.AllocationsMade();
  PublishSignerStatistics(1, 2);
  SIGNER_STATISTICS_TABLE* Own = PublishedTable(Platform);
  ASSERT_NE(Own, nullptr);
  SIGNER_STATISTICS_TABLE Other = {5, 6};
  ASSERT_EQ(Platform.InstallConfigurationTable(SIGNER_STATISTICS_TABLE_GUID, &Other), EFI_SUCCESS);
  Platform.FailConfigurationTable(1);
  PublishSignerStatistics(3, 4);
  EXPECT_EQ(PublishedTable(Platform), &Other);
  EXPECT_EQ(Other.StatisticsOffset, 5u);
  EXPECT_EQ(Other.StatisticsSize, 6u);
  EXPECT_TRUE(Platform.IsLivePool(Own)) << "kept for the next admission";
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  PublishSignerStatistics(7, 8);
  EXPECT_EQ(PublishedTable(Platform), Own);
  EXPECT_EQ(Own->StatisticsOffset, 7u);
  EXPECT_EQ(Own->StatisticsSize, 8u);
  EXPECT_EQ(Platform.AllocationsMade(), Mark + 1);
  EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 1u);
}

TEST_F(NamedAuthorityTest, PublishWithoutPoolLeavesNoTable) {
  host::Platform& Platform = Harness.Platform;
  // Makes the next allocation fail, and only that one, so the second call below can succeed.
  Platform.FailAllocation(1);
  PublishSignerStatistics(1, 2);
  EXPECT_EQ(PublishedTable(Platform), nullptr);
  EXPECT_EQ(Platform.CallCount("InstallConfigurationTable"), 0u);
  // The next admission finds pool again and publishes.
  PublishSignerStatistics(3, 4);
  ASSERT_NE(PublishedTable(Platform), nullptr);
  EXPECT_EQ(PublishedTable(Platform)->StatisticsOffset, 3u);
}

EFI_STATUS EFIAPI RefuseInstall(EFI_GUID*, VOID*) { return EFI_OUT_OF_RESOURCES; }

TEST_F(NamedAuthorityTest, PublishRefusedInstallationFreesThePool) {
  host::Platform& Platform = Harness.Platform;
  EFI_BOOT_SERVICES Refusing = *Platform.BootServices();
  Refusing.InstallConfigurationTable = RefuseInstall;
  gBootServices = &Refusing;
  size_t Mark = Platform.AllocationsMade();
  PublishSignerStatistics(1, 2);
  gBootServices = Platform.BootServices();
  EXPECT_EQ(PublishedTable(Platform), nullptr);
  EXPECT_EQ(Platform.AllocationsMade(), Mark + 1);
  EXPECT_EQ(Platform.LeakReportSince(Mark), "");
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  // The pool given back is forgotten: the next admission publishes a table of its own.
  PublishSignerStatistics(3, 4);
  SIGNER_STATISTICS_TABLE* Table = PublishedTable(Platform);
  ASSERT_NE(Table, nullptr);
  EXPECT_TRUE(Platform.IsLivePool(Table));
  EXPECT_EQ(Table->StatisticsOffset, 3u);
  EXPECT_EQ(Platform.AllocationsMade(), Mark + 2);
}

}  // namespace
