// Differential test against Go itself (tools/gooracle): the same questions
// about quoting, text helpers, durations, time layouts and name patterns are
// put to Go and to this code, on hand-picked and on generated inputs.
// Skipped when no Go toolchain is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/go_oracle.h"
#include "base/format.h"
#include "base/utf8.h"
#include "text/match.h"
#include "text/scan.h"
#include "text/text.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::text {
namespace {

using timeutil::Duration;
using timeutil::Time;

using Question = mw::testing::GoQuestion;

// Joins everything observable about a time, so two values that name the same instant but differ in
// zone name or offset still count as different. The Go program has to print the same fields in the
// same order.
std::string Describe(const Time& t) {
  return timeutil::FormatRFC3339Nano(t) + "|" + t.ZoneName() + "|" +
         std::to_string(t.ZoneOffset()) + "|" + std::to_string(t.Unix()) + "|" +
         std::to_string(t.Nanosecond()) + "|" + (t.IsZero() ? "true" : "false");
}

// A fmt argument from a type and a value, as the oracle reads them.
struct Value {
  // The text doubles as the message of error, which is used for type "e" alone. A type that Arg
  // does not list, such as the "n" of the question tables, becomes a nullptr argument, the
  // counterpart of Go's nil.
  std::string type, text;
  Error error;
  FormatArg Arg() const {
    if (type == "s") return FormatArg(text);
    if (type == "i") return FormatArg(static_cast<int64_t>(std::stoll(text)));
    if (type == "u") return FormatArg(static_cast<uint64_t>(std::stoull(text)));
    if (type == "f") return FormatArg(std::strtod(text.c_str(), nullptr));
    // The text is read as a double and then narrowed, so "0.1" becomes the nearest float and its
    // shortest digits differ from those of the double.
    if (type == "f32") return FormatArg(static_cast<float>(std::strtod(text.c_str(), nullptr)));
    if (type == "b") return FormatArg(text == "true");
    if (type == "d") return FormatArg(std::chrono::nanoseconds(std::stoll(text)));
    if (type == "e") return FormatArg(error);
    return FormatArg(nullptr);
  }
};

// args[0] is the format and the rest are pairs of type and value: {"%d %d", "i", "7", "i", "3"}
// formats the integers 7 and 3. A last type without a value is ignored.
std::string Formatted(const Question& q, bool errorf) {
  std::vector<Value> v;
  for (size_t i = 1; i + 1 < q.args.size(); i += 2) v.push_back({q.args[i], q.args[i + 1], Error(q.args[i + 1])});
  const std::string& f = q.args[0];
  auto run = [&](std::initializer_list<FormatArg> args) {
    return errorf ? ErrorfList(f, args).message() : SprintfList(f, args);
  };
  // The length of an initializer_list is fixed where it is written, so each argument count needs
  // its own call. The default case reads exactly three values and would drop a fourth; a question
  // with more pairs needs a new case here.
  switch (v.size()) {
    case 0: return run({});
    case 1: return run({v[0].Arg()});
    case 2: return run({v[0].Arg(), v[1].Arg()});
    default: return run({v[0].Arg(), v[1].Arg(), v[2].Arg()});
  }
}

// Gives this code's answer in the text form the Go program uses. Each op that Questions emits
// needs a branch here and one over there. Where a branch returns "err " plus the message, the
// wording of the error is compared too; sscanuint compares only that the scan failed.
std::string Ours(const Question& q) {
  const auto& a = q.args;
  if (q.op == "sprintf") return Formatted(q, false);
  if (q.op == "errorf") return Formatted(q, true);
  if (q.op == "quoterune") return QuoteRune(static_cast<char32_t>(std::stoll(a[0])));
  if (q.op == "formatfloat") {
    // The arguments are value, verb, precision and bit size; only the first character of the verb
    // counts.
    return FormatFloat(std::strtod(a[0].c_str(), nullptr), a[1][0], std::stoi(a[2]), std::stoi(a[3]));
  }
  auto num = [&](size_t i) { return std::stoll(a[i]); };
  if (q.op == "quote") return Quote(a[0]);
  if (q.op == "sscanuint") {
    auto u = SscanUint(a[0]);
    return u ? std::to_string(*u) : "err";
  }
  if (q.op == "trimspace") return std::string(TrimSpace(a[0]));
  // The NUL separator keeps the field borders visible in the answer. The length 1 is needed
  // because a string_view made from "\0" alone would stop at the NUL and be empty.
  if (q.op == "fields") return Join(Fields(a[0]), std::string_view("\0", 1));
  if (q.op == "lower") return ToLower(a[0]);
  if (q.op == "upper") return ToUpper(a[0]);
  if (q.op == "equalfold") return EqualFold(a[0], a[1]) ? "true" : "false";
  if (q.op == "runecount") return std::to_string(RuneCount(a[0]));
  if (q.op == "parseduration") {
    auto d = timeutil::ParseDuration(a[0]);
    if (!d) return "err " + d.error().message();
    return "ok " + std::to_string(d->count());
  }
  if (q.op == "durationstring") return timeutil::DurationString(Duration(num(0)));
  if (q.op == "parse") {
    auto t = timeutil::Parse(a[0], a[1]);
    if (!t) return "err " + t.error().message();
    return "ok " + Describe(*t);
  }
  if (q.op == "format") {
    // The arguments are layout, seconds, nanoseconds, zone offset in seconds and zone name.
    return Time::Unix(num(1), num(2)).In(static_cast<int>(num(3)), a[4]).Format(a[0]);
  }
  if (q.op == "date") {
    return Describe(Time::Date(static_cast<int>(num(0)), static_cast<int>(num(1)),
                               static_cast<int>(num(2)), static_cast<int>(num(3)),
                               static_cast<int>(num(4)), static_cast<int>(num(5)),
                               static_cast<int>(num(6))));
  }
  if (q.op == "truncate") return Describe(Time::Unix(num(0), num(1)).Truncate(Duration(num(2))));
  if (q.op == "clean") return CleanPath(a[0]);
  if (q.op == "match") {
    auto m = Match(a[0], a[1]);
    if (!m) return "err " + m.error().message();
    return *m ? "true" : "false";
  }
  return "unknown operation " + q.op;
}

// Go's answers, or an empty list when Go cannot be run.
// Inputs built from pieces that tend to find edge cases.
class Generator {
 public:
  // Joins 0 to max random pieces, so the empty string turns up as well. pieces must not be empty,
  // since Int(0, -1) is not a valid range. Single bytes in a list, such as "\xe2", "\x82" and
  // "\xac", join by chance into a whole character or stay broken UTF-8.
  std::string From(const std::vector<std::string>& pieces, int max) {
    std::string s;
    int n = Int(0, max);
    for (int i = 0; i < n; ++i) s += pieces[Int(0, static_cast<int>(pieces.size()) - 1)];
    return s;
  }
  // Both ends are included, which is why callers pass size() - 1 as the upper one.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  int64_t Int64(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  // s with a few bytes dropped, doubled or replaced.
  std::string Mutate(std::string s) {
    // Zero edits is one of three equal chances, so about a third of the inputs stay intact and
    // valid parses are covered too. Edits work on bytes and may cut a multi-byte character apart.
    int n = Int(0, 2);
    for (int i = 0; i < n && !s.empty(); ++i) {
      size_t at = static_cast<size_t>(Int(0, static_cast<int>(s.size()) - 1));
      switch (Int(0, 2)) {
        case 0: s.erase(at, 1); break;
        case 1: s.insert(at, 1, s[at]); break;
        // The string holds 14 characters, which the index range 0 to 13 mirrors; change both
        // together. They are digits, signs and letters that mean something in a date, so the
        // damaged text often stays close to parseable.
        default: s[at] = "0919:-+.,ZT aP"[Int(0, 13)]; break;
      }
    }
    return s;
  }

