// The host's layout reader of any PE32 or PE32+ file (FindPeHeaders, ReadCertificateTable), the
// one that fixtures, fuzz seeds and benchmarks use: it agrees with llvm-readobj on every image
// fixture, and each named mutation of a real image gives the answer its row states.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PeImage.h"
#include "host/loader/DriverImage.h"
#include "host/loader/PeFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string ImageFixtures() { return IMAGEAUTH_IMAGE_FIXTURES; }
Bytes Fixture(const std::string& Name) { return host::ReadFileBytes(ImageFixtures() + "/" + Name); }

// Reads four bytes in the host's own byte order, so it gives a PE field's value on a little-endian
// host. memcpy allows any alignment. Nothing checks bounds: the caller keeps At + 4 within the
// buffer.
uint32_t Get32(const Bytes& B, size_t At) {
  uint32_t V = 0;
  std::memcpy(&V, B.data() + At, 4);
  return V;
}
// The counterpart of Get32, with the same precondition. It overwrites four bytes and never grows
// the buffer.
void Put32(Bytes& B, size_t At, uint32_t V) { std::memcpy(B.data() + At, &V, 4); }

// The value after "Key: " in llvm-readobj's output (hexadecimal when it starts with 0x).
uint64_t ReadobjField(const std::string& Output, const std::string& Key) {
  // The two spaces before the key and the ": " after it keep a longer name that merely ends in the
  // key from matching. At is the first space, so the value starts Key.size() + 4 characters later,
  // at At + 9 for "Magic". Only the first match is used.
  const size_t At = Output.find("  " + Key + ": ");
  if (At == std::string::npos) throw std::runtime_error("llvm-readobj printed no " + Key);
  const std::string Value = Output.substr(At + Key.size() + 4, Output.find('\n', At) - At - Key.size() - 4);
  const size_t Paren = Value.find("(0x");  // "IMAGE_FILE_MACHINE_AMD64 (0x8664)"
  // Base 0 lets stoull take decimal or 0x notation, and it stops at the first character that is no
  // digit. From "(0x8664)" the text "0x8664)" is passed and 0x8664 comes back.
  return std::stoull(Paren != std::string::npos ? Value.substr(Paren + 1) : Value, nullptr, 0);
}

std::string Readobj(const std::string& Path) {
  const std::string Command = std::string(IMAGEAUTH_LLVM_READOBJ) + " --file-headers " + Path;
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) throw std::runtime_error("cannot run llvm-readobj");
  std::string Output;
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) Output.append(Buffer, Got);
  // popen succeeds once the shell runs, so a tool that is absent or that rejects the file shows up
  // only here, as a nonzero exit status.
  if (pclose(Pipe) != 0) throw std::runtime_error("llvm-readobj failed on " + Path);
  return Output;
}

TEST(PeHeaders, AgreeWithLlvmReadobjOnEveryImageFixture) {
  size_t Seen = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(ImageFixtures())) {
    if (Entry.path().extension() != ".efi") continue;
    SCOPED_TRACE(Entry.path().filename().string());
    const Bytes File = host::ReadFileBytes(Entry.path().string());
    const std::string Output = Readobj(Entry.path().string());
    const auto Layout = host::FindPeHeaders(File);
    ASSERT_TRUE(Layout.has_value());
    // 0x20B is the optional header magic of PE32+, and PE32 has 0x10B.
    EXPECT_EQ(Layout->Plus, ReadobjField(Output, "Magic") == 0x20B);
    EXPECT_EQ(Layout->Machine, ReadobjField(Output, "Machine"));
    EXPECT_EQ(Layout->NumberOfSections, ReadobjField(Output, "SectionCount"));
    EXPECT_EQ(Layout->SizeOfOptionalHeader, ReadobjField(Output, "OptionalHeaderSize"));
    EXPECT_EQ(Layout->NumberOfRvaAndSizes, ReadobjField(Output, "NumberOfRvaAndSize"));
    EXPECT_EQ(Layout->Security.VirtualAddress, ReadobjField(Output, "CertificateTableRVA"));
    EXPECT_EQ(Layout->Security.Size, ReadobjField(Output, "CertificateTableSize"));
    Seen++;
  }
  // Without a lower bound, an empty fixture directory would pass with nothing compared.
  EXPECT_GE(Seen, 30u);
}

