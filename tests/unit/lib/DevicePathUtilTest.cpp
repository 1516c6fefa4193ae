#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/Globals.h"
#include "host/dxe/Platform.h"
#include "lib/DevicePathUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One node: type, sub-type, little-endian length, then Body.
Bytes Node(uint8_t Type, uint8_t SubType, Bytes Body = {}) {
  size_t Length = 4 + Body.size();
  Bytes Out{Type, SubType, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}
// A node whose Length field says Length whatever its body holds.
Bytes RawNode(uint8_t Type, uint8_t SubType, uint16_t Length, size_t BodySize) {
  Bytes Out{Type, SubType, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8)};
  Out.resize(4 + BodySize, 0);
  return Out;
}
const Bytes End = {0x7F, 0xFF, 0x04, 0x00};
const Bytes Instance = {0x7F, 0x01, 0x04, 0x00};
const Bytes Pci = Node(1, 1, {0x00, 0x1F});  // 6 bytes
// File path "a" as UCS-2 with its terminator.
const Bytes FilePath = Node(4, 4, {'a', 0, 0, 0});

Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes Out;
  for (const Bytes& N : Nodes) Out.insert(Out.end(), N.begin(), N.end());
  // Every test path keeps an End Entire node inside its buffer, even the malformed ones.
  Out.insert(Out.end(), End.begin(), End.end());
  return Out;
}

const EFI_DEVICE_PATH_PROTOCOL* Dp(const Bytes& B) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(B.data());
}

class DevicePathTest : public ::testing::Test {
 protected:
  void SetUp() override { gBootServices = Platform.BootServices(); }
  Bytes Copy(const EFI_DEVICE_PATH_PROTOCOL* Path, size_t Size) {
    const auto* B = reinterpret_cast<const uint8_t*>(Path);
    return Bytes(B, B + Size);
  }
  host::Platform Platform;
};

TEST_F(DevicePathTest, ValidationAndSizeTable) {
  struct Row {
    const char* Name;
    Bytes Input;  // the walk must reach a verdict before the final End node of Path()
    size_t Size;  // 0 = invalid
  };
  Bytes OnlyEndLength5 = {0x7F, 0xFF, 0x05, 0x00, 0x00};
  OnlyEndLength5.insert(OnlyEndLength5.end(), End.begin(), End.end());
  const Row Rows[] = {
      {"only End Entire", End, 4},
      {"End Entire of length 5", OnlyEndLength5, 0},
      {"one PCI node", Path({Pci}), 10},
      {"node of length 3", Path({Pci, RawNode(1, 1, 3, 0)}), 0},
      {"End This Instance between nodes counts", Path({Pci, Instance, Pci}), 20},
      {"End This Instance of length 6", Path({Pci, RawNode(0x7F, 0x01, 6, 2)}), 0},
      {"type 0x7F sub-type 2", Path({RawNode(0x7F, 0x02, 4, 0)}), 0},
      {"messaging 0x20 accepted", Path({Node(3, 0x20)}), 8},
      {"messaging 0x21 rejected", Path({Node(3, 0x21)}), 0},
      {"media 9 accepted", Path({Node(4, 9)}), 8},
      {"media 10 rejected", Path({Node(4, 10)}), 0},
      {"BBS 1 accepted", Path({Node(5, 1)}), 8},
      {"BBS 2 rejected", Path({Node(5, 2)}), 0},
      {"hardware 6 accepted", Path({Node(1, 6)}), 8},
      {"hardware 7 rejected", Path({Node(1, 7)}), 0},
      {"ACPI 4 accepted", Path({Node(2, 4)}), 8},
      {"ACPI 5 rejected", Path({Node(2, 5)}), 0},
      {"sub-type 0 of hardware", Path({Node(1, 0)}), 0},
      {"sub-type 0 of ACPI", Path({Node(2, 0)}), 0},
      {"sub-type 0 of messaging", Path({Node(3, 0)}), 0},
      {"sub-type 0 of media", Path({Node(4, 0)}), 0},
      {"sub-type 0 of BBS", Path({Node(5, 0)}), 0},
      {"type 0", Path({Node(0, 1)}), 0},
      {"type 6", Path({Node(6, 1)}), 0},
      {"type 0x80", Path({Node(0x80, 1)}), 0},
      {"file path with terminator", Path({FilePath}), 12},
      {"file path without terminator", Path({Node(4, 4, {'a', 0, 'b', 0})}), 0},
      {"file path of length 4 (its last bytes are its length)", Path({Node(4, 4)}), 0},
      {"invalid node after valid ones", Path({Pci, Pci, Node(6, 1)}), 0},
  };
  for (const Row& R : Rows) {
    EXPECT_EQ(DevicePathIsValid(Dp(R.Input)), R.Size != 0) << R.Name;
    EXPECT_EQ(DevicePathSize(Dp(R.Input)), R.Size) << R.Name;
  }
  EXPECT_FALSE(DevicePathIsValid(nullptr));
  EXPECT_EQ(DevicePathSize(nullptr), 0u);
}

