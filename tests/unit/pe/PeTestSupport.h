// Shared by the PE reader and image digest tests: the fixture images, field positions inside a
// PE image for named mutations, and the verification state set up for one image.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "PeImage.h"
#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "host/loader/PeFile.h"
#include "verify/VerifySettings.h"
#include "verify/VerifyState.h"

namespace pe_test {

using Bytes = std::vector<uint8_t>;

inline std::string FixtureDir() {
  if (const char* Dir = std::getenv("IMAGEAUTH_IMAGE_FIXTURES")) return Dir;
#ifdef IMAGEAUTH_IMAGE_FIXTURES
  return IMAGEAUTH_IMAGE_FIXTURES;
#else
  return "fixtures/images";
#endif
}

inline Bytes Load(const std::string& Name) {
  std::ifstream In(FixtureDir() + "/" + Name, std::ios::binary);
  if (!In) throw std::runtime_error("missing fixture " + Name + " in " + FixtureDir());
  return Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

inline uint32_t Get16(const Bytes& B, size_t At) { return B.at(At) | (B.at(At + 1) << 8); }
inline uint32_t Get32(const Bytes& B, size_t At) { return Get16(B, At) | (Get16(B, At + 2) << 16); }
inline void Put16(Bytes& B, size_t At, uint32_t V) {
  B.at(At) = static_cast<uint8_t>(V);
  B.at(At + 1) = static_cast<uint8_t>(V >> 8);
}
inline void Put32(Bytes& B, size_t At, uint32_t V) {
  Put16(B, At, V & 0xFFFF);
  Put16(B, At + 2, V >> 16);
}

// Where the fields of a (valid, unmutated) PE image lie, from the host's PE layout reader.
struct PeFields {
  size_t Nt = 0;        // PE signature
  size_t Optional = 0;  // optional header
  bool Plus = false;
  size_t SectionTable = 0;
  uint32_t Sections = 0;
  explicit PeFields(const Bytes& B) : Layout(Find(B)) {
    Nt = Layout.Nt;
    Optional = Layout.Optional;
    Plus = Layout.Plus;
    SectionTable = Layout.SectionTable;
    Sections = Layout.NumberOfSections;
  }
  size_t Machine() const { return Nt + __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.Machine); }
  size_t NumberOfSections() const {
    return Nt + __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections);
  }
  size_t SizeOfOptionalHeader() const {
    return Nt + __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader);
  }
  size_t SizeOfImage() const { return Nt + __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage); }
  size_t SizeOfHeaders() const { return Nt + __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders); }
  size_t CheckSum() const { return Nt + __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum); }
  size_t NumberOfRvaAndSizes() const { return Layout.NumberOfRvaAndSizesAt(); }
  size_t SecurityDirectory() const { return Directory(EFI_IMAGE_DIRECTORY_ENTRY_SECURITY); }
  size_t Directory(int Index) const { return Layout.DirectoryAt(Index); }
  size_t Section(uint32_t Index) const { return Layout.SectionAt(Index); }
  // Offsets inside a section header.
  static constexpr size_t VirtualSize = __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, VirtualSize),
                          VirtualAddress = __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, VirtualAddress),
                          SizeOfRawData = __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, SizeOfRawData),
                          PointerToRawData = __builtin_offsetof(EFI_IMAGE_SECTION_HEADER, PointerToRawData);

 private:
  static host::PeHeaderLayout Find(const Bytes& B) {
    auto Layout = host::FindPeHeaders(B);
    if (!Layout) throw std::runtime_error("not a PE32 or PE32+ fixture");
    return *Layout;
  }
  host::PeHeaderLayout Layout;
};

// Keeps only Count data directories and moves the section table up behind them, so the
// header stays self-consistent.
inline void KeepDirectories(Bytes& B, uint32_t Count) {
  PeFields F(B);
  size_t Fixed = F.Plus ? __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory)
                        : __builtin_offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
  size_t NewTable = F.Optional + Fixed + 8 * Count;
  Bytes Table(B.begin() + F.SectionTable, B.begin() + F.SectionTable + 40 * F.Sections);
  std::fill(B.begin() + NewTable, B.begin() + F.SectionTable + 40 * F.Sections, 0);
  std::copy(Table.begin(), Table.end(), B.begin() + NewTable);
  Put32(B, F.NumberOfRvaAndSizes(), Count);
  Put16(B, F.SizeOfOptionalHeader(), static_cast<uint32_t>(Fixed + 8 * Count));
}

// One boot's pool for the driver code under test, and the image under verification.
class ImageTest {
 public:
  ImageTest() { gBootServices = Platform_.BootServices(); }
  ~ImageTest() {
    gBootServices = nullptr;
    CryptoService = nullptr;
  }
  // Points the verification state at Image (which must outlive the use).
  static void Use(const Bytes& Image) {
    VerifyImageState.ImageBuffer = Image.data();
    VerifyImageState.ImageBufferSize = Image.size();
    uint32_t Offset = host::PeHeaderOffset(Image);
    VerifyImageState.PeHeaderOffset = Offset;
    VerifyImageState.PeHeader = Offset <= Image.size() ? Image.data() + Offset : Image.data();
  }
  host::Platform& Platform() { return Platform_; }

 private:
  host::Platform Platform_;
};

}  // namespace pe_test
