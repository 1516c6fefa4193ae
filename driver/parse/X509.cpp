// Implementation notes
// - Every element is read with ReadDerElement bounded by the end of its enclosing structure,
//   so no step reads outside the certificate's outer SEQUENCE, whatever lengths it declares.
// - A SEQUENCE is class universal, tag 16; the constructed bit is never tested.
// - Version: the [0] wrapper is recognised by its class alone; its INTEGER must be one octet
//   of 0, 1 or 2. Anything after the key of a version 1 certificate is ignored.
// - Serial numbers: 1 to 20 content octets, stored without leading zero octets.
// - Names: only the first attribute of each RDN counts; seven attribute types are kept (at most
//   NAME_MAX_ATTRIBUTES), emailAddress separately (the last one wins), the rest are skipped.
//   Texts are copied into the arena without their zero octets, so a BMPString of Latin letters
//   becomes ASCII.
// - Times: UTCTime of exactly 13 octets (years 1950-2049), GeneralizedTime of at least 15 with
//   fractions ignored, both ending in Z. A time before 1970 reads as 0; a bad field from 1970 on
//   fails the parse; instants from 2106-02-07 06:28:16 on wrap in 32 bits.
// - Extensions: only keyUsage and basicConstraints are read; an explicit critical FALSE fails
//   (DER never encodes the default).
// - Everything taken from the arena stays there until the caller's next reset, also on failure.
#include "parse/X509.h"

#include "lib/Cursor.h"
#include "lib/Memory.h"
#include "parse/NameText.h"
#include "parse/ScratchArena.h"

// ArenaAllocate returns null for anything above 255 blocks of 128 bytes (32,640 bytes), so a
// structure grown past that would make every ParseCertificate call fail. The assertion turns this
// into a build error.
static_assert(sizeof(PARSED_CERTIFICATE) <= ARENA_MAX_BLOCKS * ARENA_BLOCK_SIZE,
              "a parsed certificate is one arena allocation");

