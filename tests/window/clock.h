#pragma once
// A fixed "now" and UTC as the local zone, for the window's dates and terms.
#include <ctime>

#include "program/window/words.h"

namespace windowtest {

inline bool utc(int64_t s, program::LocalTime& out) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
  int64_t rem = s - days * 86400;
  int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  out = program::LocalTime{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d),
                           static_cast<int>(rem / 3600), static_cast<int>(rem % 3600 / 60)};
  return true;
}

// 2027-03-12 10:00:00 UTC.
inline constexpr double testNow = 1804845600;

inline program::WindowClock fixedClock(double now = testNow) {
  program::WindowClock c;
  c.now = [now] { return now; };
  c.local = utc;
  return c;
}

}  // namespace windowtest
