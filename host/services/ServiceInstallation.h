// One protocol interface of a recording service on a handle of its own, which a test installs
// and removes at any point of a boot. Install and Uninstall go through the platform's own rules
// (notifications registered for the protocol run on installation).
// Failure: Install throws std::runtime_error when the platform refuses it.
// Caller guarantees: the platform outlives this record or is no longer current when it ends.
#pragma once

#include "host/dxe/Platform.h"

namespace host {

class ServiceInstallation {
 public:
  ServiceInstallation(Platform& Owner, const EFI_GUID& Protocol, void* Interface)
      : platform_(Owner), protocol_(Protocol), interface_(Interface) {}
  ~ServiceInstallation();
  ServiceInstallation(const ServiceInstallation&) = delete;
  ServiceInstallation& operator=(const ServiceInstallation&) = delete;

  // Nothing happens when the interface is already (or not) installed.
  void Install();
  void Uninstall();
  bool Installed() const { return installed_; }
  // The handle of the latest installation; null before the first.
  EFI_HANDLE Handle() const { return handle_; }
  Platform& Owner() const { return platform_; }

 private:
  Platform& platform_;
  EFI_GUID protocol_;
  void* interface_;
  EFI_HANDLE handle_ = nullptr;
  bool installed_ = false;
};

}  // namespace host
