/*
 * Builds a simulated platform and checks what ClassifyImageOrigin says about where an image came
 * from, given its device path and its bytes. SetUp installs a region list, starts volume tracking
 * and then adds firmware volumes, PCI devices, block devices and a load-file device, with the
 * volumes and working ROMs serving the same Image. Tests build paths node by node, and Classify
 * presents them with that Image or with altered bytes, so path, device and content can each be
 * varied alone. Several tests change a device in place and ask again, or count its calls to tell a
 * fresh read from an answer kept in an open origin scope.
 */
#include <cstring>
#include <string>

#include "OriginTestSupport.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/PciIo.h"
#include "host/devices/BlockDevice.h"
#include "host/devices/LoadFileDevice.h"
#include "host/devices/PciDevice.h"
#include "origin/ImageOrigin.h"
#include "origin/RegionList.h"
#include "origin/VolumeTracking.h"
#include "support/VolumeFakes.h"

namespace origintest {
namespace {

using host::Bytes;
using host::DevicePathBuilder;

const EFI_GUID TRUSTED = Name(1);
const EFI_GUID UNTRUSTED = Name(2);
const EFI_GUID NESTED = Name(3);
const EFI_GUID INNERMOST = Name(4);
const EFI_GUID FILE = Name(10);
const EFI_GUID OTHER_VENDOR = Name(11);
// Start of the address range that SetUp lists as trusted. It is 0x100000 bytes long, and volumes
// mapped by address must lie inside it to count as trusted.
constexpr uint64_t TRUSTED_BASE = 0xFF000000;
// The bytes every source serves: FILE's PE32 section in each volume, the embedded ROM (whose
// offset node names all of it).
constexpr size_t IMAGE_SIZE = 0x10000;
Bytes ServedImage() {
  Bytes Image(IMAGE_SIZE);
  // Neighbouring bytes differ, so content shifted by one is noticed. The pattern repeats every 256
  // bytes, so a shift by a multiple of 256 would mostly go unseen and is no use as a test case.
  for (size_t I = 0; I < Image.size(); I++) Image[I] = static_cast<uint8_t>(I * 7 + 1);
  Image[0] = 'M';
  Image[1] = 'Z';
  return Image;
}

DevicePathBuilder PciRoot() {
  const uint8_t Hid[] = {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0};  // PNP0A03, UID 0
  return DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, Hid);
}
// SetUp puts the embedded ROM at device 1, the plugged-in card at 2, the device whose Attributes
// call fails at 3 and the block devices behind 4. Tests use other numbers for places where SetUp
// installed nothing.
DevicePathBuilder Pci(uint8_t Device) { return PciRoot().Pci(0, Device); }
// Appends to the caller's builder and returns that same builder, so callers need a named variable
// that outlives the chain. The node data is 4 reserved bytes, an 8-byte first offset and an 8-byte
// last offset. The last offset is inclusive: 0xFFFF names all IMAGE_SIZE bytes.
DevicePathBuilder& Offset(DevicePathBuilder& Path) {
  const uint8_t Range[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  return Path.Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Range);
}
// The data is a 32-byte address field, of which six bytes are used here, and one byte for the
// interface type.
DevicePathBuilder& Mac(DevicePathBuilder& Path) {
  const uint8_t Address[33] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  return Path.Node(MESSAGING_DEVICE_PATH, 0x0B, Address);
}
// The data is three 16-bit little-endian fields: the port, the port multiplier (0xFFFF for a
// direct connection) and the logical unit.
DevicePathBuilder& Sata(DevicePathBuilder& Path, uint8_t Port) {
  const uint8_t Fields[6] = {Port, 0, 0xFF, 0xFF, 0, 0};
  return Path.Node(MESSAGING_DEVICE_PATH, 0x12, Fields);
}

// One path, presented with the fixture's Image, and the origin expected for it.
struct Row {
  const char* What;
  Bytes Path;
  IMAGE_ORIGIN Expected;
};

class ImageOriginTest : public OriginTest {
 protected:
  // The order matters: the region list is installed and loaded before tracking starts, and volumes
  // are installed only once tracking runs.
  void SetUp() override {
    // The first record lets TRUSTED be recognised by name. The second covers addresses from
    // TRUSTED_BASE, for volumes whose path holds a memory range instead of a name. UNTRUSTED,
    // NESTED and INNERMOST are not listed.
    Table = host::RegionBlock({host::RegionRecord(TRUSTED, 0x1000, 0x100, REGION_ATTR_TRUSTED),
                               host::RegionRecord(Name(90), TRUSTED_BASE, 0x100000, REGION_ATTR_TRUSTED)});
    // The platform receives a pointer into Table, which is a member so that the bytes outlast
    // SetUp.
    Platform.InstallConfigurationTable(REGION_LIST_GUID, Table.data());
    Attach();
    LoadFirmwareRegionList();
    ASSERT_EQ(StartVolumeTracking(), EFI_SUCCESS);

    TrustedVolume = &AddVolume(TRUSTED);
    Serve(*TrustedVolume).Install();
    Serve(AddVolume(UNTRUSTED)).Install();
    // NESTED has no region record of its own. Its trust can come only from the volume that
    // contains it, given both by the parent handle and by the leading TRUSTED node of its path.
    host::FirmwareVolume::Options Nested;
    Nested.DevicePath = DevicePathBuilder().FvVolume(TRUSTED).FvVolume(NESTED).Build();
    Nested.ParentHandle = TrustedVolume->Handle();
    host::FirmwareVolume& NestedVolume = AddVolume(Nested);
    Serve(NestedVolume).Install();
    // One level deeper: trust has to pass from TRUSTED through NESTED to this volume.
    host::FirmwareVolume::Options Innermost;
    Innermost.DevicePath = DevicePathBuilder().FvVolume(TRUSTED).FvVolume(NESTED).FvVolume(INNERMOST).Build();
    Innermost.ParentHandle = NestedVolume.Handle();
    Serve(AddVolume(Innermost)).Install();
    host::FirmwareVolume::Options Mapped;
    // Memory type 11 is memory-mapped I/O. The end address is inclusive, so the volume spans
    // 0x10000 bytes.
    Mapped.DevicePath = DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE, TRUSTED_BASE + 0xFFFF).Build();
    Serve(AddVolume(Mapped)).Install();

