// Implementation notes
// - Layout: ARENA_HEADER at the region start, blocks carved upward from DataStart, descriptors
//   stacked downward from BottomDescriptor (the last 16 bytes of the region) with no gaps.
// - The live descriptors are TopDescriptor .. BottomDescriptor; extents are contiguous in
//   carving order and always end below the lowest descriptor.
// - After a reset the bottom descriptor is an empty free extent (BlockCount 0): the first carve
//   takes that slot instead of pushing a new one.
// - An extent keeps its BlockCount for ever; reuse is first fit, newest first, without
//   splitting. Only a reset empties the arena.
// - A request of 0 bytes is served as one block: a 0-block request would match the empty
//   descriptor and hand out DataStart, which the next carve hands out again.
// - Memory is zero-filled on free and on reset, so every extent handed out is zero. A reset
//   clears only what can have been written since the reset before: the blocks below HighWater
//   and the descriptor stack. The first reset clears the whole area (the pool's bytes are not
//   known), so after every reset the whole area is zero.
// - Addresses are compared as integers: a request that does not fit may reach past the region.
// - Under AddressSanitizer (host builds only) every byte of the block area that is not handed
//   out is poisoned: the space never carved, freed extents, and the tail of each extent past
//   the size asked for. An overrun inside the region is then reported, not hidden by the next
//   block. Descriptors are never poisoned. Other builds compile the poisoning to nothing.
#include "parse/ScratchArena.h"

#include "lib/Memory.h"
#include "lib/Pool.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_POISONING 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ARENA_POISONING 1
#endif

#ifdef ARENA_POISONING
extern "C" void __asan_poison_memory_region(void const volatile* Address, __SIZE_TYPE__ Size);
extern "C" void __asan_unpoison_memory_region(void const volatile* Address, __SIZE_TYPE__ Size);
static VOID Poison(const VOID* Address, UINT64 Size) { __asan_poison_memory_region(Address, Size); }
static VOID Unpoison(const VOID* Address, UINT64 Size) { __asan_unpoison_memory_region(Address, Size); }
#else
static VOID Poison(const VOID*, UINT64) {}
static VOID Unpoison(const VOID*, UINT64) {}
#endif

ARENA_HEADER* ScratchArena = nullptr;

// The block area below the bottom descriptor: everything an extent can ever occupy.
static UINT64 BlockAreaSize(const ARENA_HEADER* Arena) {
  return static_cast<UINT64>(reinterpret_cast<const UINT8*>(Arena->BottomDescriptor) - Arena->DataStart);
}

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
    Poison(Header->DataStart, BlockAreaSize(Header));
  }
  ScratchArena = Header;
}

VOID ArenaReset() {
  ARENA_HEADER* Arena = ScratchArena;
  if (Arena == nullptr) {
    return;
  }
  if (Arena->DataLength != 0) {
    Unpoison(Arena->DataStart, Arena->DataLength);
    const UINTN Start = reinterpret_cast<UINTN>(Arena->DataStart);
    const UINTN End = Start + Arena->DataLength;
    const UINTN Top = reinterpret_cast<UINTN>(Arena->TopDescriptor);
    UINTN High = reinterpret_cast<UINTN>(Arena->HighWater);
    // Since the last reset only extents below HighWater and the descriptors from TopDescriptor
    // up were written; everything between was left zero by that reset. Before the first reset
    // (no descriptor yet) or with marks out of place nothing is known: clear the whole area.
    if (Top >= Start && Top <= reinterpret_cast<UINTN>(Arena->BottomDescriptor) && High >= Start) {
      if (High > Top) {
        High = Top;  // a request that did not fit raised it past the descriptors
      }
      MemoryZero(Arena->DataStart, High - Start);
      MemoryZero(Arena->TopDescriptor, End - Top);
    } else {
      MemoryZero(Arena->DataStart, Arena->DataLength);
    }
    Poison(Arena->DataStart, BlockAreaSize(Arena));
  }
  Arena->TopDescriptor = Arena->BottomDescriptor;
  Arena->TopDescriptor->Block = Arena->DataStart;
  Arena->TopDescriptor->BlockCount = 0;
  Arena->TopDescriptor->InUse = 0;
  Arena->HighWater = Arena->DataStart;
}

// The arena ready for use (reset once if it never was), or null.
static ARENA_HEADER* ActiveArena() {
  ARENA_HEADER* Arena = ScratchArena;
  if (Arena == nullptr) {
    return nullptr;
  }
  if (Arena->TopDescriptor == nullptr) {
    ArenaReset();
    if (Arena->TopDescriptor == nullptr) {
      return nullptr;
    }
  }
  if (Arena->TopDescriptor > Arena->BottomDescriptor) {
    return nullptr;
  }
  return Arena;
}

VOID* ArenaAllocate(UINT64 Size) {
  ARENA_HEADER* Arena = ActiveArena();
  if (Arena == nullptr) {
    return nullptr;
  }
  UINT64 Blocks = Size / ARENA_BLOCK_SIZE + (Size % ARENA_BLOCK_SIZE != 0 ? 1 : 0);
  if (Blocks == 0) {
    Blocks = 1;
  }
  if (Blocks > ARENA_MAX_BLOCKS) {
    return nullptr;
  }

  for (ARENA_DESCRIPTOR* Descriptor = Arena->TopDescriptor; Descriptor <= Arena->BottomDescriptor; Descriptor++) {
    if (Descriptor->InUse == 0 && Descriptor->BlockCount >= Blocks) {
      Descriptor->InUse = 1;
      Unpoison(Descriptor->Block, Size);
      return Descriptor->Block;
    }
  }

  ARENA_DESCRIPTOR* Top = Arena->TopDescriptor;
  UINTN Start = reinterpret_cast<UINTN>(Top->Block) + ARENA_BLOCK_SIZE * Top->BlockCount;
  UINTN End = Start + ARENA_BLOCK_SIZE * Blocks;
  ARENA_DESCRIPTOR* Slot = Top->BlockCount == 0 ? Top : Top - 1;
  // Raised before the room test: a failed request still shows how far it would have reached.
  if (End > reinterpret_cast<UINTN>(Arena->HighWater)) {
    Arena->HighWater = reinterpret_cast<UINT8*>(End);
  }
  if (End >= reinterpret_cast<UINTN>(Slot)) {
    return nullptr;
  }
  Unpoison(Slot, sizeof(ARENA_DESCRIPTOR));
  Unpoison(reinterpret_cast<VOID*>(Start), Size);
  Arena->TopDescriptor = Slot;
  Slot->Block = reinterpret_cast<VOID*>(Start);
  Slot->BlockCount = static_cast<UINT8>(Blocks);
  Slot->InUse = 1;
  return Slot->Block;
}

VOID ArenaFree(VOID* Pointer) {
  ARENA_HEADER* Arena = ActiveArena();
  if (Arena == nullptr) {
    return;
  }
  for (ARENA_DESCRIPTOR* Descriptor = Arena->TopDescriptor; Descriptor <= Arena->BottomDescriptor; Descriptor++) {
    if (Descriptor->InUse == 1 && Descriptor->Block == Pointer) {
      Descriptor->InUse = 0;
      Unpoison(Descriptor->Block, ARENA_BLOCK_SIZE * Descriptor->BlockCount);
      MemoryZero(Descriptor->Block, ARENA_BLOCK_SIZE * Descriptor->BlockCount);
      Poison(Descriptor->Block, ARENA_BLOCK_SIZE * Descriptor->BlockCount);
      return;
    }
  }
}
