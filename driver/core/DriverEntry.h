// The driver's image entry point. The DXE core calls it once; it always returns EFI_SUCCESS
// (a failed start-up step leaves only that step's feature absent).
#pragma once
#include "Uefi.h"

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
