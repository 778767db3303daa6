// The scalar syntaxes: accepted forms with their canonical text, refusals
// with their exact messages, and the reading hooks' node kinds.
#include "agent/config/scalars.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "yaml/decode.h"
#include "yaml/parse.h"

namespace mw::agent::config {
namespace {

using namespace std::chrono_literals;

// Decodes `yaml` (a document whose top key is "v") into a record holding
// one T; the status is what the hook and the reader gave.
template <class T>
struct Holder {
  // Value-initialised, so a document with an empty v leaves the type's zero value here rather than
  // garbage.
  T v{};
  // A second key behind v. The list test reads it to prove that decoding went on after v had a
  // problem.
  std::string after;
  static void YAMLFields(yaml::Fields<Holder>& f) {
    f.Add("v", &Holder::v);
    f.Add("after", &Holder::after);
  }
};

// Parses the text and decodes it into a fresh Holder, then copies v out even when decoding failed.
// Since the Holder is new each time, whatever out held before the call is overwritten, not merged.
// Only a parse error returns early and leaves out as it was.
template <class T>
Status DecodeInto(std::string_view text, T& out) {
  auto doc = yaml::Parse(text);
  if (!doc) return Fail(doc.error());
  Holder<T> h;
  Status s = yaml::DecodeStrict(**doc, h);
  out = h.v;
  return s;
}

// Gives "" when the text was accepted, so comparing with a non-empty message also fails if a
// refusal has turned into a success. Parse errors come back through the same Status and would show
// up as an unexpected message.
template <class T>
std::string ErrorOf(std::string_view text) {
  T out{};
  Status s = DecodeInto(text, out);
  return s ? "" : s.error().message();
}

// The want column is compared in nanoseconds and the text column is the canonical form. 24h is a
// whole day and becomes 1d, while 36h is not and stays in hours; 86400.5s has a fraction and so
// keeps Go's notation. 106751d is the largest whole number of days that fits: 64 signed bits of
// nanoseconds hold about 106751.99 days.
TEST(Duration, AcceptedFormsAndCanonicalText) {
  struct Case {
    std::string in;
    timeutil::Duration want;
    std::string text;
  } cases[] = {
      {"30s", 30s, "30s"},
      {"10m", 10min, "10m"},
      {"90m", 90min, "1h30m"},
      {"1h30m", 90min, "1h30m"},
      {"2h", 2h, "2h"},
      {"24h", 24h, "1d"},
      {"36h", 36h, "36h"},
      {"25h", 25h, "25h"},
      {"125s", 125s, "2m5s"},
      {"1h0m5s", 3605s, "1h5s"},
      {"30d", 30 * 24h, "30d"},
      {"1w", 7 * 24h, "7d"},
      {"4w", 28 * 24h, "28d"},
      {"1.5s", 1500ms, "1.5s"},
      {"300ms", 300ms, "300ms"},
      {"86400.5s", 86400s + 500ms, "24h0m0.5s"},
      {"106751d", 106751 * 24h, "106751d"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
    EXPECT_EQ(FormatDuration(*d), c.text) << c.in;
    // The canonical text reads back to the same value.
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->count(), c.want.count()) << c.text;
  }
}

// Two messages are pinned. Digits followed by d or w have the right shape, so a zero or
// overflowing count gets the short one: 106752d is 9223372800 seconds, just above the 9223372036
// that fit. Everything else is tried in Go's notation and gets the hint; that includes 1d12h,
// which does not end in d or w, and a bare "d", which has no count.
TEST(Duration, Refusals) {
  struct Case {
    std::string in, msg;
  } cases[] = {
      {"0d", R"(invalid duration "0d")"},
      {"0w", R"(invalid duration "0w")"},
      {"99999999999999999999d", R"(invalid duration "99999999999999999999d")"},
      {"106752d", R"(invalid duration "106752d")"},
      {"0s", R"(invalid duration "0s" (write 30s, 10m, 2h, 30d or 4w))"},
      {"0", R"(invalid duration "0" (write 30s, 10m, 2h, 30d or 4w))"},
      {"-5m", R"(invalid duration "-5m" (write 30s, 10m, 2h, 30d or 4w))"},
      {"1d12h", R"(invalid duration "1d12h" (write 30s, 10m, 2h, 30d or 4w))"},
      {"30D", R"(invalid duration "30D" (write 30s, 10m, 2h, 30d or 4w))"},
      {" 5m", R"(invalid duration " 5m" (write 30s, 10m, 2h, 30d or 4w))"},
      {"", R"(invalid duration "" (write 30s, 10m, 2h, 30d or 4w))"},
      {"d", R"(invalid duration "d" (write 30s, 10m, 2h, 30d or 4w))"},
  };
  // The ASSERT ends the test when a text is accepted, so error() is read only from a result that
  // holds one.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.msg);
  }
}

// These go to FormatDuration directly because ParseDuration refuses zero and negative values. Go's
// notation keeps a trailing zero part ("-5m0s"), whereas a positive whole number of seconds drops
// it ("1h"). The half second in 61min + 500ms switches the whole text to Go's notation.
TEST(Duration, FormatOfZeroNegativeAndFractions) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(-5min), "-5m0s");
  EXPECT_EQ(FormatDuration(1h), "1h");
  EXPECT_EQ(FormatDuration(61min + 500ms), "1h1m0.5s");
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
}