    // Further attribute bits are set beside the embedded ROM bit, so a comparison of the whole
    // value with that bit would fail.
    Embedded = std::make_unique<host::PciDevice>(Platform, Pci(1).Build(), EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | 0x7);
    Embedded->SetRom(Image);
    // EMBEDDED_DEVICE is a different bit from EMBEDDED_ROM and must not make the ROM firmware.
    Plugged = std::make_unique<host::PciDevice>(Platform, Pci(2).Build(), EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE);
    Plugged->SetRom(Image);
    // The embedded ROM bit is present, but the Attributes call returns an error, so the bit must
    // not be believed.
    Broken = std::make_unique<host::PciDevice>(Platform, Pci(3).Build(), EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM,
                                               EFI_DEVICE_ERROR);

    // Sata appends to the builder it is given, so each device needs its own copy of the controller
    // path.
    DevicePathBuilder R = Pci(4), F = Pci(4), Io2 = Pci(4), Io2F = Pci(4);
    // The three flags after the path say whether the media is removable, whether the first block
    // protocol is offered and whether the second-generation one is.
    Removable = std::make_unique<host::BlockDevice>(Platform,
                                                    host::BlockDevice::Options{Sata(R, 0).Build(), true, true, false});
    Fixed = std::make_unique<host::BlockDevice>(Platform,
                                                host::BlockDevice::Options{Sata(F, 1).Build(), false, true, false});
    Io2Only = std::make_unique<host::BlockDevice>(Platform,
                                                  host::BlockDevice::Options{Sata(Io2, 2).Build(), true, false, true});
    Io2OnlyFixed = std::make_unique<host::BlockDevice>(
        Platform, host::BlockDevice::Options{Sata(Io2F, 3).Build(), false, false, true});

    LoadFile = std::make_unique<host::LoadFileDevice>(
        Platform, DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA_GUID).Build());
  }

  // Adds the common file before Install is called and returns the volume so that the calls can be
  // chained.
  host::FirmwareVolume& Serve(host::FirmwareVolume& Volume) {
    Volume.AddSection(FILE, EFI_SECTION_PE32, Image);
    return Volume;
  }
  // Presents the bytes the sources serve, or Presented when given.
  IMAGE_ORIGIN Classify(const Bytes& Path, const Bytes* Presented = nullptr) {
    // From here on the name Bytes means this variable and hides the type.
    const Bytes& Bytes = Presented != nullptr ? *Presented : Image;
    return ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()), Bytes.data(),
                               Bytes.size());
  }
  // The embedded ROM's address range as a memory-mapped node names it.
  uint64_t RomAddress() const { return reinterpret_cast<uint64_t>(Embedded->RomImage()); }

  // Rows are checked with EXPECT, so one failure does not hide those after it.
  void Check(const std::vector<Row>& Rows) {
    for (const Row& R : Rows) EXPECT_EQ(Classify(R.Path), R.Expected) << R.What;
  }

  Bytes Table;
  // Initialised with the fixture object, before SetUp hands it to the sources.
  const Bytes Image = ServedImage();
  host::FirmwareVolume* TrustedVolume = nullptr;
  std::unique_ptr<host::PciDevice> Embedded, Plugged, Broken;
  std::unique_ptr<host::BlockDevice> Removable, Fixed, Io2Only, Io2OnlyFixed;
  std::unique_ptr<host::LoadFileDevice> LoadFile;
};

TEST_F(ImageOriginTest, FirmwareVolumeFiles) {
  auto Fv = [](const EFI_GUID& V) { return DevicePathBuilder().FvVolume(V); };
  // Trust needs three things at once: an installed volume whose path covers the start of the image
  // path, trust in that volume, and a file node directly followed by the End node. With the
  // unknown Name(78), only TRUSTED's path matches, so a volume node is left where the file node
  // should be. In the row that begins with Pci(1), TRUSTED's own path does not match the start of
  // the image path, so no volume is found.
  const std::vector<Row> Rows = {
      {"file in a trusted volume", Fv(TRUSTED).FvFile(FILE).Build(), ORIGIN_FIRMWARE},
      {"file in an untrusted volume", Fv(UNTRUSTED).FvFile(FILE).Build(), ORIGIN_NONE},
      {"file in a volume nobody installed", Fv(Name(77)).FvFile(FILE).Build(), ORIGIN_NONE},
      {"file node not followed by End", Fv(TRUSTED).FvFile(FILE).FilePath(u"\\x.efi").Build(), ORIGIN_NONE},
      {"a second instance after a trusted file",
       Fv(TRUSTED).FvFile(FILE).EndInstance().FvVolume(TRUSTED).FvFile(FILE).Build(), ORIGIN_NONE},
      {"an End Instance node before the volume node",
       DevicePathBuilder().EndInstance().FvVolume(TRUSTED).FvFile(FILE).Build(), ORIGIN_NONE},
      {"a node without a classifier before the volume node no volume's path covers",
       Pci(1).FvVolume(TRUSTED).FvFile(FILE).Build(), ORIGIN_NONE},
      {"volume without a file", Fv(TRUSTED).Build(), ORIGIN_NONE},
      {"file in a nested trusted volume", Fv(TRUSTED).FvVolume(NESTED).FvFile(FILE).Build(), ORIGIN_FIRMWARE},
      {"file two volumes deep: every further volume node is skipped",
       Fv(TRUSTED).FvVolume(NESTED).FvVolume(INNERMOST).FvFile(FILE).Build(), ORIGIN_FIRMWARE},
      {"extra volume node that no handle's path covers", Fv(TRUSTED).FvVolume(Name(78)).FvFile(FILE).Build(),
       ORIGIN_NONE},
      {"memory-mapped trusted volume",
       DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE, TRUSTED_BASE + 0xFFFF).FvFile(FILE).Build(), ORIGIN_FIRMWARE},
      {"memory-mapped range nobody installed",
       DevicePathBuilder().MemoryMapped(11, 0x5000, 0x5FFF).FvFile(FILE).Build(), ORIGIN_NONE},
  };
  Check(Rows);
}

