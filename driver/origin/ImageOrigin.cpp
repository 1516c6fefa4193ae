/*
 * Works out where an image came from by reading its device path. ClassifyImageOrigin walks the
 * nodes from the front, and the first one that matches a table row hands the whole path and that
 * node to the row's classifier, whose answer is final even when it is ORIGIN_NONE. Apart from
 * ClassifyNetwork, the classifiers look up a protocol on the path through LocateProtocolOnPath,
 * which uses gBootServices without a null check, so that pointer must be set first.
 */
#include "origin/ImageOrigin.h"

#include "DevicePathNodes.h"
#include "Protocol/BlockIo.h"
#include "Protocol/BlockIo2.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/PciIo.h"
#include "core/Globals.h"
#include "lib/Cursor.h"
#include "lib/DevicePathUtil.h"
#include "lib/Memory.h"
#include "origin/VolumeTracking.h"

// The GUID follows the common node header: type, subtype and a two-byte length.
static constexpr UINT16 VENDOR_NODE_GUID_OFFSET = 4;

// The row with the null Classifier ends the search and must stay last. Position in the path
// outranks position here: a volume node ahead of a file path node selects ClassifyFvFile.
const ORIGIN_CLASSIFIER OriginClassifierTable[] = {
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, ClassifyFvFile},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, ClassifyMemoryMapped},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, ClassifyPciRom},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, ClassifyFilePath},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, ClassifyVendorMedia},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, ClassifyNetwork},
    {0, 0, nullptr},
};

IMAGE_ORIGIN ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  if (DevicePath == nullptr || !DevicePathNodesSoundToEndEntire(DevicePath)) {
    return ORIGIN_NONE;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL* Node = DevicePath; !DevicePathIsEndEntire(Node);) {
    for (const ORIGIN_CLASSIFIER* Row = OriginClassifierTable; Row->Classifier != nullptr; Row++) {
      if (DevicePathNodeIs(Node, Row->Type, Row->SubType)) {
        return Row->Classifier(DevicePath, Node);
      }
    }
    Node = DevicePathNextNodeChecked(Node);
    if (Node == nullptr) {
      return ORIGIN_NONE;
    }
  }
  return ORIGIN_NONE;
}

// Finds the handle with the longest matching start of *Path that carries the protocol, then moves
// *Path to the first node that handle does not cover. The lookup advances a local copy, so a
// failure leaves *Path and *Handle as they were.
VOID* LocateProtocolOnPath(const EFI_GUID* ProtocolGuid, const EFI_DEVICE_PATH_PROTOCOL** Path, EFI_HANDLE* Handle) {
  EFI_DEVICE_PATH_PROTOCOL* Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(*Path);
  EFI_HANDLE Found = nullptr;
  if (EFI_ERROR(gBootServices->LocateDevicePath(const_cast<EFI_GUID*>(ProtocolGuid), &Remaining, &Found))) {
    return nullptr;
  }
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBootServices->HandleProtocol(Found, const_cast<EFI_GUID*>(ProtocolGuid), &Interface)) ||
      Interface == nullptr) {
    return nullptr;
  }
  *Path = Remaining;
  if (Handle != nullptr) {
    *Handle = Found;
  }
  return Interface;
}

IMAGE_ORIGIN EFIAPI ClassifyFvFile(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  const EFI_DEVICE_PATH_PROTOCOL* Path = DevicePath;
  EFI_HANDLE VolumeHandle = nullptr;
  if (LocateProtocolOnPath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Path, &VolumeHandle) == nullptr) {
    return ORIGIN_NONE;
  }
  const EFI_DEVICE_PATH_PROTOCOL* File = DevicePathNextNodeChecked(Node);
  // Steps over a run of volume nodes, so that File lands on the first node of another kind.
  while (File != nullptr && DevicePathNodeIs(File, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) {
    File = DevicePathNextNodeChecked(File);
  }
  // Path equals File only if the located volume handle covers all nodes before the file. The file
  // node must then be the last one before the end.
  if (File == nullptr || Path != File || !DevicePathNodeIs(File, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      !DevicePathEndsAt(DevicePathNextNodeChecked(File))) {
    return ORIGIN_NONE;
  }
  return IsTrustedFvHandle(VolumeHandle) ? ORIGIN_FIRMWARE : ORIGIN_NONE;
}

IMAGE_ORIGIN EFIAPI ClassifyPciRom(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  const EFI_DEVICE_PATH_PROTOCOL* Path = DevicePath;
  EFI_PCI_IO_PROTOCOL* PciIo =
      static_cast<EFI_PCI_IO_PROTOCOL*>(LocateProtocolOnPath(&EFI_PCI_IO_PROTOCOL_GUID, &Path, nullptr));
  // The PCI handle must cover the path exactly up to Node, and nothing but the end may follow
  // Node.
  if (PciIo == nullptr || Path != Node || !DevicePathEndsAt(DevicePathNextNodeChecked(Node))) {
    return ORIGIN_NONE;
  }
  UINT64 Attributes = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes))) {
    return ORIGIN_NONE;
  }
  // The embedded-ROM attribute marks an option ROM image that the platform firmware supplies, not
  // the card's own ROM.
  return (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? ORIGIN_FIRMWARE : ORIGIN_OPTION_ROM;
}

