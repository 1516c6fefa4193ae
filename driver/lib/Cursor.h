// The one way the driver reads untrusted bytes: a cursor over (base, remaining length) whose
// reads report success and do not move on failure, plus overflow-checked sums and products.
// Nested structures open a child cursor bounded by the parent.
#pragma once
#include "Uefi.h"

typedef struct {
  const UINT8* Base;
  UINT64 Remaining;
} BYTE_CURSOR;

inline BYTE_CURSOR CursorInit(const VOID* Base, UINT64 Length) {
  return BYTE_CURSOR{static_cast<const UINT8*>(Base), Base == nullptr ? 0 : Length};
}

[[nodiscard]] inline bool CursorSkip(BYTE_CURSOR* Cursor, UINT64 Count) {
  if (Count > Cursor->Remaining) {
    return false;
  }
  Cursor->Base += Count;
  Cursor->Remaining -= Count;
  return true;
}

[[nodiscard]] inline bool CursorReadBytes(BYTE_CURSOR* Cursor, VOID* Out, UINT64 Count) {
  if (Count > Cursor->Remaining) {
    return false;
  }
  UINT8* To = static_cast<UINT8*>(Out);
  for (UINT64 Index = 0; Index < Count; Index++) {
    To[Index] = Cursor->Base[Index];
  }
  Cursor->Base += Count;
  Cursor->Remaining -= Count;
  return true;
}

[[nodiscard]] inline bool CursorReadU8(BYTE_CURSOR* Cursor, UINT8* Out) {
  if (Cursor->Remaining < 1) {
    return false;
  }
  *Out = Cursor->Base[0];
  Cursor->Base += 1;
  Cursor->Remaining -= 1;
  return true;
}

[[nodiscard]] inline bool CursorReadU16Le(BYTE_CURSOR* Cursor, UINT16* Out) {
  if (Cursor->Remaining < 2) {
    return false;
  }
  *Out = static_cast<UINT16>(Cursor->Base[0] | (Cursor->Base[1] << 8));
  Cursor->Base += 2;
  Cursor->Remaining -= 2;
  return true;
}

[[nodiscard]] inline bool CursorReadU32Le(BYTE_CURSOR* Cursor, UINT32* Out) {
  if (Cursor->Remaining < 4) {
    return false;
  }
  const UINT8* B = Cursor->Base;
  *Out = static_cast<UINT32>(B[0]) | (static_cast<UINT32>(B[1]) << 8) | (static_cast<UINT32>(B[2]) << 16) |
         (static_cast<UINT32>(B[3]) << 24);
  Cursor->Base += 4;
  Cursor->Remaining -= 4;
  return true;
}

[[nodiscard]] inline bool CursorReadU64Le(BYTE_CURSOR* Cursor, UINT64* Out) {
  if (Cursor->Remaining < 8) {
    return false;
  }
  UINT64 Value = 0;
  for (int Index = 7; Index >= 0; Index--) {
    Value = (Value << 8) | Cursor->Base[Index];
  }
  *Out = Value;
  Cursor->Base += 8;
  Cursor->Remaining -= 8;
  return true;
}

// A child cursor over the next Count bytes; the parent moves past them.
[[nodiscard]] inline bool CursorChild(BYTE_CURSOR* Cursor, UINT64 Count, BYTE_CURSOR* Child) {
  if (Count > Cursor->Remaining) {
    return false;
  }
  *Child = BYTE_CURSOR{Cursor->Base, Count};
  Cursor->Base += Count;
  Cursor->Remaining -= Count;
  return true;
}

// A cursor over [Offset, Offset + Length) of a buffer of Size bytes, tested by subtraction.
[[nodiscard]] inline bool CursorAt(const VOID* Base, UINT64 Size, UINT64 Offset, UINT64 Length, BYTE_CURSOR* Out) {
  if (Base == nullptr || Offset > Size || Length > Size - Offset) {
    return false;
  }
  *Out = BYTE_CURSOR{static_cast<const UINT8*>(Base) + Offset, Length};
  return true;
}