TEST_F(ImageOriginTest, PciDeviceRoms) {
  auto Rom = [](uint8_t Device) {
    DevicePathBuilder Path = Pci(Device);
    return Offset(Path).Build();
  };
  DevicePathBuilder Trailing = Pci(1);
  Offset(Trailing).FvFile(FILE);
  const uint8_t Controller[4] = {};
  DevicePathBuilder Deeper = Pci(1);
  // The device's path covers only Pci(1), so what remains starts with the controller node and not
  // with the range node.
  Offset(Deeper.Node(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, Controller));
  const std::vector<Row> Rows = {
      {"embedded ROM", Rom(1), ORIGIN_FIRMWARE},
      {"ROM of a plugged-in card", Rom(2), ORIGIN_OPTION_ROM},
      {"Attributes call fails", Rom(3), ORIGIN_NONE},
      {"no PCI device there", Rom(9), ORIGIN_NONE},
      {"offset node not followed by End", Trailing.Build(), ORIGIN_NONE},
      {"offset node deeper than the device's own path", Deeper.Build(), ORIGIN_NONE},
      {"memory-mapped node behind an embedded device naming its ROM",
       Pci(1).MemoryMapped(11, RomAddress(), RomAddress() + IMAGE_SIZE - 1).Build(), ORIGIN_FIRMWARE},
      {"memory-mapped node behind a plugged-in card", Pci(2).MemoryMapped(11, 0xC0000, 0xDFFFF).Build(),
       ORIGIN_OPTION_ROM},
  };
  Check(Rows);
  // Four rows lead to the embedded device, but only two reach its attributes. The path with a
  // trailing node and the one with the deeper range node are refused before the device is asked.
  EXPECT_EQ(Embedded->Calls(), (std::vector<std::string>{"Attributes(Get)", "Attributes(Get)"}));
}

