// Go's reference-layout engine (time.Format and time.Parse): a layout is cut
// into literal text and elements such as "2006" or "Z07:00", each written
// from or read into the time's fields.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "timeutil/calendar.h"
#include "timeutil/time.h"

namespace mw::timeutil {
namespace {

using namespace calendar;

// An element code packs several things into one int. The low 16 bits name the element, with
// kNeedDate and kNeedClock among them; bits 16 to 27 hold the digit count of a fraction and bit 28
// its separator. Enumerators without a value count on from the one before and so inherit its
// flags: kMonth needs the date because kLongMonth does. A new element has to go into the group
// with the right flags, and the explicit numbers after it must move so that codes stay distinct.
enum Std : int {
  kNone = 0,
  kNeedDate = 1 << 8,
  kNeedClock = 2 << 8,
  kArgShift = 16,
  kSeparatorShift = 28,
  // Keeps the element and its flags and drops the digit count and separator, so that ".000" and
  // ".0" reach the same case of a switch.
  kMask = (1 << kArgShift) - 1,

  kLongMonth = 1 + kNeedDate,  // "January"
  kMonth,                      // "Jan"
  kNumMonth,                   // "1"
  kZeroMonth,                  // "01"
  kLongWeekDay,                // "Monday"
  kWeekDay,                    // "Mon"
  kDay,                        // "2"
  kUnderDay,                   // "_2"
  kZeroDay,                    // "02"
  kUnderYearDay,               // "__2"
  kZeroYearDay,                // "002"
  kStdHour = 12 + kNeedClock,     // "15"
  kHour12,                     // "3"
  kZeroHour12,                 // "03"
  kStdMinute,                     // "4"
  kZeroMinute,                 // "04"
  kStdSecond,                     // "5"
  kZeroSecond,                 // "05"
  kLongYear = 19 + kNeedDate,  // "2006"
  kYear,                       // "06"
  kPM = 21 + kNeedClock,       // "PM"
  kpm,                         // "pm"
  kTZ = 23,                    // "MST"
  kISO8601TZ,                  // "Z0700"
  kISO8601SecondsTZ,           // "Z070000"
  kISO8601ShortTZ,             // "Z07"
  kISO8601ColonTZ,             // "Z07:00"
  kISO8601ColonSecondsTZ,      // "Z07:00:00"
  kNumTZ,                      // "-0700"
  kNumSecondsTz,               // "-070000"
  kNumShortTZ,                 // "-07"
  kNumColonTZ,                 // "-07:00"
  kNumColonSecondsTZ,          // "-07:00:00"
  kFracSecond0,                // ".0", ".00", ... trailing zeros kept
  kFracSecond9,                // ".9", ".99", ... trailing zeros dropped
};

// Indexed by the second digit minus '1', so the order must stay that of "01" to "06".
constexpr int kStd0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};

// Starts at Sunday because AbsWeekday returns 0 for Sunday.
constexpr std::string_view kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
constexpr std::string_view kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Index 0 is January while months count from 1, so Format subtracts one and Parse adds one.
constexpr std::string_view kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kLongMonthNames[] = {"January", "February", "March",     "April",
                                                "May",     "June",     "July",      "August",
                                                "September", "October", "November", "December"};

// Lets the layout scan leave words such as "Month" or "Janet" as literal text instead of finding
// "Mon" or "Jan" in them.
bool StartsWithLowerCase(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// An index past the end gives false, so callers need no length check of their own.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Both views point into the layout. When an element is found, prefix, the element's own text and
// suffix together make up the layout, which lets Parse recover that text from the lengths.
struct Chunk {
  std::string_view prefix;
  int std;
  std::string_view suffix;
};

// Packs a fraction element: ",000" becomes kFracSecond0 with 3 in the digit bits and the separator
// bit set. The mask keeps a long run of digits out of the separator bit.
int FracSecond(int code, size_t n, char c) {
  int std = code | static_cast<int>((n & 0xfff) << kArgShift);
  if (c != '.') std |= 1 << kSeparatorShift;
  return std;
}

int DigitsLen(int std) { return (std >> kArgShift) & 0xfff; }
char Separator(int std) { return (std >> kSeparatorShift) == 0 ? '.' : ','; }

// The literal text before the first element of layout, the element and the
// text after it; std is kNone when layout holds no element.
Chunk NextStdChunk(std::string_view layout) {
  // substr shortens w's window at the end of the layout, so a cut-off element compares unequal; i
  // itself must not exceed the layout's size.
  auto at = [&](size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  auto chunk = [&](size_t i, int std, size_t len) {
    return Chunk{layout.substr(0, i), std, layout.substr(i + len)};
  };
  // The leftmost element wins, and within a case the longer spelling is tried before one that is
  // its prefix. Bytes that start no element fall through and become part of the prefix.
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':  // January, Jan
        if (at(i, "Jan")) {
          if (at(i, "January")) return chunk(i, kLongMonth, 7);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return chunk(i, kMonth, 3);
        }
        break;
      case 'M':  // Monday, Mon, MST
        if (at(i, "Mon")) {
          if (at(i, "Monday")) return chunk(i, kLongWeekDay, 6);
          if (!StartsWithLowerCase(layout.substr(i + 3))) return chunk(i, kWeekDay, 3);
        }
        if (at(i, "MST")) return chunk(i, kTZ, 3);
        break;
      case '0':  // 01, 02, 03, 04, 05, 06, 002
        // "002" cannot be taken here, since its second character is '0'.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          return chunk(i, kStd0x[layout[i + 1] - '1'], 2);
        }
        if (at(i, "002")) return chunk(i, kZeroYearDay, 3);
        break;
      case '1':  // 15, 1
        // Tested before the single "1"; otherwise "15" would read as a month followed by a second.
        if (at(i, "15")) return chunk(i, kStdHour, 2);
        return chunk(i, kNumMonth, 1);
      case '2':  // 2006, 2
        if (at(i, "2006")) return chunk(i, kLongYear, 4);
        return chunk(i, kDay, 1);
      case '_':  // _2, _2006, __2
        if (at(i, "_2")) {
          // "_2006" is a literal underscore and a year.
          if (at(i + 1, "2006")) return Chunk{layout.substr(0, i + 1), kLongYear, layout.substr(i + 5)};
          return chunk(i, kUnderDay, 2);
        }
        if (at(i, "__2")) return chunk(i, kUnderYearDay, 3);
        break;
      case '3':
        return chunk(i, kHour12, 1);
      case '4':
        return chunk(i, kStdMinute, 1);
      case '5':
        return chunk(i, kStdSecond, 1);
      case 'P':
        if (at(i, "PM")) return chunk(i, kPM, 2);
        break;
      case 'p':
        if (at(i, "pm")) return chunk(i, kpm, 2);
        break;
      case '-':
        // "-07" is a prefix of all the others, "-0700" of "-070000" and "-07:00" of "-07:00:00",
        // so each must come after the longer forms. The Z elements below follow the same order.
        if (at(i, "-070000")) return chunk(i, kNumSecondsTz, 7);
        if (at(i, "-07:00:00")) return chunk(i, kNumColonSecondsTZ, 9);
        if (at(i, "-0700")) return chunk(i, kNumTZ, 5);
        if (at(i, "-07:00")) return chunk(i, kNumColonTZ, 6);
        if (at(i, "-07")) return chunk(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (at(i, "Z070000")) return chunk(i, kISO8601SecondsTZ, 7);
        if (at(i, "Z07:00:00")) return chunk(i, kISO8601ColonSecondsTZ, 9);
        if (at(i, "Z0700")) return chunk(i, kISO8601TZ, 5);
        if (at(i, "Z07:00")) return chunk(i, kISO8601ColonTZ, 6);
        if (at(i, "Z07")) return chunk(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':  // .000 .999 ,000 ,999: fractional seconds, when no digit follows
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // A run that ends at another digit is no fraction: in "04.05" the point stays literal
          // and "05" is found next as the seconds.
          if (!IsDigitAt(layout, j)) {
            int code = ch == '9' ? kFracSecond9 : kFracSecond0;
            // The count leaves out the separator: ".000" stores 3.
            return Chunk{layout.substr(0, i), FracSecond(code, j - (i + 1), layout[i]),
                         layout.substr(j)};
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{layout, kNone, {}};
}

// Writes x in decimal with at least width digits. The sign is not counted in the width: -5 at
// width 4 gives "-0005". Negating in unsigned arithmetic also covers INT64_MIN.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = 0 - u;
  }
  // Filled from the back; 20 digits are enough for any uint64_t.
  char buf[20];
  int i = sizeof buf;
  while (u >= 10) {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  buf[--i] = static_cast<char>('0' + u);
  for (int w = static_cast<int>(sizeof buf) - i; w < width; ++w) b += '0';
  b.append(buf + i, sizeof buf - i);
}

// Lays out nanosec as nine digits with leading zeros and keeps the first n, so 5'000'000 gives
// ".005" for ".000" and for ".999". Digits are cut, not rounded. nanosec must lie within 0 to
// 999'999'999.
void AppendNano(std::string& b, int nanosec, int std) {
  int n = DigitsLen(std);
  bool trim = (std & kMask) == kFracSecond9;
  char buf[9];
  unsigned u = static_cast<unsigned>(nanosec);
  for (int i = 9; i > 0;) {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  // The buffer holds nine digits, so a longer run in the layout writes no more than that.
  if (n > 9) n = 9;
  if (trim) {
    while (n > 0 && buf[n - 1] == '0') --n;
    // With all digits trimmed, the separator is left out as well.
    if (n == 0) return;
  }
  b += Separator(std);
  b.append(buf, n);
}

// Case-insensitive on ASCII letters only, as Go's lookup.
bool MatchFold(std::string_view a, std::string_view b) {
  // b must be at least as long as a; Lookup cuts value to the length of the table entry to ensure
  // it.
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char c1 = a[i], c2 = b[i];
    if (c1 != c2) {
      // Setting this bit lowers an ASCII capital. The range check is needed because other pairs,
      // such as '@' and '`', also differ in just this bit.
      c1 |= 'a' - 'A';
      c2 |= 'a' - 'A';
      if (c1 != c2 || c1 < 'a' || c1 > 'z') return false;
    }
  }
  return true;
}

// On a match, index is the position in tab and the name is removed from value; otherwise both stay
// as they were. The first match wins, which is sound as long as no name in a table is the start of
// a later one.
template <size_t N>
bool Lookup(const std::string_view (&tab)[N], std::string_view& value, int& index) {
  for (size_t i = 0; i < N; ++i) {
    if (value.size() >= tab[i].size() && MatchFold(value.substr(0, tab[i].size()), tab[i])) {
      index = static_cast<int>(i);
      value.remove_prefix(tab[i].size());
      return true;
    }
  }
  return false;
}

// The decimal digits at the start of s, not beyond 2^63.
bool LeadingInt(std::string_view s, uint64_t& x, std::string_view& rem) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Checked before the multiplication so that it cannot wrap. On failure rem is not set, so
    // callers may read it only after a true result.
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > uint64_t{1} << 63) return false;
  }
  rem = s.substr(i);
  return true;
}

// A whole signed decimal number; false when anything else is in s.
bool Atoi(std::string_view s, int64_t& x) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q;
  std::string_view rem;
  // Text without digits, whether empty or a lone sign, passes as 0.
  if (!LeadingInt(s, q, rem) || !rem.empty()) return false;
  x = static_cast<int64_t>(q);
  if (neg) x = -x;
  return true;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int64_t& n) {
  n = 0;
  if (!IsDigitAt(s, 0)) return false;
  // "7:" gives 7 unless two digits are demanded. On failure s is left alone and n is 0, which the
  // range checks in Parse rely on.
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// One to three digits (exactly three when fixed).
bool GetNum3(std::string_view& s, bool fixed, int64_t& n) {
  n = 0;
  size_t i = 0;
  // Takes as many digits as there are up to three, so "0451" gives 45 and leaves "1".
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) {
    n = 0;
    return false;
  }
  s.remove_prefix(i);
  return true;
}

