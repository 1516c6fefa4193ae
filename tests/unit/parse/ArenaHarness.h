// A fresh emulated platform with the scratch arena created on it, as start-up leaves it.
#pragma once

#include <sanitizer/asan_interface.h>

#include <cstddef>

#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "parse/ScratchArena.h"

namespace parse_test {

class ArenaHarness {
 public:
  ArenaHarness() {
    gBootServices = Platform.BootServices();
    gSystemTable = Platform.SystemTable();
    CreateScratchArena();
  }
  ~ArenaHarness() {
    ScratchArena = nullptr;  // the platform releases the pool
    gBootServices = nullptr;
    gSystemTable = nullptr;
  }
  ArenaHarness(const ArenaHarness&) = delete;
  ArenaHarness& operator=(const ArenaHarness&) = delete;

  // True when [Pointer, Pointer + Size) lies in the block area of the arena.
  static bool InBlockArea(const void* Pointer, size_t Size) {
    auto At = reinterpret_cast<uintptr_t>(Pointer);
    auto Start = reinterpret_cast<uintptr_t>(ScratchArena->DataStart);
    auto Limit = reinterpret_cast<uintptr_t>(ScratchArena->TopDescriptor);
    return At >= Start && At <= Limit && Size <= Limit - At;
  }

  // Under AddressSanitizer the arena poisons what it has not handed out: a test that looks at
  // free or freed memory unpoisons it first (the arena poisons it again on its next reset).
  static void Inspect(const void* Pointer, size_t Size) { ASAN_UNPOISON_MEMORY_REGION(Pointer, Size); }

  host::Platform Platform;
};

}  // namespace parse_test
