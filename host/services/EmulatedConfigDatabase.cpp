#include "host/services/EmulatedConfigDatabase.h"

#include <stdexcept>

namespace host {

namespace {

EmulatedConfigDatabase* gCurrentDatabase = nullptr;

}  // namespace

EmulatedConfigDatabase::EmulatedConfigDatabase(Platform& Owner, bool InstallNow)
    : protocol_{{Unused<1>, Unused<2>, Unused<3>, Unused<4>, Unused<5>, Unused<6>}, GetBoolean},
      installation_(Owner, CONFIG_DATABASE_PROTOCOL_GUID, &protocol_) {
  if (gCurrentDatabase != nullptr) throw std::logic_error("a configuration database already exists");
  gCurrentDatabase = this;
  if (InstallNow) {
    try {
      Install();
    } catch (...) {
      gCurrentDatabase = nullptr;
      throw;
    }
  }
}

EmulatedConfigDatabase::~EmulatedConfigDatabase() { gCurrentDatabase = nullptr; }

// No exception may travel back into the driver from any member.
template <int Member>
UINT64 EFIAPI EmulatedConfigDatabase::Unused(UINTN) {
  if (gCurrentDatabase == nullptr) return 0;
  try {
    gCurrentDatabase->calls_.push_back("Unused" + std::to_string(Member));
  } catch (...) {
  }
  return 0;
}

BOOLEAN EFIAPI EmulatedConfigDatabase::GetBoolean(UINTN TokenNumber) {
  EmulatedConfigDatabase* Database = gCurrentDatabase;
  if (Database == nullptr) return FALSE;
  try {
    Database->calls_.emplace_back("GetBoolean");
    Database->boolean_queries_.push_back(TokenNumber);
  } catch (...) {
  }
  auto Found = Database->booleans_.find(TokenNumber);
  return Found != Database->booleans_.end() && Found->second ? TRUE : FALSE;
}

}  // namespace host
