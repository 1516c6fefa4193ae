// The 64 KiB scratch arena that certificate parsing takes its memory from: whole 128-byte
// blocks, one descriptor per extent at the top end of the region, first-fit reuse of freed
// extents, zero-fill on free and on reset. Absent (null) when its pool allocation failed;
// every operation is then a no-op returning null.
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

typedef struct {
  UINT8* DataStart;
  UINT64 DataLength;
  ARENA_DESCRIPTOR* TopDescriptor;
  ARENA_DESCRIPTOR* BottomDescriptor;
  UINT8* HighWater;
} ARENA_HEADER;
static_assert(sizeof(ARENA_HEADER) == 40, "ARENA_HEADER is five machine words");

// The region, or null when it could not be allocated.
extern ARENA_HEADER* ScratchArena;

// Start-up: takes ARENA_SIZE bytes of runtime-services pool and writes the header.
VOID CreateScratchArena();
