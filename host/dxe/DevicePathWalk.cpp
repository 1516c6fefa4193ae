#include "host/dxe/DevicePathWalk.h"

namespace host {

DEVICE_PATH_WALK WalkDevicePath(const void* Path, size_t Readable, size_t Limit, bool FirstInstance) {
  const auto* Bytes = static_cast<const uint8_t*>(Path);
  DEVICE_PATH_WALK Walk{DEVICE_PATH_WALK::STOP::NoRoom, 0, 0, {}};
  size_t& Offset = Walk.Offset;
  for (;;) {
    // An earlier node may have carried the walk past Readable (Limit is SIZE_MAX then).
    if (Offset > Readable || Readable - Offset < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      Walk.Stop = DEVICE_PATH_WALK::STOP::NoRoom;
      Walk.StopLength = 0;
      return Walk;
    }
    const uint8_t* Node = Bytes + Offset;
    const size_t Length = static_cast<size_t>(Node[2]) | (static_cast<size_t>(Node[3]) << 8);
    Walk.StopLength = Length;
    if (Node[0] == END_DEVICE_PATH_TYPE &&
        (Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE || (FirstInstance && Node[1] == END_INSTANCE_DEVICE_PATH_SUBTYPE))) {
      Walk.Stop = DEVICE_PATH_WALK::STOP::End;
      return Walk;
    }
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      Walk.Stop = DEVICE_PATH_WALK::STOP::ShortNode;
      return Walk;
    }
    if (Offset > Limit || Length > Limit - Offset) {
      Walk.Stop = DEVICE_PATH_WALK::STOP::PastLimit;
      return Walk;
    }
    Walk.Nodes.push_back({Offset, Node[0], Node[1], Length});
    Offset += Length;
  }
}

}  // namespace host