// Covers the YAML side: which node kinds each hook takes and which line its messages name.
TEST(Duration, Hooks) {
  Duration d;
  ASSERT_TRUE(DecodeInto("v: 10m", d));
  EXPECT_EQ(d, 10min);
  // Any scalar is text: a number without a unit is refused as a duration.
  EXPECT_EQ(ErrorOf<Duration>("v: 10"), R"(line 1: invalid duration "10" (write 30s, 10m, 2h, 30d or 4w))");
  EXPECT_EQ(ErrorOf<Duration>("v: [1m]"), R"(line 1: a duration is a string like "10m" or "30d")");
  // No value leaves the field as it was.
  ASSERT_TRUE(DecodeInto("v:\n", d));
  // d held ten minutes from the first decode and is zero now because DecodeInto copies back the
  // untouched v of a new Holder.
  EXPECT_EQ(d.count(), 0);

  Durations ds;
  ASSERT_TRUE(DecodeInto("v: [10m, 1h, 1d]", ds));
  ASSERT_EQ(ds.size(), 3u);
  EXPECT_EQ(ds[2], 24h);
  // A lone scalar becomes a ladder with one step.
  ASSERT_TRUE(DecodeInto("v: 24h", ds));
  EXPECT_EQ(ds, (Durations{Duration(24h)}));
  // An empty list is accepted for durations, unlike thresholds, where the hook refuses it.
  ASSERT_TRUE(DecodeInto("v: []", ds));
  EXPECT_TRUE(ds.empty());
  EXPECT_EQ(ErrorOf<Durations>("v:\n  - 10m\n  - 0s\n"),
            R"(line 3: invalid duration "0s" (write 30s, 10m, 2h, 30d or 4w))");
  EXPECT_EQ(ErrorOf<Durations>("v: {a: 1}"),
            "line 1: durations is one duration (24h) or a list (the ladder: [10m, 1h, 24h])");

  RenewSpan r;
  ASSERT_TRUE(DecodeInto("v: never", r));
  EXPECT_TRUE(r.Never);
  r = {};
  // The quotes make this a string whatever the reader does with a bare off, which YAML 1.1 counts
  // as a boolean.
  ASSERT_TRUE(DecodeInto("v: 'off'", r));
  EXPECT_TRUE(r.Never);
  r = {};
  ASSERT_TRUE(DecodeInto("v: 12h", r));
  EXPECT_FALSE(r.Never);
  EXPECT_EQ(r.Every, 12h);
  // A word other than never and off falls through to the duration parser, so the message is about
  // durations.
  EXPECT_EQ(ErrorOf<RenewSpan>("v: sometimes"),
            R"(line 1: invalid duration "sometimes" (write 30s, 10m, 2h, 30d or 4w))");
}

