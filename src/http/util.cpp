// Path cleaning and escaping as Go's path and net/http packages do it.
#include "http/util.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "net/url.h"
#include "text/html.h"
#include "text/match.h"

namespace mw::http::internal {

// A path without a leading slash is rooted before cleaning, so ".." cannot climb above the root.
// Cleaning drops a trailing slash, which is put back unless the result is the root: "a/../b/"
// becomes "/a/../b/", then "/b", then "/b/", while "/" stays "/" rather than "//".
std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') rooted = "/";
  rooted.append(p);
  std::string np = text::CleanPath(rooted);
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}


std::optional<std::string> PathUnescape(std::string_view s) {
  auto u = net::PathUnescape(s);
  if (!u) return std::nullopt;
  return std::move(*u);
}

// Works byte by byte on a whole path, so "/" is kept and each byte of a UTF-8 sequence gets its
// own escape: 0xC3 0xA9 becomes "%C3%A9". A "%" is escaped too, so the input must not be escaped
// already: "%20" would come out as "%2520".
std::string EscapePath(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A "%" passes through unchanged, so escapes already in the input are not doubled as EscapePath
// would double them.
std::string HexEscapeNonASCII(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string HtmlEscape(std::string_view s) { return text::EscapeHTML(s); }

// The length check keeps b[i] in range. Bytes beyond ASCII must match exactly, whatever the
// locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's bytes and lives no longer than they do; input of blanks
// alone gives an empty view.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 has y = -1, giving era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 here, and (153 * month + 2) / 5 gives the days before it: 0, 31, 61, 92. The
  // -3 wraps as unsigned, but the sum comes out right.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080: 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Takes exactly n digits, with no sign or blank. On false, out may hold a partial value.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Case matters; 0 means no match, so callers can test the result as a truth value.
int MonthIndex(std::string_view s) {
  for (int i = 0; i < 12; ++i) {
    if (s == kMonths[i]) return i + 1;
  }
  return 0;
}

// Hours, minutes and seconds need no lower bound because Digits yields no negatives. A leap
// second's 60 is refused.
std::optional<int64_t> Assemble(int year, int month, int day, int hh, int mm, int ss) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hh * 3600 +
         mm * 60 + ss;
}

// Reads the eight characters "15:04:05" at pos. Each size check must stay before the index it
// guards.
bool Clock(std::string_view s, size_t pos, int& hh, int& mm, int& ss) {
  return Digits(s, pos, 2, hh) && pos + 2 < s.size() && s[pos + 2] == ':' && Digits(s, pos + 3, 2, mm) &&
         pos + 5 < s.size() && s[pos + 5] == ':' && Digits(s, pos + 6, 2, ss);
}
}  // namespace

// The names come from the tables above rather than strftime, so the locale cannot change them.
std::string FormatHTTPDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The shape of the text picks the form. Once one of the first two shapes fits, a bad field ends
// the parse without trying the next. The weekday must be a known name but is not compared with the
// date.
std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  int day, year, hh, mm, ss;
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (s.size() == 29 && s.substr(3, 2) == ", " && s.substr(25) == " GMT") {
    bool day_ok = false;
    for (auto d : kDays) day_ok = day_ok || s.substr(0, 3) == d;
    int month = MonthIndex(s.substr(8, 3));
    if (day_ok && Digits(s, 5, 2, day) && s[7] == ' ' && month && s[11] == ' ' && Digits(s, 12, 4, year) &&
        s[16] == ' ' && Clock(s, 17, hh, mm, ss)) {
      return Assemble(year, month, day, hh, mm, ss);
    }
    return std::nullopt;
  }
  // "Monday, 02-Jan-06 15:04:05 GMT"
  if (size_t comma = s.find(", "); comma != std::string_view::npos && s.ends_with(" GMT")) {
    bool day_ok = false;
    for (auto d : kLongDays) day_ok = day_ok || s.substr(0, comma) == d;
    std::string_view rest = s.substr(comma + 2);
    // 22 is the length of "02-Jan-06 15:04:05 GMT"; testing it first keeps the fixed offsets in
    // range.
    if (day_ok && rest.size() == 22 && Digits(rest, 0, 2, day) && rest[2] == '-' && rest[6] == '-' &&
        Digits(rest, 7, 2, year) && rest[9] == ' ' && Clock(rest, 10, hh, mm, ss)) {
      int month = MonthIndex(rest.substr(3, 3));
      if (!month) return std::nullopt;
      // Two-digit years pivot at 69: 68 becomes 2068 and 69 becomes 1969.
      year += year < 69 ? 2000 : 1900;
      return Assemble(year, month, day, hh, mm, ss);
    }
    return std::nullopt;
  }
  // "Mon Jan _2 15:04:05 2006"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    bool day_ok = false;
    for (auto d : kDays) day_ok = day_ok || s.substr(0, 3) == d;
    int month = MonthIndex(s.substr(4, 3));
    std::string dd(s.substr(8, 2));
    // asctime pads a one-digit day with a blank, which Digits would refuse: " 2" is read as "02".
    if (dd[0] == ' ') dd[0] = '0';
    if (day_ok && month && Digits(dd, 0, 2, day) && Clock(s, 11, hh, mm, ss) && Digits(s, 20, 4, year)) {
      return Assemble(year, month, day, hh, mm, ss);
    }
  }
  return std::nullopt;
}

}  // namespace mw::http::internal
