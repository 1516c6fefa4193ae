/*
 * Checks a date-to-seconds conversion against a second calendar calculation, then against fixed
 * numbers and at the edges of its accepted input. Reference supplies the expected value for the
 * long sweeps and reduces it modulo 2^32, so the same comparison also works for years past 2106.
 * The hand-written rows do not go through Reference, and the last test rebuilds the month table
 * from plain month lengths, so a mistake shared by both calculations can still show.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "parse/NameText.h"
#include "support/CalendarSeconds.h"

namespace {

uint32_t Reference(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  return static_cast<uint32_t>(test_support::CalendarSeconds(Year, Month, Day, Hour, Minute, Second));
}

// Every day 1..31 of every month from 1970 to 2105 (days past a month's end included, which
// roll into the next month on both sides), at several times of day, the leap second included.
TEST(TimeToSeconds, AgreesWithTimegmFrom1970To2105) {
  const int Times[][3] = {{0, 0, 0}, {0, 0, 1}, {6, 30, 15}, {12, 0, 0}, {23, 59, 59}, {23, 59, 60}};
  size_t Checked = 0;
  for (int Year = 1970; Year <= 2105; Year++) {
    for (int Month = 1; Month <= 12; Month++) {
      for (int Day = 1; Day <= 31; Day++) {
        for (const auto& T : Times) {
          // The start value 1 matters at 1970-01-01 00:00:00, where the right answer is 0 and an
          // untouched zero would pass.
          UINT32 Seconds = 1;
          ASSERT_EQ(TimeToSeconds(Year, Month, Day, T[0], T[1], T[2], &Seconds), 0);
          ASSERT_EQ(Seconds, Reference(Year, Month, Day, T[0], T[1], T[2]))
              << Year << "-" << Month << "-" << Day << " " << T[0] << ":" << T[1] << ":" << T[2];
          Checked++;
        }
      }
    }
  }
  // 136 years times 12 times 31 times 6 is 303552 comparisons; the count fails if a loop bound is
  // narrowed.
  EXPECT_EQ(Checked, 136u * 12 * 31 * 6);
}

TEST(TimeToSeconds, LaterYearsWrapModulo2To32) {
  for (int Year : {2106, 2107, 2200, 2400, 9999}) {
    UINT32 Seconds;
    ASSERT_EQ(TimeToSeconds(Year, 3, 1, 0, 0, 0, &Seconds), 0);
    EXPECT_EQ(Seconds, Reference(Year, 3, 1, 0, 0, 0)) << Year;
  }
  UINT32 Seconds;
  // The two instants are one second apart: 06:28:15 is second 4294967295, and 06:28:16 is 2^32,
  // which wraps to 0 and still returns success.
  ASSERT_EQ(TimeToSeconds(2106, 2, 7, 6, 28, 15, &Seconds), 0);
  EXPECT_EQ(Seconds, 0xFFFFFFFFu);
  ASSERT_EQ(TimeToSeconds(2106, 2, 7, 6, 28, 16, &Seconds), 0);
  EXPECT_EQ(Seconds, 0u);
  ASSERT_EQ(TimeToSeconds(0x7FFFFFFF, 12, 31, 23, 59, 59, &Seconds), 0) << "the largest year, without a long loop";
}

TEST(TimeToSeconds, KnownInstants) {
  struct Row {
    int Year, Month, Day, Hour, Minute, Second;
    uint32_t Seconds;
  } Rows[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 3, 1, 0, 0, 0, 951868800},
      {2038, 1, 19, 3, 14, 8, 2147483648u},
      {2024, 2, 29, 12, 0, 0, 1709208000},
      {2016, 12, 31, 23, 59, 60, 1483228800},
      {2017, 1, 1, 0, 0, 0, 1483228800},
      {2023, 2, 31, 0, 0, 0, 1677801600},  // 31 February of a common year is 3 March
  };
  for (const Row& R : Rows) {
    UINT32 Seconds = 7;
    EXPECT_EQ(TimeToSeconds(R.Year, R.Month, R.Day, R.Hour, R.Minute, R.Second, &Seconds), 0);
    EXPECT_EQ(Seconds, R.Seconds) << R.Year << "-" << R.Month << "-" << R.Day;
  }
}

TEST(TimeToSeconds, FailsExactlyOutsideTheFieldRanges) {
  struct Row {
    int Year, Month;
    // These are unsigned, so an Hour of 0xFFFFFFFF is a huge value; a check that took it for -1
    // and tested just the upper bound would let it through.
    unsigned Day, Hour, Minute, Second;
    int Result;
  } Rows[] = {
      {1969, 12, 31, 23, 59, 59, -1}, {1970, 1, 1, 0, 0, 0, 0},           {-5, 1, 1, 0, 0, 0, -1},
      {2000, 0, 1, 0, 0, 0, -1},      {2000, 12, 1, 0, 0, 0, 0},          {2000, 13, 1, 0, 0, 0, -1},
      {2000, -1, 1, 0, 0, 0, -1},     {2000, 1, 0, 0, 0, 0, -1},          {2000, 1, 31, 0, 0, 0, 0},
      {2000, 1, 32, 0, 0, 0, -1},     {2000, 1, 1, 23, 0, 0, 0},          {2000, 1, 1, 24, 0, 0, -1},
      {2000, 1, 1, 0, 59, 0, 0},      {2000, 1, 1, 0, 60, 0, -1},         {2000, 1, 1, 0, 0, 60, 0},
      {2000, 1, 1, 0, 0, 61, -1},     {2000, 1, 1, 0xFFFFFFFF, 0, 0, -1},
  };
  for (const Row& R : Rows) {
    // A nonzero start value proves that a failing call really writes the 0.
    UINT32 Seconds = 12345;
    EXPECT_EQ(TimeToSeconds(R.Year, R.Month, R.Day, R.Hour, R.Minute, R.Second, &Seconds), R.Result)
        << R.Year << " " << R.Month << " " << R.Day << " " << R.Hour << " " << R.Minute << " " << R.Second;
    if (R.Result != 0) {
      EXPECT_EQ(Seconds, 0u) << "a failure leaves 0";
    }
  }
}

TEST(DaysBeforeMonth, RowsSumTheMonthLengths) {
  const int Lengths[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                              {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
  for (int Leap = 0; Leap < 2; Leap++) {
    EXPECT_EQ(DAYS_BEFORE_MONTH[Leap][0], 0);
    int Sum = 0;
    for (int Month = 1; Month <= 12; Month++) {
      EXPECT_EQ(DAYS_BEFORE_MONTH[Leap][Month], Sum) << Leap << " " << Month;
      Sum += Lengths[Leap][Month - 1];
    }
    // Column 13 is one past December and holds the length of the year, 365 or 366.
    EXPECT_EQ(DAYS_BEFORE_MONTH[Leap][13], Sum);
  }
}

}  // namespace
