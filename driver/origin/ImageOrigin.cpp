// Implementation notes
// - A firmware volume file is read back through the volume that the path names: ReadSection
//   of the file's PE32 section, instance 0, into a buffer the volume allocates. The presented
//   buffer must have the section's size and bytes. A failed read leaves whatever the volume
//   wrote in its outputs alone (PI promises nothing about them); a successful one is freed.
// - An embedded device's ROM range: a Relative Offset Range node names [Start, End] inside the
//   device's RomImage (End the offset of the last byte), a Memory Mapped node the same range by
//   address. It must lie inside RomSize bytes and equal the presented bytes.
// - One request classifies several times (deferral, verification, measurement); the scope
//   keeps its first answer so that a firmware image costs one read and one comparison.
#include "origin/ImageOrigin.h"

#include "DevicePathNodes.h"
#include "PiFirmwareVolume.h"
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

static constexpr UINT16 VENDOR_NODE_GUID_OFFSET = 4;
static constexpr UINT16 FV_FILE_NODE_NAME_OFFSET = 4;
// Relative Offset Range and Memory Mapped nodes both carry {u64 first, u64 last} at offset 8.
static constexpr UINT16 RANGE_NODE_START_OFFSET = 8;
static constexpr UINT16 RANGE_NODE_END_OFFSET = 16;
static constexpr UINT16 RANGE_NODE_MIN_LENGTH = 24;

typedef struct {
  UINTN Depth;
  bool Known;
  const EFI_DEVICE_PATH_PROTOCOL* Path;
  const VOID* Buffer;
  UINTN Size;
  IMAGE_ORIGIN Origin;
} ORIGIN_SCOPE;
static ORIGIN_SCOPE OriginScope = {0, false, nullptr, nullptr, 0, ORIGIN_NONE};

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

static IMAGE_ORIGIN ClassifyPath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const ORIGIN_IMAGE* Image) {
  if (DevicePath == nullptr || !DevicePathNodesSoundToEndEntire(DevicePath)) {
    return ORIGIN_NONE;
  }
  for (const EFI_DEVICE_PATH_PROTOCOL* Node = DevicePath; !DevicePathIsEndEntire(Node);) {
    for (const ORIGIN_CLASSIFIER* Row = OriginClassifierTable; Row->Classifier != nullptr; Row++) {
      if (DevicePathNodeIs(Node, Row->Type, Row->SubType)) {
        return Row->Classifier(DevicePath, Node, Image);
      }
    }
    Node = DevicePathNextNodeChecked(Node);
    if (Node == nullptr) {
      return ORIGIN_NONE;
    }
  }
  return ORIGIN_NONE;
}

IMAGE_ORIGIN ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const VOID* FileBuffer, UINTN FileSize) {
  ORIGIN_SCOPE* Scope = &OriginScope;
  if (Scope->Depth != 0 && Scope->Known && Scope->Path == DevicePath && Scope->Buffer == FileBuffer &&
      Scope->Size == FileSize) {
    return Scope->Origin;
  }
  const ORIGIN_IMAGE Image = {FileBuffer, FileSize};
  const IMAGE_ORIGIN Origin = ClassifyPath(DevicePath, &Image);
  if (Scope->Depth != 0 && !Scope->Known) {
    Scope->Known = true;
    Scope->Path = DevicePath;
    Scope->Buffer = FileBuffer;
    Scope->Size = FileSize;
    Scope->Origin = Origin;
  }
  return Origin;
}

VOID OpenOriginScope() { OriginScope.Depth++; }

VOID CloseOriginScope() {
  if (OriginScope.Depth != 0 && --OriginScope.Depth == 0) {
    OriginScope.Known = false;
  }
}

