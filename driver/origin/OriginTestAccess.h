// Module state of the firmware origin trust that only tests read. The driver itself asks
// IsTrustedFvHandle; a started .efi exports none of it.
#pragma once
#include "Uefi.h"

// Handles 0 .. TrustedFvCount - 1 are trusted; boot-services pool, only appended to, grown
// TRUSTED_FV_HANDLES_STEP handles at a time (VolumeTracking.h).
extern EFI_HANDLE* TrustedFvHandles;
extern UINTN TrustedFvCount;
extern UINTN TrustedFvCapacity;
