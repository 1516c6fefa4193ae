// The platform's SMM ready-to-lock point: installs the DXE SMM ready-to-lock protocol (no
// interface record, as the PI platform does) on a new handle, at whatever point a scenario
// chooses: before the driver starts, between End-of-DXE and boot, or not at all.
// Failure: throws std::runtime_error when the platform refuses the installation.
// Caller guarantees: a platform is current. Notifications registered for the protocol run
// before this returns when the caller's TPL is below theirs; one that never returns (the
// pre-lock halt) keeps this call from returning too.
#pragma once

#include "Protocol/SmmReadyToLock.h"
#include "host/dxe/Platform.h"

namespace host {

EFI_HANDLE InstallSmmReadyToLock(Platform& Platform);

}  // namespace host