IMAGE_ORIGIN EFIAPI ClassifyMemoryMapped(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                         const EFI_DEVICE_PATH_PROTOCOL* Node) {
  // A memory-mapped node can describe a ROM image below a PCI device or lead to a firmware volume.
  // The second attempt starts afresh, because each classifier advances its own copy of the path.
  const IMAGE_ORIGIN Rom = ClassifyPciRom(DevicePath, Node);
  return Rom != ORIGIN_NONE ? Rom : ClassifyFvFile(DevicePath, Node);
}

IMAGE_ORIGIN EFIAPI ClassifyFilePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  (VOID) Node;
  const EFI_DEVICE_PATH_PROTOCOL* Path = DevicePath;
  const EFI_BLOCK_IO_MEDIA* Media = nullptr;
  // If this lookup fails, Path still points at the start, so the Block I/O 2 lookup searches the
  // full path.
  if (const EFI_BLOCK_IO_PROTOCOL* BlockIo = static_cast<const EFI_BLOCK_IO_PROTOCOL*>(
          LocateProtocolOnPath(&EFI_BLOCK_IO_PROTOCOL_GUID, &Path, nullptr))) {
    Media = BlockIo->Media;
  } else if (const EFI_BLOCK_IO2_PROTOCOL* BlockIo2 = static_cast<const EFI_BLOCK_IO2_PROTOCOL*>(
                 LocateProtocolOnPath(&EFI_BLOCK_IO2_PROTOCOL_GUID, &Path, nullptr))) {
    Media = BlockIo2->Media;
  } else {
    return ORIGIN_NONE;
  }
  // A block protocol without its media record cannot say what the media is.
  if (Media == nullptr) {
    return ORIGIN_NONE;
  }
  return Media->RemovableMedia != 0 ? ORIGIN_REMOVABLE : ORIGIN_FIXED;
}

IMAGE_ORIGIN EFIAPI ClassifyVendorMedia(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                        const EFI_DEVICE_PATH_PROTOCOL* Node) {
  // The vendor node must open the path and have the exact expected length before its GUID is read.
  if (Node != DevicePath || DevicePathNodeLength(Node) != VENDOR_NODE_SIZE) {
    return ORIGIN_NONE;
  }
  EFI_GUID Vendor;
  MemoryCopy(&Vendor, reinterpret_cast<const UINT8*>(Node) + VENDOR_NODE_GUID_OFFSET, sizeof(Vendor));
  if (!GuidEqual(&Vendor, &FIRMWARE_VENDOR_MEDIA_GUID)) {
    return ORIGIN_NONE;
  }
  const EFI_DEVICE_PATH_PROTOCOL* Path = DevicePath;
  if (LocateProtocolOnPath(&EFI_LOAD_FILE_PROTOCOL_GUID, &Path, nullptr) == nullptr) {
    return ORIGIN_NONE;
  }
  const EFI_DEVICE_PATH_PROTOCOL* Rest = DevicePathNextNodeChecked(Node);
  // A successful lookup leaves Path non-null, so this comparison also stops a null Rest from being
  // dereferenced below.
  if (Path != Rest) {
    return ORIGIN_NONE;
  }
  // One firmware file node may stand between the vendor node and the end; other media nodes are
  // refused here, and other types fail the end check.
  if (Rest->Type == MEDIA_DEVICE_PATH) {
    if (Rest->SubType != MEDIA_PIWG_FW_FILE_DP) {
      return ORIGIN_NONE;
    }
    Rest = DevicePathNextNodeChecked(Rest);
  }
  return DevicePathEndsAt(Rest) ? ORIGIN_FIRMWARE : ORIGIN_NONE;
}

// The MAC address node alone decides, so network images share their origin with removable disks.
IMAGE_ORIGIN EFIAPI ClassifyNetwork(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  (VOID) DevicePath;
  (VOID) Node;
  return ORIGIN_REMOVABLE;
}
