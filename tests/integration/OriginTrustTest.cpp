// Which images count as trusted platform firmware, seen the way the DXE core sees it: before
// End-of-DXE, FileAuthentication refuses every image that is not a file of a trusted firmware
// volume (or otherwise platform firmware) with EFI_ACCESS_DENIED and lets firmware through.
#include <cstring>

#include "DevicePathNodes.h"
#include "Protocol/BlockIo.h"
#include "Protocol/PciIo.h"
#include "Protocol/Security.h"
#include "host/devices/BlockDevice.h"
#include "host/devices/LoadFileDevice.h"
#include "host/devices/PciDevice.h"
#include "integration/OriginScenario.h"

namespace originscenario {
namespace {

using host::Bytes;
using host::DevicePathBuilder;
using host::RegionRecord;

const EFI_GUID TRUSTED = Name(1);
const EFI_GUID UNTRUSTED = Name(2);
const EFI_GUID FILE = Name(50);
constexpr uint64_t TRUSTED_BASE = 0xFF000000, RANGE = 0x100000;
const EFI_GUID FIRMWARE_VENDOR_MEDIA = {0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};

class Trust : public OriginScenario {
 protected:
  Bytes List() {
    return host::RegionBlock({RegionRecord(TRUSTED, 0, 0, 0x200), RegionRecord(UNTRUSTED, 0, 0, 0x000),
                              RegionRecord(Name(90), TRUSTED_BASE, RANGE, 0x200)});
  }
  // The region list as a HOB (plus any volume HOBs), the driver started from Own.
  void Start(const std::function<void(host::HobListBuilder&)>& More = {}) {
    InstallHobs(List(), More);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    ASSERT_NE(Security2, nullptr);
  }
  EFI_STATUS Authenticate(const Bytes& Path) {
    uint8_t Image[64] = {'M', 'Z'};
    return Security2->FileAuthentication(Security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()),
                                         Image, sizeof(Image), FALSE);
  }
  // Admitted before End-of-DXE: the image counts as platform firmware.
  bool Firmware(const Bytes& Path) {
    const EFI_STATUS Status = Authenticate(Path);
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_ACCESS_DENIED) << std::hex << Status;
    return Status == EFI_SUCCESS;
  }
  bool FileTrusted(const EFI_GUID& Volume) {
    return Firmware(DevicePathBuilder().FvVolume(Volume).FvFile(FILE).Build());
  }
  static Bytes MemMap(uint64_t Start) { return DevicePathBuilder().MemoryMapped(11, Start, Start + 0xFFF).Build(); }

  EFI_SECURITY2_ARCH_PROTOCOL* Security2 = nullptr;
};

TEST_F(Trust, ByNameAndARegionWithoutTheTrustedBit) {
  host::FirmwareVolume& Parent = Volume(TRUSTED);
  Parent.Install();
  Start();
  Volume(UNTRUSTED, Parent.Handle()).Install();  // the trusted parent is not consulted
  EXPECT_TRUE(FileTrusted(TRUSTED));
  EXPECT_FALSE(FileTrusted(UNTRUSTED));
  EXPECT_FALSE(FileTrusted(Name(3))) << "no such volume";
}

TEST_F(Trust, ByAddressWithAnInclusiveEnd) {
  Start();
  Volume(MemMap(TRUSTED_BASE + RANGE)).Install();
  Volume(MemMap(TRUSTED_BASE + RANGE + 1)).Install();
  auto File = [](uint64_t Start) {
    return DevicePathBuilder().MemoryMapped(11, Start, Start + 0xFFF).FvFile(FILE).Build();
  };
  EXPECT_TRUE(Firmware(File(TRUSTED_BASE + RANGE)));
  EXPECT_FALSE(Firmware(File(TRUSTED_BASE + RANGE + 1)));
}

TEST_F(Trust, ParentChainsAndCycles) {
  Start();
  host::FirmwareVolume& Root = Volume(TRUSTED);
  Root.Install();
  host::FirmwareVolume& Middle = Volume(Name(10), Root.Handle());
  Middle.Install();
  Volume(Name(11), Middle.Handle()).Install();
  host::FirmwareVolume& A = Volume(Name(12));
  host::FirmwareVolume& B = Volume(Name(13), A.Handle());
  A.SetParentHandle(B.Handle());
  A.Install();
  B.Install();
  EXPECT_TRUE(FileTrusted(Name(10)));
  EXPECT_TRUE(FileTrusted(Name(11)));
  EXPECT_FALSE(FileTrusted(Name(12)));
  EXPECT_FALSE(FileTrusted(Name(13)));
}