namespace {

typedef struct {
  UINT32 Code;
  // How many entries of Arcs are in use. The array is sized for the longest identifier in the
  // table, so the four-arc rows leave three zero entries that ArcsEqual must not compare.
  UINT64 Count;
  UINT32 Arcs[7];
} NAME_ATTRIBUTE_TYPE;

constexpr NAME_ATTRIBUTE_TYPE NAME_ATTRIBUTE_TYPES[] = {
    {NAME_ATTRIBUTE_DOMAIN_COMPONENT, 7, {0, 9, 2342, 19200300, 100, 1, 25}},
    {NAME_ATTRIBUTE_COMMON_NAME, 4, {2, 5, 4, 3}},
    {NAME_ATTRIBUTE_COUNTRY, 4, {2, 5, 4, 6}},
    {NAME_ATTRIBUTE_LOCALITY, 4, {2, 5, 4, 7}},
    {NAME_ATTRIBUTE_STATE, 4, {2, 5, 4, 8}},
    {NAME_ATTRIBUTE_ORGANIZATION, 4, {2, 5, 4, 10}},
    {NAME_ATTRIBUTE_ORGANIZATIONAL_UNIT, 4, {2, 5, 4, 11}},
};

constexpr UINT32 EMAIL_ADDRESS_ARCS[] = {1, 2, 840, 113549, 1, 9, 1};
constexpr UINT32 KEY_USAGE_ARCS[] = {2, 5, 29, 15};
constexpr UINT32 BASIC_CONSTRAINTS_ARCS[] = {2, 5, 29, 19};

// The count test comes first so that a short identifier is rejected before the loop could read
// entries of Arcs beyond Oid->Count. Further arcs after the prefix do not matter here; callers
// that need an exact match use ArcsEqual.
bool ArcsBeginWith(const OID_ARCS* Oid, const UINT32* Prefix, UINT64 PrefixCount) {
  if (Oid->Count < PrefixCount) {
    return false;
  }
  for (UINT64 Index = 0; Index < PrefixCount; Index++) {
    if (Oid->Arcs[Index] != Prefix[Index]) {
      return false;
    }
  }
  return true;
}

bool ArcsEqual(const OID_ARCS* Oid, const UINT32* Arcs, UINT64 Count) {
  return Oid->Count == Count && ArcsBeginWith(Oid, Arcs, Count);
}

// One past the last content octet. The same address serves as the limit for reading the children
// of the element and as the position of its next sibling.
const UINT8* EndOf(const DER_ELEMENT* Element) { return Element->Content + Element->ContentLength; }

// The element at At, bounded by End (At never lies past End in the callers).
INT32 ReadIn(const UINT8* At, const UINT8* End, DER_ELEMENT* Element) {
  // The order test must precede the subtraction: a negative distance cast to UINT64 would become a
  // huge length and remove the bound.
  if (At == nullptr || End == nullptr || At > End) {
    return -1;
  }
  return ReadDerElement(At, static_cast<UINT64>(End - At), Element);
}

// Both halves are needed because tag numbers repeat across classes: a context-specific [2] and a
// universal INTEGER both carry number 2.
bool IsUniversal(const DER_ELEMENT* Element, UINT32 Tag) {
  return Element->Class == DER_CLASS_UNIVERSAL && Element->Tag == Tag;
}

// Octet Offset of an element's content.
bool ContentOctet(const DER_ELEMENT* Element, UINT64 Offset, UINT8* Octet) {
  // The cursor is placed with a demand for one octet at Offset, so an element too short to hold it
  // gives false. Callers rely on this to reject empty content without a length test of their own.
  BYTE_CURSOR Cursor;
  return CursorAt(Element->Content, Element->ContentLength, Offset, 1, &Cursor) && CursorReadU8(&Cursor, Octet);
}

// Yields only the algorithm's object identifier. Next is taken from the end of the whole SEQUENCE,
// not from AfterOid, so whatever parameters follow the identifier are stepped over unread.
INT32 ReadAlgorithmIdentifier(const UINT8* Data, UINT64 Length, OID_ARCS* Arcs, const UINT8** Next) {
  DER_ELEMENT Sequence;
  if (ReadDerElement(Data, Length, &Sequence) != 0 || !IsUniversal(&Sequence, DER_TAG_SEQUENCE)) {
    return -1;
  }
  *Next = EndOf(&Sequence);
  const UINT8* AfterOid;
  return ReadOid(Sequence.Content, Sequence.ContentLength, Arcs, &AfterOid);
}

// The value octets with every zero octet left out, NUL-terminated, in the arena.
CHAR8* CopyTextWithoutZeros(const DER_ELEMENT* Value) {
  // The length is widened before the 1 for the terminator is added, so the sum cannot wrap in 32
  // bits. The full content length is reserved although dropped zeros may leave part unused: 00 41
  // 00 42 takes 5 bytes and stores "AB". Values over 32,639 octets exceed the largest arena
  // request and give null.
  CHAR8* Text = static_cast<CHAR8*>(ArenaAllocate(static_cast<UINT64>(Value->ContentLength) + 1));
  if (Text == nullptr) {
    return nullptr;
  }
  BYTE_CURSOR Cursor = CursorInit(Value->Content, Value->ContentLength);
  UINT64 Used = 0;
  UINT8 Octet;
  while (CursorReadU8(&Cursor, &Octet)) {
    if (Octet != 0) {
      Text[Used++] = static_cast<CHAR8>(Octet);
    }
  }
  Text[Used] = '\0';
  return Text;
}

// Unlike CopyTextWithoutZeros this keeps every octet, so a zero octet inside the value ends the
// text early for a reader that stops at NUL.
CHAR8* CopyText(const DER_ELEMENT* Value) {
  CHAR8* Text = static_cast<CHAR8*>(ArenaAllocate(static_cast<UINT64>(Value->ContentLength) + 1));
  if (Text == nullptr) {
    return nullptr;
  }
  BYTE_CURSOR Cursor = CursorInit(Value->Content, Value->ContentLength);
  if (!CursorReadBytes(&Cursor, Text, Value->ContentLength)) {
    return nullptr;
  }
  Text[Value->ContentLength] = '\0';
  return Text;
}

// Appends to Name, which must arrive zeroed: Count is the next free entry and EmailAddress is
// handed to ArenaFree. On failure the entries stored so far remain, and the caller gives up the
// whole certificate.
INT32 ParseName(const UINT8* Data, UINT64 Length, CERT_NAME* Name, const UINT8** Next) {
  DER_ELEMENT Sequence;
  if (ReadDerElement(Data, Length, &Sequence) != 0 || !IsUniversal(&Sequence, DER_TAG_SEQUENCE)) {
    return -1;
  }
  *Next = EndOf(&Sequence);
  const UINT8* End = EndOf(&Sequence);
  const UINT8* At = Sequence.Content;
  // Each SET is read within End, so At can reach End but not pass it. An empty name runs no
  // iteration and succeeds with Count 0.
  while (At < End) {
    DER_ELEMENT Set;
    if (ReadIn(At, End, &Set) != 0 || !IsUniversal(&Set, DER_TAG_SET)) {
      return -1;
    }
    // Advancing before the attribute is examined lets the later continue and break go straight to
    // the next RDN, and skips further attributes in this SET.
    At = EndOf(&Set);

    DER_ELEMENT Attribute;
    if (ReadIn(Set.Content, EndOf(&Set), &Attribute) != 0 || !IsUniversal(&Attribute, DER_TAG_SEQUENCE)) {
      return -1;
    }
    OID_ARCS Type;
    const UINT8* ValueAt;
    if (ReadOid(Attribute.Content, Attribute.ContentLength, &Type, &ValueAt) != 0) {
      return -1;
    }
    DER_ELEMENT Value;
    if (ReadIn(ValueAt, EndOf(&Attribute), &Value) != 0 || Value.Class != DER_CLASS_UNIVERSAL) {
      return -1;
    }

    if (ArcsEqual(&Type, EMAIL_ADDRESS_ARCS, sizeof(EMAIL_ADDRESS_ARCS) / sizeof(EMAIL_ADDRESS_ARCS[0]))) {
      // The earlier address is released first so that its extent can serve the new copy if it is
      // large enough. For the first address the pointer is null, which matches no extent in use
      // and is ignored.
      ArenaFree(Name->EmailAddress);
      Name->EmailAddress = CopyText(&Value);
      if (Name->EmailAddress == nullptr) {
        return -1;
      }
      continue;
    }
    for (const NAME_ATTRIBUTE_TYPE& Known : NAME_ATTRIBUTE_TYPES) {
      if (!ArcsEqual(&Type, Known.Arcs, Known.Count)) {
        continue;
      }
      // Only recognised attributes use up entries, so the 21st of them fails the parse, while any
      // number of unknown types or email addresses does not count towards the limit.
      if (Name->Count >= NAME_MAX_ATTRIBUTES) {
        return -1;
      }
      CHAR8* Text = CopyTextWithoutZeros(&Value);
      if (Text == nullptr) {
        return -1;
      }
      Name->Entries[Name->Count].Code = Known.Code;
      Name->Entries[Name->Count].Text = Text;
      Name->Count++;
      break;
    }
  }
  return 0;
}

// Works in three steps: the tag decides the year's width and where the remaining fields start,
// five two-digit fields are read, and TimeToSeconds converts them.
INT32 ParseTime(const UINT8* Content, UINT64 Length, UINT32 Tag, UINT32* Seconds) {
  const CHAR8* Text = reinterpret_cast<const CHAR8*>(Content);
  // Wraps the raw content in an element so that ContentOctet can do the bounded read of the final
  // octet.
  DER_ELEMENT Time = {Content, 0, 0, 0, Tag, static_cast<UINT32>(Length)};
  UINT8 Last;
  INT32 Year;
  UINT64 FieldsAt;
  if (Tag == DER_TAG_UTC_TIME) {
    if (Length != 13 || !ContentOctet(&Time, 12, &Last) || Last != 'Z' || ParseDecimalField(Text, 2, &Year) < 0) {
      return -1;
    }
    // Two-digit years pivot at 50: "49" becomes 2049 and "50" becomes 1950.
    Year += Year < 50 ? 2000 : 1900;
    FieldsAt = 2;
  } else if (Tag == DER_TAG_GENERALIZED_TIME) {
    if (Length < 15 || !ContentOctet(&Time, Length - 1, &Last) || Last != 'Z' ||
        ParseDecimalField(Text, 4, &Year) < 0) {
      return -1;
    }
    FieldsAt = 4;
  } else {
    return -1;
  }

  INT32 Fields[5];  // month, day, hour, minute, second
  for (UINT64 Index = 0; Index < 5; Index++) {
    // With FieldsAt 2 the fields start at offsets 2, 4, 6, 8 and 10, ending just before the Z at
    // 12; with FieldsAt 4 the last one covers offsets 12 and 13. The length tests above (13, or at
    // least 15) are what keep these reads inside the content.
    if (ParseDecimalField(Text + FieldsAt + 2 * Index, 2, &Fields[Index]) < 0) {
      return -1;
    }
  }
  if (TimeToSeconds(Year, Fields[0], static_cast<UINT32>(Fields[1]), static_cast<UINT32>(Fields[2]),
                    static_cast<UINT32>(Fields[3]), static_cast<UINT32>(Fields[4]), Seconds) != 0) {
    if (Year < 1970) {
      *Seconds = 0;
      return 0;
    }
    return -1;
  }
  return 0;
}

// Only the class of the two times is tested here; ParseTime rejects any tag other than its two
// time types. NotAfter is read from the end of NotBefore, so the order of the two reads is fixed.
INT32 ParseValidity(const UINT8* Data, UINT64 Length, PARSED_CERTIFICATE* Certificate, const UINT8** Next) {
  DER_ELEMENT Sequence, NotBefore, NotAfter;
  if (ReadDerElement(Data, Length, &Sequence) != 0 || !IsUniversal(&Sequence, DER_TAG_SEQUENCE)) {
    return -1;
  }
  *Next = EndOf(&Sequence);
  if (ReadIn(Sequence.Content, EndOf(&Sequence), &NotBefore) != 0 || NotBefore.Class != DER_CLASS_UNIVERSAL ||
      ParseTime(NotBefore.Content, NotBefore.ContentLength, NotBefore.Tag, &Certificate->NotBefore) != 0) {
    return -1;
  }
  if (ReadIn(EndOf(&NotBefore), EndOf(&Sequence), &NotAfter) != 0 || NotAfter.Class != DER_CLASS_UNIVERSAL ||
      ParseTime(NotAfter.Content, NotAfter.ContentLength, NotAfter.Tag, &Certificate->NotAfter) != 0) {
    return -1;
  }
  return 0;
}

INT32 ParseSubjectPublicKeyInfo(const UINT8* Data, UINT64 Length, PARSED_CERTIFICATE* Certificate, const UINT8** Next) {
  DER_ELEMENT Sequence, Key;
  if (ReadDerElement(Data, Length, &Sequence) != 0 || !IsUniversal(&Sequence, DER_TAG_SEQUENCE)) {
    return -1;
  }
  *Next = EndOf(&Sequence);
  const UINT8* At;
  // At comes back as the end of the algorithm SEQUENCE, which is where the BIT STRING with the key
  // must start.
  if (ReadAlgorithmIdentifier(Sequence.Content, Sequence.ContentLength, &Certificate->PublicKeyAlgorithm, &At) != 0) {
    return -1;
  }
  if (ReadIn(At, EndOf(&Sequence), &Key) != 0 || !IsUniversal(&Key, DER_TAG_BIT_STRING) || Key.ContentLength < 1) {
    return -1;
  }
  // Skips the unused-bits octet that opens every BIT STRING. The minimum length of 1 tested above
  // keeps the subtraction from wrapping. The pointer refers to the caller's buffer, and
  // GetRsaModulus later parses from it.
  Certificate->PublicKey = Key.Content + 1;
  Certificate->PublicKeyLength = Key.ContentLength - 1;
  return 0;
}

INT32 ParseBasicConstraints(PARSED_CERTIFICATE* Certificate, const UINT8* Data, UINT64 Length) {
  DER_ELEMENT Sequence, Element;
  if (ReadDerElement(Data, Length, &Sequence) != 0 || !IsUniversal(&Sequence, DER_TAG_SEQUENCE)) {
    return -1;
  }
  // Set before the content is examined, so an empty SEQUENCE still counts as present, with IsCa
  // left at 0.
  Certificate->ExtensionFlags |= CERT_EXTENSION_BASIC_CONSTRAINTS;
  const UINT8* End = EndOf(&Sequence);
  if (Sequence.ContentLength == 0) {
    return 0;
  }
  if (ReadIn(Sequence.Content, End, &Element) != 0 || Element.Class != DER_CLASS_UNIVERSAL) {
    return -1;
  }
  // Both members are optional. A BOOLEAN may end the SEQUENCE or be followed by the path length,
  // in which case Element is overwritten with that next element; without a BOOLEAN, the first
  // element must already be the INTEGER.
  if (Element.Tag == DER_TAG_BOOLEAN) {
    UINT8 IsCa;
    if (!ContentOctet(&Element, 0, &IsCa)) {
      return -1;
    }
    Certificate->IsCa = IsCa;
    if (EndOf(&Element) == End) {
      return 0;
    }
    if (ReadIn(EndOf(&Element), End, &Element) != 0 || Element.Class != DER_CLASS_UNIVERSAL) {
      return -1;
    }
  }
  if (Element.Tag != DER_TAG_INTEGER) {
    return -1;
  }
  UINT32 PathLength = 0;
  BYTE_CURSOR Cursor = CursorInit(Element.Content, Element.ContentLength);
  UINT8 Octet;
  while (CursorReadU8(&Cursor, &Octet)) {
    // Octets arrive most significant first: 01 00 gives 1, then 256.
    PathLength = (PathLength << 8) | Octet;
  }
  Certificate->PathLength = PathLength;
  // A path length of 0 is a real constraint, so this flag is what separates it from an absent one.
  Certificate->ExtensionFlags |= CERT_EXTENSION_PATH_LENGTH;
  return 0;
}

INT32 ParseExtensions(PARSED_CERTIFICATE* Certificate, const UINT8* Data, UINT64 Length) {
  DER_ELEMENT Sequence;
  if (ReadDerElement(Data, Length, &Sequence) != 0 || !IsUniversal(&Sequence, DER_TAG_SEQUENCE)) {
    return -1;
  }
  const UINT8* End = EndOf(&Sequence);
  const UINT8* At = Sequence.Content;
  while (At < End) {
    DER_ELEMENT Extension, Element;
    if (ReadIn(At, End, &Extension) != 0 || !IsUniversal(&Extension, DER_TAG_SEQUENCE)) {
      return -1;
    }
    At = EndOf(&Extension);
    OID_ARCS Id;
    const UINT8* After;
    if (ReadOid(Extension.Content, Extension.ContentLength, &Id, &After) != 0) {
      return -1;
    }
    if (ReadIn(After, EndOf(&Extension), &Element) != 0 || Element.Class != DER_CLASS_UNIVERSAL) {
      return -1;
    }
    // The critical flag is optional. When present it is checked and Element moves on to the value,
    // so both paths reach the OCTET STRING test below, which also covers the class of the element
    // just read.
    if (Element.Tag == DER_TAG_BOOLEAN) {
      UINT8 Critical;
      if (!ContentOctet(&Element, 0, &Critical) || Critical != 0xFF) {
        return -1;
      }
      if (ReadIn(EndOf(&Element), EndOf(&Extension), &Element) != 0) {
        return -1;
      }
    }
    if (!IsUniversal(&Element, DER_TAG_OCTET_STRING)) {
      return -1;
    }

    if (ArcsBeginWith(&Id, KEY_USAGE_ARCS, 4)) {
      DER_ELEMENT Bits;
      if (ReadDerElement(Element.Content, Element.ContentLength, &Bits) != 0 ||
          !IsUniversal(&Bits, DER_TAG_BIT_STRING) || Bits.ContentLength < 1) {
        return -1;
      }
      Certificate->ExtensionFlags |= CERT_EXTENSION_KEY_USAGE;
      // The content is passed with its leading unused-bits octet. For content 05 A0 the bits 101
      // are in use, so named bits 0 and 2 are set and KeyUsage becomes 0x5.
      Certificate->KeyUsage = BitStringToFlags(Bits.Content, Bits.ContentLength);
    } else if (ArcsBeginWith(&Id, BASIC_CONSTRAINTS_ARCS, 4)) {
      if (ParseBasicConstraints(Certificate, Element.Content, Element.ContentLength) != 0) {
        return -1;
      }
    }
  }
  return 0;
}

// Reads the fields in their fixed order, each starting where the previous one ended and all
// limited by TbsEnd. Next is set before the fields are parsed and marks the end of the whole
// structure, header included, even when trailing fields are ignored.
INT32 ParseTbsCertificate(PARSED_CERTIFICATE* Certificate, const UINT8* Data, UINT64 Length, const UINT8** Next) {
  DER_ELEMENT Sequence, Element;
  if (ReadDerElement(Data, Length, &Sequence) != 0 || !IsUniversal(&Sequence, DER_TAG_SEQUENCE)) {
    return -1;
  }
  const UINT8* TbsEnd = EndOf(&Sequence);
  *Next = TbsEnd;
  if (ReadIn(Sequence.Content, TbsEnd, &Element) != 0) {
    return -1;
  }

  // The first element is either the version wrapper or, when that is absent, already the serial
  // number. The wrapper branch reads one element further, so Element holds the serial number on
  // both paths.
  if (Element.Class == DER_CLASS_CONTEXT) {
    DER_ELEMENT Version;
    UINT8 Number;
    if (ReadIn(Element.Content, TbsEnd, &Version) != 0 || !IsUniversal(&Version, DER_TAG_INTEGER) ||
        Version.ContentLength != 1 || !ContentOctet(&Version, 0, &Number) || Number > 2) {
      return -1;
    }
    Certificate->Version = Number;
    if (ReadIn(Version.Content + 1, TbsEnd, &Element) != 0) {
      return -1;
    }
  } else {
    Certificate->Version = 0;
  }

  if (!IsUniversal(&Element, DER_TAG_INTEGER) || Element.ContentLength < 1 ||
      Element.ContentLength > CERT_MAX_SERIAL_LENGTH) {
    return -1;
  }
  BYTE_CURSOR Serial = CursorInit(Element.Content, Element.ContentLength);
  // The length limit was checked on the encoded octets, so the stripped number fits SerialNumber.
  // 00 8F is stored as 8F with length 1, and a serial number of 00 ends with length 0; testing
  // Remaining first stops the loop there.
  while (Serial.Remaining != 0 && Serial.Base[0] == 0) {
    if (!CursorSkip(&Serial, 1)) {
      return -1;
    }
  }
  Certificate->SerialNumberLength = Serial.Remaining;
  if (!CursorReadBytes(&Serial, Certificate->SerialNumber, Serial.Remaining)) {
    return -1;
  }

  const UINT8* At = EndOf(&Element);
  // At is both the input and the output of each call. The && chain fixes the order, so each
  // remaining length is computed from the position the previous call left behind.
  if (ReadAlgorithmIdentifier(At, static_cast<UINT64>(TbsEnd - At), &Certificate->TbsSignatureAlgorithm, &At) != 0 ||
      ParseName(At, static_cast<UINT64>(TbsEnd - At), &Certificate->Issuer, &At) != 0 ||
      ParseValidity(At, static_cast<UINT64>(TbsEnd - At), Certificate, &At) != 0 ||
      ParseName(At, static_cast<UINT64>(TbsEnd - At), &Certificate->Subject, &At) != 0 ||
      ParseSubjectPublicKeyInfo(At, static_cast<UINT64>(TbsEnd - At), Certificate, &At) != 0) {
    return -1;
  }
  // Everything after the key is optional; without this exit a certificate that ends here would
  // fail on the next read.
  if (At == TbsEnd || Certificate->Version == 0) {
    return 0;
  }

  if (ReadIn(At, TbsEnd, &Element) != 0 || Element.Class != DER_CLASS_CONTEXT) {
    return -1;
  }
  // Steps over the optional unique identifiers [1] and [2] in that order. Each match loads the
  // following element, which the next pass or the extensions test then examines; a tag that does
  // not match leaves Element untouched.
  for (UINT32 UniqueIdTag = 1; UniqueIdTag <= 2; UniqueIdTag++) {
    if (Element.Tag != UniqueIdTag) {
      continue;
    }
    if (EndOf(&Element) == TbsEnd) {
      return 0;
    }
    if (ReadIn(EndOf(&Element), TbsEnd, &Element) != 0 || Element.Class != DER_CLASS_CONTEXT) {
      return -1;
    }
  }
  // The [3] wrapper holds the extensions SEQUENCE as its content and is accepted only with encoded
  // version 2, which is v3.
  if (Element.Tag == 3) {
    if (Certificate->Version != 2) {
      return -1;
    }
    return ParseExtensions(Certificate, Element.Content, Element.ContentLength);
  }
  return 0;
}

}  // namespace

