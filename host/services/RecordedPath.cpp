/*
 * Copies a device path out of raw memory node by node, and prints or compares such copies.
 * RecordPath checks lengths as it walks and closes its copy with a standard End node; the other
 * functions then work on byte vectors alone. The walks all step by the length in each node's
 * header.
 */
#include "host/services/RecordedPath.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// Little-endian length of the whole node, header included: length bytes 2C 01 give 0x012C, or 300.
size_t NodeLength(const uint8_t* Node) { return static_cast<size_t>(Node[2]) | (static_cast<size_t>(Node[3]) << 8); }

bool IsEndEntire(const uint8_t* Node) {
  return Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

}  // namespace

RECORDED_PATH RecordPath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  RECORDED_PATH Out;
  Out.Address = Path;
  if (Path == nullptr) return Out;
  Out.Null = false;
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Path);
  size_t Offset = 0;
  for (;;) {
    const uint8_t* Node = Bytes + Offset;
    const size_t Length = NodeLength(Node);
    if (IsEndEntire(Node)) {
      Out.EndLength = static_cast<uint16_t>(Length);
      break;
    }
    // A length of 0 would never advance the walk. Offset stays at or below the limit, so the
    // subtraction cannot wrap; at offset 0xFFF0 a node may have at most 16 bytes.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL) || Length > MAX_RECORDED_PATH - Offset) {
      Out.Malformed = true;
      break;
    }
    Offset += Length;
  }
  Out.Bytes.assign(Bytes, Bytes + Offset);
  Out.Bytes.insert(Out.Bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Out;
}

// A node of bytes 01 01 06 00 00 1F prints as 01.01[001F]; a path with no nodes prints as "end".
std::string RECORDED_PATH::Text() const {
  if (Null) return "null";
  std::string Out;
  size_t Offset = 0;
  while (Offset + 4 <= Bytes.size() && !IsEndEntire(&Bytes[Offset])) {
    const size_t Length = NodeLength(&Bytes[Offset]);
    char Head[16];
    std::snprintf(Head, sizeof(Head), "%02X.%02X[", Bytes[Offset], Bytes[Offset + 1]);
    if (!Out.empty()) Out += '/';
    Out += Head;
    for (size_t I = 4; I < Length && Offset + I < Bytes.size(); I++) {
      char Hex[3];
      std::snprintf(Hex, sizeof(Hex), "%02X", Bytes[Offset + I]);
      Out += Hex;
    }
    Out += ']';
    Offset += Length;
  }
  if (Malformed) Out += "/malformed";
  return Out.empty() ? "end" : Out;
}

std::vector<uint8_t> PathNodes(const std::vector<uint8_t>& Path) {
  size_t Offset = 0;
  while (Offset + 4 <= Path.size() && !IsEndEntire(&Path[Offset])) {
    const size_t Length = NodeLength(&Path[Offset]);
    if (Length < 4) break;
    Offset += Length;
  }
  // The last node may claim more bytes than the vector holds, so the cut is clamped to its size.
  return std::vector<uint8_t>(Path.begin(), Path.begin() + static_cast<std::ptrdiff_t>(std::min(Offset, Path.size())));
}

bool PathStartsWith(const RECORDED_PATH& Path, const std::vector<uint8_t>& Prefix) {
  if (Path.Null || Path.Malformed) return false;
  const std::vector<uint8_t> Want = PathNodes(Prefix);
  const std::vector<uint8_t> Have = PathNodes(Path.Bytes);
  if (Want.size() > Have.size() || std::memcmp(Want.data(), Have.data(), Want.size()) != 0) return false;
  // The prefix must end on a node boundary of the path.
  size_t Offset = 0;
  while (Offset < Want.size()) Offset += NodeLength(&Have[Offset]);
  // With path nodes of 6 and 20 bytes, a 6-byte prefix stops at 6 and matches; a 10-byte one steps
  // to 26 and does not.
  return Offset == Want.size();
}

}  // namespace host
