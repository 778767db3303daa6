// Plain-scalar resolution, following yaml.v3's resolve() rule by rule.
#include "yaml/resolve.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "yaml/node.h"

namespace mw::yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 or 2 digits (Go's non-padded layout fields) into v.
bool Num12(std::string_view s, size_t& i, int& v) {
  // A failed read leaves i and v untouched, and callers use v only after success. Of "123" it
  // takes 12 and leaves the 3, on which the caller's check for a separator then fails.
  if (i >= s.size() || !IsDigit(s[i])) return false;
  v = s[i++] - '0';
  if (i < s.size() && IsDigit(s[i])) v = v * 10 + (s[i++] - '0');
  return true;
}

// Takes exactly two digits, as a zone offset needs: "+01:00" passes and "+1:00" does not.
bool Num2(std::string_view s, size_t& i, int& v) {
  if (i + 2 > s.size() || !IsDigit(s[i]) || !IsDigit(s[i + 1])) return false;
  v = (s[i] - '0') * 10 + (s[i + 1] - '0');
  i += 2;
  return true;
}

// The month indexes the table, so it must already be known to lie in 1 to 12. Century years are
// leap years only when divisible by 400: February has 28 days in 1900 and 29 in 2000.
int DaysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  return kDays[month - 1];
}

// Go's strconv.ParseInt / ParseUint with base 0 (prefixes 0x, 0o, 0b and a
// leading 0 for octal), on text whose underscores are already removed.
bool ParseGoInt(std::string_view s, bool allow_sign, bool& negative, uint64_t& magnitude) {
  negative = false;
  size_t i = 0;
  if (allow_sign && i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int base = 10;
  // A lone "0" has no second character and stays decimal. "0777" drops its first zero and is read
  // in base 8, giving 511.
  if (i < s.size() && s[i] == '0' && i + 1 < s.size()) {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') {
      base = 16;
      i += 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
      i += 2;
    } else if (p == 'b' || p == 'B') {
      base = 2;
      i += 2;
    } else {
      base = 8;
      i += 1;
    }
  }
  // Catches text with nothing left after the sign or prefix, such as "-" or "0x".
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Letters map to 10 to 15 whatever the base, so this is what refuses them outside hex. "1e3"
    // stops here with e = 14 and is later read as a float; "08" fails the same way in base 8.
    if (d >= base) return false;
    // Tests before multiplying, as unsigned arithmetic would wrap silently. 18446744073709551615
    // just passes; with a last digit of 6 it is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    v = v * base + d;
  }
  magnitude = v;
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool IsYAMLStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // A leading dot needs a digit after it, so "." is no float, while "1." is accepted below.
    if (i == d) return false;
  } else {
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == d) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == s.size();
}

// Go's ParseFloat refuses values beyond the double range; so does this.
bool ToDouble(std::string_view s, double& d) {
  // strtod needs a terminated string, which a string_view does not promise.
  std::string t(s);
  errno = 0;
  d = std::strtod(t.c_str(), nullptr);
  // ERANGE can also mean a result too small for a double, and that is accepted. Only overflow to
  // infinity is refused, so "1e400" ends up as a string.
  return !(errno == ERANGE && std::isinf(d));
}

// The result views the text without copying it, so the text must outlive the Resolved.
Resolved Str(std::string_view text) { return {kStrTag, text}; }

Resolved IntOf(bool negative, uint64_t magnitude, bool& ok) {
  ok = true;
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return {kIntTag, static_cast<int64_t>(magnitude)};
    }
    return {kIntTag, magnitude};
  }
  // The negative range reaches one further than the positive, to 2^63. Subtracting from 0 is done
  // unsigned, so the lowest int64_t needs no signed negation that would overflow. Anything lower
  // clears ok, and ResolvePlain goes on to try a float.
  if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
    return {kIntTag, static_cast<int64_t>(0 - magnitude)};
  }
  ok = false;
  return {};
}

}  // namespace

