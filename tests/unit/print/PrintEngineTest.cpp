/*
 * Checks a printf-style formatter by comparing its text, its returned count and the memory around
 * its output with known answers. One table of directives drives the two broadest tests, each row
 * going through four pairings of format and output character width, as a plain print, a count-only
 * call and a measured print. The other tests compare numbers with snprintf, GUID text with an
 * equivalent hex format, and probe rejected calls, length limits, huge widths and character
 * narrowing. Calls go either through a small variadic shim, which a global pointer switches to the
 * measured entry point, or through the FormatAscii and FormatUcs2 wrappers. A test that sets that
 * pointer has to clear it again, or later calls would store through it.
 */
#include "lib/PrintEngine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Zero means neither width bit is set, so format and output are both 8-bit. The two bits are
// independent, and setting just one gives the mixed modes listed in MODES.
constexpr UINT32 ASCII_IN_ASCII_OUT = 0;
constexpr UINT32 UCS2_IN_UCS2_OUT = PRINT_FORMAT_UCS2 | PRINT_OUTPUT_UCS2;

// When set, Engine calls FormatEngineMeasured instead and stores its measure here.
UINTN* gMeasured = nullptr;

// Turns a variadic call into the VA_LIST form that both entry points take. BufferSize counts
// characters of the output width, not bytes. Both paths receive identical arguments, so a test can
// switch gMeasured and compare the results directly.
UINTN Engine(VOID* Buffer, UINTN BufferSize, UINT32 Flags, const VOID* Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Result = gMeasured != nullptr ? FormatEngineMeasured(Buffer, BufferSize, Flags, Format, Args, gMeasured)
                                      : FormatEngine(Buffer, BufferSize, Flags, Format, Args);
  VA_END(Args);
  return Result;
}

// Iterating as unsigned char keeps high bytes positive: 0xE9 becomes 0x00E9, where a signed char
// would give 0xFFE9.
std::u16string Widen(const std::string& Text) {
  std::u16string Wide;
  for (unsigned char C : Text) Wide.push_back(C);
  return Wide;
}

// Calls the engine with one row's arguments, whatever the buffer, flags and format width.
using INVOKER = std::function<UINTN(VOID*, UINTN, UINT32, const VOID*)>;
// The arguments are written into the lambda body, so they are evaluated again at each call, and
// one row can be replayed with other buffers and flags. Pointers among them must therefore refer
// to objects that outlive the table, such as literals or the constants below. __VA_OPT__ drops the
// comma when a row has no arguments.
#define ARGS(...) \
  [=](VOID* B, UINTN S, UINT32 F, const VOID* Fmt) { return Engine(B, S, F, Fmt __VA_OPT__(, ) __VA_ARGS__); }

// One row holds for all four modes, so its text is stored as narrow characters and widened on
// demand.
struct PRINT_CASE {
  const char* Name;
  std::string Format;
  // Gives both the text and the count to expect. Keep it to 7-bit characters: the tests convert it
  // from char to 16-bit units, and a high byte could be sign-extended on the way.
  std::string Expected;
  INVOKER Invoke;
};