// Both halves are trimmed around the slash before they are read, which matters because
// ParseDuration itself refuses " 10m". The window is written in its canonical form, so 3/60s comes
// back as 3/1m and 2/1w as 2/7d.
TEST(Threshold, ParseAndText) {
  struct Case {
    std::string in;
    int64_t points;
    timeutil::Duration window;
    std::string text;
  } cases[] = {
      {"5/10m", 5, 10min, "5/10m"},
      {" 5 / 10m ", 5, 10min, "5/10m"},
      {"3/60s", 3, 1min, "3/1m"},
      {"10/30d", 10, 30 * 24h, "10/30d"},
      {"2/1w", 2, 7 * 24h, "2/7d"},
  };
  for (const auto& c : cases) {
    auto t = ParseThreshold(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(t->Points, c.points);
    EXPECT_EQ(t->Window, c.window);
    EXPECT_EQ(t->String(), c.text);
    auto back = ParseThreshold(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *t);
  }
  // The text of the zero value is for display only: reading it back would fail, since the count
  // must be at least 1.
  EXPECT_EQ(Threshold{}.String(), "0/0s");

  struct Bad {
    std::string in, msg;
  } bad[] = {
      {"5", R"(invalid threshold "5" (write e.g. 5/10m: five points within ten minutes))"},
      {"0/10m", R"(invalid threshold "0/10m": the count before the slash is a whole number of at least 1)"},
      {"x/10m", R"(invalid threshold "x/10m": the count before the slash is a whole number of at least 1)"},
      {"5/10", R"(invalid threshold "5/10": invalid duration "10" (write 30s, 10m, 2h, 30d or 4w))"},
      {"5/0d", R"(invalid threshold "5/0d": invalid duration "0d")"},
  };
  // Each half has its own message. A text without a slash gets the example, a bad count gets the
  // rule for counts, and a bad window carries the duration parser's message after the quoted whole
  // text.
  for (const auto& b : bad) {
    auto t = ParseThreshold(b.in);
    ASSERT_FALSE(t) << b.in;
    EXPECT_EQ(t.error().message(), b.msg);
  }
}

TEST(Threshold, Hooks) {
  Thresholds ts;
  // One scalar fills Any with a single threshold, so callers see a list in both spellings.
  ASSERT_TRUE(DecodeInto("v: 5/10m", ts));
  ASSERT_EQ(ts.Any.size(), 1u);
  EXPECT_EQ(ts.Any[0].String(), "5/10m");
  ASSERT_TRUE(DecodeInto("v: [5/10m, 20/1h]", ts));
  ASSERT_EQ(ts.Any.size(), 2u);
  EXPECT_EQ(ts.Any[1].String(), "20/1h");
  // No value: no thresholds, and no hook error.
  ts = {};
  ASSERT_TRUE(DecodeInto("v:\nafter: x\n", ts));
  EXPECT_TRUE(ts.IsZero());

  // A written but empty list is an error, although a key without a value, just above, is not.
  EXPECT_EQ(ErrorOf<Thresholds>("v: []"), "line 1: an empty list of thresholds");
  EXPECT_EQ(ErrorOf<Thresholds>("v:\n  strict: 3/10m\n"),
            "line 2: threshold is written \"5/10m\", or a list — a set per level is no more: the machine's level "
            "scales the numbers (instant, strict, standard, lenient)");
  EXPECT_EQ(ErrorOf<Thresholds>("v:\n  - 5/10m\n  - 5\n"),
            R"(line 3: invalid threshold "5" (write e.g. 5/10m: five points within ten minutes))");
  // The inner list reaches the hook of a single threshold, so the message is the one Threshold
  // gives for a mapping below.
  EXPECT_EQ(ErrorOf<Thresholds>("v: [[5/10m]]"), R"(line 1: a threshold is written "5/10m")");

  Threshold t;
  EXPECT_EQ(ErrorOf<Threshold>("v: {a: b}"), R"(line 1: a threshold is written "5/10m")");
  ASSERT_TRUE(DecodeInto("v: 3/1m", t));
  EXPECT_EQ(t.Points, 3);
}

// Units are powers of 1024, and only one of bytes and percent is set in each row. 4194304TB is
// 2^22 times 2^40, that is 2^62 bytes, and is the largest case accepted; the refusals below hold
// one TB more.
TEST(Size, ParseAndText) {
  struct Case {
    std::string in;
    int64_t bytes;
    double percent;
    std::string text;
  } cases[] = {
      {"100%", 0, 100, "100%"},
      {"50%", 0, 50, "50%"},
      {"12.5%", 0, 12.5, "12.5%"},
      {"64MB", 64LL << 20, 0, "67108864B"},
      {"512KB", 512LL << 10, 0, "524288B"},
      {"2GB", 2LL << 30, 0, "2147483648B"},
      {"100B", 100, 0, "100B"},
      {"4194304TB", 1LL << 62, 0, "4611686018427387904B"},
  };
  for (const auto& c : cases) {
    auto s = ParseSize(c.in);
    ASSERT_TRUE(s) << c.in << ": " << s.error().message();
    EXPECT_EQ(s->Bytes, c.bytes) << c.in;
    EXPECT_EQ(s->Percent, c.percent) << c.in;
    EXPECT_EQ(s->String(), c.text);
    auto back = ParseSize(c.text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Bytes, c.bytes);
  }
  // The message depends on how far the text got. A text of the wrong shape (lower-case unit, no
  // unit, no digit before the point, a fraction of a unit) gets the full hint. A share of the
  // right shape must be above 0 and at most 100. A count of zero, or one too long for 64 bits, is
  // an invalid size, while 4194305TB has a readable count and fails only once it is multiplied.
  struct Bad {
    std::string in, msg;
  } bad[] = {
      {"0%", R"(invalid share "0%" (write a percentage between 0 and 100, e.g. "50%"))"},
      {"100.5%", R"(invalid share "100.5%" (write a percentage between 0 and 100, e.g. "50%"))"},
      {"0B", R"(invalid size "0B")"},
      {"99999999999999999999B", R"(invalid size "99999999999999999999B")"},
      {"4194305TB", R"(size "4194305TB" is out of range)"},
      {"64mb", R"(invalid size "64mb" (write 512KB, 64MB, 2GB, or a share like "50%"))"},
      {"64", R"(invalid size "64" (write 512KB, 64MB, 2GB, or a share like "50%"))"},
      {".5%", R"(invalid size ".5%" (write 512KB, 64MB, 2GB, or a share like "50%"))"},
      {"1.5MB", R"(invalid size "1.5MB" (write 512KB, 64MB, 2GB, or a share like "50%"))"},
  };
  for (const auto& b : bad) {
    auto s = ParseSize(b.in);
    ASSERT_FALSE(s) << b.in;
    EXPECT_EQ(s.error().message(), b.msg);
  }
  EXPECT_TRUE(Size{}.IsZero());
  EXPECT_EQ(ErrorOf<Size>("v: [1]"), R"(line 1: a size is a string like "64MB" or "50%")");
  // A written zero has to fail, because zero bytes and zero percent is what IsZero takes for a
  // size that was not written.
  EXPECT_EQ(ErrorOf<Size>("v: 0B"), R"(line 1: invalid size "0B")");
}

// Rows with an empty msg must be accepted. The x is required and lower case, and a sign is
// refused. 0x and 0.0x have the right shape but get the short message: a Value of 0 means the
// factor was not written.
TEST(Multiplier, Hook) {
  struct Case {
    std::string in;
    double want;
    std::string msg;
  } cases[] = {
      {"3x", 3, ""},
      {"0.5x", 0.5, ""},
      {"1.25x", 1.25, ""},
      {"3", 0, R"(line 1: invalid multiplier "3" (write "3x" or "0.5x"))"},
      {"x", 0, R"(line 1: invalid multiplier "x" (write "3x" or "0.5x"))"},
      {"3X", 0, R"(line 1: invalid multiplier "3X" (write "3x" or "0.5x"))"},
      {"-2x", 0, R"(line 1: invalid multiplier "-2x" (write "3x" or "0.5x"))"},
      {"0x", 0, R"(line 1: invalid multiplier "0x")"},
      {"0.0x", 0, R"(line 1: invalid multiplier "0.0x")"},
      {"[2x]", 0, R"(line 1: a multiplier is a string like "3x")"},
  };
  for (const auto& c : cases) {
    Multiplier m;
    // The text is pasted in unquoted, so "[2x]" arrives as a YAML sequence and tests the refusal
    // by node kind.
    Status s = DecodeInto("v: " + c.in, m);
    if (c.msg.empty()) {
      ASSERT_TRUE(s) << c.in << ": " << s.error().message();
      EXPECT_EQ(m.Value, c.want);
    } else {
      ASSERT_FALSE(s) << c.in;
      EXPECT_EQ(s.error().message(), c.msg);
    }
  }
}

TEST(Origin, Parse) {
  struct Case {
    std::string in, kind, value;
  } cases[] = {
      {"FR", "country", "FR"},
      {"as3215", "asn", "AS3215"},
      {"As007", "asn", "AS007"},
      {"198.51.100.7/24", "range", "198.51.100.0/24"},
      {"2001:DB8::1/32", "range", "2001:db8::/32"},
      {"203.0.113.9", "range", "203.0.113.9/32"},
      {"2001:db8::1", "range", "2001:db8::1/128"},
      {"fe80::1%eth0", "range", "fe80::1/128"},
  };
  for (const auto& c : cases) {
    auto o = ParseOrigin(c.in);
    ASSERT_TRUE(o) << c.in << ": " << o.error().message();
    EXPECT_EQ(o->Kind, c.kind) << c.in;
    EXPECT_EQ(o->Value, c.value) << c.in;
  }
  // Near misses for each form: a country in lower case or of the wrong length, an octet with a
  // leading zero, a prefix longer than 32 bits, two slashes, nothing at all. They share one
  // message, since by then every form has been tried.
  for (std::string bad : {"fr", "FRA", "A", "1.2.3.04", "10.0.0.0/33", "10.0.0.0/8/8", ""}) {
    auto o = ParseOrigin(bad);
    ASSERT_FALSE(o) << bad;
    EXPECT_EQ(o.error().message(),
              Sprintf("invalid origin %q (write a country code \"FR\", an ASN \"AS3215\", or a range "
                      "\"198.51.100.0/24\")",
                      bad));
  }
  // The hook stores what ParseOrigin returns, so the field holds the canonical AS5 and not the
  // text of the document.
  Origin o;
  ASSERT_TRUE(DecodeInto("v: as5", o));
  EXPECT_EQ(o.Kind, "asn");
  EXPECT_EQ(o.Value, "AS5");
  EXPECT_EQ(ErrorOf<Origin>("v: [FR]"), "line 1: an origin is a string: a country code, an ASN or a range");
  EXPECT_EQ(ErrorOf<Origin>("v: fr"),
            "line 1: invalid origin \"fr\" (write a country code \"FR\", an ASN \"AS3215\", or a range "
            "\"198.51.100.0/24\")");
}

// A written empty string sets Mode to "all", while an absent key leaves Mode empty; both print as
// "all". A lone port becomes a list of one. Inside a list, 0 fits uint16_t and needs its own
// check, whereas x and 70000 fail in the reader, whose multi-line message is wrapped whole.
TEST(PortScope, Hook) {
  struct Case {
    std::string in, mode;
    std::vector<uint16_t> list;
    std::string text, msg;
  } cases[] = {
      {"''", "all", {}, "all", ""},
      {"all", "all", {}, "all", ""},
      {"service", "service", {}, "service", ""},
      {"80", "list", {80}, "[80]", ""},
      {"[80, 443]", "list", {80, 443}, "[80, 443]", ""},
      {"0", "", {}, "", R"(line 1: ports is all, service, or a list of ports ([80, 443]) — not "0")"},
      {"65536", "", {}, "", R"(line 1: ports is all, service, or a list of ports ([80, 443]) — not "65536")"},
      {"some", "", {}, "", R"(line 1: ports is all, service, or a list of ports ([80, 443]) — not "some")"},
      {"[80, 0]", "", {}, "", "line 1: port 0 is not a port"},
      {"[]", "", {}, "", "line 1: an empty list of ports — write all"},
      {"[80, x]", "", {}, "",
       "line 1: ports is all, service, or a list of ports ([80, 443]): yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!str `x` into uint16"},
      {"[70000]", "", {}, "",
       "line 1: ports is all, service, or a list of ports ([80, 443]): yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `70000` into uint16"},
      {"{a: 1}", "", {}, "", "line 1: ports is all, service, or a list of ports ([80, 443])"},
  };
  for (const auto& c : cases) {
    PortScope p;
    Status s = DecodeInto("v: " + c.in, p);
    if (c.msg.empty()) {
      ASSERT_TRUE(s) << c.in << ": " << s.error().message();
      EXPECT_EQ(p.Mode, c.mode) << c.in;
      EXPECT_EQ(p.List, c.list) << c.in;
      EXPECT_EQ(p.String(), c.text) << c.in;
    } else {
      ASSERT_FALSE(s) << c.in;
      EXPECT_EQ(s.error().message(), c.msg);
    }
  }
  EXPECT_EQ(PortScope{}.String(), "all");
}

// The words auto and max are taken in any letter case, and both print as "auto". 0 is a legal
// number and gives the same value as an unwritten limit: N 0 and Auto false.
TEST(ReportLimit, Hook) {
  struct Case {
    std::string in;
    bool automatic;
    int64_t n;
    std::string text;
    bool ok;
  } cases[] = {
      {"auto", true, 0, "auto", true},  {"AUTO", true, 0, "auto", true}, {"Max", true, 0, "auto", true},
      {"0", false, 0, "0", true},       {"1000", false, 1000, "1000", true}, {"-1", false, 0, "", false},
      {"lots", false, 0, "", false},    {"[1]", false, 0, "", false},    {"1.5", false, 0, "", false},
  };
  for (const auto& c : cases) {
    ReportLimit r;
    Status s = DecodeInto("v: " + c.in, r);
    if (c.ok) {
      ASSERT_TRUE(s) << c.in << ": " << s.error().message();
      EXPECT_EQ(r.Auto, c.automatic);
      EXPECT_EQ(r.N, c.n);
      EXPECT_EQ(r.String(), c.text);
    } else {
      ASSERT_FALSE(s) << c.in;
      // Negative numbers, fractions, other words and lists all end in this one message.
      EXPECT_EQ(s.error().message(), R"(line 1: daily_limit must be a whole number of reports a day, or "auto")");
    }
  }
}

// Words and Notes both take one text or a list, but treat the text differently: Words splits it,
// Notes keeps it whole.
TEST(Lists, WordsAndNotes) {
  Words w;
  ASSERT_TRUE(DecodeInto("v: FR, MA", w));
  EXPECT_EQ(w, (Words{"FR", "MA"}));
  ASSERT_TRUE(DecodeInto("v: FR,MA", w));
  EXPECT_EQ(w, (Words{"FR", "MA"}));
  // Runs of separators, and those at either end, yield no empty words.
  ASSERT_TRUE(DecodeInto("v: \",FR ,\t MA,,\"", w));
  EXPECT_EQ(w, (Words{"FR", "MA"}));
  ASSERT_TRUE(DecodeInto("v: [FR, MA]", w));
  EXPECT_EQ(w, (Words{"FR", "MA"}));
  // List items are not split or trimmed, so this is the way to write a word that contains a space.
  ASSERT_TRUE(DecodeInto("v: [' FR', 'a b']", w));
  EXPECT_EQ(w, (Words{" FR", "a b"}));
  EXPECT_EQ(ErrorOf<Words>("v: {a: b}"), R"(line 1: a list of words — [FR, MA] or "FR, MA")");
  // An item that is not text is the reader's own problem: collected, and
  // decoding goes on to the next key.
  Holder<Words> h;
  // Uses Holder directly because DecodeInto would throw the after field away. The message has no
  // "line N: " in front, as it comes from the reader and not from the hook.
  auto doc = yaml::Parse("v: [FR, [x]]\nafter: yes\n");
  ASSERT_TRUE(doc);
  Status s = yaml::DecodeStrict(**doc, h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string");
  EXPECT_EQ(h.after, "yes");

  Notes n;
  // Blank items vanish, but " two " keeps its spaces: trimming only decides whether an item is
  // blank.
  ASSERT_TRUE(DecodeInto("v: ['one', ' ', '', ' two ']", n));
  EXPECT_EQ(n, (Notes{"one", " two "}));
  ASSERT_TRUE(DecodeInto("v: just one", n));
  EXPECT_EQ(n, (Notes{"just one"}));
  ASSERT_TRUE(DecodeInto("v: '   '", n));
  EXPECT_TRUE(n.empty());
  EXPECT_EQ(ErrorOf<Notes>("v: {a: b}"), "line 1: expected a sentence, or a list of sentences");
}

// nginx and apache give the same layout, and unix stands for itself because a count of seconds has
// no reference layout. Any other text must be a layout written with Go's reference time and is
// returned unchanged.
TEST(TimeLayout, NamedAndReferenceLayouts) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"nginx", "02/Jan/2006:15:04:05 -0700"},
      {"Apache", "02/Jan/2006:15:04:05 -0700"},
      {"SYSLOG", "Jan _2 15:04:05"},
      {"rfc3339", "2006-01-02T15:04:05Z07:00"},
      {"unix", "unix"},
      {"2006-01-02 15:04:05", "2006-01-02 15:04:05"},
  };
  for (const auto& c : cases) {
    auto l = TimeLayout(c.in);
    ASSERT_TRUE(l) << c.in << ": " << l.error().message();
    EXPECT_EQ(*l, c.want);
  }
  // The word holds no part of the reference time, so it would match nothing but itself. The
  // message lists the known names in the order of kTimeFormatNames.
  auto l = TimeLayout("epoch");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(),
            R"(time_format "epoch" contains no date or time element (known formats: nginx, apache, syslog, rfc3339, unix))");
}

