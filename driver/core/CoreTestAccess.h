// Module state of the security service core that only tests read. The driver itself reaches it
// through CheckDeferral, GetImageInfo and the End-of-DXE and ready-to-lock notifications; a
// started .efi exports none of it.
#pragma once
#include "core/Deferral.h"

// The refused images (Deferral.h describes the rows).
extern DEFERRED_IMAGE_TABLE DeferredImageTable;

// Both set once and never reset: by OnEndOfDxe, and by CheckDeferral for an image it lets
// through after End-of-DXE (with or without a path).
extern BOOLEAN EndOfDxeReached;
extern BOOLEAN ImageAfterEndOfDxe;
