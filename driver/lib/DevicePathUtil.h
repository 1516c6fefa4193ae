// Device path primitives: validation, size, duplication and concatenation.
// Caller guarantees: every path passed in holds its End Entire node inside its buffer (the
// walks are bounded only by that node, an invalid node and the 64-bit length limit).
// Results are new EfiBootServicesData buffers owned by the caller (FreePool), or null.
#pragma once
#include "Uefi.h"
#include "lib/Cursor.h"

// A path of one End Entire node: 7F FF 04 00.
extern const EFI_DEVICE_PATH_PROTOCOL EMPTY_DEVICE_PATH;

inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL* Node) { return LoadU16Le(Node->Length); }
inline const EFI_DEVICE_PATH_PROTOCOL* DevicePathNextNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<const UINT8*>(Node) +
                                                           DevicePathNodeLength(Node));
}
inline bool DevicePathIsEndEntire(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

bool DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL* Path);
// Bytes up to and including the first End Entire node; 0 for a null or invalid path.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* Path);
EFI_DEVICE_PATH_PROTOCOL* DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL* Path);
EFI_DEVICE_PATH_PROTOCOL* DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL* First,
                                           const EFI_DEVICE_PATH_PROTOCOL* Second);
