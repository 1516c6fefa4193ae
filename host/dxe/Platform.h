// The emulated DXE platform of one boot: the system table, boot services and runtime services
// the driver is started with, and the host-side controls tests use to set a platform up and
// to look at what the driver did. One Platform exists at a time; the ms_abi service functions
// reach it through Platform::Current().
// Every service member the emulator does not implement answers EFI_UNSUPPORTED, and every
// call of every member is recorded by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi.h"

namespace host {

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The platform of the running boot, or null between boots.
  static Platform* Current();

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();
  EFI_RUNTIME_SERVICES* RuntimeServices();

  // Every service call, in order, by member name ("AllocatePool", "GetVariable", ...).
  const std::vector<std::string>& Calls() const;
  size_t CallCount(std::string_view Service) const;
  void RecordCall(std::string_view Service);

  // Pool: live accounting per memory type and fault injection.
  size_t LiveAllocations() const;
  size_t LiveAllocations(EFI_MEMORY_TYPE Type) const;
  size_t LiveBytes(EFI_MEMORY_TYPE Type) const;
  bool IsLivePool(const void* Buffer) const;
  // Live pool buffers, one line each ("type size address"); empty when nothing is live.
  std::string LeakReport() const;
  // AllocatePool calls made so far in this boot (failed ones included).
  size_t AllocationsMade() const;
  // The Nth AllocatePool call from now (1 = the next one) fails with EFI_OUT_OF_RESOURCES.
  void FailAllocation(size_t Nth);
  // Every AllocatePool call from the Nth from now on fails.
  void FailAllocationsFrom(size_t Nth);
  void ClearAllocationFaults();

  // Configuration tables: add, replace, delete with a null table (the boot service's rules).
  EFI_STATUS InstallConfigurationTable(const EFI_GUID& Guid, void* Table);
  void* FindConfigurationTable(const EFI_GUID& Guid) const;

  // Variables, set from the host side (no authentication is applied).
  void SetVariable(std::u16string_view Name, const EFI_GUID& Vendor, uint32_t Attributes, std::vector<uint8_t> Data);
  bool DeleteVariable(std::u16string_view Name, const EFI_GUID& Vendor);

  struct State;
  State& Internal();

 private:
  std::unique_ptr<State> state_;
};

std::string GuidToString(const EFI_GUID& Guid);

}  // namespace host

// Whole-GUID equality for host code.
bool operator==(const EFI_GUID& First, const EFI_GUID& Second);