// Field positions, counted from the PE signature, are those of the format for either layout.
TEST(PeHeaders, FieldPositionsFollowTheLayout) {
  const Bytes Plus = Fixture("app64.efi"), Pe32 = Fixture("app32.efi");
  const auto L64 = host::FindPeHeaders(Plus), L32 = host::FindPeHeaders(Pe32);
  ASSERT_TRUE(L64 && L32);
  EXPECT_EQ(L64->Nt, Get32(Plus, 0x3C));
  // The signature takes 4 bytes and the COFF file header 20.
  EXPECT_EQ(L64->Optional, L64->Nt + 24);
  // The directory count sits 108 bytes into a PE32+ optional header and 92 into a PE32 one: 24 +
  // 108 = 132 and 24 + 92 = 116.
  EXPECT_EQ(L64->NumberOfRvaAndSizesAt(), L64->Nt + 132);
  EXPECT_EQ(L32->NumberOfRvaAndSizesAt(), L32->Nt + 116);
  // Directories follow the 4-byte count and take 8 bytes each, so entry 4 is at 132 + 4 + 32 =
  // 168, or 116 + 4 + 32 = 152 for PE32.
  EXPECT_EQ(L64->DirectoryAt(4), L64->Nt + 168);
  EXPECT_EQ(L32->DirectoryAt(4), L32->Nt + 152);
  EXPECT_EQ(L64->SectionTable, L64->Nt + 24 + L64->SizeOfOptionalHeader);
  // A section header is 40 bytes, so index 2 lies 80 bytes in.
  EXPECT_EQ(L64->SectionAt(2), L64->SectionTable + 80);
}

// Rows: a real image plus one named mutation, and whether the headers are still found.
TEST(PeHeaders, MutationsTable) {
  struct Row {
    const char* Name;
    std::function<void(Bytes&)> Mutate;
    bool Found;
    uint32_t SecuritySize;  // when found
  };
  const Bytes Signed = Fixture("app64-sha256.efi");
  const auto Base = host::FindPeHeaders(Signed);
  // The size must be nonzero, or the rows that keep the certificate table could not be told from
  // the row that loses it.
  ASSERT_TRUE(Base && Base->Security.Size != 0);
  const size_t Nt = Base->Nt;
  // The cuts sit on exact edges. The count occupies Nt + 132 to Nt + 135, so a resize to Nt + 135
  // drops its last byte. Sixteen directories end at Nt + 24 + 112 + 128 = Nt + 264, where the file
  // may stop, while one byte less is refused. The certificate table is directory 4, so a count of
  // 4 leaves it out and 5 is the smallest count that includes it.
  const Row Rows[] = {
      {"unchanged", [](Bytes&) {}, true, Base->Security.Size},
      {"cut inside the DOS header", [](Bytes& B) { B.resize(63); }, false, 0},
      // Without "MZ" the headers are looked for at offset 0, where there is no PE signature.
      {"no MZ", [](Bytes& B) { B[0] = 'X'; }, false, 0},
      {"e_lfanew past the end", [](Bytes& B) { Put32(B, 0x3C, static_cast<uint32_t>(B.size())); }, false, 0},
      {"PE signature changed", [&](Bytes& B) { B[Nt + 1] = 'X'; }, false, 0},
      {"optional header magic 0x10C", [&](Bytes& B) { B[Nt + 24] = 0x0C; }, false, 0},
      {"cut before NumberOfRvaAndSizes ends", [&](Bytes& B) { B.resize(Nt + 135); }, false, 0},
      {"cut inside the last directory", [&](Bytes& B) { B.resize(Nt + 24 + 112 + 16 * 8 - 1); }, false, 0},
      {"cut just after the last directory", [&](Bytes& B) { B.resize(Nt + 24 + 112 + 16 * 8); }, true,
       Base->Security.Size},
      {"four directories: no certificate table", [&](Bytes& B) { Put32(B, Nt + 132, 4); }, true, 0},
      {"five directories: the certificate table", [&](Bytes& B) { Put32(B, Nt + 132, 5); }, true, Base->Security.Size},
      {"NumberOfRvaAndSizes 0xFFFFFFFF reads only sixteen", [&](Bytes& B) { Put32(B, Nt + 132, 0xFFFFFFFF); }, true,
       Base->Security.Size},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Bytes File = Signed;
    R.Mutate(File);
    const auto Layout = host::FindPeHeaders(File);
    ASSERT_EQ(Layout.has_value(), R.Found);
    if (Layout) {
      EXPECT_EQ(Layout->Security.Size, R.SecuritySize);
    }
  }
}

