// Durations as Go's time package reads and writes them: a signed 64-bit
// count of nanoseconds, "1h30m", "1.5s", "300ms", "0s".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mw::timeutil {

// A span of time in nanoseconds (Go's time.Duration). Sprintf's %v and %s
// print it as DurationString does.
using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1'000};
inline constexpr Duration kMillisecond{1'000'000};
inline constexpr Duration kSecond{1'000'000'000};
inline constexpr Duration kMinute{60 * kSecond};
inline constexpr Duration kHour{60 * kMinute};
inline constexpr Duration kMinDuration{INT64_MIN};
inline constexpr Duration kMaxDuration{INT64_MAX};

// Go's time.ParseDuration: an optional sign, then one or more decimal
// numbers each with an optional fraction and a unit among ns, us (µs, μs),
// ms, s, m, h ("300ms", "-1.5h", "2h45m"); "0" alone needs no unit. Errors
// carry Go's texts: `time: invalid duration "x"`, `time: missing unit in
// duration "1"`, `time: unknown unit "d" in duration "1d"`; a value beyond
// 64 bits of nanoseconds is an invalid duration.
Result<Duration> ParseDuration(std::string_view s);

// Go's Duration.String: "1h1m0s", "1.5s", "500ms", "1µs", "0s", "-5m0s".
std::string DurationString(Duration d);

// Go's quoting inside time errors (not strconv.Quote): bytes of non-ASCII
// and control characters as \x escapes, '"' and '\' escaped.
std::string QuoteForTime(std::string_view s);

}  // namespace mw::timeutil
