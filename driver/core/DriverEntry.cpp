#include "core/DriverEntry.h"

#include "core/Globals.h"
#include "parse/ScratchArena.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gImageHandle = ImageHandle;
  gSystemTable = SystemTable;
  gBootServices = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  gRuntimeServices = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;

  CreateScratchArena();

  return EFI_SUCCESS;
}