PARSED_CERTIFICATE* ParseCertificate(const VOID* Der, UINT64 Length) {
  PARSED_CERTIFICATE* Certificate = static_cast<PARSED_CERTIFICATE*>(ArenaAllocate(sizeof(PARSED_CERTIFICATE)));
  if (Certificate == nullptr) {
    return nullptr;
  }
  // The parse depends on these zeros: both names start with Count 0 and a null EmailAddress, and
  // absent extensions leave ExtensionFlags, IsCa, PathLength and KeyUsage at 0.
  MemoryZero(Certificate, sizeof(*Certificate));
  Certificate->Der = static_cast<const UINT8*>(Der);

  DER_ELEMENT Outer, Signature;
  if (ReadDerElement(Der, Length, &Outer) != 0 || !IsUniversal(&Outer, DER_TAG_SEQUENCE)) {
    return nullptr;
  }
  const UINT8* End = EndOf(&Outer);
  // Measured from the first header octet to the end of the outer SEQUENCE, so it can be smaller
  // than Length when other octets follow.
  Certificate->DerLength = static_cast<UINT64>(End - Certificate->Der);
  Certificate->Tbs = Outer.Content;

  const UINT8* At;
  if (ParseTbsCertificate(Certificate, Outer.Content, Outer.ContentLength, &At) != 0) {
    return nullptr;
  }
  // Tbs points at the header of the inner SEQUENCE and At at its end, so the difference covers
  // header and content together.
  Certificate->TbsLength = static_cast<UINT64>(At - Certificate->Tbs);
  if (ReadAlgorithmIdentifier(At, static_cast<UINT64>(End - At), &Certificate->SignatureAlgorithm, &At) != 0) {
    return nullptr;
  }
  UINT8 UnusedBits;
  if (ReadIn(At, End, &Signature) != 0 || !IsUniversal(&Signature, DER_TAG_BIT_STRING) ||
      !ContentOctet(&Signature, 0, &UnusedBits) || UnusedBits != 0) {
    return nullptr;
  }
  // ContentOctet succeeded above, so there is at least one content octet and the length below
  // cannot wrap.
  Certificate->SignatureValue = Signature.Content + 1;
  Certificate->SignatureValueLength = Signature.ContentLength - 1;
  return Certificate;
}

