// DER (X.690) element reader: one tag-length-value header at a time, in place on the caller's
// buffer, plus OBJECT IDENTIFIER arcs, BIT STRING flag words and short decimal fields.
// Every int operation returns 0 on success and -1 on failure, without a reason; a failed read
// may leave its output partly filled. The caller guarantees Data .. Data + Length is readable.
// Caveats: lengths need not be minimal, the indefinite-length octet reads as length 0, the
// constructed bit is reported but never required, and OID arcs wrap at 32 bits.
#pragma once
#include "Uefi.h"

constexpr UINT8 DER_CLASS_UNIVERSAL = 0;
constexpr UINT8 DER_CLASS_APPLICATION = 1;
constexpr UINT8 DER_CLASS_CONTEXT = 2;
constexpr UINT8 DER_CLASS_PRIVATE = 3;

constexpr UINT32 DER_TAG_BOOLEAN = 1;
constexpr UINT32 DER_TAG_INTEGER = 2;
constexpr UINT32 DER_TAG_BIT_STRING = 3;
constexpr UINT32 DER_TAG_OCTET_STRING = 4;
constexpr UINT32 DER_TAG_OID = 6;
constexpr UINT32 DER_TAG_SEQUENCE = 16;
constexpr UINT32 DER_TAG_SET = 17;
constexpr UINT32 DER_TAG_UTC_TIME = 23;
constexpr UINT32 DER_TAG_GENERALIZED_TIME = 24;

typedef struct {
  const UINT8* Content;  // first content octet, inside the caller's buffer
  UINT8 Identifier;      // first identifier octet as read
  UINT8 Class;           // DER_CLASS_*
  UINT8 Constructed;
  UINT32 Tag;
  UINT32 ContentLength;
} DER_ELEMENT;

constexpr UINT64 OID_MAX_ARCS = 20;

typedef struct {
  UINT32 Arcs[OID_MAX_ARCS];
  UINT64 Count;
} OID_ARCS;
static_assert(sizeof(OID_ARCS) == 88, "OID_ARCS size");

// Reads the element at Data; never reads at or beyond Data + Length. A universal BOOLEAN must
// hold exactly one octet, 0x00 or 0xFF.
[[nodiscard]] INT32 ReadDerElement(const VOID* Data, UINT64 Length, DER_ELEMENT* Element);
// Decodes OBJECT IDENTIFIER content into at most OID_MAX_ARCS arcs; empty content gives 0 arcs.
[[nodiscard]] INT32 DecodeOidArcs(const VOID* Data, UINT64 Length, OID_ARCS* Arcs);
// Reads a non-empty universal OBJECT IDENTIFIER element and decodes it; Next receives the
// address just past its content.
[[nodiscard]] INT32 ReadOid(const VOID* Data, UINT64 Length, OID_ARCS* Arcs, const UINT8** Next);
// BIT STRING content (its unused-bits octet first): named bit n becomes bit n, for n < 32.
UINT32 BitStringToFlags(const VOID* Content, UINT64 Length);
// Count characters (at most 15) as a decimal number: the value, also stored in Value, or -1.
INT32 ParseDecimalField(const CHAR8* Digits, UINT8 Count, INT32* Value);
// Unsigned decimal after leading blanks and zeros, up to the first non-digit.
// EFI_INVALID_PARAMETER for null arguments or a text over 1,000,000 characters; EFI_UNSUPPORTED
// (Value all ones) when the number does not fit 64 bits.
[[nodiscard]] EFI_STATUS ParseDecimal(const CHAR8* String, UINT64* Value);