// Drops leading U+0020 only; tabs and other white space stay.
std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Consumes the literal prefix from value; a space in the layout matches
// any run of spaces (including none at the end).
bool Skip(std::string_view& value, std::string_view prefix) {
  // value is advanced up to the mismatch even on failure, so Parse's error quotes the text from
  // the point where it stopped matching.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A space in the layout needs a space here unless value is used up.
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// The length of a sign and the hour digits after it, or 0 when the sign or digits are absent or
// the hour is above 23: "+3 x" gives 2, "+24" gives 0.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  uint64_t x;
  std::string_view rem;
  if (!LeadingInt(value.substr(1), x, rem) || value.substr(1) == rem) return 0;
  if (x > 23) return 0;
  return value.size() - rem.size();
}

// value must start with "GMT". An offset that does not parse is simply left in place: "GMT+3"
// gives 5, "GMT+99" gives 3.
size_t ParseGMT(std::string_view value) {
  value.remove_prefix(3);
  if (value.empty()) return 3;
  return 3 + ParseSignedOffset(value);
}

// The length of the zone abbreviation at the start of value, or 0.
size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two contain a lower-case letter, so the count of capitals below would miss them.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") return ParseGMT(value);
  // A zone can also be written as a bare signed hour such as "+03".
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  // Counting as far as six tells a run of exactly five from a longer one, which is refused. Three
  // capitals pass as they are, four must end in T or be "WITA".
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 5:  // must end in T
      return value[4] == 'T' ? 5 : 0;
    case 4:
      return value[3] == 'T' || value.substr(0, 4) == "WITA" ? 4 : 0;
    case 3:
      return 3;
    default:
      return 0;
  }
}

