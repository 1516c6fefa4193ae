/*
 * Marks the Secure Boot trigger by installing a protocol with a null interface, on a handle newly
 * requested at each call.
 */
#include "host/services/EmulatedSecureBootTrigger.h"

#include <stdexcept>

namespace host {

EFI_HANDLE InstallSecureBootTrigger(Platform& Platform) {
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Platform.InstallProtocol(Handle, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, nullptr))) {
    throw std::runtime_error("the Secure Boot trigger protocol could not be installed");
  }
  return Handle;
}

}  // namespace host