// The two walks differ only in where they stop: a short node after an End This Instance node
// is beyond the walk that stops at any end node, and inside the one that goes to End Entire.
TEST_F(DevicePathTest, SoundNodeWalksStopWhereTheirNameSays) {
  const Bytes Short = RawNode(1, 1, 2, 2);
  const Bytes ShortInstance = RawNode(0x7F, 0x01, 2, 0);
  struct Row {
    const char* Name;
    Bytes Path;
    bool ToEndEntire;
    bool ToAnyEnd;
  } Rows[] = {
      {"End only", Path({}), true, true},
      {"well-formed nodes", Path({Pci, FilePath}), true, true},
      {"a short first node", Path({Short}), false, false},
      {"a node of Length 0 after good ones", Path({Pci, RawNode(4, 4, 0, 0)}), false, false},
      {"a short node past End This Instance", Path({Pci, Instance, Short}), false, true},
      {"a short End This Instance node", Path({Pci, ShortInstance, FilePath}), false, true},
  };
  for (const Row& R : Rows) {
    const auto* P = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(R.Path.data());
    EXPECT_EQ(DevicePathNodesSoundToEndEntire(P), R.ToEndEntire) << R.Name;
    EXPECT_EQ(DevicePathNodesSoundToAnyEnd(P), R.ToAnyEnd) << R.Name;
  }
  const Bytes Two = Path({Pci});
  const auto* First = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Two.data());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(DevicePathNextNodeChecked(First)), Two.data() + Pci.size());
  EXPECT_TRUE(DevicePathEndsAt(DevicePathNextNodeChecked(First)));
  EXPECT_FALSE(DevicePathEndsAt(First));
  EXPECT_FALSE(DevicePathEndsAt(nullptr));
  const Bytes Stuck = Path({RawNode(1, 1, 3, 0)});
  EXPECT_EQ(DevicePathNextNodeChecked(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Stuck.data())), nullptr);
  EXPECT_TRUE(DevicePathIsAnyEnd(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Instance.data())));
  EXPECT_FALSE(DevicePathIsEndEntire(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Instance.data())));
}

TEST_F(DevicePathTest, LengthFieldIsReadUnaligned) {
  // The same path at an odd address measures the same.
  Bytes Buffer(1, 0xEE);
  Bytes P = Path({Pci, FilePath});
  Buffer.insert(Buffer.end(), P.begin(), P.end());
  EXPECT_EQ(DevicePathSize(Dp(Buffer) + 0), 0u) << "0xEE is not a node type";
  EXPECT_EQ(DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Buffer.data() + 1)), P.size());
}

