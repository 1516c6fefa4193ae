// The firmware region list across whole boots: which source the driver takes, what it
// publishes, and which volumes it reads the "ROML" section from.
#include <algorithm>
#include <cstring>

#include "integration/OriginScenario.h"

namespace originscenario {
namespace {

// These tests set up region lists in a configuration table, a HOB or volume sections, start the
// driver, and then check what it left behind. Published pointers, pool types and live allocations
// show what became of the list, while per-volume ReadSection counts show which sections were
// consulted. The sources must be in place before StartDriver, because the choice under test is
// made during start-up.
class RegionList : public OriginScenario {};

using host::RegionRecord;

TEST_F(RegionList, HobIsRepublishedByteForByteInRuntimePool) {
  const host::Bytes Block = host::RegionBlock(
      {RegionRecord(Name(1), 0xFF000000, 0x100000, 0x200), RegionRecord(Name(2), 0xFE000000, 0x1000, 0)}, 0x12345678);
  InstallHobs(Block);
  // This section names a different region, so a read of it would show both in the call count and
  // in the published bytes.
  host::FirmwareVolume& Own = SectionVolume(Name(10), {RegionRecord(Name(3), 0, 0, 0x200)});
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);

  const uint8_t* Published = PublishedList();
  ASSERT_NE(Published, nullptr);
  // Equal bytes at a different address prove that a copy was published and not a pointer into the
  // HOB list.
  EXPECT_NE(Published, RegionHob());
  EXPECT_EQ(host::Bytes(Published, Published + Block.size()), Block);
  EXPECT_EQ(PoolTypeOf(Published), EfiRuntimeServicesData);
  EXPECT_EQ(Own.CallCount("ReadSection"), 0u) << "the HOB comes before the section";
}

TEST_F(RegionList, CopyThatCannotBeInstalledIsNotLeftInRuntimePool) {
  InstallHobs(host::RegionBlock({RegionRecord(Name(1), 0xFF000000, 0x100000, 0x200)}));
  host::FirmwareVolume& Own = SectionVolume(Name(10), {RegionRecord(Name(3), 0, 0, 0x200)});
  Platform.FailConfigurationTable(1);
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  // One call means that the failed installation is not retried.
  EXPECT_EQ(Platform.CallCount("InstallConfigurationTable"), 1u);
  EXPECT_EQ(PublishedList(), nullptr);
  // Only the arena and the two trace records stay in runtime pool.
  EXPECT_EQ(Platform.LiveAllocations(EfiRuntimeServicesData), 3u) << Platform.LeakReport();
  EXPECT_EQ(Own.CallCount("ReadSection"), 0u) << "the HOB's list is used all the same";
}

TEST_F(RegionList, ConfigurationTableIsUsedAsItStands) {
  // Table has to outlive the boot and keep its size, since the platform holds the pointer itself,
  // as the address comparison below relies on.
  host::Bytes Table = host::RegionBlock({RegionRecord(Name(1), 0xFF000000, 0x100000, 0x200)});
  Platform.InstallConfigurationTable(host::REGION_LIST_BLOCK_GUID, Table.data());
  InstallHobs(host::RegionBlock({RegionRecord(Name(2), 0xFF000000, 0x100000, 0x200)}));
  host::FirmwareVolume& Own = SectionVolume(Name(10), {RegionRecord(Name(3), 0, 0, 0x200)});
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  EXPECT_EQ(PublishedList(), Table.data()) << "not replaced by the HOB's copy";
  EXPECT_EQ(Own.CallCount("ReadSection"), 0u);
}

TEST_F(RegionList, SectionOfTheOwnVolumeIsReadFirstAndNotPublished) {
  // Other is installed before Own, so a driver that simply walked the volumes in handle order
  // would read this one first.
  host::FirmwareVolume& Other = SectionVolume(Name(10), {RegionRecord(Name(1), 0, 0, 0x200)});
  host::FirmwareVolume& Own = SectionVolume(Name(11), {RegionRecord(Name(2), 0, 0, 0x200)});
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  EXPECT_EQ(Own.CallCount("ReadSection"), 1u);
  EXPECT_EQ(Other.CallCount("ReadSection"), 0u);
  EXPECT_EQ(PublishedList(), nullptr);
  EXPECT_EQ(Platform.FreeErrors(), 0u);
}

TEST_F(RegionList, WithoutAnOwnSectionVolumesAreReadInHandleOrderUntilOneHasIt) {
  host::FirmwareVolume& Own = Volume(Name(10));
  // Own is installed first and so also comes up in the walk over all volumes; a count of 1 shows
  // that it is not read a second time there.
  Own.Install();
  host::FirmwareVolume& Empty = Volume(Name(11));
  Empty.Install();
  host::FirmwareVolume& First = SectionVolume(Name(12), {RegionRecord(Name(1), 0, 0, 0x200)});
  host::FirmwareVolume& Second = SectionVolume(Name(13), {RegionRecord(Name(2), 0, 0, 0x200)});
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  EXPECT_EQ(Own.CallCount("ReadSection"), 1u) << "tried first and skipped in the walk";
  EXPECT_EQ(Empty.CallCount("ReadSection"), 1u);
  EXPECT_EQ(First.CallCount("ReadSection"), 1u);
  // First already supplied a list, so the walk ends before it gets here.
  EXPECT_EQ(Second.CallCount("ReadSection"), 0u);
  EXPECT_EQ(PublishedList(), nullptr);
}

TEST_F(RegionList, MalformedHobIsPassedOverForTheSection) {
  host::Bytes Block = host::RegionBlock({RegionRecord(Name(1), 0xFF000000, 0x100000, 0x200)});
  // The patch must precede InstallHobs, which passes on the block from byte 24, so offset 32 here
  // is offset 8 of the HOB's data.
  host::PutU64(Block, 32, 0);  // EntryStride 0
  InstallHobs(Block);
  host::FirmwareVolume& Own = SectionVolume(Name(10), {RegionRecord(Name(2), 0, 0, 0x200)});
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  // The malformed block is not published either.
  EXPECT_EQ(PublishedList(), nullptr);
  EXPECT_EQ(Own.CallCount("ReadSection"), 1u);
}

TEST_F(RegionList, SectionBufferIsReleasedAndOnlyTheListStays) {
  host::FirmwareVolume& Own = SectionVolume(Name(10), {RegionRecord(Name(2), 0, 0, 0x200)});
  // Taken after the volume is set up, so that the fixture's own buffers are not counted as the
  // driver's.
  const size_t Before = Platform.AllocationsMade();
  ASSERT_EQ(StartDriver(Own.Handle()), EFI_SUCCESS);
  // What start-up keeps in boot-services pool: the packed list (40 bytes) and the block built
  // from the section (88 bytes); the section copy ReadSection handed out is gone.
  std::vector<size_t> Sizes;
  for (const auto& B : Platform.LiveBuffersSince(Before)) {
    // Runtime pool is filtered out because its trace buffers are not part of this check.
    if (B.Type == EfiBootServicesData) Sizes.push_back(B.Size);
  }
  EXPECT_NE(std::find(Sizes.begin(), Sizes.end(), 40u), Sizes.end()) << Platform.LeakReport();
  EXPECT_NE(std::find(Sizes.begin(), Sizes.end(), 88u), Sizes.end()) << Platform.LeakReport();
  // The match is by size alone, so any boot-services buffer of exactly 72 bytes that start-up
  // keeps would fail this check.
  EXPECT_EQ(std::find(Sizes.begin(), Sizes.end(), 72u), Sizes.end()) << "section data (32 + 40 bytes) released";
}

}  // namespace
}  // namespace originscenario
