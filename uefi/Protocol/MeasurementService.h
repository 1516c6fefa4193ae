// The measurement service another driver provides: MeasureImage (member 1) records an image
// about to start, MeasureDisk (member 3) the disk that holds an image's partition. Member 2 is
// not used by this driver. Neither member takes a This pointer.
#pragma once
#include "../DevicePath.h"
#include "../UefiBaseType.h"

inline constexpr EFI_GUID MEASUREMENT_SERVICE_PROTOCOL_GUID = {
    0x8C4C9A41, 0xBF56, 0x4627, {0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C}};

// Flags and Reserved are always 0; DevicePath may be null (a firmware application).
typedef EFI_STATUS(EFIAPI* MEASUREMENT_SERVICE_MEASURE_IMAGE)(UINT32 Flags, EFI_PHYSICAL_ADDRESS ImageAddress,
                                                              UINT64 ImageSize, UINT64 PreferredBase, UINT16 Subsystem,
                                                              UINT32 Reserved,
                                                              const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
typedef EFI_STATUS(EFIAPI* MEASUREMENT_SERVICE_RESERVED)();
// DiskDevicePath ends at the first End Entire node, whatever that node's Length.
typedef EFI_STATUS(EFIAPI* MEASUREMENT_SERVICE_MEASURE_DISK)(const EFI_DEVICE_PATH_PROTOCOL* DiskDevicePath);

typedef struct {
  MEASUREMENT_SERVICE_MEASURE_IMAGE MeasureImage;
  MEASUREMENT_SERVICE_RESERVED Reserved;
  MEASUREMENT_SERVICE_MEASURE_DISK MeasureDisk;
} MEASUREMENT_SERVICE_PROTOCOL;
static_assert(sizeof(MEASUREMENT_SERVICE_PROTOCOL) == 24 &&
                  __builtin_offsetof(MEASUREMENT_SERVICE_PROTOCOL, MeasureImage) == 0 &&
                  __builtin_offsetof(MEASUREMENT_SERVICE_PROTOCOL, MeasureDisk) == 16,
              "MEASUREMENT_SERVICE_PROTOCOL layout");
