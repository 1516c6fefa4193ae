// Device path to UCS-2 text ("PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(...)"), built
// in a growing pool buffer. DevicePathToText returns null for a null path or when an allocation
// fails; otherwise a new EfiBootServicesData string the caller frees with FreePool.
// Caller guarantees: the path's buffer holds every node up to its End Entire node.
// Caveats: the path is not validated; a node whose Length is below 4 ends the text there, and a
// node too short for the fields of its kind prints in the generic "Type(SubType,bytes)" form.
#pragma once
#include "Uefi.h"

// The growing text. Text is null until the first append and then always null-terminated.
typedef struct {
  CHAR16* Text;
  UINT64 Length;    // characters, terminator not counted
  UINT64 Capacity;  // bytes of the Text allocation
  BOOLEAN Failed;   // an allocation failed: Text was released and appends do nothing
} TEXT_BUFFER;

// Appends the formatted piece, growing Text when it does not fit; returns the (possibly moved)
// Text, or null once an allocation has failed.
CHAR16* TextAppendFormat(TEXT_BUFFER* Buffer, const CHAR16* Format, ...);

// Appends the 16 bytes at Address as eight groups of four hexadecimal digits joined by ":".
CHAR16* Ipv6AddressText(TEXT_BUFFER* Buffer, const UINT8* Address);

CHAR16* DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* Path, BOOLEAN AllowShortcuts);