const EFI_GUID GLOBAL_VARIABLE_GUID = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// Month and day differ so that swapping them would show. The 38 seconds do not appear in the
// expected text, which ends at the minutes.
const EFI_TIME SAMPLE_TIME = {2026, 6, 7, 15, 25, 38, 0, 0, 0, 0, 0};
const CHAR16 WIDE_TEXT[] = u"wide";
// Across the sixteen bytes each hex digit occurs exactly once as a high nibble and once as a low
// one, so a wrong digit in either position, or two bytes in the wrong order, changes the text.
const EFI_GUID GUID_EVERY_NIBBLE = {0x0123CDEF, 0x4567, 0x89AB, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

// Built once, on the first call, and shared by reference afterwards. Star widths and precisions
// are passed as 64-bit values ahead of the value they apply to, so "%*d" takes 5ull and then 42. A
// new row is picked up by both table-driven tests, at all four modes and at each buffer size up to
// its full length.
const std::vector<PRINT_CASE>& PrintCases() {
  // Some rows pin down how modifiers interact. Grouping cancels zero padding, so "%,010d" of 1234
  // is the five characters 1,234 behind five spaces. A precision does the same: "%08.3d" of 7
  // gives 007 behind five spaces. A status without a name prints its low 32 bits as eight hex
  // digits, so 0x123456789 gives 23456789. A lone line feed grows to carriage return plus line
  // feed, while a pair in either order stays one pair.
  static const std::vector<PRINT_CASE> Cases = {
      {"PlainText", "plain text", "plain text", ARGS()},
      {"HexIsUpperCase", "%x", "1F", ARGS(0x1Fu)},
      {"HexZeroPadded", "%08x", "0000001F", ARGS(0x1Fu)},
      {"HexTwoDigits", "%02x", "05", ARGS(5u)},
      {"BigXPadsWithZeros", "%04X", "00AB", ARGS(0xABu)},
      {"BigXZeroPadsWithoutZeroModifier", "%4X", "00AB", ARGS(0xABu)},
      {"HexLongerThanWidthIsNotCut", "%2x", "123", ARGS(0x123u)},
      {"HexLong", "%lx", "FEDCBA9876543210", ARGS(0xFEDCBA9876543210ull)},
      {"HexLongSixteenDigits", "%016lx", "00000000000ABCDE", ARGS(0xABCDEull)},
      {"HexIgnoresGrouping", "%,x", "12345", ARGS(0x12345u)},
      {"HexTakesPlusAndSpace", "%+x|% x", "+1F| 1F", ARGS(0x1Fu, 0x1Fu)},
      {"HexOf32BitMinusOne", "%x", "FFFFFFFF", ARGS(0xFFFFFFFFu)},
      {"DecimalNegative", "%d", "-42", ARGS(-42)},
      {"DecimalNegativeWidth", "%5d", "  -42", ARGS(-42)},
      {"DecimalNegativeZeroPad", "%05d", "-0042", ARGS(-42)},
      {"DecimalLeftJustified", "%-5d|", "42   |", ARGS(42)},
      {"OneSpaceOfPaddingEitherSide", "[%-3d][%3d]", "[42 ][ 42]", ARGS(42, 42)},
      {"DecimalGrouped", "%,d", "1,234,567", ARGS(1234567)},
      {"DecimalGroupedNegative", "%,d", "-1,234,567", ARGS(-1234567)},
      {"DecimalGroupedThreeDigits", "%,d", "999", ARGS(999)},
      {"DecimalGroupingDropsZeroPad", "%,010d", "     1,234", ARGS(1234)},
      {"DecimalGroupingForcesPrecisionOne", "%,.0d", "0", ARGS(0)},
      {"DecimalZeroPrecisionZeroIsEmpty", "[%.0d]", "[]", ARGS(0)},
      {"DecimalZero", "%d", "0", ARGS(0)},
      {"DecimalPrecision", "%.3d", "007", ARGS(7)},
      {"DecimalPrecisionWithSign", "%+.3d", "+007", ARGS(7)},
      {"DecimalPrecisionBeatsZeroPad", "%08.3d", "     007", ARGS(7)},
      {"DecimalPlus", "%+d|%+d", "+5|-5", ARGS(5, -5)},
      {"DecimalSpace", "% d|% d", " 5|-5", ARGS(5, -5)},
      {"PlusWinsOverSpace", "%+ d", "+5", ARGS(5)},
      {"DecimalPlusZeroPad", "%+05d", "+0005", ARGS(5)},
      {"DecimalLongMinimum", "%ld", "-9223372036854775808", ARGS(static_cast<UINT64>(INT64_MIN))},
      {"DecimalLongCapitalL", "%Ld", "-1", ARGS(~0ull)},
      {"DecimalOfLow32BitsAllOnes", "%d", "-1", ARGS(0xFFFFFFFFu)},
      {"UnsignedLargest32", "%u", "4294967295", ARGS(0xFFFFFFFFu)},
      {"UnsignedLargest64", "%lu", "18446744073709551615", ARGS(~0ull)},
      {"UnsignedIgnoresPlus", "%+u", "5", ARGS(5u)},
      {"UnsignedTakesSpace", "% u", " 5", ARGS(5u)},
      {"UnsignedGrouped", "%,u", "4,294,967,295", ARGS(0xFFFFFFFFu)},
      {"PointerIsLongBigX", "%p", "123456789ABC", ARGS(0x123456789ABCull)},
      {"PointerHasNoPrefixAndZeroPads", "%+ 16p", "0000123456789ABC", ARGS(0x123456789ABCull)},
      {"StarWidth", "%*d|", "   42|", ARGS(5ull, 42)},
      {"StarPrecision", "%.*a", "ab", ARGS(2ull, "abcdef")},
      {"StarWidthLeft", "%-*x|", "1F  |", ARGS(4ull, 0x1Fu)},
      {"Character", "%c%c", "AZ", ARGS('A', u'Z')},
      {"CharacterZeroIsOneSpace", "[%c]", "[ ]", ARGS(0)},
      {"CharacterWidth", "%3c", "  A", ARGS('A')},
      {"Ascii", "%a", "text", ARGS("text")},
      {"EmptyStringPrintsNothing", "[%a|%s]", "[|]", ARGS("", u"")},
      {"AsciiNull", "%a", "<null string>", ARGS(static_cast<const char*>(nullptr))},
      {"AsciiPrecisionCuts", "%.2a", "ab", ARGS("abc")},
      {"AsciiPrecisionLongerPadsSpaces", "[%.5a]", "[   ab]", ARGS("ab")},
      {"AsciiWidth", "[%6a][%-6a]", "[  text][text  ]", ARGS("text", "text")},
      {"Ucs2String", "%s|%S", "wide|wide", ARGS(WIDE_TEXT, WIDE_TEXT)},
      {"Ucs2StringNull", "%s", "<null string>", ARGS(static_cast<const CHAR16*>(nullptr))},
      {"Guid", "%g", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", ARGS(&GLOBAL_VARIABLE_GUID)},
      {"GuidNull", "%g", "<null guid>", ARGS(static_cast<const EFI_GUID*>(nullptr))},
      {"GuidPrecision", "%.8g", "8BE4DF61", ARGS(&GLOBAL_VARIABLE_GUID)},
      {"Time", "%t", "06/07/2026  15:25", ARGS(&SAMPLE_TIME)},
      {"TimeNull", "%t", "<null time>", ARGS(static_cast<const EFI_TIME*>(nullptr))},
      {"StatusErrorText", "%r", "Not Found", ARGS(EFI_NOT_FOUND)},
      {"StatusFirstAndLastError", "%r|%r", "Load Error|Compromised Data", ARGS(EFI_LOAD_ERROR, EFI_COMPROMISED_DATA)},
      {"StatusReserved", "%r", "Reserved (29)", ARGS(EFI_ERROR_BIT | 29)},
      {"StatusUnknownError", "%r", "00000064", ARGS(EFI_ERROR_BIT | 0x64)},
      {"StatusErrorCodeZero", "%r", "00000000", ARGS(EFI_ERROR_BIT)},
      {"StatusWarning", "%r", "Warning Write Failure", ARGS(EFI_WARN_WRITE_FAILURE)},
      {"StatusSuccessAndLastWarning", "%r|%r", "Success|Warning Stale Data", ARGS(EFI_SUCCESS, EFI_WARN_STALE_DATA)},
      {"StatusFirstWarningPastTheTable", "%r", "00000006", ARGS(static_cast<EFI_STATUS>(6))},
      {"StatusUnknownWarningLow32Bits", "%r", "23456789", ARGS(static_cast<EFI_STATUS>(0x123456789ull))},
      {"StatusWidth", "%12r|", "   Not Ready|", ARGS(EFI_NOT_READY)},
      {"UnknownConversionPrintsItself", "%i", "i", ARGS()},
      {"UnknownConversionDropsModifiersKeepsWidth", "[%-3li]", "[i  ]", ARGS()},
      {"Percent", "100%%", "100%", ARGS()},
      {"PercentWidth", "%3%", "  %", ARGS()},
      {"TrailingPercentEndsFormat", "ab%", "ab", ARGS()},
      {"TrailingModifiersEndFormat", "ab%-05l", "ab", ARGS()},
      {"LineFeed", "a\nb", "a\r\nb", ARGS()},
      {"LineFeedCarriageReturn", "a\n\rb", "a\r\nb", ARGS()},
      {"CarriageReturnLineFeed", "a\r\nb", "a\r\nb", ARGS()},
      {"CarriageReturnAlone", "a\rb", "a\rb", ARGS()},
      {"LineFeedAfterPercent", "a%\nb%\r", "a\r\nb\r", ARGS()},
      {"Mixed", "Pci(0x%x,0x%x)/%a=%d", "Pci(0x1F,0x2)/n=-7", ARGS(0x1Fu, 2u, "n", -7)},
      {"LongLiteralRunsAroundDirectives",
       "HardDrivePartition-GPT-" + std::string(40, 'x') + "%a" + std::string(33, 'y') + "%d",
       "HardDrivePartition-GPT-" + std::string(40, 'x') + "mid" + std::string(33, 'y') + "12", ARGS("mid", 12)},
      {"GuidBetweenLiterals", "Ven(%g,%02x)", "Ven(8BE4DF61-93CA-11D2-AA0D-00E098032B8C,0A)",
       ARGS(&GLOBAL_VARIABLE_GUID, 10u)},
      {"GuidEveryNibble", "%g", "0123CDEF-4567-89AB-FEDC-BA9876543210", ARGS(&GUID_EVERY_NIBBLE)},
  };
  return Cases;
}

// Runs a row into a prefilled buffer of Size characters and returns the whole buffer as 16-bit
// units, whichever width was used, so callers compare both widths with the same code. Index Size
// of the result is the canary. The engine's return value goes out through Result.
std::vector<uint16_t> Print(const PRINT_CASE& Case, UINT32 Flags, UINTN Size, UINTN* Result) {
  std::u16string WideFormat = Widen(Case.Format);
  // The pointer refers into WideFormat or into the row itself, so the widened string has to stay
  // alive until the call has returned.
  const VOID* Format = (Flags & PRINT_FORMAT_UCS2) ? static_cast<const VOID*>(WideFormat.c_str()) : Case.Format.c_str();
  bool Wide = (Flags & PRINT_OUTPUT_UCS2) != 0;
  // One canary slot past the buffer shows any write beyond BufferSize.
  std::vector<uint16_t> Wide16(Size + 1, 0xA5A5);
  // Both buffers are filled with a marker, so untouched slots stay recognisable. The narrow marker
  // is 0xA5 and reads back as 0x00A5 after widening, not 0xA5A5.
  std::vector<uint8_t> Narrow(Size + 1, 0xA5);
  *Result = Case.Invoke(Wide ? static_cast<VOID*>(Wide16.data()) : Narrow.data(), Size, Flags, Format);
  if (Wide) return Wide16;
  return std::vector<uint16_t>(Narrow.begin(), Narrow.end());
}

struct MODE {
  const char* Name;
  UINT32 Flags;
};
const MODE MODES[] = {
    {"ascii-in-ascii-out", ASCII_IN_ASCII_OUT},
    {"ucs2-in-ucs2-out", UCS2_IN_UCS2_OUT},
    {"ascii-in-ucs2-out", PRINT_OUTPUT_UCS2},
    {"ucs2-in-ascii-out", PRINT_FORMAT_UCS2},
};

TEST(FormatEngine, EveryCasePrintsAndCountsTheSameTextInEveryWidth) {
  for (const PRINT_CASE& Case : PrintCases()) {
    for (const MODE& Mode : MODES) {
      SCOPED_TRACE(std::string(Case.Name) + " " + Mode.Name);
      UINTN Printed = 0;
      // 256 characters leave room for each row's full text and its terminator; the longest row,
      // the one with literal runs, prints 101. Truncation is left to the next test.
      std::vector<uint16_t> Out = Print(Case, Mode.Flags, 256, &Printed);
      std::vector<uint16_t> Expected(Case.Expected.begin(), Case.Expected.end());
      // The count leaves out the terminator, which is why the terminator is then looked up at
      // index Printed.
      EXPECT_EQ(Printed, Case.Expected.size());
      EXPECT_EQ(std::vector<uint16_t>(Out.begin(), Out.begin() + Printed), Expected);
      EXPECT_EQ(Out[Printed], 0) << "terminator";

      std::u16string WideFormat = Widen(Case.Format);
      const VOID* Format =
          (Mode.Flags & PRINT_FORMAT_UCS2) ? static_cast<const VOID*>(WideFormat.c_str()) : Case.Format.c_str();
      EXPECT_EQ(Case.Invoke(nullptr, 0, Mode.Flags | PRINT_COUNT_ONLY, Format), Case.Expected.size())
          << "count-only must agree with print mode";
      // Count-only never writes, even when given a buffer, and ignores its size.
      uint16_t Untouched[4] = {0xA5A5, 0xA5A5, 0xA5A5, 0xA5A5};
      // A size of 2 would cut a print to one character, yet the count must still be that of the
      // full text.
      EXPECT_EQ(Case.Invoke(Untouched, 2, Mode.Flags | PRINT_COUNT_ONLY, Format), Case.Expected.size());
      // Output would start at the first slot, so an unchanged marker there shows that neither text
      // nor a terminator was stored.
      EXPECT_EQ(Untouched[0], 0xA5A5);
    }
  }
}

TEST(FormatEngine, EveryBufferSizeHoldsTheTruncatedTextAndATerminator) {
  for (const PRINT_CASE& Case : PrintCases()) {
    for (const MODE& Mode : MODES) {
      // Runs from room for the terminator alone up to an exact fit. For the text 1F the sizes 1, 2
      // and 3 must print 0, 1 and 2 characters. Size 0 is left out because it is a rejected call,
      // tested separately.
      for (UINTN Size = 1; Size <= Case.Expected.size() + 1; Size++) {
        SCOPED_TRACE(std::string(Case.Name) + " " + Mode.Name + " size " + std::to_string(Size));
        UINTN Printed = 0;
        std::vector<uint16_t> Out = Print(Case, Mode.Flags, Size, &Printed);
        ASSERT_EQ(Printed, Size - 1);
        std::vector<uint16_t> Expected(Case.Expected.begin(), Case.Expected.begin() + (Size - 1));
        EXPECT_EQ(std::vector<uint16_t>(Out.begin(), Out.begin() + (Size - 1)), Expected);
        EXPECT_EQ(Out[Size - 1], 0) << "terminator";
        // The expected canary depends on the output width, since Print widens the narrow buffer
        // byte by byte.
        uint16_t Canary = (Mode.Flags & PRINT_OUTPUT_UCS2) ? 0xA5A5 : 0xA5;
        EXPECT_EQ(Out[Size], Canary) << "nothing written past BufferSize";

        // Measured print writes the very same and knows the whole length however much fit.
        UINTN Needed = 12345;
        // Needed starts at an unlikely number, so a measure that was never stored cannot pass for
        // a correct one.
        gMeasured = &Needed;
        UINTN MeasuredPrinted = 0;
        std::vector<uint16_t> MeasuredOut = Print(Case, Mode.Flags, Size, &MeasuredPrinted);
        // Cleared straight after the call, so that the plain print of the next round does not go
        // through the measured entry point.
        gMeasured = nullptr;
        EXPECT_EQ(MeasuredPrinted, Printed);
        // Compares the whole buffers, including slots after the terminator, which works because
        // both runs start from the same fill.
        EXPECT_EQ(MeasuredOut, Out) << "measured print writes what print writes, canary included";
        EXPECT_EQ(Needed, Case.Expected.size()) << "measured print counts the whole text";
      }
    }
  }
}

// Numbers at every radix and width boundary: each power of 10 and of 16 and its neighbours,
// both 32-bit edges and the 64-bit ones, through every integer conversion with and without
// width, zero padding, precision, sign and left justification, against the host's snprintf
// (whose %X gives the same upper-case digits).
TEST(FormatEngine, NumbersAtEveryRadixAndWidthBoundaryMatchSnprintf) {
  std::vector<uint64_t> Values = {0, 1, ~0ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull};
  // Ends with 10^18. The last multiplication gives 10^19, which still fits in 64 bits and stops
  // the loop; one more step would overflow. 10^19 itself is added by hand further down.
  for (uint64_t Power = 1; Power <= 1000000000000000000ull; Power *= 10) {
    Values.insert(Values.end(), {Power - 1, Power, Power + 1});
  }
  // Covers 16^1 to 16^15. The shift must stay below 64, as shifting a 64-bit value by its full
  // width is undefined.
  for (int Shift = 4; Shift < 64; Shift += 4) {
    uint64_t Power = 1ull << Shift;
    Values.insert(Values.end(), {Power - 1, Power, Power + 1});
  }
  // The 32-bit sign edge falls between powers of 16, so it has to be named here. Values already in
  // the list are merely tested twice.
  Values.insert(Values.end(), {0xFFFFFFFFull, 0x100000000ull, 0x7FFFFFFFull, 0x80000000ull, 10000000000000000000ull});
  // Pairs directives that must yield identical text. The letter case differs because the engine's
  // %x already prints upper-case digits, and snprintf needs ll where the engine takes a single l.
  struct SHAPE {
    const char* Ours;  // the engine's directive
    const char* Host;  // snprintf's for the same text
    // Long selects the argument size for both formatters and must agree with the directive. Signed
    // matters only for the cast given to snprintf; the engine receives the raw bits and takes the
    // sign from its directive.
    bool Long, Signed;
  } Shapes[] = {
      {"%x", "%X", false, false},         {"%lx", "%llX", true, false},        {"%08x", "%08X", false, false},
      {"%016lx", "%016llX", true, false}, {"%-9x|", "%-9X|", false, false},    {"%.3lx", "%.3llX", true, false},
      {"%d", "%d", false, true},          {"%ld", "%lld", true, true},         {"%+ld", "%+lld", true, true},
      {"%021ld", "%021lld", true, true},  {"%-22ld|", "%-22lld|", true, true}, {"% 5d", "% 5d", false, true},
      {"%u", "%u", false, false},         {"%lu", "%llu", true, false},        {"%020lu", "%020llu", true, false},
      {"%.19lu", "%.19llu", true, false}, {"%3u", "%3u", false, false},
  };
  for (uint64_t Value : Values) {
    for (const SHAPE& S : Shapes) {
      // The longest text is 23 characters, from the 22-wide field followed by a bar, so 64 leaves
      // ample room here and in the engine's buffers.
      char Want[64];
      if (S.Long) {
        if (S.Signed) {
          std::snprintf(Want, sizeof(Want), S.Host, static_cast<long long>(Value));
        } else {
          std::snprintf(Want, sizeof(Want), S.Host, static_cast<unsigned long long>(Value));
        }
      } else if (S.Signed) {
        // Cuts to the low 32 bits first and only then reads them as signed: 0xFFFFFFFF becomes -1
        // and 0x100000000 becomes 0, as the engine is expected to treat them for %d.
        std::snprintf(Want, sizeof(Want), S.Host, static_cast<int>(static_cast<uint32_t>(Value)));
      } else {
        std::snprintf(Want, sizeof(Want), S.Host, static_cast<unsigned>(Value));
      }
      for (const MODE& Mode : MODES) {
        std::u16string WideFormat = Widen(S.Ours);
        const VOID* Format = (Mode.Flags & PRINT_FORMAT_UCS2) ? static_cast<const VOID*>(WideFormat.c_str()) : S.Ours;
        uint16_t Wide[64];
        uint8_t Narrow[64];
        const bool WideOut = (Mode.Flags & PRINT_OUTPUT_UCS2) != 0;
        VOID* Buffer = WideOut ? static_cast<VOID*>(Wide) : Narrow;
        // The argument is passed at exactly the width the directive reads, since variadic
        // arguments carry no type that could correct a mismatch.
        UINTN Printed = S.Long ? Engine(Buffer, 64, Mode.Flags, Format, Value)
                               : Engine(Buffer, 64, Mode.Flags, Format, static_cast<uint32_t>(Value));
        std::string Got;
        for (UINTN I = 0; I < Printed; I++) Got.push_back(static_cast<char>(WideOut ? Wide[I] : Narrow[I]));
        EXPECT_EQ(Got, Want) << S.Ours << " of " << Value << " " << Mode.Name;
        UINTN Counted = S.Long
                            ? Engine(nullptr, 0, Mode.Flags | PRINT_COUNT_ONLY, Format, Value)
                            : Engine(nullptr, 0, Mode.Flags | PRINT_COUNT_ONLY, Format, static_cast<uint32_t>(Value));
        EXPECT_EQ(Counted, Printed) << S.Ours << " of " << Value << " " << Mode.Name;
      }
    }
  }
}

// The GUID text is written directly; the engine's general path on the GUID format must give
// the same text for any GUID, read from any alignment, in either output width.
TEST(FormatEngine, GuidTextEqualsTheGuidFormatForAnyGuid) {
  // A fixed seed gives the same bytes in each run, so a failing round number can be reproduced.
  std::mt19937_64 Random(20270102);
  // The start offset runs from 0 to 16 and a GUID takes 16 bytes, so at most 32 of these 33 bytes
  // are used.
  uint8_t Bytes[17 + 16];
  for (int Round = 0; Round < 2000; Round++) {
    for (uint8_t& B : Bytes) B = static_cast<uint8_t>(Random());
    // The first two rounds replace the random bytes with all zeros and all ones, the extremes that
    // random data would hardly produce.
    if (Round < 2) std::memset(Bytes, Round == 0 ? 0x00 : 0xFF, sizeof(Bytes));
    const uint8_t* G = Bytes + Round % 17;
    uint32_t Data1;
    uint16_t Data2, Data3;
    // The leading fields are copied out because G may be unaligned, where a direct 32-bit or
    // 16-bit read would be undefined. They are read in host byte order, whereas the last eight
    // bytes are printed one at a time in memory order.
    std::memcpy(&Data1, G, 4);
    std::memcpy(&Data2, G + 4, 2);
    std::memcpy(&Data3, G + 6, 2);
    CHAR8 Want[64];
    CHAR8 Got[64];
    FormatAscii(Want, sizeof(Want), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Data1,
                static_cast<UINT32>(Data2), static_cast<UINT32>(Data3), G[8], G[9], G[10], G[11], G[12], G[13], G[14],
                G[15]);
    // 36 is 32 hex digits plus four hyphens.
    ASSERT_EQ(FormatAscii(Got, sizeof(Got), "%g", G), 36u);
    ASSERT_STREQ(Got, Want) << "round " << Round;
    CHAR16 Wide[64];
    ASSERT_EQ(FormatUcs2(Wide, sizeof(Wide), u"%g", G), 36u);
    for (int I = 0; I < 36; I++) ASSERT_EQ(Wide[I], static_cast<CHAR16>(Want[I])) << "round " << Round;
  }
}

TEST(FormatEngine, MeasuredPrintOfARejectedCallGivesZeroAndMeasuresNothing) {
  CHAR8 Buffer[8] = "untouch";
  UINTN Needed = 99;
  gMeasured = &Needed;
  // Needed holds 99 before each call, so reading 0 afterwards proves that even a rejected call
  // stores its measure.
  EXPECT_EQ(Engine(Buffer, 0, ASCII_IN_ASCII_OUT, "abc"), 0u) << "print mode with no room";
  EXPECT_EQ(Needed, 0u);
  Needed = 99;
  EXPECT_EQ(Engine(Buffer, PRINT_MAX_CHARS + 1, ASCII_IN_ASCII_OUT, "abc"), 0u);
  EXPECT_EQ(Needed, 0u);
  Needed = 99;
  // Eight bytes hold seven of the ten letters and a terminator, while the measure still reports
  // ten.
  EXPECT_EQ(Engine(Buffer, sizeof(Buffer), ASCII_IN_ASCII_OUT | PRINT_COUNT_ONLY, "abcdefghij"), 7u)
      << "the count-only flag is ignored: it prints";
  EXPECT_EQ(Needed, 10u);
  EXPECT_EQ(std::string(Buffer), "abcdefg");
  gMeasured = nullptr;
}

TEST(FormatEngine, FourCharacterBufferKeepsThreeOfTen) {
  CHAR8 Buffer[4];
  EXPECT_EQ(FormatAscii(Buffer, sizeof(Buffer), "%a", "0123456789"), 3u);
  EXPECT_STREQ(Buffer, "012");
}

TEST(FormatEngine, RejectedCallsReturnZeroAndWriteNothing) {
  uint16_t Buffer[8];
  // Restores the marker before each row, so that a write made by one row cannot be blamed on the
  // next.
  auto Fresh = [&] {
    for (auto& C : Buffer) C = 0xA5A5;
  };
  // Each row breaks at least one precondition. Two of them add the count-only flag, which lifts
  // the need for a buffer but neither the need for a format nor the upper bound on the size.
  struct {
    const char* Name;
    VOID* Buffer;
    UINTN Size;
    UINT32 Flags;
    const VOID* Format;
  } Rows[] = {
      {"print mode, null buffer with a size", nullptr, 8, UCS2_IN_UCS2_OUT, u"abc"},
      {"null format", Buffer, 8, UCS2_IN_UCS2_OUT, nullptr},
      {"null format, count only", nullptr, 0, UCS2_IN_UCS2_OUT | PRINT_COUNT_ONLY, nullptr},
      {"buffer size above the maximum", Buffer, PRINT_MAX_CHARS + 1, UCS2_IN_UCS2_OUT, u"abc"},
      {"buffer size above the maximum, count only", Buffer, PRINT_MAX_CHARS + 1, UCS2_IN_UCS2_OUT | PRINT_COUNT_ONLY,
       u"abc"},
      {"print mode, buffer size 0", Buffer, 0, UCS2_IN_UCS2_OUT, u"abc"},
      {"print mode, null buffer and size 0", nullptr, 0, ASCII_IN_ASCII_OUT, "abc"},
  };
  for (const auto& Row : Rows) {
    Fresh();
    EXPECT_EQ(Engine(Row.Buffer, Row.Size, Row.Flags, Row.Format), 0u) << Row.Name;
    EXPECT_EQ(Buffer[0], 0xA5A5) << Row.Name << ": not even a terminator";
  }
  // The same rejections through the FormatAscii wrapper, with the letter x as the marker for an
  // untouched buffer.
  CHAR8 Narrow[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(FormatAscii(nullptr, 4, "abc"), 0u);
  EXPECT_EQ(FormatAscii(Narrow, 4, nullptr), 0u);
  EXPECT_EQ(FormatAscii(Narrow, 0, "abc"), 0u);
  EXPECT_EQ(Narrow[0], 'x');
}

TEST(FormatEngine, FormatLengthLimitIsOneMillionCharacters) {
  std::string Ascii(PRINT_MAX_CHARS, 'a');
  std::u16string Wide(PRINT_MAX_CHARS, u'a');
  // The limit is inclusive: a format of exactly PRINT_MAX_CHARS characters is still counted in
  // full.
  EXPECT_EQ(Engine(nullptr, 0, PRINT_COUNT_ONLY, Ascii.c_str()), PRINT_MAX_CHARS);
  EXPECT_EQ(Engine(nullptr, 0, UCS2_IN_UCS2_OUT | PRINT_COUNT_ONLY, Wide.c_str()), PRINT_MAX_CHARS);
  std::vector<CHAR8> Out(PRINT_MAX_CHARS);
  // The terminator takes one slot of the buffer, so the last character of the format is dropped.
  EXPECT_EQ(Engine(Out.data(), Out.size(), 0, Ascii.c_str()), PRINT_MAX_CHARS - 1) << "the largest buffer is accepted";
  // One character more tips both formats over the limit, and the result falls to 0 instead of
  // being cut to the maximum.
  Ascii.push_back('a');
  Wide.push_back(u'a');
  EXPECT_EQ(Engine(nullptr, 0, PRINT_COUNT_ONLY, Ascii.c_str()), 0u);
  EXPECT_EQ(Engine(nullptr, 0, UCS2_IN_UCS2_OUT | PRINT_COUNT_ONLY, Wide.c_str()), 0u);
}

TEST(FormatEngine, HugeWidthsSaturateInsteadOfWrapping) {
  // 10^20 overflows 64 bits; the field is bounded by the largest buffer instead.
  EXPECT_EQ(Engine(nullptr, 0, PRINT_COUNT_ONLY, "%100000000000000000000d", 1), PRINT_MAX_CHARS);
  // A width taken from an argument is bounded in the same way as one written in the format.
  EXPECT_EQ(Engine(nullptr, 0, PRINT_COUNT_ONLY, "%*d", ~0ull, 1), PRINT_MAX_CHARS);
  CHAR8 Buffer[8];
  // The digit sits at the far right of the padded field, so the seven characters that fit are all
  // spaces.
  EXPECT_EQ(FormatAscii(Buffer, sizeof(Buffer), "%*d", ~0ull, 1), 7u);
  EXPECT_STREQ(Buffer, "       ");
}

TEST(FormatEngine, OutputWidthDecidesHowCharactersAreCut) {
  const CHAR16 Wide[] = {0x263A, u'A', 0};
  CHAR8 Narrow[8];
  EXPECT_EQ(FormatAscii(Narrow, sizeof(Narrow), "%s", Wide), 2u);
  EXPECT_EQ(static_cast<uint8_t>(Narrow[0]), 0x3A) << "UCS-2 cut to its low byte";
  EXPECT_EQ(Narrow[1], 'A');
  CHAR16 Out[8];
  // The size is given in bytes here, hence sizeof, whereas Engine takes a character count.
  EXPECT_EQ(FormatUcs2(Out, sizeof(Out), u"%c%a", 0x263A, "\xE9"), 2u);
  EXPECT_EQ(Out[0], 0x263A) << "a character keeps its low 16 bits";
  EXPECT_EQ(Out[1], 0xE9) << "an ASCII byte is widened unsigned";
  // 0x4100 has the low byte 0, so in narrow output it prints as a space, just as %c of 0 does, and
  // does not end the text early.
  EXPECT_EQ(FormatAscii(Narrow, sizeof(Narrow), "[%c]", 0x4100), 3u) << "low byte 0 is an empty character";
  EXPECT_STREQ(Narrow, "[ ]");

  // Literal runs and strings keep all 16 bits in UCS-2 output and their low byte in ASCII
  // output; ASCII bytes widen unsigned. Every output width, print and measured print alike.
  const CHAR16 WideFormat[] = {0x263A, u'x', 0x0141, u'%', u's', 0x20AC, 0};
  // Three literal units, then the two units of the %s argument, then the last literal make six.
  // The narrow list holds the low byte of each: 0x0141 becomes 0x41 and 0x20AC becomes 0xAC.
  const std::vector<uint16_t> WideWant = {0x263A, u'x', 0x0141, 0x263A, u'A', 0x20AC};
  const std::vector<uint16_t> NarrowWant = {0x3A, u'x', 0x41, 0x3A, u'A', 0xAC};
  const std::vector<uint16_t> ByteWant = {0xE9, u'z', 0xE9, u'y'};
  // Runs the same four calls plain and then measured, with freshly zeroed buffers each time,
  // against one set of expected texts.
  for (bool Measure : {false, true}) {
    UINTN Needed = 0;
    gMeasured = Measure ? &Needed : nullptr;
    CHAR16 WideOut[16] = {};
    uint8_t NarrowOut[16] = {};
    ASSERT_EQ(Engine(WideOut, 16, UCS2_IN_UCS2_OUT, WideFormat, Wide), 6u);
    EXPECT_EQ(std::vector<uint16_t>(WideOut, WideOut + 6), WideWant) << Measure;
    ASSERT_EQ(Engine(NarrowOut, 16, PRINT_FORMAT_UCS2, WideFormat, Wide), 6u);
    EXPECT_EQ(std::vector<uint16_t>(NarrowOut, NarrowOut + 6), NarrowWant) << Measure;
    // The z right after \xE9 matters: a hex escape runs on through further hex digits, so a letter
    // from a to f there would become part of the escape.
    ASSERT_EQ(Engine(WideOut, 16, PRINT_OUTPUT_UCS2, "\xE9z%ay", "\xE9"), 4u);
    EXPECT_EQ(std::vector<uint16_t>(WideOut, WideOut + 4), ByteWant) << Measure;
    ASSERT_EQ(Engine(NarrowOut, 16, ASCII_IN_ASCII_OUT, "\xE9z%ay", "\xE9"), 4u);
    EXPECT_EQ(std::vector<uint16_t>(NarrowOut, NarrowOut + 4), ByteWant) << Measure;
  }
  gMeasured = nullptr;
}

TEST(FormatUcs2, BufferSizeIsInBytes) {
  CHAR16 Out[4];
  // One of the three characters is the terminator, so ABCD is cut to AB. The odd seventh byte is
  // not used.
  EXPECT_EQ(FormatUcs2(Out, 7, u"%x", 0xABCDu), 2u) << "7 bytes hold 3 characters";
  EXPECT_EQ(std::u16string(Out), u"AB");
  EXPECT_EQ(FormatUcs2(Out, 1, u"x"), 0u) << "under one character is a zero-sized buffer";
}

TEST(Ucs2Length, CountsUpToTheLimit) {
  EXPECT_EQ(Ucs2Length(nullptr), 0u);
  EXPECT_EQ(Ucs2Length(u""), 0u);
  EXPECT_EQ(Ucs2Length(u"abc"), 3u);
  // Exactly PRINT_MAX_CHARS + 1 characters and no terminator: ASan shows any read beyond them.
  std::vector<CHAR16> Unterminated(PRINT_MAX_CHARS + 1, u'x');
  // Counting stops one past the limit, so a result above PRINT_MAX_CHARS marks a string as too
  // long without its end having been found.
  EXPECT_EQ(Ucs2Length(Unterminated.data()), PRINT_MAX_CHARS + 1);
  // Turning the last unit into a terminator leaves exactly PRINT_MAX_CHARS characters, the longest
  // string whose count is exact and within the limit.
  Unterminated.back() = 0;
  EXPECT_EQ(Ucs2Length(Unterminated.data()), PRINT_MAX_CHARS);
}

}  // namespace
