#include "lib/Memory.h"

VOID* MemoryCopy(VOID* Destination, const VOID* Source, UINT64 Length) {
  UINT8* To = static_cast<UINT8*>(Destination);
  const UINT8* From = static_cast<const UINT8*>(Source);
  // Returning here keeps Length - 1 below from wrapping round to the largest UINT64.
  if (Length == 0) {
    return Destination;
  }
  // The destination starts inside the source range: copy from the end so nothing is smeared.
  if (From < To && From + (Length - 1) >= To) {
    for (UINT64 Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
    return Destination;
  }
  // Forward: each word is read before anything at or above it is written.
  UINT64 Words = Length / 8;
  for (UINT64 Index = 0; Index < Words; Index++) {
    UINT64 Word;
    // The local holds the whole word before the store, which may overlap its own source when To is
    // just below From, and lets both pointers be unaligned.
    __builtin_memcpy(&Word, From + Index * 8, 8);
    __builtin_memcpy(To + Index * 8, &Word, 8);
  }
  for (UINT64 Index = Words * 8; Index < Length; Index++) {
    To[Index] = From[Index];
  }
  return Destination;
}

INT64 MemoryCompare(const VOID* First, const VOID* Second, UINT64 Length) {
  const UINT8* Left = static_cast<const UINT8*>(First);
  const UINT8* Right = static_cast<const UINT8*>(Second);
  // Whole words while they agree (firmware images are compared with what their volume serves);
  // the bytes of the first word that differs decide below.
  UINT64 Index = 0;
  for (; Length - Index >= 8; Index += 8) {
    UINT64 LeftWord, RightWord;
    __builtin_memcpy(&LeftWord, Left + Index, 8);
    __builtin_memcpy(&RightWord, Right + Index, 8);
    if (LeftWord != RightWord) {
      break;
    }
  }
  for (; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return static_cast<INT64>(Left[Index]) - static_cast<INT64>(Right[Index]);
    }
  }
  return 0;
}

VOID* MemoryZero(VOID* Buffer, UINT64 Length) {
  UINT8* To = static_cast<UINT8*>(Buffer);
  const UINT64 Zero = 0;
  UINT64 Words = Length / 8;
  for (UINT64 Index = 0; Index < Words; Index++) {
    __builtin_memcpy(To + Index * 8, &Zero, 8);
  }
  for (UINT64 Index = Words * 8; Index < Length; Index++) {
    To[Index] = 0;
  }
  return Buffer;
}

VOID* MemoryFill(VOID* Buffer, UINT64 Length, UINT8 Value) {
  // volatile makes each byte store happen, even if the buffer is not read again.
  volatile UINT8* To = static_cast<UINT8*>(Buffer);
  for (UINT64 Index = 0; Index < Length; Index++) {
    To[Index] = Value;
  }
  return Buffer;
}

VOID SpinWaitHint() { __builtin_ia32_pause(); }
