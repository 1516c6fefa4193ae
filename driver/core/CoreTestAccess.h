// Module state of the security service core that only tests read. The driver itself reaches it
// through CheckDeferral, GetImageInfo and the End-of-DXE and ready-to-lock notifications; a
// started .efi exports none of it.
#pragma once
#include "Uefi.h"

// One refused image: the table's own copy of its path and the BootPolicy of its first request.
typedef struct {
  EFI_DEVICE_PATH_PROTOCOL* ImagePath;
  BOOLEAN BootPolicy;
  BOOLEAN Admitted;  // presented again after End-of-DXE
} DEFERRED_IMAGE_ROW;
static_assert(sizeof(DEFERRED_IMAGE_ROW) == 16, "DEFERRED_IMAGE_ROW is 16 bytes");

// Rows 0 .. DeferredCount - 1 are valid, in the order their paths were first refused. The
// array is boot-services pool grown one row at a time and never freed.
typedef struct {
  DEFERRED_IMAGE_ROW* Rows;
  UINTN DeferredCount;
} DEFERRED_IMAGE_TABLE;

// The refused images.
extern DEFERRED_IMAGE_TABLE DeferredImageTable;

// Both set once and never reset: by OnEndOfDxe, and by CheckDeferral for an image it lets
// through after End-of-DXE (with or without a path).
extern BOOLEAN EndOfDxeReached;
extern BOOLEAN ImageAfterEndOfDxe;
