// The platform's Secure Boot trigger: installs SecureBootTriggerProtocol (no interface record;
// only the installation counts) on a new handle whenever a scenario chooses: before the driver
// starts, between requests, once or several times.
// Failure: throws std::runtime_error when the platform refuses the installation.
// Caller guarantees: a platform is current. Notifications registered for the protocol run
// before this returns when the caller's TPL is below theirs.
#pragma once

#include "Protocol/SecureBootTrigger.h"
#include "host/dxe/Platform.h"

namespace host {

EFI_HANDLE InstallSecureBootTrigger(Platform& Platform);

}  // namespace host
