// Whole boots around the platform-policy and measurement handlers: a platform with a trusted
// firmware volume, a removable disk holding partition 1 and partition 5 nested in it, a fixed
// disk, and the other drivers' recording services, each installed only when a scenario asks.
// Requests go through the security protocol the driver installed, with real PE/COFF images.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/loader/PeFile.h"
#include "host/services/EmulatedConfigDatabase.h"
#include "host/services/EmulatedMeasurementService.h"
#include "host/services/EmulatedPlatformImagePolicy.h"
#include "host/services/EmulatedTcg.h"
#include "integration/DeferralScenario.h"

namespace measurement {

using Bytes = std::vector<uint8_t>;

inline constexpr EFI_GUID PARTITION_1 = {0x5E0A1D11, 0x6C2B, 0x4D3A, {0x91, 0x0E, 0x2F, 0x7B, 0x3C, 0x55, 0x10, 0x01}};
inline constexpr EFI_GUID PARTITION_5 = {0x5E0A1D11, 0x6C2B, 0x4D3A, {0x91, 0x0E, 0x2F, 0x7B, 0x3C, 0x55, 0x10, 0x05}};

inline Bytes FixtureImage(const std::string& Name) {
#ifdef IMAGEAUTH_IMAGE_FIXTURES
  return host::ReadFileBytes(std::string(IMAGEAUTH_IMAGE_FIXTURES) + "/" + Name);
#else
  return host::ReadFileBytes(host::BuiltFilePath("fixtures/images/" + Name));
#endif
}

// The 64-bit ImageBase of a PE32+ image's optional header.
inline uint64_t ImageBase(const Bytes& Image) {
  const auto Layout = host::FindPeHeaders(Image);
  if (!Layout || !Layout->Plus) throw std::runtime_error("not a PE32+ image");
  uint64_t Base = 0;
  std::memcpy(&Base, Image.data() + Layout->Nt + __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase),
              sizeof(Base));
  return Base;
}

class MeasurementScenario : public Scenario {
 protected:
  // Starts the driver and takes its security protocol; with AfterEndOfDxe, signals End-of-DXE
  // so that images from outside the firmware are no longer deferred.
  void Start(bool AfterEndOfDxe = true) {
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    ASSERT_NE(Security2, nullptr);
    if (AfterEndOfDxe) {
      ASSERT_GE(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u);
    }
  }

  const EFI_DEVICE_PATH_PROTOCOL* Keep(const Bytes& Path) {
    return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Platform.Keep(Path));
  }
  EFI_STATUS Present(const Bytes& Path, const Bytes& Image) {
    return Security2->FileAuthentication(Security2, Keep(Path), const_cast<uint8_t*>(Image.data()), Image.size(),
                                         FALSE);
  }
  EFI_STATUS PresentPath(const Bytes& Path) {
    return Security2->FileAuthentication(Security2, Keep(Path), nullptr, 0, FALSE);
  }

  static Bytes FirmwareFile() { return ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME); }
  static Bytes OtherVolumeFile() { return ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::OTHER_VOLUME); }
  // The removable disk, its partition 1, and a file in partition 5 nested in partition 1.
  static Bytes Disk() { return host::DevicePathBuilder().Pci(0, 0x14).Build(); }
  static Bytes PartitionOne() { return PartitionOneNodes().Build(); }
  static Bytes NestedFile() {
    return PartitionOneNodes().HardDrive(5, 4096, 0x8000, PARTITION_5).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  }
  static Bytes FixedDiskFile() { return ORIGIN_DEVICES::DiskFile(0x17); }

  ORIGIN_DEVICES Devices{Platform};
  host::BlockDevice PartitionOneDevice{Platform, {PartitionOne(), true, true, false}};
  host::BlockDevice PartitionFiveDevice{
      Platform, {PartitionOneNodes().HardDrive(5, 4096, 0x8000, PARTITION_5).Build(), true, true, false}};

  Bytes App = FixtureImage("app64.efi");
  Bytes Driver64 = FixtureImage("driver64.efi");
  EFI_SECURITY2_ARCH_PROTOCOL* Security2 = nullptr;

 private:
  static host::DevicePathBuilder PartitionOneNodes() {
    return host::DevicePathBuilder().Pci(0, 0x14).HardDrive(1, 2048, 0x100000, PARTITION_1);
  }
};

}  // namespace measurement
