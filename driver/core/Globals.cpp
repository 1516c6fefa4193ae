/*
 * Storage for the start-up globals; zero-initialized before any code runs.
 */
#include "core/Globals.h"

EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE* gSystemTable = nullptr;
EFI_BOOT_SERVICES* gBootServices = nullptr;
EFI_RUNTIME_SERVICES* gRuntimeServices = nullptr;
UINT32 gTraceBase = 0;
