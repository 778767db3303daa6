// Go's time.ParseDuration; Duration.String is the one in base/format.
#include "timeutil/duration.h"

#include <cstdint>

#include "base/format.h"
#include "base/utf8.h"

namespace mw::timeutil {
namespace {

// The magnitude of INT64_MIN, one more than INT64_MAX. Sums are kept unsigned up to and including
// this value, and the sign is applied at the very end.
constexpr uint64_t kTop = uint64_t{1} << 63;

// rest starts at the first byte that is no digit; value and rest mean nothing when ok is false.
struct Leading {
  uint64_t value;
  std::string_view rest;
  bool ok;
};

// The decimal digits at the start of s; not ok once they pass 2^63.
Leading LeadingInt(std::string_view s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying so that x * 10 plus a digit cannot wrap; the test after it then
    // settles the last digit: 9223372036854775808 passes, 9223372036854775809 does not.
    if (x > kTop / 10) return {0, {}, false};
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTop) return {0, {}, false};
  }
  return {x, s.substr(i), true};
}

// The digits after a decimal point; digits past 63 bits are dropped.
struct Fraction {
  uint64_t value;
  double scale;
  std::string_view rest;
};

// The fraction is value / scale: "50s" gives 50 and 100. After an overflow the loop still steps
// over the remaining digits, so that rest starts at the unit.
Fraction LeadingFraction(std::string_view s) {
  uint64_t x = 0;
  double scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (x > (kTop - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTop) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  return {x, scale, s.substr(i)};
}

// Returns 0 for an unknown unit. The two byte strings are U+00B5 and U+03BC followed by "s".
uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

std::string QuoteForTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune >= 0x80 || d.rune < ' ') {
      // Go writes the bytes of the character as read: one for an invalid
      // byte, three for a literal U+FFFD.
      int width = d.size;
      for (int j = 0; j < width; ++j) {
        auto c = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      i += width;
      continue;
    }
    if (d.rune == '"' || d.rune == '\\') out += '\\';
    out += static_cast<char>(d.rune);
    ++i;
  }
  out += '"';
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteForTime(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Compared after the sign is removed, so "-0" and "+0" pass too; "00" goes on and fails for want
  // of a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    Leading v = LeadingInt(s);
    if (!v.ok) return invalid();
    s = v.rest;
    // Digits on one side of the point are enough: "5.s" has pre, ".5s" has post, ".s" has neither.
    bool pre = before != s.size();
    bool post = false;
    Fraction f{0, 1, s};
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      f = LeadingFraction(s);
      s = f.rest;
      post = at != s.size();
    }
    if (!pre && !post) return invalid();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Fail("time: missing unit in duration " + QuoteForTime(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitValue(u);
    if (unit == 0) {
      return Fail("time: unknown unit " + QuoteForTime(u) + " in duration " + QuoteForTime(orig));
    }
    // Dividing avoids a product that could wrap: for hours the limit is 2562047.
    if (v.value > kTop / unit) return invalid();
    uint64_t x = v.value * unit;
    if (f.value > 0) {
      // For "1.5h" this adds 5 * (3.6e12 / 10) = 1.8e12; the cast drops what is below a
      // nanosecond.
      x += static_cast<uint64_t>(static_cast<double>(f.value) *
                                 (static_cast<double>(unit) / f.scale));
      if (x > kTop) return invalid();
    }
    // Go lets this sum wrap past 2^64 (two halves of 2^64 read as 0); refuse.
    if (x > kTop - d) return invalid();
    d += x;
  }
  // Returned before the next check because 2^63 is valid only when negative; the unsigned
  // subtraction yields INT64_MIN without signed overflow.
  if (neg) return Duration{static_cast<int64_t>(0 - d)};
  if (d > kTop - 1) return invalid();
  return Duration{static_cast<int64_t>(d)};
}

std::string DurationString(Duration d) { return FormatGoDuration(d.count()); }

}  // namespace mw::timeutil