// Reads value[1:nbytes] (after the separator) as nanoseconds; at most nine
// digits count.
bool ParseNanoseconds(std::string_view value, size_t nbytes, int64_t& ns, std::string& range_err) {
  // nbytes includes the separator, so value must hold at least that many bytes.
  if (!CommaOrPeriod(value[0])) return false;
  // One separator and nine digits; further digits are below a nanosecond and are dropped.
  if (nbytes > 10) {
    value = value.substr(0, 10);
    nbytes = 10;
  }
  if (!Atoi(value.substr(1, nbytes - 1), ns)) return false;
  // Atoi accepts a sign, so ".-5" arrives here as -5. The result is true because the failure is
  // carried by range_err, which Parse looks at first.
  if (ns < 0) {
    range_err = "fractional second";
    return true;
  }
  // Scales to nine digits: ".25" has nbytes 3, so 25 is multiplied by ten seven times and gives
  // 250'000'000.
  for (size_t i = 0; i < 10 - nbytes; ++i) ns *= 10;
  return true;
}

}  // namespace

// RFC 3339 as the layouts kRFC3339 and kRFC3339Nano write it, in one pass
// of fixed widths: stored lists and JSON answers write several times per
// entry.
size_t Time::FormatRFC3339Into(char (&buf)[kRFC3339Bytes], bool nano) const {
  const uint64_t abs = Abs();
  const int offset = offset_;
  const int nsec = nsec_;
  const CivilDate date = AbsDate(abs, true);
  // The fixed widths hold a year of four digits and offset hours of two. Outside them 0 is
  // returned with buf untouched, and Format takes its general path.
  if (date.year < 0 || date.year > 9999 || offset <= -100 * 3600 || offset >= 100 * 3600) return 0;
  char* p = buf;
  // v must be within 0 to 99; the check above ensures it for the year and the offset.
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  const int year = static_cast<int>(date.year);
  two(year / 100);
  two(year % 100);
  *p++ = '-';
  two(date.month);
  *p++ = '-';
  two(date.day);
  *p++ = 'T';
  // The absolute clock starts at midnight, so the remainder is the second within the day.
  const int s = static_cast<int>(abs % kSecondsPerDay);
  two(s / 3600);
  *p++ = ':';
  two(s % 3600 / 60);
  *p++ = ':';
  two(s % 60);
  // A whole second gets no fraction at all. For other values the trailing zeros go, 500'000'000
  // giving ".5"; the test for zero also guarantees that the trimming loop meets a digit other than
  // '0'.
  if (nano && nsec != 0) {
    char digits[9];
    unsigned u = static_cast<unsigned>(nsec);
    for (int i = 9; i > 0;) {
      digits[--i] = static_cast<char>('0' + u % 10);
      u /= 10;
    }
    int n = 9;
    while (digits[n - 1] == '0') --n;
    *p++ = '.';
    for (int i = 0; i < n; ++i) *p++ = digits[i];
  }
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // Whole minutes, made positive before they are split: -19800 gives -330 and so "-05:30".
    int zone = offset / 60;
    if (zone < 0) {
      *p++ = '-';
      zone = -zone;
    } else {
      *p++ = '+';
    }
    two(zone / 60);
    *p++ = ':';
    two(zone % 60);
  }
  // The length written; buf gets no terminating null.
  return static_cast<size_t>(p - buf);
}

