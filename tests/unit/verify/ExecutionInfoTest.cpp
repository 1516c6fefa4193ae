#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "host/dxe/DevicePathBuilder.h"
#include "support/ChildProcess.h"
#include "unit/verify/VerifyTestSupport.h"

namespace {

using namespace verifytest;

const EFI_GUID FILE_GUID = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};

class ExecutionInfo : public DriverTest {
 protected:
  BYTES Path = host::DevicePathBuilder().Pci(0, 0x1F).FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI").Build();
  BYTES OtherPath = host::DevicePathBuilder().FvFile(FILE_GUID).Build();
  const EFI_DEVICE_PATH_PROTOCOL* DevicePath(const BYTES& P) const {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(P.data());
  }
  BYTES DigestList(uint8_t Fill) const { return List(EFI_CERT_SHA256_GUID, {BYTES(32, Fill)}); }
  void Add(uint32_t Action, const char16_t* Name, const BYTES& P, const BYTES* Signature) {
    AddExecutionInfo(Action, Name, DevicePath(P),
                     Signature ? reinterpret_cast<const EFI_SIGNATURE_LIST*>(Signature->data()) : nullptr,
                     Signature ? Signature->size() : 0);
  }
  void* Table() const { return Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID); }
  // A record of a signature found.
  void Add(const char16_t* Name, const BYTES& P, const BYTES* Signature) {
    Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, Name, P, Signature);
  }
  // Drops the published execution table (and gives its pool back).
  void ResetTable() {
    void* Published = Table();
    if (Published != nullptr) {
      Platform.InstallConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr);
      gBootServices->FreePool(Published);
    }
  }
};

// One device path node of Length bytes (header included, data a byte pattern or Data), then End.
BYTES NodeThenEnd(uint8_t Type, uint8_t SubType, const BYTES& Data) {
  BYTES Path = {Type, SubType, static_cast<uint8_t>(4 + Data.size()), static_cast<uint8_t>((4 + Data.size()) >> 8)};
  Append(Path, Data);
  Append(Path, {0x7F, 0xFF, 0x04, 0x00});
  return Path;
}

TEST_F(ExecutionInfo, TheFirstRecordCreatesTheTableByteForByte) {
  BYTES Signature = DigestList(0x5A);
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"Ab", Path, &Signature);
  ASSERT_NE(Table(), nullptr);

  // The 8-byte record count comes first, then the first record's 4-byte action, here 4 for
  // EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND.
  BYTES Expected = {1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
  // InfoSize covers the whole record, its own field included: 8 bytes for Action and InfoSize,
  // then 6 for "Ab" with its terminator in 16-bit characters, then the path and the list. The
  // table's 8-byte count is not part of it.
  uint32_t InfoSize = static_cast<uint32_t>(8 + 6 + Path.size() + Signature.size());
  for (int I = 0; I < 4; I++) Expected.push_back(static_cast<uint8_t>(InfoSize >> (8 * I)));
  Append(Expected, {'A', 0, 'b', 0, 0, 0});
  Append(Expected, Path);
  Append(Expected, Signature);
  const auto* Bytes = static_cast<const uint8_t*>(Table());
  EXPECT_EQ(BYTES(Bytes, Bytes + Expected.size()), Expected);
  EXPECT_TRUE(Platform.IsLivePool(Table()));
  bool Runtime = false;
  // Runtime stays false when no live buffer has the table's address, so a missing buffer fails the
  // check as surely as one of the wrong type or size.
  for (const auto& Buffer : Platform.LiveBuffers()) {
    if (Buffer.Address == Table()) Runtime = Buffer.Type == EfiRuntimeServicesData && Buffer.Size == Expected.size();
  }
  EXPECT_TRUE(Runtime) << "the table is runtime pool of exactly its size";
  // The published table stays allocated on purpose; moving Mark past it keeps it out of later
  // LiveBuffersSince(Mark) results.
  Mark = Platform.AllocationsMade();
}

