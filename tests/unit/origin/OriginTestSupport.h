// Shared set-up for the origin tests: one emulated platform, the driver's globals pointed at
// it (the start-up steps before the region list), volumes and region lists built from named
// GUIDs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Globals.h"
#include "host/devices/FirmwareVolume.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/HobList.h"
#include "host/dxe/Platform.h"

namespace origintest {

// A distinct GUID per number.
inline EFI_GUID Name(uint32_t N) { return EFI_GUID{0xF0000000u | N, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}; }

inline std::vector<uint8_t> FvPath(const EFI_GUID& Volume) {
  return host::DevicePathBuilder().FvVolume(Volume).Build();
}

class OriginTest : public ::testing::Test {
 protected:
  // The driver's view of the platform, as start-up step 1 records it.
  void Attach(EFI_HANDLE Device = nullptr) {
    ImageHandle = Platform.CreateImageHandle(Device);
    gImageHandle = ImageHandle;
    gSystemTable = Platform.SystemTable();
    gBootServices = Platform.BootServices();
    gRuntimeServices = Platform.RuntimeServices();
  }

  host::FirmwareVolume& AddVolume(host::FirmwareVolume::Options Settings) {
    Volumes.push_back(std::make_unique<host::FirmwareVolume>(Platform, std::move(Settings)));
    return *Volumes.back();
  }
  host::FirmwareVolume& AddVolume(const EFI_GUID& VolumeName) {
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = FvPath(VolumeName);
    return AddVolume(std::move(Settings));
  }

  void InstallRegionHob(const host::Bytes& Block) {
    host::HobListBuilder Hobs;
    Hobs.Handoff().Guid(host::REGION_LIST_BLOCK_GUID, std::span(Block).subspan(24));
    HobList = Platform.InstallHobList(Hobs);
  }

  host::Platform Platform;
  EFI_HANDLE ImageHandle = nullptr;
  void* HobList = nullptr;
  std::vector<std::unique_ptr<host::FirmwareVolume>> Volumes;
};

}  // namespace origintest
