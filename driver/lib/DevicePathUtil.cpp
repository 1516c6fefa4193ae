/*
 * Checks, measures, copies and joins binary device paths, which are chains of variable-length
 * nodes closed by an End Entire node. Copying and joining go through DevicePathSize, which runs
 * the full validation before it walks, so a malformed path yields size 0 and then a null result.
 * The two sound-walk checks are lighter: they test node lengths only, not types or contents.
 */
#include "lib/DevicePathUtil.h"

#include "lib/Memory.h"
#include "lib/Pool.h"

const EFI_DEVICE_PATH_PROTOCOL EMPTY_DEVICE_PATH = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};

// Highest sub-type accepted for types 1 (hardware) to 5 (BBS boot devices).
static constexpr UINT8 MAX_SUBTYPE_BY_TYPE[5] = {6, 4, 0x20, 9, 1};
static constexpr UINT64 MAX_PATH_TOTAL = 0xFFFFFFFFFFFFFFFBULL;  // leaves room for the End node

bool DevicePathIsValid(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (Path == nullptr) {
    return false;
  }
  UINT64 Total = 0;
  const EFI_DEVICE_PATH_PROTOCOL* Node = Path;
  for (;;) {
    UINT16 Length = DevicePathNodeLength(Node);
    // Tested before the general length check because the closing node must be exactly 4 bytes, not
    // merely at least 4.
    if (DevicePathIsEndEntire(Node)) {
      return Length == 4;
    }
    if (Length < 4) {
      return false;
    }
    if (!CheckedAdd(Total, Length, &Total) || Total > MAX_PATH_TOTAL) {
      return false;
    }
    // End This Instance nodes must skip the sub-type table below: type 0x7F would index far past
    // its five entries.
    if (Node->Type == END_DEVICE_PATH_TYPE) {
      if (Node->SubType != END_INSTANCE_DEVICE_PATH_SUBTYPE || Length != 4) {
        return false;
      }
      Node = DevicePathNextNode(Node);
      continue;
    }
    // With Length 4 the last two bytes are the Length field itself, which reads 4, so a file path
    // node without a name is rejected.
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      // The path name must end with a null UCS-2 character.
      if (LoadU16Le(reinterpret_cast<const UINT8*>(Node) + Length - 2) != 0) {
        return false;
      }
    } else if (Node->Type < HARDWARE_DEVICE_PATH || Node->Type > BBS_DEVICE_PATH) {
      return false;
    }
    // The type is known to be 1 to 5 here, so the index stays within 0 to 4.
    if (Node->SubType == 0 || Node->SubType > MAX_SUBTYPE_BY_TYPE[Node->Type - 1]) {
      return false;
    }
    Node = DevicePathNextNode(Node);
  }
}

// Path must not be null, since the first node is read at once.
bool DevicePathNodesSoundToEndEntire(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL* Node = Path; !DevicePathIsEndEntire(Node); Node = DevicePathNextNode(Node)) {
    if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
  }
  return true;
}

bool DevicePathNodesSoundToAnyEnd(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL* Node = Path; !DevicePathIsAnyEnd(Node); Node = DevicePathNextNode(Node)) {
    if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
  }
  return true;
}

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  if (!DevicePathIsValid(Path)) {
    return 0;
  }
  const EFI_DEVICE_PATH_PROTOCOL* Node = Path;
  while (!DevicePathIsEndEntire(Node)) {
    Node = DevicePathNextNode(Node);
  }
  // A 12-byte node followed by the End node gives 12 + 4 = 16.
  return static_cast<UINTN>(reinterpret_cast<const UINT8*>(Node) - reinterpret_cast<const UINT8*>(Path)) +
         DevicePathNodeLength(Node);
}

EFI_DEVICE_PATH_PROTOCOL* DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  UINTN Size = DevicePathSize(Path);
  if (Size == 0) {
    return nullptr;
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocateCopy(EfiBootServicesData, Size, Path));
}

EFI_DEVICE_PATH_PROTOCOL* DevicePathAppend(const EFI_DEVICE_PATH_PROTOCOL* First,
                                           const EFI_DEVICE_PATH_PROTOCOL* Second) {
  if (First == nullptr) {
    // Two null arguments give a fresh copy of the empty path, not null.
    return DevicePathDuplicate(Second != nullptr ? Second : &EMPTY_DEVICE_PATH);
  }
  if (Second == nullptr) {
    return DevicePathDuplicate(First);
  }
  // Valid paths are at least 4 bytes long, so the subtractions of 4 below cannot wrap.
  if (!DevicePathIsValid(First) || !DevicePathIsValid(Second)) {
    return nullptr;
  }
  UINTN Size1 = DevicePathSize(First);
  UINTN Size2 = DevicePathSize(Second);
  UINT64 Total;
  if (!CheckedAdd(Size1, Size2 - 4, &Total)) {
    return nullptr;
  }
  UINT8* Result = static_cast<UINT8*>(PoolAllocate(Total));
  if (Result == nullptr) {
    return nullptr;
  }
  MemoryCopy(Result, First, Size1);
  // Second starts over First's End Entire node, leaving one terminator. Sizes 16 and 24 allocate
  // 36 bytes, with Second copied to offset 12.
  MemoryCopy(Result + Size1 - 4, Second, Size2);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Result);
}
