// Implementation notes
// - One walk of the format serves print and count-only mode: every character goes through one
//   sink that counts it and stores it while the position is below the terminator slot, so the
//   count always equals what print mode writes into a large enough buffer. Print mode stops the
//   walk at the full buffer; count-only mode, and FormatEngineMeasured, walk on to the end.
// - Characters move in runs: padding, a literal stretch of the format, a string argument and
//   the digits of a number are each stored in one bounded copy, not one checked store each.
// - Digits come from a constant radix (10 or 16) so no division by a variable is made. Strings
//   and numbers without the modifiers that need the general field layout (a string with no
//   width or precision; a number with at most a width and "0") skip it: same characters.
// - Widths and precisions saturate at PRINT_MAX_CHARS: no buffer the engine accepts can hold a
//   longer field, and a long digit run or a huge "*" argument must not wrap.
// - A string directive reads no further than its precision when one is given, so callers can
//   print unterminated bytes by passing their exact length as "%.*a" / "%.*s".
// - Time and status texts are formatted by the engine itself in ASCII into a scratch area of 38
//   characters on the stack, then printed like an ASCII string argument. The GUID text goes to
//   the same area but is written directly: each of its fields is a fixed-width hexadecimal
//   number, so running the engine on the GUID format gives the same 36 characters, slower.
// - GUIDs and times are read byte by byte: the pointers may be unaligned (device path nodes).
#include "lib/PrintEngine.h"

#include "lib/Cursor.h"

static constexpr UINTN SCRATCH_CHARS = 38;