TEST_F(DevicePathTest, DuplicateCopiesExactlyTheValidPath) {
  Bytes P = Path({Pci, Instance, FilePath});
  P.push_back(0xAB);  // a byte after the End node is not part of the path
  EFI_DEVICE_PATH_PROTOCOL* Copy = DevicePathDuplicate(Dp(P));
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(this->Copy(Copy, P.size() - 1), Bytes(P.begin(), P.end() - 1));
  EXPECT_EQ(Platform.LiveBytes(EfiBootServicesData), P.size() - 1);
  gBootServices->FreePool(Copy);

  EXPECT_EQ(DevicePathDuplicate(nullptr), nullptr);
  EXPECT_EQ(DevicePathDuplicate(Dp(Path({Node(6, 1)}))), nullptr);
  Platform.FailAllocation(1);
  EXPECT_EQ(DevicePathDuplicate(Dp(P)), nullptr);
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
}

TEST_F(DevicePathTest, AppendTable) {
  const Bytes A = Path({Pci});                            // size 10
  const Bytes B = Path({Node(3, 1)});                     // size 8
  const Bytes Multi = Path({Pci, Instance, Node(2, 1)});  // size 22
  const Bytes Bad = Path({Node(6, 1)});
  struct Row {
    const char* Name;
    const Bytes* First;
    const Bytes* Second;
    Bytes Expected;  // empty = null result
  };
  const Row Rows[] = {
      {"both null gives a fresh End path", nullptr, nullptr, End},
      {"first null gives a copy of second", nullptr, &B, B},
      {"second null gives a copy of first", &A, nullptr, A},
      {"A then B", &A, &B, Path({Pci, Node(3, 1)})},
      {"instances inside the first stay", &Multi, &B, Path({Pci, Instance, Node(2, 1), Node(3, 1)})},
      {"End-only first", &End, &B, B},
      {"End-only second", &A, &End, A},
      {"invalid first", &Bad, &B, {}},
      {"invalid second", &A, &Bad, {}},
  };
  for (const Row& R : Rows) {
    EFI_DEVICE_PATH_PROTOCOL* Result =
        DevicePathAppend(R.First ? Dp(*R.First) : nullptr, R.Second ? Dp(*R.Second) : nullptr);
    if (R.Expected.empty()) {
      EXPECT_EQ(Result, nullptr) << R.Name;
      continue;
    }
    ASSERT_NE(Result, nullptr) << R.Name;
    EXPECT_EQ(DevicePathSize(Result), R.Expected.size()) << R.Name;
    EXPECT_EQ(Copy(Result, R.Expected.size()), R.Expected) << R.Name;
    EXPECT_EQ(Platform.LiveBytes(EfiBootServicesData), R.Expected.size()) << R.Name << ": buffer is exactly the path";
    gBootServices->FreePool(Result);
  }
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
  // A of size 10 and B of size 8 join into 14 bytes: B's first node overwrites A's End node.
  ASSERT_EQ(DevicePathSize(Dp(A)), 10u);
  ASSERT_EQ(DevicePathSize(Dp(B)), 8u);
  EFI_DEVICE_PATH_PROTOCOL* Joined = DevicePathAppend(Dp(A), Dp(B));
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(DevicePathSize(Joined), 14u);
  EXPECT_EQ(Copy(Joined, 14),
            (Bytes{0x01, 0x01, 0x06, 0x00, 0x00, 0x1F, 0x03, 0x01, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00}));
  gBootServices->FreePool(Joined);
}

TEST_F(DevicePathTest, AppendFailsCleanlyWhenPoolIsExhausted) {
  const Bytes A = Path({Pci});
  const Bytes B = Path({Node(3, 1)});
  Platform.FailAllocation(1);
  EXPECT_EQ(DevicePathAppend(Dp(A), Dp(B)), nullptr);
  EXPECT_EQ(Platform.LiveAllocations(), 0u);
}

TEST_F(DevicePathTest, EmptyDevicePathIsOneEndNode) {
  EXPECT_EQ(Copy(&EMPTY_DEVICE_PATH, 4), End);
  EXPECT_EQ(DevicePathSize(&EMPTY_DEVICE_PATH), 4u);
}

}  // namespace
