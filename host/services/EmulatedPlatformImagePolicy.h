// A recording platform image policy service: answers QueryImagePolicy from a rule the test
// gives (paths under a forbidden prefix get the rule's status and Decision, every other path
// EFI_SUCCESS with IMAGE_POLICY_ALLOWED) and keeps every query, with the path decoded.
// Installed at construction unless asked not to; Install and Uninstall work at any point.
// Caller guarantees: at most one exists at a time; it is destroyed before its platform.
// Caveats: the driver keeps the interface it found, so queries still arrive after Uninstall;
// they are answered and recorded like any other.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Protocol/PlatformImagePolicy.h"
#include "host/dxe/Platform.h"
#include "host/services/RecordedPath.h"
#include "host/services/ServiceInstallation.h"

namespace host {

struct POLICY_RULE {
  std::vector<std::vector<uint8_t>> ForbiddenPrefixes;  // built paths; their End node is ignored
  EFI_STATUS Status = EFI_SUCCESS;
  uint32_t Decision = IMAGE_POLICY_FORBIDDEN;
};

struct POLICY_QUERY {
  const void* This = nullptr;
  RECORDED_PATH Path;
  bool Forbidden = false;  // the path lay under a forbidden prefix
  EFI_STATUS Status = EFI_SUCCESS;
  uint32_t Decision = 0;
  size_t CallMark = 0;  // platform service calls made before this query
};

class EmulatedPlatformImagePolicy {
 public:
  explicit EmulatedPlatformImagePolicy(Platform& Owner, bool InstallNow = true);
  ~EmulatedPlatformImagePolicy();
  EmulatedPlatformImagePolicy(const EmulatedPlatformImagePolicy&) = delete;
  EmulatedPlatformImagePolicy& operator=(const EmulatedPlatformImagePolicy&) = delete;

  void Install() { installation_.Install(); }
  void Uninstall() { installation_.Uninstall(); }
  ServiceInstallation& Installation() { return installation_; }
  PLATFORM_IMAGE_POLICY_PROTOCOL* Interface() { return &protocol_; }

  void SetRule(POLICY_RULE Rule) { rule_ = std::move(Rule); }
  const std::vector<POLICY_QUERY>& Queries() const { return queries_; }

 private:
  static EFI_STATUS EFIAPI QueryImagePolicy(const PLATFORM_IMAGE_POLICY_PROTOCOL* This,
                                            const EFI_DEVICE_PATH_PROTOCOL* DevicePath, UINT32* Decision);

  PLATFORM_IMAGE_POLICY_PROTOCOL protocol_;
  ServiceInstallation installation_;
  POLICY_RULE rule_;
  std::vector<POLICY_QUERY> queries_;
};

}  // namespace host
