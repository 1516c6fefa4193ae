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

// Node predicates, and the walks named by where they stop: at the End Entire node (7F FF), or
// at any end node (Type 0x7F, End This Instance included).
inline bool DevicePathNodeIs(const EFI_DEVICE_PATH_PROTOCOL* Node, UINT8 Type, UINT8 SubType) {
  return Node->Type == Type && Node->SubType == SubType;
}
inline bool DevicePathIsEndEntire(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return DevicePathNodeIs(Node, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE);
}
inline bool DevicePathIsAnyEnd(const EFI_DEVICE_PATH_PROTOCOL* Node) { return Node->Type == END_DEVICE_PATH_TYPE; }
// Node exists (a checked step gave it) and is the End Entire node.
inline bool DevicePathEndsAt(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return Node != nullptr && DevicePathIsEndEntire(Node);
}
// The node after Node, or null when Node's Length is below its 4-byte header: a walk that
// stepped by such a Length would stay on the node or move backwards.
inline const EFI_DEVICE_PATH_PROTOCOL* DevicePathNextNodeChecked(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  return DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) ? nullptr : DevicePathNextNode(Node);
}
// Every node before the first End Entire node has a Length of at least its header, so a walk
// to that node ends (image paths: End This Instance is walked over).
bool DevicePathNodesSoundToEndEntire(const EFI_DEVICE_PATH_PROTOCOL* Path);
// Every node before the first node of Type 0x7F has a Length of at least its header, so a walk
// to that node ends (volume paths: the first instance only).
bool DevicePathNodesSoundToAnyEnd(const EFI_DEVICE_PATH_PROTOCOL* Path);

bool DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL* Path);
// Bytes up to and including the first End Entire node; 0 for a null or invalid path.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* Path);
EFI_DEVICE_PATH_PROTOCOL* DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL* Path);
EFI_DEVICE_PATH_PROTOCOL* DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL* First,
                                           const EFI_DEVICE_PATH_PROTOCOL* Second);
