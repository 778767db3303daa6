/*
 * Checks formatting, error chains and quoting against literal texts in the form Go prints. Most
 * tests fill a table of inputs and wanted texts, then walk it with EXPECT_EQ, so one wrong row
 * does not hide the later ones. In the two Sprintf tables the calls run while the array is
 * initialised, before the loop starts. The error tests instead build chains with Errorf and query
 * them through Is, As and cause.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "base/utf8.h"

namespace mw {
namespace {

// Has no conversion to text except String(), so it reaches Sprintf through FormatArg's constrained
// template, which keeps the returned text in owned_.
struct Named {
  std::string String() const { return "named"; }
};

TEST(SprintfTest, VerbsAsGoPrintsThem) {
  using namespace std::chrono_literals;
  Error e("boom");
  // Ties round to the even digit: 2.25 is exact in binary, so %6.1f gives 2.2, not 2.3. String
  // precision counts runes, not bytes: %.2s keeps the three bytes of "hé".
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%q", "tab\there \"q\""), R"("tab\there \"q\"")"},
      {Sprintf("%v %v %v", true, -7, 2.5), "true -7 2.5"},
      {Sprintf("%v", 1000000.0), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {Sprintf("%v", std::nan("")), "NaN"},
      {Sprintf("%.2f|%6.1f|%-6d|%06d|%x|%X", 3.14159, 2.25, 5, -42, 255, "hi"), "3.14|   2.2|5     |-00042|ff|6869"},
      {Sprintf("%5s|%-5s|%.2s", "ab", "ab", "héllo"), "   ab|ab   |hé"},
      {Sprintf("%v", 1500ms), "1.5s"},
      {Sprintf("%s", Named{}), "named"},
      {Sprintf("%v", e), "boom"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("100%% %c %q %U", 'x', 'y', 0x1F600), "100% x 'y' U+1F600"},
      {Sprintf("%e|%g|%.3g", 1234.5678, 1e21, 1234.5678), "1.234568e+03|1e+21|1.23e+03"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%+d|%t", 3, false), "+3|false"},
      {Sprintf("trailing %"), "trailing %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Answers once different from Go 1.19's, each as Go gives it.
TEST(SprintfTest, FlagsWidthAndPrecisionAsGo) {
  using namespace std::chrono_literals;
  // Only Errorf accepts %w, and only for its first error: Sprintf prints this same error as a bad
  // verb, as Errorf does for a second %w.
  Error e("boom");
  // An explicit precision turns off zero padding for integers, so %06.1d of 5 pads with spaces;
  // infinity is padded with spaces too. The 1e-45f row needs the argument's float32 mark: it is
  // the smallest float, 2^-149, and prints as 1p-149, where a double's mantissa would give
  // 4503599627370496p-201.
  struct Case {
    std::string got, want;
  } cases[] = {
      {QuoteRune(0xD800), "'\xEF\xBF\xBD'"},
      {QuoteRune(0x110000), "'\xEF\xBF\xBD'"},
      {Sprintf("%q", 0xDFFF), "'\xEF\xBF\xBD'"},
      {FormatFloat(0, 'g', 3), "0"},
      {FormatFloat(-0.0, 'g', 3), "-0"},
      {Sprintf("%.3g|%.3g", 0.0, -0.0), "0|-0"},
      {Sprintf("%#v|%#x|%#q|%#g|%#.0f", "a", 255, "b", 1.0, 2.0), "\"a\"|0xff|`b`|1.00000|2."},
      {Sprintf("%.2q|%.1x|%.3s", "abcdef", "abc", "abcdef"), "\"ab\"|61|abc"},
      {Sprintf("%q|%x|%#v|%.1s", 1500ms, 1s, 1s, 2s), "\"1.5s\"|3173|1000000000|2"},
      {Sprintf("%+v|%+d", 5, 5), "5|+5"},
      {Sprintf("%06.1d|%#08x|%-06d|", 5, 255, 5), "     5|0x000000ff|5     |"},
      {Sprintf("% x|% #x|%#X", "ab", "ab", "ab"), "61 62|0x61 0x62|0X6162"},
      {Sprintf("%+q|%+q", 0xE9, "\xC3\xA9"), "'\\u00e9'|\"\\u00e9\""},
      {Sprintf("%+.0d|%5.0d|", 0, 0), "|     |"},
      {Sprintf("%05v|%05v", std::numeric_limits<double>::infinity(), -1.5), " +Inf|-01.5"},
      {Sprintf("%5d", "x"), "%!d(string=    x)"},
      {Sprintf("%d", 1.5f), "%!d(float32=1.5)"},
      {Sprintf("%d", 1, nullptr), "1%!(EXTRA <nil>)"},
      {Sprintf("%w", "x"), "%!w(string=x)"},
      {Sprintf("%w", e), "%!w(*errors.errorString=&{boom})"},
      {Errorf("%w", nullptr).message(), "%!w(<nil>)"},
      {Errorf("%w %w", e, e).message(), "boom %!w(*errors.errorString=&{boom})"},
      {Sprintf("%#v|%d", e, e), "&errors.errorString{s:\"boom\"}|&{%!d(string=boom)}"},
      {Sprintf("%t", 1s), "%!t(time.Duration=1000000000)"},
      {Sprintf("%x|%X|%b|%#.0x", 1.5, -0.1, 1.0, 1.0), "0x1.8p+00|-0X1.999999999999AP-04|4503599627370496p-52|0x1.p+00"},
      {Sprintf("%.3x|%x|%b", 1.99999, 0.0f, 1e-45f), "0x1.000p+01|0x0p+00|1p-149"},
      {Sprintf("%#U|%*d|%-*d|%.*f", 0x41, 3, 7, 3, 7, 1, 2.25), "U+0041 'A'|  7|7  |2.2"},
      {Sprintf("%[2]d %[1]d|%[3]d", 1, 2), "2 1|%!d(BADINDEX)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, FormatFloatMatchesStrconv) {
  // For 'g', prec counts significant digits, so 123456789 with 3 becomes 1.23e+08; for 'e' and 'f'
  // it counts digits after the point.
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* want;
  } cases[] = {
      {0, 'g', -1, "0"},       {-0.0, 'g', -1, "-0"},    {1e21, 'g', -1, "1e+21"},
      {20, 'g', -1, "20"},     {0.1, 'f', -1, "0.1"},     {1e21, 'f', -1, "1000000000000000000000"},
      {1.0, 'e', -1, "1e+00"}, {1.5, 'g', 5, "1.5"},      {123456789, 'g', 3, "1.23e+08"},
      {0.000012, 'e', 2, "1.20e-05"}, {2.5, 'f', 0, "2"}, {1e-7, 'g', -1, "1e-07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec), c.want) << c.v << " " << c.fmt << c.prec;
  }
  // Widened to double, 0.1f is about 0.10000000149; bit size 32 lets the search stop at the
  // shortest text that reads back as the same float.
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 32), "0.1");
}

TEST(SprintfTest, GoDurationString) {
  // Leading zero units are dropped, but once hours appear the minutes and seconds stay, as in
  // 1h0m0s. The int64 minimum has a magnitude one above the maximum, so it cannot be negated
  // within int64.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1µs"},
      {2200000, "2.2ms"},
      {12000000, "12ms"},
      {3800000000LL, "3.8s"},
      {61000000000LL, "1m1s"},
      {3600000000000LL, "1h0m0s"},
      {-1500000000LL, "-1.5s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGoDuration(c.ns), c.want) << c.ns;
}

// Is matches this object's identity, not its text.
ErrorKind kNoRow{"no such row"};

TEST(ErrorTest, WrapKeepsTheCauseVisible) {
  Error base(kNoRow);
  Error wrapped = Errorf("loading %s: %w", "web1", base);
  // Puts the kind two links down, so Is must walk from outer through wrapped to base.
  Error outer = Errorf("store: %w", wrapped);
  EXPECT_EQ(outer.message(), "store: loading web1: no such row");
  EXPECT_TRUE(outer.Is(kNoRow));
  // ASSERT rather than EXPECT, because the next check dereferences the cause.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "loading web1: no such row");
  EXPECT_FALSE(Errorf("store: %v", base).Is(kNoRow));  // %v formats but does not wrap
  EXPECT_FALSE(Error("no such row").Is(kNoRow));       // same text, other identity
}

TEST(ErrorTest, DetailFoundAlongTheChain) {
  Error inner("bad");
  // The detail sits on the inner error alone; As looks it up by type along the causes, so int is
  // found from outer and std::string gives null.
  inner.WithDetail(404);
  Error outer = Errorf("fetch: %w", inner);
  ASSERT_NE(outer.As<int>(), nullptr);
  EXPECT_EQ(*outer.As<int>(), 404);
  EXPECT_EQ(outer.As<std::string>(), nullptr);
  Result<int> r = Fail("nope");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "nope");
}

TEST(QuoteTest, MatchesStrconvQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},     // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},     // overlong
      {"héllo — ✓ 日本", "\"héllo — ✓ 日本\""},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b\u2028", R"("\u200b\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\U000E0001", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
}

}  // namespace
}  // namespace mw
