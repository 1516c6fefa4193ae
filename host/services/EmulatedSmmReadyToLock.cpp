/*
 * Signals ready-to-lock by installing a protocol with a null interface on a new handle, and turns
 * a refusal into an exception.
 */
#include "host/services/EmulatedSmmReadyToLock.h"

#include <stdexcept>

namespace host {

EFI_HANDLE InstallSmmReadyToLock(Platform& Platform) {
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Platform.InstallProtocol(Handle, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr))) {
    throw std::runtime_error("the SMM ready-to-lock protocol could not be installed");
  }
  return Handle;
}

}  // namespace host
