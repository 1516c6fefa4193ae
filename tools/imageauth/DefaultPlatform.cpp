#include "tools/imageauth/DefaultPlatform.h"

#include <cstring>
#include <vector>

#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/HobList.h"

namespace tool {

namespace {

// Names of the volume and the file the driver image is said to come from.
constexpr EFI_GUID DRIVER_VOLUME_NAME = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
constexpr EFI_GUID DRIVER_FILE_NAME = {0x2B1E3A41, 0x5C7D, 0x4E08, {0x9A, 0x6B, 0x3F, 0x20, 0xC4, 0x71, 0x8D, 0x15}};

}  // namespace

DRIVER_SOURCE SetUpDefaultPlatform(host::Platform& Platform) {
  // The trace hub HOB holds the base as a u32 at byte 44 of the HOB: 20 bytes into its data.
  std::vector<uint8_t> TraceData(24, 0);
  uint32_t Base = DEFAULT_TRACE_BASE;
  std::memcpy(TraceData.data() + 20, &Base, sizeof(Base));
  Platform.InstallHobList(host::HobListBuilder().Handoff().Guid(TRACE_HUB_HOB_GUID, TraceData).End());

  constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  Platform.SetVariable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1});
  Platform.SetVariable(u"SetupMode", EFI_GLOBAL_VARIABLE, BS_RT, {0});
  Platform.SetVariable(u"AuditMode", EFI_GLOBAL_VARIABLE, BS_RT, {0});

  EFI_HANDLE Volume = Platform.CreateDeviceHandle(
      host::DevicePathBuilder().MemoryMapped(11, 0xFFE00000, 0xFFFFFFFF).FvVolume(DRIVER_VOLUME_NAME).Build());
  std::vector<uint8_t> File = host::DevicePathBuilder().FvFile(DRIVER_FILE_NAME).Build();
  return DRIVER_SOURCE{Volume, static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Platform.Keep(File))};
}

}  // namespace tool