TEST(PeHeaders, OffsetIsLfanewOnlyBehindAWholeMzHeader) {
  Bytes File = Fixture("app64.efi");
  EXPECT_EQ(host::PeHeaderOffset(File), Get32(File, 0x3C));
  // A DOS header is 64 bytes, so 63 is the longest prefix that is still too short.
  EXPECT_EQ(host::PeHeaderOffset(Bytes(File.begin(), File.begin() + 63)), 0u);
  // The 'M' stays in place, so this shows that the second byte is compared too.
  File[1] = 'X';
  EXPECT_EQ(host::PeHeaderOffset(File), 0u);
}

// The sbsign two-entry table: each entry at the 8-byte boundary after the one before, then one
// named mutation per row.
TEST(PeHeaders, CertificateTableRows) {
  const Bytes Two = Fixture("signing-two-entries.efi");
  const auto Layout = host::FindPeHeaders(Two);
  ASSERT_TRUE(Layout);
  const uint32_t Table = Layout->Security.VirtualAddress, Size = Layout->Security.Size;
  // Adding 7 and clearing the low three bits rounds up to a multiple of 8: a length of 1501 moves
  // the next entry 1504 bytes on, and 1504 stays 1504.
  const uint32_t First = Get32(Two, Table), Second = Table + ((First + 7) & ~7u), SecondLength = Get32(Two, Second);
  {
    const auto Read = host::ReadCertificateTable(Two, *Layout);
    ASSERT_TRUE(Read.Complete);
    ASSERT_EQ(Read.Entries.size(), 2u);
    EXPECT_EQ(Read.Entries[0].Offset, Table);
    EXPECT_EQ(Read.Entries[0].Length, First);
    EXPECT_EQ(Read.Entries[0].Type, WIN_CERT_TYPE_PKCS_SIGNED_DATA);
    EXPECT_EQ(Read.Entries[1].Offset, Second);
    EXPECT_EQ(Read.Entries[1].Length, SecondLength);
    // dwLength counts the entry's own 8-byte header, which Content leaves out. The pointer check
    // below shows that Content is a view into the file's bytes, not a copy.
    EXPECT_EQ(Read.Entries[0].Content(Two).size(), First - 8u);
    EXPECT_EQ(Read.Entries[0].Content(Two).data(), Two.data() + Table + 8);
  }
  struct Row {
    const char* Name;
    uint32_t TableSize;
    std::function<void(Bytes&)> Mutate;
    bool Complete;
    size_t Entries;
  };
  // A tail shorter than an entry header, such as 7 bytes, still leaves the table complete. When a
  // later entry does not fit, the entries before it are kept and Complete is false. A table that
  // overruns the file yields no entries at all.
  const Row Rows[] = {
      {"no table", 0, [](Bytes&) {}, true, 0},
      {"first entry only (the table ends at its padding)", (First + 7) & ~7u, [](Bytes&) {}, true, 1},
      {"7 stray bytes after the first entry", ((First + 7) & ~7u) + 7, [](Bytes&) {}, true, 1},
      {"table ends one byte inside the second entry", Second - Table + SecondLength - 1, [](Bytes&) {}, false, 1},
      {"table ends with the second entry, unpadded", Second - Table + SecondLength, [](Bytes&) {}, true, 2},
      {"table one byte past the file", static_cast<uint32_t>(Two.size() - Table + 1), [](Bytes&) {}, false, 0},
      {"first dwLength 7", Size, [&](Bytes& B) { Put32(B, Table, 7); }, false, 0},
      {"first dwLength 8 (an empty entry)", Size, [&](Bytes& B) { Put32(B, Table, 8); }, false, 1},
      {"second dwLength past the table", Size, [&](Bytes& B) { Put32(B, Second, Table + Size - Second + 1); }, false,
       1},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.Name);
    Bytes File = Two;
    R.Mutate(File);
    // The second half of the directory entry is its size. It is written after the mutation, and
    // the headers are then found again because Layout still holds the fixture's original size.
    Put32(File, Layout->DirectoryAt(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) + 4, R.TableSize);
    const auto Found = host::FindPeHeaders(File);
    ASSERT_TRUE(Found);
    const auto Read = host::ReadCertificateTable(File, *Found);
    EXPECT_EQ(Read.Complete, R.Complete);
    EXPECT_EQ(Read.Entries.size(), R.Entries);
  }
}

}  // namespace
