// Which images count as trusted platform firmware, seen the way the DXE core sees it: before
// End-of-DXE, FileAuthentication refuses every image that is not a file of a trusted firmware
// volume (or otherwise platform firmware) with EFI_ACCESS_DENIED and lets firmware through.
// The image presented is ServedImage(), the bytes every volume holds as its file's section and
// every embedded ROM here holds, unless a test says otherwise.
#include <algorithm>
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
const EFI_GUID FILE = SERVED_FILE;
constexpr uint64_t TRUSTED_BASE = 0xFF000000, RANGE = 0x100000;
// An untrusted region right behind the trusted range, and one whose base a trusted record of
// size 0 names first.
constexpr uint64_t NEXT_BASE = TRUSTED_BASE + RANGE, EMPTY_BASE = 0xFE000000;
const EFI_GUID FIRMWARE_VENDOR_MEDIA = {0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};

class Trust : public OriginScenario {
 protected:
  Bytes List() {
    return host::RegionBlock(
        {RegionRecord(TRUSTED, 0, 0, 0x200), RegionRecord(UNTRUSTED, 0, 0, 0x000),
         RegionRecord(Name(90), TRUSTED_BASE, RANGE, 0x200), RegionRecord(Name(91), NEXT_BASE, RANGE, 0x000),
         RegionRecord(Name(92), EMPTY_BASE, 0, 0x200), RegionRecord(Name(93), EMPTY_BASE, RANGE, 0x000)});
  }
  // The region list as a HOB (plus any volume HOBs), the driver started from Own.
  void Start(const std::function<void(host::HobListBuilder&)>& More = {}) {
    InstallHobs(List(), More);
    ASSERT_EQ(StartDriver(), EFI_SUCCESS);
    Security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(Platform.LocateProtocol(EFI_SECURITY2_ARCH_PROTOCOL_GUID));
    ASSERT_NE(Security2, nullptr);
  }
  EFI_STATUS Authenticate(const Bytes& Path, Bytes Image = ServedImage()) {
    return Security2->FileAuthentication(Security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()),
                                         Image.data(), Image.size(), FALSE);
  }
  // Admitted before End-of-DXE: the image counts as platform firmware.
  bool Firmware(const Bytes& Path, const Bytes& Image = ServedImage()) {
    const EFI_STATUS Status = Authenticate(Path, Image);
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_ACCESS_DENIED) << std::hex << Status;
    return Status == EFI_SUCCESS;
  }
  bool FileTrusted(const EFI_GUID& Volume) {
    return Firmware(DevicePathBuilder().FvVolume(Volume).FvFile(FILE).Build());
  }
  static Bytes MemMap(uint64_t Start) { return DevicePathBuilder().MemoryMapped(11, Start, Start + 0xFFF).Build(); }
  static Bytes MemMapFile(uint64_t Start) {
    return DevicePathBuilder().MemoryMapped(11, Start, Start + 0xFFF).FvFile(FILE).Build();
  }
  // Pci(0,Device)/Offset(First, Last).
  static Bytes RomPath(uint8_t Device, uint64_t First, uint64_t Last) {
    uint8_t Range[20] = {};
    std::memcpy(Range + 4, &First, 8);
    std::memcpy(Range + 12, &Last, 8);
    return DevicePathBuilder().Pci(0, Device).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Range).Build();
  }
  static Bytes Other(Bytes Image) {
    Image.back() ^= 0x01;
    return Image;
  }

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

// A region holds Base <= A < Base + Size. With an untrusted region right behind the trusted
// range, a volume at the first byte of the untrusted one is not trusted; at the trusted range's
// last byte it is. A trusted record of size 0 holds nothing, so the untrusted region at the same
// base decides.
TEST_F(Trust, ByAddressEndsAtTheRegionsLastByte) {
  Start();
  Volume(MemMap(NEXT_BASE - 1)).Install();
  Volume(MemMap(NEXT_BASE)).Install();
  Volume(MemMap(EMPTY_BASE)).Install();
  EXPECT_TRUE(Firmware(MemMapFile(NEXT_BASE - 1))) << "the trusted range's last byte";
  EXPECT_FALSE(Firmware(MemMapFile(NEXT_BASE))) << "one past it: the untrusted region's first byte";
  EXPECT_FALSE(Firmware(MemMapFile(EMPTY_BASE))) << "a trusted record of size 0 at the untrusted region's base";
}