// An embedded device's ROM is firmware only for the bytes its ROM holds in the range the path
// names; any other bytes are judged as an option ROM.
TEST_F(ImageOriginTest, EmbeddedRomVouchesOnlyForItsOwnBytes) {
  // Both offsets are inclusive. They go after the 4 reserved bytes, as in Offset.
  auto Range = [](uint64_t First, uint64_t Last) {
    uint8_t Fields[20] = {};
    std::memcpy(Fields + 4, &First, 8);
    std::memcpy(Fields + 12, &Last, 8);
    return Pci(1).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Fields).Build();
  };
  Bytes Other = Image;
  // The length stays the same and one bit of the last byte changes, so only a comparison that runs
  // to the end notices.
  Other[IMAGE_SIZE - 1] ^= 0x01;
  const Bytes Shorter(Image.begin(), Image.end() - 1);
  const Bytes Tail(Image.begin() + 0x100, Image.end());
  const Bytes One(Image.begin() + IMAGE_SIZE - 1, Image.end());
  const Bytes First(Image.begin(), Image.begin() + 1);
  // Bytes 1 to 0xFFFF of the ROM plus one zero give 0x10000 bytes, exactly the length that the
  // range from 1 to IMAGE_SIZE names. The length check therefore cannot refuse the case, and the
  // ROM's bound has to.
  Bytes PastEnd(Image.begin() + 1, Image.end());
  PastEnd.push_back(0);
  const uint64_t Rom = RomAddress();
  struct Case {
    const char* What;
    Bytes Path;
    const Bytes* Presented;
    IMAGE_ORIGIN Expected;
  };
  // A match needs a range inside the ROM, a presented length equal to last - first + 1, and equal
  // bytes. From 0x100 to 0xFFFF that is 0xFF00 bytes, the size of Tail. The shifted range 0xFF to
  // 0xFFFE has the same length and fails on content alone. In the reversed range, last - first
  // would wrap around in unsigned arithmetic. Failing any of these gives option ROM, not no
  // origin, since the path still leads to a PCI device.
  const Case Cases[] = {
      {"the whole ROM", Range(0, IMAGE_SIZE - 1), &Image, ORIGIN_FIRMWARE},
      {"its last byte differs", Range(0, IMAGE_SIZE - 1), &Other, ORIGIN_OPTION_ROM},
      {"one byte short of the range", Range(0, IMAGE_SIZE - 1), &Shorter, ORIGIN_OPTION_ROM},
      {"a range inside the ROM with its bytes", Range(0x100, IMAGE_SIZE - 1), &Tail, ORIGIN_FIRMWARE},
      {"the ROM's last byte alone", Range(IMAGE_SIZE - 1, IMAGE_SIZE - 1), &One, ORIGIN_FIRMWARE},
      {"a range one past the ROM", Range(0x100, IMAGE_SIZE), &Tail, ORIGIN_OPTION_ROM},
      // Equal to the ROM up to its end: only a read past the ROM could compare the last byte.
      {"a range running one byte past the ROM", Range(1, IMAGE_SIZE), &PastEnd, ORIGIN_OPTION_ROM},
      {"a range ending before it starts", Range(IMAGE_SIZE - 1, 0), &One, ORIGIN_OPTION_ROM},
      {"the same bytes shifted by one", Range(0xFF, IMAGE_SIZE - 2), &Tail, ORIGIN_OPTION_ROM},
      {"by address: the ROM's first byte", Pci(1).MemoryMapped(11, Rom, Rom).Build(), &First, ORIGIN_FIRMWARE},
      {"by address: the ROM's last byte", Pci(1).MemoryMapped(11, Rom + IMAGE_SIZE - 1, Rom + IMAGE_SIZE - 1).Build(),
       &One, ORIGIN_FIRMWARE},
      {"by address: one before the ROM", Pci(1).MemoryMapped(11, Rom - 1, Rom + IMAGE_SIZE - 2).Build(), &Image,
       ORIGIN_OPTION_ROM},
      {"by address: past the ROM", Pci(1).MemoryMapped(11, Rom + 0x100, Rom + IMAGE_SIZE).Build(), &Tail,
       ORIGIN_OPTION_ROM},
  };
  for (const Case& C : Cases) EXPECT_EQ(Classify(C.Path, C.Presented), C.Expected) << C.What;
  // A range node cut after its first field names no range, not the range [0, 0].
  const uint8_t FirstOnly[12] = {};
  // Only the ROM's first byte is presented. If the absent second field were taken as 0, the range
  // [0, 0] would match it and the answer would be firmware. The whole node below is the control
  // that does match.
  EXPECT_EQ(Classify(Pci(1).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, FirstOnly).Build(), &First),
            ORIGIN_OPTION_ROM)
      << "a range node of 16 bytes";
  ASSERT_EQ(Classify(Range(0, 0), &First), ORIGIN_FIRMWARE) << "the same byte named by a whole node";
  const Bytes Whole = Range(0, IMAGE_SIZE - 1);
  EXPECT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Whole.data()), nullptr, 0),
            ORIGIN_OPTION_ROM)
      << "a path without bytes shows nothing";
  EXPECT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Whole.data()), nullptr, IMAGE_SIZE),
            ORIGIN_OPTION_ROM)
      << "a size without bytes shows nothing either";
  // The path and the presented bytes stay as they were, so the change comes from the missing ROM
  // alone.
  Embedded->SetRom({});
  EXPECT_EQ(Classify(Whole), ORIGIN_OPTION_ROM) << "an embedded device without a ROM";
}

// A file of a trusted volume is firmware only for the bytes of its PE32 section, read through
// the volume; other bytes on the same path are not firmware.
TEST_F(ImageOriginTest, FirmwareVolumeFileVouchesOnlyForItsSection) {
  const Bytes Path = DevicePathBuilder().FvVolume(TRUSTED).FvFile(FILE).Build();
  Bytes Other = Image;
  Other[IMAGE_SIZE - 1] ^= 0x01;
  Bytes Longer = Image;
  Longer.push_back(0);
  const Bytes Shorter(Image.begin(), Image.end() - 1);
  // Marks the point from which allocations are counted, so buffers from SetUp do not enter the
  // checks below.
  const size_t Mark = Platform.AllocationsMade();
  EXPECT_EQ(Classify(Path), ORIGIN_FIRMWARE);
  EXPECT_EQ(Classify(Path, &Other), ORIGIN_NONE) << "its last byte differs";
  EXPECT_EQ(Classify(Path, &Longer), ORIGIN_NONE) << "one byte more";
  EXPECT_EQ(Classify(Path, &Shorter), ORIGIN_NONE) << "one byte less";
  EXPECT_EQ(Classify(DevicePathBuilder().FvVolume(TRUSTED).FvFile(Name(12)).Build()), ORIGIN_NONE)
      << "a file the volume does not hold";
  EXPECT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()), nullptr, 0),
            ORIGIN_NONE)
      << "a path without bytes";
  // Four calls present bytes for FILE and one asks for Name(12), which makes five. The call with a
  // null buffer and size 0 is refused without a read.
  EXPECT_EQ(TrustedVolume->CallCount("ReadSection"), 5u)
      << "read once for each classification with bytes, the missing file's included";
  EXPECT_GE(Platform.AllocationsMade() - Mark, 4u) << "the four sections found";
  EXPECT_TRUE(Platform.LiveBuffersSince(Mark).empty()) << "every section read is freed";

  // A section of another type holding the same bytes does not count; a failing read that
  // leaves its outputs written is neither trusted nor freed.
  auto Mapped = [](uint64_t Start) {
    // Starts of 0x20000 and 0x30000 keep these volumes inside the trusted range and clear of the
    // one SetUp maps at its base.
    return DevicePathBuilder().MemoryMapped(11, TRUSTED_BASE + Start, TRUSTED_BASE + Start + 0xFFFF);
  };
  host::FirmwareVolume::Options TeSettings;
  TeSettings.DevicePath = Mapped(0x20000).Build();
  host::FirmwareVolume& TeOnly = AddVolume(TeSettings);
  TeOnly.AddSection(FILE, EFI_SECTION_TE, Image);
  TeOnly.Install();
  EXPECT_EQ(Classify(Mapped(0x20000).FvFile(FILE).Build()), ORIGIN_NONE);
  host::FirmwareVolume::Options FailingSettings;
  FailingSettings.DevicePath = Mapped(0x30000).Build();
  FailingSettings.StaleOutputsOnFailure = true;
  host::FirmwareVolume& Failing = AddVolume(FailingSettings);
  Serve(Failing).Install();
  // The control: this volume does vouch for the file while reads work, so the refusal below comes
  // from the failed read.
  EXPECT_EQ(Classify(Mapped(0x30000).FvFile(FILE).Build()), ORIGIN_FIRMWARE);
  Failing.FailReadSection(EFI_DEVICE_ERROR);
  EXPECT_EQ(Classify(Mapped(0x30000).FvFile(FILE).Build()), ORIGIN_NONE);
  // After the failed read its outputs still hold values. Passing that leftover pointer to the free
  // routine would be counted here.
  EXPECT_EQ(Platform.FreeErrors(), 0u);
}

