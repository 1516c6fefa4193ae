// The built-in default platform of `imageauth boot`: a HOB list with a trace hub HOB, the
// Secure Boot variables of an enrolled machine in user mode, and the HOB list published as a
// configuration table. The HOB storage lives as long as this object.
#pragma once

#include <cstdint>
#include <vector>

#include "host/dxe/Platform.h"

namespace tool {

constexpr uint32_t DEFAULT_TRACE_BASE = 0xFE000000u;

class DefaultPlatform {
 public:
  explicit DefaultPlatform(host::Platform& Platform);
  DefaultPlatform(const DefaultPlatform&) = delete;
  DefaultPlatform& operator=(const DefaultPlatform&) = delete;

 private:
  std::vector<uint64_t> HobStorage_;
};

}  // namespace tool
