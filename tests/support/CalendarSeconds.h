// The host C library's seconds since 1970 for a UTC calendar time: the reference the driver's own
// time conversions are checked against. Out-of-range fields are normalised as timegm does (day 31
// of a short month, second 60).
#pragma once

#include <cstdint>
#include <ctime>

namespace test_support {

inline int64_t CalendarSeconds(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  std::tm Fields{};
  Fields.tm_year = Year - 1900;
  Fields.tm_mon = Month - 1;
  Fields.tm_mday = Day;
  Fields.tm_hour = Hour;
  Fields.tm_min = Minute;
  Fields.tm_sec = Second;
  return static_cast<int64_t>(timegm(&Fields));
}

}  // namespace test_support