bool IsTimestamp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  // The year must have exactly four digits. A bare "2024" ends here too and is left to be read as
  // an integer.
  if (i != 4 || i == s.size() || s[i] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  ++i;
  int month, day;
  if (!Num12(s, i, month) || i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!Num12(s, i, day)) return false;
  // The month is checked before DaysIn uses it as an index. "2024-02-30" fails here and resolves
  // to a string.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return false;
  if (i == s.size()) return true;
  char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++i;
  int h, m, sec;
  if (!Num12(s, i, h) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!Num12(s, i, m) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!Num12(s, i, sec)) return false;
  if (h > 23 || m > 59 || sec > 59) return false;
  if (i < s.size() && s[i] == '.' && i + 1 < s.size() && IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  // The form with a space takes no zone, while the "T" forms require one: "2024-01-02 10:00:00"
  // and "2024-01-02T10:00:00Z" are timestamps, "2024-01-02T10:00:00" is not.
  if (sep == ' ') return i == s.size();
  if (i >= s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  ++i;
  int zh, zm;
  if (!Num2(s, i, zh) || i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!Num2(s, i, zm)) return false;
  return i == s.size() && zh < 24 && zm < 60;
}

// ResolvePlain does not consult this list: a plain "yes" resolves to a string.
bool IsOldBool(std::string_view s) {
  static constexpr std::string_view kOld[] = {"y",  "Y",  "yes", "Yes", "YES", "on",  "On",  "ON",
                                              "n",  "N",  "no",  "No",  "NO",  "off", "Off", "OFF"};
  for (auto o : kOld) {
    if (s == o) return true;
  }
  return false;
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
bool IsBase60Float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !IsDigit(s[i])) return false;
  while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t d = i;
    while (i < s.size() && IsDigit(s[i]) && i - d < 2) ++i;
    if (i == d) return false;
    // A two-digit group must be below 60, so "1:59" matches and "1:60" does not. A third digit is
    // left unread and fails the check for a separator or the end.
    if (i - d == 2 && s[d] > '5') return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

Resolved ResolvePlain(std::string_view in) {
  // The first character decides which forms are possible at all. Text such as "hello" leaves with
  // hint 0 before any comparison; empty text keeps 'N' and becomes null.
  char hint = 'N';
  if (!in.empty()) {
    char c = in[0];
    if (c == '+' || c == '-') {
      hint = 'S';
    } else if (IsDigit(c)) {
      hint = 'D';
    } else if (c == '.') {
      hint = '.';
    } else if (std::string_view("yYnNtTfFoO~<").find(c) != std::string_view::npos) {
      hint = 'M';
    } else {
      hint = 0;
    }
  }
  if (hint == 0) return Str(in);
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") return {kNullTag, {}};
  if (in == "true" || in == "True" || in == "TRUE") return {kBoolTag, true};
  if (in == "false" || in == "False" || in == "FALSE") return {kBoolTag, false};
  if (in == ".nan" || in == ".NaN" || in == ".NAN") return {kFloatTag, std::nan("")};
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" || in == "+.INF") {
    return {kFloatTag, std::numeric_limits<double>::infinity()};
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF") return {kFloatTag, -std::numeric_limits<double>::infinity()};
  if (in == "<<") return {kMergeTag, in};
  // Past the fixed words, nothing that starts with one of these characters can be a number or a
  // date.
  if (hint == 'M') return Str(in);
  // Here underscores are not removed: ".5_0" stays text, while "0.5_0" reaches the code below and
  // becomes 0.5.
  if (hint == '.') {
    double d;
    if (IsYAMLStyleFloat(in) && ToDouble(in, d)) return {kFloatTag, d};
    return Str(in);
  }
  if (IsTimestamp(in)) return {kTimestampTag, in};
  std::string plain;
  plain.reserve(in.size());
  for (char c : in) {
    if (c != '_') plain += c;
  }
  bool negative;
  uint64_t magnitude;
  // Integers come first because "10" also fits the float pattern. Those too large for 64 bits fall
  // through to the float test.
  if (ParseGoInt(plain, true, negative, magnitude)) {
    bool ok;
    Resolved r = IntOf(negative, magnitude, ok);
    if (ok) return r;
  }
  double d;
  if (IsYAMLStyleFloat(plain) && ToDouble(plain, d)) return {kFloatTag, d};
  // Returns the original text, with the underscores that were removed for the number tests.
  return Str(in);
}

Resolved ResolveScalar(const Node& n) {
  std::string tag = n.tag;
  if (tag.empty() || (n.style & kTaggedStyle) == 0) {
    // A recorded tag equal to the resolved one adds nothing.
    if (n.style & (kDoubleQuotedStyle | kSingleQuotedStyle | kLiteralStyle | kFoldedStyle)) {
      // Quoting keeps "5" a string unless another tag, as in !!int "7", asks for more; that case
      // goes on to the tag checks below.
      if (tag.empty() || tag == kStrTag) return Str(n.value);
    } else if (tag.empty()) {
      return ResolvePlain(n.value);
    }
  }
  if (tag == kStrTag || tag == kBinaryTag) return Str(n.value);
  if (tag == kNullTag || tag == kBoolTag || tag == kIntTag || tag == kFloatTag || tag == kTimestampTag) {
    Resolved r = ResolvePlain(n.value);
    if (r.tag == tag) return r;
    // !!float 3 resolves as an integer first and is widened here to 3.0.
    if (tag == kFloatTag && r.tag == kIntTag) {
      if (auto* i = std::get_if<int64_t>(&r.value)) return {kFloatTag, static_cast<double>(*i)};
      if (auto* u = std::get_if<uint64_t>(&r.value)) return {kFloatTag, static_cast<double>(*u)};
    }
    // The text does not read as the tag says; keep it as text under the tag
    // (the decoder reports it).
    return {tag == kNullTag ? kNullTag : std::string_view(n.tag), n.value};
  }
  // The views point into the node, not at the local copy of the tag, which is gone after the
  // return.
  return {std::string_view(n.tag), std::string_view(n.value)};
}

}  // namespace mw::yaml
