// Module state of the firmware origin trust that only tests read. The driver itself asks
// IsTrustedFvHandle; a started .efi exports none of it.
#pragma once
#include "Uefi.h"

// The array grows by this many handles at a time.
constexpr UINTN TRUSTED_FV_HANDLES_STEP = 10;
// One trusted volume: its handle and the EFI_FIRMWARE_VOLUME2_PROTOCOL interface it carried
// when it was judged.
typedef struct {
  EFI_HANDLE Handle;
  VOID* Volume;
} TRUSTED_FV_ENTRY;
static_assert(sizeof(TRUSTED_FV_ENTRY) == 16, "TRUSTED_FV_ENTRY is 16 bytes");

// Entries 0 .. TrustedFvCount - 1 are trusted; boot-services pool, only appended to, grown
// TRUSTED_FV_HANDLES_STEP entries at a time.
extern TRUSTED_FV_ENTRY* TrustedFvHandles;
extern UINTN TrustedFvCount;
extern UINTN TrustedFvCapacity;
