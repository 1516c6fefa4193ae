/*
 * Ties one protocol interface to a handle and tracks whether it is installed, so that repeating
 * Install or Uninstall does nothing.
 */
#include "host/services/ServiceInstallation.h"

#include <stdexcept>

namespace host {

ServiceInstallation::~ServiceInstallation() {
  // Comparing addresses does not touch the platform, which may already be gone here.
  if (Platform::Current() == &platform_) Uninstall();
}

void ServiceInstallation::Install() {
  if (installed_) return;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(platform_.InstallProtocol(Handle, protocol_, interface_))) {
    throw std::runtime_error("the platform refused to install " + GuidToString(protocol_));
  }
  handle_ = Handle;
  installed_ = true;
}

void ServiceInstallation::Uninstall() {
  if (!installed_) return;
  installed_ = false;
  (void)platform_.UninstallProtocol(handle_, protocol_, interface_);
}

}  // namespace host