// Within one request the first answer is given again without reading the volume again; a new
// request reads it afresh, so bytes changed in the same buffer are judged anew.
TEST_F(ImageOriginTest, OneRequestReadsTheSourceOnce) {
  const Bytes Path = DevicePathBuilder().FvVolume(TRUSTED).FvFile(FILE).Build();
  // A private copy, because the test later changes the bytes while the address and size stay the
  // same.
  Bytes Buffer = Image;
  OpenOriginScope();
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_FIRMWARE);
  // Scopes nest. The inner close below must not end the request, so the question after it is still
  // answered from the first reading.
  OpenOriginScope();
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_FIRMWARE);
  CloseOriginScope();
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_FIRMWARE);
  // Three questions, one read: the second and third take the kept answer.
  EXPECT_EQ(TrustedVolume->CallCount("ReadSection"), 1u);
  const Bytes Shorter(Image.begin(), Image.end() - 1);
  EXPECT_EQ(Classify(Path, &Shorter), ORIGIN_NONE) << "another buffer in the same request is judged on its own";
  EXPECT_EQ(Classify(DevicePathBuilder().FvVolume(UNTRUSTED).FvFile(FILE).Build(), &Buffer), ORIGIN_NONE)
      << "the same buffer on another path";
  Bytes OtherBuffer = Image;
  OtherBuffer[0] ^= 0xFF;
  EXPECT_EQ(Classify(Path, &OtherBuffer), ORIGIN_NONE) << "another buffer of the same size";
  // Same address but one byte less, so the size must be part of what identifies a kept answer,
  // along with the path and the address.
  EXPECT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data()), Buffer.data(),
                                Buffer.size() - 1),
            ORIGIN_NONE)
      << "the same buffer with another size";
  // Closes the outermost scope, which drops the kept answer.
  CloseOriginScope();
  Buffer[0] ^= 0xFF;
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_NONE) << "the next request reads the volume again";
  // The first answer took one read. The shorter buffer, the other buffer and the smaller size took
  // one each, and the question after the close makes five. The UNTRUSTED path never reaches this
  // volume.
  EXPECT_EQ(TrustedVolume->CallCount("ReadSection"), 5u);
}

// Only the first answer inside a request is kept: a later image of the same request does not
// displace it.
TEST_F(ImageOriginTest, ALaterImageDoesNotDisplaceTheFirstAnswerOfARequest) {
  const Bytes Path = DevicePathBuilder().FvVolume(TRUSTED).FvFile(FILE).Build();
  Bytes Buffer = Image;
  const Bytes Elsewhere = DevicePathBuilder().FvVolume(UNTRUSTED).FvFile(FILE).Build();
  OpenOriginScope();
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_FIRMWARE);
  // Another path inside the same scope gets its own answer but does not take the place of the kept
  // one.
  EXPECT_EQ(Classify(Elsewhere, &Buffer), ORIGIN_NONE);
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_FIRMWARE);
  CloseOriginScope();
  EXPECT_EQ(TrustedVolume->CallCount("ReadSection"), 1u) << "the first answer was kept for the third question";
}

TEST_F(ImageOriginTest, FilesOnBlockDevices) {
  auto File = [](uint8_t Port) {
    DevicePathBuilder Path = Pci(4);
    return Sata(Path, Port).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  };
  // The range node comes before the file node, so the PCI classifier is chosen. No PCI device is
  // installed at Pci(4), it finds no origin, and that result is final: the walk does not go on to
  // the file node, which by itself would give removable.
  DevicePathBuilder OffsetFirst = Pci(4);
  Offset(Sata(OffsetFirst, 0)).FilePath(u"\\a.efi");
  const std::vector<Row> Rows = {
      {"removable media", File(0), ORIGIN_REMOVABLE},
      {"fixed media", File(1), ORIGIN_FIXED},
      {"only the second-generation block protocol", File(2), ORIGIN_REMOVABLE},
      {"only the second-generation block protocol, fixed media", File(3), ORIGIN_FIXED},
      {"no block device on the path", File(7), ORIGIN_NONE},
      {"an offset node matches first and fails: the file node is never examined", OffsetFirst.Build(), ORIGIN_NONE},
  };
  Check(Rows);
  // The device and its path stay the same and only the media record changes, so an answer
  // remembered from the rows above would show as fixed.
  Fixed->Media().RemovableMedia = TRUE;
  EXPECT_EQ(Classify(File(1)), ORIGIN_REMOVABLE) << "the media record is read at each request";
  Io2OnlyFixed->Media().RemovableMedia = TRUE;
  EXPECT_EQ(Classify(File(3)), ORIGIN_REMOVABLE) << "the second-generation media record too";
}