TEST_F(ExecutionInfo, RecordsAppendInOrderAndTheOldTableIsFreed) {
  BYTES First = DigestList(1);
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, u"first", Path, &First);
  // Kept as an address to compare only; it must not be read after the next record, which frees
  // this table.
  void* Old = Table();
  // EFI_IMAGE_EXECUTION_AUTH_UNTESTED adds no bits, so the stored action is 8, the INITIALIZED
  // flag alone.
  Add(EFI_IMAGE_EXECUTION_AUTH_UNTESTED | EFI_IMAGE_EXECUTION_INITIALIZED, nullptr, OtherPath, nullptr);
  EXPECT_NE(Table(), Old);
  EXPECT_FALSE(Platform.IsLivePool(Old)) << "the replaced table is freed";
  BYTES Broken = {0x04, 0x01, 0x02, 0x00};  // a node whose Length is below 4: no end node is reached
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND, u"x", Broken, nullptr);
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND, u"none", Path, nullptr);
  // A null device path drops the record altogether, unlike the broken path above, which is kept
  // with no path bytes. Five calls therefore leave four records.
  AddExecutionInfo(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, u"no path", nullptr, nullptr, 0);

  auto Got = Records();
  ASSERT_EQ(Got.size(), 4u);
  EXPECT_EQ(Got[0].Name, u"first");
  EXPECT_EQ(Got[0].Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED);
  EXPECT_EQ(Got[0].Path, Path);
  EXPECT_EQ(Got[0].Signature, First);
  EXPECT_EQ(Got[1].Name, u"") << "no name: two zero bytes";
  EXPECT_EQ(Got[1].NameSize, 2u);
  EXPECT_EQ(Got[1].Action, 8u);
  EXPECT_EQ(Got[1].InfoSize, 8 + 2 + OtherPath.size()) << "no signature list";
  // 8 bytes of fixed fields and 4 for "x" with its terminator.
  EXPECT_EQ(Got[2].InfoSize, 8u + 4u) << "an invalid device path is recorded with no path bytes";
  EXPECT_EQ(Got[3].InfoSize, 8 + 10 + Path.size());
  EXPECT_EQ(Platform.LiveBuffersSince(Mark).size(), 1u) << "only the published table";
  Mark = Platform.AllocationsMade();
}

