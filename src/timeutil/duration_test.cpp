// Durations read and written as Go does, including its exact error texts.
#include "timeutil/duration.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace mw::timeutil {
namespace {

TEST(ParseDurationTest, Accepts) {
  struct Case {
    const char* in;
    int64_t want;
  };
  // The rows at INT64_MAX and INT64_MIN sit on the last values accepted on each side. In the last
  // row the zeros add nothing to the fraction's value, so it reads as 1 over a huge power of ten,
  // and its share of an hour truncates to 0.
  const Case kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"1s", 1'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"-1.5s", -1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"300ms", 300'000'000},
      {"1us", 1'000},
      {"1\u00b5s", 1'000},  // micro sign
      {"1\u03bcs", 1'000},  // Greek mu
      {"2h45m0.5s", 9'900'500'000'000},
      {"0.1ns", 0},  // fractions below a nanosecond are dropped
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"1.000000000000000000000000000000000000000001h", 3'600'000'000'000},
  };
  for (const Case& c : kCases) {
    auto d = ParseDuration(c.in);
    // ASSERT leaves the test at the first row that does not parse, so d->count() is not reached
    // without a value.
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want) << c.in;
  }
}

TEST(ParseDurationTest, RefusesWithGoTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A unit runs up to the next digit or point, which is why "1 s" reports the unit " s" with its
  // space, and why "1..5s" has an empty unit at the second point. "1h2" fails on its second round,
  // where 2 has no unit.
  const Case kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1..5s", R"(time: missing unit in duration "1..5s")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"x1s", R"(time: invalid duration "x1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      // Non-ASCII bytes are written as \x escapes in time errors.
      {"1\xff", R"(time: unknown unit "\xff" in duration "1\xff")"},
      {"1é", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"\"1", R"(time: invalid duration "\"1")"},
      // Go wraps this sum around to 0s; it is refused instead.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Case& c : kCases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    // The whole message is compared, so the quoting of the input is tested along with the wording.
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(DurationStringTest, WritesAsGo) {
  struct Case {
    int64_t in;
    const char* want;
  };
  // Zero units below the largest are kept ("1h1m0s"), hours run past a day, and INT64_MIN has a
  // magnitude that does not fit a positive int64_t.
  const Case kCases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'100, "1.1\u00b5s"},
      {500'000'000, "500ms"},
      {1'500'000'000, "1.5s"},
      {3'660'000'000'000, "1h1m0s"},
      {-300'000'000'000, "-5m0s"},
      {86'400'500'000'000, "24h0m0.5s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(DurationString(Duration(c.in)), c.want) << c.in;
    // The %v verb has to give the same text as DurationString.
    EXPECT_EQ(Sprintf("%v", Duration(c.in)), c.want);
  }
}

// The values go through a fraction ("1m1.000000001s") and the two limits, where a rounding slip in
// the floating-point step or a sign handled too early would show.
TEST(DurationStringTest, ReadsBack) {
  for (int64_t n : {int64_t{1}, int64_t{999'999}, int64_t{61'000'000'001}, INT64_MAX, INT64_MIN}) {
    auto d = ParseDuration(DurationString(Duration(n)));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->count(), n);
  }
}

}  // namespace
}  // namespace mw::timeutil
