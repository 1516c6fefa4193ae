// The platform-policy and measurement handlers on their own, against the recording services:
// the policy answer table, the read function's bounds, the disk walk over hard-drive nodes and
// what the measurement handler hands over for images that are not platform firmware.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "DevicePathNodes.h"
#include "PeImage.h"
#include "Protocol/PlatformImagePolicy.h"
#include "core/Globals.h"
#include "host/devices/BlockDevice.h"
#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/Platform.h"
#include "host/services/EmulatedConfigDatabase.h"
#include "host/services/EmulatedMeasurementService.h"
#include "host/services/EmulatedPlatformImagePolicy.h"
#include "host/services/EmulatedTcg.h"
#include "support/PeTestSupport.h"
#include "verify/PolicyHandlers.h"

namespace {

using host::DevicePathBuilder;
using Bytes = std::vector<uint8_t>;

// The two partition GUIDs differ only in their last byte, so the hard-drive nodes of partitions 1
// and 5 carry different signatures besides their different numbers and start blocks.
constexpr EFI_GUID PART1 = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 1}};
constexpr EFI_GUID PART5 = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};

// Reinterprets the bytes in place without copying, so the pointer is good only while B lives.
// Tests that compare a recorded address with data() rely on there being no copy here.
const EFI_DEVICE_PATH_PROTOCOL* AsPath(const Bytes& B) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(B.data());
}

// Fixture for handlers that reach firmware through the global gBootServices: it points that global
// at a fresh emulated platform per test, and builds disks whose paths nest, so cutting the file's
// path at a hard-drive node yields the path of the device above it.
class PolicyHandlers : public ::testing::Test {
 protected:
  // Platform is a member, so it is already constructed when this body takes its boot services
  // table.
  PolicyHandlers() { gBootServices = Platform.BootServices(); }
  // Runs before the members are destroyed, so the global does not keep pointing into a platform
  // that is gone.
  ~PolicyHandlers() override { gBootServices = nullptr; }

  // A disk at Pci(0,Device) (with block I/O when DiskBlockIo), partition 1 on it and partition
  // 5 nested in partition 1, both with block I/O.
  void Disks(uint8_t Device, bool DiskBlockIo = true) {
    const DevicePathBuilder Disk = DevicePathBuilder().Pci(0, Device);
    // The builder is copied before a node is appended, because appending changes it in place and
    // the shorter path is still needed below.
    DevicePathBuilder One = Disk;
    One.HardDrive(1, 2048, 0x100000, PART1);
    DevicePathBuilder Five = One;
    Five.HardDrive(5, 4096, 0x8000, PART5);
    // Without block I/O no device is made for the disk at all, yet DiskPath is still filled in, so
    // a test can name a disk that no handle answers for.
    if (DiskBlockIo) Devices.push_back(Block(Disk.Build()));
    Devices.push_back(Block(One.Build()));
    Devices.push_back(Block(Five.Build()));
    DiskPath = Disk.Build();
    PartitionOnePath = One.Build();
    // The file lies on partition 5. Cut at its first hard-drive node this path equals DiskPath,
    // cut at the second it equals PartitionOnePath, and those are the two questions the disk walk
    // can ask.
    FilePath = DevicePathBuilder(Five).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  }
  // With BlockIo false and BlockIo2 true this gives a device that has a path but must not count as
  // a block I/O handle.
  std::unique_ptr<host::BlockDevice> Block(Bytes Path, bool BlockIo = true, bool BlockIo2 = false) {
    return std::make_unique<host::BlockDevice>(Platform,
                                               host::BlockDevice::Options{std::move(Path), true, BlockIo, BlockIo2});
  }
  // The handler takes a non-const buffer, hence the cast. The vector's own storage is passed,
  // which lets a test compare the measured ImageAddress with Image.data().
  EFI_STATUS Measure(const Bytes& Image, const EFI_DEVICE_PATH_PROTOCOL* Path) {
    return MeasureImageHandler(0, Path, const_cast<uint8_t*>(Image.data()), Image.size(), FALSE);
  }

  // Declared before Devices, so it is destroyed after them; the block devices are built on a
  // reference to it.
  host::Platform Platform;
  std::vector<std::unique_ptr<host::BlockDevice>> Devices;
  Bytes DiskPath, PartitionOnePath, FilePath;
};