TEST_F(Trust, ExtractedVolumesThroughTheirHobs) {
  host::FirmwareVolume& Source = Volume(TRUSTED);
  Source.Install();
  // Named by the FV3 HOB that is not an extracted volume's: used, it would answer no.
  Volume(UNTRUSTED).Install();
  host::FirmwareVolume& Fv3 = Volume(Name(20));
  host::FirmwareVolume& Fv2Fallback = Volume(Name(21));
  host::FirmwareVolume& WrongLength = Volume(Name(22));
  host::FirmwareVolume& NoHeader = Volume(Name(23));
  Start([&](host::HobListBuilder& H) {
    H.Fv3(Fv3.Address(), Fv3.FvLength(), 0, true, TRUSTED, {})
        .Fv3(Fv2Fallback.Address(), Fv2Fallback.FvLength(), 0, false, UNTRUSTED, {})
        .Fv2(Fv2Fallback.Address(), Fv2Fallback.FvLength(), TRUSTED, {})
        .Fv2(WrongLength.Address(), WrongLength.FvLength() - 0x1000, TRUSTED, {})
        .Fv2(NoHeader.Address(), NoHeader.FvLength(), TRUSTED, {});
  });
  NoHeader.Header()->Signature = 0;
  for (host::FirmwareVolume* V : {&Fv3, &Fv2Fallback, &WrongLength, &NoHeader}) V->Install();
  EXPECT_FALSE(FileTrusted(UNTRUSTED));
  EXPECT_TRUE(FileTrusted(Name(20)));
  EXPECT_TRUE(FileTrusted(Name(21))) << "the FV2 HOB answers when the FV3 HOB is not an extracted volume's";
  EXPECT_FALSE(FileTrusted(Name(22))) << "HOB length differs from the header's FvLength";
  EXPECT_FALSE(FileTrusted(Name(23))) << "no firmware volume header at the address";
}

// Names are matched in all 16 bytes: a look-alike differing in the last byte only is another
// name, for the region a volume is named in and for the volume a HOB names.
TEST_F(Trust, LookAlikeNamesAreNotTheListedOnes) {
  auto LookAlike = [](EFI_GUID Guid) {
    Guid.Data4[7] ^= 0x01;
    return Guid;
  };
  host::FirmwareVolume& Source = Volume(TRUSTED);
  Source.Install();
  host::FirmwareVolume& ByHob = Volume(Name(20));
  host::FirmwareVolume& ByLookAlikeHob = Volume(Name(21));
  Start([&](host::HobListBuilder& H) {
    H.Fv2(ByHob.Address(), ByHob.FvLength(), TRUSTED, {})
        .Fv2(ByLookAlikeHob.Address(), ByLookAlikeHob.FvLength(), LookAlike(TRUSTED), {});
  });
  Volume(LookAlike(TRUSTED)).Install();
  ByHob.Install();
  ByLookAlikeHob.Install();
  EXPECT_TRUE(FileTrusted(TRUSTED));
  EXPECT_FALSE(FileTrusted(LookAlike(TRUSTED))) << "named in no region";
  EXPECT_TRUE(FileTrusted(Name(20)));
  EXPECT_FALSE(FileTrusted(Name(21))) << "its HOB names the look-alike's volume, which is not trusted";
}

