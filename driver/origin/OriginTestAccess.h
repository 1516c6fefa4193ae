// Module state of the firmware origin trust that only tests read. The driver itself asks
// IsTrustedFvHandle; a started .efi exports none of it.
#pragma once
#include "Uefi.h"
#include "origin/VolumeTracking.h"

// Entries 0 .. TrustedFvCount - 1 are trusted; boot-services pool, only appended to, grown
// TRUSTED_FV_HANDLES_STEP entries at a time (VolumeTracking.h).
extern TRUSTED_FV_ENTRY* TrustedFvHandles;
extern UINTN TrustedFvCount;
extern UINTN TrustedFvCapacity;
