#include "verify/PolicyHandlers.h"

#include "DevicePath.h"
#include "PeImage.h"
#include "Protocol/BlockIo.h"
#include "Protocol/PlatformImagePolicy.h"
#include "Protocol/Tcg.h"
#include "core/Globals.h"
#include "lib/DevicePathUtil.h"
#include "lib/Memory.h"
#include "origin/ImageOrigin.h"
#include "parse/PeCoffReader.h"
#include "verify/VerifyState.h"

static PLATFORM_IMAGE_POLICY_PROTOCOL* PlatformImagePolicy = nullptr;
static MEASUREMENT_SERVICE_PROTOCOL* MeasurementService = nullptr;
static CONFIG_DATABASE_PROTOCOL* ConfigDatabase = nullptr;

UINT64 MeasureImageSize = 0;

// Null when the protocol is not installed; the callers keep what is found and, while they hold
// null, look again on the next request.
static VOID* LocateInterface(const EFI_GUID* Guid) {
  VOID* Found = nullptr;
  if (EFI_ERROR(gBootServices->LocateProtocol(const_cast<EFI_GUID*>(Guid), nullptr, &Found))) {
    return nullptr;
  }
  return Found;
}

// Only the lookup's status matters, so the interface is dropped and nothing is cached: each call
// asks again.
static bool TcgPresent() {
  VOID* Interface = nullptr;
  return !EFI_ERROR(gBootServices->LocateProtocol(const_cast<EFI_GUID*>(&EFI_TCG_PROTOCOL_GUID), nullptr, &Interface));
}

CONFIG_DATABASE_PROTOCOL* GetConfigDatabase() {
  if (ConfigDatabase == nullptr) {
    ConfigDatabase = static_cast<CONFIG_DATABASE_PROTOCOL*>(LocateInterface(&CONFIG_DATABASE_PROTOCOL_GUID));
  }
  return ConfigDatabase;
}

// Without a configuration database the platform has not asked for disk measurement.
static bool MeasureDiskSetting() {
  CONFIG_DATABASE_PROTOCOL* Database = GetConfigDatabase();
  if (Database == nullptr) {
    return false;
  }
  return Database->GetBoolean(CONFIG_TOKEN_MEASURE_DISK) != FALSE;
}

EFI_STATUS EFIAPI PlatformPolicyHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                        VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  (VOID) AuthenticationStatus;
  (VOID) FileBuffer;
  (VOID) FileSize;
  (VOID) BootPolicy;
  if (DevicePath == nullptr) {
    return EFI_SUCCESS;
  }
  if (PlatformImagePolicy == nullptr) {
    PlatformImagePolicy =
        static_cast<PLATFORM_IMAGE_POLICY_PROTOCOL*>(LocateInterface(&PLATFORM_IMAGE_POLICY_PROTOCOL_GUID));
  }
  PLATFORM_IMAGE_POLICY_PROTOCOL* Policy = PlatformImagePolicy;
  if (Policy == nullptr) {
    return EFI_SUCCESS;
  }
  // Starting from allowed means that a service which succeeds without writing Decision does not
  // deny the image.
  UINT32 Decision = IMAGE_POLICY_ALLOWED;
  EFI_STATUS Status = Policy->QueryImagePolicy(Policy, DevicePath, &Decision);
  if (Status == EFI_SUCCESS && Decision == IMAGE_POLICY_FORBIDDEN) {
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}

