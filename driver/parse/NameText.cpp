#include "parse/NameText.h"

#include "lib/PrintEngine.h"

// Short names by attribute code; codes past the table print as "?".
static constexpr const CHAR8* SHORT_NAMES[] = {"[N/A]", "DC", "CN", "C", "L", "ST", "O", "OU"};

static const CHAR8* ShortName(UINT32 Code) {
  return Code < sizeof(SHORT_NAMES) / sizeof(SHORT_NAMES[0]) ? SHORT_NAMES[Code] : "?";
}

// Room left for one FormatAscii call. The engine refuses buffers over PRINT_MAX_CHARS outright,
// so a larger caller buffer is offered in pieces it accepts.
static UINTN Room(const CHAR8* Position, const CHAR8* End) {
  UINTN Left = static_cast<UINTN>(End - Position);
  return Left > PRINT_MAX_CHARS ? PRINT_MAX_CHARS : Left;
}

VOID FormatName(const CERT_NAME* Name, CHAR8* Buffer, UINT64 BufferSize) {
  if (Buffer == nullptr || BufferSize == 0) {
    return;
  }
  CHAR8* Position = Buffer;
  CHAR8* End = Buffer + BufferSize;
  if (Name != nullptr) {
    UINT64 Count = Name->Count < NAME_MAX_ATTRIBUTES ? Name->Count : NAME_MAX_ATTRIBUTES;
    for (UINT64 Index = 0; Index < Count; Index++) {
      const NAME_ATTRIBUTE* Attribute = &Name->Entries[Index];
      Position += FormatAscii(Position, Room(Position, End), "%a=%a, ", ShortName(Attribute->Code), Attribute->Text);
    }
    if (Position - Buffer > 1 && Position[-2] == ',' && Position[-1] == ' ') {
      Position[-2] = '\0';
      Position[-1] = '\0';
      Position -= 2;
    }
    if (Name->EmailAddress != nullptr) {
      Position += FormatAscii(Position, Room(Position, End), "/emailAddress=%a", Name->EmailAddress);
    }
  }
  if (Position < End) {
    *Position = '\0';
  }
  Buffer[BufferSize - 1] = '\0';
}

static bool IsLeapYear(UINT64 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

// Leap years in 1 .. Year - 1.
static UINT64 LeapYearsBefore(UINT64 Year) { return (Year - 1) / 4 - (Year - 1) / 100 + (Year - 1) / 400; }

INT32 TimeToSeconds(INT32 Year, INT32 Month, UINT32 Day, UINT32 Hour, UINT32 Minute, UINT32 Second, UINT32* Seconds) {
  if (Seconds == nullptr) {
    return -1;
  }
  *Seconds = 0;
  if (Year < 1970 || Month < 1 || Month > 12 || Day < 1 || Day > 31 || Hour > 23 || Minute > 59 || Second > 60) {
    return -1;
  }
  UINT64 Years = static_cast<UINT64>(Year);
  // The whole years in closed form; the sum of 31,536,000 / 31,622,400 per year modulo 2^32
  // is the same number, without a loop of up to two billion years.
  UINT64 YearDays = 365 * (Years - 1970) + LeapYearsBefore(Years) - LeapYearsBefore(1970);
  UINT32 YearSeconds = static_cast<UINT32>(YearDays * 86400);
  UINT32 Days = static_cast<UINT32>(DAYS_BEFORE_MONTH[IsLeapYear(Years) ? 1 : 0][Month]) + Day - 1;
  *Seconds = YearSeconds + ((Days * 24 + Hour) * 3600 + Minute * 60 + Second);
  return 0;
}