// Nothing a volume was extracted from may be untrusted: a trusted name nested in an untrusted
// volume (by path or by parent handle) is not trusted, and neither is a trusted region under a
// parent that is not trusted. An untrusted name under a trusted volume is not trusted either.
// The controls have a whole ancestry that is trusted.
TEST_F(Trust, EveryVolumeAVolumeWasExtractedFromIsTrusted) {
  host::FirmwareVolume& Good = Volume(TRUSTED);
  Good.Install();
  host::FirmwareVolume& Bad = Volume(UNTRUSTED);
  Bad.Install();
  host::FirmwareVolume& Unjudged = Volume(Name(33));  // in no region, no parent, no HOB
  Unjudged.Install();
  Start();
  auto Nested = [](std::initializer_list<EFI_GUID> Names) {
    DevicePathBuilder Path;
    for (const EFI_GUID& N : Names) Path.FvVolume(N);
    return Path;
  };
  auto NestedFile = [&](std::initializer_list<EFI_GUID> Names) { return Nested(Names).FvFile(FILE).Build(); };
  Volume(Nested({UNTRUSTED, TRUSTED}).Build()).Install();
  Volume(Nested({TRUSTED, Name(31)}).Build()).Install();
  Volume(Nested({TRUSTED, UNTRUSTED}).Build()).Install();
  Volume(Nested({TRUSTED, Name(32)}).Build()).Install();
  EXPECT_FALSE(Firmware(NestedFile({UNTRUSTED, TRUSTED}))) << "a trusted name in an untrusted volume, by path";
  EXPECT_TRUE(Firmware(NestedFile({TRUSTED, Name(31)}))) << "control: an unlisted name in a trusted volume";
  EXPECT_FALSE(Firmware(NestedFile({TRUSTED, UNTRUSTED}))) << "an untrusted name under a trusted volume";
  EXPECT_TRUE(Firmware(NestedFile({TRUSTED, Name(32)}))) << "control: the same nesting with an unlisted name";

  // By parent handle: volumes in the trusted address range.
  Volume(MemMap(TRUSTED_BASE + 0x10000), Bad.Handle()).Install();
  Volume(MemMap(TRUSTED_BASE + 0x20000), Unjudged.Handle()).Install();
  Volume(MemMap(TRUSTED_BASE + 0x30000), Good.Handle()).Install();
  EXPECT_FALSE(Firmware(MemMapFile(TRUSTED_BASE + 0x10000))) << "a trusted region whose parent is untrusted";
  EXPECT_FALSE(Firmware(MemMapFile(TRUSTED_BASE + 0x20000))) << "a trusted region whose parent is not trusted";
  EXPECT_TRUE(Firmware(MemMapFile(TRUSTED_BASE + 0x30000))) << "control: a trusted region under a trusted parent";
}

