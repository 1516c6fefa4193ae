// The built-in default platform of `imageauth boot`: a HOB list with a trace hub HOB, the
// Secure Boot variables of an enrolled machine in user mode, and the handles a real DXE core
// would give the driver (a firmware volume device and the driver's image handle on it).
#pragma once

#include <cstdint>

#include "host/dxe/Platform.h"

namespace tool {

constexpr uint32_t DEFAULT_TRACE_BASE = 0xFE000000u;

// Where the driver image is said to come from: the firmware volume device and the file path
// of the driver inside it.
struct DRIVER_SOURCE {
  EFI_HANDLE Volume = nullptr;
  EFI_DEVICE_PATH_PROTOCOL* FilePath = nullptr;
};

// Sets Platform up and returns the volume and file the driver is started from.
DRIVER_SOURCE SetUpDefaultPlatform(host::Platform& Platform);

}  // namespace tool