// Encodes a record with one field of each type and decodes the node tree directly, so a hook that
// writes something its own reader refuses fails here.
TEST(Writing, CanonicalTextsRoundTrip) {
  // What a type writes reads back to the same value through its hook.
  struct All {
    Duration d;
    Durations ds;
    Thresholds ts;
    Size size;
    Multiplier m;
    Origin o;
    PortScope p;
    ReportLimit r;
    RenewSpan span;
    Words w;
    Notes n;
    // A member has to be added here to take part; one that is left out is neither written nor
    // read.
    static void YAMLFields(yaml::Fields<All>& f) {
      f.Add("d", &All::d);
      f.Add("ds", &All::ds);
      f.Add("ts", &All::ts);
      f.Add("size", &All::size);
      f.Add("m", &All::m);
      f.Add("o", &All::o);
      f.Add("p", &All::p);
      f.Add("r", &All::r);
      f.Add("span", &All::span);
      f.Add("w", &All::w);
      f.Add("n", &All::n);
    }
  };
  All a;
  a.d = 90min;
  a.ds = {Duration(10min), Duration(24h)};
  a.ts.Any = {{5, Duration(10min)}, {20, Duration(1h)}};
  // The order is Bytes, then Percent: a share of 12.5%, with no byte count.
  a.size = {0, 12.5};
  a.m = {0.5};
  a.o = {"range", "198.51.100.0/24"};
  a.p = {"list", {80, 443}};
  a.r = {0, true};
  a.span = {true, {}};
  a.w = {"FR", "MA"};
  a.n = {"one sentence"};
  yaml::NodePtr node = yaml::Encode(a);
  All b;
  // b starts out with zero values, so each match below must have come through the node.
  ASSERT_TRUE(yaml::DecodeStrict(*node, b));
  EXPECT_EQ(b.d, a.d);
  EXPECT_EQ(b.ds, a.ds);
  EXPECT_EQ(b.ts, a.ts);
  EXPECT_EQ(b.size.Percent, 12.5);
  EXPECT_EQ(b.m.Value, 0.5);
  EXPECT_EQ(b.o.Value, a.o.Value);
  EXPECT_EQ(b.p.List, a.p.List);
  EXPECT_TRUE(b.r.Auto);
  EXPECT_TRUE(b.span.Never);
  EXPECT_EQ(b.w, a.w);
  EXPECT_EQ(b.n, a.n);

  // Zero values write as nothing and read back as zero.
  All zero;
  yaml::NodePtr z = yaml::Encode(zero);
  All c;
  // An empty Thresholds written as [] would be refused here, so this also shows that zero fields
  // are not written as empty lists.
  ASSERT_TRUE(yaml::DecodeStrict(*z, c));
  EXPECT_EQ(c.d.count(), 0);
  EXPECT_TRUE(c.ts.IsZero());
  EXPECT_TRUE(c.size.IsZero());
}

}  // namespace
}  // namespace mw::agent::config