static const CHAR8 HEX_DIGITS[] = "0123456789ABCDEF";
static const CHAR8 NULL_STRING_TEXT[] = "<null string>";
static const CHAR8 NULL_GUID_TEXT[] = "<null guid>";
static const CHAR8 NULL_TIME_TEXT[] = "<null time>";
// The layout of the GUID text, which GuidText writes directly.
[[maybe_unused]] static const CHAR8 GUID_FORMAT[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
static const CHAR8 TIME_FORMAT[] = "%02d/%02d/%04d  %02d:%02d";
static const CHAR8 STATUS_FALLBACK_FORMAT[] = "%08X";

static const CHAR8* const WARNING_TEXTS[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Indexed by error code - 1 (codes 1 to 33).
static const CHAR8* const ERROR_TEXTS[] = {
    "Load Error",           "Invalid Parameter",  "Unsupported",
    "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
    "Device Error",         "Write Protected",    "Out of Resources",
    "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",        "Not Found",          "Access Denied",
    "No Response",          "No mapping",         "Time out",
    "Not started",          "Already started",    "Aborted",
    "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",         "Reserved (29)",      "Reserved (30)",
    "End of File",          "Invalid Language",   "Compromised Data",
};
static_assert(sizeof(WARNING_TEXTS) / sizeof(WARNING_TEXTS[0]) == 6, "warnings 0 to 5");
static_assert(sizeof(ERROR_TEXTS) / sizeof(ERROR_TEXTS[0]) == 33, "errors 1 to 33");

typedef struct {
  VOID* Buffer;      // null in count-only mode
  UINTN Position;    // characters produced so far, stored or not
  UINTN Limit;       // the terminator slot: characters below it are stored (0 in count-only mode)
  bool Wide;         // 2-byte output characters
  bool StopAtLimit;  // plain print mode: the walk ends once the buffer is full
} PRINT_SINK;

typedef struct {
  const UINT8* At;
  bool Wide;  // 2-byte format characters
} FORMAT_READER;

static inline bool SinkFull(const PRINT_SINK* Sink) { return Sink->StopAtLimit && Sink->Position >= Sink->Limit; }

// Characters stored so far: the count, up to the terminator slot.
static inline UINTN SinkStored(const PRINT_SINK* Sink) {
  return Sink->Position < Sink->Limit ? Sink->Position : Sink->Limit;
}

// How many of Count characters still fit below the terminator slot.
static inline UINTN SinkRoom(const PRINT_SINK* Sink, UINTN Count) {
  if (Sink->Position >= Sink->Limit) {
    return 0;
  }
  const UINTN Room = Sink->Limit - Sink->Position;
  return Count < Room ? Count : Room;
}

static inline void SinkPut(PRINT_SINK* Sink, UINT16 Character) {
  if (Sink->Position < Sink->Limit) {
    if (Sink->Wide) {
      static_cast<CHAR16*>(Sink->Buffer)[Sink->Position] = static_cast<CHAR16>(Character);
    } else {
      static_cast<UINT8*>(Sink->Buffer)[Sink->Position] = static_cast<UINT8>(Character);
    }
  }
  Sink->Position++;
}

static void SinkRepeat(PRINT_SINK* Sink, UINT16 Character, UINTN Count) {
  const UINTN Stored = SinkRoom(Sink, Count);
  if (Sink->Wide) {
    CHAR16* To = static_cast<CHAR16*>(Sink->Buffer) + Sink->Position;
    for (UINTN Index = 0; Index < Stored; Index++) {
      To[Index] = static_cast<CHAR16>(Character);
    }
  } else {
    UINT8* To = static_cast<UINT8*>(Sink->Buffer) + Sink->Position;
    for (UINTN Index = 0; Index < Stored; Index++) {
      To[Index] = static_cast<UINT8>(Character);
    }
  }
  Sink->Position += Count;
}

static inline UINT16 LoadChar16(const UINT8* At) { return static_cast<UINT16>(At[0] | (At[1] << 8)); }

// Characters of a null-terminated string, reading at most Limit of them.
static UINTN BoundedLength(const VOID* Text, bool Wide, UINTN Limit) {
  UINTN Count = 0;
  if (Wide) {
    const CHAR16* Chars = static_cast<const CHAR16*>(Text);
    while (Count < Limit && Chars[Count] != 0) {
      Count++;
    }
  } else {
    const UINT8* Chars = static_cast<const UINT8*>(Text);
    while (Count < Limit && Chars[Count] != 0) {
      Count++;
    }
  }
  return Count;
}

// Count characters of Text (2-byte little-endian characters when TextWide, else bytes), each
// widened or cut to the output width, as far as they fit.
static void SinkRun(PRINT_SINK* Sink, const VOID* Text, bool TextWide, UINTN Count) {
  const UINTN Stored = SinkRoom(Sink, Count);
  const UINT8* From = static_cast<const UINT8*>(Text);
  if (Sink->Wide) {
    CHAR16* To = static_cast<CHAR16*>(Sink->Buffer) + Sink->Position;
    if (TextWide) {
      for (UINTN Index = 0; Index < Stored; Index++) {
        To[Index] = LoadChar16(From + 2 * Index);
      }
    } else {
      for (UINTN Index = 0; Index < Stored; Index++) {
        To[Index] = From[Index];
      }
    }
  } else {
    UINT8* To = static_cast<UINT8*>(Sink->Buffer) + Sink->Position;
    if (TextWide) {
      for (UINTN Index = 0; Index < Stored; Index++) {
        To[Index] = From[2 * Index];  // the low byte of each character
      }
    } else {
      for (UINTN Index = 0; Index < Stored; Index++) {
        To[Index] = From[Index];
      }
    }
  }
  Sink->Position += Count;
}

// Characters of Text (widths as for SinkRun) up to its null or Limit characters, whichever
// comes first, stored as far as they fit: the length scan and the copy in one pass. Returns the
// characters the text has.
static UINTN SinkString(PRINT_SINK* Sink, const VOID* Text, bool TextWide, UINTN Limit) {
  const UINT8* From = static_cast<const UINT8*>(Text);
  const UINTN Room = SinkRoom(Sink, Limit);
  UINTN Count = 0;
  if (!TextWide && !Sink->Wide) {
    UINT8* To = static_cast<UINT8*>(Sink->Buffer) + Sink->Position;
    for (; Count < Room && From[Count] != 0; Count++) {
      To[Count] = From[Count];
    }
    while (Count < Limit && From[Count] != 0) {
      Count++;
    }
  } else if (TextWide && Sink->Wide) {
    CHAR16* To = static_cast<CHAR16*>(Sink->Buffer) + Sink->Position;
    for (UINT16 Character; Count < Room && (Character = LoadChar16(From + 2 * Count)) != 0; Count++) {
      To[Count] = Character;
    }
    while (Count < Limit && LoadChar16(From + 2 * Count) != 0) {
      Count++;
    }
  } else {
    Count = BoundedLength(Text, TextWide, Limit);
    SinkRun(Sink, Text, TextWide, Count);
    return Count;
  }
  Sink->Position += Count;
  return Count;
}

static inline UINT16 PeekFormat(const FORMAT_READER* Reader) {
  return Reader->Wide ? LoadChar16(Reader->At) : Reader->At[0];
}

// Characters from the reader's position up to the next null, "%", LF or CR: a literal run.
static inline bool IsLiteral(UINT16 Character) {
  return Character != 0 && Character != '%' && Character != '\n' && Character != '\r';
}
static UINTN LiteralRun(const FORMAT_READER* Reader) {
  UINTN Count = 0;
  if (Reader->Wide) {
    while (IsLiteral(LoadChar16(Reader->At + 2 * Count))) {
      Count++;
    }
  } else {
    while (IsLiteral(Reader->At[Count])) {
      Count++;
    }
  }
  return Count;
}

// Stores the literal run at the reader's position as far as it fits, and moves the reader past
// the whole run. Format and output of one width copy while they scan; mixed widths scan first.
static void SinkLiteral(PRINT_SINK* Sink, FORMAT_READER* Reader) {
  const UINT8* From = Reader->At;
  const UINTN Room = SinkRoom(Sink, ~static_cast<UINTN>(0));
  UINTN Count = 0;
  if (!Reader->Wide && !Sink->Wide) {
    UINT8* To = static_cast<UINT8*>(Sink->Buffer) + Sink->Position;
    for (; Count < Room && IsLiteral(From[Count]); Count++) {
      To[Count] = From[Count];
    }
  } else if (Reader->Wide && Sink->Wide) {
    CHAR16* To = static_cast<CHAR16*>(Sink->Buffer) + Sink->Position;
    for (UINT16 Character; Count < Room && IsLiteral(Character = LoadChar16(From + 2 * Count)); Count++) {
      To[Count] = Character;
    }
  } else {
    Count = LiteralRun(Reader);
    SinkRun(Sink, From, Reader->Wide, Count);
    Reader->At += Count * (Reader->Wide ? 2 : 1);
    return;
  }
  Sink->Position += Count;
  Reader->At += Count * (Reader->Wide ? 2 : 1);
  if (Count == Room) {
    // Full: the rest of the run is only counted (count-only and measured walks go on).
    const UINTN Rest = LiteralRun(Reader);
    Sink->Position += Rest;
    Reader->At += Rest * (Reader->Wide ? 2 : 1);
  }
}
static inline void SkipFormat(FORMAT_READER* Reader) { Reader->At += Reader->Wide ? 2 : 1; }
static inline UINT16 NextFormat(FORMAT_READER* Reader) {
  UINT16 Character = PeekFormat(Reader);
  SkipFormat(Reader);
  return Character;
}

// Writes the digits of Magnitude backwards from End, so they lie most significant first, and
// returns the first. Two loops with a constant radix: the compiler turns / 10 into a
// multiplication and / 16 into a shift.
static CHAR8* DigitsBefore(CHAR8* End, UINT64 Magnitude, bool Decimal) {
  CHAR8* Next = End;
  if (Decimal) {
    do {
      *--Next = static_cast<CHAR8>('0' + Magnitude % 10);
      Magnitude /= 10;
    } while (Magnitude != 0);
  } else {
    do {
      *--Next = HEX_DIGITS[Magnitude & 0xF];
      Magnitude >>= 4;
    } while (Magnitude != 0);
  }
  return Next;
}

static inline UINTN Saturate(UINT64 Value) { return Value > PRINT_MAX_CHARS ? PRINT_MAX_CHARS : Value; }

static UINTN FormatWalk(PRINT_SINK* Sink, FORMAT_READER* Reader, VA_LIST* Args);

// Runs the engine on itself in ASCII mode into a scratch area of SCRATCH_CHARS characters.
static UINTN FormatScratch(CHAR8* Scratch, const CHAR8* Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  PRINT_SINK Sink = {Scratch, 0, SCRATCH_CHARS - 1, false, true};
  FORMAT_READER Reader = {reinterpret_cast<const UINT8*>(Format), false};
  FormatWalk(&Sink, &Reader, &Args);
  Scratch[SinkStored(&Sink)] = 0;
  VA_END(Args);
  return SinkStored(&Sink);
}

static const CHAR8* StatusText(EFI_STATUS Status, CHAR8* Scratch) {
  if (EFI_ERROR(Status)) {
    EFI_STATUS Code = Status & ~EFI_ERROR_BIT;
    if (Code >= 1 && Code <= 33) {
      return ERROR_TEXTS[Code - 1];
    }
  } else if (Status <= 5) {
    return WARNING_TEXTS[Status];
  }
  FormatScratch(Scratch, STATUS_FALLBACK_FORMAT, static_cast<UINT32>(Status & 0xFFFFFFFFu));
  return Scratch;
}

// Digits upper-case hexadecimal digits of Value, most significant first, zero-padded.
static CHAR8* PutHex(CHAR8* To, UINT64 Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; Index--) {
    To[Index - 1] = HEX_DIGITS[Value & 0xF];
    Value >>= 4;
  }
  return To + Digits;
}

// The text GUID_FORMAT gives ("%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" of Data1,
// Data2, Data3 and the eight Data4 bytes), written directly: every field has exactly its
// width, so the engine's general path would produce the same 36 characters.
static const CHAR8* GuidText(const UINT8* Guid, CHAR8* Scratch) {
  if (Guid == nullptr) {
    return NULL_GUID_TEXT;
  }
  CHAR8* At = PutHex(Scratch, LoadU32Le(Guid), 8);
  *At++ = '-';
  At = PutHex(At, LoadU16Le(Guid + 4), 4);
  *At++ = '-';
  At = PutHex(At, LoadU16Le(Guid + 6), 4);
  *At++ = '-';
  At = PutHex(At, Guid[8], 2);
  At = PutHex(At, Guid[9], 2);
  *At++ = '-';
  for (UINTN Index = 10; Index < 16; Index++) {
    At = PutHex(At, Guid[Index], 2);
  }
  *At = 0;
  return Scratch;
}

static const CHAR8* TimeText(const UINT8* Time, CHAR8* Scratch) {
  if (Time == nullptr) {
    return NULL_TIME_TEXT;
  }
  // EFI_TIME: Year u16 at 0, Month 2, Day 3, Hour 4, Minute 5.
  FormatScratch(Scratch, TIME_FORMAT, static_cast<UINT32>(Time[2]), static_cast<UINT32>(Time[3]),
                static_cast<UINT32>(LoadU16Le(Time)), static_cast<UINT32>(Time[4]), static_cast<UINT32>(Time[5]));
  return Scratch;
}

// LF prints CR LF and swallows a CR after it; CR LF prints CR LF once; a lone CR prints CR.
static void LineBreak(PRINT_SINK* Sink, FORMAT_READER* Reader, UINT16 Character) {
  SinkPut(Sink, '\r');
  if (Character == '\n') {
    SinkPut(Sink, '\n');
    if (PeekFormat(Reader) == '\r') {
      SkipFormat(Reader);
    }
  } else if (PeekFormat(Reader) == '\n') {
    SkipFormat(Reader);
    SinkPut(Sink, '\n');
  }
}

// One directive as the format spells it: flags, width, precision and the conversion.
typedef struct {
  bool LeftJustify, PlusSign, SpaceSign, Grouping, ZeroPad, Long;
  bool WidthGiven, PrecisionGiven;
  UINTN Width;
  UINTN Precision;
  UINT16 Conversion;  // 0 when the format ends inside the directive
} DIRECTIVE;

// The text of one conversion: a string of either width, or digits behind a sign prefix. Text
// may point into the field itself (Single, Scratch).
typedef struct {
  const VOID* Text;
  bool TextWide;
  UINTN Count;      // characters of text or digits (with the prefix and group commas)
  UINTN Precision;  // characters before width padding: the text padded to its precision
  bool IsNumber;
  UINT16 Prefix;
  CHAR8 Digits[20];  // the last DigitCount bytes, most significant first; 2^64 has 20 decimal digits
  UINTN DigitCount;
  bool Group;
  CHAR16 Single;
  CHAR8 Scratch[SCRATCH_CHARS];
} FIELD;

// Reads the modifiers after a "%", in any order and number, then the conversion character.
// A "*" takes its value from the arguments.
static void ReadDirective(FORMAT_READER* Reader, VA_LIST* Args, DIRECTIVE* Directive) {
  *Directive = DIRECTIVE{false, false, false, false, false, false, false, false, 0, 1, 0};
  bool AfterDot = false;
  for (;;) {
    const UINT16 Character = NextFormat(Reader);
    if (Character == '-') {
      Directive->LeftJustify = true;
    } else if (Character == '+') {
      Directive->PlusSign = true;
    } else if (Character == ' ') {
      Directive->SpaceSign = true;
    } else if (Character == ',') {
      Directive->Grouping = true;
    } else if (Character == 'l' || Character == 'L') {
      Directive->Long = true;
    } else if (Character == '.') {
      AfterDot = true;
      Directive->PrecisionGiven = true;
      Directive->Precision = 0;
    } else if (Character == '*') {
      const UINTN Value = Saturate(VA_ARG(*Args, UINT64));
      if (AfterDot) {
        Directive->Precision = Value;
      } else {
        Directive->Width = Value;
        Directive->WidthGiven = true;
      }
    } else if (Character >= '0' && Character <= '9') {
      // A "0" that opens a width run also asks for zero padding, and counts as a digit.
      if (Character == '0' && !AfterDot) {
        Directive->ZeroPad = true;
      }
      UINT64 Value = Character - '0';
      while (PeekFormat(Reader) >= '0' && PeekFormat(Reader) <= '9') {
        Value = Saturate(Value * 10 + (NextFormat(Reader) - '0'));
      }
      if (AfterDot) {
        Directive->Precision = Saturate(Value);
      } else {
        Directive->Width = Saturate(Value);
        Directive->WidthGiven = true;
      }
    } else {
      Directive->Conversion = Character;
      return;
    }
  }
}

static void BuildNumber(const DIRECTIVE* Directive, VA_LIST* Args, FIELD* Field) {
  const UINT16 Conversion = Directive->Conversion;
  const bool Decimal = Conversion == 'd' || Conversion == 'u';
  bool ZeroPad = Directive->ZeroPad;
  UINTN Precision = Directive->Precision;
  UINT64 Magnitude;
  Field->IsNumber = true;
  if (Conversion == 'p') {
    Magnitude = VA_ARG(*Args, UINT64);
  } else if (Conversion == 'd') {
    INT64 Value =
        Directive->Long ? static_cast<INT64>(VA_ARG(*Args, UINT64)) : static_cast<INT32>(VA_ARG(*Args, UINT32));
    if (Value < 0) {
      Field->Prefix = '-';
      Magnitude = 0 - static_cast<UINT64>(Value);
    } else {
      Magnitude = static_cast<UINT64>(Value);
      Field->Prefix = Directive->PlusSign ? '+' : Directive->SpaceSign ? ' ' : 0;
    }
  } else {
    Magnitude = Directive->Long ? VA_ARG(*Args, UINT64) : VA_ARG(*Args, UINT32);
    if (Conversion == 'u') {
      Field->Prefix = Directive->SpaceSign ? ' ' : 0;
    } else {
      Field->Prefix = Directive->PlusSign ? '+' : Directive->SpaceSign ? ' ' : 0;
    }
  }
  if (Conversion == 'X' || Conversion == 'p') {
    ZeroPad = true;
  }
  if (Directive->Grouping && Decimal) {
    Field->Group = true;
    ZeroPad = false;
    Precision = 1;
  }
  CHAR8* const End = Field->Digits + sizeof(Field->Digits);
  CHAR8* Next = End;
  if (Magnitude != 0 || Precision != 0) {
    Next = DigitsBefore(End, Magnitude, Decimal);
  }
  Field->DigitCount = static_cast<UINTN>(End - Next);
  Field->Count = Field->DigitCount;
  if (Field->Group && Field->DigitCount != 0) {
    Field->Count += (Field->DigitCount - 1) / 3;
  }
  if (Field->Prefix != 0) {
    Field->Count++;
    Precision++;
  }
  if (Directive->WidthGiven && ZeroPad && !Directive->LeftJustify && !Directive->PrecisionGiven) {
    Precision = Directive->Width;
  }
  Field->Precision = Precision;
}

// The text of one conversion, taking its argument (none for a character printed as itself).
static void BuildField(const DIRECTIVE* Directive, VA_LIST* Args, bool WideOutput, FIELD* Field) {
  Field->Text = nullptr;
  Field->TextWide = false;
  Field->Count = 0;
  Field->Precision = Directive->Precision;
  Field->IsNumber = false;
  Field->Prefix = 0;
  Field->DigitCount = 0;
  Field->Group = false;
  const UINT16 Conversion = Directive->Conversion;
  switch (Conversion) {
    case 'd':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      BuildNumber(Directive, Args, Field);
      break;
    case 'c':
      Field->Single = static_cast<CHAR16>(VA_ARG(*Args, int));
      if (!WideOutput) {
        Field->Single &= 0xFF;  // ASCII output takes the low byte, and a zero byte is an empty text
      }
      Field->Text = &Field->Single;
      Field->TextWide = true;
      Field->Count = Field->Single != 0 ? 1 : 0;
      break;
    case 'a':
    case 's':
    case 'S':
    case 'g':
    case 't':
    case 'r':
      if (Conversion == 'g') {
        Field->Text = GuidText(static_cast<const UINT8*>(VA_ARG(*Args, const VOID*)), Field->Scratch);
      } else if (Conversion == 't') {
        Field->Text = TimeText(static_cast<const UINT8*>(VA_ARG(*Args, const VOID*)), Field->Scratch);
      } else if (Conversion == 'r') {
        Field->Text = StatusText(VA_ARG(*Args, EFI_STATUS), Field->Scratch);
      } else {
        Field->Text = VA_ARG(*Args, const VOID*);
        Field->TextWide = Conversion != 'a';
        if (Field->Text == nullptr) {
          Field->Text = NULL_STRING_TEXT;
          Field->TextWide = false;
        }
      }
      if (!Directive->PrecisionGiven) {
        Field->Precision = 0;
      }
      Field->Count = BoundedLength(Field->Text, Field->TextWide,
                                   Directive->PrecisionGiven ? Directive->Precision : ~static_cast<UINTN>(0));
      break;
    default:
      // "%", "i" and every other character print as themselves; a width still pads them.
      Field->Single = static_cast<CHAR16>(Conversion);
      Field->Text = &Field->Single;
      Field->TextWide = true;
      Field->Count = 1;
      break;
  }
  if (Field->Precision < Field->Count) {
    Field->Precision = Field->Count;
  }
}

// Width padding (left or right), precision padding (zeros for numbers, spaces for text), then
// the prefix and digits or the text.
static void EmitField(PRINT_SINK* Sink, const DIRECTIVE* Directive, const FIELD* Field) {
  const bool Pad = Directive->WidthGiven && Directive->Width > Field->Precision;
  if (Pad && !Directive->LeftJustify) {
    SinkRepeat(Sink, ' ', Directive->Width - Field->Precision);
  }
  if (Field->IsNumber) {
    if (Field->Prefix != 0) {
      SinkPut(Sink, Field->Prefix);
    }
    if (Field->Precision > Field->Count) {
      SinkRepeat(Sink, '0', Field->Precision - Field->Count);
    }
    const CHAR8* Digits = Field->Digits + sizeof(Field->Digits) - Field->DigitCount;
    if (!Field->Group) {
      SinkRun(Sink, Digits, false, Field->DigitCount);
    } else {
      // A comma after every third digit counted from the right end, never at the end.
      for (UINTN Index = 0; Index < Field->DigitCount; Index++) {
        SinkPut(Sink, static_cast<UINT8>(Digits[Index]));
        const UINTN Left = Field->DigitCount - 1 - Index;
        if (Left != 0 && Left % 3 == 0) {
          SinkPut(Sink, ',');
        }
      }
    }
  } else {
    if (Field->Precision > Field->Count) {
      SinkRepeat(Sink, ' ', Field->Precision - Field->Count);
    }
    SinkRun(Sink, Field->Text, Field->TextWide, Field->Count);
  }
  if (Pad && Directive->LeftJustify) {
    SinkRepeat(Sink, ' ', Directive->Width - Field->Precision);
  }
}

// The directives device path formats are made of ("%x", "%02x", "%lx", "%d", "%04X"): a number
// with at most a width and zero padding. The field rules reduce to: right-justified in the
// width, spaces before or (zero padding) zeros after the "-" of a negative "d", at least one
// digit. Gives what BuildNumber and EmitField give for these directives, without the field.
static void PlainNumber(PRINT_SINK* Sink, const DIRECTIVE* Directive, VA_LIST* Args) {
  const UINT16 Conversion = Directive->Conversion;
  UINT64 Magnitude;
  bool Negative = false;
  if (Conversion == 'd') {
    INT64 Value =
        Directive->Long ? static_cast<INT64>(VA_ARG(*Args, UINT64)) : static_cast<INT32>(VA_ARG(*Args, UINT32));
    Negative = Value < 0;
    Magnitude = Negative ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
  } else {
    Magnitude = Directive->Long ? VA_ARG(*Args, UINT64) : VA_ARG(*Args, UINT32);
  }
  CHAR8 Digits[20];
  CHAR8* const End = Digits + sizeof(Digits);
  CHAR8* Next = DigitsBefore(End, Magnitude, Conversion == 'd' || Conversion == 'u');
  const UINTN DigitCount = static_cast<UINTN>(End - Next);
  const UINTN Count = DigitCount + (Negative ? 1 : 0);
  const bool ZeroPad = Directive->ZeroPad || Conversion == 'X';
  const UINTN Field = Directive->WidthGiven && Directive->Width > Count ? Directive->Width : Count;
  if (!ZeroPad && Field > Count) {
    SinkRepeat(Sink, ' ', Field - Count);
  }
  if (Negative) {
    SinkPut(Sink, '-');
  }
  if (ZeroPad && Field > Count) {
    SinkRepeat(Sink, '0', Field - Count);
  }
  SinkRun(Sink, Next, false, DigitCount);
}

static UINTN FormatWalk(PRINT_SINK* Sink, FORMAT_READER* Reader, VA_LIST* Args) {
  while (!SinkFull(Sink)) {
    const UINT16 Character = NextFormat(Reader);
    if (Character == 0) {
      break;
    }
    if (Character == '\n' || Character == '\r') {
      LineBreak(Sink, Reader, Character);
      continue;
    }
    if (Character != '%') {
      // The character just read opens a literal run: it and the rest are stored in one pass.
      Reader->At -= Reader->Wide ? 2 : 1;
      SinkLiteral(Sink, Reader);
      continue;
    }
    DIRECTIVE Directive;
    ReadDirective(Reader, Args, &Directive);
    if (Directive.Conversion == 0) {
      break;  // a format ending inside a directive ends there
    }
    if (Directive.Conversion == '\n' || Directive.Conversion == '\r') {
      LineBreak(Sink, Reader, Directive.Conversion);  // the "%" and the modifiers are dropped
      continue;
    }
    const UINT16 Conversion = Directive.Conversion;
    if ((Conversion == 'a' || Conversion == 's' || Conversion == 'S') && !Directive.WidthGiven &&
        !Directive.PrecisionGiven) {
      // A string with no width and no precision is its characters alone: no field to lay out.
      const VOID* Text = VA_ARG(*Args, const VOID*);
      if (Text == nullptr) {
        SinkRun(Sink, NULL_STRING_TEXT, false, sizeof(NULL_STRING_TEXT) - 1);
      } else {
        SinkString(Sink, Text, Conversion != 'a', ~static_cast<UINTN>(0));
      }
      continue;
    }
    if ((Conversion == 'x' || Conversion == 'X' || Conversion == 'd' || Conversion == 'u') && !Directive.LeftJustify &&
        !Directive.PlusSign && !Directive.SpaceSign && !Directive.Grouping && !Directive.PrecisionGiven) {
      PlainNumber(Sink, &Directive, Args);
      continue;
    }
    FIELD Field;
    BuildField(&Directive, Args, Sink->Wide, &Field);
    EmitField(Sink, &Directive, &Field);
  }
  return Sink->Position;
}

UINTN Ucs2Length(const CHAR16* String) {
  if (String == nullptr) {
    return 0;
  }
  return BoundedLength(String, true, PRINT_MAX_CHARS + 1);
}

// The engine behind FormatEngine and FormatEngineMeasured: Needed (when not null) receives
// the characters the whole text needs, which only a walk that does not stop at the limit knows.
static UINTN RunEngine(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args, UINTN* Needed) {
  bool CountOnly = (Flags & PRINT_COUNT_ONLY) != 0;
  bool WideFormat = (Flags & PRINT_FORMAT_UCS2) != 0;
  if (!CountOnly && BufferSize != 0 && Buffer == nullptr) {
    return 0;
  }
  if (Format == nullptr || BufferSize > PRINT_MAX_CHARS) {
    return 0;
  }
  if (BoundedLength(Format, WideFormat, PRINT_MAX_CHARS + 1) > PRINT_MAX_CHARS) {
    return 0;
  }
  if (!CountOnly && BufferSize == 0) {
    return 0;
  }

  bool WideOutput = (Flags & PRINT_OUTPUT_UCS2) != 0;
  PRINT_SINK Sink = {CountOnly ? nullptr : Buffer, 0, CountOnly ? 0 : BufferSize - 1, WideOutput,
                     !CountOnly && Needed == nullptr};
  FORMAT_READER Reader = {static_cast<const UINT8*>(Format), WideFormat};
  VA_LIST Local;
  VA_COPY(Local, Args);
  FormatWalk(&Sink, &Reader, &Local);
  VA_END(Local);
  if (Needed != nullptr) {
    *Needed = Sink.Position;
  }
  if (CountOnly) {
    return Sink.Position;
  }
  const UINTN Stored = SinkStored(&Sink);
  if (WideOutput) {
    static_cast<CHAR16*>(Buffer)[Stored] = 0;
  } else {
    static_cast<UINT8*>(Buffer)[Stored] = 0;
  }
  return Stored;
}

UINTN FormatEngine(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args) {
  return RunEngine(Buffer, BufferSize, Flags, Format, Args, nullptr);
}

UINTN FormatEngineMeasured(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, VA_LIST Args,
                           UINTN* Needed) {
  *Needed = 0;
  return RunEngine(Buffer, BufferSize, Flags & ~PRINT_COUNT_ONLY, Format, Args, Needed);
}

UINTN FormatUcs2(CHAR16* Buffer, UINTN BufferSizeInBytes, const CHAR16* Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Result = FormatEngine(Buffer, BufferSizeInBytes / 2, PRINT_FORMAT_UCS2 | PRINT_OUTPUT_UCS2, Format, Args);
  VA_END(Args);
  return Result;
}

UINTN FormatAscii(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...) {
  if (Buffer == nullptr || Format == nullptr || BufferSize == 0) {
    return 0;
  }
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Result = FormatEngine(Buffer, BufferSize, 0, Format, Args);
  VA_END(Args);
  return Result;
}
