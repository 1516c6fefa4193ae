// A recording configuration database: a boolean per token number (FALSE for any token not
// set) served by GetBoolean, which keeps every token it is asked for. The six members before
// it record their call by name ("Unused1" .. "Unused6") and answer 0.
// Installed at construction unless asked not to; Install and Uninstall work at any point.
// Caller guarantees: at most one exists at a time; it is destroyed before its platform.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Protocol/ConfigDatabase.h"
#include "host/dxe/Platform.h"
#include "host/services/ServiceInstallation.h"

namespace host {

class EmulatedConfigDatabase {
 public:
  explicit EmulatedConfigDatabase(Platform& Owner, bool InstallNow = true);
  ~EmulatedConfigDatabase();
  EmulatedConfigDatabase(const EmulatedConfigDatabase&) = delete;
  EmulatedConfigDatabase& operator=(const EmulatedConfigDatabase&) = delete;

  void Install() { installation_.Install(); }
  void Uninstall() { installation_.Uninstall(); }
  ServiceInstallation& Installation() { return installation_; }
  CONFIG_DATABASE_PROTOCOL* Interface() { return &protocol_; }

  void SetBoolean(UINTN Token, bool Value) { booleans_[Token] = Value; }
  // Tokens GetBoolean was asked for, in order.
  const std::vector<UINTN>& BooleanQueries() const { return boolean_queries_; }
  const std::vector<std::string>& Calls() const { return calls_; }

 private:
  template <int Member>
  static UINT64 EFIAPI Unused(UINTN TokenNumber);
  static BOOLEAN EFIAPI GetBoolean(UINTN TokenNumber);

  CONFIG_DATABASE_PROTOCOL protocol_;
  ServiceInstallation installation_;
  std::map<UINTN, bool> booleans_;
  std::vector<UINTN> boolean_queries_;
  std::vector<std::string> calls_;
};

}  // namespace host
