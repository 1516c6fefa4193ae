// Reads and checks a PE32+ file before the loader maps it: only an x86-64 EFI boot-service
// driver with base relocations, no imports and no writable code is accepted.
// Failure: throws ImageRefused whose message names the first thing wrong (the file is never
// read outside its bounds). Caller guarantees nothing; any bytes may be passed.
// Caveats: the relocation entries themselves lie in a section and are checked while mapping
// (MappedImage), against the mapped image's bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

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

// Whether [Rva, Rva + Size) lies inside an image of SizeOfImage bytes (tested by subtraction).
inline bool InsideImage(uint64_t Rva, uint64_t Size, uint64_t SizeOfImage) {
  return Rva <= SizeOfImage && Size <= SizeOfImage - Rva;
}

// "0x" and upper-case hexadecimal digits, as the loader's messages print addresses.
std::string HexText(uint64_t Value);

}  // namespace host