TEST_F(ImageOriginTest, NetworkAndFirmwareLoadFile) {
  // No device is installed at Pci(6), so the MAC node decides by itself. The trusted file behind
  // it does not turn the result into firmware.
  DevicePathBuilder Network = Pci(6);
  Mac(Network).FvVolume(TRUSTED).FvFile(FILE);
  DevicePathBuilder AfterInstance = DevicePathBuilder().EndInstance();
  Mac(AfterInstance);
  auto Vendor = [](const EFI_GUID& G, std::span<const uint8_t> Data = {}) {
    return DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, G, Data);
  };
  const uint8_t FourBytes[4] = {};
  // Load-file devices on the refused paths too, so only the node itself refuses them.
  host::LoadFileDevice WithData(Platform, Vendor(FIRMWARE_VENDOR_MEDIA_GUID, FourBytes).Build());
  host::LoadFileDevice OtherVendor(Platform, Vendor(OTHER_VENDOR).Build());
  host::LoadFileDevice Behind(Platform, Pci(8).Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA_GUID).Build());
  EFI_GUID LookAlike = FIRMWARE_VENDOR_MEDIA_GUID;
  // Flips one bit in the last of the GUID's 16 bytes, so a comparison that stops early would
  // accept it.
  LookAlike.Data4[7] ^= 0x01;
  host::LoadFileDevice LookAlikeVendor(Platform, Vendor(LookAlike).Build());
  // After the firmware vendor node there may be nothing or exactly one firmware file, and then the
  // End node. The vendor node has to be the first node and carry no data after its GUID.
  const std::vector<Row> Rows = {
      {"MAC address node, whatever follows", Network.Build(), ORIGIN_REMOVABLE},
      {"an End Instance node is walked over", AfterInstance.Build(), ORIGIN_REMOVABLE},
      {"firmware load-file device", Vendor(FIRMWARE_VENDOR_MEDIA_GUID).Build(), ORIGIN_FIRMWARE},
      {"a firmware file on it", Vendor(FIRMWARE_VENDOR_MEDIA_GUID).FvFile(FILE).Build(), ORIGIN_FIRMWARE},
      {"two firmware files", Vendor(FIRMWARE_VENDOR_MEDIA_GUID).FvFile(FILE).FvFile(FILE).Build(), ORIGIN_NONE},
      {"a media node other than a firmware file", Vendor(FIRMWARE_VENDOR_MEDIA_GUID).FilePath(u"\\a").Build(),
       ORIGIN_NONE},
      {"a non-media node after it", Vendor(FIRMWARE_VENDOR_MEDIA_GUID).Pci(0, 1).Build(), ORIGIN_NONE},
      {"vendor node with four data bytes", Vendor(FIRMWARE_VENDOR_MEDIA_GUID, FourBytes).Build(), ORIGIN_NONE},
      {"another vendor GUID", Vendor(OTHER_VENDOR).Build(), ORIGIN_NONE},
      {"a vendor GUID differing in its last byte only", Vendor(LookAlike).Build(), ORIGIN_NONE},
      {"vendor node that is not the first node", Pci(8).Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA_GUID).Build(),
       ORIGIN_NONE},
  };
  Check(Rows);
  EXPECT_TRUE(LoadFile->Calls().empty()) << "the device is located, never read";
}

TEST_F(ImageOriginTest, VendorNodeOnlyCountsOnTheLoadFileDeviceItself) {
  const Bytes Path = DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA_GUID).FvFile(FILE).Build();
  ASSERT_EQ(Classify(Path), ORIGIN_FIRMWARE) << "on the load-file device whose path is the vendor node";
  // A load-file device whose own path runs on past the vendor node covers the whole image
  // path: the remaining path is then the End node, not the node after the vendor node.
  host::LoadFileDevice Deeper(Platform, Path);
  // Locating takes the longest matching path, so Deeper now wins over the fixture's load-file
  // device, which is still installed.
  EXPECT_EQ(Classify(Path), ORIGIN_NONE);
}

TEST_F(ImageOriginTest, EmptyAndMalformedPaths) {
  EXPECT_EQ(ClassifyImageOrigin(nullptr, Image.data(), Image.size()), ORIGIN_NONE);
  // Nodes gives the path without its End node, so the broken node can be appended straight after
  // the file.
  Bytes ZeroLengthLater = DevicePathBuilder().FvVolume(TRUSTED).FvFile(FILE).Nodes();
  ZeroLengthLater.insert(ZeroLengthLater.end(), {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00});
  // A node's length includes its 4-byte header, so 0 and 2 are both invalid. Stepping by 0 would
  // never leave the node, and stepping by 2 would land in the middle of its header.
  const std::vector<Row> Rows = {
      {"End only", DevicePathBuilder().Build(), ORIGIN_NONE},
      {"no node with a classifier", Pci(1).Build(), ORIGIN_NONE},
      {"first node Length 0", {0x01, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00}, ORIGIN_NONE},
      {"first node Length 2", {0x01, 0x01, 0x02, 0x00, 0x7F, 0xFF, 0x04, 0x00}, ORIGIN_NONE},
      {"a later node of Length 0 after a trusted file", ZeroLengthLater, ORIGIN_NONE},
  };
  Check(Rows);
}

