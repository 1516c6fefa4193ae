// Reads and checks a PE32+ file before the loader maps it: only an x86-64 EFI boot-service
// driver with base relocations, no imports and no writable code is accepted. Beside it, the one
// layout reader of any PE32 or PE32+ file for host code (FindPeHeaders, ReadCertificateTable).
// Failure: throws ImageRefused whose message names the first thing wrong (the file is never
// read outside its bounds). Caller guarantees nothing; any bytes may be passed.
// Caveats: the relocation entries themselves lie in a section and are checked while mapping
// (MappedImage), against the mapped image's bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ImageAuthentication.h"
#include "PeImage.h"

namespace host {

// A file the loader will not start, with the reason.
class ImageRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string Name;
  uint32_t VirtualAddress;
  uint32_t VirtualSize;  // bytes mapped (SizeOfRawData when the header gives 0)
  uint32_t RawOffset;
  uint32_t RawSize;  // bytes copied from the file, at most VirtualSize
  uint32_t Characteristics;
};

struct PeLayout {
  uint16_t Machine;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t EntryPoint;  // RVA, inside an executable section
  EFI_IMAGE_DATA_DIRECTORY Relocations;
  EFI_IMAGE_DATA_DIRECTORY Imports;
  std::vector<PeSection> Sections;
};

// The largest image the loader maps; bigger ones are refused rather than reserved.
constexpr uint32_t MAX_LOADED_IMAGE_SIZE = 64u << 20;

// Parses the headers and checks them against the file's bounds and the driver rules.
PeLayout ReadPeLayout(std::span<const uint8_t> File);

// Where a reader of any bytes looks for the PE (or TE) header: e_lfanew when the file starts with
// a whole DOS header whose e_magic is "MZ", else 0.
uint32_t PeHeaderOffset(std::span<const uint8_t> File);

// Where the headers of any PE32 or PE32+ file lie, for code that reads or changes their fields
// (test fixtures, fuzz seeds, benchmarks). Unlike ReadPeLayout it refuses nothing but bytes that
// are not there, and it does not throw.
struct PeHeaderLayout {
  uint64_t Nt;        // file offset of the PE signature
  uint64_t Optional;  // of the optional header
  bool Plus;          // PE32+ (magic 0x20B) rather than PE32 (0x10B)
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint16_t SizeOfOptionalHeader;
  uint32_t NumberOfRvaAndSizes;
  uint64_t SectionTable;              // file offset of the first section header
  EFI_IMAGE_DATA_DIRECTORY Security;  // the certificate table (a file offset); {0, 0} without directory 4

  // File offsets of fields, counted from the PE signature by an offsetof on the NT headers of
  // this layout, so that a caller may read or change them.
  uint64_t NumberOfRvaAndSizesAt() const;
  uint64_t DirectoryAt(uint32_t Index) const;  // the {VirtualAddress, Size} entry
  uint64_t SectionAt(uint32_t Index) const;    // the 40-byte section header
};

// The layout of File's headers: PE signature at PeHeaderOffset, a PE32 or PE32+ magic, and the
// optional header's fixed part and min(NumberOfRvaAndSizes, 16) directories inside the file;
// std::nullopt otherwise. Sections are not looked at.
std::optional<PeHeaderLayout> FindPeHeaders(std::span<const uint8_t> File);

// One WIN_CERTIFICATE entry of a certificate table, as it lies in the file.
struct CertificateEntry {
  uint64_t Offset;  // of the entry's 8-byte header
  uint32_t Length;  // dwLength: header and content, without the padding to 8 bytes
  uint16_t Revision;
  uint16_t Type;
  std::span<const uint8_t> Content(std::span<const uint8_t> File) const {
    return File.subspan(Offset + sizeof(WIN_CERTIFICATE), Length - sizeof(WIN_CERTIFICATE));
  }
};
struct CertificateTable {
  std::vector<CertificateEntry> Entries;
  // True when the walk ended because fewer than 8 bytes of the table were left; false when the
  // table lies outside the file or an entry (dwLength below 8 or past the table) stopped it.
  bool Complete = false;
};
// The entries of the certificate table Layout.Security names, each at the 8-byte boundary after
// the one before.
CertificateTable ReadCertificateTable(std::span<const uint8_t> File, const PeHeaderLayout& Layout);

// Whether [Rva, Rva + Size) lies inside an image of SizeOfImage bytes (tested by subtraction).
inline bool InsideImage(uint64_t Rva, uint64_t Size, uint64_t SizeOfImage) {
  return Rva <= SizeOfImage && Size <= SizeOfImage - Rva;
}

// "0x" and upper-case hexadecimal digits, as the loader's messages print addresses.
std::string HexText(uint64_t Value);

}  // namespace host
