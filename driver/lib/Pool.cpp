/*
 * Gets boot-services pool memory through one helper, which turns a missing boot services table or
 * an error status into null. The variants choose the memory type and then leave, zero or fill the
 * new buffer, and resizing builds on the zeroed variant.
 */
#include "lib/Pool.h"

#include "core/Globals.h"
#include "lib/Memory.h"

static VOID* AllocateOfType(EFI_MEMORY_TYPE PoolType, UINTN Size) {
  if (gBootServices == nullptr || gBootServices->AllocatePool == nullptr) {
    return nullptr;
  }
  VOID* Buffer = nullptr;
  EFI_STATUS Status = gBootServices->AllocatePool(PoolType, Size, &Buffer);
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  return Buffer;
}

VOID* PoolAllocate(UINTN Size) { return AllocateOfType(EfiBootServicesData, Size); }

VOID* PoolAllocateRuntime(UINTN Size) { return AllocateOfType(EfiRuntimeServicesData, Size); }

VOID* PoolAllocateZeroed(UINTN Size) {
  VOID* Buffer = AllocateOfType(EfiBootServicesData, Size);
  if (Buffer != nullptr) {
    MemoryZero(Buffer, Size);
  }
  return Buffer;
}

VOID* PoolAllocateCopy(EFI_MEMORY_TYPE PoolType, UINTN Size, const VOID* Source) {
  VOID* Buffer = AllocateOfType(PoolType, Size);
  if (Buffer != nullptr) {
    MemoryCopy(Buffer, Source, Size);
  }
  return Buffer;
}

VOID* PoolResize(UINTN OldSize, UINTN NewSize, VOID* OldBuffer) {
  VOID* New = PoolAllocateZeroed(NewSize);
  if (New == nullptr) {
    return nullptr;
  }
  if (OldBuffer == nullptr) {
    return New;
  }
  // The smaller size bounds both ranges: growing 16 to 64 copies 16 bytes and leaves 48 zero,
  // shrinking 64 to 16 copies 16.
  MemoryCopy(New, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
  gBootServices->FreePool(OldBuffer);
  return New;
}
