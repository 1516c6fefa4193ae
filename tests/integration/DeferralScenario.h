// Whole boots around deferral: requests go through the security protocol the driver installed,
// the deferred images are listed through its deferred image load protocol, End-of-DXE and SMM
// ready-to-lock come from the platform, and the status code service records what is reported.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Guids.h"
#include "Protocol/Security.h"
#include "Protocol/SmmReadyToLock.h"
#include "host/devices/BlockDevice.h"
#include "host/devices/FirmwareVolume.h"
#include "host/devices/PciDevice.h"
#include "host/devices/RegionListData.h"
#include "host/dxe/DevicePathBuilder.h"
#include "integration/Scenario.h"

// A platform with a source for every image origin: a volume in a trusted region and one in no
// region, a PCI device with an embedded ROM and one with an option ROM, fixed and removable
// disks. Built before the driver starts; it must outlive the boot.
struct ORIGIN_DEVICES {
  static constexpr EFI_GUID TRUSTED_VOLUME = {
      0x3C1F7A02, 0x51D4, 0x4B6E, {0x9A, 0x21, 0x6E, 0x0D, 0x8B, 0x44, 0x15, 0xC7}};
  static constexpr EFI_GUID OTHER_VOLUME = {
      0x3C1F7A03, 0x51D4, 0x4B6E, {0x9A, 0x21, 0x6E, 0x0D, 0x8B, 0x44, 0x15, 0xC7}};
  static constexpr EFI_GUID IMAGE_FILE = {0x7D20C4E9, 0x0B3A, 0x4F55, {0x8C, 0x61, 0x2A, 0x93, 0x5E, 0x17, 0xD0, 0x48}};

  explicit ORIGIN_DEVICES(host::Platform& Platform) {
    RegionTable = host::RegionBlock({host::RegionRecord(TRUSTED_VOLUME, 0xFF000000, 0x100000, host::REGION_TRUSTED)});
    Platform.InstallConfigurationTable(host::REGION_LIST_BLOCK_GUID, RegionTable.data());
    for (const EFI_GUID* Name : {&TRUSTED_VOLUME, &OTHER_VOLUME}) {
      host::FirmwareVolume::Options Settings;
      Settings.DevicePath = host::DevicePathBuilder().FvVolume(*Name).Build();
      Volumes.push_back(std::make_unique<host::FirmwareVolume>(Platform, std::move(Settings)));
      Volumes.back()->Install();
    }
    EmbeddedRom = std::make_unique<host::PciDevice>(Platform, host::DevicePathBuilder().Pci(0, 2).Build(), 0x4000);
    OptionRom = std::make_unique<host::PciDevice>(Platform, host::DevicePathBuilder().Pci(0, 3).Build(), 0);
    FixedDisk = std::make_unique<host::BlockDevice>(
        Platform, host::BlockDevice::Options{host::DevicePathBuilder().Pci(0, 0x17).Build(), false, true, false});
    RemovableDisk = std::make_unique<host::BlockDevice>(
        Platform, host::BlockDevice::Options{host::DevicePathBuilder().Pci(0, 0x14).Build(), true, true, false});
  }

  // Both volumes serve Image as IMAGE_FILE's PE32 section and both PCI devices hold it as their
  // ROM, so the firmware sources serve exactly those bytes (until the next Serve).
  void Serve(const std::vector<uint8_t>& Image) {
    for (auto& Volume : Volumes) Volume->SetSection(IMAGE_FILE, EFI_SECTION_PE32, Image);
    EmbeddedRom->SetRom(Image);
    OptionRom->SetRom(Image);
  }
  static std::vector<uint8_t> VolumeFile(const EFI_GUID& Volume) {
    return host::DevicePathBuilder().FvVolume(Volume).FvFile(IMAGE_FILE).Build();
  }
  // Pci(0,Device)/Offset(0x0,Size - 1): a ROM image of that PCI device of Size bytes.
  static std::vector<uint8_t> Rom(uint8_t Device, uint64_t Size = 64) {
    uint8_t Range[20] = {};
    const uint64_t Last = Size - 1;
    std::memcpy(Range + 12, &Last, sizeof(Last));
    return host::DevicePathBuilder().Pci(0, Device).Node(MEDIA_DEVICE_PATH, 8, Range).Build();
  }
  static std::vector<uint8_t> DiskFile(uint8_t Device) {
    return host::DevicePathBuilder().Pci(0, Device).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  }
  // Pci(0,0x19)/Mac(...): an image fetched over the network.
  static std::vector<uint8_t> Network() {
    uint8_t Mac[33] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    Mac[32] = 1;
    return host::DevicePathBuilder().Pci(0, 0x19).Node(MESSAGING_DEVICE_PATH, 11, Mac).Build();
  }

