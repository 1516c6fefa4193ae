// A boot-service driver that checks the firmware memory routines (driver/lib/FirmwareRuntime.cpp)
// on the real target: the entry point returns EFI_SUCCESS, or EFI_LOAD_ERROR's error bit with
// the number of the first failed check. The routines are reached through volatile pointers,
// so the compiler cannot fold the checks away.
#include "Uefi.h"

extern "C" {
VOID* memcpy(VOID* Destination, const VOID* Source, UINTN Length);
VOID* memmove(VOID* Destination, const VOID* Source, UINTN Length);
VOID* memset(VOID* Buffer, int Value, UINTN Length);
int memcmp(const VOID* First, const VOID* Second, UINTN Length);
}

namespace {

VOID* (*volatile Copy)(VOID*, const VOID*, UINTN) = memcpy;
VOID* (*volatile Move)(VOID*, const VOID*, UINTN) = memmove;
VOID* (*volatile Fill)(VOID*, int, UINTN) = memset;
int (*volatile Compare)(const VOID*, const VOID*, UINTN) = memcmp;

bool Pattern(const UINT8* Buffer, UINTN Length, UINT8 First) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Buffer[Index] != static_cast<UINT8>(First + Index)) return false;
  }
  return true;
}

UINT32 FirstFailure() {
  UINT8 A[300];
  UINT8 B[300];
  for (UINTN Index = 0; Index < sizeof(A); Index++) A[Index] = static_cast<UINT8>(Index);
  // 1-2: copy returns its destination and copies every byte, odd lengths and offsets too.
  if (Copy(B, A, sizeof(A)) != B || !Pattern(B, sizeof(B), 0)) return 1;
  if (Copy(B + 3, A + 1, 257) != B + 3 || !Pattern(B + 3, 257, 1) || B[260] != 4) return 2;
  // 3: set fills with the low byte of the value and stops at the length.
  Fill(B, 0x1AB, 17);
  for (UINTN Index = 0; Index < 17; Index++) {
    if (B[Index] != 0xAB) return 3;
  }
  if (B[17] != 15) return 3;  // left as the copy above wrote it
  // 4-5: move forward and backward through an overlap.
  for (UINTN Index = 0; Index < sizeof(A); Index++) A[Index] = static_cast<UINT8>(Index);
  if (Move(A + 5, A, 200) != A + 5 || !Pattern(A + 5, 200, 0)) return 4;
  for (UINTN Index = 0; Index < sizeof(A); Index++) A[Index] = static_cast<UINT8>(Index);
  if (Move(A, A + 7, 200) != A || !Pattern(A, 200, 7)) return 5;
  // 6-8: compare orders bytes as unsigned and looks only at Length bytes.
  UINT8 Low[4] = {1, 2, 3, 0x01};
  UINT8 High[4] = {1, 2, 3, 0xF0};
  if (Compare(Low, High, 4) >= 0 || Compare(High, Low, 4) <= 0) return 6;
  if (Compare(Low, High, 3) != 0 || Compare(Low, High, 0) != 0) return 7;
  if (Compare(A, A, sizeof(A)) != 0) return 8;
  return 0;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  const UINT32 Failure = FirstFailure();
  return Failure == 0 ? EFI_SUCCESS : (EFI_ERROR_BIT | Failure);
}
