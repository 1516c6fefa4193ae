// The header reader on real images from clang/lld-link and pe-to-te, and on those images with
// one named mutation each. Every read goes through ReadVerifyImage over a buffer of exactly the
// image's size, so under ASan a read past the end is a failure, not a lucky pass.
#include "parse/PeCoffReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/crypto/OpenSslCryptoService.h"
#include "support/PeTestSupport.h"
#include "verify/ImageDigest.h"

namespace {

using pe_test::Bytes;
using pe_test::Get16;
using pe_test::Get32;
using pe_test::PeFields;
using pe_test::Put16;
using pe_test::Put32;

class ReaderTest : public ::testing::Test, public pe_test::ImageTest {
 protected:
  // ReadImageInfo over Image as the verification handler calls it.
  EFI_STATUS Read(const Bytes& Image, IMAGE_HEADER_CONTEXT* Context) {
    // The context carries a data pointer but no length, so the image is handed to Use before the
    // read; the tests below that call ReadImageInfo directly on an image keep the same order.
    Use(Image);
    *Context = IMAGE_HEADER_CONTEXT{};
    // The handle points into Image itself, so the vector must stay alive and must not reallocate
    // while the context is read through. The cast is needed because the handle is a pointer to
    // non-const.
    Context->ReadHandle = const_cast<uint8_t*>(Image.data());
    Context->ReadFile = ReadVerifyImage;
    return ReadImageInfo(Context);
  }
};

TEST_F(ReaderTest, RealPe32PlusApplicationWithMappedCodeView) {
  Bytes Image = pe_test::Load("app64.efi");
  PeFields F(Image);
  IMAGE_HEADER_CONTEXT C;
  ASSERT_EQ(Read(Image, &C), EFI_SUCCESS);
  EXPECT_EQ(C.HeaderError, HEADER_ERROR_NONE);
  EXPECT_EQ(C.IsTerse, 0);
  EXPECT_EQ(C.Machine, IMAGE_FILE_MACHINE_X64);
  EXPECT_EQ(C.Subsystem, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION);
  EXPECT_EQ(C.HeaderOffset, F.Nt);
  // This base needs more than 32 bits: a reader that kept just the low half would report
  // 0x40000000.
  EXPECT_EQ(C.PreferredBase, 0x140000000u);
  EXPECT_EQ(C.SizeOfHeaders, Get32(Image, F.SizeOfHeaders()));
  EXPECT_EQ(C.SectionAlignment, 0x1000u);
  // lld puts the CodeView entry first, with its data in .rdata: no size correction.
  EXPECT_EQ(C.DebugEntryRva, Get32(Image, F.Directory(6)));
  EXPECT_EQ(C.ImageSize, Get32(Image, F.SizeOfImage()));
  // DllCharacteristics lies at offset 70 of the optional header in PE32 and PE32+ alike, so no
  // format check is needed here.
  EXPECT_EQ(C.DllCharacteristics, Get16(Image, F.Optional + 70));
  // Read zeroed the context beforehand, so these two lines show that reading the headers leaves
  // the loader's own fields at zero.
  EXPECT_EQ(C.LoadAddress, 0u);
  EXPECT_EQ(C.CodeViewData, nullptr);
}

TEST_F(ReaderTest, RealDriverWithCetCompatAndZeroSizeSection) {
  Bytes Image = pe_test::Load("driver64.efi");
  IMAGE_HEADER_CONTEXT C;
  ASSERT_EQ(Read(Image, &C), EFI_SUCCESS);
  EXPECT_EQ(C.Subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(C.ExtendedDllCharacteristics, 1u) << "CET_COMPAT from the EX_DLLCHARACTERISTICS entry";
  EXPECT_EQ(C.DebugEntryRva, 0u) << "no CodeView entry";
  EXPECT_EQ(C.RelocsStripped, 0);
}

TEST_F(ReaderTest, RealPe32Ia32Image) {
  Bytes Image = pe_test::Load("app32.efi");
  IMAGE_HEADER_CONTEXT C;
  ASSERT_EQ(Read(Image, &C), EFI_SUCCESS);
  EXPECT_EQ(C.Machine, IMAGE_FILE_MACHINE_I386);
  EXPECT_EQ(C.PreferredBase, 0x400000u) << "the 32-bit ImageBase";
}

TEST_F(ReaderTest, RealTeImage) {
  Bytes Pe = pe_test::Load("aligned64.efi");
  Bytes Te = pe_test::Load("aligned64.te");
  PeFields F(Pe);
  IMAGE_HEADER_CONTEXT C;
  ASSERT_EQ(Read(Te, &C), EFI_SUCCESS);
  // Offset 6 of a TE header is StrippedSize, the number of leading PE bytes that were removed. A
  // 40-byte TE header took their place, so file content moved down by StrippedSize - 40. With 440
  // stripped bytes, for example, Adjust is 400 and the expected SizeOfHeaders below is 0x1000 -
  // 400 = 0xE70.
  uint32_t Stripped = Get16(Te, 6);
  uint32_t Adjust = Stripped - 40;
  // The PE bytes up to the section table are what was stripped, so the section headers follow the
  // TE header directly.
  EXPECT_EQ(Stripped, F.SectionTable);
  EXPECT_EQ(C.IsTerse, 1);
  EXPECT_EQ(C.HeaderOffset, 0u) << "no MZ: the header is at offset 0";
  EXPECT_EQ(C.Machine, IMAGE_FILE_MACHINE_X64);
  EXPECT_EQ(C.Subsystem, EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  // A TE header has no SectionAlignment field, and the reader reports that as 0.
  EXPECT_EQ(C.SectionAlignment, 0u);
  EXPECT_EQ(C.SizeOfHeaders, 0x1000u - Adjust);
  EXPECT_EQ(C.PreferredBase, 0x140000000u + Adjust);
  // A TE header has no SizeOfImage either, so the expected size is the end of the last section,
  // its address plus its virtual size, moved down by Adjust. This takes the last table entry to be
  // the highest in memory.
  size_t Last = F.Section(F.Sections - 1);
  EXPECT_EQ(C.ImageSize, Get32(Pe, Last + PeFields::VirtualAddress) + Get32(Pe, Last + PeFields::VirtualSize) - Adjust);
  // Unlike the base and the sizes above, this RVA is expected exactly as the PE has it, without
  // Adjust.
  EXPECT_EQ(C.DebugEntryRva, Get32(Pe, F.Directory(6)));
  EXPECT_EQ(C.RelocsStripped, 0);
}

TEST_F(ReaderTest, CodeViewDataOutsideTheMappedImageGrowsImageSize) {
  Bytes Image = pe_test::Load("app64.efi");
  PeFields F(Image);
  IMAGE_HEADER_CONTEXT Mapped;
  ASSERT_EQ(Read(Image, &Mapped), EFI_SUCCESS);
  // Find the CodeView entry through its section and make it unmapped (AddressOfRawData 0).
  uint32_t DebugRva = Get32(Image, F.Directory(6));
  // Zero doubles as "not found": file offset 0 belongs to the DOS header, so no debug entry can be
  // there.
  size_t Entry = 0;
  for (uint32_t I = 0; I < F.Sections; I++) {
    size_t S = F.Section(I);
    uint32_t Va = Get32(Image, S + PeFields::VirtualAddress);
    // The range is half open, so an RVA equal to the end of a section belongs to the next one. The
    // file offset is then the section's raw pointer plus the distance into the section.
    if (Va <= DebugRva && DebugRva < Va + Get32(Image, S + PeFields::VirtualSize))
      Entry = Get32(Image, S + PeFields::PointerToRawData) + DebugRva - Va;
  }
  ASSERT_NE(Entry, 0u);
  // Within a 28-byte debug entry, +12 is the type (2 is CodeView), +16 the data size, +20 its RVA
  // and +24 its file offset.
  ASSERT_EQ(Get32(Image, Entry + 12), 2u);
  uint32_t SizeOfData = Get32(Image, Entry + 16);
  Put32(Image, Entry + 20, 0);
  IMAGE_HEADER_CONTEXT Unmapped;
  ASSERT_EQ(Read(Image, &Unmapped), EFI_SUCCESS);
  // Data without an RVA has to be placed after the image, so the reported size grows by exactly
  // SizeOfData while the entry itself stays where it was.
  EXPECT_EQ(Unmapped.ImageSize, Mapped.ImageSize + SizeOfData);
  EXPECT_EQ(Unmapped.DebugEntryRva, Mapped.DebugEntryRva);
}

// Status and HeaderError are both needed to tell outcomes apart: an unsupported Machine fails with
// HEADER_ERROR_NONE, and EFI_UNSUPPORTED alone would not separate it from a malformed header.
struct MutationCase {
  const char* Name;
  const char* Image;
  std::function<void(Bytes&)> Mutate;
  EFI_STATUS Status;
  uint32_t HeaderError;
};

// Each row: a real image plus one named mutation, and what the reader must say.
const std::vector<MutationCase>& Mutations() {
  // The table is built once and shared by two tests. Both load a fresh image for each row, so a
  // mutation never carries over into another row.
  static const std::vector<MutationCase> Rows = {
      {"unchanged signed image", "app64-sha256.efi", [](Bytes&) {}, EFI_SUCCESS, 0},
      {"unchanged 24-section image", "sections24.efi", [](Bytes&) {}, EFI_SUCCESS, 0},
      // Without "MZ" the PE header is looked for at offset 0, where there is none.
      {"no MZ", "app64.efi", [](Bytes& B) { Put16(B, 0, 0); }, EFI_UNSUPPORTED, HEADER_ERROR_SIGNATURE},
      {"PE signature broken", "app64.efi", [](Bytes& B) { B[PeFields(B).Nt + 2] = 1; }, EFI_UNSUPPORTED,
       HEADER_ERROR_SIGNATURE},
      {"optional header magic 0x10C", "app64.efi", [](Bytes& B) { Put16(B, PeFields(B).Optional, 0x10C); },
       EFI_UNSUPPORTED, HEADER_ERROR_SIGNATURE},
      {"e_lfanew past the end", "app64.efi", [](Bytes& B) { Put32(B, 0x3C, static_cast<uint32_t>(B.size())); },
       EFI_INVALID_PARAMETER, HEADER_ERROR_READ},
      {"e_lfanew leaves less than 264 header bytes", "app64.efi",
       [](Bytes& B) { Put32(B, 0x3C, static_cast<uint32_t>(B.size() - 263)); }, EFI_INVALID_PARAMETER,
       HEADER_ERROR_READ},
      {"PE32 NumberOfRvaAndSizes 17", "app32.efi", [](Bytes& B) { Put32(B, PeFields(B).NumberOfRvaAndSizes(), 17); },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"PE32 SizeOfOptionalHeader 0xE0 with 15 directories", "app32.efi",
       [](Bytes& B) { Put32(B, PeFields(B).NumberOfRvaAndSizes(), 15); }, EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"SizeOfOptionalHeader shorter than the fixed part", "app64.efi",
       [](Bytes& B) {
         // 0x50 is 80 bytes, less than the 112 that precede the directories in PE32+. Setting the
         // directory count to 0 removes the directories from the sum, leaving the short fixed part
         // as the mismatch.
         Put16(B, PeFields(B).SizeOfOptionalHeader(), 0x50);
         Put32(B, PeFields(B).NumberOfRvaAndSizes(), 0);
       },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"SizeOfHeaders equal to SizeOfImage", "app64.efi",
       [](Bytes& B) { Put32(B, PeFields(B).SizeOfHeaders(), Get32(B, PeFields(B).SizeOfImage())); }, EFI_UNSUPPORTED,
       HEADER_ERROR_MALFORMED},
      {"SizeOfHeaders below the section table", "app64.efi",
       [](Bytes& B) { Put32(B, PeFields(B).SizeOfHeaders(), static_cast<uint32_t>(PeFields(B).SectionTable)); },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"section table does not fit in SizeOfHeaders", "app64.efi",
       [](Bytes& B) {
         PeFields F(B);
         // This is one section more than fits. If SizeOfHeaders were 0x400 and the table began at
         // 0x188, 632 bytes would remain: 632 / 40 is 15, so the count becomes 16, which needs
         // 640.
         Put16(B, F.NumberOfSections(), (Get32(B, F.SizeOfHeaders()) - F.SectionTable) / 40 + 1);
       },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      // The section table exactly fills SizeOfHeaders, and SizeOfImage is one byte more: the
      // headers are consistent, but SizeOfImage must leave room beyond one more section header.
      {"SizeOfImage too small for the section count", "app64.efi",
       [](Bytes& B) {
         PeFields F(B);
         uint32_t TableEnd = static_cast<uint32_t>(F.SectionTable + 40 * F.Sections);
         Put32(B, F.SizeOfHeaders(), TableEnd);
         Put32(B, F.SizeOfImage(), TableEnd + 1);
       },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"SizeOfImage with room for one more section header", "app64.efi",
       [](Bytes& B) {
         PeFields F(B);
         uint32_t TableEnd = static_cast<uint32_t>(F.SectionTable + 40 * F.Sections);
         Put32(B, F.SizeOfHeaders(), TableEnd);
         // This is the accepted counterpart of the row above: 40 bytes beyond the table, the size
         // of one section header, instead of a single byte.
         Put32(B, F.SizeOfImage(), TableEnd + 40);
       },
       EFI_SUCCESS, 0},
      {"SizeOfHeaders past the end of the file", "app64.efi",
       [](Bytes& B) { Put32(B, PeFields(B).SizeOfHeaders(), static_cast<uint32_t>(B.size() + 1)); },
       EFI_INVALID_PARAMETER, HEADER_ERROR_READ},
      {"certificate table one byte past the end", "app64-sha256.efi",
       [](Bytes& B) { Put32(B, PeFields(B).Directory(4) + 4, Get32(B, PeFields(B).Directory(4) + 4) + 1); },
       EFI_INVALID_PARAMETER, HEADER_ERROR_READ},
      {"certificate table end beyond 4 GiB", "app64-sha256.efi",
       [](Bytes& B) { Put32(B, PeFields(B).Directory(4), 0xFFFFFF00); }, EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      // The last byte would lie at 0xFFFFFFFF, which no 32-bit file offset can reach: malformed,
      // not a probe that fails.
      {"certificate table ending exactly at 4 GiB", "app64-sha256.efi",
       [](Bytes& B) {
         // The certificate directory holds a file offset followed by a size. For a size of 0x600
         // the offset becomes 0xFFFFFA00, and the sum 0x100000000 would be 0 in 32-bit arithmetic.
         Put32(B, PeFields(B).Directory(4),
               static_cast<uint32_t>(0x100000000ull - Get32(B, PeFields(B).Directory(4) + 4)));
       },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"certificate table ending one byte below 4 GiB", "app64-sha256.efi",
       [](Bytes& B) {
         // With the same size of 0x600 the offset is 0xFFFFF9FF and the end 0xFFFFFFFF. That still
         // fits in 32 bits, so the headers pass and it is the probe of the file that fails.
         Put32(B, PeFields(B).Directory(4),
               static_cast<uint32_t>(0xFFFFFFFFull - Get32(B, PeFields(B).Directory(4) + 4)));
       },
       EFI_INVALID_PARAMETER, HEADER_ERROR_READ},
      {"Machine 0x01C2", "app64.efi", [](Bytes& B) { Put16(B, PeFields(B).Machine(), 0x01C2); }, EFI_UNSUPPORTED,
       HEADER_ERROR_NONE},
      {"Machine 0x0200 is not read either", "app64.efi", [](Bytes& B) { Put16(B, PeFields(B).Machine(), 0x0200); },
       EFI_UNSUPPORTED, HEADER_ERROR_NONE},
      {"section raw data starts inside the headers", "app64.efi",
       [](Bytes& B) {
         PeFields F(B);
         // The raw data starts one byte before SizeOfHeaders, the nearest value that still
         // overlaps the headers.
         Put32(B, F.Section(0) + PeFields::PointerToRawData, Get32(B, F.SizeOfHeaders()) - 1);
       },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"section RVA inside the headers", "app64.efi",
       [](Bytes& B) { Put32(B, PeFields(B).Section(1) + PeFields::VirtualAddress, 0x10); }, EFI_UNSUPPORTED,
       HEADER_ERROR_MALFORMED},
      {"zero-size section with wild pointers is accepted", "driver64.efi",
       [](Bytes& B) {
         PeFields F(B);
         for (uint32_t I = 0; I < F.Sections; I++)
           if (Get32(B, F.Section(I) + PeFields::SizeOfRawData) == 0) {
             // The pointer lies far past the file and the RVA lies inside the headers. Success
             // therefore requires both checks to be skipped when SizeOfRawData is 0.
             Put32(B, F.Section(I) + PeFields::PointerToRawData, 0xFFFFFFF0);
             Put32(B, F.Section(I) + PeFields::VirtualAddress, 0);
           }
       },
       EFI_SUCCESS, 0},
      {"last section raw data past the end", "app64.efi",
       [](Bytes& B) {
         PeFields F(B);
         size_t S = F.Section(F.Sections - 1) + PeFields::SizeOfRawData;
         // Just the size grows and the start stays valid, so the failure has to come from reaching
         // for the end of the data.
         Put32(B, S, Get32(B, S) + 0x200);
       },
       EFI_INVALID_PARAMETER, HEADER_ERROR_READ},
      // 0xFFFFFF00 + 0x200 is 0x100 in 32 bits: it must be refused, not probed at 0xFF.
      {"section end wraps in 32 bits", "app64.efi",
       [](Bytes& B) {
         PeFields F(B);
         Put32(B, F.Section(0) + PeFields::PointerToRawData, 0xFFFFFF00);
       },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"debug directory larger than the file", "app64.efi",
       [](Bytes& B) { Put32(B, PeFields(B).Directory(6) + 4, 0xFFFFFFF0); }, EFI_INVALID_PARAMETER, HEADER_ERROR_READ},
      {"EX_DLLCHARACTERISTICS data past the end", "driver64.efi",
       [](Bytes& B) {
         PeFields F(B);
         uint32_t Rva = Get32(B, F.Directory(6));
         for (uint32_t I = 0; I < F.Sections; I++) {
           size_t S = F.Section(I);
           uint32_t Va = Get32(B, S + PeFields::VirtualAddress);
           if (Va <= Rva && Rva < Va + Get32(B, S + PeFields::VirtualSize)) {
             size_t Entry = Get32(B, S + PeFields::PointerToRawData) + Rva - Va;
             // The row relies on the EX_DLLCHARACTERISTICS entry being the first in the directory.
             // Its data is a four-byte value, so an offset of size - 2 starts inside the file and
             // ends two bytes past it.
             Put32(B, Entry + 24, static_cast<uint32_t>(B.size() - 2));
           }
         }
       },
       EFI_INVALID_PARAMETER, HEADER_ERROR_READ},
      {"six directories: no debug directory", "app64.efi", [](Bytes& B) { pe_test::KeepDirectories(B, 6); },
       EFI_SUCCESS, 0},
      // The section table now lies where the certificate entry was: with four directories the
      // reader must not take its bytes for a certificate table.
      {"four directories: no certificate entry to probe", "app64-sha256.efi",
       [](Bytes& B) { pe_test::KeepDirectories(B, 4); }, EFI_SUCCESS, 0},
      {"file shorter than the DOS header", "app64.efi", [](Bytes& B) { B.resize(63); }, EFI_INVALID_PARAMETER,
       HEADER_ERROR_READ},
      {"TE StrippedSize 40", "aligned64.te", [](Bytes& B) { Put16(B, 6, 40); }, EFI_UNSUPPORTED,
       HEADER_ERROR_MALFORMED},
      {"TE BaseOfCode not above StrippedSize", "aligned64.te", [](Bytes& B) { Put32(B, 12, Get16(B, 6)); },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"TE debug directory with size but no address", "aligned64.te", [](Bytes& B) { Put32(B, 32, 0); },
       EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"TE section pointer inside the stripped bytes", "aligned64.te",
       [](Bytes& B) { Put32(B, 40 + PeFields::PointerToRawData, 8); }, EFI_UNSUPPORTED, HEADER_ERROR_MALFORMED},
      {"TE Machine 0x01C2", "aligned64.te", [](Bytes& B) { Put16(B, 2, 0x01C2); }, EFI_UNSUPPORTED, HEADER_ERROR_NONE},
      {"TE cut inside its last section", "aligned64.te", [](Bytes& B) { B.resize(B.size() - 1); },
       EFI_INVALID_PARAMETER, HEADER_ERROR_READ},
  };
  return Rows;
}

TEST_F(ReaderTest, NamedMutationsOfRealImages) {
  for (const MutationCase& Row : Mutations()) {
    SCOPED_TRACE(Row.Name);
    Bytes Image = pe_test::Load(Row.Image);
    // The order matters: a mutation that shortens the vector keeps its capacity, so shrinking has
    // to follow it. Shrinking can also move the data, so it has to come before Read stores the
    // pointer.
    Row.Mutate(Image);
    Image.shrink_to_fit();  // the heap block ends where the image does
    IMAGE_HEADER_CONTEXT C;
    EXPECT_EQ(Read(Image, &C), Row.Status);
    EXPECT_EQ(C.HeaderError, Row.HeaderError);
  }
}

// The debug directory of app64.efi: CodeView (data after both entries), then Repro.
struct DebugDirectory {
  uint32_t Rva = 0;
  // This stays 0 if no section contains the directory's RVA.
  size_t FileOffset = 0;
  // Translates the RVA into a file offset through the section that contains it. For a section at
  // RVA 0x2000 with raw data at 0x600, a directory at 0x2010 gives 0x610.
  explicit DebugDirectory(const Bytes& B) {
    PeFields F(B);
    Rva = Get32(B, F.Directory(6));
    for (uint32_t I = 0; I < F.Sections; I++) {
      size_t S = F.Section(I);
      uint32_t Va = Get32(B, S + PeFields::VirtualAddress);
      if (Va <= Rva && Rva < Va + Get32(B, S + PeFields::VirtualSize))
        FileOffset = Get32(B, S + PeFields::PointerToRawData) + Rva - Va;
    }
  }
};

TEST_F(ReaderTest, CodeViewDataRightAfterItsEntryEndsTheWalk) {
  Bytes Image = pe_test::Load("app64.efi");
  DebugDirectory D(Image);
  ASSERT_EQ(Get32(Image, D.FileOffset + 12), 2u);
  // Entries are 28 bytes long, so +28 reaches the second one; type 16 is Repro.
  ASSERT_EQ(Get32(Image, D.FileOffset + 28 + 12), 16u);
  // The second entry becomes an unmapped CodeView entry of 0x100 bytes.
  Put32(Image, D.FileOffset + 28 + 12, 2);
  Put32(Image, D.FileOffset + 28 + 16, 0x100);
  Put32(Image, D.FileOffset + 28 + 20, 0);
  Put32(Image, D.FileOffset + 28 + 24, 0x200);
  IMAGE_HEADER_CONTEXT Walked;
  ASSERT_EQ(Read(Image, &Walked), EFI_SUCCESS);
  EXPECT_EQ(Walked.DebugEntryRva, D.Rva + 28) << "the last CodeView entry wins";
  // The first entry's data is mapped and adds nothing, so the whole growth of 0x100 comes from the
  // rewritten second entry.
  EXPECT_EQ(Walked.ImageSize, Get32(Image, PeFields(Image).SizeOfImage()) + 0x100u);
  // The first entry's data starts right after it: the walk ends there.
  Put32(Image, D.FileOffset + 24, static_cast<uint32_t>(D.FileOffset + 28));
  IMAGE_HEADER_CONTEXT Stopped;
  ASSERT_EQ(Read(Image, &Stopped), EFI_SUCCESS);
  // The second entry is still a valid unmapped CodeView entry, so getting the first RVA and the
  // plain SizeOfImage back proves that it was not read.
  EXPECT_EQ(Stopped.DebugEntryRva, D.Rva);
  EXPECT_EQ(Stopped.ImageSize, Get32(Image, PeFields(Image).SizeOfImage()));
}

// Once a TE section holds the debug directory, only the last section header is read next: a
// later section that claims the same RVA is never looked at.
TEST_F(ReaderTest, TeDebugWalkSkipsToTheLastSection) {
  Bytes Pe = pe_test::Load("aligned64.efi");
  Bytes Te = pe_test::Load("aligned64.te");
  PeFields F(Pe);
  // The test needs a section that is neither the holder of the directory (index 1) nor the last
  // one (index 3); index 2 is the one in between.
  ASSERT_EQ(F.Sections, 4u);
  uint32_t DebugRva = Get32(Pe, F.Directory(6));
  // The TE section table starts at 40, right after the header, and its entries are 40 bytes long,
  // so index 2 is at offset 120.
  size_t Data = 40 + 40 * 2;  // .data, after .rdata which holds the directory
  ASSERT_GT(Get32(Te, Data + PeFields::VirtualAddress), DebugRva);
  Put32(Te, Data + PeFields::VirtualAddress, DebugRva);
  // If the reader did use this section, it would take code bytes for debug entries, and the result
  // would most likely differ.
  Put32(Te, Data + PeFields::PointerToRawData, Get32(Te, 40 + PeFields::PointerToRawData));  // .text bytes
  IMAGE_HEADER_CONTEXT C;
  ASSERT_EQ(Read(Te, &C), EFI_SUCCESS);
  EXPECT_EQ(C.DebugEntryRva, DebugRva);
}

// Fields the reader derives, on one-field mutations of real images; HeaderError is reset by
// ReadImageInfo whatever the caller left in it.
TEST_F(ReaderTest, RelocationStateAndErrorResetFollowTheHeaders) {
  Bytes Pe = pe_test::Load("app64.efi");
  PeFields F(Pe);
  Bytes Stripped = Pe;
  // Characteristics is 18 bytes into the file header, which itself follows the 4-byte PE
  // signature: 4 + 18 = 22.
  Put16(Stripped, F.Nt + 22, Get16(Pe, F.Nt + 22) | 0x0001);  // IMAGE_FILE_RELOCS_STRIPPED
  Bytes Te = pe_test::Load("aligned64.te");
  Bytes TeNoRelocs = Te;
  // Offsets 24 and 28 of a TE header are the address and the size of its relocation directory. A
  // TE file has no RELOCS_STRIPPED flag, so the state is derived from these two: stripped when
  // both are 0.
  Put32(TeNoRelocs, 24, 0);
  Put32(TeNoRelocs, 28, 0);
  Bytes TeSizeOnly = Te;
  Put32(TeSizeOnly, 24, 0x10);  // some relocation directory left: not stripped
  Put32(TeSizeOnly, 28, 0);
  struct {
    const char* Name;
    const Bytes* Image;
    UINT8 RelocsStripped;
  } Rows[] = {
      {"PE with relocations", &Pe, 0},
      {"PE with RELOCS_STRIPPED", &Stripped, 1},
      {"TE with relocations", &Te, 0},
      {"TE without a relocation directory", &TeNoRelocs, 1},
      {"TE with an address but no size", &TeSizeOnly, 0},
  };
  for (const auto& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    Use(*Row.Image);
    // The context is filled in here rather than through Read, which would zero it and so wipe out
    // the stale values this test plants.
    IMAGE_HEADER_CONTEXT C{};
    C.ReadFile = ReadVerifyImage;
    C.ReadHandle = const_cast<uint8_t*>(Row.Image->data());
    C.HeaderError = HEADER_ERROR_MALFORMED;
    // 0x55 matches neither expected value, so a reader that left the field alone would fail on
    // each row.
    C.RelocsStripped = 0x55;
    ASSERT_EQ(ReadImageInfo(&C), EFI_SUCCESS);
    EXPECT_EQ(C.HeaderError, HEADER_ERROR_NONE);
    EXPECT_EQ(C.RelocsStripped, Row.RelocsStripped);
  }
  Bytes Arm = Pe;
  // The offset comes from Pe, which holds for Arm too because Arm is a copy with the same layout.
  Put16(Arm, F.Machine(), 0x01C2);
  Use(Arm);
  IMAGE_HEADER_CONTEXT C{};
  C.ReadFile = ReadVerifyImage;
  C.ReadHandle = Arm.data();
  C.HeaderError = HEADER_ERROR_READ;
  EXPECT_EQ(ReadImageInfo(&C), EFI_UNSUPPORTED);
  EXPECT_EQ(C.HeaderError, HEADER_ERROR_NONE) << "an unsupported Machine is no header error";
}

TEST_F(ReaderTest, SixDirectoriesLeaveNoDebugEntry) {
  Bytes Image = pe_test::Load("app64.efi");
  // Six directories means indexes 0 to 5, so index 6, the debug directory, no longer exists even
  // though its data is still in the file.
  pe_test::KeepDirectories(Image, 6);
  IMAGE_HEADER_CONTEXT C;
  ASSERT_EQ(Read(Image, &C), EFI_SUCCESS);
  EXPECT_EQ(C.DebugEntryRva, 0u);
}

// The digest must stay inside the buffer on the same mutated images (ASan watches it); on a
// mutation the reader accepts, it must also still hash.
TEST_F(ReaderTest, DigestStaysInsideEveryMutatedImage) {
  host::CryptoService Crypto(Platform().BootServices());
  // The digest code reaches the crypto service through this global, so it has to be set before the
  // first ComputeImageDigest call.
  CryptoService = Crypto.Protocol();
  for (const MutationCase& Row : Mutations()) {
    SCOPED_TRACE(Row.Name);
    Bytes Image = pe_test::Load(Row.Image);
    Row.Mutate(Image);
    Image.shrink_to_fit();
    IMAGE_HEADER_CONTEXT C;
    bool Accepted = Read(Image, &C) == EFI_SUCCESS;
    for (UINT32 Index = 0; Index < 4; Index++) {
      // The call takes just an index and works on the image that Read registered. It runs for
      // refused images as well, where the result is ignored and just its memory accesses matter.
      bool Hashed = ComputeImageDigest(Index);
      // Terse images are left out of the success check, so a TE image may be accepted by the
      // reader and still not hash.
      if (Accepted && !C.IsTerse) {
        EXPECT_TRUE(Hashed) << "index " << Index;
      }
    }
  }
}

// Every prefix of a signed image and of a TE image: the reader refuses each (the certificate
// table or the last section is cut), and neither reader nor digest reads past the prefix.
TEST_F(ReaderTest, EveryTruncationIsRefusedWithoutReadingPastIt) {
  host::CryptoService Crypto(Platform().BootServices());
  CryptoService = Crypto.Protocol();
  for (const char* Name : {"app64-sha256.efi", "aligned64.te", "app32-sha256.efi"}) {
    Bytes Whole = pe_test::Load(Name);
    // The first 600 bytes, where a byte more or less is likeliest to change the header checks, are
    // cut at each length; after that the step is 7: 599, 600, 607, 614. The whole length is
    // excluded because it would be accepted.
    for (size_t Length = 0; Length < Whole.size(); Length += (Length < 600 ? 1 : 7)) {
      Bytes Prefix(Whole.begin(), Whole.begin() + static_cast<long>(Length));
      IMAGE_HEADER_CONTEXT C;
      ASSERT_NE(Read(Prefix, &C), EFI_SUCCESS) << Name << " cut to " << Length;
      (void)ComputeImageDigest(DIGEST_INDEX_SHA256);
    }
  }
}

// A read function that answers with a chosen status and count, and counts its calls.
struct FakeReader {
  EFI_STATUS Status = EFI_SUCCESS;
  // This is added to the byte count the real read reported: -1 makes the read look short, 1 makes
  // it look too long.
  int64_t CountChange = 0;
  // Calls are counted from 1, so 1 means the very first read.
  int FailOnCall = 1;
  int Calls = 0;
};
// A global is used because the handle is already taken: FakeRead passes it on to ReadVerifyImage
// as the image pointer.
FakeReader* gFakeReader = nullptr;

EFI_STATUS EFIAPI FakeRead(VOID* Handle, UINT64 Offset, UINT64* Size, VOID* Buffer) {
  FakeReader* R = gFakeReader;
  R->Calls++;
  // The real read runs first even on the failing call, so the buffer is filled and just the
  // reported count and status are altered.
  EFI_STATUS Status = ReadVerifyImage(Handle, Offset, Size, Buffer);
  if (R->Calls == R->FailOnCall) {
    *Size = static_cast<UINT64>(static_cast<int64_t>(*Size) + R->CountChange);
    return R->Status;
  }
  return Status;
}

TEST_F(ReaderTest, ReadFailureRuleKeepsTheReadersStatusOnlyWithAFullCount) {
  // An error status is passed on when the count is complete; a wrong count turns any of these
  // statuses into EFI_UNSUPPORTED, including a success and a warning.
  struct {
    const char* Name;
    EFI_STATUS Status;
    int64_t CountChange;
    EFI_STATUS Expected;
  } Rows[] = {
      {"error, full count", EFI_DEVICE_ERROR, 0, EFI_DEVICE_ERROR},
      {"error, short count", EFI_DEVICE_ERROR, -1, EFI_UNSUPPORTED},
      {"success, short count", EFI_SUCCESS, -1, EFI_UNSUPPORTED},
      {"warning, long count", 1 /* EFI_WARN_UNKNOWN_GLYPH */, 1, EFI_UNSUPPORTED},
  };
  Bytes Image = pe_test::Load("app64.efi");
  for (const auto& Row : Rows) {
    // These numbers depend on the order of reads for app64.efi, so adding or merging a read in the
    // reader means choosing them anew.
    for (int Call : {1, 2, 3, 6}) {  // DOS header, header block, probes, section headers
      SCOPED_TRACE(std::string(Row.Name) + ", read " + std::to_string(Call));
      FakeReader Reader{Row.Status, Row.CountChange, Call, 0};
      gFakeReader = &Reader;
      Use(Image);
      IMAGE_HEADER_CONTEXT C{};
      C.ReadFile = FakeRead;
      C.ReadHandle = Image.data();
      EXPECT_EQ(ReadImageInfo(&C), Row.Expected);
      EXPECT_EQ(C.HeaderError, HEADER_ERROR_READ);
      EXPECT_EQ(Reader.Calls, Call) << "the reader stops at the failed read";
    }
  }
  // The last Reader has gone out of scope, so the pointer must not be left dangling.
  gFakeReader = nullptr;
  EXPECT_EQ(ReadImageInfo(nullptr), EFI_INVALID_PARAMETER);
  // Zero initialization leaves ReadFile null, which has to be refused before any read is tried.
  IMAGE_HEADER_CONTEXT NoReader{};
  EXPECT_EQ(ReadImageInfo(&NoReader), EFI_INVALID_PARAMETER);
}

}  // namespace