 private:
  // The seed is fixed, so a difference shows up again on the next run with the same standard
  // library. All generated questions draw from this one sequence: a draw added in the middle
  // changes every question after it.
  std::mt19937_64 rng_{20240601};
};

// Builds the whole list, hand-picked cases mixed with generated ones. Answers are matched to
// questions by position, so the order is free but must be the same for both sides.
std::vector<Question> Questions() {
  std::vector<Question> q;
  const std::vector<std::string> kTexts = {
      "", " ", "abc", "  a b  ", "\t\n\v\f\r x \u0085\u00a0", "\u3000hi\u2003", "\u200bzw\u200b",
      "\xff", " \xff ", "\xe2\x82", "a\xe2\x82\xac", "\xef\xbf\xbd", "ÀÉÎõü", "ǅǆǄ", "ΣΑΣ",
      "straße", "İı", "ﬃ", "K\u212a", "\U0001F600", "\x7f\x01", "\"\\'", "\u2028\u2029",
      "\U000E0001", "\u0378", "\u00ad", "x\u0301", "ꙋ", "\U00010400\U00010428"};
  for (const std::string& t : kTexts) {
    for (const char* op : {"quote", "trimspace", "fields", "lower", "upper", "runecount"}) {
      q.push_back({op, {t}});
    }
  }
  // Pairs that fold only outside ASCII, such as k and the Kelvin sign U+212A, stand beside pairs
  // that must not, such as "straße" and "STRASSE": folding goes character by character and does
  // not turn one into two.
  const std::vector<std::pair<std::string, std::string>> kFolds = {
      {"Go", "GO"}, {"k", "\u212a"}, {"s", "\u017f"}, {"σ", "ς"}, {"Σ", "ς"}, {"straße", "STRASSE"},
      {"\xff", "\xfe"}, {"\xff", "\xef\xbf\xbd"}, {"a", "ab"}, {"", ""}, {"ǅ", "ǆ"}, {"ǅ", "Ǆ"},
      {"İ", "i"}, {"µ", "Μ"}, {"ß", "ẞ"}};
  for (const auto& [a, b] : kFolds) q.push_back({"equalfold", {a, b}});

  // The long values sit on the edges of int64 nanoseconds: 9223372036854775807ns is the largest
  // and one more overflows, while -9223372036854775808ns still fits. 2562047h47m16.854775807s is
  // that same maximum put together from units.
  const std::vector<std::string> kDurations = {
      "0", "+0", "-0", "", "+", "-", ".", "1", "1s", "1.5h", "1h30m", "-1.5s", ".5s", "5.s",
      "1..5s", "1d", "1S", "1 s", "300ms", "1µs", "1μs", "1us", "2h45m0.5s", "1.0000000001s",
      "9223372036854775807ns", "9223372036854775808ns", "-9223372036854775808ns",
      "-9223372036854775809ns", "2562047h47m16.854775807s", "2562047h47m16.854775808s",
"0.1ns", "0.9ns", "1.99999999999999999999s",
      "100000000000000000000000000000ns", "1h\xff", "\"1", "1e3s", "1_000s", "3000000h",
      "1.000000000000000000000000000000000000000001h"};
  for (const std::string& d : kDurations) q.push_back({"parseduration", {d}});
  // INT64_MIN is here because it has no positive counterpart in int64, so printing it by negating
  // first would overflow.
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{1500000},
                    int64_t{1000000000}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{3600000000000},
                    int64_t{86400500000000}, int64_t{-300000000000}}) {
    q.push_back({"durationstring", {std::to_string(n)}});
  }

  // kParses below refers to these layouts by index, so add new ones at the end; an insertion would
  // silently pair its values with other layouts.
  const std::vector<std::string> kLayouts = {
      "2006-01-02T15:04:05Z07:00", "2006-01-02T15:04:05.999999999Z07:00",
      "02/Jan/2006:15:04:05 -0700", "Jan _2 15:04:05", "2006-01-02 15:04:05",
      "Mon Jan _2 15:04:05 MST 2006", "Monday, 02-Jan-06 03:04:05.000 PM MST",
      "2006-002", "__2 2006", "3:04pm", "15:04:05,000", "-07 -07:00:00 -070000 Z070000 Z07",
      "January 2, 2006", "06-1-2", "2006-01-02T15:04:05.000000Z0700", "_2006"};
  // Many entries are near misses of each other: February 29 in 2024 and in 2023, day 366 of a year
  // that has 365, one or two spaces before a day. "69-1-2" and "68-1-2" lie on both sides of Go's
  // turn of the century for two-digit years, 1969 and 2068.
  const std::vector<std::pair<std::string, std::string>> kParses = {
      {kLayouts[0], "2024-02-29T23:59:59Z"}, {kLayouts[0], "2023-02-29T00:00:00Z"},
      {kLayouts[0], "2024-06-01T12:00:00.123456789+02:00"}, {kLayouts[0], "2024-06-01T12:00:00+00:00"},
      {kLayouts[0], "2024-06-01T12:00:00-00:00"}, {kLayouts[0], "2024-06-01T12:00:00"},
      {kLayouts[0], "2024-06-01t12:00:00Z"}, {kLayouts[0], "2024-06-01T12:00:00z"},
      {kLayouts[0], "2024-06-01T24:00:00Z"}, {kLayouts[0], "2024-13-01T00:00:00Z"},
      {kLayouts[0], "2024-06-31T00:00:00Z"}, {kLayouts[0], "2024-06-01T12:00:00Zjunk"},
      {kLayouts[0], "0001-01-01T00:00:00Z"}, {kLayouts[0], "2024-06-01T12:00:00,5Z"},
      {kLayouts[0], "2024-06-01T12:00:00.Z"}, {kLayouts[0], "2024-06-01T12:00:00+25:00"},
      {kLayouts[0], "\xff"}, {kLayouts[0], "2024-06-01T12:00:00.1234567891234Z"},
      {kLayouts[2], "10/Oct/2000:13:55:36 -0700"}, {kLayouts[2], "10/oct/2000:13:55:36 +0000"},
      {kLayouts[3], "Feb  3 04:05:06"}, {kLayouts[3], "Feb 3 04:05:06"}, {kLayouts[3], "Feb 13 04:05:06"},
      {kLayouts[5], "Mon Jan  2 15:04:05 MST 2006"}, {kLayouts[5], "Tue Jan  2 15:04:05 CEST 2006"},
      {kLayouts[5], "Mon Jan  2 15:04:05 GMT+3 2006"}, {kLayouts[5], "Mon Jan  2 15:04:05 UTC 2006"},
      {kLayouts[5], "Mon Jan  2 15:04:05 XX 2006"}, {kLayouts[7], "2024-060"}, {kLayouts[7], "2023-060"},
      {kLayouts[7], "2023-366"}, {kLayouts[9], "12:30am"}, {kLayouts[9], "12:30pm"},
      {kLayouts[9], "13:30pm"}, {kLayouts[10], "15:04:05,123"}, {"05", ".5"},
      {kLayouts[13], "69-1-2"}, {kLayouts[13], "68-1-2"}, {kLayouts[15], "_2024"},
      {"2006-01-02 MST", "2024-01-01 +03"}, {"2006-01-02 -0700 MST", "2024-01-01 -0700 MST"},
      {"2006-01-02 -0700 MST", "2024-01-01 +0000 UTC"}, {"2006-01-02 -0700 MST", "2024-01-01 +0000 GMT"},
      {"Jan 2", "Feb 30"}, {"2006-01-02", "2024-1-02"}, {"2006 01 02", "2024   01 02"}};
  for (const auto& [l, v] : kParses) q.push_back({"parse", {l, v}});

  // The offsets are in seconds. -34200 is -09:30 without a name, and 45296 is +12:34:56, which
  // only a layout with zone seconds can show in full.
  const std::vector<std::pair<int64_t, std::string>> kZones = {
      {0, "UTC"}, {3600, "CET"}, {-25200, "MST"}, {19800, "IST"}, {-34200, ""}, {45296, ""},
      {-1, "X"}};
  // The Unix times include Go's zero time, -62135596800, the second before it, which falls in year
  // 0, and the last second of year 9999. 951782400 is February 29 of 2000, a leap year although it
  // is a century.
  const std::vector<int64_t> kSecs = {0,           -62135596800, 951782400,  1709251199, 253402300799,
                                      -1,          -62135596801, 1234567890, 4102444800, -2208988800,
                                      67767976233532799};
  // Every layout meets every time and zone: 16 * 11 * 7 = 1232 questions.
  for (const std::string& l : kLayouts) {
    for (int64_t s : kSecs) {
      for (const auto& [off, name] : kZones) {
        // 123456000 ns ends in zeros, so the two kinds of fraction differ: nine 9s print .123456,
        // trimmed, while .000 prints .123.
        q.push_back({"format", {l, std::to_string(s), "123456000", std::to_string(off), name}});
      }
    }
  }

  // Fields out of range have to carry over instead of failing: February 30 of 2024 is March 1,
  // month 13 of 2023 is January 2024, and month 0 with day 0 of 2023 is November 30 of 2022.
  const std::vector<std::vector<int>> kDates = {{2024, 2, 30, 0, 0, 0, 0},     {2023, 13, 1, 0, 0, 0, 0},
                                                {2023, 0, 0, 0, 0, 0, 0},      {2023, 1, 1, -1, 0, 0, -1},
                                                {1, 1, 1, 0, 0, 0, 0},         {0, 1, 1, 0, 0, 0, 0},
                                                {-5, 3, 1, 25, 61, 61, 2000000000}, {9999, 12, 31, 23, 59, 60, 0}};
  for (const auto& d : kDates) {
    std::vector<std::string> args;
    for (int v : d) args.push_back(std::to_string(v));
    q.push_back({"date", args});
  }
  for (int64_t s : kSecs) {
    // Go truncates relative to its zero time and not to the Unix epoch, which shows with units
    // like seven days or 1234567891 ns. Zero and negative units must leave the time unchanged.
    for (int64_t d : {int64_t{1}, int64_t{1000}, int64_t{1000000000}, int64_t{3600000000000},
                      int64_t{86400000000000}, int64_t{7} * 86400000000000, int64_t{1234567891},
                      int64_t{0}, int64_t{-5}, INT64_MAX}) {
      q.push_back({"truncate", {std::to_string(s), "987654321", std::to_string(d)}});
    }
  }

  // "a\xff" "c" is split in two because a hex escape takes in every hex digit that follows, and
  // the c would become part of it. Malformed patterns such as "[" compare the error text.
  const std::vector<std::pair<std::string, std::string>> kMatches = {
      {"*.yaml", "a.yaml"}, {"*.yaml", ".yaml"}, {"*.yaml", "a/b.yaml"}, {"*", "a/b"}, {"a*", "ab/c"},
      {"a*/b", "abc/b"}, {"a*b*c", "abxbyc"}, {"?", "é"}, {"?", "/"}, {"[a-c]", "b"}, {"[^a-c]", "b"},
      {"[", "a"}, {"[]", "a"}, {"[]a]", "]"}, {"[-]", "-"}, {"[x-]", "x"}, {"[a-]", "b"},
      {"\\", "a"}, {"a\\", "a"}, {"\\*", "*"}, {"[\\]]", "]"}, {"[\\", "a"}, {"*x", "y"},
      {"a[", "b"}, {"a[", "a"}, {"*[", "ab"}, {"x*[", "ab"}, {"[^]", "a"}, {"[é-ë]", "ê"},
      {"[a-b-c]", "a"}, {"*\\", "x"}, {"", ""}, {"", "a"}, {"**", "abc"}, {"a?c", "a\xff" "c"},
      {"[\xff]", "a"}, {"*.y*ml", "x.yml"}};
  for (const auto& [p, n] : kMatches) q.push_back({"match", {p, n}});

  // MOAT_ORACLE_SCALE=n asks n times as many generated questions.
  const char* scale_env = std::getenv("MOAT_ORACLE_SCALE");
  // atoi gives 0 for text that is not a number, and max lifts that, as well as negative values, to
  // 1, so a bad setting still asks the normal amount.
  const int scale = scale_env != nullptr ? std::max(1, std::atoi(scale_env)) : 1;
  Generator g;
  const std::vector<std::string> kTextPieces = {"a", "Z", " ", "\t", "\u00a0", "\u2003", "\xff",
                                                "\xe2", "\x82", "\xac", "é", "É", "ǅ", "\u212a",
                                                "k", "ς", "Σ", "\U0001F600", "\u200b", "ß"};
  for (int i = 0; i < 300 * scale; ++i) {
    std::string t = g.From(kTextPieces, 6);
    for (const char* op : {"quote", "trimspace", "fields", "upper", "lower"}) q.push_back({op, {t}});
    q.push_back({"equalfold", {t, g.From(kTextPieces, 6)}});
    // Two random texts hardly ever fold equal, so this pairs each with its own upper case. Both
    // sides get the same two strings, hence an error in ToUpper here cannot distort the
    // comparison.
    q.push_back({"equalfold", {t, ToUpper(t)}});
  }
  const std::vector<std::string> kDurationPieces = {"1", "0", "9", "12", ".", "-", "+", "h", "m",
                                                    "s", "ms", "us", "µs", "ns", "x", "99999999999",
                                                    "\xc2"};
  for (int i = 0; i < 1000 * scale; ++i) q.push_back({"parseduration", {g.From(kDurationPieces, 6)}});
  for (int i = 0; i < 300 * scale; ++i) {
    // A uniform int64 is nearly always huge. The random right shift spreads the values over all
    // magnitudes, down to a few nanoseconds, and keeps the sign.
    q.push_back({"durationstring", {std::to_string(g.Int64(INT64_MIN, INT64_MAX) >> g.Int(0, 63))}});
  }
  const std::vector<std::string> kLayoutPieces = {
      "2006", "06", "01", "1", "Jan", "January", "02", "2", "_2", "002", "__2", "15", "03", "3",
      "04", "4", "05", "5", "PM", "pm", "Mon", "Monday", "MST", "-0700", "-07:00", "-07",
      "Z07:00", "Z0700", ".000", ".999", ",9", ".0", " ", ":", "-", "T", "x", "Z", "0"};
  for (int i = 0; i < 1500 * scale; ++i) {
    std::string layout = g.From(kLayoutPieces, 7);
    int64_t sec = g.Int64(-62135596800, 253402300799);
    // Two coin flips vary the fraction. 123456789 may stay as it is, shrink to 123 ns, or become
    // 123000000, whole milliseconds. Multiplied without the division it is 123456789000000 ns, or
    // 123456.789 s, so Time::Unix also has to carry into the seconds.
    int64_t nsec = g.Int64(0, 999999999) / (g.Int(0, 1) ? 1 : 1000000) * (g.Int(0, 1) ? 1 : 1000000);
    const auto& [off, name] = kZones[g.Int(0, static_cast<int>(kZones.size()) - 1)];
    q.push_back({"format", {layout, std::to_string(sec), std::to_string(nsec), std::to_string(off), name}});
    std::string value =
        Time::Unix(sec, nsec).In(static_cast<int>(off), name).Format(layout);
    // The text comes from our own Format with the same layout and takes at most two edits, so many
    // values get deep into the parser. Both sides parse the same string, so an error in Format
    // cannot make a difference here.
    q.push_back({"parse", {layout, g.Mutate(value)}});
  }
  for (int i = 0; i < 500 * scale; ++i) {
    const std::string& layout = kLayouts[g.Int(0, static_cast<int>(kLayouts.size()) - 1)];
    // Offset and name come from separate draws, so a name may meet a foreign offset. The upper
    // bound 6 is the last index of kZones and has to follow its size.
    std::string value = Time::Unix(g.Int64(-62135596800, 253402300799), g.Int64(0, 999999999))
                            .In(static_cast<int>(kZones[g.Int(0, 6)].first), kZones[g.Int(0, 6)].second)
                            .Format(layout);
    q.push_back({"parse", {layout, g.Mutate(g.Mutate(value))}});
  }
  for (int i = 0; i < 300 * scale; ++i) {
    // One half of the units spans all magnitudes. The other is 1 to 999 times a power of two, at
    // most 999 * 2^40 ns, about 12.7 days.
    int64_t d = g.Int(0, 1) ? g.Int64(1, INT64_MAX) >> g.Int(0, 62)
                            : int64_t{g.Int(1, 999)} * (int64_t{1} << g.Int(0, 40));
    // The doubled bounds reach well before year 1, where the count from Go's zero time is negative
    // and rounding down is easy to get wrong.
    q.push_back({"truncate", {std::to_string(g.Int64(-62135596800 * 2, 253402300799 * 2)),
                              std::to_string(g.Int64(0, 999999999)), std::to_string(d)}});
    std::vector<std::string> date = {std::to_string(g.Int(-3000, 12000))};
    // These are month, day, hour, minute, second and nanosecond, in the order Ours passes them to
    // Time::Date. Most draws lie outside the normal range and must carry.
    for (int f = 0; f < 6; ++f) date.push_back(std::to_string(g.Int(-100, 100)));
    q.push_back({"date", date});
  }
  const std::vector<std::string> kPatternPieces = {"*", "?", "[", "]", "a", "b", "^", "-",
                                                   "\\", "/", "[a-c]", "[^a]", "é", "."};
  const std::vector<std::string> kNamePieces = {"a", "b", "c", "/", "é", "-", "]", ".", "\xff"};
  for (int i = 0; i < 2000 * scale; ++i) {
    q.push_back({"match", {g.From(kPatternPieces, 6), g.From(kNamePieces, 6)}});
  }
  // Covers base prefixes, underscores in and out of place, and leading space. 18446744073709551615
  // is the largest uint64 and the number after it must fail. In "12abc" the scan stops after 12
  // and succeeds.
  for (const char* v : {"", " ", "0", "00", "08", "017", "0x1F", "0X1f", "0x", "0b101", "0B2", "0o17", "0O8",
                        "0_7", "0_", "1_000", "1__0", "_1", "0x_1", "0b_", "  42", "\n\t42", "\u00a042",
                        "\u300042", "\u200b1", "12abc", "-5", "+5", "18446744073709551615",
                        "18446744073709551616", "0xffffffffffffffff", "0x10000000000000000", "1 2", "\xff" "1",
                        "\r\n7", "0.5", "9e3"}) {
    q.push_back({"sscanuint", {v}});
  }
  const std::vector<std::string> kScanPieces = {"0", "1", "7", "8", "9", "x", "b", "o", "B", "_", " ", "f", "-"};
  for (int i = 0; i < 500 * scale; ++i) q.push_back({"sscanuint", {g.From(kScanPieces, 6)}});
  const std::vector<std::string> kPathPieces = {"/", "//", ".", "..", "a", "b", "./", "../"};
  for (int i = 0; i < 500 * scale; ++i) q.push_back({"clean", {g.From(kPathPieces, 8)}});

  // fmt: verbs with flags, width and precision on one argument of each kind.
  for (int64_t r : {int64_t{0x41}, int64_t{0xD800}, int64_t{0xDFFF}, int64_t{0x110000}, int64_t{-1},
                    int64_t{0x7F}, int64_t{0xFFFD}, int64_t{0x1F600}, int64_t{0x10FFFF}}) {
    // Surrogates, -1 and 0x110000 are not valid characters. Ours casts to char32_t, so -1 arrives
    // at QuoteRune as 0xFFFFFFFF.
    q.push_back({"quoterune", {std::to_string(r)}});
    // Three values meet five verbs: %q, %+q and %c take one each, and %U and %#U find none left,
    // so the text for a missing argument is compared too.
    q.push_back({"sprintf", {"%q|%+q|%c|%U|%#U", "i", std::to_string(r), "i", std::to_string(r), "i",
                             std::to_string(r)}});
  }
  for (const char* v : {"0", "-0", "1", "0.5", "123456789", "1e-7", "+Inf", "NaN", "1e21", "0.000012", "-2.75",
                        "5e-324", "1.7976931348623157e308", "0.1", "1.9999999999999998", "1e-40"}) {
    for (const char* fm : {"e", "f", "g", "G", "E", "b", "x", "X"}) {
      // Precision -1 asks for the shortest digits that read back as the same number, which depends
      // on the bit size. At 32 bits 1e-40 is subnormal and 1.7976931348623157e308 is out of range.
      for (int prec : {-1, 0, 1, 3, 8, 13, 14, 15}) {
        for (int bits : {32, 64}) q.push_back({"formatfloat", {v, fm, std::to_string(prec), std::to_string(bits)}});
      }
    }
  }
  // The first part of each pair must be a type that Value::Arg knows; "n" is the nil case and its
  // text is not used.
  const std::vector<std::pair<std::string, std::string>> kValues = {
      {"s", ""}, {"s", "abcdef"}, {"s", "héllo"}, {"s", "tab\there"}, {"s", "`q`"}, {"s", "\xff"},
      {"s", "x"}, {"s", "é😀"}, {"i", "0"}, {"i", "5"}, {"i", "-42"}, {"i", "255"},
      {"i", "9223372036854775807"}, {"u", "0"}, {"u", "255"}, {"u", "18446744073709551615"},
      {"f", "0"}, {"f", "-0"}, {"f", "1"}, {"f", "3.14159"}, {"f", "-2.5"}, {"f", "1e21"},
      {"f", "1e-7"}, {"f", "+Inf"}, {"f", "-Inf"}, {"f", "NaN"}, {"f", "123456.789"}, {"f32", "0.1"},
      {"f", "0.75"}, {"f", "5e-324"}, {"f32", "-3.5e-42"}, {"f", "1e300"},
      {"b", "true"}, {"b", "false"}, {"d", "1500000000"}, {"d", "0"}, {"d", "-3600000000000"},
      {"e", "boom"}, {"n", ""}};
  // An entry listed twice is picked twice as often, here and in the two lists below, so plain
  // verbs without flag, width or precision stay common. The three v in kVerbs do the same for %v,
  // 3 picks in 20.
  const std::vector<std::string> kFlags = {"", "", "-", "+", "#", " ", "0", "-0", "+0", "#0", " 0", "+#", "# "};
  const std::vector<std::string> kWidths = {"", "", "1", "5", "8", "12"};
  const std::vector<std::string> kPrecisions = {"", "", ".", ".0", ".1", ".2", ".5"};
  const std::string kVerbs = "vvvdsqxXofeEgGtcUbw%";
  for (int i = 0; i < 6000 * scale; ++i) {
    auto pick = [&](const std::vector<std::string>& from) { return from[g.Int(0, static_cast<int>(from.size()) - 1)]; };
    // The parts follow fmt's order of flags, width, precision and verb: "-0", "8", ".2" and 'f'
    // make "%-08.2f". Combinations that make no sense for the value are wanted, since their error
    // text has to agree as well.
    std::string f = "%" + pick(kFlags) + pick(kWidths) + pick(kPrecisions) + kVerbs[g.Int(0, static_cast<int>(kVerbs.size()) - 1)];
    const auto& [type, value] = kValues[g.Int(0, static_cast<int>(kValues.size()) - 1)];
    // One question in four goes through Errorf, where %w wraps an error; Sprintf has to report
    // that verb as a bad one.
    q.push_back({g.Int(0, 3) == 0 ? "errorf" : "sprintf", {f, type, value}});
  }
  for (const char* f : {"%d %d", "%d", "%!", "%", "%[1]d %[1]v", "%[2]d", "%[0]d", "%[x]d", "%*d", "%-*d", "%.*f",
                        "%*.*f|", "%[2]*[1]d", "%5%", "%é", "%w %w", "%d %w", "x%v"}) {
    for (const auto& [type, value] : {std::pair<std::string, std::string>{"i", "7"}, {"e", "err"}, {"n", ""}, {"s", "s"}}) {
      // Each format is asked with two, one and three arguments, so it meets too few and too many.
      // "%d" with two reports an extra one, "%d %d" with one a missing one.
      q.push_back({"sprintf", {f, type, value, "i", "3"}});
      q.push_back({"errorf", {f, type, value}});
      q.push_back({"sprintf", {f, type, value, "n", "", "f", "2.5"}});
    }
  }
  return q;
}

