// Image origin classification: where an image comes from, decided from its device path, the
// protocols on the handles along it and the bytes presented with it. The first node that
// matches a row of the classifier table decides; every failed lookup or protocol call gives
// ORIGIN_NONE. A firmware volume file or an embedded device ROM is ORIGIN_FIRMWARE only when
// its source serves exactly the presented bytes (the volume's PE32 section of that file, read
// through the volume; the ROM range the path names); otherwise the file is ORIGIN_NONE and
// the ROM ORIGIN_OPTION_ROM, judged as any image of that kind. The section read is freed.
// Caveats: the path is trusted to end with an End Entire node; a node whose Length is below 4
// ends the walk with ORIGIN_NONE, and a node too short for the field a classifier reads does
// not match. A file served only as a TE section is not firmware. The firmware load-file
// device is judged by its path alone.
#pragma once
#include "Uefi.h"

typedef UINT32 IMAGE_ORIGIN;
constexpr IMAGE_ORIGIN ORIGIN_NONE = 0;
constexpr IMAGE_ORIGIN ORIGIN_FIRMWARE = 1;
constexpr IMAGE_ORIGIN ORIGIN_OPTION_ROM = 2;
constexpr IMAGE_ORIGIN ORIGIN_REMOVABLE = 3;
constexpr IMAGE_ORIGIN ORIGIN_FIXED = 4;

// The vendor GUID of the Media / Vendor node of the firmware's own load-file device.
inline constexpr EFI_GUID FIRMWARE_VENDOR_MEDIA_GUID = {
    0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};

// The bytes presented with the path; Buffer null when the request has none.
typedef struct {
  const VOID* Buffer;
  UINTN Size;
} ORIGIN_IMAGE;

typedef IMAGE_ORIGIN(EFIAPI* ORIGIN_CLASSIFIER_FUNCTION)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                         const EFI_DEVICE_PATH_PROTOCOL* Node,
                                                         const ORIGIN_IMAGE* Image);
typedef struct {
  UINT8 Type;
  UINT8 SubType;
  ORIGIN_CLASSIFIER_FUNCTION Classifier;  // null ends the table
} ORIGIN_CLASSIFIER;

extern const ORIGIN_CLASSIFIER OriginClassifierTable[];

IMAGE_ORIGIN ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const VOID* FileBuffer, UINTN FileSize);
// One request's classifications share one answer: between OpenOriginScope and CloseOriginScope
// the first answer for a (path, buffer, size) is kept and given again for the same three,
// without reading the source again. Scopes nest; the answer is dropped when the outermost
// closes, so a later request with the same buffer is judged afresh.
VOID OpenOriginScope();
VOID CloseOriginScope();
// LocateDevicePath then HandleProtocol. On success *Path becomes the rest of the path after
// the handle's own device path and *Handle (when given) the handle; on failure both stay.
VOID* LocateProtocolOnPath(const EFI_GUID* ProtocolGuid, const EFI_DEVICE_PATH_PROTOCOL** Path, EFI_HANDLE* Handle);

IMAGE_ORIGIN EFIAPI ClassifyFvFile(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   const ORIGIN_IMAGE* Image);
IMAGE_ORIGIN EFIAPI ClassifyMemoryMapped(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                         const EFI_DEVICE_PATH_PROTOCOL* Node, const ORIGIN_IMAGE* Image);
IMAGE_ORIGIN EFIAPI ClassifyPciRom(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                   const ORIGIN_IMAGE* Image);
IMAGE_ORIGIN EFIAPI ClassifyFilePath(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                     const ORIGIN_IMAGE* Image);
IMAGE_ORIGIN EFIAPI ClassifyVendorMedia(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                        const EFI_DEVICE_PATH_PROTOCOL* Node, const ORIGIN_IMAGE* Image);
IMAGE_ORIGIN EFIAPI ClassifyNetwork(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, const EFI_DEVICE_PATH_PROTOCOL* Node,
                                    const ORIGIN_IMAGE* Image);
