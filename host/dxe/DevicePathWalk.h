// The one walk over a device path's nodes in host code. From the start it passes whole nodes
// and stops, checking in this order at each node: no room for a node header within Readable
// bytes; an End Entire node (or, with FirstInstance, an End Instance node), before its Length
// is looked at; a Length below the 4-byte header; a node that would end past Limit bytes from
// the start. Each caller judges the stop (an End node's own Length included) by its own rule.
// Caller guarantees: the bytes are readable up to Readable (SIZE_MAX: up to where the walk
// stops, as for a path in memory handed over by a caller).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "DevicePath.h"

namespace host {

struct DEVICE_PATH_NODE {
  size_t Offset;  // of the node's header from the start of the path
  uint8_t Type, SubType;
  size_t Length;  // as the node's header says, header included
};

struct DEVICE_PATH_WALK {
  enum class STOP { End, NoRoom, ShortNode, PastLimit };
  STOP Stop;
  size_t Offset;  // where the walk stopped: the bytes of the whole nodes before it
  // The Length of the node at Offset (the End node's when Stop is End); 0 for NoRoom.
  size_t StopLength;
  std::vector<DEVICE_PATH_NODE> Nodes;  // the whole nodes passed, in order
};

DEVICE_PATH_WALK WalkDevicePath(const void* Path, size_t Readable, size_t Limit, bool FirstInstance = false);

}  // namespace host
