// The inside of one emulated platform; only the emulator's own service code includes this.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/dxe/Platform.h"

namespace host {

struct Platform::State {
  EFI_SYSTEM_TABLE SystemTable;
  EFI_BOOT_SERVICES BootServices;
  EFI_RUNTIME_SERVICES RuntimeServices;
  std::vector<std::string> Calls;

  struct PoolBlock {
    EFI_MEMORY_TYPE Type;
    size_t Size;
    size_t Sequence;
  };
  std::map<void*, PoolBlock> Pool;
  size_t AllocationsMade = 0;
  size_t FailNth = 0;   // absolute allocation number that fails, 0 for none
  size_t FailFrom = 0;  // absolute allocation number from which all fail, 0 for none
  size_t BadFrees = 0;

  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTables;

  struct Variable {
    std::u16string Name;
    EFI_GUID Vendor;
    uint32_t Attributes;
    std::vector<uint8_t> Data;
  };
  std::vector<Variable> Variables;

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
  EFI_STATUS FreePool(VOID* Buffer);
  EFI_STATUS GetVariable(CHAR16* Name, EFI_GUID* Vendor, UINT32* Attributes, UINTN* DataSize, VOID* Data);
};

}  // namespace host