// Reads only the first INTEGER of the key SEQUENCE; the exponent is not looked at. The result
// points into the DER buffer given to ParseCertificate and is valid only as long as that buffer.
// The outputs are written only on success.
INT32 GetRsaModulus(const PARSED_CERTIFICATE* Certificate, const UINT8** Modulus, UINT64* ModulusLength) {
  if (Certificate == nullptr || Modulus == nullptr || ModulusLength == nullptr) {
    return -1;
  }
  DER_ELEMENT Sequence, Integer;
  if (ReadDerElement(Certificate->PublicKey, Certificate->PublicKeyLength, &Sequence) != 0 ||
      !IsUniversal(&Sequence, DER_TAG_SEQUENCE) ||
      ReadDerElement(Sequence.Content, Sequence.ContentLength, &Integer) != 0 ||
      !IsUniversal(&Integer, DER_TAG_INTEGER)) {
    return -1;
  }
  // An INTEGER without content octets has no modulus to return.
  UINT8 First;
  if (!ContentOctet(&Integer, 0, &First)) {
    return -1;
  }
  // A non-zero first octet means there is no sign octet to remove, so the content is returned
  // whole.
  if (First != 0) {
    *Modulus = Integer.Content;
    *ModulusLength = Integer.ContentLength;
    return 0;
  }
  // Behind a leading zero the magnitude must have an even number of octets: 257 content octets
  // give a modulus of 256, while 256 content octets starting with zero are rejected.
  if (Integer.ContentLength % 2 == 0) {
    return -1;
  }
  *Modulus = Integer.Content + 1;
  *ModulusLength = Integer.ContentLength - 1;
  return 0;
}
