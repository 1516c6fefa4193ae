// The presence of EFI_TCG_PROTOCOL: an interface record with no members used, installed at
// construction unless asked not to; Install and Uninstall work at any point of a boot.
// Caller guarantees: it is destroyed before its platform.
#pragma once

#include <cstdint>

#include "Protocol/Tcg.h"
#include "host/dxe/Platform.h"
#include "host/services/ServiceInstallation.h"

namespace host {

class EmulatedTcg {
 public:
  explicit EmulatedTcg(Platform& Owner, bool InstallNow = true)
      : installation_(Owner, EFI_TCG_PROTOCOL_GUID, &interface_) {
    if (InstallNow) Install();
  }

  void Install() { installation_.Install(); }
  void Uninstall() { installation_.Uninstall(); }
  ServiceInstallation& Installation() { return installation_; }

 private:
  uint64_t interface_ = 0;
  ServiceInstallation installation_;
};

}  // namespace host
