#include <cstring>
#include <functional>
#include <string>

#include "OriginTestSupport.h"
#include "Protocol/LoadedImage.h"
#include "origin/RegionList.h"

namespace origintest {
namespace {

using host::Bytes;
using host::RegionRecord;

// Each source gets a record with a name of its own, so the name that can be found tells which
// source supplied the list.
const EFI_GUID FROM_TABLE = Name(1);
const EFI_GUID FROM_HOB = Name(2);
const EFI_GUID FROM_SECTION = Name(3);
const EFI_GUID FROM_OTHER = Name(4);

// Loading works on the driver's globals, so a test sets up its sources and calls Attach before
// LoadFirmwareRegionList. The handle given to Attach makes that volume the one the driver's image
// came from.
class RegionListTest : public OriginTest {
 protected:
  // A volume carrying the "ROML" section with one record named Record.
  host::FirmwareVolume& SectionVolume(const EFI_GUID& VolumeName, const EFI_GUID& Record) {
    return SectionVolume(VolumeName, host::RegionSection({RegionRecord(Record, 0x1000, 0x100, 0x200)}));
  }
  // Takes the section as raw bytes, so a test can hand in a broken one. The volume is installed
  // last, with its section already in place.
  host::FirmwareVolume& SectionVolume(const EFI_GUID& VolumeName, Bytes Section) {
    host::FirmwareVolume& Volume = AddVolume(VolumeName);
    Volume.AddSection(host::REGION_LIST_FILE, EFI_SECTION_FREEFORM_SUBTYPE_GUID, std::move(Section));
    Volume.Install();
    return Volume;
  }
  // Asks the list the driver has loaded, not the source itself.
  bool Has(const EFI_GUID& Record) { return FindRegionByName(&Record) != nullptr; }
  // Gives the published address itself, so a test can tell an original table from a copy.
  void* PublishedTable() { return Platform.FindConfigurationTable(REGION_LIST_GUID); }
};

TEST_F(RegionListTest, ConfigurationTableWinsAndNeitherHobNorVolumeIsConsulted) {
  // All three sources are present and valid, so only the order of preference decides.
  Bytes Table = host::RegionBlock({RegionRecord(FROM_TABLE, 0x1000, 0x100, 0x200)});
  Platform.InstallConfigurationTable(REGION_LIST_GUID, Table.data());
  InstallRegionHob(host::RegionBlock({RegionRecord(FROM_HOB, 0x1000, 0x100, 0x200)}));
  host::FirmwareVolume& Volume = SectionVolume(Name(100), FROM_SECTION);
  Attach(Volume.Handle());
  LoadFirmwareRegionList();

  EXPECT_TRUE(Has(FROM_TABLE));
  EXPECT_FALSE(Has(FROM_HOB));
  EXPECT_FALSE(Has(FROM_SECTION));
  EXPECT_EQ(Volume.CallCount("ReadSection"), 0u);
  // The test's own install above is not part of this count; zero means that the driver published
  // nothing.
  EXPECT_EQ(Platform.CallCount("InstallConfigurationTable"), 0u);
  EXPECT_EQ(PublishedTable(), Table.data());
}

TEST_F(RegionListTest, HobIsPublishedAsAByteForByteRuntimeCopy) {
  Bytes Block = host::RegionBlock(
      {RegionRecord(FROM_HOB, 0x1000, 0x100, 0x200), RegionRecord(FROM_OTHER, 0x9000, 0x10, 0)}, 0xC0FFEE);
  InstallRegionHob(Block);
  host::FirmwareVolume& Volume = SectionVolume(Name(100), FROM_SECTION);
  Attach(Volume.Handle());
  LoadFirmwareRegionList();

  EXPECT_TRUE(Has(FROM_HOB));
  EXPECT_TRUE(Has(FROM_OTHER));
  EXPECT_FALSE(Has(FROM_SECTION));
  EXPECT_EQ(Volume.CallCount("ReadSection"), 0u);
  auto* Published = static_cast<const uint8_t*>(PublishedTable());
  ASSERT_NE(Published, nullptr);
  // The region HOB comes right after the handoff HOB, so it lies at the start of the list plus the
  // handoff's size.
  const uint8_t* Hob = static_cast<const uint8_t*>(HobList) + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  EXPECT_NE(Published, Hob) << "a copy, not the HOB itself";
  EXPECT_EQ(Bytes(Published, Published + Block.size()), Block);
  // The source HOB must come through unaltered too.
  EXPECT_EQ(Bytes(Hob, Hob + Block.size()), Block);
  bool Found = false;
  // The copy has to be runtime memory of exactly the block's length, since a configuration table
  // may still be read after boot services have ended.
  for (const auto& Buffer : Platform.LiveBuffers()) {
    if (Buffer.Address == Published) {
      Found = true;
      EXPECT_EQ(Buffer.Type, EfiRuntimeServicesData);
      EXPECT_EQ(Buffer.Size, Block.size());
    }
  }
  EXPECT_TRUE(Found);
}

TEST_F(RegionListTest, CopyIsFreedWhenTheTableCannotBeInstalled) {
  InstallRegionHob(host::RegionBlock({RegionRecord(FROM_HOB, 0x1000, 0x100, 0x200)}));
  Attach();
  // Makes the first install fail. By then the runtime copy has been allocated, and with no table
  // pointing to it, it must be freed.
  Platform.FailConfigurationTable(1);
  LoadFirmwareRegionList();
  EXPECT_EQ(Platform.CallCount("InstallConfigurationTable"), 1u);
  EXPECT_EQ(PublishedTable(), nullptr);
  EXPECT_TRUE(Has(FROM_HOB)) << "the list is used all the same";
  EXPECT_EQ(Platform.LiveAllocations(EfiRuntimeServicesData), 0u) << Platform.LeakReport();
  EXPECT_EQ(Platform.FreeErrors(), 0u);
}

TEST_F(RegionListTest, SectionListIsUsedButNotPublished) {
  host::FirmwareVolume& Volume = SectionVolume(Name(100), FROM_SECTION);
  Attach(Volume.Handle());
  LoadFirmwareRegionList();
  EXPECT_TRUE(Has(FROM_SECTION));
  EXPECT_EQ(PublishedTable(), nullptr);
  EXPECT_EQ(Platform.CallCount("InstallConfigurationTable"), 0u);
  // The section buffer that ReadSection allocated was given back.
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  for (const auto& Buffer : Platform.LiveBuffers()) {
    EXPECT_EQ(Buffer.Type, EfiBootServicesData) << "only the packed list and the built block stay";
  }
  // One buffer each for the packed list and the built block; a third would be a section buffer
  // that was kept.
  EXPECT_EQ(Platform.LiveAllocations(EfiBootServicesData), 2u);
}

TEST_F(RegionListTest, BlockBuiltFromTheSectionHasTheHobLayout) {
  std::vector<Bytes> Records = {RegionRecord(Name(10), 0x1000, 0x100, 0x200),
                                RegionRecord(Name(11), 0x2000, 0x100, 0x000),
                                RegionRecord(Name(12), 0x3000, 0x100, 0x200)};
  // The section and the expected block get the same last argument, so the byte comparison also
  // shows that this header value is carried over.
  host::FirmwareVolume& Volume = SectionVolume(Name(100), host::RegionSection(Records, 0xA5A5A5A5));
  Attach(Volume.Handle());
  VOID* Built = nullptr;
  ASSERT_EQ(BuildRegionBlockFromSection(&Built), EFI_SUCCESS);
  const auto* Block = static_cast<const uint8_t*>(Built);
  // A 40-byte header and three entries of 48 bytes, 184 bytes in all.
  EXPECT_EQ(Bytes(Block, Block + 40 + 48 * 3), host::RegionBlock(Records, 0xA5A5A5A5));
  // Spelled out: HobType 4, HobLength 40 + 48 * 3, stride 48 and entry offsets 40, 88, 136.
  EXPECT_EQ(Block[0] | Block[1] << 8, 4);
  EXPECT_EQ(Block[2] | Block[3] << 8, 40 + 48 * 3);
  EXPECT_EQ(Block[32], 48);
  // Each entry begins with its own offset from the start of the block. All three offsets are below
  // 256, so looking at the low byte is enough here.
  for (int I = 0; I < 3; I++) EXPECT_EQ(Block[40 + 48 * I], 40 + 48 * I);
}

TEST_F(RegionListTest, OwnVolumeIsSearchedFirst) {
  // Other is installed first and would win by handle order, so the result can come only from the
  // preference for the driver's own volume.
  host::FirmwareVolume& Other = SectionVolume(Name(100), FROM_OTHER);
  host::FirmwareVolume& Own = SectionVolume(Name(101), FROM_SECTION);
  Attach(Own.Handle());
  LoadFirmwareRegionList();
  EXPECT_TRUE(Has(FROM_SECTION));
  EXPECT_FALSE(Has(FROM_OTHER));
  EXPECT_EQ(Other.CallCount("ReadSection"), 0u);
}

TEST_F(RegionListTest, WithoutOwnSectionTheFirstVolumeInHandleOrderWins) {
  // Own has no region list section, so reading it fails and the search goes on through the
  // installed volumes in order.
  host::FirmwareVolume& Own = AddVolume(Name(100));
  Own.Install();
  host::FirmwareVolume& First = SectionVolume(Name(101), FROM_SECTION);
  host::FirmwareVolume& Second = SectionVolume(Name(102), FROM_OTHER);
  Attach(Own.Handle());
  LoadFirmwareRegionList();
  EXPECT_TRUE(Has(FROM_SECTION));
  EXPECT_FALSE(Has(FROM_OTHER));
  EXPECT_EQ(Own.CallCount("ReadSection"), 1u) << "tried first, then skipped";
  EXPECT_EQ(First.CallCount("ReadSection"), 1u);
  EXPECT_EQ(Second.CallCount("ReadSection"), 0u);
}

// PI leaves *Buffer and *BufferSize undefined after a failed ReadSection. Every failing volume
// here writes a stale pointer and size; the next volume must still be asked with a null
// buffer (so it allocates), and the stale pointer is never freed, written or taken as a list.
TEST_F(RegionListTest, StaleOutputsOfAFailedReadAreNeverUsed) {
  // The failing volumes hold a valid section that names FROM_OTHER, so data taken from them in
  // spite of the error status would show up as that record.
  auto Failing = [this](const EFI_GUID& VolumeName, EFI_STATUS Status) -> host::FirmwareVolume& {
    host::FirmwareVolume::Options Settings;
    Settings.DevicePath = FvPath(VolumeName);
    Settings.StaleOutputsOnFailure = true;
    host::FirmwareVolume& Volume = AddVolume(std::move(Settings));
    Volume.AddSection(host::REGION_LIST_FILE, EFI_SECTION_FREEFORM_SUBTYPE_GUID,
                      host::RegionSection({RegionRecord(FROM_OTHER, 0x1000, 0x100, 0x200)}));
    Volume.FailReadSection(Status);
    Volume.Install();
    return Volume;
  };
  // The two errors differ on purpose: neither a missing section nor a device error may end the
  // search.
  host::FirmwareVolume& Own = Failing(Name(100), EFI_NOT_FOUND);
  host::FirmwareVolume& Broken = Failing(Name(101), EFI_DEVICE_ERROR);
  host::FirmwareVolume& Good = SectionVolume(Name(102), FROM_SECTION);
  Attach(Own.Handle());
  LoadFirmwareRegionList();
  EXPECT_TRUE(Has(FROM_SECTION));
  EXPECT_FALSE(Has(FROM_OTHER));
  EXPECT_EQ(Broken.CallCount("ReadSection"), 1u);
  // Counts the reads that were handed a caller's buffer; a pointer left over from a failed call
  // and passed on would make the sum nonzero.
  EXPECT_EQ(Own.CallerBufferReads() + Broken.CallerBufferReads() + Good.CallerBufferReads(), 0u);
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  // The stale buffer must still hold its fill byte throughout, which shows that nothing was
  // written to it.
  EXPECT_EQ(Bytes(Own.StaleBuffer(), Own.StaleBuffer() + host::FirmwareVolume::StaleSize),
            Bytes(host::FirmwareVolume::StaleSize, 0x5A));
}

// Here neither volume has the section, so the search ends on a failure with the stale outputs
// still set. The verdict has to come from the status and not from a non-null pointer.
TEST_F(RegionListTest, StaleOutputsOfTheLastFailedReadAreNotASection) {
  host::FirmwareVolume::Options Settings;
  Settings.DevicePath = FvPath(Name(100));
  Settings.StaleOutputsOnFailure = true;
  host::FirmwareVolume& Own = AddVolume(std::move(Settings));
  Own.Install();
  // Settings was moved from above, so it is reset before it is filled again.
  Settings = {};
  Settings.DevicePath = FvPath(Name(101));
  Settings.StaleOutputsOnFailure = true;
  host::FirmwareVolume& Other = AddVolume(std::move(Settings));
  Other.Install();
  Attach(Own.Handle());
  VOID* Block = nullptr;
  EXPECT_EQ(BuildRegionBlockFromSection(&Block), EFI_NOT_FOUND);
  EXPECT_EQ(Block, nullptr);
  EXPECT_EQ(Other.CallCount("ReadSection"), 1u);
  EXPECT_EQ(Other.CallerBufferReads(), 0u);
  EXPECT_EQ(Platform.FreeErrors(), 0u) << "the stale pointer is not pool and must not be freed";
  EXPECT_EQ(Platform.LiveAllocations(), 0u) << Platform.LeakReport();
}

TEST_F(RegionListTest, DriverWithoutLoadedImageStillSearchesEveryVolume) {
  host::FirmwareVolume& Only = SectionVolume(Name(100), FROM_SECTION);
  (void)Only;
  Attach();
  // Attach sets this handle, so it can be cleared only afterwards. Without it the driver cannot
  // find out its own volume, and the walk over all volumes is what remains.
  gImageHandle = nullptr;
  LoadFirmwareRegionList();
  EXPECT_TRUE(Has(FROM_SECTION));
}

TEST_F(RegionListTest, NoSourceLeavesTheListEmpty) {
  Attach();
  // With no source at all, both kinds of lookup must still answer null, and nothing may stay
  // allocated.
  LoadFirmwareRegionList();
  EXPECT_EQ(FindRegionByAddress(0x1000), nullptr);
  EXPECT_EQ(FindRegionByName(&FROM_SECTION), nullptr);
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
}

// Each row is a valid "ROML" section plus one named mutation; every one must be refused as if
// there were no section at all (a shorter buffer also shows over-reads under ASan).
TEST_F(RegionListTest, MalformedSectionsAreRejected) {
  struct Row {
    const char* What;
    std::function<void(Bytes&)> Mutate;
  };
  // The valid section is a 32-byte header and two 40-byte records, 112 bytes. RecordCount 3 would
  // need 152 bytes and RecordSize 44 would need 120, but RecordSize 36 needs only 104 and fits, so
  // a length check alone would let it through.
  const Row Rows[] = {
      {"signature in reverse byte order (LMOR)", [](Bytes& S) { std::memcpy(S.data() + 16, "LMOR", 4); }},
      {"shorter than its 32-byte header", [](Bytes& S) { S.resize(31); }},
      {"one byte short of its records", [](Bytes& S) { S.pop_back(); }},
      {"RecordCount beyond the records", [](Bytes& S) { host::PutU32(S, 28, 3); }},
      {"RecordSize 44", [](Bytes& S) { host::PutU32(S, 24, 44); }},
      {"RecordSize 36", [](Bytes& S) { host::PutU32(S, 24, 36); }},
      {"RecordCount 1365, records present",
       [](Bytes& S) {
         // At 48 bytes an entry, 1365 records would make a block of 40 + 65520 = 65560 bytes, more
         // than the 16-bit HobLength can hold; 1364 make 65512. The section is enlarged to match
         // its count, so that missing records are not the reason for the refusal.
         host::PutU32(S, 28, 1365);
         S.resize(32 + 1365 * 40, 0);
       }},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    // Each row runs in a child process, so a volume installed or a list loaded for one row cannot
    // reach the next. The exit code carries the verdict, because an expectation that failed inside
    // the child would not be recorded in the parent.
    EXPECT_EXIT(
        {
          Bytes Section = host::RegionSection(
              {RegionRecord(FROM_SECTION, 0x1000, 0x100, 0x200), RegionRecord(FROM_OTHER, 0x2000, 0x100, 0x200)});
          R.Mutate(Section);
          host::FirmwareVolume& Volume = SectionVolume(Name(100), Section);
          Attach(Volume.Handle());
          VOID* Block = nullptr;
          bool Refused = BuildRegionBlockFromSection(&Block) == EFI_NOT_FOUND && Block == nullptr;
          LoadFirmwareRegionList();
          bool Empty = !Has(FROM_SECTION) && FindRegionByAddress(0x1000) == nullptr && PublishedTable() == nullptr;
          // Both calls gave the section buffer back: only the trace of nothing stays.
          bool Clean = Platform.LiveAllocations() == 0 && Platform.FreeErrors() == 0;
          std::exit(Refused && Empty && Clean ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(RegionListTest, LargestSectionIsAccepted) {
  std::vector<Bytes> Records;
  // The base equals the index, so the base of the last record proves that the list was read to its
  // end.
  for (uint32_t I = 0; I < REGION_SECTION_MAX_RECORDS; I++) Records.push_back(RegionRecord(Name(1000 + I), I, 0, 0));
  host::FirmwareVolume& Volume = SectionVolume(Name(100), host::RegionSection(Records));
  Attach(Volume.Handle());
  LoadFirmwareRegionList();
  const EFI_GUID Last = Name(1000 + REGION_SECTION_MAX_RECORDS - 1);
  ASSERT_NE(FindRegionByName(&Last), nullptr);
  EXPECT_EQ(RegionBase(FindRegionByName(&Last)), REGION_SECTION_MAX_RECORDS - 1);
}

// A malformed block in the HOB is passed over: the section (the next source) supplies the
// list, and nothing is published.
TEST_F(RegionListTest, MalformedHobBlocksFallBackToTheSection) {
  struct Row {
    const char* What;
    std::function<void(Bytes&)> Mutate;
  };
  // A record takes 40 bytes and its entry puts 8 in front, so 48 is the smallest stride that works
  // here. A stride of 0 would also be a zero divisor when the entries are counted. Cutting the
  // block to 32 bytes shortens the HOB itself, whose length follows from the data it is built
  // with.
  const Row Rows[] = {
      {"RecordSize 39", [](Bytes& B) { host::PutU32(B, 28, 39); }},
      {"EntryStride 47, below 8 + RecordSize", [](Bytes& B) { host::PutU64(B, 32, 47); }},
      {"EntryStride 0", [](Bytes& B) { host::PutU64(B, 32, 0); }},
      {"HobLength 32, below the block header", [](Bytes& B) { B.resize(32); }},
  };
  for (const Row& R : Rows) {
    SCOPED_TRACE(R.What);
    // Again a child process for each row, as the loaded list is global state.
    EXPECT_EXIT(
        {
          Bytes Block = host::RegionBlock({RegionRecord(FROM_HOB, 0x1000, 0x100, 0x200)});
          R.Mutate(Block);
          InstallRegionHob(Block);
          host::FirmwareVolume& Volume = SectionVolume(Name(100), FROM_SECTION);
          Attach(Volume.Handle());
          LoadFirmwareRegionList();
          std::exit(!Has(FROM_HOB) && Has(FROM_SECTION) && PublishedTable() == nullptr ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A malformed configuration table is passed over too; the HOB then supplies the list and its
// copy replaces the broken table.
TEST_F(RegionListTest, MalformedTableFallsBackToTheHob) {
  Bytes Table = host::RegionBlock({RegionRecord(FROM_TABLE, 0x1000, 0x100, 0x200)});
  host::PutU64(Table, 32, 40);  // stride shorter than an entry
  Platform.InstallConfigurationTable(REGION_LIST_GUID, Table.data());
  Bytes Block = host::RegionBlock({RegionRecord(FROM_HOB, 0x1000, 0x100, 0x200)});
  InstallRegionHob(Block);
  Attach();
  LoadFirmwareRegionList();
  EXPECT_FALSE(Has(FROM_TABLE));
  EXPECT_TRUE(Has(FROM_HOB));
  auto* Published = static_cast<const uint8_t*>(PublishedTable());
  ASSERT_NE(Published, nullptr);
  EXPECT_EQ(Bytes(Published, Published + Block.size()), Block);
}

// Readers go by RecordSize and EntryStride: larger records at a larger stride are found at
// their entries' offset 8 (and lie unaligned in the packed list).
TEST_F(RegionListTest, BlockWithLargerRecordsAndStride) {
  // Entries begin at 40, 100 and 160 and their records at 48, 108 and 168. A record is 4 bytes
  // longer than what RegionRecord makes, and each entry has 60 - 8 - 44 = 8 spare bytes at its
  // end.
  constexpr uint32_t RecordSize = 44, Stride = 60, Count = 3;
  // The filler 0xEE stays in the bytes not written below, among them the offset field of each
  // entry and the spare bytes, so a reader that relied on them would go wrong.
  Bytes Table(40 + Stride * Count, 0xEE);
  host::PutU16(Table, 0, 4);
  host::PutU16(Table, 2, static_cast<uint16_t>(Table.size()));
  host::PutU32(Table, 28, RecordSize);
  host::PutU64(Table, 32, Stride);
  for (uint32_t I = 0; I < Count; I++) {
    Bytes Record = RegionRecord(Name(20 + I), 0x100000 * (I + 1), 0x1000, I == 1 ? 0x200 : 0);
    std::memcpy(Table.data() + 40 + Stride * I + 8, Record.data(), Record.size());
  }
  Platform.InstallConfigurationTable(REGION_LIST_GUID, Table.data());
  Attach();
  LoadFirmwareRegionList();
  for (uint32_t I = 0; I < Count; I++) {
    const EFI_GUID Wanted = Name(20 + I);
    const FIRMWARE_REGION_RECORD* Region = FindRegionByName(&Wanted);
    ASSERT_NE(Region, nullptr) << I;
    EXPECT_EQ(RegionBase(Region), 0x100000u * (I + 1));
    EXPECT_EQ(RegionSize(Region), 0x1000u);
    EXPECT_EQ(RegionAttributes(Region), I == 1 ? 0x200u : 0u);
    // 0x800 is halfway into the 0x1000-byte region, and the lookup by address must return the very
    // record found by name.
    EXPECT_EQ(FindRegionByAddress(0x100000u * (I + 1) + 0x800), Region);
  }
}

// The entry count is (HobLength - 40) / EntryStride, rounded down: bytes after the last whole
// entry are no record, yet they are part of the block and of its published copy.
TEST_F(RegionListTest, TrailingPartialEntryIsNotARecord) {
  Bytes Block = host::RegionBlock({RegionRecord(FROM_HOB, 0x1000, 0x100, 0x200)});
  // A second entry cut after the first 24 bytes of its record (the trusted name and base).
  Bytes Partial = RegionRecord(FROM_OTHER, 0x2000, 0x100, 0x200);
  // Eight bytes for the entry's offset field and 24 of its record make 32, short of the 48 a whole
  // entry takes: (120 - 40) / 48 gives 1.
  Block.insert(Block.end(), 8, 0);
  Block.insert(Block.end(), Partial.begin(), Partial.begin() + 24);
  InstallRegionHob(Block);
  const uint8_t* Hob = static_cast<const uint8_t*>(HobList) + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  const uint16_t HobLength = static_cast<uint16_t>(Hob[2] | Hob[3] << 8);
  ASSERT_EQ(HobLength, 40 + 48 + 32) << "the second entry is partial";
  Attach();
  LoadFirmwareRegionList();
  EXPECT_TRUE(Has(FROM_HOB));
  EXPECT_FALSE(Has(FROM_OTHER));
  EXPECT_EQ(FindRegionByAddress(0x2000), nullptr);
  auto* Published = static_cast<const uint8_t*>(PublishedTable());
  ASSERT_NE(Published, nullptr);
  // Compares all 120 bytes, so the cut entry has to be in the copy as well.
  EXPECT_EQ(Bytes(Published, Published + HobLength), Bytes(Hob, Hob + HobLength));
}

TEST_F(RegionListTest, ZeroRecordsGiveAnEmptyListButTheHobIsStillPublished) {
  InstallRegionHob(host::RegionBlock({}));
  Attach();
  LoadFirmwareRegionList();
  EXPECT_EQ(FindRegionByAddress(0), nullptr);
  const EFI_GUID Zero = {};
  EXPECT_EQ(FindRegionByName(&Zero), nullptr);
  EXPECT_NE(PublishedTable(), nullptr);
  EXPECT_EQ(Platform.LiveAllocations(EfiBootServicesData), 0u) << "no array for no records: " << Platform.LeakReport();
}

// A region holds Base <= A < Base + Size: the address one past its last byte is not inside,
// and a region of size 0 holds nothing (the next record answers for its base).
TEST_F(RegionListTest, AddressLookupEndsBeforeBasePlusSize) {
  const uint64_t Top = 0xFFFFFFFFFFFFFF00ull;
  Bytes Table = host::RegionBlock({RegionRecord(Name(30), 0x1000, 0x100, 0x200), RegionRecord(Name(31), Top, 0x200, 0),
                                   RegionRecord(Name(32), 0x1100, 0x100, 0), RegionRecord(Name(33), 0x3000, 0, 0x200),
                                   RegionRecord(Name(34), 0x3000, 0x10, 0)});
  Platform.InstallConfigurationTable(REGION_LIST_GUID, Table.data());
  Attach();
  LoadFirmwareRegionList();
  const EFI_GUID First = Name(30), AtTop = Name(31), Next = Name(32), AfterEmpty = Name(34);
  struct Row {
    uint64_t Address;
    const FIRMWARE_REGION_RECORD* Expected;
  } Rows[] = {
      {0x1000, FindRegionByName(&First)},
      {0x10FF, FindRegionByName(&First)},  // the last byte
      {0x1100, FindRegionByName(&Next)},   // one past it: the next region's first byte
      {0x0FFF, nullptr},
      {0x1200, nullptr},
      {0x3000, FindRegionByName(&AfterEmpty)},  // the size-0 record before it holds nothing
      {0x3010, nullptr},
      // Base + Size passes 2^64: the region still covers the top of the address space.
      {0xFFFFFFFFFFFFFFFFull, FindRegionByName(&AtTop)},
      {Top - 1, nullptr},
  };
  ASSERT_NE(Rows[0].Expected, nullptr);
  ASSERT_NE(Rows[2].Expected, nullptr);
  ASSERT_NE(Rows[5].Expected, nullptr);
  for (const Row& R : Rows) EXPECT_EQ(FindRegionByAddress(R.Address), R.Expected) << std::hex << R.Address;
}

TEST_F(RegionListTest, NameLookupReturnsTheEarliestRecord) {
  // Name(40) is listed twice with different bases, and Name(41) covers the same range as the first
  // of them, so both lookups have a later record they could wrongly return.
  Bytes Table =
      host::RegionBlock({RegionRecord(Name(40), 0x1000, 0x100, 0), RegionRecord(Name(40), 0x5000, 0x100, 0x200),
                         RegionRecord(Name(41), 0x1000, 0x100, 0x200)});
  Platform.InstallConfigurationTable(REGION_LIST_GUID, Table.data());
  Attach();
  LoadFirmwareRegionList();
  const EFI_GUID Twice = Name(40), Missing = Name(42);
  ASSERT_NE(FindRegionByName(&Twice), nullptr);
  EXPECT_EQ(RegionBase(FindRegionByName(&Twice)), 0x1000u);
  EXPECT_EQ(FindRegionByName(&Missing), nullptr);
  EXPECT_EQ(FindRegionByName(nullptr), nullptr);
  // Overlapping regions: the earlier record answers.
  EXPECT_EQ(FindRegionByAddress(0x1010), FindRegionByName(&Twice));
}

TEST_F(RegionListTest, NamesDifferingInAnyOneByteAreOtherRegions) {
  // Sixteen near copies of the name come before the real one, each with the top bit of one byte
  // flipped. A comparison that ignored byte 5, for example, would stop at the record with base
  // 0x6000 and never reach 0x77000.
  std::vector<Bytes> Records;
  for (size_t Byte = 0; Byte < sizeof(EFI_GUID); Byte++) {
    EFI_GUID LookAlike = Name(40);
    reinterpret_cast<uint8_t*>(&LookAlike)[Byte] ^= 0x80;
    Records.push_back(RegionRecord(LookAlike, 0x1000 * (Byte + 1), 0x100, 0));
  }
  Records.push_back(RegionRecord(Name(40), 0x77000, 0x100, 0x200));
  Bytes Table = host::RegionBlock(Records);
  Platform.InstallConfigurationTable(REGION_LIST_GUID, Table.data());
  Attach();
  LoadFirmwareRegionList();
  const EFI_GUID Listed = Name(40);
  ASSERT_NE(FindRegionByName(&Listed), nullptr);
  EXPECT_EQ(RegionBase(FindRegionByName(&Listed)), 0x77000u);
}

TEST_F(RegionListTest, FailedPackingLeavesTheListEmptyAndUnpublished) {
  InstallRegionHob(host::RegionBlock({RegionRecord(FROM_HOB, 0x1000, 0x100, 0x200)}));
  Attach();
  // The first allocation during loading is for the packed list. Without it there is nothing to
  // look up, and the block is not published either.
  Platform.FailAllocation(1);
  LoadFirmwareRegionList();
  EXPECT_FALSE(Has(FROM_HOB));
  EXPECT_EQ(PublishedTable(), nullptr);
}

TEST_F(RegionListTest, FailedPublicationCopyKeepsTheList) {
  InstallRegionHob(host::RegionBlock({RegionRecord(FROM_HOB, 0x1000, 0x100, 0x200)}));
  Attach();
  // The second allocation is for the runtime copy. By then the packed list is complete and stays
  // in use, and with no copy the install is not even tried.
  Platform.FailAllocation(2);
  LoadFirmwareRegionList();
  EXPECT_TRUE(Has(FROM_HOB));
  EXPECT_EQ(PublishedTable(), nullptr);
  EXPECT_EQ(Platform.CallCount("InstallConfigurationTable"), 0u);
}

TEST_F(RegionListTest, FailedBlockAllocationReportsOutOfResources) {
  host::FirmwareVolume& Volume = SectionVolume(Name(100), FROM_SECTION);
  Attach(Volume.Handle());
  // The second allocation is for the block, so the failure comes after the section has been read,
  // when there is already a buffer to give back.
  Platform.FailAllocation(2);  // the first is ReadSection's buffer
  VOID* Block = nullptr;
  EXPECT_EQ(BuildRegionBlockFromSection(&Block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Platform.LiveAllocations(), 0u) << "the section buffer is released";
}

// A volume that answers the section read without a section gives no list, and nothing is freed;
// it answered, so the other volume's sound section is not looked for.
EFI_STATUS EFIAPI AnswersWithoutASection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                         EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                         UINTN* BufferSize, UINT32* AuthenticationStatus) {
  (void)This;
  (void)NameGuid;
  (void)SectionType;
  (void)SectionInstance;
  *Buffer = nullptr;
  *BufferSize = 64;
  *AuthenticationStatus = 0;
  return EFI_SUCCESS;
}

TEST_F(RegionListTest, ASectionReadAnsweredWithoutASectionGivesNoList) {
  host::FirmwareVolume& Own = SectionVolume(Name(100), FROM_SECTION);
  host::FirmwareVolume& Other = SectionVolume(Name(101), FROM_OTHER);
  Own.Fv2Protocol()->ReadSection = AnswersWithoutASection;
  Attach(Own.Handle());
  VOID* Block = nullptr;
  EXPECT_EQ(BuildRegionBlockFromSection(&Block), EFI_NOT_FOUND);
  EXPECT_EQ(Block, nullptr);
  LoadFirmwareRegionList();
  EXPECT_FALSE(Has(FROM_SECTION));
  EXPECT_FALSE(Has(FROM_OTHER));
  EXPECT_EQ(Other.CallCount("ReadSection"), 0u);
  EXPECT_EQ(Platform.FreeErrors(), 0u);
  EXPECT_EQ(Platform.LiveAllocations(), 0u) << Platform.LeakReport();
}

// Protocols installed with a null interface: a volume protocol is no volume to read, a
// loaded-image protocol names no device (nor does a handle without one).
TEST_F(RegionListTest, NullInterfacesAreNoVolumeAndNoLoadedImage) {
  host::FirmwareVolume& Volume = SectionVolume(Name(100), FROM_SECTION);
  Attach(Volume.Handle());
  ASSERT_EQ(GetOwnVolumeHandle(), Volume.Handle());
  EFI_HANDLE NullVolume = Platform.CreateDeviceHandle(FvPath(Name(101)));
  ASSERT_EQ(Platform.InstallProtocol(NullVolume, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  VOID* Buffer = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(ReadRegionSectionFromVolume(NullVolume, &Buffer, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(ReadRegionSectionFromVolume(Volume.Handle(), &Buffer, &Size), EFI_SUCCESS);
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(Platform.BootServices()->FreePool(Buffer), EFI_SUCCESS);

  gImageHandle = Platform.CreateDeviceHandle(FvPath(Name(102)));
  EXPECT_EQ(GetOwnVolumeHandle(), nullptr) << "an image handle without the loaded-image protocol";
  EFI_HANDLE NullImage = Platform.CreateDeviceHandle(FvPath(Name(103)));
  ASSERT_EQ(Platform.InstallProtocol(NullImage, EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr), EFI_SUCCESS);
  gImageHandle = NullImage;
  EXPECT_EQ(GetOwnVolumeHandle(), nullptr) << "a loaded-image protocol without an interface";
}

}  // namespace
}  // namespace origintest
