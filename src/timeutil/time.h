// Instants as Go's time.Time keeps them: nanoseconds since Go's zero time
// (0001-01-01T00:00:00Z), with the zone offset and name they are shown in.
// Formatting and parsing follow Go's reference-layout notation
// ("2006-01-02T15:04:05Z07:00").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "timeutil/duration.h"

namespace mw::timeutil {

// Go's standard layouts.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// January is 1.
enum class Month { kJanuary = 1, kFebruary, kMarch, kApril, kMay, kJune, kJuly,
                   kAugust, kSeptember, kOctober, kNovember, kDecember };
// Sunday is 0.
enum class Weekday { kSunday = 0, kMonday, kTuesday, kWednesday, kThursday, kFriday, kSaturday };

// An instant with nanosecond precision and the zone it is shown in. The
// default value is Go's zero time, 0001-01-01 00:00:00 UTC, which is not the
// Unix epoch. Comparisons (==, <, ...) compare instants only, as Go's Equal
// and Before do; the zone is presentation.
class Time {
 public:
  Time() = default;

  // The current time, in UTC.
  static Time Now();
  // The instant sec seconds plus nsec nanoseconds after 1970-01-01 UTC, in
  // UTC (time.Unix; nsec may lie outside [0, 1e9)).
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t msec);
  // The given wall-clock reading in the zone east of UTC by offset_seconds
  // (named zone_name), as time.Date: values out of range are normalised,
  // so October 32 is November 1.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   int offset_seconds = 0, std::string_view zone_name = "UTC");
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  // Whether this is the zero time (whatever its zone).
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Seconds, milliseconds and nanoseconds since the Unix epoch (the last
  // overflows outside about 1678 to 2262, as in Go).
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToSystemClock() const;

  // The same instant shown in UTC, or at a fixed offset with a zone name.
  Time UTC() const;
  // The same instant shown in the process's local zone (as localtime_r has it).
  Time Local() const;
  Time In(int offset_seconds, std::string_view zone_name) const;
  int ZoneOffset() const { return offset_; }
  const std::string& ZoneName() const { return zone_; }

  Time Add(Duration d) const;
  // this - u, clamped to kMinDuration..kMaxDuration as Go's Sub.
  Duration Sub(const Time& u) const;
  // This instant rounded down to a multiple of d since the zero time (Go's
  // Truncate; d <= 0 gives the time unchanged).
  Time Truncate(Duration d) const;

  // Fields of the wall clock in this time's zone.
  int Year() const;
  timeutil::Month Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  timeutil::Weekday Weekday() const;
  int YearDay() const;  // 1 to 366

  // The time written in a Go layout (see time.Format): "2006" or "06" the
  // year, "01"/"1"/"Jan"/"January" the month, "02"/"2"/"_2" the day,
  // "002"/"__2" the day of the year, "15"/"03"/"3" the hour, "04"/"4",
  // "05"/"5", "PM"/"pm", "Mon"/"Monday", ".000" or ",000" fixed fractions,
  // ".999" fractions without trailing zeros, "MST" the zone name, "-0700",
  // "-07:00", "-07", "-070000", "-07:00:00" the offset and the same with "Z"
  // for "Z" at UTC. Anything else is copied.
  std::string Format(std::string_view layout) const;
  // Format(kRFC3339Nano) (nano) or Format(kRFC3339) written into buf, for
  // writers that keep no text of their own: its length, or 0 for a year
  // outside 0-9999 or an offset of 100 hours or more, which only Format
  // writes.
  static constexpr size_t kRFC3339Bytes = 40;
  size_t FormatRFC3339Into(char (&buf)[kRFC3339Bytes], bool nano) const;
  // Go's Time.String: "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  Time(int64_t sec, int32_t nsec, int32_t offset, std::string zone)
      : sec_(sec), nsec_(nsec), offset_(offset), zone_(std::move(zone)) {}
  // Seconds on the unsigned calendar clock, shifted into this time's zone.
  uint64_t Abs() const;
  // Seconds since the zero time in UTC.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;        // 0 to 999999999
  int32_t offset_ = 0;      // seconds east of UTC
  std::string zone_ = "UTC";  // zone abbreviation; empty prints the offset
};

// Go's time.Parse of value in layout. Without zone in the value the time
// is UTC. A numeric offset of zero gives UTC; any other offset, or a zone
// name other than "UTC", keeps offset and name as written (an unknown name
// alone counts as offset 0, "GMT+3" as +03:00). Errors carry Go's texts:
// `parsing time "x" as "2006-01-02": cannot parse "x" as "2006"`,
// `parsing time "2006-13-01": month out of range`, `... extra text: "x"`.
Result<Time> Parse(std::string_view layout, std::string_view value);

// Shorthands for kRFC3339 (which also reads fractions) and kRFC3339Nano.
inline Result<Time> ParseRFC3339(std::string_view value) { return Parse(kRFC3339, value); }
inline std::string FormatRFC3339(const Time& t) { return t.Format(kRFC3339); }
inline std::string FormatRFC3339Nano(const Time& t) { return t.Format(kRFC3339Nano); }

}  // namespace mw::timeutil
