// Times: Go's zero time, Unix conversions, RFC 3339 and layouts both ways,
// parse errors and Truncate.
#include "timeutil/time.h"

#include <gtest/gtest.h>

namespace mw::timeutil {
namespace {

TEST(TimeTest, ZeroTimeIsNotTheEpoch) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(zero.Unix(), -62135596800);
  Time epoch = Time::Unix(0);
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_EQ(FormatRFC3339(epoch), "1970-01-01T00:00:00Z");
  EXPECT_TRUE(Time::Unix(-62135596800).IsZero());
  EXPECT_TRUE(zero.In(3600, "CET").IsZero());
  EXPECT_LT(zero, epoch);
}

TEST(TimeTest, UnixConversions) {
  Time t = Time::Unix(1709251199, 1'500'000'000);  // nanoseconds past a second carry over
  EXPECT_EQ(t.Unix(), 1709251200);
  EXPECT_EQ(t.Nanosecond(), 500'000'000);
  EXPECT_EQ(t.UnixMilli(), 1709251200500);
  EXPECT_EQ(t.UnixNano(), 1709251200500000000);
  EXPECT_EQ(Time::Unix(0, -1).Unix(), -1);
  EXPECT_EQ(Time::Unix(0, -1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::UnixMilli(-1).UnixNano(), -1'000'000);
  EXPECT_EQ(Time::FromSystemClock(t.ToSystemClock()), t);
  Time now = Time::Now();
  EXPECT_GT(now.Unix(), 1'700'000'000);
  EXPECT_EQ(now.ZoneName(), "UTC");
}

TEST(TimeTest, CalendarFields) {
  Time t = Time::Date(2024, 2, 29, 13, 4, 5, 6, -7 * 3600, "MST");
  EXPECT_EQ(t.Year(), 2024);
  EXPECT_EQ(t.Month(), Month::kFebruary);
  EXPECT_EQ(t.Day(), 29);
  EXPECT_EQ(t.Hour(), 13);
  EXPECT_EQ(t.Minute(), 4);
  EXPECT_EQ(t.Second(), 5);
  EXPECT_EQ(t.Nanosecond(), 6);
  EXPECT_EQ(t.Weekday(), Weekday::kThursday);
  EXPECT_EQ(t.YearDay(), 60);
  EXPECT_EQ(t.UTC().Hour(), 20);
  // Out-of-range fields are normalised as Go's time.Date does.
  EXPECT_EQ(FormatRFC3339(Time::Date(2023, 2, 29, 24, 0, 0, 0)), "2023-03-02T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(Time::Date(2024, 13, 0, 0, 0, -1, 0)), "2024-12-30T23:59:59Z");
}

TEST(TimeTest, ArithmeticAndOrdering) {
  Time a = Time::Unix(100, 900'000'000);
  Time b = a.Add(Duration(200'000'000));
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 100'000'000);
  EXPECT_EQ(b.Sub(a).count(), 200'000'000);
  EXPECT_EQ(a.Add(-kHour).Sub(a), -kHour);
  EXPECT_EQ(Time().Sub(Time::Unix(1LL << 40)), kMinDuration);
  EXPECT_EQ(Time::Unix(1LL << 40).Sub(Time()), kMaxDuration);
  // The same instant in two zones is equal.
  EXPECT_EQ(a, a.In(3600, "CET"));
  EXPECT_LT(a, b);
}

TEST(TimeTest, TruncateCountsFromTheZeroTime) {
  Time t = Time::Date(2024, 6, 1, 13, 47, 30, 987654321);
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(kSecond)), "2024-06-01T13:47:30Z");
  EXPECT_EQ(FormatRFC3339Nano(t.Truncate(kMillisecond)), "2024-06-01T13:47:30.987Z");
  EXPECT_EQ(FormatRFC3339(t.Truncate(kHour)), "2024-06-01T13:00:00Z");
  EXPECT_EQ(FormatRFC3339(t.Truncate(24 * kHour)), "2024-06-01T00:00:00Z");
  // A week counts from Monday 0001-01-01, not from the Unix epoch (a Thursday).
  EXPECT_EQ(FormatRFC3339(t.Truncate(7 * 24 * kHour)), "2024-05-27T00:00:00Z");
  EXPECT_EQ(t.Truncate(Duration(0)), t);
  EXPECT_EQ(t.Truncate(Duration(-5)), t);
  // The zone is kept; truncation is on the absolute instant.
  Time ist = t.In(19800, "IST");
  EXPECT_EQ(ist.Truncate(kHour).Format("15:04 MST"), "18:30 IST");
}

TEST(FormatTest, Layouts) {
  Time t = Time::Date(2006, 1, 2, 15, 4, 5, 120'000'000, -7 * 3600, "MST");
  struct Case {
    const char* layout;
    const char* want;
  };
  const Case kCases[] = {
      {"2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05-07:00"},
      {"2006-01-02T15:04:05.999999999Z07:00", "2006-01-02T15:04:05.12-07:00"},
      {"02/Jan/2006:15:04:05 -0700", "02/Jan/2006:15:04:05 -0700"},
      {"Jan _2 15:04:05", "Jan  2 15:04:05"},
      {"Jan 02 .000 .999 ,000", "Jan 02 .120 .12 ,120"},
      {"Mon Monday January 1 06 002 __2", "Mon Monday January 1 06 002   2"},
      {"3:04:05 PM pm 03", "3:04:05 PM pm 03"},
      {"MST -07 -07:00:00 Z0700 Z07", "MST -07 -07:00:00 -0700 -07"},
      {"Janx Mond", "Janx Mond"},  // a lower-case letter after Jan/Mon is no element
      {"15h04", "15h04"},
      {"no elements", "no elements"},
  };
  for (const Case& c : kCases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;
  EXPECT_EQ(t.UTC().Format("Z07:00 MST -0700"), "Z UTC +0000");
  EXPECT_EQ(t.In(-34200, "").Format("MST Z07:00"), "-0930 -09:30");
  EXPECT_EQ(t.UTC().Format(kRFC3339Nano), "2006-01-02T22:04:05.12Z");
  EXPECT_EQ(Time::Date(-5, 3, 1, 0, 0, 0, 0).Format("2006 06"), "-0005 05");
  EXPECT_EQ(Time::Date(12345, 1, 1, 0, 0, 0, 0).Format(kRFC3339), "12345-01-01T00:00:00Z");
}

// The two RFC 3339 layouts take a fixed-width path; written in two pieces
// they go through the general one, which must agree.
TEST(FormatTest, RFC3339SameAsGeneralLayout) {
  const Time times[] = {
      Time(),
      Time::Unix(0),
      Time::Unix(1'800'000'000, 1),
      Time::Unix(1'800'000'000, 120'000'000),
      Time::Unix(1'800'000'000, 999'999'999),
      Time::Unix(-62'135'596'800),                   // year 1
      Time::Date(0, 1, 1, 0, 0, 0, 0),               // year 0
      Time::Date(-1, 12, 31, 23, 59, 59, 5),         // negative year: general path
      Time::Date(9999, 12, 31, 23, 59, 59, 999'999'999),
      Time::Date(10000, 1, 1, 0, 0, 0, 0),           // five digits: general path
      Time::Date(2024, 2, 29, 12, 0, 0, 500),
      Time::Date(2100, 3, 1, 0, 0, 0, 0),
  };
  const std::pair<int, const char*> zones[] = {
      {0, "UTC"}, {0, "GMT"}, {19'800, "IST"}, {-34'200, ""}, {-30, "X"}, {45, "Y"},
      {-359'999, "far"}, {360'000, "farther"}, {-360'000, "farthest"},
  };
  for (const Time& base : times) {
    for (const auto& [offset, name] : zones) {
      Time t = base.In(offset, name);
      EXPECT_EQ(t.Format(kRFC3339Nano), t.Format("2006-01-02T15:04:05") + t.Format(".999999999Z07:00"))
          << t.String();
      EXPECT_EQ(t.Format(kRFC3339), t.Format("2006-01-02T15:04:05") + t.Format("Z07:00")) << t.String();
    }
  }
}

TEST(ParseTest, RFC3339) {
  struct Case {
    const char* in;
    const char* want;  // RFC3339Nano of the result
    int offset;
  };
  const Case kCases[] = {
      {"2024-06-01T12:00:00Z", "2024-06-01T12:00:00Z", 0},
      {"2024-06-01T12:00:00.123456789+02:00", "2024-06-01T12:00:00.123456789+02:00", 7200},
      {"2024-06-01T12:00:00,5Z", "2024-06-01T12:00:00.5Z", 0},  // fraction read without layout
      {"2024-06-01T12:00:00+00:00", "2024-06-01T12:00:00Z", 0},
      {"2024-06-01T12:00:00-00:00", "2024-06-01T12:00:00Z", 0},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z", 0},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0},
      {"2024-06-01T12:00:00.1234567891234Z", "2024-06-01T12:00:00.123456789Z", 0},
  };
  for (const Case& c : kCases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
    EXPECT_EQ(t->ZoneOffset(), c.offset);
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  auto with_offset = ParseRFC3339("2024-06-01T12:00:00+02:00");
  EXPECT_EQ(with_offset->UTC().Hour(), 10);
  EXPECT_EQ(with_offset->ZoneName(), "");
}

TEST(ParseTest, ErrorsAsGo) {
  struct Case {
    const char* layout;
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"2006-01-02T15:04:05Z07:00", "2024-06-01",
       R"(parsing time "2024-06-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02T15:04:05Z07:00", "2024-06-01T12:00:00",
       R"(parsing time "2024-06-01T12:00:00" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05Z07:00", "2024-06-01t12:00:00Z",
       R"(parsing time "2024-06-01t12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "t12:00:00Z" as "T")"},
      {"2006-01-02T15:04:05Z07:00", "24-06-01T12:00:00Z",
       R"(parsing time "24-06-01T12:00:00Z" as "2006-01-02T15:04:05Z07:00": cannot parse "6-01T12:00:00Z" as "2006")"},
      {"2006-01-02T15:04:05Z07:00", "2024-13-01T00:00:00Z",
       R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2006-01-02T15:04:05Z07:00", "2024-06-31T00:00:00Z",
       R"(parsing time "2024-06-31T00:00:00Z": day out of range)"},
      {"2006-01-02T15:04:05Z07:00", "2023-02-29T00:00:00Z",
       R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-01-02T15:04:05Z07:00", "2024-06-01T24:00:00Z",
       R"(parsing time "2024-06-01T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:04:05Z07:00", "2024-06-01T12:00:00Zjunk",
       R"(parsing time "2024-06-01T12:00:00Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05Z07:00", "\xff",
       R"(parsing time "\xff" as "2006-01-02T15:04:05Z07:00": cannot parse "\xff" as "2006")"},
      {"2006-002", "2023-366", R"(parsing time "2023-366": day-of-year out of range)"},
      {"Jan 2", "Feb 30", R"(parsing time "Feb 30": day out of range)"},
  };
  for (const Case& c : kCases) {
    auto t = Parse(c.layout, c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().message(), c.want);
  }
}

TEST(ParseTest, OtherLayouts) {
  struct Case {
    const char* layout;
    const char* in;
    const char* want;  // String() of the result
  };
  const Case kCases[] = {
      {"02/Jan/2006:15:04:05 -0700", "10/Oct/2000:13:55:36 -0700",
       "2000-10-10 13:55:36 -0700 -0700"},
      {"02/Jan/2006:15:04:05 -0700", "10/oct/2000:13:55:36 +0000", "2000-10-10 13:55:36 +0000 UTC"},
      // No year: year 0, as Go reads it.
      {"Jan _2 15:04:05", "Feb  3 04:05:06", "0000-02-03 04:05:06 +0000 UTC"},
      {"Jan _2 15:04:05", "Feb 13 04:05:06", "0000-02-13 04:05:06 +0000 UTC"},
      {"Mon Jan _2 15:04:05 MST 2006", "Tue Jan  2 15:04:05 CEST 2006",
       "2006-01-02 15:04:05 +0000 CEST"},
      {"Mon Jan _2 15:04:05 MST 2006", "Mon Jan  2 15:04:05 UTC 2006",
       "2006-01-02 15:04:05 +0000 UTC"},
      {"2006-01-02 -0700 MST", "2024-01-01 -0700 MST", "2024-01-01 00:00:00 -0700 MST"},
      {"3:04pm", "12:30am", "0000-01-01 00:30:00 +0000 UTC"},
      {"3:04pm", "12:30pm", "0000-01-01 12:30:00 +0000 UTC"},
      {"2006-002", "2024-060", "2024-02-29 00:00:00 +0000 UTC"},
      {"06-1-2", "69-1-2", "1969-01-02 00:00:00 +0000 UTC"},
      {"06-1-2", "68-1-2", "2068-01-02 00:00:00 +0000 UTC"},
      {"2006 01 02", "2024   01 02", "2024-01-02 00:00:00 +0000 UTC"},
  };
  for (const Case& c : kCases) {
    auto t = Parse(c.layout, c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->String(), c.want) << c.in;
  }
}

TEST(ParseTest, FormatReadsBack) {
  Time t = Time::Date(2031, 12, 31, 23, 59, 58, 7, 3 * 3600 + 1800, "");
  for (std::string_view layout : {kRFC3339Nano, std::string_view("02/Jan/2006:15:04:05.000000000 -0700")}) {
    auto back = Parse(layout, t.Format(layout));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->ZoneOffset(), t.ZoneOffset());
  }
}

}  // namespace
}  // namespace mw::timeutil
