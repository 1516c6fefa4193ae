// Implementation notes:
// - Every field is read with memcpy at an offset checked against the file size by subtraction,
//   so a short or hostile file cannot make the reader step outside it.
// - The checks run in the order a reader meets the fields (DOS header, PE signature, file
//   header, optional header, sections, directories); the first failure is the one reported.
// - SizeOfHeaders must cover the section table (the loader rewrites ImageBase in the mapped
//   headers). Sections must lie inside SizeOfImage, above the headers, aligned and apart, and
//   their raw data inside the file; the entry point must lie in an executable section; no
//   section may be both writable and executable.
// - The image must carry base relocations (it is always mapped away from its preferred base)
//   and no import directory (nothing would resolve it).
#include "host/loader/PeFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

[[noreturn]] void Refuse(const std::string& Why) { throw ImageRefused(Why); }

// Reads a T at Offset, or refuses with What when the file ends first.
template <typename T>
T ReadAt(std::span<const uint8_t> File, uint64_t Offset, const char* What) {
  if (Offset > File.size() || sizeof(T) > File.size() - Offset) {
    Refuse(std::string("truncated: the file (") + std::to_string(File.size()) + " bytes) ends inside the " + What);
  }
  T Value;
  std::memcpy(&Value, File.data() + Offset, sizeof(T));
  return Value;
}

const char* SubsystemName(uint16_t Subsystem) {
  switch (Subsystem) {
    case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION:
      return "an EFI application";
    case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER:
      return "an EFI runtime driver";
    case EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER:
      return "a SAL runtime driver";
    default:
      return "not an EFI image";
  }
}

}  // namespace

std::string HexText(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

namespace {

// A T at Offset, or nothing when the file ends first.
template <typename T>
std::optional<T> FieldAt(std::span<const uint8_t> File, uint64_t Offset) {
  if (Offset > File.size() || sizeof(T) > File.size() - Offset) {
    return std::nullopt;
  }
  T Value;
  std::memcpy(&Value, File.data() + Offset, sizeof(T));
  return Value;
}

}  // namespace

uint32_t PeHeaderOffset(std::span<const uint8_t> File) {
  auto Dos = FieldAt<EFI_IMAGE_DOS_HEADER>(File, 0);
  return Dos && Dos->e_magic == EFI_IMAGE_DOS_SIGNATURE ? Dos->e_lfanew : 0;
}

uint64_t PeHeaderLayout::NumberOfRvaAndSizesAt() const {
  return Nt + (Plus ? __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes)
                    : __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes));
}

uint64_t PeHeaderLayout::DirectoryAt(uint32_t Index) const {
  return Nt +
         (Plus ? __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory)
               : __builtin_offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory)) +
         uint64_t{Index} * sizeof(EFI_IMAGE_DATA_DIRECTORY);
}

uint64_t PeHeaderLayout::SectionAt(uint32_t Index) const {
  return SectionTable + uint64_t{Index} * sizeof(EFI_IMAGE_SECTION_HEADER);
}

std::optional<PeHeaderLayout> FindPeHeaders(std::span<const uint8_t> File) {
  PeHeaderLayout Layout{};
  Layout.Nt = PeHeaderOffset(File);
  if (FieldAt<uint32_t>(File, Layout.Nt) != EFI_IMAGE_NT_SIGNATURE) {
    return std::nullopt;
  }
  auto Header = FieldAt<EFI_IMAGE_FILE_HEADER>(File, Layout.Nt + EFI_IMAGE_NT_FILE_HEADER_OFFSET);
  Layout.Optional = Layout.Nt + EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET;
  auto Magic = FieldAt<uint16_t>(File, Layout.Optional);
  if (!Header || !Magic ||
      (*Magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && *Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC)) {
    return std::nullopt;
  }
  Layout.Plus = *Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  Layout.Machine = Header->Machine;
  Layout.NumberOfSections = Header->NumberOfSections;
  Layout.SizeOfOptionalHeader = Header->SizeOfOptionalHeader;
  Layout.SectionTable = Layout.Optional + Header->SizeOfOptionalHeader;
  auto Count = FieldAt<uint32_t>(File, Layout.NumberOfRvaAndSizesAt());
  if (!Count) {
    return std::nullopt;
  }
  Layout.NumberOfRvaAndSizes = *Count;
  const uint32_t Present = std::min<uint32_t>(*Count, EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES);
  if (Present > 0 && !FieldAt<EFI_IMAGE_DATA_DIRECTORY>(File, Layout.DirectoryAt(Present - 1))) {
    return std::nullopt;
  }
  Layout.Security = EFI_IMAGE_DATA_DIRECTORY{0, 0};
  if (Present > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
    Layout.Security = *FieldAt<EFI_IMAGE_DATA_DIRECTORY>(File, Layout.DirectoryAt(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY));
  }
  return Layout;
}