// Whether Volume's PE32 section of the file named by FileNode holds exactly the image's bytes.
static bool VolumeServesImage(EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume, const EFI_DEVICE_PATH_PROTOCOL* FileNode,
                              const ORIGIN_IMAGE* Image) {
  BYTE_CURSOR Field = {};
  EFI_GUID FileName;
  if (Image->Buffer == nullptr || Volume->ReadSection == nullptr ||
      !CursorAt(FileNode, DevicePathNodeLength(FileNode), FV_FILE_NODE_NAME_OFFSET, sizeof(EFI_GUID), &Field) ||
      !CursorReadBytes(&Field, &FileName, sizeof(FileName))) {
    return false;
  }
  VOID* Section = nullptr;
  UINTN SectionSize = 0;
  UINT32 AuthenticationStatus = 0;
  if (EFI_ERROR(
          Volume->ReadSection(Volume, &FileName, EFI_SECTION_PE32, 0, &Section, &SectionSize, &AuthenticationStatus))) {
    return false;
  }
  if (Section == nullptr) {
    return false;
  }
  const bool Same = SectionSize == Image->Size && MemoryCompare(Section, Image->Buffer, SectionSize) == 0;
  gBootServices->FreePool(Section);
  return Same;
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

IMAGE_ORIGIN EFIAPI ClassifyFvFile(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   const ORIGIN_IMAGE* Image) {
  const EFI_DEVICE_PATH_PROTOCOL* Path = DevicePath;
  EFI_HANDLE VolumeHandle = nullptr;
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(
      LocateProtocolOnPath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Path, &VolumeHandle));
  if (Volume == nullptr) {
    return ORIGIN_NONE;
  }
  const EFI_DEVICE_PATH_PROTOCOL* File = DevicePathNextNodeChecked(Node);
  while (File != nullptr && DevicePathNodeIs(File, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) {
    File = DevicePathNextNodeChecked(File);
  }
  if (File == nullptr || Path != File || !DevicePathNodeIs(File, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) ||
      !DevicePathEndsAt(DevicePathNextNodeChecked(File))) {
    return ORIGIN_NONE;
  }
  return IsTrustedFvHandle(VolumeHandle, Volume) && VolumeServesImage(Volume, File, Image) ? ORIGIN_FIRMWARE
                                                                                           : ORIGIN_NONE;
}

// Whether the device's ROM holds exactly the image's bytes in the range Node names.
static bool RomServesImage(const EFI_PCI_IO_PROTOCOL* PciIo, const EFI_DEVICE_PATH_PROTOCOL* Node,
                           const ORIGIN_IMAGE* Image) {
  BYTE_CURSOR Fields = {};
  UINT64 First = 0;
  UINT64 Last = 0;
  if (Image->Buffer == nullptr || PciIo->RomImage == nullptr || DevicePathNodeLength(Node) < RANGE_NODE_MIN_LENGTH ||
      !CursorAt(Node, DevicePathNodeLength(Node), RANGE_NODE_START_OFFSET,
                RANGE_NODE_END_OFFSET + sizeof(UINT64) - RANGE_NODE_START_OFFSET, &Fields) ||
      !CursorReadU64Le(&Fields, &First) || !CursorReadU64Le(&Fields, &Last)) {
    return false;
  }
  if (DevicePathNodeIs(Node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) {
    // Addresses: the range must start inside the ROM image.
    const UINT64 Rom = reinterpret_cast<UINT64>(PciIo->RomImage);
    if (First < Rom || Last < Rom) {
      return false;
    }
    First -= Rom;
    Last -= Rom;
  }
  if (Image->Size == 0 || First > Last || Last >= PciIo->RomSize ||
      Last - First != static_cast<UINT64>(Image->Size) - 1) {
    return false;
  }
  return MemoryCompare(static_cast<const UINT8*>(PciIo->RomImage) + First, Image->Buffer, Image->Size) == 0;
}

IMAGE_ORIGIN EFIAPI ClassifyPciRom(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   const ORIGIN_IMAGE* Image) {
  const EFI_DEVICE_PATH_PROTOCOL* Path = DevicePath;
  EFI_PCI_IO_PROTOCOL* PciIo =
      static_cast<EFI_PCI_IO_PROTOCOL*>(LocateProtocolOnPath(&EFI_PCI_IO_PROTOCOL_GUID, &Path, nullptr));
  if (PciIo == nullptr || Path != Node || !DevicePathEndsAt(DevicePathNextNodeChecked(Node))) {
    return ORIGIN_NONE;
  }
  UINT64 Attributes = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes))) {
    return ORIGIN_NONE;
  }
  // An embedded device whose ROM does not hold these bytes vouches for nothing: they are
  // judged as any option ROM.
  return (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 && RomServesImage(PciIo, Node, Image)
             ? ORIGIN_FIRMWARE
             : ORIGIN_OPTION_ROM;
}

IMAGE_ORIGIN EFIAPI ClassifyMemoryMapped(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                         const EFI_DEVICE_PATH_PROTOCOL* Node, const ORIGIN_IMAGE* Image) {
  const IMAGE_ORIGIN Rom = ClassifyPciRom(DevicePath, Node, Image);
  return Rom != ORIGIN_NONE ? Rom : ClassifyFvFile(DevicePath, Node, Image);
}

IMAGE_ORIGIN EFIAPI ClassifyFilePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                     const ORIGIN_IMAGE* Image) {
  (VOID) Node;
  (VOID) Image;
  const EFI_DEVICE_PATH_PROTOCOL* Path = DevicePath;
  const EFI_BLOCK_IO_MEDIA* Media = nullptr;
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
                                        const EFI_DEVICE_PATH_PROTOCOL* Node, const ORIGIN_IMAGE* Image) {
  (VOID) Image;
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
  if (Path != Rest) {
    return ORIGIN_NONE;
  }
  if (Rest->Type == MEDIA_DEVICE_PATH) {
    if (Rest->SubType != MEDIA_PIWG_FW_FILE_DP) {
      return ORIGIN_NONE;
    }
    Rest = DevicePathNextNodeChecked(Rest);
  }
  return DevicePathEndsAt(Rest) ? ORIGIN_FIRMWARE : ORIGIN_NONE;
}

IMAGE_ORIGIN EFIAPI ClassifyNetwork(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                    const ORIGIN_IMAGE* Image) {
  (VOID) DevicePath;
  (VOID) Node;
  (VOID) Image;
  return ORIGIN_REMOVABLE;
}