TEST_F(ExecutionInfo, TheRepeatTestComparesNameAndTheListsFirstEntryOnly) {
  BYTES Signature = DigestList(7);
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img", Path, &Signature);
  struct Row {
    const char* Why;
    uint32_t Action;
    const char16_t* Name;
    BYTES Signature;
    bool Repeat;
  };
  // This list is 28 + 2 * 48 = 124 bytes against 76 for the recorded one, so neither the list size
  // nor the second entry may take part in the comparison.
  BYTES SameFirstEntryTwoEntries = List(EFI_CERT_SHA256_GUID, {BYTES(32, 7), BYTES(32, 9)});
  BYTES OtherType = DigestList(7);
  // Overwrites the type GUID at the head of the list and leaves sizes and digest as they were, so
  // the type alone differs.
  std::memcpy(OtherType.data(), &EFI_CERT_SHA384_GUID, 16);
  const Row Rows[] = {
      {"the same refusal", EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img", Signature, true},
      {"another action", EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED, u"img", Signature,
       true},
      {"the same first entry in a longer list", EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img", SameFirstEntryTwoEntries,
       true},
      {"another digest", EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img", DigestList(8), false},
      {"another list type", EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img", OtherType, false},
      {"another name", EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"imh", Signature, false},
      {"a longer name with the same start", EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img2", Signature, false},
      {"another SignatureSize", EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img",
       List(EFI_CERT_SHA256_GUID, {BYTES(32, 7)}, 0, 49), false},
  };
  // The rows share one growing table: each row that is no repeat adds a record, so the count and
  // the address are taken again before every call. The repeat rows come first, while the original
  // record is the only one.
  for (const Row& R : Rows) {
    size_t Before = Records().size();
    void* Old = Table();
    Add(R.Action, R.Name, Path, &R.Signature);
    EXPECT_EQ(Records().size(), Before + (R.Repeat ? 0 : 1)) << R.Why;
    if (R.Repeat) {
      EXPECT_EQ(Table(), Old) << R.Why << ": nothing changes";
    }
  }
  // The device path is not compared: the same name and list under another path is a repeat
  // when the paths have the same size.
  BYTES SameSizePath = Path;
  SameSizePath[4] ^= 1;  // the PCI function
  size_t Before = Records().size();
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img", SameSizePath, &Signature);
  EXPECT_EQ(Records().size(), Before);
  // Without a name, or without a list, there is no repeat test.
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, nullptr, Path, &Signature);
  // Each call is made twice with equal arguments. The second of each pair is the one a repeat test
  // would have dropped, so all four records must be there.
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, nullptr, Path, &Signature);
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img", Path, nullptr);
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"img", Path, nullptr);
  EXPECT_EQ(Records().size(), Before + 4);
  Mark = Platform.AllocationsMade();
}

// Each row publishes Old first, then offers New: a repeat adds nothing.
TEST_F(ExecutionInfo, RepeatTestRows) {
  const BYTES Digest = List(EFI_CERT_SHA256_GUID, {BYTES(32, 7)});
  BYTES LastByte = BYTES(32, 7);
  LastByte.back() = 8;
  BYTES LongEntry = BYTES(32, 7);
  Append(LongEntry, BYTES(32, 9));
  const BYTES PciNode = NodeThenEnd(0x01, 0x01, {0x00, 0x1F});  // 10 bytes
  BYTES TwoPciNodes = PciNode;                                  // 16 bytes
  TwoPciNodes.insert(TwoPciNodes.begin(), PciNode.begin(), PciNode.begin() + 6);
  // A record without a list whose path is as long as the new list, followed by a record whose
  // path carries the new list's bytes where the new record's list would start in the first.
  const BYTES FirstPath = NodeThenEnd(0x01, 0x04, BYTES(80, 0x33));  // 88 bytes
  BYTES Carrier = NodeThenEnd(0x01, 0x04, Digest);
  const size_t SecondNameSize = 4;  // u"B"
  const BYTES NewPath = NodeThenEnd(0x01, 0x04, BYTES(FirstPath.size() + 8 + SecondNameSize + 4 - 8, 0x44));
  // A list of its 28-byte header alone, SignatureSize 0: the repeat test reads nothing past it.
  BYTES HeaderOnly = List(EFI_CERT_SHA256_GUID, {});
  PutLe32(HeaderOnly, 24, 0);

  struct Row {
    const char* Why;
    std::function<void()> Old;
    const char16_t* Name;
    BYTES Path;
    BYTES List;
    bool Repeat;
  };
  const Row Rows[] = {
      {"the same record", [&] { Add(u"img", PciNode, &Digest); }, u"img", PciNode, Digest, true},
      {"the first entry's last byte differs", [&] { Add(u"img", PciNode, &Digest); }, u"img", PciNode,
       List(EFI_CERT_SHA256_GUID, {LastByte}), false},
      {"a smaller SignatureSize over the same first bytes",
       [&] {
         BYTES Old = List(EFI_CERT_SHA256_GUID, {LongEntry});
         Add(u"img", PciNode, &Old);
       },
       u"img", PciNode, Digest, false},
      // The new name is the old one cut short; its shorter name and longer path put the new list
      // where the old record's list lies, so only the name's NUL tells them apart.
      {"the old name is the new one and more", [&] { Add(u"ABCD", PciNode, &Digest); }, u"A", TwoPciNodes, Digest,
       false},
      // The old record has no list: its InfoSize cannot hold one after the new path, whatever
      // lies beyond its end.
      {"a list-less record followed by one carrying the list bytes",
       [&] {
         Add(u"img", FirstPath, nullptr);
         Add(u"B", Carrier, nullptr);
       },
       u"img", NewPath, Digest, false},
      {"the same header-only list", [&] { Add(u"img", PciNode, &HeaderOnly); }, u"img", PciNode, HeaderOnly, true},
  };
  for (const Row& R : Rows) {
    ResetTable();
    R.Old();
    size_t Before = Records().size();
    Add(R.Name, R.Path, &R.List);
    EXPECT_EQ(Records().size(), Before + (R.Repeat ? 0 : 1)) << R.Why;
  }
  ResetTable();
}

// An empty name (the text of a path that is only its end node) is its NUL alone, whatever
// follows it; a missing list records no list bytes, whatever size comes with it.
TEST_F(ExecutionInfo, AnEmptyNameAndAMissingListTakeNoMoreThanTheyHold) {
  const char16_t Empty[] = {0, u'x', u'y', 0};
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, Empty, Path, nullptr);
  AddExecutionInfo(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, u"n", DevicePath(Path), nullptr, 44);
  const uint8_t OneByte[] = {0x5C};  // a list of one byte is recorded as it is
  AddExecutionInfo(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, u"o", DevicePath(Path),
                   reinterpret_cast<const EFI_SIGNATURE_LIST*>(OneByte), 1);
  auto Got = Records();
  ASSERT_EQ(Got.size(), 3u);
  EXPECT_EQ(Got[2].Signature, BYTES{0x5C});
  EXPECT_EQ(Got[0].NameSize, 2u);
  EXPECT_EQ(Got[0].InfoSize, 8 + 2 + Path.size());
  EXPECT_EQ(Got[1].InfoSize, 8 + 4 + Path.size());
  EXPECT_TRUE(Got[1].Signature.empty());
  Mark = Platform.AllocationsMade();
}