// ---- Platform policy ----

TEST_F(PolicyHandlers, PolicyAnswersTable) {
  host::EmulatedPlatformImagePolicy Policy(Platform);
  const Bytes Path = DevicePathBuilder().Pci(0, 0x14).FilePath(u"\\a.efi").Build();
  // Status is what the policy service returns and Decision what it writes; Expected is the
  // handler's own answer to that pair.
  struct ROW {
    const char* Name;
    EFI_STATUS Status;
    uint32_t Decision;
    EFI_STATUS Expected;
  };
  // Just one pair refuses: exactly EFI_SUCCESS together with IMAGE_POLICY_FORBIDDEN. The warning
  // row matters because a warning is not an error to EFI_ERROR, so a handler testing with that
  // macro would refuse there. Decision 2 shows that a value other than "allowed" is not by itself
  // a refusal.
  const ROW Rows[] = {
      {"success, forbidden", EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN, EFI_SECURITY_VIOLATION},
      {"success, allowed", EFI_SUCCESS, IMAGE_POLICY_ALLOWED, EFI_SUCCESS},
      {"success, decision 2", EFI_SUCCESS, 2, EFI_SUCCESS},
      {"device error, forbidden", EFI_DEVICE_ERROR, IMAGE_POLICY_FORBIDDEN, EFI_SUCCESS},
      {"access denied, forbidden", EFI_ACCESS_DENIED, IMAGE_POLICY_FORBIDDEN, EFI_SUCCESS},
      {"a warning, forbidden", EFI_WARN_UNKNOWN_GLYPH, IMAGE_POLICY_FORBIDDEN, EFI_SUCCESS},
  };
  for (const ROW& R : Rows) {
    Policy.SetRule({{Path}, R.Status, R.Decision});
    uint8_t Image[16] = {};
    // Asked once with a path alone and once with an image and the last argument TRUE, so neither
    // of these may sway the answer.
    EXPECT_EQ(PlatformPolicyHandler(0, AsPath(Path), nullptr, 0, FALSE), R.Expected) << R.Name << ", path only";
    EXPECT_EQ(PlatformPolicyHandler(0, AsPath(Path), Image, sizeof(Image), TRUE), R.Expected) << R.Name << ", image";
  }
  // Six rows with two requests each make 12 queries. This is an ASSERT because the lines below
  // index the first one.
  ASSERT_EQ(Policy.Queries().size(), 2 * std::size(Rows));
  EXPECT_EQ(Policy.Queries()[0].This, Policy.Interface());
  EXPECT_EQ(Policy.Queries()[0].Path.Address, Path.data()) << "the request's own path is asked about";
}

