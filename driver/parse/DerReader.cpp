// Implementation notes
// - Every read goes through a cursor bounded by Data + Length; a header that does not fit, or
//   content that runs past the bound, fails before the element record is trusted.
// - Identifier: high tag numbers take any number of octets (bounded by the input) and wrap at
//   32 bits. Length: short form, or 1 to 4 big-endian octets; 0x80 (indefinite) reads as 0,
//   0xFF and more than 4 octets fail.
// - BOOLEAN is the only type whose content is checked here: one octet, 0x00 or 0xFF.
// - OIDs: base-128 sub-identifiers, 32-bit accumulation, the first one split into two arcs
//   (the first arc capped at 2); at most OID_MAX_ARCS arcs.
// - BIT STRING flags: only the first four value octets count; the unused-bits octet is not
//   checked.
// - Decimal fields are copied (at most 15 characters) into a local NUL-terminated buffer.
#include "parse/DerReader.h"

#include "lib/Cursor.h"
#include "lib/Memory.h"

INT32 ReadDerElement(const VOID* Data, UINT64 Length, DER_ELEMENT* Element) {
  if (Element == nullptr) {
    return -1;
  }
  MemoryZero(Element, sizeof(*Element));
  if (Data == nullptr) {
    return -1;
  }
  BYTE_CURSOR Cursor = CursorInit(Data, Length);
  UINT8 Identifier;
  if (!CursorReadU8(&Cursor, &Identifier)) {
    return -1;
  }
  Element->Identifier = Identifier;
  Element->Constructed = (Identifier >> 5) & 1;
  Element->Class = Identifier >> 6;

  if ((Identifier & 0x1F) == 0x1F) {
    UINT32 Tag = 0;
    UINT8 Octet;
    do {
      if (!CursorReadU8(&Cursor, &Octet)) {
        return -1;
      }
      Tag = (Tag << 7) | (Octet & 0x7F);
    } while ((Octet & 0x80) != 0);
    Element->Tag = Tag;
  } else {
    Element->Tag = Identifier & 0x1F;
  }

  UINT8 LengthOctet;
  if (!CursorReadU8(&Cursor, &LengthOctet)) {
    return -1;
  }
  UINT32 ContentLength;
  if ((LengthOctet & 0x80) == 0) {
    ContentLength = LengthOctet;
  } else {
    if (LengthOctet == 0xFF) {
      return -1;
    }
    UINT8 Count = LengthOctet & 0x7F;
    if (Count > 4) {
      return -1;
    }
    ContentLength = 0;
    for (UINT8 Index = 0; Index < Count; Index++) {
      UINT8 Octet;
      if (!CursorReadU8(&Cursor, &Octet)) {
        return -1;
      }
      ContentLength = (ContentLength << 8) | Octet;
    }
  }
  Element->ContentLength = ContentLength;

  if (ContentLength > Cursor.Remaining) {
    return -1;
  }
  Element->Content = Cursor.Base;

  if (Element->Class == DER_CLASS_UNIVERSAL && Element->Tag == DER_TAG_BOOLEAN) {
    if (ContentLength != 1 || (Cursor.Base[0] != 0x00 && Cursor.Base[0] != 0xFF)) {
      return -1;
    }
  }
  return 0;
}

INT32 DecodeOidArcs(const VOID* Data, UINT64 Length, OID_ARCS* Arcs) {
  if (Arcs == nullptr) {
    return -1;
  }
  MemoryZero(Arcs, sizeof(*Arcs));
  BYTE_CURSOR Cursor = CursorInit(Data, Length);
  while (Cursor.Remaining != 0) {
    UINT32 Value = 0;
    UINT8 Octet;
    do {
      if (!CursorReadU8(&Cursor, &Octet)) {
        return -1;  // the last sub-identifier is cut off
      }
      Value = (Value << 7) | (Octet & 0x7F);
    } while ((Octet & 0x80) != 0);

    if (Arcs->Count >= OID_MAX_ARCS) {
      return -1;
    }
    if (Arcs->Count == 0) {
      UINT32 First = Value / 40;
      if (First > 2) {
        First = 2;
      }
      Arcs->Arcs[0] = First;
      Arcs->Arcs[1] = Value - 40 * First;
      Arcs->Count = 2;
    } else {
      Arcs->Arcs[Arcs->Count] = Value;
      Arcs->Count++;
    }
  }
  return 0;
}

INT32 ReadOid(const VOID* Data, UINT64 Length, OID_ARCS* Arcs, const UINT8** Next) {
  DER_ELEMENT Element;
  if (Arcs == nullptr || Next == nullptr || ReadDerElement(Data, Length, &Element) != 0) {
    return -1;
  }
  if (Element.ContentLength == 0 || Element.Class != DER_CLASS_UNIVERSAL || Element.Tag != DER_TAG_OID) {
    return -1;
  }
  *Next = Element.Content + Element.ContentLength;
  return DecodeOidArcs(Element.Content, Element.ContentLength, Arcs);
}

static UINT8 ReverseBits(UINT8 Octet) {
  UINT8 Result = 0;
  for (int Bit = 0; Bit < 8; Bit++) {
    Result = static_cast<UINT8>((Result << 1) | ((Octet >> Bit) & 1));
  }
  return Result;
}

UINT32 BitStringToFlags(const VOID* Content, UINT64 Length) {
  BYTE_CURSOR Cursor = CursorInit(Content, Length);
  if (!CursorSkip(&Cursor, 1)) {
    return 0;
  }
  UINT32 Flags = 0;
  UINT8 Octet;
  for (UINT32 Index = 0; Index < 4 && CursorReadU8(&Cursor, &Octet); Index++) {
    Flags |= static_cast<UINT32>(ReverseBits(Octet)) << (8 * Index);
  }
  return Flags;
}

INT32 ParseDecimalField(const CHAR8* Digits, UINT8 Count, INT32* Value) {
  CHAR8 Text[16];
  UINT64 Number = 0;
  BYTE_CURSOR Cursor = CursorInit(Digits, Count);
  if (Digits == nullptr || Count >= sizeof(Text) || !CursorReadBytes(&Cursor, Text, Count)) {
    if (Value != nullptr) {
      *Value = -1;
    }
    return -1;
  }
  Text[Count] = '\0';
  INT32 Result = ParseDecimal(Text, &Number) == EFI_SUCCESS ? static_cast<INT32>(Number) : -1;
  if (Value != nullptr) {
    *Value = Result;
  }
  return Result;
}

EFI_STATUS ParseDecimal(const CHAR8* String, UINT64* Value) {
  constexpr UINT64 MaxCharacters = 1000000;
  if (String == nullptr || Value == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT64 Length = 0;
  while (String[Length] != '\0') {
    if (++Length > MaxCharacters) {
      return EFI_INVALID_PARAMETER;
    }
  }

  const CHAR8* At = String;
  while (*At == ' ' || *At == '\t') {
    At++;
  }
  while (*At == '0') {
    At++;
  }
  UINT64 Number = 0;
  while (*At >= '0' && *At <= '9') {
    UINT64 Digit = static_cast<UINT64>(*At - '0');
    if (Number > (~0ULL - Digit) / 10) {
      *Value = ~0ULL;
      return EFI_UNSUPPORTED;
    }
    Number = 10 * Number + Digit;
    At++;
  }
  *Value = Number;
  return EFI_SUCCESS;
}