CertificateTable ReadCertificateTable(std::span<const uint8_t> File, const PeHeaderLayout& Layout) {
  CertificateTable Table;
  const uint64_t Start = Layout.Security.VirtualAddress, End = Start + Layout.Security.Size;
  if (End > File.size()) {
    return Table;
  }
  for (uint64_t At = Start; End - At >= sizeof(WIN_CERTIFICATE);) {
    auto Header = *FieldAt<WIN_CERTIFICATE>(File, At);
    if (Header.dwLength < sizeof(WIN_CERTIFICATE) || Header.dwLength > End - At) {
      return Table;
    }
    Table.Entries.push_back(CertificateEntry{At, Header.dwLength, Header.wRevision, Header.wCertificateType});
    const uint64_t Next = At + ((uint64_t{Header.dwLength} + 7) & ~uint64_t{7});
    if (Next >= End) {
      break;
    }
    At = Next;
  }
  Table.Complete = true;
  return Table;
}

PeLayout ReadPeLayout(std::span<const uint8_t> File) {
  if (File.size() < sizeof(EFI_IMAGE_DOS_HEADER)) {
    Refuse("truncated: " + std::to_string(File.size()) + " bytes is shorter than a DOS header");
  }
  auto Dos = ReadAt<EFI_IMAGE_DOS_HEADER>(File, 0, "DOS header");
  if (Dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) {
    Refuse("not a PE image: no MZ signature");
  }
  const uint64_t Nt = Dos.e_lfanew;
  if (ReadAt<uint32_t>(File, Nt, "PE signature") != EFI_IMAGE_NT_SIGNATURE) {
    Refuse("not a PE image: no PE signature at offset " + HexText(Nt));
  }
  auto Header = ReadAt<EFI_IMAGE_FILE_HEADER>(File, Nt + EFI_IMAGE_NT_FILE_HEADER_OFFSET, "COFF file header");
  const uint64_t Optional = Nt + EFI_IMAGE_NT_OPTIONAL_HEADER_OFFSET;
  auto Magic = ReadAt<uint16_t>(File, Optional, "optional header");
  if (Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Refuse("not a PE32+ image: optional header magic " + HexText(Magic) +
           (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC ? " (PE32, a 32-bit image)" : ""));
  }
  if (Header.Machine != IMAGE_FILE_MACHINE_X64) {
    Refuse("wrong machine " + HexText(Header.Machine) + ": not an x86-64 (0x8664) image");
  }
  if (Header.SizeOfOptionalHeader < __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory)) {
    Refuse("malformed: optional header of " + std::to_string(Header.SizeOfOptionalHeader) +
           " bytes is too short for PE32+");
  }
  auto Opt = ReadAt<EFI_IMAGE_OPTIONAL_HEADER64>(File, Optional, "optional header");
  if (Opt.Subsystem != EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER) {
    Refuse("not a boot-service driver: subsystem " + std::to_string(Opt.Subsystem) + " is " +
           SubsystemName(Opt.Subsystem) + ", the loader starts only subsystem 11");
  }
  const uint32_t DirectoryCount = std::min<uint32_t>(Opt.NumberOfRvaAndSizes, EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES);
  if (__builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
          uint64_t{DirectoryCount} * sizeof(EFI_IMAGE_DATA_DIRECTORY) >
      Header.SizeOfOptionalHeader) {
    Refuse("malformed: " + std::to_string(Opt.NumberOfRvaAndSizes) + " data directories do not fit the " +
           std::to_string(Header.SizeOfOptionalHeader) + "-byte optional header");
  }
  auto Directory = [&](uint32_t Index) {
    return Index < DirectoryCount ? Opt.DataDirectory[Index] : EFI_IMAGE_DATA_DIRECTORY{0, 0};
  };

  PeLayout Layout{};
  Layout.Machine = Header.Machine;
  Layout.Subsystem = Opt.Subsystem;
  Layout.DllCharacteristics = Opt.DllCharacteristics;
  Layout.ImageBase = Opt.ImageBase;
  Layout.SectionAlignment = Opt.SectionAlignment;
  Layout.SizeOfImage = Opt.SizeOfImage;
  Layout.SizeOfHeaders = Opt.SizeOfHeaders;
  Layout.EntryPoint = Opt.AddressOfEntryPoint;
  Layout.Relocations = Directory(EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
  Layout.Imports = Directory(EFI_IMAGE_DIRECTORY_ENTRY_IMPORT);

  if (Opt.SizeOfImage == 0 || Opt.SizeOfImage > MAX_LOADED_IMAGE_SIZE) {
    Refuse("image size " + HexText(Opt.SizeOfImage) + " is out of range (at most " + HexText(MAX_LOADED_IMAGE_SIZE) +
           ")");
  }
  if (Opt.SizeOfHeaders > Opt.SizeOfImage || Opt.SizeOfHeaders > File.size()) {
    Refuse("truncated: headers of " + HexText(Opt.SizeOfHeaders) + " bytes do not fit the file or the image");
  }

  const uint64_t Table = Optional + Header.SizeOfOptionalHeader;
  const uint64_t TableEnd = Table + uint64_t{Header.NumberOfSections} * sizeof(EFI_IMAGE_SECTION_HEADER);
  if (TableEnd > Opt.SizeOfHeaders) {
    Refuse("malformed: SizeOfHeaders " + HexText(Opt.SizeOfHeaders) +
           " does not cover the headers and section table (" + HexText(TableEnd) + " bytes)");
  }
  for (uint16_t Index = 0; Index < Header.NumberOfSections; Index++) {
    auto Raw = ReadAt<EFI_IMAGE_SECTION_HEADER>(File, Table + uint64_t{Index} * sizeof(EFI_IMAGE_SECTION_HEADER),
                                                "section table");
    PeSection Section;
    Section.Name.assign(reinterpret_cast<const char*>(Raw.Name), strnlen(reinterpret_cast<const char*>(Raw.Name), 8));
    Section.VirtualAddress = Raw.VirtualAddress;
    Section.VirtualSize = Raw.VirtualSize != 0 ? Raw.VirtualSize : Raw.SizeOfRawData;
    Section.RawOffset = Raw.PointerToRawData;
    Section.RawSize = std::min(Raw.SizeOfRawData, Section.VirtualSize);
    Section.Characteristics = Raw.Characteristics;
    if (!InsideImage(Section.VirtualAddress, Section.VirtualSize, Opt.SizeOfImage) ||
        Section.VirtualAddress < Opt.SizeOfHeaders) {
      Refuse("section " + Section.Name + " at RVA " + HexText(Section.VirtualAddress) + " (" +
             HexText(Section.VirtualSize) + " bytes) lies outside the image");
    }
    if (Opt.SectionAlignment != 0 && Section.VirtualAddress % Opt.SectionAlignment != 0) {
      Refuse("section " + Section.Name + " at RVA " + HexText(Section.VirtualAddress) + " is not aligned to " +
             HexText(Opt.SectionAlignment));
    }
    // The whole of the declared raw data, padding included, must be in the file.
    if (Raw.SizeOfRawData != 0 &&
        (Section.RawOffset > File.size() || Raw.SizeOfRawData > File.size() - Section.RawOffset)) {
      Refuse("truncated: the raw data of section " + Section.Name + " ends past the end of the file");
    }
    if ((Raw.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) != 0 &&
        (Raw.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0) {
      Refuse("section " + Section.Name + " is both writable and executable");
    }
    for (const PeSection& Earlier : Layout.Sections) {
      if (Section.VirtualAddress < Earlier.VirtualAddress + Earlier.VirtualSize &&
          Earlier.VirtualAddress < Section.VirtualAddress + Section.VirtualSize) {
        Refuse("sections " + Earlier.Name + " and " + Section.Name + " overlap");
      }
    }
    Layout.Sections.push_back(Section);
  }

  bool EntryInCode = false;
  for (const PeSection& Section : Layout.Sections) {
    if ((Section.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) != 0 && Layout.EntryPoint >= Section.VirtualAddress &&
        Layout.EntryPoint - Section.VirtualAddress < Section.VirtualSize) {
      EntryInCode = true;
    }
  }
  if (!EntryInCode) {
    Refuse("entry point RVA " + HexText(Layout.EntryPoint) + " is not inside an executable section");
  }
  if (Layout.Imports.Size != 0) {
    Refuse("the image has an import directory (" + std::to_string(Layout.Imports.Size) +
           " bytes): a boot-service driver imports nothing");
  }
  if (Layout.Relocations.Size == 0 || (Header.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0) {
    Refuse("the image has no base relocations: it cannot be mapped away from its preferred base");
  }
  if (!InsideImage(Layout.Relocations.VirtualAddress, Layout.Relocations.Size, Opt.SizeOfImage)) {
    Refuse("relocation directory at RVA " + HexText(Layout.Relocations.VirtualAddress) + " lies outside the image");
  }
  return Layout;
}

}  // namespace host