TEST_F(PolicyHandlers, PolicyNullPathIsNotAskedAbout) {
  host::EmulatedPlatformImagePolicy Policy(Platform);
  Policy.SetRule({{DevicePathBuilder().Build()}, EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN});  // forbids every path
  uint8_t Image[16] = {};
  EXPECT_EQ(PlatformPolicyHandler(0, nullptr, Image, sizeof(Image), FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Policy.Queries().empty());
  // The null path has to be turned away before the service is looked up, not merely before it is
  // asked.
  EXPECT_EQ(Platform.CallCount("LocateProtocol"), 0u);
}

TEST_F(PolicyHandlers, PolicyServiceIsLookedForUntilFoundThenKept) {
  const Bytes Path = DevicePathBuilder().Pci(0, 0x14).Build();
  // The false leaves the service built but not installed, so look-ups fail until Install() is
  // called.
  host::EmulatedPlatformImagePolicy Policy(Platform, false);
  Policy.SetRule({{Path}, EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN});
  EXPECT_EQ(PlatformPolicyHandler(0, AsPath(Path), nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(PlatformPolicyHandler(0, AsPath(Path), nullptr, 0, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Platform.CallCount("LocateProtocol"), 2u) << "absent: looked for on every request";
  Policy.Install();
  EXPECT_EQ(PlatformPolicyHandler(0, AsPath(Path), nullptr, 0, FALSE), EFI_SECURITY_VIOLATION);
  // Uninstalling only stops later look-ups from finding the service. The Policy object still
  // lives, so the pointer the handler kept stays usable.
  Policy.Uninstall();
  EXPECT_EQ(PlatformPolicyHandler(0, AsPath(Path), nullptr, 0, FALSE), EFI_SECURITY_VIOLATION)
      << "the interface found is kept";
  // Two failed look-ups and the one that succeeded; the fourth request is answered from the kept
  // pointer. Only the last two requests reached the service, hence two queries.
  EXPECT_EQ(Platform.CallCount("LocateProtocol"), 3u);
  EXPECT_EQ(Policy.Queries().size(), 2u);
}

// A look-up that fails is not believed, whatever it left in its output.
PLATFORM_IMAGE_POLICY_PROTOCOL* gOffered = nullptr;
// Hands out a working interface and still reports failure, so a caller that checks the pointer
// instead of the status is caught. The interface comes from a global because a plain function
// pointer cannot carry state.
EFI_STATUS EFIAPI FailingLookupThatWrites(EFI_GUID*, VOID*, VOID** Interface) {
  *Interface = gOffered;
  return EFI_DEVICE_ERROR;
}

TEST_F(PolicyHandlers, APolicyAFailedLookupWroteIsNotUsed) {
  const Bytes Path = DevicePathBuilder().Pci(0, 0x14).Build();
  host::EmulatedPlatformImagePolicy Policy(Platform, false);
  // The rule forbids the path, so any use of the offered interface would show up as
  // EFI_SECURITY_VIOLATION.
  Policy.SetRule({{Path}, EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN});
  gOffered = Policy.Interface();
  // Works on a copy of the table, so one entry can be replaced while the platform's own table
  // stays as it was.
  EFI_BOOT_SERVICES Failing = *Platform.BootServices();
  Failing.LocateProtocol = FailingLookupThatWrites;
  gBootServices = &Failing;
  EFI_STATUS Status = PlatformPolicyHandler(0, AsPath(Path), nullptr, 0, FALSE);
  // Restored before the checks, so the global does not outlive the table on this stack frame.
  gBootServices = Platform.BootServices();
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_TRUE(Policy.Queries().empty());
}

// ---- The read function ----

TEST_F(PolicyHandlers, ReadMeasureImageServesOnlyTheRequestsBytes) {
  uint8_t Image[16];
  // Bytes 0xA0 to 0xAF are all different and none equals the 0x55 fill, so a wrong offset or a
  // stray write is visible.
  for (int I = 0; I < 16; I++) Image[I] = static_cast<uint8_t>(0xA0 + I);
  struct ROW {
    const char* Name;
    uint64_t Size, Offset, Count;
    EFI_STATUS Expected;
  };
  // A read passes when Offset lies below the size, Offset + Count does not pass the size, and that
  // end still fits in 32 bits. 8 + 9 = 17 is past 16; 1 + UINT64_MAX wraps to 0 and must not look
  // small; 0xFFFFFFFF + 1 is refused although the size is larger. Offset 16 of 16 is refused even
  // for a count of 0.
  const ROW Rows[] = {
      {"the whole image", 16, 0, 16, EFI_SUCCESS},
      {"the last byte", 16, 15, 1, EFI_SUCCESS},
      {"nothing, at the start", 16, 0, 0, EFI_SUCCESS},
      {"one byte past the end", 16, 8, 9, EFI_INVALID_PARAMETER},
      {"more than the image", 16, 0, 17, EFI_INVALID_PARAMETER},
      {"nothing, at the end", 16, 16, 0, EFI_INVALID_PARAMETER},
      {"an offset past the end", 16, 17, 0, EFI_INVALID_PARAMETER},
      {"a count that wraps", 16, 1, UINT64_MAX, EFI_INVALID_PARAMETER},
      {"outside a request (size 0)", 0, 0, 1, EFI_INVALID_PARAMETER},
      // A size above 4 GiB (never touched: these reads copy nothing or are refused).
      {"nothing, at the last 32-bit offset", 0x100000010ull, 0xFFFFFFFF, 0, EFI_SUCCESS},
      {"one byte at the last 32-bit offset", 0x100000010ull, 0xFFFFFFFF, 1, EFI_INVALID_PARAMETER},
      {"an offset past 4 GiB", 0x100000010ull, 0x100000000ull, 0, EFI_INVALID_PARAMETER},
  };
  for (const ROW& R : Rows) {
    // The read function has no size argument; this global is the bound it checks against, so it
    // must be set before the call.
    MeasureImageSize = R.Size;
    // Four bytes longer than the image, so a copy that runs slightly too far lands in the fill and
    // is noticed instead of overrunning the stack.
    uint8_t Out[20];
    std::memset(Out, 0x55, sizeof(Out));
    uint64_t Count = R.Count;
    EXPECT_EQ(ReadMeasureImage(Image, R.Offset, &Count, Out), R.Expected) << R.Name;
    EXPECT_EQ(Count, R.Count) << R.Name << ": ReadSize unchanged";
    // A refused read must leave the output untouched. Copied also guards the index below: with
    // Offset 0xFFFFFFFF and Count 0, Image is not indexed at all.
    const uint64_t Copied = R.Expected == EFI_SUCCESS ? R.Count : 0;
    for (uint64_t I = 0; I < sizeof(Out); I++) {
      EXPECT_EQ(Out[I], I < Copied ? Image[R.Offset + I] : 0x55) << R.Name << ", byte " << I;
    }
  }
  // The last row left a size above 4 GiB. With 16 bytes and a count of 4 the range is valid, so a
  // null argument is the sole reason for the refusals that follow.
  MeasureImageSize = 16;
  uint64_t Count = 4;
  EXPECT_EQ(ReadMeasureImage(nullptr, 0, &Count, Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadMeasureImage(Image, 0, nullptr, Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadMeasureImage(Image, 0, &Count, nullptr), EFI_INVALID_PARAMETER);
  // The same address for source and destination: nothing moves.
  EXPECT_EQ(ReadMeasureImage(Image, 0, &Count, Image), EFI_SUCCESS);
  EXPECT_EQ(Image[0], 0xA0);
}

// A one-byte read is copied.
TEST_F(PolicyHandlers, OneByteReadsAreCopied) {
  Bytes Image = {0x10, 0x20, 0x30, 0x40};
  MeasureImageSize = Image.size();
  uint8_t Out = 0;
  UINT64 Size = 1;
  EXPECT_EQ(ReadMeasureImage(Image.data(), 2, &Size, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, 0x30);
  EXPECT_EQ(Size, 1u);
  // The size is a global that outlives the test; 0 is its value outside a request, where reads are
  // refused.
  MeasureImageSize = 0;
}

// ---- The disk walk ----

TEST_F(PolicyHandlers, DiskWalkStopsAtTheFirstDiskTheServiceMeasures) {
  Disks(0x14);
  host::EmulatedMeasurementService Measurement(Platform);
  struct ROW {
    const char* Name;
    std::vector<EFI_STATUS> Answers;  // for the disk, then for partition 1
    std::vector<Bytes> Asked;
    BOOLEAN Measured;
  };
  // Answers are set per disk path below; a row lists what the service was asked, in order.
  const ROW Rows[] = {
      {"the disk is measured", {EFI_SUCCESS, EFI_SUCCESS}, {DiskPath}, TRUE},
      {"the disk refused, partition 1 measured", {EFI_DEVICE_ERROR, EFI_SUCCESS}, {DiskPath, PartitionOnePath}, TRUE},
      {"both refused", {EFI_DEVICE_ERROR, EFI_NOT_READY}, {DiskPath, PartitionOnePath}, FALSE},
  };
  for (const ROW& R : Rows) {
    // Answers stay set in the service from row to row, so both are written again each time.
    Measurement.SetDiskAnswer(DiskPath, R.Answers[0]);
    Measurement.SetDiskAnswer(PartitionOnePath, R.Answers[1]);
    // The service's record grows over all rows; each row looks only at what was added after this
    // point.
    const size_t Before = Measurement.Disks().size();
    // The walk edits the path it is given, so every row needs a fresh copy of FilePath.
    Bytes Walked = FilePath;
    auto* Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Walked.data());
    EXPECT_EQ(MeasureDiskOfPath(Measurement.Interface(), Path), R.Measured) << R.Name;
    ASSERT_EQ(Measurement.Disks().size() - Before, R.Asked.size()) << R.Name;
    for (size_t I = 0; I < R.Asked.size(); I++) {
      const host::MEASURED_DISK& Call = Measurement.Disks()[Before + I];
      EXPECT_EQ(Call.Path.Bytes, R.Asked[I]) << R.Name << ": " << Call.Path.Text();
      EXPECT_EQ(Call.Path.Address, Walked.data()) << R.Name << ": the walked path itself";
      // The walk cuts the path in place by changing a node's type and subtype alone. The end node
      // the service sees therefore still has a hard-drive node's Length instead of the usual 4.
      EXPECT_EQ(Call.Path.EndLength, HARDDRIVE_NODE_SIZE) << R.Name << ": the hard-drive node keeps its Length";
    }
    // Nodes the walk went past are written back; the one it stopped at stays an end node.
    Bytes Expected = FilePath;
    if (R.Measured) {
      // The asked path ends in a 4-byte end node, so its size less 4 is the offset of the node
      // that was cut. With a 6-byte PCI node DiskPath has 10 bytes and Stop is 6; with a 42-byte
      // hard-drive node more, Stop is 48.
      const size_t Stop = R.Asked.back().size() - 4;
      Expected[Stop] = END_DEVICE_PATH_TYPE;
      Expected[Stop + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    }
    EXPECT_EQ(Walked, Expected) << R.Name;
  }
}

TEST_F(PolicyHandlers, DiskWalkSkipsTruncationsThatReachNoBlockIoHandle) {
  Disks(0x15, false);  // the disk itself carries no block I/O
  // A block I/O 2 only device on another disk path is not a block I/O handle.
  Devices.push_back(Block(DevicePathBuilder().Pci(0, 0x16).Build(), false, true));
  host::EmulatedMeasurementService Measurement(Platform);
  Bytes Walked = FilePath;
  EXPECT_TRUE(MeasureDiskOfPath(Measurement.Interface(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Walked.data())));
  ASSERT_EQ(Measurement.Disks().size(), 1u);
  EXPECT_EQ(Measurement.Disks()[0].Path.Bytes, PartitionOnePath);
  // One look-up for each of the two hard-drive nodes: the cut to the bare disk finds no handle and
  // is passed over without asking the service, the cut to partition 1 finds one.
  EXPECT_EQ(Platform.CallCount("LocateDevicePath"), 2u);

  // The only device at this disk path offers block I/O 2 alone, so its single hard-drive node
  // leads nowhere.
  Bytes Other = DevicePathBuilder().Pci(0, 0x16).HardDrive(1, 2048, 0x1000, PART1).FilePath(u"\\x.efi").Build();
  const Bytes Original = Other;
  EXPECT_FALSE(MeasureDiskOfPath(Measurement.Interface(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Other.data())));
  EXPECT_EQ(Measurement.Disks().size(), 1u);
  // A walk that ends without a measured disk must give the path back byte for byte.
  EXPECT_EQ(Other, Original);
}

TEST_F(PolicyHandlers, DiskWalkWithoutHardDriveNodesAsksNothing) {
  // The disk exists and its path is a prefix of the one walked, so it is the missing hard-drive
  // node, not a missing device, that keeps the walk from asking.
  Disks(0x14);
  host::EmulatedMeasurementService Measurement(Platform);
  Bytes Path = DevicePathBuilder().Pci(0, 0x14).FilePath(u"\\a.efi").Build();
  EXPECT_FALSE(MeasureDiskOfPath(Measurement.Interface(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path.data())));
  EXPECT_TRUE(Measurement.Disks().empty());
  EXPECT_EQ(Platform.CallCount("LocateDevicePath"), 0u);
}

// ---- The measurement handler ----

TEST_F(PolicyHandlers, WithoutTheServiceNothingIsRead) {
  // Long enough to hold the headers but with the wrong content. Success therefore means the buffer
  // was not looked at, and the later EFI_UNSUPPORTED means that it was.
  const Bytes Garbage(4096, 0xEE);
  EXPECT_EQ(Measure(Garbage, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Measure(Garbage, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Platform.CallCount("LocateProtocol"), 2u) << "looked for on every request while absent";
  host::EmulatedMeasurementService Measurement(Platform);
  EXPECT_EQ(Measure(Garbage, nullptr), EFI_UNSUPPORTED) << "found now: the headers are read";
  EXPECT_TRUE(Measurement.Calls().empty());
}

TEST_F(PolicyHandlers, ABufferThatIsNotAnImageFailsWithTheReadersStatus) {
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform);
  Bytes App = pe_test::Load("app64.efi");
  struct ROW {
    const char* Name;
    Bytes Buffer;
    EFI_STATUS Expected;
  };
  Bytes NoPeSignature = App;
  // The 32-bit value at 0x3C is the offset of the PE signature, so this overwrites its leading 'P'
  // and leaves the DOS header intact.
  NoPeSignature[pe_test::Get32(App, 0x3C)] = 'Q';
  const ROW Rows[] = {
      {"4 KiB of zeros", Bytes(4096, 0), EFI_UNSUPPORTED},
      {"shorter than the DOS header", Bytes(App.begin(), App.begin() + 32), EFI_INVALID_PARAMETER},
      {"cut inside the headers", Bytes(App.begin(), App.begin() + 0x100), EFI_INVALID_PARAMETER},
      {"no PE signature", NoPeSignature, EFI_UNSUPPORTED},
  };
  for (const ROW& R : Rows) {
    // A value other than 0, so finding 0 afterwards proves that the handler reset it on the
    // failure path too.
    MeasureImageSize = 77;
    EXPECT_EQ(Measure(R.Buffer, AsPath(DevicePathBuilder().Pci(0, 0x14).Build())), R.Expected) << R.Name;
    EXPECT_EQ(MeasureImageSize, 0u) << R.Name << ": reset after the headers are read";
  }
  EXPECT_TRUE(Measurement.Calls().empty());
  // The headers are judged before the path is copied, so a rejected buffer costs no pool.
  EXPECT_EQ(Platform.AllocationsMade(), 0u);
}

TEST_F(PolicyHandlers, AnImageOffFirmwareIsMeasuredWithACopyOfItsWholePath) {
  Disks(0x14);
  host::EmulatedMeasurementService Measurement(Platform);
  const Bytes App = pe_test::Load("app64.efi");
  const Bytes Driver = pe_test::Load("driver64.efi");
  // Taken after the setup, so the counts below cover just the two measurement requests.
  const size_t Mark = Platform.AllocationsMade();
  for (const Bytes* Image : {&App, &Driver}) {
    ASSERT_EQ(Measure(*Image, AsPath(FilePath)), EFI_SUCCESS);
  }
  ASSERT_EQ(Measurement.Images().size(), 2u);
  for (size_t I = 0; I < 2; I++) {
    const Bytes& Image = I == 0 ? App : Driver;
    const host::MEASURED_IMAGE& Call = Measurement.Images()[I];
    EXPECT_EQ(Call.Flags, 0u);
    EXPECT_EQ(Call.ImageAddress, reinterpret_cast<uint64_t>(Image.data()));
    EXPECT_EQ(Call.ImageSize, Image.size());
    uint64_t Base = 0;
    // In a PE32+ optional header the 8-byte ImageBase is at offset 24. It is read with memcpy
    // because the position in the byte vector need not be aligned.
    std::memcpy(&Base, Image.data() + pe_test::PeFields(Image).Optional + 24, 8);
    EXPECT_EQ(Call.PreferredBase, Base);
    EXPECT_EQ(Call.Subsystem,
              I == 0 ? EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION : EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER)
        << "a driver off firmware is measured too";
    EXPECT_EQ(Call.Reserved, 0u);
    EXPECT_EQ(Call.Path.Bytes, FilePath) << Call.Path.Text();
    // An ordinary end node, unlike the cut paths of the disk walk: the image is reported with its
    // full path.
    EXPECT_EQ(Call.Path.EndLength, 4u);
    EXPECT_NE(Call.Path.Address, FilePath.data()) << "a copy of the path";
  }
  EXPECT_TRUE(Measurement.Disks().empty()) << "neither the TCG protocol nor the setting";
  // Together with the two allocations counted below, this shows that each path copy is freed again
  // before the handler returns.
  EXPECT_TRUE(Platform.LiveBuffersSince(Mark).empty()) << Platform.LeakReportSince(Mark);
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  EXPECT_EQ(Platform.AllocationsMade() - Mark, 2u) << "one path copy per request";
}

TEST_F(PolicyHandlers, ANullPathIsMeasuredWithANullPath) {
  host::EmulatedMeasurementService Measurement(Platform);
  // With TCG present a disk measurement is wanted, so it is the null path alone that leaves no
  // disk to measure.
  host::EmulatedTcg Tcg(Platform);
  const Bytes App = pe_test::Load("app64.efi");
  ASSERT_EQ(Measure(App, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Measurement.Images().size(), 1u);
  EXPECT_TRUE(Measurement.Images()[0].Path.Null);
  EXPECT_TRUE(Measurement.Disks().empty());
  EXPECT_EQ(Platform.AllocationsMade(), 0u);
}

TEST_F(PolicyHandlers, DiskIsMeasuredWhenTcgIsPresentOrTheSettingAsks) {
  Disks(0x14);
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform, false);
  host::EmulatedConfigDatabase Database(Platform, false);
  const Bytes App = pe_test::Load("app64.efi");
  struct ROW {
    const char* Name;
    bool Tcg, Database;
    UINTN Token;
    bool Value, DiskMeasured;
  };
  // The disk is measured when TCG is present or token 791 is TRUE; a FALSE token does not overrule
  // TCG. The row for token 790 catches a handler that asks for the wrong token.
  const ROW Rows[] = {
      {"neither", false, false, 0, false, false},
      {"database without the token", false, true, 0, false, false},
      {"token 791 FALSE", false, true, CONFIG_TOKEN_MEASURE_DISK, false, false},
      {"another token TRUE", false, true, 790, true, false},
      {"token 791 TRUE", false, true, CONFIG_TOKEN_MEASURE_DISK, true, true},
      {"TCG alone", true, false, 0, false, true},
      {"TCG with token 791 FALSE", true, true, CONFIG_TOKEN_MEASURE_DISK, false, true},
  };
  for (const ROW& R : Rows) {
    // The driver keeps the database once found: the rows without one before it is installed
    // come first, and after that a row without one keeps asking it (and gets FALSE).
    if (R.Tcg)
      Tcg.Install();
    else
      Tcg.Uninstall();
    if (R.Database) Database.Install();
    // The database keeps its values between rows, so both tokens are cleared before the row's own
    // is set.
    Database.SetBoolean(790, false);
    Database.SetBoolean(CONFIG_TOKEN_MEASURE_DISK, false);
    if (R.Token != 0) Database.SetBoolean(R.Token, R.Value);
    const size_t Disks = Measurement.Disks().size();
    const size_t Images = Measurement.Images().size();
    ASSERT_EQ(Measure(App, AsPath(FilePath)), EFI_SUCCESS) << R.Name;
    EXPECT_EQ(Measurement.Disks().size() - Disks, R.DiskMeasured ? 1u : 0u) << R.Name;
    EXPECT_EQ(Measurement.Images().size() - Images, 1u) << R.Name << ": the image is measured either way";
    // The disk comes before the image.
    if (R.DiskMeasured) {
      // The image is measured last in every row, so the call before it must be the disk. A row
      // that gets here has made at least two calls, which keeps the index in range.
      EXPECT_EQ(Measurement.Calls().end()[-2], "MeasureDisk") << R.Name;
    }
  }
  for (UINTN Token : Database.BooleanQueries()) EXPECT_EQ(Token, CONFIG_TOKEN_MEASURE_DISK);
  // Seven rows less the first, which runs before the database is installed. The "TCG alone" row
  // counts as well, since the handler asks the kept database even when TCG has already settled the
  // matter.
  EXPECT_EQ(Database.BooleanQueries().size(), 6u) << "asked on every measured request once found, TCG or not";
}

TEST_F(PolicyHandlers, ConfigDatabaseIsLookedForUntilFoundThenKept) {
  EXPECT_EQ(GetConfigDatabase(), nullptr);
  EXPECT_EQ(GetConfigDatabase(), nullptr);
  host::EmulatedConfigDatabase Database(Platform);
  EXPECT_EQ(GetConfigDatabase(), Database.Interface());
  Database.Uninstall();
  EXPECT_EQ(GetConfigDatabase(), Database.Interface());
  // Two failed look-ups and one that succeeded. The call after Uninstall() returns the kept
  // pointer without looking again.
  EXPECT_EQ(Platform.CallCount("LocateProtocol"), 3u);
}

}  // namespace
