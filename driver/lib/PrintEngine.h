// Formatted print engine: a format string and an argument list become UCS-2 or ASCII text, or
// just the count of characters that text needs. A rejected call returns 0 and writes nothing; a
// full buffer truncates the text, which is always terminated. Caller guarantees: Buffer holds
// BufferSize output characters, and every string argument is null-terminated (or, with a
// precision, holds at least that many characters).
// Caveats: no floating point; integer arguments are read by the size the directive names.
#pragma once
#include "Uefi.h"

typedef __builtin_va_list VA_LIST;
#define VA_START(List, Last) __builtin_va_start(List, Last)
#define VA_ARG(List, Type) __builtin_va_arg(List, Type)
#define VA_END(List) __builtin_va_end(List)
#define VA_COPY(Dest, Source) __builtin_va_copy(Dest, Source)

// Engine flags; all other bits are ignored.
constexpr UINT32 PRINT_OUTPUT_UCS2 = 0x40;   // output characters are 2 bytes, else 1
constexpr UINT32 PRINT_FORMAT_UCS2 = 0x100;  // the format string is UCS-2, else ASCII
constexpr UINT32 PRINT_COUNT_ONLY = 0x2000;  // write nothing, return the characters needed

// Largest buffer (in characters) and longest format string the engine accepts.
constexpr UINTN PRINT_MAX_CHARS = 1000000;

// Characters produced, terminator not counted: in print mode those written into Buffer, in
// count-only mode those the whole text needs (Buffer may be null, BufferSize 0). 0 when rejected.
UINTN FormatEngine(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args);

// FormatEngine in print mode that also measures: the same characters written and the same
// result, and *Needed receives what count-only mode would return for the same call (the length
// of the whole text, however much of it fit). A rejected call gives 0 and *Needed 0. Lets a
// caller that grows its buffer print first and format again only when the text did not fit.
UINTN FormatEngineMeasured(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args,
                           UINTN* Needed);

// FormatEngine with a UCS-2 format and UCS-2 output into BufferSizeInBytes / 2 characters.
UINTN FormatUcs2(CHAR16* Buffer, UINTN BufferSizeInBytes, const CHAR16* Format, ...);

// FormatEngine with an ASCII format and ASCII output; 0 for a null Buffer or Format or a
// BufferSize of 0.
UINTN FormatAscii(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...);

// Characters before the first null; 0 for null. Reads at most PRINT_MAX_CHARS + 1 characters
// and returns PRINT_MAX_CHARS + 1 when none of them is null.
UINTN Ucs2Length(const CHAR16* String);
