#include "parse/NameText.h"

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
