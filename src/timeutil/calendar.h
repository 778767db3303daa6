// Calendar arithmetic shared by the time and layout code (internal to
// timeutil): Go's absolute clock, whose zero lies so far back that every
// instant is a positive count of seconds and a multiple of 400 years before
// year 1.
#pragma once

#include <cstdint>

namespace mw::timeutil::calendar {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr uint64_t kSecondsPerDay = 86400;
inline constexpr uint64_t kSecondsPerWeek = 7 * kSecondsPerDay;
inline constexpr uint64_t kDaysPer400Years = 365 * 400 + 97;
inline constexpr uint64_t kDaysPer100Years = 365 * 100 + 24;
inline constexpr uint64_t kDaysPer4Years = 365 * 4 + 1;

inline constexpr int64_t kAbsoluteZeroYear = -292277022399;
// (kAbsoluteZeroYear - 1) years of 365.2425 days.
inline constexpr int64_t kAbsoluteToInternal = -9223371966579724800;
inline constexpr int64_t kInternalToAbsolute = -kAbsoluteToInternal;
// Seconds from the zero time to 1970-01-01.
inline constexpr int64_t kUnixToInternal = 62135596800;

// Days before each month in a common year; [12] is 365.
inline constexpr int32_t kDaysBefore[13] = {0,   31,  59,  90,  120, 151, 181,
                                            212, 243, 273, 304, 334, 365};

inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

inline int DaysIn(int month, int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[month] - kDaysBefore[month - 1];
}

// Moves whole multiples of base from lo into hi so that 0 <= lo < base.
inline void Norm(int64_t& hi, int64_t& lo, int64_t base) {
  if (lo < 0) {
    int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

// Days from the absolute zero to January 1 of year.
inline uint64_t DaysSinceEpoch(int64_t year) {
  uint64_t y = static_cast<uint64_t>(year - kAbsoluteZeroYear);
  uint64_t n = y / 400;
  y -= 400 * n;
  uint64_t d = kDaysPer400Years * n;
  n = y / 100;
  y -= 100 * n;
  d += kDaysPer100Years * n;
  n = y / 4;
  y -= 4 * n;
  d += kDaysPer4Years * n;
  d += 365 * y;
  return d;
}

struct CivilDate {
  int64_t year;
  int month;  // 1 to 12 (only when asked for the full date)
  int day;    // 1 to 31 (likewise)
  int yday;   // 0-based day of the year
};

inline CivilDate AbsDate(uint64_t abs, bool full) {
  uint64_t d = abs / kSecondsPerDay;
  uint64_t n = d / kDaysPer400Years;
  uint64_t y = 400 * n;
  d -= kDaysPer400Years * n;
  // The last day of a 100-year or 4-year cycle would count as a fifth one.
  n = d / kDaysPer100Years;
  n -= n >> 2;
  y += 100 * n;
  d -= kDaysPer100Years * n;
  n = d / kDaysPer4Years;
  y += 4 * n;
  d -= kDaysPer4Years * n;
  n = d / 365;
  n -= n >> 2;
  y += n;
  d -= 365 * n;
  CivilDate out{static_cast<int64_t>(y) + kAbsoluteZeroYear, 0, 0, static_cast<int>(d)};
  if (!full) return out;
  int day = out.yday;
  if (IsLeap(out.year)) {
    if (day > 31 + 29 - 1) {
      --day;  // after February 29: count as a common year
    } else if (day == 31 + 29 - 1) {
      out.month = 2;
      out.day = 29;
      return out;
    }
  }
  int month = day / 31;
  int end = kDaysBefore[month + 1];
  int begin;
  if (day >= end) {
    ++month;
    begin = end;
  } else {
    begin = kDaysBefore[month];
  }
  out.month = month + 1;
  out.day = day - begin + 1;
  return out;
}

// 0 for Sunday; the absolute zero is a Monday.
inline int AbsWeekday(uint64_t abs) {
  uint64_t sec = (abs + kSecondsPerDay) % kSecondsPerWeek;
  return static_cast<int>(sec / kSecondsPerDay);
}

}  // namespace mw::timeutil::calendar
