/*
 * Converts epoch seconds to and from local calendar dates through the C library's time zone rules.
 */
#include "platform/local_time.h"

#include <ctime>

namespace velk::localtime {

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

CivilDate DateOf(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
#ifdef _WIN32
  if (localtime_s(&tm, &tt) != 0) return {1970, 1, 1, 3};
#else
  if (!localtime_r(&tt, &tm)) return {1970, 1, 1, 3};
#endif
  // tm_wday starts at Sunday = 0; (w + 6) % 7 shifts it so Sunday 0 becomes 6 and Monday 1 becomes
  // 0.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, (tm.tm_wday + 6) % 7};
}

int64_t Midnight(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_isdst = -1;  // let the zone's rules decide
  return static_cast<int64_t>(std::mktime(&tm));
}

}  // namespace velk::localtime
