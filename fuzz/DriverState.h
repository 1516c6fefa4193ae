// Module state of the linked driver as a freshly loaded image has it, for targets that start
// the driver once per input. Under libFuzzer the first call records the bytes of the driver's
// writable sections (DriverSections.h puts every driver global there) and each later call
// writes them back. Call it before anything of the input touches the driver. In a standalone
// build every input runs in a child process of its own (FuzzMain.h), so this does nothing.
// Traps when the sections cannot be found, or do not hold the driver's service table pointer,
// rather than letting state leak between inputs.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/Globals.h"

namespace fuzzstate {

struct SECTION_COPY {
  uint8_t* Address;
  std::vector<uint8_t> Bytes;
};

inline int FindBias(struct dl_phdr_info* Info, size_t, void* Bias) {
  *static_cast<uintptr_t*>(Bias) = Info->dlpi_addr;
  return 1;  // the first object is the program itself
}

// The driver's sections of the running program, read from its own section headers.
inline std::vector<SECTION_COPY> DriverSections() {
  std::ifstream In("/proc/self/exe", std::ios::binary);
  std::vector<uint8_t> File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (File.size() < sizeof(Elf64_Ehdr)) __builtin_trap();
  Elf64_Ehdr Header;
  std::memcpy(&Header, File.data(), sizeof(Header));
  auto Section = [&](size_t Index) {
    Elf64_Shdr Entry;
    const size_t At = Header.e_shoff + Index * sizeof(Elf64_Shdr);
    if (At > File.size() || File.size() - At < sizeof(Entry)) __builtin_trap();
    std::memcpy(&Entry, File.data() + At, sizeof(Entry));
    return Entry;
  };
  const Elf64_Shdr Names = Section(Header.e_shstrndx);
  uintptr_t Bias = 0;
  dl_iterate_phdr(FindBias, &Bias);
  std::vector<SECTION_COPY> Found;
  for (size_t Index = 0; Index < Header.e_shnum; Index++) {
    const Elf64_Shdr Entry = Section(Index);
    if (Entry.sh_name >= Names.sh_size) continue;
    const std::string Name(reinterpret_cast<const char*>(File.data() + Names.sh_offset + Entry.sh_name));
    if ((Name == ".imageauth.bss" || Name == ".imageauth.data") && Entry.sh_size != 0) {
      Found.push_back({reinterpret_cast<uint8_t*>(Bias + Entry.sh_addr), std::vector<uint8_t>(Entry.sh_size)});
    }
  }
  const auto* Known = reinterpret_cast<const uint8_t*>(&gBootServices);
  bool Holds = false;
  for (const SECTION_COPY& Copy : Found) {
    Holds = Holds || (Known >= Copy.Address && Known < Copy.Address + Copy.Bytes.size());
  }
  if (!Holds) __builtin_trap();
  return Found;
}

// Byte copies that AddressSanitizer does not check: the sections hold the redzones between
// the globals.
__attribute__((no_sanitize("address"))) inline void CopyBytes(volatile uint8_t* To, const volatile uint8_t* From,
                                                              size_t Size) {
  for (size_t I = 0; I < Size; I++) To[I] = From[I];
}

}  // namespace fuzzstate

inline void FreshDriverState() {
#ifndef IMAGEAUTH_FUZZ_STANDALONE
  static std::vector<fuzzstate::SECTION_COPY>* Saved = nullptr;
  if (Saved == nullptr) {
    Saved = new std::vector<fuzzstate::SECTION_COPY>(fuzzstate::DriverSections());
    for (auto& Copy : *Saved) fuzzstate::CopyBytes(Copy.Bytes.data(), Copy.Address, Copy.Bytes.size());
    return;
  }
  for (auto& Copy : *Saved) fuzzstate::CopyBytes(Copy.Address, Copy.Bytes.data(), Copy.Bytes.size());
#endif
}