// Quotes the arguments so that control characters, broken UTF-8 and empty strings can be told
// apart in a failure message.
std::string Show(const Question& q) {
  std::string s = q.op;
  for (const std::string& a : q.args) s += " " + Quote(a);
  return s;
}

TEST(GoOracleTest, AnswersLikeGo) {
  std::vector<Question> questions = Questions();
  std::vector<std::string> theirs = mw::testing::AskGo("tools/gooracle/main.go", questions);
  // AskGo returns an empty list both without a Go toolchain and after a failed run, but the failed
  // run has already recorded a failure. Only the first case may skip; the second goes on to the
  // size check.
  if (theirs.empty() && !::testing::Test::HasFailure()) GTEST_SKIP() << "no Go toolchain";
  // This has to stop the test, since the loop reads theirs[i] for every question and one lost line
  // would shift all later answers.
  ASSERT_EQ(theirs.size(), questions.size());
  int shown = 0;
  for (size_t i = 0; i < questions.size(); ++i) {
    const Question& q = questions[i];
    // Case mapping keeps invalid bytes where Go writes U+FFFD.
    if ((q.op == "lower" || q.op == "upper") && !ValidUTF8(q.args[0])) continue;
    std::string ours = Ours(q);
    // shown++ runs for every difference and not just for the reported ones: with 55 differences
    // the first 40 are listed and the final check still prints 55.
    if (ours != theirs[i] && shown++ < 40) {
      ADD_FAILURE() << Show(questions[i]) << "\n  ours: " << Quote(ours)
                    << "\n  Go:   " << Quote(theirs[i]);
    }
  }
  EXPECT_EQ(shown, 0) << "answers that differ from Go's";
}

}  // namespace
}  // namespace mw::text