  host::Bytes RegionTable;
  std::vector<std::unique_ptr<host::FirmwareVolume>> Volumes;
  std::unique_ptr<host::PciDevice> EmbeddedRom, OptionRom;
  std::unique_ptr<host::BlockDevice> FixedDisk, RemovableDisk;
};

class DeferralScenario : public Scenario {
 protected:
  // A guard that halts by mistake would hang the test for good: the watchdog ends the process
  // instead (SIGALRM), which fails the case. Children made by fork do not inherit it.
  void SetUp() override { alarm(120); }
  void TearDown() override { alarm(0); }

  struct LISTED {
    std::vector<uint8_t> Path;  // the bytes of the path GetImageInfo handed out
    BOOLEAN BootOption;
    EFI_DEVICE_PATH_PROTOCOL* Pointer;
  };

  // Starts the driver and takes the two protocols every deferral scenario drives.
  void Start() {
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    Deferred =
        static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(Platform.LocateProtocol(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID));
    ASSERT_NE(Security2, nullptr);
    ASSERT_NE(Deferred, nullptr);
  }

  // A path no device of the platform claims (origin ORIGIN_NONE), kept for the whole boot.
  const EFI_DEVICE_PATH_PROTOCOL* Path(std::u16string_view File) {
    return Keep(host::DevicePathBuilder().Pci(0, 0x1F).FilePath(File).Build());
  }
  const EFI_DEVICE_PATH_PROTOCOL* Keep(const std::vector<uint8_t>& Bytes) {
    return static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Platform.Keep(Bytes));
  }
  static std::vector<uint8_t> Bytes(const EFI_DEVICE_PATH_PROTOCOL* P) {
    const auto* B = reinterpret_cast<const uint8_t*>(P);
    size_t Offset = 0;
    while (!(B[Offset] == 0x7F && B[Offset + 1] == 0xFF)) Offset += B[Offset + 2] | B[Offset + 3] << 8;
    return std::vector<uint8_t>(B, B + Offset + 4);
  }

  // FileAuthentication with an image buffer, as the DXE core asks before it starts an image.
  EFI_STATUS Present(const EFI_DEVICE_PATH_PROTOCOL* P, BOOLEAN BootPolicy = FALSE) {
    return Security2->FileAuthentication(Security2, P, Image, sizeof(Image), BootPolicy);
  }

  EFI_STATUS Info(UINTN Index, LISTED& Out) {
    EFI_DEVICE_PATH_PROTOCOL* P = nullptr;
    VOID* Buffer = reinterpret_cast<VOID*>(1);
    UINTN Size = 99;
    BOOLEAN Boot = 7;
    EFI_STATUS Status = Deferred->GetImageInfo(Deferred, Index, &P, &Buffer, &Size, &Boot);
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(Buffer, nullptr);
      EXPECT_EQ(Size, 0u);
      Out = {Bytes(P), Boot, P};
    }
    return Status;
  }
  // The list as a boot manager reads it: index 0 (which drops admitted rows), 1, ... until
  // EFI_NOT_FOUND.
  std::vector<LISTED> List() {
    std::vector<LISTED> Out;
    for (UINTN Index = 0;; Index++) {
      LISTED Row;
      EFI_STATUS Status = Info(Index, Row);
      if (Status != EFI_SUCCESS) {
        EXPECT_EQ(Status, EFI_NOT_FOUND);
        return Out;
      }
      Out.push_back(Row);
    }
  }
  std::vector<std::vector<uint8_t>> ListedPaths() {
    std::vector<std::vector<uint8_t>> Out;
    for (const LISTED& Row : List()) Out.push_back(Row.Path);
    return Out;
  }

  void EndOfDxe() { ASSERT_GE(Platform.SignalEventGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID), 1u); }

  // The live event waiting for the ready-to-lock protocol, or null.
  EFI_EVENT GuardEvent() const {
    for (const host::Platform::EventInfo& Info : Platform.Events()) {
      for (const EFI_GUID& Protocol : Info.NotifyProtocols) {
        if (Protocol == EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID) return Info.Event;
      }
    }
    return nullptr;
  }

  EFI_SECURITY2_ARCH_PROTOCOL* Security2 = nullptr;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* Deferred = nullptr;
  uint8_t Image[64] = {'M', 'Z'};
  std::vector<uint8_t> ImageBytes() const { return std::vector<uint8_t>(Image, Image + sizeof(Image)); }
};
