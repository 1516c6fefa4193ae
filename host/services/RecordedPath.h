// What a recording service keeps of a device path it was handed: null or not, the nodes up to
// the first End Entire node (re-ended with a standard 4-byte End node, so it compares equal to a
// built path), and the Length the caller left in that End node. A node shorter than its header,
// or a walk past MAX_RECORDED_PATH bytes, stops the copy and marks the record malformed.
// Caveats: the bytes are trusted to be readable up to where the walk stops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DevicePath.h"

namespace host {

constexpr size_t MAX_RECORDED_PATH = 0x10000;

struct RECORDED_PATH {
  bool Null = true;
  bool Malformed = false;
  std::vector<uint8_t> Bytes;  // nodes and a 7F FF 04 00 End node; empty for a null path
  uint16_t EndLength = 0;      // the End Entire node's Length as handed over
  const void* Address = nullptr;

  // "null", or the nodes as TYPE.SUBTYPE[payload hex] joined by '/'.
  std::string Text() const;
};

RECORDED_PATH RecordPath(const EFI_DEVICE_PATH_PROTOCOL* Path);
// The nodes of a built path, without its End Entire node.
std::vector<uint8_t> PathNodes(const std::vector<uint8_t>& Path);
// True when Prefix (a built path) names the first whole nodes of Path (a recorded path).
bool PathStartsWith(const RECORDED_PATH& Path, const std::vector<uint8_t>& Prefix);

}  // namespace host
