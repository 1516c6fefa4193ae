// A recording status code service: installs EFI_STATUS_CODE_RUNTIME_PROTOCOL on a new handle
// of the platform and keeps every ReportStatusCode call (type, value, instance, caller id and
// the extended data bytes), in order. ReportStatusCode answers what SetAnswer chose.
// Caller guarantees: at most one service exists at a time (the member has no This pointer),
// and the service is destroyed before the platform it was installed on.
// Caveats: the interface stays installed after the service is gone; reports then answer
// EFI_NOT_READY and are not kept.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Protocol/StatusCode.h"
#include "host/dxe/Platform.h"

namespace host {

struct STATUS_CODE_REPORT {
  EFI_STATUS_CODE_TYPE Type = 0;
  EFI_STATUS_CODE_VALUE Value = 0;
  uint32_t Instance = 0;
  bool HasCallerId = false;
  EFI_GUID CallerId{};
  bool HasData = false;
  std::vector<uint8_t> Data;  // the EFI_STATUS_CODE_DATA header and the Size bytes after it
};

class EmulatedStatusCode {
 public:
  explicit EmulatedStatusCode(Platform& Platform);
  ~EmulatedStatusCode();
  EmulatedStatusCode(const EmulatedStatusCode&) = delete;
  EmulatedStatusCode& operator=(const EmulatedStatusCode&) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_STATUS_CODE_RUNTIME_PROTOCOL* Interface() const { return &protocol_; }
  const std::vector<STATUS_CODE_REPORT>& Reports() const { return reports_; }

  // The status every later ReportStatusCode call returns (EFI_SUCCESS at first).
  void SetAnswer(EFI_STATUS Answer) { answer_ = Answer; }
  // Runs on every report as it arrives, before ReportStatusCode returns: a test that watches a
  // boot from outside (a halt) sends each report on from here. It must not throw.
  void SetObserver(std::function<void(const STATUS_CODE_REPORT&)> Observer) { observer_ = std::move(Observer); }

 private:
  static EFI_STATUS EFIAPI ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                            const EFI_GUID* CallerId, const EFI_STATUS_CODE_DATA* Data);

  static EFI_STATUS_CODE_RUNTIME_PROTOCOL protocol_;
  EFI_HANDLE handle_ = nullptr;
  EFI_STATUS answer_ = EFI_SUCCESS;
  std::vector<STATUS_CODE_REPORT> reports_;
  std::function<void(const STATUS_CODE_REPORT&)> observer_;
};

}  // namespace host
