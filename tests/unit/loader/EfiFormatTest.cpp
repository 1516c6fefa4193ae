// The built ImageAuthDxe.efi is a well-formed x86-64 boot-service driver. The fields are read
// straight from the file here, not through the loader, and the relocations are counted again
// by llvm-readobj.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "PeImage.h"
#include "host/loader/DriverImage.h"

namespace {

// Holds the file and copies of its headers. The constructor follows the PE chain: e_lfanew in the
// DOS header locates the signature, the file and optional headers follow at fixed distances from
// it, and the section table comes last. Copying with memcpy avoids depending on the alignment of
// those offsets.
struct BuiltImage {
  BuiltImage() : File(host::ReadFileBytes(host::BuiltDriverPath())) {
    std::memcpy(&Dos, File.data(), sizeof(Dos));
    std::memcpy(&Signature, File.data() + Dos.e_lfanew, 4);
    std::memcpy(&Header, File.data() + Dos.e_lfanew + EFI_IMAGE_NT_FILE_HEADER_OFFSET, sizeof(Header));
    std::memcpy(&Optional, File.data() + Dos.e_lfanew + EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET, sizeof(Optional));
    // The section table follows the optional header at the size the file states, which need not
    // equal the size of the structure.
    const size_t Table = Dos.e_lfanew + EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET + Header.SizeOfOptionalHeader;
    Sections.resize(Header.NumberOfSections);
    std::memcpy(Sections.data(), File.data() + Table, Sections.size() * sizeof(EFI_IMAGE_SECTION_HEADER));
  }
  // A section name is padded with zeros to eight bytes and has no terminator when it fills all
  // eight, so the length must be bounded.
  std::string SectionName(const EFI_IMAGE_SECTION_HEADER& Section) const {
    return std::string(reinterpret_cast<const char*>(Section.Name),
                       strnlen(reinterpret_cast<const char*>(Section.Name), 8));
  }
  std::vector<uint8_t> File;
  EFI_IMAGE_DOS_HEADER Dos;
  uint32_t Signature;
  EFI_IMAGE_FILE_HEADER Header;
  EFI_IMAGE_OPTIONAL_HEADER64 Optional;
  std::vector<EFI_IMAGE_SECTION_HEADER> Sections;
};

TEST(EfiFormat, IsAnX64BootServiceDriver) {
  BuiltImage Image;
  ASSERT_GE(Image.File.size(), 512u);
  EXPECT_EQ(Image.Dos.e_magic, EFI_IMAGE_DOS_SIGNATURE);
  EXPECT_EQ(Image.Signature, EFI_IMAGE_NT_SIGNATURE);
  EXPECT_EQ(Image.Optional.Magic, 0x20B) << "PE32+";
  EXPECT_EQ(Image.Header.Machine, 0x8664);
  EXPECT_EQ(Image.Optional.Subsystem, 11) << "EFI_BOOT_SERVICE_DRIVER";
  EXPECT_NE(Image.Optional.DllCharacteristics & EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT, 0);
  EXPECT_NE(Image.Optional.DllCharacteristics & EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE, 0);
  // This flag would announce that the base relocations were removed, and the image could then not
  // be moved from its preferred address.
  EXPECT_EQ(Image.Header.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED, 0);
}

TEST(EfiFormat, EntryPointLiesInText) {
  BuiltImage Image;
  bool InText = false;
  for (const auto& Section : Image.Sections) {
    if (Image.SectionName(Section) == ".text") {
      // The range is half-open: an entry point equal to the section's start is inside, one at
      // start plus VirtualSize is outside. Without a .text section the flag stays false and the
      // test fails.
      InText = Image.Optional.AddressOfEntryPoint >= Section.VirtualAddress &&
               Image.Optional.AddressOfEntryPoint < Section.VirtualAddress + Section.VirtualSize;
    }
  }
  EXPECT_TRUE(InText) << "entry point RVA 0x" << std::hex << Image.Optional.AddressOfEntryPoint;
}

TEST(EfiFormat, KeepsRelocationsAndImportsNothing) {
  BuiltImage Image;
  // The header states how many directory entries it has. The relocation entry (index 5) comes
  // after import (1) and exception (3), so this one check covers all the lookups below.
  ASSERT_GT(Image.Optional.NumberOfRvaAndSizes, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  const auto& Relocations = Image.Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  EXPECT_NE(Relocations.VirtualAddress, 0u);
  // A relocation block starts with an eight-byte header, so a larger size means that something
  // follows it.
  EXPECT_GT(Relocations.Size, sizeof(EFI_IMAGE_BASE_RELOCATION)) << "at least one relocation entry";
  const auto& Imports = Image.Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_IMPORT];
  EXPECT_EQ(Imports.VirtualAddress, 0u);
  EXPECT_EQ(Imports.Size, 0u);
  // No exception tables: the driver is built without unwind information.
  EXPECT_EQ(Image.Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION].Size, 0u);
}

TEST(EfiFormat, NoSectionIsWritableAndExecutable) {
  BuiltImage Image;
  // With no sections the loop below would pass without having checked anything.
  ASSERT_FALSE(Image.Sections.empty());
  for (const auto& Section : Image.Sections) {
    // Either right alone is allowed; the test fails only for a section that has both.
    const bool Writable = (Section.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0;
    const bool Executable = (Section.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0;
    EXPECT_FALSE(Writable && Executable) << Image.SectionName(Section);
  }
}

// llvm-readobj, an independent reader, sees DIR64 relocations and nothing else.
TEST(EfiFormat, LlvmReadobjAgreesOnRelocations) {
  const std::string Command = std::string(IMAGEAUTH_LLVM_READOBJ) + " --coff-basereloc " + host::BuiltDriverPath();
  FILE* Pipe = popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  std::string Output;
  char Buffer[4096];
  size_t Got;
  while ((Got = fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0) Output.append(Buffer, Got);
  // pclose gives the tool's exit status, so output from a failed run is not counted. It comes
  // after the read loop has drained the pipe.
  ASSERT_EQ(pclose(Pipe), 0) << Output;
  size_t Dir64 = 0;
  size_t Other = 0;
  for (size_t At = Output.find("Type: "); At != std::string::npos; At = Output.find("Type: ", At + 1)) {
    // Cuts out the text between the six-character label and the line end. For "Type: DIR64" found
    // at 100 the newline is at 111, so the length is 111 - 100 - 6 = 5.
    const std::string Type = Output.substr(At + 6, Output.find('\n', At) - At - 6);
    // ABSOLUTE entries are padding that aligns a relocation block, so they count neither as DIR64
    // nor as foreign.
    if (Type == "DIR64") {
      Dir64++;
    } else if (Type != "ABSOLUTE") {
      Other++;
    }
  }
  EXPECT_GT(Dir64, 0u) << Output;
  EXPECT_EQ(Other, 0u) << Output;
}

}  // namespace
