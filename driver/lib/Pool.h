// Thin wrappers over the boot-services pool. Each returns null when AllocatePool reports an
// error (a warning counts as success); none reports a status. The caller owns the result and
// releases it with the boot service FreePool.
#pragma once
#include "Uefi.h"

VOID* PoolAllocate(UINTN Size);         // EfiBootServicesData, contents undefined
VOID* PoolAllocateRuntime(UINTN Size);  // EfiRuntimeServicesData, contents undefined
VOID* PoolAllocateZeroed(UINTN Size);   // EfiBootServicesData, zero-filled
VOID* PoolAllocateCopy(EFI_MEMORY_TYPE PoolType, UINTN Size, const VOID* Source);
// A zeroed NewSize buffer holding the first min(OldSize, NewSize) bytes of OldBuffer; frees
// OldBuffer only when the new buffer was obtained. On failure OldBuffer stays the caller's.
VOID* PoolResize(UINTN OldSize, UINTN NewSize, VOID* OldBuffer);
