#include "host/services/EmulatedStatusCode.h"

#include <stdexcept>

namespace host {

namespace {

EmulatedStatusCode* gCurrentService = nullptr;

}  // namespace

// One record for every service: the driver may keep the pointer for the rest of its life.
EFI_STATUS_CODE_RUNTIME_PROTOCOL EmulatedStatusCode::protocol_ = {EmulatedStatusCode::ReportStatusCode};

EmulatedStatusCode::EmulatedStatusCode(Platform& Platform) {
  if (gCurrentService != nullptr) {
    throw std::logic_error("a status code service already exists");
  }
  EFI_STATUS Status = Platform.InstallProtocol(handle_, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID, &protocol_);
  if (EFI_ERROR(Status)) {
    throw std::runtime_error("the status code protocol could not be installed");
  }
  gCurrentService = this;
}

EmulatedStatusCode::~EmulatedStatusCode() { gCurrentService = nullptr; }

EFI_STATUS EFIAPI EmulatedStatusCode::ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, const EFI_GUID* CallerId,
                                                       const EFI_STATUS_CODE_DATA* Data) {
  EmulatedStatusCode* Service = gCurrentService;
  if (Service == nullptr) {
    return EFI_NOT_READY;
  }
  // No exception may travel back into the driver.
  try {
    STATUS_CODE_REPORT Report;
    Report.Type = Type;
    Report.Value = Value;
    Report.Instance = Instance;
    Report.HasCallerId = CallerId != nullptr;
    if (CallerId != nullptr) Report.CallerId = *CallerId;
    Report.HasData = Data != nullptr;
    if (Data != nullptr) {
      const auto* Bytes = reinterpret_cast<const uint8_t*>(Data);
      size_t Header = Data->HeaderSize < sizeof(EFI_STATUS_CODE_DATA) ? sizeof(EFI_STATUS_CODE_DATA) : Data->HeaderSize;
      Report.Data.assign(Bytes, Bytes + Header + Data->Size);
    }
    Service->reports_.push_back(Report);
    if (Service->observer_) Service->observer_(Service->reports_.back());
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
  return Service->answer_;
}

}  // namespace host