// A record's InfoSize is 32 bits: a record of 0xFFFFFFFF bytes is tried (its table asked of the
// pool), one byte more is dropped before any allocation. Every allocation fails here, so neither
// is made and the list bytes are never read.
TEST_F(ExecutionInfo, ARecordUpToFourGibibytesLessOneIsTried) {
  const BYTES Signature = DigestList(1);
  const uint64_t Fixed = 8 + 4 + Path.size();  // header, u"n", path
  struct Row {
    uint64_t RecordSize;
    size_t Allocations;
  };
  for (const Row& R : {Row{0xFFFFFFFFull, 1}, Row{0x100000000ull, 0}}) {
    size_t Before = Platform.AllocationsMade();
    Platform.FailAllocationsFrom(1);
    AddExecutionInfo(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, u"n", DevicePath(Path),
                     reinterpret_cast<const EFI_SIGNATURE_LIST*>(Signature.data()),
                     static_cast<UINTN>(R.RecordSize - Fixed));
    Platform.ClearAllocationFaults();
    EXPECT_EQ(Platform.AllocationsMade() - Before, R.Allocations) << std::hex << R.RecordSize;
    EXPECT_EQ(Table(), nullptr);
  }
}

// A list of just a header and an owner (no data) is copied whole into its record.
TEST_F(ExecutionInfo, AListWithoutDataIsRecordedWhole) {
  const BYTES Empty = List(EFI_CERT_X509_GUID, {BYTES{}});
  ASSERT_EQ(Empty.size(), 44u);
  const BYTES Path = NodeThenEnd(0x01, 0x01, {0x00, 0x1F});
  Add(u"x", Path, &Empty);
  auto Got = Records();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Signature, Empty);
  ResetTable();
}