// Overflow-checked arithmetic: false (and *Out untouched) when the result does not fit.
[[nodiscard]] inline bool CheckedAdd(UINT64 First, UINT64 Second, UINT64* Out) {
  UINT64 Sum;
  if (__builtin_add_overflow(First, Second, &Sum)) {
    return false;
  }
  *Out = Sum;
  return true;
}

[[nodiscard]] inline bool CheckedMul(UINT64 First, UINT64 Second, UINT64* Out) {
  UINT64 Product;
  if (__builtin_mul_overflow(First, Second, &Product)) {
    return false;
  }
  *Out = Product;
  return true;
}

// Unaligned little-endian loads for bytes already known to be inside a checked range.
inline UINT16 LoadU16Le(const VOID* At) {
  const UINT8* B = static_cast<const UINT8*>(At);
  return static_cast<UINT16>(B[0] | (B[1] << 8));
}
inline UINT32 LoadU32Le(const VOID* At) {
  const UINT8* B = static_cast<const UINT8*>(At);
  return static_cast<UINT32>(B[0]) | (static_cast<UINT32>(B[1]) << 8) | (static_cast<UINT32>(B[2]) << 16) |
         (static_cast<UINT32>(B[3]) << 24);
}
inline UINT64 LoadU64Le(const VOID* At) {
  const UINT8* B = static_cast<const UINT8*>(At);
  return static_cast<UINT64>(LoadU32Le(B)) | (static_cast<UINT64>(LoadU32Le(B + 4)) << 32);
}

// Fields of a record the cursor already holds whole (bounded by CursorAt or CursorChild first),
// named by their offsetof on the record's structure; the cursor does not move. A field outside
// the cursor is a broken invariant, not bad input: it traps rather than read past the bytes.
inline const UINT8* CursorFieldAt(const BYTE_CURSOR* Cursor, UINT64 Offset, UINT64 Width) {
  if (Offset > Cursor->Remaining || Width > Cursor->Remaining - Offset) {
    __builtin_trap();
  }
  return Cursor->Base + Offset;
}
inline UINT8 CursorFieldU8(const BYTE_CURSOR* Cursor, UINT64 Offset) { return *CursorFieldAt(Cursor, Offset, 1); }
inline UINT16 CursorFieldU16(const BYTE_CURSOR* Cursor, UINT64 Offset) {
  return LoadU16Le(CursorFieldAt(Cursor, Offset, 2));
}
inline UINT32 CursorFieldU32(const BYTE_CURSOR* Cursor, UINT64 Offset) {
  return LoadU32Le(CursorFieldAt(Cursor, Offset, 4));
}
inline UINT64 CursorFieldU64(const BYTE_CURSOR* Cursor, UINT64 Offset) {
  return LoadU64Le(CursorFieldAt(Cursor, Offset, 8));
}
// The same with the width taken from the field's declared type, so offset and width cannot part:
// CURSOR_FIELD(&Header, EFI_IMAGE_NT_HEADERS64, FileHeader.Machine) reads a UINT16.
template <typename FIELD>
inline FIELD CursorField(const BYTE_CURSOR* Cursor, UINT64 Offset) {
  if constexpr (sizeof(FIELD) == 1) {
    return CursorFieldU8(Cursor, Offset);
  } else if constexpr (sizeof(FIELD) == 2) {
    return CursorFieldU16(Cursor, Offset);
  } else if constexpr (sizeof(FIELD) == 4) {
    return CursorFieldU32(Cursor, Offset);
  } else {
    static_assert(sizeof(FIELD) == 8, "fields are 1, 2, 4 or 8 bytes");
    return CursorFieldU64(Cursor, Offset);
  }
}
#define CURSOR_FIELD(Cursor, Type, Member) \
  CursorField<decltype(static_cast<const Type*>(nullptr)->Member)>((Cursor), __builtin_offsetof(Type, Member))
