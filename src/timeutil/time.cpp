// Go's time.Time arithmetic and calendar: instants are seconds since the
// zero time plus nanoseconds; dates come from a 400-year cycle count on an
// "absolute" clock that starts far enough back to stay unsigned.
#include "timeutil/time.h"

#include <ctime>

#include "timeutil/calendar.h"

namespace mw::timeutil {

using namespace calendar;

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Local() const {
  // The offset in force at this very instant is looked up, so times on either side of a
  // daylight-saving change can get different offsets. The sub-second part plays no role here, and
  // In carries it over.
  std::time_t t = static_cast<std::time_t>(Unix());
  std::tm tm{};
  localtime_r(&t, &tm);
  return In(static_cast<int>(tm.tm_gmtoff), tm.tm_zone ? tm.tm_zone : "Local");
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    // Division truncates toward zero, so a negative nsec can leave a negative remainder, and one
    // borrowed second brings it into the 0 to 999999999 that nsec_ must hold. For sec 0 and nsec
    // -1, n is 0 and the result is sec -1, nsec 999999999.
    int64_t n = nsec / kNanosPerSecond;
    sec += n;
    nsec -= n * kNanosPerSecond;
    if (nsec < 0) {
      nsec += kNanosPerSecond;
      --sec;
    }
  }
  return Time(WrapAdd(sec, kUnixToInternal), static_cast<int32_t>(nsec), 0, "UTC");
}

Time Time::UnixMilli(int64_t msec) { return Unix(msec / 1000, (msec % 1000) * 1'000'000); }

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                int offset_seconds, std::string_view zone_name) {
  int64_t y = year, m = int64_t{month} - 1, d = day, h = hour, mi = min, s = sec, ns = nsec;
  // The month is zero-based here, so its overflow moves into the year before the year's days are
  // counted.
  Norm(y, m, 12);
  // Carries run from the smallest unit up, since each step can push the next one out of range.
  // Days are not carried into months: October 32 adds 31 days to the start of October, which lands
  // on November 1.
  Norm(s, ns, kNanosPerSecond);
  Norm(mi, s, 60);
  Norm(h, mi, 60);
  Norm(d, h, 24);
  uint64_t days = DaysSinceEpoch(y);
  days += static_cast<uint64_t>(kDaysBefore[m]);
  if (IsLeap(y) && m >= 2) ++days;  // February 29
  days += static_cast<uint64_t>(d - 1);
  uint64_t abs = days * kSecondsPerDay;
  abs += static_cast<uint64_t>(h * 3600 + mi * 60 + s);
  int64_t internal = static_cast<int64_t>(abs + static_cast<uint64_t>(kAbsoluteToInternal));
  // The fields were read as local time, so the offset comes off to get UTC: 00:00 at offset 3600
  // is stored as 23:00 the day before.
  internal = WrapAdd(internal, -int64_t{offset_seconds});
  return Time(internal, static_cast<int32_t>(ns), offset_seconds, std::string(zone_name));
}

int64_t Time::Unix() const { return WrapAdd(sec_, -kUnixToInternal); }

int64_t Time::UnixMilli() const {
  // nsec_ counts forward even before the epoch, so it is added: -1 ms is held as second -1 plus
  // 999000000 ns, giving -1000 + 999. Unsigned arithmetic makes overflow wrap instead of being
  // undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * 1000u +
                              static_cast<uint64_t>(nsec_ / 1'000'000));
}

int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * 1'000'000'000u +
                              static_cast<uint64_t>(nsec_));
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(UnixNano())));
}

Time Time::UTC() const { return Time(sec_, nsec_, 0, "UTC"); }

Time Time::In(int offset_seconds, std::string_view zone_name) const {
  return Time(sec_, nsec_, offset_seconds, std::string(zone_name));
}

Time Time::Add(Duration d) const {
  int64_t dn = d.count();
  int64_t dsec = dn / kNanosPerSecond;
  // The remainder has the sign of d, so the sum lies between -999999999 and 1999999998 and a
  // single carry is enough. Adding -1.5 s to 0.2 s gives dsec -1 and nsec -300000000, which
  // becomes -2 and 700000000.
  int64_t nsec = nsec_ + dn % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  // Go saturates the seconds rather than wrapping.
  int64_t sec;
  if (__builtin_add_overflow(sec_, dsec, &sec)) sec = dsec > 0 ? INT64_MAX : -INT64_MAX;
  return Time(sec, static_cast<int32_t>(nsec), offset_, zone_);
}

Duration Time::Sub(const Time& u) const {
  // 128 bits hold the full difference in nanoseconds, so clamping can follow the arithmetic.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return kMaxDuration;
  if (d < INT64_MIN) return kMinDuration;
  return Duration(static_cast<int64_t>(d));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  __int128 r = total % d.count();
  // Before the zero time the remainder is negative, and adding d makes the result round down: -1 s
  // truncated to a minute has r = 59 s and gives -60 s. The offset is not consulted, so truncating
  // to 24 hours gives midnight UTC, not local midnight.
  if (r < 0) r += d.count();
  return Add(Duration(-static_cast<int64_t>(r)));
}

uint64_t Time::Abs() const {
  // A negative offset converts to a large unsigned value, and the modulo 2^64 sum still subtracts
  // it.
  return static_cast<uint64_t>(sec_) + static_cast<uint64_t>(int64_t{offset_}) +
         static_cast<uint64_t>(kInternalToAbsolute);
}

int Time::Year() const { return AbsDate(Abs(), false).year; }
timeutil::Month Time::Month() const {
  return static_cast<timeutil::Month>(AbsDate(Abs(), true).month);
}
int Time::Day() const { return AbsDate(Abs(), true).day; }
int Time::Hour() const { return static_cast<int>(Abs() % kSecondsPerDay / 3600); }
int Time::Minute() const { return static_cast<int>(Abs() % 3600 / 60); }
int Time::Second() const { return static_cast<int>(Abs() % 60); }
timeutil::Weekday Time::Weekday() const { return static_cast<timeutil::Weekday>(AbsWeekday(Abs())); }
int Time::YearDay() const { return AbsDate(Abs(), false).yday + 1; }

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

}  // namespace mw::timeutil
