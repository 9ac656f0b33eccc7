// Civil dates in the user's local time zone, for date filters in queries.
// Pure wrappers over the C library's time zone rules; thread-safe.
#pragma once

#include <cstdint>

namespace velk::localtime {

struct CivilDate {
  int year;
  int month;    // 1..12
  int day;      // 1..31
  int weekday;  // 0 = Monday .. 6 = Sunday
};

// Seconds since 1970-01-01 UTC, now.
int64_t Now();
// The local calendar date of the instant `t`.
CivilDate DateOf(int64_t t);
// The instant of local midnight starting the given day. Out-of-range months
// and days roll over (month 13 is January of the next year, day 0 the last
// day of the month before), so callers can step by whole days and months.
int64_t Midnight(int year, int month, int day);

}  // namespace velk::localtime