// Uninstalling a volume's last protocol frees its handle, and the platform may hand the same
// value to the next volume. The driver has recorded the value as trusted and keeps it trusted
// for the rest of the boot: the volume that comes back on it counts as trusted platform
// firmware, even one named in an untrusted region. Nothing ever removes a recorded handle.
TEST_F(Trust, HandleOfARemovedTrustedVolumeStaysTrustedWhenAnotherVolumeReusesIt) {
  Start();
  host::FirmwareVolume& First = Volume(TRUSTED);
  First.Install();
  ASSERT_TRUE(FileTrusted(TRUSTED));
  const EFI_HANDLE Value = First.Handle();
  First.Remove();
  ASSERT_FALSE(Platform.IsLiveHandle(Value));
  EXPECT_FALSE(FileTrusted(TRUSTED)) << "no volume carries that file any more";

  Platform.ReuseFreedHandles(true);
  host::FirmwareVolume& Second = Volume(UNTRUSTED);
  ASSERT_EQ(Second.Handle(), Value);
  Second.Install();
  EXPECT_TRUE(FileTrusted(UNTRUSTED)) << "the recorded handle value is trusted, whatever volume it carries";

  host::FirmwareVolume& Fresh = Volume(DevicePathBuilder().FvVolume(UNTRUSTED).FvVolume(Name(30)).Build());
  Fresh.Install();
  EXPECT_NE(Fresh.Handle(), Value);
  EXPECT_FALSE(Firmware(DevicePathBuilder().FvVolume(UNTRUSTED).FvVolume(Name(30)).FvFile(FILE).Build()))
      << "a control: a volume in the untrusted region on a value of its own";
}

TEST_F(Trust, VolumesAfterReadyToBootAreNeverTrusted) {
  Start();
  Volume(TRUSTED).Install();
  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  Volume(MemMap(TRUSTED_BASE)).Install();
  EXPECT_TRUE(FileTrusted(TRUSTED)) << "recorded handles stay trusted";
  EXPECT_FALSE(Firmware(DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE, TRUSTED_BASE + 0xFFF).FvFile(FILE).Build()));
}

TEST_F(Trust, MoreThanTenTrustedVolumes) {
  Start();
  for (uint32_t I = 0; I < 12; I++) Volume(MemMap(TRUSTED_BASE + 0x1000 * I)).Install();
  for (uint32_t I = 0; I < 12; I++) {
    const uint64_t Start = TRUSTED_BASE + 0x1000 * I;
    EXPECT_TRUE(Firmware(DevicePathBuilder().MemoryMapped(11, Start, Start + 0xFFF).FvFile(FILE).Build())) << I;
  }
}

// The configuration table's list is the one judged by, not the HOB's nor the section's.
TEST_F(Trust, ConfigurationTableListOutranksTheHobAndTheSection) {
  Bytes Table = host::RegionBlock({RegionRecord(Name(40), 0, 0, 0x200), RegionRecord(Name(41), 0, 0, 0)});
  Platform.InstallConfigurationTable(host::REGION_LIST_BLOCK_GUID, Table.data());
  InstallHobs(host::RegionBlock({RegionRecord(Name(40), 0, 0, 0), RegionRecord(Name(41), 0, 0, 0x200)}));
  host::FirmwareVolume& Own = Volume(Name(42));
  Own.AddSection(host::REGION_LIST_FILE, EFI_SECTION_FREEFORM_SUBTYPE_GUID,
                 host::RegionSection({RegionRecord(Name(41), 0, 0, 0x200), RegionRecord(Name(42), 0, 0, 0x200)}));
  Own.Install();
  Volume(Name(40)).Install();
  Volume(Name(41)).Install();
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  ASSERT_NE(Security2, nullptr);
  EXPECT_TRUE(FileTrusted(Name(40)));
  EXPECT_FALSE(FileTrusted(Name(41)));
  EXPECT_FALSE(FileTrusted(Name(42)));
}