// Bytes too few for a list header, or a header whose SignatureSize runs past them, are recorded
// as given, every time: the repeat test reads only a header and a first entry the bytes hold,
// even after a record whose list is that long. Each is an exact-size heap copy, so a read past
// it is an AddressSanitizer report.
TEST_F(ExecutionInfo, BytesHoldingNoWholeListAreRecordedEveryTime) {
  const BYTES Sound = DigestList(7);
  const BYTES Short(Sound.begin(), Sound.begin() + 27);  // one byte short of the header
  BYTES Overlong = Sound;
  PutLe32(Overlong, 24, static_cast<uint32_t>(Sound.size() - 28 + 1));  // one byte more than follows
  BYTES Longer = Overlong;                                              // the list Overlong would be
  Longer.push_back(0x5A);
  struct Row {
    const char* Why;
    const BYTES* Before;  // recorded first, when given
    const BYTES* Bytes;   // then recorded twice
    size_t Records;
  } Rows[] = {
      {"a sound list: the second is a repeat", nullptr, &Sound, 1},
      {"27 bytes", nullptr, &Short, 2},
      {"SignatureSize past the bytes", nullptr, &Overlong, 2},
      {"SignatureSize past the bytes, after a record that long", &Longer, &Overlong, 3},
  };
  auto AddCopy = [&](const BYTES& Bytes) {
    std::unique_ptr<uint8_t[]> Copy(new uint8_t[Bytes.size()]);
    std::memcpy(Copy.get(), Bytes.data(), Bytes.size());
    AddExecutionInfo(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"x", DevicePath(Path),
                     reinterpret_cast<const EFI_SIGNATURE_LIST*>(Copy.get()), Bytes.size());
  };
  for (const Row& R : Rows) {
    ResetTable();
    if (R.Before != nullptr) AddCopy(*R.Before);
    AddCopy(*R.Bytes);
    AddCopy(*R.Bytes);
    auto Got = Records();
    ASSERT_EQ(Got.size(), R.Records) << R.Why;
    EXPECT_EQ(Got.back().Signature, *R.Bytes) << R.Why;
  }
  ResetTable();
}

TEST_F(ExecutionInfo, AFailedInstallationKeepsTheOldTableAndFreesTheNewOne) {
  BYTES Signature = DigestList(3);
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"kept", Path, &Signature);
  void* Old = Table();
  size_t MarkBefore = Platform.AllocationsMade();

  // Static, because only a lambda without captures converts to the plain function pointer that the
  // boot services table holds.
  static size_t Refused = 0;
  auto Saved = gBootServices->InstallConfigurationTable;
  gBootServices->InstallConfigurationTable = [](EFI_GUID*, VOID*) EFIAPI -> EFI_STATUS {
    Refused++;
    return EFI_OUT_OF_RESOURCES;
  };
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, u"dropped", Path, nullptr);
  // Put back before the checks, since a failing ASSERT leaves the test at once and would keep the
  // refusing function in place.
  gBootServices->InstallConfigurationTable = Saved;

  EXPECT_EQ(Refused, 1u);
  EXPECT_EQ(Table(), Old);
  EXPECT_TRUE(Platform.IsLivePool(Old)) << "the published table is never freed";
  // MarkBefore was taken after the old table was allocated, so only a leftover of the refused call
  // could show up here.
  EXPECT_EQ(Platform.LiveBuffersSince(MarkBefore).size(), 0u) << "the new table is freed";
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].Name, u"kept");

  // A failed allocation drops the record too.
  Platform.FailAllocation(1);
  Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, u"dropped", Path, nullptr);
  EXPECT_EQ(Table(), Old);
  Mark = Platform.AllocationsMade();
}

// A CERT_ADDRESS_LIST naming the fixture certificates, cut to Size bytes.
BYTES AddressList(uint8_t Count, const std::vector<const BYTES*>& Certificates) {
  // The layout is one count byte, then 12 bytes per item: a 4-byte length and an 8-byte address,
  // both little-endian. Count is written as given and may differ from the number of items, which
  // the rows use. The addresses point into the callers' vectors, so those must outlive the list.
  BYTES Out = {Count};
  for (const BYTES* C : Certificates) {
    uint32_t Length = static_cast<uint32_t>(C->size());
    uint64_t Address = reinterpret_cast<uint64_t>(C->data());
    for (int I = 0; I < 4; I++) Out.push_back(static_cast<uint8_t>(Length >> (8 * I)));
    for (int I = 0; I < 8; I++) Out.push_back(static_cast<uint8_t>(Address >> (8 * I)));
  }
  return Out;
}

