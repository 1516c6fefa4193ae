#include "host/services/EmulatedPlatformImagePolicy.h"

#include <stdexcept>

namespace host {

namespace {

EmulatedPlatformImagePolicy* gCurrentPolicy = nullptr;

}  // namespace

EmulatedPlatformImagePolicy::EmulatedPlatformImagePolicy(Platform& Owner, bool InstallNow)
    : protocol_{1, QueryImagePolicy}, installation_(Owner, PLATFORM_IMAGE_POLICY_PROTOCOL_GUID, &protocol_) {
  if (gCurrentPolicy != nullptr) throw std::logic_error("a platform image policy service already exists");
  gCurrentPolicy = this;
  if (InstallNow) {
    try {
      Install();
    } catch (...) {
      gCurrentPolicy = nullptr;
      throw;
    }
  }
}

EmulatedPlatformImagePolicy::~EmulatedPlatformImagePolicy() { gCurrentPolicy = nullptr; }

EFI_STATUS EFIAPI EmulatedPlatformImagePolicy::QueryImagePolicy(const PLATFORM_IMAGE_POLICY_PROTOCOL* This,
                                                                const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                UINT32* Decision) {
  EmulatedPlatformImagePolicy* Service = gCurrentPolicy;
  if (Service == nullptr) return EFI_NOT_READY;
  // No exception may travel back into the driver.
  try {
    POLICY_QUERY Query;
    Query.This = This;
    Query.Path = RecordPath(DevicePath);
    Query.CallMark = Service->installation_.Owner().Calls().size();
    for (const std::vector<uint8_t>& Prefix : Service->rule_.ForbiddenPrefixes) {
      if (PathStartsWith(Query.Path, Prefix)) Query.Forbidden = true;
    }
    Query.Status = Query.Forbidden ? Service->rule_.Status : EFI_SUCCESS;
    Query.Decision = Query.Forbidden ? Service->rule_.Decision : IMAGE_POLICY_ALLOWED;
    Service->queries_.push_back(Query);
    if (Decision == nullptr) return EFI_INVALID_PARAMETER;
    *Decision = Query.Decision;
    return Query.Status;
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
}

}  // namespace host
