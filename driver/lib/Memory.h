// Byte-buffer primitives under hashing, parsing and every table of the driver.
// They never fail; the caller guarantees that every range is valid for Length bytes.
#pragma once
#include "Uefi.h"

// Copies Length bytes; correct for overlapping ranges in either direction. Returns Destination.
VOID* MemoryCopy(VOID* Destination, const VOID* Source, UINT64 Length);
// First[i] - Second[i] of the first unequal pair (bytes unsigned, so -255..255), or 0.
INT64 MemoryCompare(const VOID* First, const VOID* Second, UINT64 Length);
VOID* MemoryZero(VOID* Buffer, UINT64 Length);
VOID* MemoryFill(VOID* Buffer, UINT64 Length, UINT8 Value);
// One processor spin-wait hint (PAUSE). The halt loops repeat it for ever.
VOID SpinWaitHint();

// Whole-GUID equality, the comparison every GUID lookup of the driver uses.
inline bool GuidEqual(const EFI_GUID* First, const EFI_GUID* Second) {
  return MemoryCompare(First, Second, sizeof(EFI_GUID)) == 0;
}
