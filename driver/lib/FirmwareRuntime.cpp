// The four memory routines the compiler emits calls to on its own (big struct copies, zeroed
// arrays), even in a freestanding build. Only the firmware image links this file: in a host
// program these definitions would replace the C library's and the sanitizers' for the whole
// process.
// no_builtin keeps the optimiser from turning the loops back into calls to the very routines
// they implement.
#include "Uefi.h"

extern "C" {

__attribute__((no_builtin)) VOID* memcpy(VOID* Destination, const VOID* Source, UINTN Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

__attribute__((no_builtin)) VOID* memmove(VOID* Destination, const VOID* Source, UINTN Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  if (To > From && To < From + Length) {
    // The destination starts inside the source: copy from the end so nothing is smeared.
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  }
  return Destination;
}

__attribute__((no_builtin)) VOID* memset(VOID* Buffer, int Value, UINTN Length) {
  UINT8* To = static_cast<UINT8*>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = static_cast<UINT8>(Value);
  }
  return Buffer;
}

__attribute__((no_builtin)) int memcmp(const VOID* First, const VOID* Second, UINTN Length) {
  const UINT8* Left = static_cast<const UINT8*>(First);
  const UINT8* Right = static_cast<const UINT8*>(Second);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return static_cast<int>(Left[Index]) - static_cast<int>(Right[Index]);
    }
  }
  return 0;
}

}  // extern "C"
