#include "host/services/RecordedPath.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/dxe/DevicePathWalk.h"

namespace host {

RECORDED_PATH RecordPath(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  RECORDED_PATH Out;
  Out.Address = Path;
  if (Path == nullptr) return Out;
  Out.Null = false;
  // The End Entire node is taken with whatever Length the caller left in it.
  const DEVICE_PATH_WALK Walk = WalkDevicePath(Path, SIZE_MAX, MAX_RECORDED_PATH);
  if (Walk.Stop == DEVICE_PATH_WALK::STOP::End) {
    Out.EndLength = static_cast<uint16_t>(Walk.StopLength);
  } else {
    Out.Malformed = true;
  }
  const auto* Bytes = reinterpret_cast<const uint8_t*>(Path);
  Out.Bytes.assign(Bytes, Bytes + Walk.Offset);
  Out.Bytes.insert(Out.Bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Out;
}

std::string RECORDED_PATH::Text() const {
  if (Null) return "null";
  std::string Out;
  for (const DEVICE_PATH_NODE& Node : WalkDevicePath(Bytes.data(), Bytes.size(), SIZE_MAX).Nodes) {
    char Head[16];
    std::snprintf(Head, sizeof(Head), "%02X.%02X[", Node.Type, Node.SubType);
    if (!Out.empty()) Out += '/';
    Out += Head;
    for (size_t I = 4; I < Node.Length && Node.Offset + I < Bytes.size(); I++) {
      char Hex[3];
      std::snprintf(Hex, sizeof(Hex), "%02X", Bytes[Node.Offset + I]);
      Out += Hex;
    }
    Out += ']';
  }
  if (Malformed) Out += "/malformed";
  return Out.empty() ? "end" : Out;
}

std::vector<uint8_t> PathNodes(const std::vector<uint8_t>& Path) {
  const size_t Offset = WalkDevicePath(Path.data(), Path.size(), SIZE_MAX).Offset;
  return std::vector<uint8_t>(Path.begin(), Path.begin() + static_cast<std::ptrdiff_t>(std::min(Offset, Path.size())));
}

bool PathStartsWith(const RECORDED_PATH& Path, const std::vector<uint8_t>& Prefix) {
  if (Path.Null || Path.Malformed) return false;
  const std::vector<uint8_t> Want = PathNodes(Prefix);
  const std::vector<uint8_t> Have = PathNodes(Path.Bytes);
  // An empty prefix has no data pointer to compare from (memcmp's arguments must not be null).
  if (Want.size() > Have.size() || (!Want.empty() && std::memcmp(Want.data(), Have.data(), Want.size()) != 0))
    return false;
  // The prefix must end on a node boundary of the path.
  const DEVICE_PATH_WALK Nodes = WalkDevicePath(Have.data(), Have.size(), SIZE_MAX);
  if (Want.size() == Nodes.Offset) return true;
  for (const DEVICE_PATH_NODE& Node : Nodes.Nodes) {
    if (Node.Offset == Want.size()) return true;
  }
  return false;
}

}  // namespace host