// Cuts one element after another off the layout, copying the literal text before it and appending
// the field it stands for.
std::string Time::Format(std::string_view layout) const {
  if (layout == kRFC3339Nano || layout == kRFC3339) {
    char buf[kRFC3339Bytes];
    // A length of 0 means the time does not fit the fixed form, and the loop below writes it
    // instead.
    if (size_t n = FormatRFC3339Into(buf, layout == kRFC3339Nano)) return std::string(buf, n);
  }
  std::string b;
  b.reserve(layout.size() + 10);
  const uint64_t abs = Abs();
  const int offset = offset_;
  bool have_date = false, have_clock = false;
  CivilDate date{};
  int hour = 0, min = 0, sec = 0;
  while (!layout.empty()) {
    Chunk c = NextStdChunk(layout);
    b += c.prefix;
    // The literal tail has just been copied as the prefix, so nothing is left.
    if (c.std == kNone) break;
    layout = c.suffix;
    const int std = c.std;
    // The date is worked out when the first element needs it and then kept, so a layout with just
    // a clock skips the calendar division.
    if (!have_date && (std & kNeedDate) != 0) {
      date = AbsDate(abs, true);
      // AbsDate counts days of the year from 0, layouts from 1.
      ++date.yday;
      have_date = true;
    }
    if (!have_clock && (std & kNeedClock) != 0) {
      int s = static_cast<int>(abs % kSecondsPerDay);
      hour = s / 3600;
      min = s % 3600 / 60;
      sec = s % 60;
      have_clock = true;
    }
    // Masked so that a fraction's digit count does not get in the way; AppendNano below takes the
    // unmasked std because it needs that count.
    switch (std & kMask) {
      case kYear: {
        // Made positive first, since % keeps the sign: year -5 is written "05".
        int64_t y = date.year < 0 ? -date.year : date.year;
        AppendInt(b, y % 100, 2);
        break;
      }
      // Four is a minimum: 33 gives "0033", and a longer year is written in full.
      case kLongYear: AppendInt(b, date.year, 4); break;
      case kMonth: b += kShortMonthNames[date.month - 1]; break;
      case kLongMonth: b += kLongMonthNames[date.month - 1]; break;
      case kNumMonth: AppendInt(b, date.month, 0); break;
      case kZeroMonth: AppendInt(b, date.month, 2); break;
      case kWeekDay: b += kShortDayNames[AbsWeekday(abs)]; break;
      case kLongWeekDay: b += kLongDayNames[AbsWeekday(abs)]; break;
      case kDay: AppendInt(b, date.day, 0); break;
      case kUnderDay:
        // Padded with a space to two columns: " 5".
        if (date.day < 10) b += ' ';
        AppendInt(b, date.day, 0);
        break;
      case kZeroDay: AppendInt(b, date.day, 2); break;
      case kUnderYearDay:
        // Padded with spaces to three columns: "  7", " 42".
        if (date.yday < 100) {
          b += ' ';
          if (date.yday < 10) b += ' ';
        }
        AppendInt(b, date.yday, 0);
        break;
      case kZeroYearDay: AppendInt(b, date.yday, 3); break;
      case kStdHour: AppendInt(b, hour, 2); break;
      // Hours 0 and 12 both show as 12; 13 shows as 1.
      case kHour12: AppendInt(b, hour % 12 == 0 ? 12 : hour % 12, 0); break;
      case kZeroHour12: AppendInt(b, hour % 12 == 0 ? 12 : hour % 12, 2); break;
      case kStdMinute: AppendInt(b, min, 0); break;
      case kZeroMinute: AppendInt(b, min, 2); break;
      case kStdSecond: AppendInt(b, sec, 0); break;
      case kZeroSecond: AppendInt(b, sec, 2); break;
      case kPM: b += hour >= 12 ? "PM" : "AM"; break;
      case kpm: b += hour >= 12 ? "pm" : "am"; break;
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonSecondsTZ: {
        // The Z forms write "Z" for a zero offset, while the numeric forms go on and write "+0000"
        // or the like.
        if (offset == 0 && (std == kISO8601TZ || std == kISO8601ColonTZ ||
                            std == kISO8601SecondsTZ || std == kISO8601ShortTZ ||
                            std == kISO8601ColonSecondsTZ)) {
          b += 'Z';
          break;
        }
        // zone is in minutes and loses the seconds, so absoffset keeps the whole offset for the
        // forms that show them: 19845 gives 330 minutes and 45 seconds, written "+05:30:45".
        int zone = offset / 60;
        int absoffset = offset;
        if (zone < 0) {
          b += '-';
          zone = -zone;
          absoffset = -absoffset;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        if (std == kISO8601ColonTZ || std == kNumColonTZ || std == kISO8601ColonSecondsTZ ||
            std == kNumColonSecondsTZ) {
          b += ':';
        }
        // The short forms stop after the hours.
        if (std != kNumShortTZ && std != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
        if (std == kISO8601SecondsTZ || std == kNumSecondsTz || std == kNumColonSecondsTZ ||
            std == kISO8601ColonSecondsTZ) {
          if (std == kNumColonSecondsTZ || std == kISO8601ColonSecondsTZ) b += ':';
          AppendInt(b, absoffset % 60, 2);
        }
        break;
      }
      case kTZ: {
        // Without a name the offset stands in for it: 10800 seconds gives "+0300".
        if (!zone_.empty()) {
          b += zone_;
          break;
        }
        int zone = offset / 60;
        if (zone < 0) {
          b += '-';
          zone = -zone;
        } else {
          b += '+';
        }
        AppendInt(b, zone / 60, 2);
        AppendInt(b, zone % 60, 2);
        break;
      }
      case kFracSecond0:
      case kFracSecond9: AppendNano(b, nsec_, std); break;
      default: break;
    }
  }
  return b;
}

// Walks layout and value side by side: each round matches the literal text, then reads one element
// into its field, and the first failure ends the parse. Checks that need several fields, such as
// AM and PM, the day of the year and the length of the month, wait until after the loop, because a
// layout may name its elements in any order. The zone is resolved last.
Result<Time> Parse(std::string_view layout, std::string_view value) {
  // The loop shortens both views, and the error texts quote the full originals.
  const std::string_view alayout = layout, avalue = value;
  auto cannot = [&](std::string_view value_elem, std::string_view layout_elem) {
    return Fail("parsing time " + QuoteForTime(avalue) + " as " + QuoteForTime(alayout) +
                ": cannot parse " + QuoteForTime(value_elem) + " as " +
                QuoteForTime(layout_elem));
  };
  auto message = [&](std::string_view msg) {
    return Fail("parsing time " + QuoteForTime(avalue) + std::string(msg));
  };
  std::string range_err;
  bool am_set = false, pm_set = false;
  // -1 marks a month, day or day of the year that was not given, so that the checks after the loop
  // can tell it from a value read. A missing year or clock field is simply 0.
  int64_t year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool utc = false;
  int64_t zone_offset = -1;
  std::string_view zone_name;

  for (;;) {
    Chunk c = NextStdChunk(layout);
    // The element as spelled in the layout, for the error text; it has to be taken before layout
    // moves on to the suffix.
    std::string_view stdstr =
        layout.substr(c.prefix.size(), layout.size() - c.prefix.size() - c.suffix.size());
    if (!Skip(value, c.prefix)) return cannot(value, c.prefix);
    // The layout is used up, and its literal tail has been matched by Skip, so value must be empty
    // too.
    if (c.std == kNone) {
      if (!value.empty()) return message(": extra text: " + QuoteForTime(value));
      break;
    }
    layout = c.suffix;
    int std = c.std;
    bool ok = true;
    switch (std & kMask) {
      case kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y;
        if (!Atoi(value.substr(0, 2), y)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        // 69 to 99 fall in the 1900s and 0 to 68 in the 2000s: "69" is 1969, "68" is 2068.
        year = y >= 69 ? y + 1900 : y + 2000;  // Unix time starts Dec 31 1969 in some zones
        break;
      }
      case kLongYear:
        // The first character must be a digit because Atoi would accept a sign there, as in
        // "-123".
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), year);
        value.remove_prefix(4);
        break;
      case kMonth: {
        int i = -1;
        ok = Lookup(kShortMonthNames, value, i);
        month = i + 1;
        break;
      }
      case kLongMonth: {
        int i = -1;
        ok = Lookup(kLongMonthNames, value, i);
        month = i + 1;
        break;
      }
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, std == kZeroMonth, month);
        // ok is tested first because an unreadable number leaves month at 0, which would otherwise
        // be reported as out of range.
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      // The weekday has to be a known name, but it is not compared with the date.
      case kWeekDay: {
        int i = -1;
        ok = Lookup(kShortDayNames, value, i);
        break;
      }
      case kLongWeekDay: {
        int i = -1;
        ok = Lookup(kLongDayNames, value, i);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        // Accepts the padding that Format writes, so both " 5" and "5" are read.
        if (std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, std == kZeroDay, day);
        // Whether the day fits the month is checked once the month is known.
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // Up to two padding spaces, as in "  7".
        for (int i = 0; i < 2; ++i) {
          if (std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(value, std == kZeroYearDay, yday);
        break;
      case kStdHour:
        // One digit is enough here, although Format writes two.
        ok = GetNum(value, false, hour);
        // An unreadable hour is left at 0 and passes this check, so it is reported as unparsable
        // and not as out of range.
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, std == kZeroHour12, hour);
        // Both 0 and 12 are accepted on a 12-hour clock; AM and PM are applied after the loop.
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case kStdMinute:
      case kZeroMinute:
        ok = GetNum(value, std == kZeroMinute, min);
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case kStdSecond:
      case kZeroSecond: {
        ok = GetNum(value, std == kZeroSecond, sec);
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction right after the seconds is read even when the layout
        // has none, unless the layout's next element is the fraction. As in
        // Go, reading it clears a failure to read the seconds (".5" as "05").
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          // Looks ahead without consuming anything; a fraction element that comes next reads the
          // digits itself.
          int next = NextStdChunk(layout).std & kMask;
          if (next == kFracSecond0 || next == kFracSecond9) break;
          // Starts past the separator and the first digit, both checked above.
          size_t n = 2;
          while (n < value.size() && IsDigitAt(value, n)) ++n;
          ok = ParseNanoseconds(value, n, nsec, range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        // The case must be that of the layout: "PM" does not read "pm".
        bool upper = (std & kMask) == kPM;
        if (p == (upper ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (upper ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
        }
        break;
      }
      case kISO8601TZ:
      case kISO8601ColonTZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonSecondsTZ:
      case kNumTZ:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumSecondsTz:
      case kNumColonSecondsTZ: {
        // A "Z" is taken here by the three Z forms without seconds; the two with seconds go on to
        // need a sign and digits.
        if ((std == kISO8601TZ || std == kISO8601ShortTZ || std == kISO8601ColonTZ) &&
            !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // Each branch below checks the fixed width of its form and cuts out the parts; those a
        // form lacks become "00", so one formula serves them all. "+05:30" takes six bytes and
        // gives 05 and 30.
        std::string_view sign, hh, mm, ss = "00";
        if (std == kISO8601ColonTZ || std == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (std == kNumShortTZ || std == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00";
          value.remove_prefix(3);
        } else if (std == kISO8601ColonSecondsTZ || std == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2),
          ss = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (std == kISO8601SecondsTZ || std == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2),
          ss = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int64_t hr = 0, mi = 0, se = 0;
        ok = Atoi(hh, hr) && Atoi(mm, mi) && Atoi(ss, se);
        // In seconds east of UTC: 5 and 30 give (5 * 60 + 30) * 60 = 19800, negated below for a
        // minus sign.
        zone_offset = (hr * 60 + mi) * 60 + se;
        if (sign[0] == '-') {
          zone_offset = -zone_offset;
        } else if (sign[0] != '+') {
          ok = false;
        }
        break;
      }
      case kTZ: {
        // Tested before ParseTimeZone, which would return it as an ordinary three-letter name.
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = ParseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        // Just the name is kept; what offset it stands for is settled after the loop.
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // The separator and exactly as many digits as the layout shows; a shorter value fails,
        // unlike with the ".999" form below.
        size_t ndigit = 1 + DigitsLen(std);
        if (value.size() < ndigit) {
          ok = false;
          break;
        }
        ok = ParseNanoseconds(value, ndigit, nsec, range_err);
        value.remove_prefix(ndigit);
        break;
      }
      case kFracSecond9: {
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || value[1] < '0' || value[1] > '9') {
          break;  // the fraction is optional
        }
        // Counts up to nine digits after the separator. A tenth stays in value and has to match
        // what follows in the layout.
        size_t i = 0;
        while (i < 9 && i + 1 < value.size() && value[i + 1] >= '0' && value[i + 1] <= '9') ++i;
        ok = ParseNanoseconds(value, 1 + i, nsec, range_err);
        value.remove_prefix(1 + i);
        break;
      }
      default:
        break;
    }
    // Comes before the test of ok because a range error can be set while ok is still true, as for
    // month 13.
    if (!range_err.empty()) return message(": " + range_err + " out of range");
    if (!ok) return cannot(value, stdstr);
  }
  // 3 PM becomes 15 and 12 PM stays 12, while 12 AM becomes 0. This waits for the end of the loop
  // because the marker may stand before the hour.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }

  // A day of the year decides month and day; if those were given too, they must agree with it.
  if (yday >= 0) {
    int64_t d = 0, m = 0;
    if (IsLeap(year)) {
      // In a leap year day 60 is February 29, which the common-year table cannot express. Later
      // days move back by one to fit the table: 61 becomes 60, March 1.
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    // Checked after the shift, so 366 passes in a leap year as 365 and fails in a common one.
    if (yday < 1 || yday > 365) return message(": day-of-year out of range");
    if (m == 0) {
      // Dividing by 31 gives the right month or the one before it, so a single step corrects it.
      // Day 60 gives 59 / 31 + 1 = 2; 59 days lie before March, fewer than 60, so m becomes 3 and
      // d is 60 - 59 = 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    if (month >= 0 && month != m) return message(": day-of-year does not match month");
    month = m;
    if (day >= 0 && day != d) return message(": day-of-year does not match day");
    day = d;
  } else {
    // A month or day that the layout does not mention becomes the first.
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // month lies within 1 to 12 by now, as DaysIn needs for its table. Without a year the year is 0,
  // which counts as a leap year, so February 29 is accepted.
  if (day < 1 || day > DaysIn(static_cast<int>(month), year)) return message(": day out of range");

  // The checks above have brought the fields into ranges that fit an int, so the casts lose
  // nothing.
  auto date = [&](int offset, std::string_view name) {
    return Time::Date(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                      static_cast<int>(hour), static_cast<int>(min), static_cast<int>(sec),
                      static_cast<int>(nsec), offset, name);
  };
  // An explicit "Z" or "UTC" takes precedence over an offset or name read elsewhere in the value.
  if (utc) return date(0, "UTC");
  // The local zone counts as UTC: an offset of zero without a name, or a
  // name alone, is read as Go reads it with the local zone set to UTC.
  if (zone_offset != -1) {
    if (zone_offset == 0 && zone_name.empty()) return date(0, "UTC");
    return date(static_cast<int>(zone_offset), zone_name);
  }
  if (!zone_name.empty()) {
    int64_t offset = 0;
    // A name longer than "GMT" itself carries an hour that ParseTimeZone has already limited to
    // 23: "GMT+3" gives 10800 seconds. Other names keep offset 0.
    if (zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      Atoi(zone_name.substr(3), offset);
      offset *= 3600;
    }
    // As in Go, the clock reading is taken as UTC and only shown in the
    // named zone: 15:04 GMT+3 reads as 15:04 UTC, shown as 18:04+03:00.
    return date(0, "UTC").In(static_cast<int>(offset), zone_name);
  }
  // No zone was read, so the clock is taken as UTC.
  return date(0, "UTC");
}

}  // namespace mw::timeutil