// The presented bytes must be what the named source serves: the volume's PE32 section of that
// file, the embedded device's ROM range. A path alone vouches for nothing.
TEST_F(Trust, FirmwareIsOnlyWhatItsSourceServes) {
  Start();
  host::FirmwareVolume& Held = Volume(Name(34));
  Held.Install();
  const Bytes Served = ServedImage();
  const Bytes File = DevicePathBuilder().FvVolume(TRUSTED).FvFile(FILE).Build();
  Volume(TRUSTED).Install();
  EXPECT_TRUE(Firmware(File)) << "control: the bytes the trusted volume really serves";
  EXPECT_FALSE(Firmware(File, Other(Served))) << "other bytes than the file it holds";
  EXPECT_FALSE(Firmware(File, Bytes(Served.begin(), Served.end() - 1))) << "the file cut by one byte";
  EXPECT_FALSE(Firmware(DevicePathBuilder().FvVolume(TRUSTED).FvFile(Name(51)).Build()))
      << "a file the volume does not hold";

  host::PciDevice Embedded(Platform, DevicePathBuilder().Pci(0, 1).Build(), EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  host::PciDevice Romless(Platform, DevicePathBuilder().Pci(0, 2).Build(), EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  Bytes Rom(0x100, 0xEE);
  std::copy(Served.begin(), Served.end(), Rom.begin() + 0x40);
  Embedded.SetRom(Rom);
  EXPECT_TRUE(Firmware(RomPath(1, 0x40, 0x40 + Served.size() - 1))) << "control: the ROM range holding the image";
  EXPECT_FALSE(Firmware(RomPath(1, 0x40, 0x40 + Served.size() - 1), Other(Served))) << "other bytes";
  EXPECT_FALSE(Firmware(RomPath(1, 0x41, 0x40 + Served.size()))) << "a range that does not hold them";
  EXPECT_FALSE(Firmware(RomPath(1, 0xC1, 0x100))) << "a range past the ROM's end";
  EXPECT_FALSE(Firmware(RomPath(2, 0, Served.size() - 1))) << "an embedded device without a ROM";
  EXPECT_TRUE(Held.CallCount("ReadSection") == 0) << "only the volume the path names is read";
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
// value to the next volume. A recorded volume stays trusted only while its handle carries the
// volume interface it had when judged: the volume that comes back on the value is judged again,
// and one named in an untrusted region is not firmware. A trusted one on the same value is.
TEST_F(Trust, HandleOfARemovedTrustedVolumeIsJudgedAgainWhenAnotherVolumeReusesIt) {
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
  EXPECT_FALSE(FileTrusted(UNTRUSTED)) << "the recorded handle value alone trusts nothing";

  Second.Remove();
  host::FirmwareVolume& Third = Volume(TRUSTED);
  ASSERT_EQ(Third.Handle(), Value);
  Third.Install();
  EXPECT_TRUE(FileTrusted(TRUSTED)) << "control: a trusted volume on the same value, judged on arrival";

  // After ReadyToBoot nothing is judged: a volume back on a recorded value is not trusted.
  Third.Remove();
  EXPECT_EQ(Platform.SignalEventGroup(EFI_EVENT_GROUP_READY_TO_BOOT), 1u);
  host::FirmwareVolume& Late = Volume(TRUSTED);
  ASSERT_EQ(Late.Handle(), Value);
  Late.Install();
  EXPECT_FALSE(FileTrusted(TRUSTED));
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
  uint8_t Range[20] = {};
  Range[12] = static_cast<uint8_t>(ServedImage().size() - 1);  // Offset(0, 63): the whole ROM
  host::PciDevice Networked(Platform,
                            DevicePathBuilder().Pci(0, 5).Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac).Build(),
                            EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  host::PciDevice Controlled(
      Platform, DevicePathBuilder().Pci(0, 6).Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Controller).Build(),
      EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM);
  Controlled.SetRom(ServedImage());
  Networked.SetRom(ServedImage());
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
  Embedded.SetRom(ServedImage());
  Card.SetRom(ServedImage());
  host::BlockDevice Disk(Platform, {DevicePathBuilder().Pci(0, 3).Build(), true, true, false});
  host::LoadFileDevice Load(Platform, DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA).Build());
  uint8_t Range[20] = {};
  Range[12] = static_cast<uint8_t>(ServedImage().size() - 1);  // Offset(0, 63): the whole ROM
  EXPECT_TRUE(
      Firmware(DevicePathBuilder().Pci(0, 1).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Range).Build()));
  EXPECT_FALSE(
      Firmware(DevicePathBuilder().Pci(0, 2).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Range).Build()));
  // A memory-mapped node right behind the device's path names its ROM by address.
  const uint64_t Rom = reinterpret_cast<uint64_t>(Embedded.RomImage());
  EXPECT_TRUE(Firmware(DevicePathBuilder().Pci(0, 1).MemoryMapped(11, Rom, Rom + ServedImage().size() - 1).Build()));
  EXPECT_FALSE(Firmware(DevicePathBuilder().Pci(0, 1).MemoryMapped(11, 0xC0000, 0xDFFFF).Build()))
      << "a range the ROM does not lie in";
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