TEST_F(ExecutionInfo, RecordCertificatesRecordsEachWholeItemAsAnX509List) {
  BYTES Leaf = fixtures::Read("leaf.der");
  BYTES Inter = fixtures::Read("inter.der");
  BYTES Root = fixtures::Read("root.der");
  BYTES Full = AddressList(3, {&Leaf, &Inter, &Root});
  struct Row {
    const char* Why;
    BYTES List;
    size_t Records;
  };
  // Three items take 1 + 3 * 12 = 37 bytes. The second item ends at byte 25, so 25, 26 and 36
  // bytes all hold two whole items and must give two records, whatever the count byte says.
  const Row Rows[] = {
      {"three items", Full, 3},
      {"count 3, buffer ends after the second item", BYTES(Full.begin(), Full.begin() + 25), 2},
      {"count 3, the third item cut by one byte", BYTES(Full.begin(), Full.end() - 1), 2},
      {"count 3, the third item's first byte only", BYTES(Full.begin(), Full.begin() + 26), 2},
      {"count 2 of three items", AddressList(2, {&Leaf, &Inter, &Root}), 2},
      {"count 0", AddressList(0, {&Leaf}), 0},
      {"only the count byte", BYTES{3}, 0},
      {"empty", BYTES{}, 0},
  };
  const std::vector<const BYTES*> Order = {&Leaf, &Inter, &Root};
  for (const Row& R : Rows) {
    // Installing null removes the table entry, so each row starts without records. The buffers of
    // earlier rows are released by the loop at the end.
    Platform.InstallConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr);
    RecordCertificates(R.List.empty() ? nullptr : R.List.data(), R.List.size(),
                       EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED, u"cert",
                       DevicePath(Path));
    auto Got = Records();
    ASSERT_EQ(Got.size(), R.Records) << R.Why;
    for (size_t I = 0; I < Got.size(); I++) {
      // EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED is 1 and EFI_IMAGE_EXECUTION_INITIALIZED is 8,
      // together 9.
      EXPECT_EQ(Got[I].Action, 9u);
      EXPECT_EQ(Got[I].Name, u"cert");
      BYTES Expected = List(EFI_CERT_X509_GUID, {*Order[I]});
      // The first entry's owner follows the 28-byte list header and is 16 bytes long.
      std::memset(Expected.data() + 28, 0, 16);  // the owner is all zero
      EXPECT_EQ(Got[I].Signature, Expected) << R.Why << " item " << I;
    }
  }
  for (const auto& Buffer : Platform.LiveBuffersSince(Mark)) gBootServices->FreePool(Buffer.Address);
}

}  // namespace

namespace {

// A table another driver left, ending at a page whose successor is unmapped: its one record's
// InfoSize (8 + 4) holds only the first two characters of the name it shares with the new
// record. The repeat test must not compare the name past the record (the guard page would fault).
TEST_F(ExecutionInfo, ARecordShorterThanTheNameIsNotReadPastItsEnd) {
  const long Page = sysconf(_SC_PAGESIZE);
  int Status = test_support::RunInChild([&] {
    auto* Pages = static_cast<uint8_t*>(
        mmap(nullptr, static_cast<size_t>(2 * Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (Pages == MAP_FAILED || mprotect(Pages + Page, static_cast<size_t>(Page), PROT_NONE) != 0) return false;
    const BYTES Old = {1,   0, 0,   0, 0,  0, 0, 0,  // NumberOfImages
                       2,   0, 0,   0, 12, 0, 0, 0,  // Action, InfoSize = header + 4 name bytes
                       'f', 0, 'i', 0};              // "fi" of "first", no NUL: the page ends here
    uint8_t* Table = Pages + Page - Old.size();
    std::memcpy(Table, Old.data(), Old.size());
    if (Platform.InstallConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID, Table) != EFI_SUCCESS) return false;
    BYTES Signature = DigestList(1);
    Add(EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, u"first", Path, &Signature);
    const auto* New = static_cast<const uint8_t*>(this->Table());
    uint64_t Count = 0;
    std::memcpy(&Count, New, sizeof(Count));
    return New != Table && Count == 2;
  });
  EXPECT_EQ(Status, 0) << "128 + 11: the record was read past its end";
}

}  // namespace
