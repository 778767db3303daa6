// The prefix set checked against a plain scan of the same prefixes.
#include "net/prefixset.h"

#include <gtest/gtest.h>

#include <random>

namespace mw::net {
namespace {

// Checks the prefix set against fixed tables and against a linear scan of random prefixes. The
// tables pin the edges of ranges, the nesting and the reduced output of Prefixes(). CheckRandom
// asks the set and the scan the same questions, and the scan relies on Prefix::Contains alone, so
// it shares none of the set's sorted tables. Literals in the tables must parse, since P and A take
// the value of the result directly.
Prefix P(std::string_view s) { return ParsePrefix(s).value(); }
Addr A(std::string_view s) { return ParseAddr(s).value(); }

std::vector<std::string> Strings(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(PrefixSetTest, Basics) {
  std::vector<Prefix> in = {P("10.0.0.0/8"),        P("10.1.0.0/16"),   P("10.1.2.3/32"),
                            P("192.168.1.77/24"),   P("2001:db8::/32"), P("2001:db8:1::/48"),
                            P("::ffff:0.0.0.0/96"), P("10.1.0.0/16")};
  in.push_back(Prefix());  // invalid: skipped
  PrefixSet s(in);
  EXPECT_EQ(s.size(), 7u);
  struct Case {
    std::string_view addr;
    std::string_view lookup;  // empty: not in the set
  };
  const Case cases[] = {
      {"10.0.0.0", "10.0.0.0/8"},
      {"10.255.255.255", "10.0.0.0/8"},
      {"10.1.0.0", "10.1.0.0/16"},
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.4", "10.1.0.0/16"},
      {"10.1.255.255", "10.1.0.0/16"},
      {"10.2.0.0", "10.0.0.0/8"},
      {"11.0.0.0", ""},
      {"9.255.255.255", ""},
      {"192.168.1.0", "192.168.1.0/24"},
      {"192.168.2.0", ""},
      {"2001:db8:1::5", "2001:db8:1::/48"},
      {"2001:db8:2::5", "2001:db8::/32"},
      {"2001:db9::", ""},
      {"::ffff:10.1.2.3", "::ffff:0.0.0.0/96"},
      {"::1", ""},
      {"fe80::1%eth0", ""},
  };
  for (const auto& c : cases) {
    Addr a = A(c.addr);
    auto l = s.Lookup(a);
    // A miss becomes an empty text, so hits and misses share one comparison.
    EXPECT_EQ(l ? l->String() : "", c.lookup) << c.addr;
    EXPECT_EQ(s.Contains(a), !c.lookup.empty()) << c.addr;
  }
  EXPECT_FALSE(s.Contains(Addr()));
  EXPECT_TRUE(s.Covers(P("10.128.0.0/9")));
  EXPECT_FALSE(s.Covers(P("10.0.0.0/7")));
  EXPECT_TRUE(s.Overlaps(P("10.0.0.0/7")));
  EXPECT_FALSE(s.Overlaps(P("12.0.0.0/8")));
  EXPECT_TRUE(s.Overlaps(P("0.0.0.0/0")));
  EXPECT_FALSE(s.Covers(Prefix()));
  EXPECT_TRUE(PrefixSet().empty());
  EXPECT_FALSE(PrefixSet().Contains(A("1.2.3.4")));
}

TEST(PrefixSetTest, Prefixes) {
  struct Case {
    std::vector<std::string_view> in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"10.0.0.0/9", "10.128.0.0/9"}, {"10.0.0.0/8"}},
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0/8"}},
      {{"10.0.0.1/32", "10.0.0.2/31"}, {"10.0.0.1/32", "10.0.0.2/31"}},
      {{"10.0.0.1/32", "10.0.0.2/32", "10.0.0.0/32", "10.0.0.3/32"}, {"10.0.0.0/30"}},
      {{"0.0.0.0/1", "128.0.0.0/1"}, {"0.0.0.0/0"}},
      {{"255.255.255.255/32", "255.255.255.254/32"}, {"255.255.255.254/31"}},
      {{"::/0", "1.2.3.4/32"}, {"1.2.3.4/32", "::/0"}},
      {{"::/1", "8000::/1"}, {"::/0"}},
      {{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", "::/128"},
       {"::/128", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Prefix> in;
    for (auto s : c.in) in.push_back(P(s));
    EXPECT_EQ(Strings(PrefixSet(in).Prefixes()), c.want);
  }
}

// Random nested and overlapping prefixes in a small space, every question
// answered by the set and by a scan.
template <class MakeAddr>
void CheckRandom(std::mt19937& rng, int width, int base_bits, MakeAddr make) {
  // Only the low width - base_bits bits vary, 16 in both calls below, so 60 prefixes collide
  // often. The difference must stay below 32 for the shift.
  std::uniform_int_distribution<uint32_t> off(0, (1u << (width - base_bits)) - 1);
  std::uniform_int_distribution<int> len(base_bits, width);
  std::vector<Prefix> in;
  for (int i = 0; i < 60; ++i) in.push_back(make(off(rng)).ToPrefix(len(rng)).value());
  PrefixSet s(in);
  for (int i = 0; i < 3000; ++i) {
    Addr a = make(off(rng));
    std::optional<Prefix> best;
    for (const auto& p : in) {
      // Equal lengths need no tie-break: two prefixes of one length that hold the same address are
      // equal once masked.
      if (p.Contains(a) && (!best || p.Bits() > best->Bits())) best = p.Masked();
    }
    // Contains reads the merged ranges and Lookup the pieces, so each table is checked on its own.
    ASSERT_EQ(s.Contains(a), best.has_value()) << a.String();
    auto got = s.Lookup(a);
    ASSERT_EQ(got.has_value(), best.has_value()) << a.String();
    if (got) {
      ASSERT_EQ(*got, *best) << a.String();
    }
  }
  // Covers and Overlaps against every address of small query prefixes.
  for (int i = 0; i < 300; ++i) {
    // A length of at least width - 6 leaves at most 64 addresses to walk.
    Prefix q = make(off(rng)).ToPrefix(std::max(len(rng), width - 6)).value();
    bool all = true, any = false;
    // The exit test stands at the end of the body so that the last address is examined too, and
    // Next() is not called on it.
    for (Addr a = q.First();; a = a.Next()) {
      bool in_set = false;
      for (const auto& p : in) in_set = in_set || p.Contains(a);
      all = all && in_set;
      any = any || in_set;
      if (a == q.Last()) break;
    }
    ASSERT_EQ(s.Covers(q), all) << q.String();
    ASSERT_EQ(s.Overlaps(q), any) << q.String();
  }
  // Prefixes() spans the same addresses.
  PrefixSet again(s.Prefixes());
  // Only membership is compared: merging drops nested prefixes, so Lookup may rightly differ.
  for (int i = 0; i < 3000; ++i) {
    Addr a = make(off(rng));
    ASSERT_EQ(again.Contains(a), s.Contains(a)) << a.String();
  }
}

TEST(PrefixSetTest, AgainstScan) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    CheckRandom(rng, 32, 16, [](uint32_t v) {
      return Addr::From4({10, 20, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    });
    // The same test within 2001:db8::/112, where v fills the last two bytes.
    CheckRandom(rng, 128, 112, [](uint32_t v) {
      std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
      b[14] = static_cast<uint8_t>(v >> 8);
      b[15] = static_cast<uint8_t>(v);
      return Addr::From16(b);
    });
  }
}

}  // namespace
}  // namespace mw::net