TEST_F(ImageOriginTest, LocateProtocolOnPathMovesThePathOnlyOnSuccess) {
  // This local Image is a device path and hides the fixture's image bytes for the rest of the
  // test.
  Bytes Image = DevicePathBuilder().FvVolume(TRUSTED).FvFile(FILE).Build();
  const auto* Start = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Image.data());
  const EFI_DEVICE_PATH_PROTOCOL* Path = Start;
  EFI_HANDLE Handle = nullptr;
  EXPECT_EQ(LocateProtocolOnPath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Path, &Handle), TrustedVolume->Fv2Protocol());
  EXPECT_EQ(Handle, TrustedVolume->Handle());
  // A volume node is a 4-byte header and a 16-byte GUID, 20 bytes in all.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(Path), Image.data() + 20) << "just past FvVol(TRUSTED)";

  Path = Start;
  // An arbitrary value that no lookup should return, so that any write to the output on failure is
  // noticed.
  Handle = reinterpret_cast<EFI_HANDLE>(0x1234);
  EXPECT_EQ(LocateProtocolOnPath(&EFI_PCI_IO_PROTOCOL_GUID, &Path, &Handle), nullptr);
  EXPECT_EQ(Path, Start);
  EXPECT_EQ(Handle, reinterpret_cast<EFI_HANDLE>(0x1234));
  // The handle output is optional. Path can be used again without a reset because the failed
  // lookup left it at the start.
  EXPECT_EQ(LocateProtocolOnPath(&EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &Path, nullptr), TrustedVolume->Fv2Protocol());
}

TEST_F(ImageOriginTest, TableRowsInOrder) {
  // Type and subtype pairs in table order. The first is the firmware volume node, not the file
  // node: ClassifyFvFile is entered at the volume and has to look for the file behind it.
  const std::pair<uint8_t, uint8_t> Kinds[] = {{4, 7}, {1, 3}, {4, 8}, {4, 4}, {4, 3}, {3, 11}};
  size_t Count = 0;
  // The table ends at a row with a null classifier. The assertion inside the loop keeps Count
  // within Kinds if rows are added.
  for (const ORIGIN_CLASSIFIER* Row = OriginClassifierTable; Row->Classifier != nullptr; Row++, Count++) {
    ASSERT_LT(Count, 6u);
    EXPECT_EQ(Row->Type, Kinds[Count].first);
    EXPECT_EQ(Row->SubType, Kinds[Count].second);
  }
  EXPECT_EQ(Count, 6u);
  EXPECT_EQ(OriginClassifierTable[0].Classifier, ClassifyFvFile);
  EXPECT_EQ(OriginClassifierTable[1].Classifier, ClassifyMemoryMapped);
  EXPECT_EQ(OriginClassifierTable[2].Classifier, ClassifyPciRom);
  EXPECT_EQ(OriginClassifierTable[3].Classifier, ClassifyFilePath);
  EXPECT_EQ(OriginClassifierTable[4].Classifier, ClassifyVendorMedia);
  EXPECT_EQ(OriginClassifierTable[5].Classifier, ClassifyNetwork);
}

// Closing a scope that is not open leaves none open: no answer is kept across requests.
TEST_F(ImageOriginTest, ClosingAScopeThatIsNotOpenLeavesNoneOpen) {
  const Bytes Path = DevicePathBuilder().FvVolume(TRUSTED).FvFile(FILE).Build();
  Bytes Buffer = Image;
  // If open scopes were counted without a floor at zero, this call would unbalance the count and
  // the next open would not behave as the outermost one.
  CloseOriginScope();
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_FIRMWARE);
  Buffer[0] ^= 0xFF;
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_NONE) << "changed bytes in the same buffer are judged anew";
  // A second flip with the same mask restores the original byte.
  Buffer[0] ^= 0xFF;
  OpenOriginScope();
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_FIRMWARE);
  Buffer[0] ^= 0xFF;
  // A kept answer is found by path, address and size, not by content. A caller must therefore
  // leave a buffer unchanged for as long as its scope is open.
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_FIRMWARE) << "a scope opened once keeps its first answer";
  CloseOriginScope();
  EXPECT_EQ(Classify(Path, &Buffer), ORIGIN_NONE) << "and closing it once ends it";
}

// A trusted volume vouches for a file only by reading it back: without a ReadSection member,
// with a read that succeeds without a section, or with a file node too short for the file's
// name, the bytes are not firmware.
TEST_F(ImageOriginTest, AVolumeThatCannotReadTheFileBackVouchesForNothing) {
  const Bytes Path = DevicePathBuilder().FvVolume(TRUSTED).FvFile(FILE).Build();
  ASSERT_EQ(Classify(Path), ORIGIN_FIRMWARE);
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv2 = TrustedVolume->Fv2Protocol();
  // The tests swap members of the live protocol, so the original pointer is kept and put back
  // before the later steps need it.
  const EFI_FV_READ_SECTION Original = Fv2->ReadSection;
  Fv2->ReadSection = nullptr;
  EXPECT_EQ(Classify(Path), ORIGIN_NONE) << "no ReadSection";
  Fv2->ReadSection = test_support::ServesNoSection<IMAGE_SIZE>;
  EXPECT_EQ(Classify(Path), ORIGIN_NONE) << "a read that succeeds without a section";
  EXPECT_EQ(Platform.FreeErrors(), 0u) << "no section, nothing freed";
  Fv2->ReadSection = Original;
  // The local Name hides the helper function of that name and gives FILE's GUID as raw bytes to
  // cut short.
  const auto* Name = reinterpret_cast<const uint8_t*>(&FILE);
  // A whole GUID needs 16 bytes. Zero and 15 are the empty case and the longest one that is still
  // too short, giving nodes of 4 and 19 bytes.
  for (size_t Length : {size_t{0}, size_t{15}}) {
    const Bytes Short = DevicePathBuilder()
                            .FvVolume(TRUSTED)
                            .Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, std::span(Name, Length))
                            .Build();
    EXPECT_EQ(Classify(Short), ORIGIN_NONE) << "a file node of " << 4 + Length << " bytes";
  }
  // The one counted read is the first Classify above. The replaced members bypass the counting
  // one, and the short nodes are refused before any read.
  EXPECT_EQ(TrustedVolume->CallCount("ReadSection"), 1u) << "only the sound path was read";
  // The same volume vouches again once its member is restored, so the refusals left nothing
  // behind.
  EXPECT_EQ(Classify(Path), ORIGIN_FIRMWARE);
}