// For a path such as controller, disk, HD(1), file, the HD(1) node turns into the end node,
// leaving controller, disk for the lookup. Since Length is untouched, DevicePathNextNode can still
// step from that node to the file node when the attempt fails.
BOOLEAN MeasureDiskOfPath(const MEASUREMENT_SERVICE_PROTOCOL* Service, EFI_DEVICE_PATH_PROTOCOL* DiskPath) {
  for (EFI_DEVICE_PATH_PROTOCOL* Node = DiskPath; !DevicePathIsEndEntire(Node);
       Node = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(DevicePathNextNode(Node))) {
    if (Node->Type != MEDIA_DEVICE_PATH || Node->SubType != MEDIA_HARDDRIVE_DP) {
      continue;
    }
    // The path now ends where the partition begins: it names the disk.
    Node->Type = END_DEVICE_PATH_TYPE;
    Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    // LocateDevicePath advances the pointer it is given, so it works on a second one and DiskPath
    // still points at the start for MeasureDisk.
    EFI_DEVICE_PATH_PROTOCOL* Remaining = DiskPath;
    EFI_HANDLE Disk = nullptr;
    if (!EFI_ERROR(
            gBootServices->LocateDevicePath(const_cast<EFI_GUID*>(&EFI_BLOCK_IO_PROTOCOL_GUID), &Remaining, &Disk)) &&
        !EFI_ERROR(Service->MeasureDisk(DiskPath))) {
      return TRUE;
    }
    // Undone before moving on, because a later hard-drive node is tried with the path read from
    // its start, which would otherwise still end here.
    Node->Type = MEDIA_DEVICE_PATH;
    Node->SubType = MEDIA_HARDDRIVE_DP;
  }
  return FALSE;
}

EFI_STATUS EFIAPI MeasureImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                      VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  (VOID) AuthenticationStatus;
  (VOID) BootPolicy;
  if (MeasurementService == nullptr) {
    MeasurementService =
        static_cast<MEASUREMENT_SERVICE_PROTOCOL*>(LocateInterface(&MEASUREMENT_SERVICE_PROTOCOL_GUID));
  }
  MEASUREMENT_SERVICE_PROTOCOL* Service = MeasurementService;
  if (Service == nullptr) {
    return EFI_SUCCESS;
  }

  IMAGE_HEADER_CONTEXT Context;
  MemoryZero(&Context, sizeof(Context));
  Context.ReadHandle = FileBuffer;
  Context.ReadFile = ReadMeasureImage;
  MeasureImageSize = FileSize;
  EFI_STATUS Status = ReadImageInfo(&Context);
  MeasureImageSize = 0;
  if (EFI_ERROR(Status)) {
    return Status;
  }

  const EFI_PHYSICAL_ADDRESS Address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(FileBuffer);
  if (ClassifyImageOrigin(DevicePath, FileBuffer, FileSize) == ORIGIN_FIRMWARE) {
    // Firmware drivers are not measured; a firmware application is, without its path.
    if (Context.Subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
      (VOID) Service->MeasureImage(0, Address, FileSize, Context.PreferredBase, EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION, 0,
                                   nullptr);
    }
    return EFI_SUCCESS;
  }

  EFI_DEVICE_PATH_PROTOCOL* PathCopy = DevicePathDuplicate(DevicePath);
  if (FileBuffer != nullptr) {
    const bool Tcg = TcgPresent();
    const bool Setting = MeasureDiskSetting();
    if (Setting || Tcg) {
      EFI_DEVICE_PATH_PROTOCOL* DiskPath = DevicePathDuplicate(PathCopy);
      if (DiskPath != nullptr) {
        (VOID) MeasureDiskOfPath(Service, DiskPath);
        gBootServices->FreePool(DiskPath);
      }
    }
    (VOID) Service->MeasureImage(0, Address, FileSize, Context.PreferredBase, Context.Subsystem, 0, PathCopy);
  }
  if (PathCopy != nullptr) {
    gBootServices->FreePool(PathCopy);
  }
  return EFI_SUCCESS;
}

// Supplies the bound that the reader's callback signature lacks, so it serves data only while
// MeasureImageHandler is parsing headers.
EFI_STATUS EFIAPI ReadMeasureImage(VOID* ReadHandle, UINT64 FileOffset, UINT64* ReadSize, VOID* Buffer) {
  return ReadImageBytes(ReadHandle, MeasureImageSize, FileOffset, ReadSize, Buffer);
}