// The first node with a classifier decides, even when a later node would have made the image
// platform firmware: behind an embedded device whose own path holds a MAC address node, the
// MAC node answers (network, deferred) before the offset node is looked at.
TEST_F(Trust, FirstNodeWithAClassifierDecides) {
  Start();
  const uint8_t Mac[33] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  const uint8_t Controller[4] = {};
  const uint8_t Range[20] = {};
  host::PciDevice Networked(Platform,
                            DevicePathBuilder().Pci(0, 5).Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac).Build(),
                            EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  host::PciDevice Controlled(
      Platform, DevicePathBuilder().Pci(0, 6).Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Controller).Build(),
      EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  EXPECT_TRUE(Firmware(DevicePathBuilder()
                           .Pci(0, 6)
                           .Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Controller)
                           .Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Range)
                           .Build()))
      << "a node without a classifier is passed over";
  EXPECT_FALSE(Firmware(DevicePathBuilder()
                            .Pci(0, 5)
                            .Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac)
                            .Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Range)
                            .Build()));
  EXPECT_TRUE(Networked.Calls().empty()) << "the embedded device behind the MAC node is never asked";

  // A trusted volume behind an offset node: its files' first classified node is the offset
  // node, which fails the PCI test, so they are not firmware files; behind a node without a
  // classifier they are.
  auto Under = [&](uint8_t Device, bool Offset) {
    DevicePathBuilder Path = DevicePathBuilder().Pci(0, Device);
    if (Offset) {
      Path.Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Range);
    } else {
      Path.Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Controller);
    }
    return Path.FvVolume(TRUSTED);
  };
  Volume(Under(7, true).Build()).Install();
  Volume(Under(8, false).Build()).Install();
  EXPECT_TRUE(Firmware(Under(8, false).FvFile(FILE).Build()));
  EXPECT_FALSE(Firmware(Under(7, true).FvFile(FILE).Build()));
}

TEST_F(Trust, RegionListFromTheOwnVolumeSection) {
  host::FirmwareVolume& Own = Volume(Name(30));
  Own.AddSection(host::REGION_LIST_FILE, EFI_SECTION_FREEFORM_SUBTYPE_GUID,
                 host::RegionSection({RegionRecord(Name(30), 0, 0, 0x200)}));
  Own.Install();
  host::FirmwareVolume& Other = Volume(Name(31));
  Other.AddSection(host::REGION_LIST_FILE, EFI_SECTION_FREEFORM_SUBTYPE_GUID,
                   host::RegionSection({RegionRecord(Name(31), 0, 0, 0x200)}));
  Other.Install();
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  EXPECT_TRUE(FileTrusted(Name(30)));
  EXPECT_FALSE(FileTrusted(Name(31))) << "the other volume's list was never read";
}

TEST_F(Trust, SectionWithTheSignatureReversedGivesNoList) {
  host::FirmwareVolume& Own = Volume(Name(30));
  Bytes Reversed = host::RegionSection({RegionRecord(Name(30), 0, 0, 0x200)});
  std::memcpy(Reversed.data() + 16, "LMOR", 4);
  Own.AddSection(host::REGION_LIST_FILE, EFI_SECTION_FREEFORM_SUBTYPE_GUID, Reversed);
  Own.Install();
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
  EXPECT_FALSE(FileTrusted(Name(30)));
}

TEST_F(Trust, OtherOriginsAreDeferredAndTheFirmwareLoadFileAndEmbeddedRomAreNot) {
  Start();
  host::PciDevice Embedded(Platform, DevicePathBuilder().Pci(0, 1).Build(), EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  host::PciDevice Card(Platform, DevicePathBuilder().Pci(0, 2).Build(), 0);
  host::BlockDevice Disk(Platform, {DevicePathBuilder().Pci(0, 3).Build(), true, true, false});
  host::LoadFileDevice Load(Platform, DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA).Build());
  const uint8_t Range[20] = {};
  EXPECT_TRUE(
      Firmware(DevicePathBuilder().Pci(0, 1).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Range).Build()));
  EXPECT_FALSE(
      Firmware(DevicePathBuilder().Pci(0, 2).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Range).Build()));
  // A memory-mapped node right behind the device's path is its ROM too.
  EXPECT_TRUE(Firmware(DevicePathBuilder().Pci(0, 1).MemoryMapped(11, 0xC0000, 0xDFFFF).Build()));
  EXPECT_FALSE(Firmware(DevicePathBuilder().Pci(0, 2).MemoryMapped(11, 0xC0000, 0xDFFFF).Build()));
  EXPECT_FALSE(Firmware(DevicePathBuilder().Pci(0, 3).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build()));
  EXPECT_TRUE(Firmware(DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA).Build()));
  EXPECT_TRUE(Firmware(DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA).FvFile(FILE).Build()));
  EXPECT_FALSE(Firmware(DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA).FilePath(u"\\a").Build()));
  const uint8_t Mac[33] = {};
  EXPECT_FALSE(Firmware(DevicePathBuilder().Pci(0, 4).Node(MESSAGING_DEVICE_PATH, 0x0B, Mac).Build()));
}

}  // namespace
}  // namespace originscenario
