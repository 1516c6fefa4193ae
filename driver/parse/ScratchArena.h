// The 64 KiB scratch arena that certificate parsing takes its memory from: whole 128-byte
// blocks, one descriptor per extent at the top end of the region, first-fit reuse of freed
// extents, zero-fill on free and on reset. Absent (null) when its pool allocation failed;
// every operation is then a no-op returning null.
// Caveats: single-threaded; nothing is merged or given back to the carving end before a reset,
// so a long mix of frees and larger requests exhausts the arena.
#pragma once
#include "Uefi.h"

constexpr UINT64 ARENA_SIZE = 0x10000;
constexpr UINT64 ARENA_BLOCK_SIZE = 128;
constexpr UINT64 ARENA_MAX_BLOCKS = 255;

typedef struct {
  VOID* Block;
  UINT8 BlockCount;
  UINT8 InUse;
} ARENA_DESCRIPTOR;
static_assert(sizeof(ARENA_DESCRIPTOR) == 16, "ARENA_DESCRIPTOR size");
static_assert(__builtin_offsetof(ARENA_DESCRIPTOR, BlockCount) == 8 && __builtin_offsetof(ARENA_DESCRIPTOR, InUse) == 9,
              "ARENA_DESCRIPTOR layout");

typedef struct {
  UINT8* DataStart;
  UINT64 DataLength;
  ARENA_DESCRIPTOR* TopDescriptor;
  ARENA_DESCRIPTOR* BottomDescriptor;
  UINT8* HighWater;
} ARENA_HEADER;
static_assert(sizeof(ARENA_HEADER) == 40, "ARENA_HEADER is five machine words");
static_assert(__builtin_offsetof(ARENA_HEADER, TopDescriptor) == 16 &&
                  __builtin_offsetof(ARENA_HEADER, HighWater) == 32,
              "ARENA_HEADER layout");

// The region, or null when it could not be allocated.
extern ARENA_HEADER* ScratchArena;

// Start-up: takes ARENA_SIZE bytes of runtime-services pool and writes the header.
VOID CreateScratchArena();

// Whole blocks for Size bytes (a request of 0 bytes takes one block), zero-filled; null when
// the arena is absent or full, or Size exceeds ARENA_MAX_BLOCKS blocks (32,640 bytes).
VOID* ArenaAllocate(UINT64 Size);
// Zero-fills and releases the extent that starts at Pointer; any other pointer is ignored.
VOID ArenaFree(VOID* Pointer);
// Leaves every block and descriptor zero and one empty descriptor: everything handed out before
// is invalid afterwards. Clears only up to HighWater and the descriptor stack, which is all
// that can have been written since the reset before.
VOID ArenaReset();
