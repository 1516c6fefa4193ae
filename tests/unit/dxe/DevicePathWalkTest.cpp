#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/dxe/DevicePathBuilder.h"
#include "host/dxe/DevicePathWalk.h"
#include "host/services/RecordedPath.h"

namespace {

using STOP = host::DEVICE_PATH_WALK::STOP;
using BYTES = std::vector<uint8_t>;

// PciRoot-like ACPI node (12 bytes), a PCI node (6 bytes), then what a row appends.
BYTES TwoNodes() {
  const uint8_t Hid[] = {0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};
  return host::DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, Hid).Pci(0, 0x1F).Nodes();
}

BYTES With(BYTES Path, std::initializer_list<uint8_t> Tail) {
  Path.insert(Path.end(), Tail);
  return Path;
}

TEST(DevicePathWalk, StopsByTheOneRuleInItsOrder) {
  struct ROW {
    const char* Name;
    BYTES Path;
    size_t Readable, Limit;
    bool FirstInstance;
    STOP Stop;
    size_t Offset, StopLength, Nodes;
  };
  const size_t ALL = SIZE_MAX;
  const ROW Rows[] = {
      {"ends at End Entire", With(TwoNodes(), {0x7F, 0xFF, 4, 0}), ALL, ALL, false, STOP::End, 18, 4, 2},
      // The End node is recognised before its Length is read: a short End is still the end.
      {"End Entire with Length 2", With(TwoNodes(), {0x7F, 0xFF, 2, 0}), ALL, ALL, false, STOP::End, 18, 2, 2},
      {"End Instance passed", With(TwoNodes(), {0x7F, 0x01, 4, 0, 0x7F, 0xFF, 4, 0}), ALL, ALL, false, STOP::End, 22, 4,
       3},
      {"End Instance with FirstInstance", With(TwoNodes(), {0x7F, 0x01, 4, 0, 0x7F, 0xFF, 4, 0}), ALL, ALL, true,
       STOP::End, 18, 4, 2},
      // A node shorter than its header ends the walk before anything past it is read.
      {"node of Length 3", With(TwoNodes(), {0x01, 0x01, 3, 0, 0x7F, 0xFF, 4, 0}), ALL, ALL, false, STOP::ShortNode, 18,
       3, 2},
      {"node of Length 0 first", BYTES{0x01, 0x01, 0, 0, 0x7F, 0xFF, 4, 0}, ALL, ALL, false, STOP::ShortNode, 0, 0, 0},
      // Limit bounds where a node ends: 18 bytes hold both nodes, 17 only the first.
      {"second node ends at the limit", With(TwoNodes(), {0x7F, 0xFF, 4, 0}), ALL, 18, false, STOP::End, 18, 4, 2},
      {"second node ends past the limit", With(TwoNodes(), {0x7F, 0xFF, 4, 0}), ALL, 17, false, STOP::PastLimit, 12, 6,
       1},
      // Readable bounds the header: 3 bytes after the nodes hold no header, 4 do.
      {"no room for the End header", With(TwoNodes(), {0x7F, 0xFF, 4}), 21, 21, false, STOP::NoRoom, 18, 0, 2},
      {"room for exactly the End header", With(TwoNodes(), {0x7F, 0xFF, 4, 0}), 22, 22, false, STOP::End, 18, 4, 2},
      {"nothing readable", BYTES{0x7F, 0xFF, 4, 0}, 0, 0, false, STOP::NoRoom, 0, 0, 0},
      // With an unbounded Limit a node may carry the walk past Readable: no room there.
      {"last node runs past the bytes", BYTES{0x01, 0x01, 8, 0, 0xAA}, 5, ALL, false, STOP::NoRoom, 8, 0, 1},
  };
  for (const ROW& R : Rows) {
    const host::DEVICE_PATH_WALK Walk =
        host::WalkDevicePath(R.Path.data(), R.Readable == ALL ? ALL : R.Readable, R.Limit, R.FirstInstance);
    EXPECT_EQ(Walk.Stop, R.Stop) << R.Name;
    EXPECT_EQ(Walk.Offset, R.Offset) << R.Name;
    EXPECT_EQ(Walk.StopLength, R.StopLength) << R.Name;
    ASSERT_EQ(Walk.Nodes.size(), R.Nodes) << R.Name;
    size_t Next = 0;
    for (const host::DEVICE_PATH_NODE& Node : Walk.Nodes) {
      EXPECT_EQ(Node.Offset, Next) << R.Name;
      EXPECT_EQ(Node.Type, R.Path[Next]) << R.Name;
      EXPECT_EQ(Node.SubType, R.Path[Next + 1]) << R.Name;
      Next += Node.Length;
    }
  }
}

// The recorded path keeps the caller's End Length and marks a short or runaway walk malformed.
TEST(DevicePathWalk, RecordedPathsFollowTheWalk) {
  const BYTES ShortEnd = With(TwoNodes(), {0x7F, 0xFF, 2, 0});
  const host::RECORDED_PATH Short =
      host::RecordPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(ShortEnd.data()));
  EXPECT_FALSE(Short.Malformed);
  EXPECT_EQ(Short.EndLength, 2);
  EXPECT_EQ(Short.Bytes, With(TwoNodes(), {0x7F, 0xFF, 4, 0}));

  const BYTES ShortNode = With(TwoNodes(), {0x01, 0x01, 3, 0, 0x7F, 0xFF, 4, 0});
  const host::RECORDED_PATH Bad = host::RecordPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(ShortNode.data()));
  EXPECT_TRUE(Bad.Malformed);
  EXPECT_EQ(Bad.Bytes, With(TwoNodes(), {0x7F, 0xFF, 4, 0}));
  EXPECT_EQ(Bad.Text(), "02.01[D041030A00000000]/01.01[001F]/malformed");

  // A prefix matches on whole nodes only.
  const BYTES Full = With(TwoNodes(), {0x7F, 0xFF, 4, 0});
  const host::RECORDED_PATH Path = host::RecordPath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Full.data()));
  const uint8_t Hid[] = {0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};
  EXPECT_TRUE(host::PathStartsWith(Path, host::DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, Hid).Build()));
  EXPECT_TRUE(host::PathStartsWith(Path, Full));
  // The first node and the head of the second (which claims 6 bytes): the same bytes as the
  // path's first 16, but not ending on one of its node boundaries.
  BYTES Cut = host::DevicePathBuilder().Node(ACPI_DEVICE_PATH, ACPI_DP, Hid).Nodes();
  Cut.insert(Cut.end(), {0x01, 0x01, 6, 0});
  EXPECT_FALSE(host::PathStartsWith(Path, Cut));
}

}  // namespace
