// The service tables and image handle that start-up records; every component reaches the
// platform through them. Null until DriverEntry has run. The trace base is the value start-up
// read from the trace hub HOB (0 without one); the trace handle setup reads it.
#pragma once
#include "Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE* gSystemTable;
extern EFI_BOOT_SERVICES* gBootServices;
extern EFI_RUNTIME_SERVICES* gRuntimeServices;
extern UINT32 gTraceBase;