// An embedded device's ROM vouches only through a range node long enough for both of its
// fields, and never for an empty image.
TEST_F(ImageOriginTest, AnEmbeddedRomVouchesOnlyThroughAWholeRangeNode) {
  uint8_t Fields[20] = {};
  const uint64_t Last = IMAGE_SIZE - 1;
  std::memcpy(Fields + 12, &Last, 8);
  const Bytes Whole = Pci(1).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Fields).Build();
  EXPECT_EQ(Classify(Whole), ORIGIN_FIRMWARE);
  // Only the top byte of the last offset is cut off, and it is zero here. The offset would look
  // right if the missing byte were taken as zero, so it is the node's length that has to refuse
  // it.
  const Bytes Short = Pci(1).Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, std::span(Fields, 19)).Build();
  EXPECT_EQ(Classify(Short), ORIGIN_OPTION_ROM) << "a 23-byte range node";
  // For a memory-mapped node the first four bytes are the memory type. It is left at 0 here, where
  // other tests use 11, and the image is still firmware: the address range decides.
  uint8_t Mapped[20] = {};
  const uint64_t Rom = RomAddress(), RomLast = RomAddress() + IMAGE_SIZE - 1;
  std::memcpy(Mapped + 4, &Rom, 8);
  std::memcpy(Mapped + 12, &RomLast, 8);
  EXPECT_EQ(Classify(Pci(1).Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Mapped).Build()), ORIGIN_FIRMWARE);
  EXPECT_EQ(Classify(Pci(1).Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, std::span(Mapped, 19)).Build()), ORIGIN_OPTION_ROM)
      << "a 23-byte memory-mapped node";
  // The pointer is valid and the range names the whole ROM, so only the zero size can turn the
  // answer away from firmware.
  EXPECT_EQ(ClassifyImageOrigin(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Whole.data()), Image.data(), 0),
            ORIGIN_OPTION_ROM)
      << "a buffer of no bytes";
}

// A block protocol without its media record, and a firmware vendor node on no load-file
// device, say nothing about where an image comes from.
TEST_F(ImageOriginTest, DevicesThatCannotSayWhatTheyAreClassifyNothing) {
  DevicePathBuilder Removed = Pci(4);
  const Bytes File = Sata(Removed, 0).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  // The control: the same path gives an origin while the media record is in place.
  ASSERT_EQ(Classify(File), ORIGIN_REMOVABLE);
  auto* BlockIo =
      static_cast<EFI_BLOCK_IO_PROTOCOL*>(Platform.FindProtocol(Removable->Handle(), EFI_BLOCK_IO_PROTOCOL_GUID));
  ASSERT_NE(BlockIo, nullptr);
  EFI_BLOCK_IO_MEDIA* Media = BlockIo->Media;
  // The protocol stays installed on the handle and only its media pointer is cleared, so the
  // device is still found but cannot say whether it is removable.
  BlockIo->Media = nullptr;
  EXPECT_EQ(Classify(File), ORIGIN_NONE) << "no media record";
  BlockIo->Media = Media;

  const Bytes Vendor = DevicePathBuilder().Vendor(MEDIA_DEVICE_PATH, FIRMWARE_VENDOR_MEDIA_GUID).FvFile(FILE).Build();
  ASSERT_EQ(Classify(Vendor), ORIGIN_FIRMWARE);
  void* LoadFileInterface = Platform.FindProtocol(LoadFile->Handle(), EFI_LOAD_FILE_PROTOCOL_GUID);
  // Removes only the protocol and leaves the path under test unchanged, so the vendor node alone
  // must no longer be enough.
  ASSERT_EQ(Platform.UninstallProtocol(LoadFile->Handle(), EFI_LOAD_FILE_PROTOCOL_GUID, LoadFileInterface),
            EFI_SUCCESS);
  EXPECT_EQ(Classify(Vendor), ORIGIN_NONE) << "the load-file device is gone";
}

// A handle that carries a protocol with a null interface is not where the protocol is: the path
// and the handle are left as they were.
TEST_F(ImageOriginTest, LocateProtocolOnPathPassesOverANullInterface) {
  EFI_HANDLE Device = Platform.CreateDeviceHandle(Pci(12).Build());
  // The handle's path matches and the protocol is registered on it, so the lookup does find the
  // handle. Only the null interface makes it count as a miss.
  ASSERT_EQ(Platform.InstallProtocol(Device, EFI_PCI_IO_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  DevicePathBuilder Rom = Pci(12);
  const Bytes Path = Offset(Rom).Build();
  const auto* Start = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path.data());
  const EFI_DEVICE_PATH_PROTOCOL* Rest = Start;
  EFI_HANDLE Handle = reinterpret_cast<EFI_HANDLE>(0x1234);
  EXPECT_EQ(LocateProtocolOnPath(&EFI_PCI_IO_PROTOCOL_GUID, &Rest, &Handle), nullptr);
  EXPECT_EQ(Rest, Start);
  EXPECT_EQ(Handle, reinterpret_cast<EFI_HANDLE>(0x1234));
  // ClassifyImageOrigin meets the same null interface on its way to the ROM and must end with no
  // origin instead of calling through it.
  EXPECT_EQ(Classify(Path), ORIGIN_NONE);
}

}  // namespace
}  // namespace origintest
