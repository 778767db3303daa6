/*
 * Reads an unsigned integer from the front of a text in two stages. SscanUint skips white space
 * and cuts out the longest run of characters that the base prefix permits; ParseUint0 then checks
 * that token and computes its value, asking UnderscoreOK only when it saw an underscore. Text
 * after the token is ignored, while a flaw inside the token fails the whole read.
 */
#include "text/scan.h"

#include <limits>
#include <string>

#include "base/utf8.h"

namespace mw::text {
namespace {

// fmt's own table of white space.
bool ScanSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0d) || r == 0x20 || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f ||
         r == 0x3000;
}

// Sets the bit that separates the cases of ASCII letters. It alters some other characters too, so
// the result is only fit for comparison with letters.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// strconv's check of underscores in a base-0 number: only between digits,
// or after the base prefix.
bool UnderscoreOK(std::string_view s) {
  // The kind of the last character: "^" at the start, "0" for a digit or base prefix, "_" for an
  // underscore, "!" for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (('0' <= c && c <= '9') || (hex && 'a' <= Lower(c) && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// strconv.ParseUint(s, 0, 64).
NumErr ParseUint0(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return NumErr::kSyntax;
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base overflows. In base 10, 18446744073709551616 passes this test
  // at its last digit, and only the wrapped sum n1 < n reveals the overflow.
  const uint64_t cutoff = kMax / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if ('0' <= c && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ('a' <= Lower(c) && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumErr::kSyntax;
    }
    if (d >= base) return NumErr::kSyntax;
    if (n >= cutoff) {
      out = kMax;
      return NumErr::kRange;
    }
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) {
      out = kMax;
      return NumErr::kRange;
    }
    n = n1;
  }
  // Checks s0, prefix included, because "0x_1" is valid only when the prefix counts as a digit.
  if (underscores && !UnderscoreOK(s0)) return NumErr::kSyntax;
  out = n;
  return NumErr::kNone;
}


std::optional<uint64_t> SscanUint(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (!ScanSpace(r.rune)) break;
    i += static_cast<size_t>(r.size);
  }
  if (i >= s.size()) return std::nullopt;
  // The token: an optional base prefix, then digits of its set and
  // underscores, as fmt gathers them before handing them to strconv.
  std::string_view digits = "0123456789_";
  size_t start = i;
  bool have = false;
  if (s[i] == '0') {
    ++i;
    // The zero alone is a number. "0x" without digits also gets through here and is refused by
    // ParseUint0.
    have = true;
    char p = i < s.size() ? s[i] : '\0';
    if (p == 'b' || p == 'B') {
      ++i;
      digits = "01_";
    } else if (p == 'o' || p == 'O') {
      ++i;
      digits = "01234567_";
    } else if (p == 'x' || p == 'X') {
      ++i;
      digits = "0123456789aAbBcCdDeEfF_";
    } else {
      digits = "01234567_";
    }
  }
  while (i < s.size() && digits.find(s[i]) != std::string_view::npos) {
    ++i;
    have = true;
  }
  // Also reached for a sign, which belongs to no digit set.
  if (!have) return std::nullopt;
  uint64_t n = 0;
  if (ParseUint0(s.substr(start, i - start), n) != NumErr::kNone) return std::nullopt;
  return n;
}

}  // namespace mw::text
