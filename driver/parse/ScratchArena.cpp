#include "parse/ScratchArena.h"

#include "lib/Pool.h"

ARENA_HEADER* ScratchArena = nullptr;

VOID CreateScratchArena() {
  UINT64 Size = ARENA_SIZE;
  UINT8* Region = static_cast<UINT8*>(PoolAllocateRuntime(Size));
  if (Region == nullptr) {
    return;
  }
  ARENA_HEADER* Header = reinterpret_cast<ARENA_HEADER*>(Region);
  if (Size >= sizeof(ARENA_HEADER) + sizeof(ARENA_DESCRIPTOR)) {
    Header->DataStart = Region + sizeof(ARENA_HEADER);
    Header->DataLength = Size - sizeof(ARENA_HEADER);
    Header->TopDescriptor = nullptr;
    Header->BottomDescriptor = reinterpret_cast<ARENA_DESCRIPTOR*>(Region + Size - sizeof(ARENA_DESCRIPTOR));
    Header->HighWater = Header->DataStart;
  }
  ScratchArena = Header;
}
