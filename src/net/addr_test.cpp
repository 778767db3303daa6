// Address, prefix and host:port behaviour checked against Go's net/netip and
// net answers for the same inputs.
#include "net/addr.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace mw::net {
namespace {

// One row of the address, prefix and address:port parse tables. The loops choose their branch by
// err alone: an empty err means the input must parse and print as want, and a filled one means it
// must fail, with want ignored. A row for a refused input therefore has to carry its message, or
// it is checked as a success.
struct ParseCase {
  std::string_view in;
  std::string_view want;  // String() of the result, empty when an error is expected
  // Compared for equality with the whole message, including the quoted input and the "(at ...)"
  // tail, so rewording an error in the parser breaks its rows here.
  std::string_view err;
};

// Parses a literal that the test takes to be valid. Google Test's ASSERT macros return void and
// can't be used in a function that returns a value, so a bad literal is recorded with EXPECT and
// the caller goes on with the invalid address. The fallback also keeps a failed result from being
// dereferenced.
Addr A(std::string_view s) {
  auto a = ParseAddr(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a ? *a : Addr();
}

Prefix P(std::string_view s) {
  auto p = ParsePrefix(s);
  EXPECT_TRUE(p.has_value()) << s;
  return p ? *p : Prefix();
}

TEST(AddrTest, ParseAndPrint) {
  // Leading zero groups of five digits and more are refused, as newer Go does.
  const ParseCase cases[] = {
      {"", "", "ParseAddr(\"\"): unable to parse IP"},
      {"1.2.3.4", "1.2.3.4", ""},
      {"0.0.0.0", "0.0.0.0", ""},
      {"255.255.255.255", "255.255.255.255", ""},
      {"01.2.3.4", "", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1.2.3.256", "", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"1.2.3", "", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1..2.3", "",
       "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {".1.2.3", "",
       "ParseAddr(\".1.2.3\"): IPv4 field must have at least one digit (at \".1.2.3\")"},
      {"1.2.3.", "", "ParseAddr(\"1.2.3.\"): IPv4 field must have at least one digit (at \".\")"},
      {"1.2.3.4a", "", "ParseAddr(\"1.2.3.4a\"): unexpected character (at \"a\")"},
      {"%eth0", "", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"abc", "", "ParseAddr(\"abc\"): unable to parse IP"},
      {"::", "::", ""},
      {"::1", "::1", ""},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", ""},
      {"::1.2.3.4", "::102:304", ""},
      {"::ffff:102:304", "::ffff:1.2.3.4", ""},
      {"2001:db8::1", "2001:db8::1", ""},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", ""},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", ""},
      {"fe80::1%eth0", "fe80::1%eth0", ""},
      {"fe80::1%", "", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", ""},
      {"1:2:3:4:5:6:7:8:9", "",
       "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", ""},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8", ""},
      {"1::2::3", "", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::", "",
       "ParseAddr(\"12345::\"): IPv6 field has value >=2^16 (at \"12345::\")"},
      {"00001::", "",
       "ParseAddr(\"00001::\"): each group must have 4 or less digits (at \"00001::\")"},
      {"0001::", "1::", ""},
      {"1:2", "", "ParseAddr(\"1:2\"): address string too short"},
      {":1", "",
       "ParseAddr(\":1\"): each colon-separated field must have at least one digit (at \":1\")"},
      {"1:", "", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", ""},
      {"1:2:3:4:5:1.2.3.4", "",
       "ParseAddr(\"1:2:3:4:5:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of "
       "the address (at \"1.2.3.4\")"},
      {"::1.2.3.4.5", "",
       "ParseAddr(\"::1.2.3.4.5\"): ParseAddr(\"1.2.3.4.5\"): IPv4 address too long (at "
       "\"1.2.3.4.5\")"},
      {"::01.2.3.4", "",
       "ParseAddr(\"::01.2.3.4\"): ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero "
       "(at \"01.2.3.4\")"},
      {"1:2:3:4:5:6:7:1.2.3.4", "",
       "ParseAddr(\"1:2:3:4:5:6:7:1.2.3.4\"): embedded IPv4 address must replace the final 2 "
       "fields of the address (at \"1.2.3.4\")"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", ""},
      {"1.2.3.4%eth0", "", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0", ""},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", ""},
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1", ""},
      {"g::", "",
       "ParseAddr(\"g::\"): each colon-separated field must have at least one digit (at \"g::\")"},
      {"::g", "",
       "ParseAddr(\"::g\"): each colon-separated field must have at least one digit (at \"g\")"},
      {"1.2.3.4 ", "", "ParseAddr(\"1.2.3.4 \"): unexpected character (at \" \")"},
      {" 1.2.3.4", "", "ParseAddr(\" 1.2.3.4\"): unexpected character (at \" 1.2.3.4\")"},
      {"::ffff:0:0", "::ffff:0.0.0.0", ""},
      {"0:0:0:0:0:ffff:0.0.0.0", "::ffff:0.0.0.0", ""},
  };
  // A failed EXPECT lets the remaining rows run, while a failed ASSERT leaves the whole test. The
  // input is streamed into the messages because the line number alone would not tell which row
  // failed.
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (c.err.empty()) {
      // This has to be an ASSERT, as the next line dereferences the result. The streamed text is
      // evaluated only when the check fails, so error() is not called on a successful parse.
      ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().message();
      EXPECT_EQ(a->String(), c.want) << c.in;
      // What we print parses back to the same address.
      auto again = ParseAddr(a->String());
      ASSERT_TRUE(again.has_value()) << a->String();
      EXPECT_EQ(*again, *a);
    } else {
      // String() is evaluated only if the parse wrongly succeeded, which is the one case where
      // there is a value to print.
      ASSERT_FALSE(a.has_value()) << c.in << " gave " << a->String();
      EXPECT_EQ(a.error().message(), c.err) << c.in;
    }
  }
}

// The zone is part of an address's identity: fe80::1%eth0 and fe80::1 compare unequal until
// WithZone("") removes it. On IPv4 WithZone changes nothing, so the zone reads back empty instead
// of being reported as an error.
TEST(AddrTest, ZoneRefusedWhereNotAllowed) {
  EXPECT_FALSE(ParseAddrNoZone("fe80::1%eth0").has_value());
  EXPECT_TRUE(ParseAddrNoZone("fe80::1").has_value());
  EXPECT_EQ(A("fe80::1%eth0").Zone(), "eth0");
  EXPECT_NE(A("fe80::1%eth0"), A("fe80::1"));
  EXPECT_EQ(A("fe80::1%eth0").WithZone(""), A("fe80::1"));
  EXPECT_EQ(A("1.2.3.4").WithZone("eth0").Zone(), "");
}

TEST(AddrTest, Families) {
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(Addr().BitLen(), 0);
  EXPECT_EQ(A("1.2.3.4").BitLen(), 32);
  EXPECT_EQ(A("::ffff:1.2.3.4").BitLen(), 128);
  EXPECT_TRUE(A("::ffff:1.2.3.4").Is4In6());
  // The low 32 bits are the same as in the line above, but the group before them is 0 and not
  // ffff, so this is an ordinary IPv6 address.
  EXPECT_FALSE(A("::1.2.3.4").Is4In6());
  EXPECT_NE(A("::ffff:1.2.3.4"), A("1.2.3.4"));
  EXPECT_EQ(A("::ffff:1.2.3.4").Unmap(), A("1.2.3.4"));
  EXPECT_TRUE(A("::ffff:1.2.3.4").Unmap().Is4());
  EXPECT_EQ(A("::1").Unmap(), A("::1"));
  EXPECT_EQ(A("1.2.3.4").Unmap(), A("1.2.3.4"));
  EXPECT_EQ(A("::ffff:1.2.3.4").As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  auto b16 = A("1.2.3.4").As16();
  EXPECT_EQ(Addr::From16(b16), A("::ffff:1.2.3.4"));
  EXPECT_EQ(Addr::FromBytes(A("2001:db8::1").AsBytes()), A("2001:db8::1"));
  // The explicit length matters because the bytes include zeros. Built from the bare literal, the
  // string would end at the first zero and hold one byte, which FromBytes turns into the invalid
  // address.
  EXPECT_EQ(Addr::FromBytes(std::string("\x7f\0\0\x01", 4)), A("127.0.0.1"));
  EXPECT_FALSE(Addr::FromBytes("abc").IsValid());
  EXPECT_EQ(A("2001:db8::1").StringExpanded(), "2001:0db8:0000:0000:0000:0000:0000:0001");
  EXPECT_EQ(A("1.2.3.4").StringExpanded(), "1.2.3.4");
}

TEST(AddrTest, Classification) {
  struct Case {
    std::string_view in;
    // The rows fill these flags by position and they are all bool, so reordering them compiles and
    // silently changes what each row claims. Keep this order in step with the table.
    bool unspecified, loopback, multicast, priv, global, link_local, ll_multicast, if_multicast;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false, false, false, false},
      {"::", true, false, false, false, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false, false, false, false},
      {"127.255.0.9", false, true, false, false, false, false, false, false},
      {"::1", false, true, false, false, false, false, false, false},
      // A 4-in-6 address is classified as IPv6, as Go does.
      {"::ffff:127.0.0.1", false, false, false, false, true, false, false, false},
      {"10.1.2.3", false, false, false, true, true, false, false, false},
      {"172.16.0.1", false, false, false, true, true, false, false, false},
      {"172.31.255.255", false, false, false, true, true, false, false, false},
      {"172.32.0.1", false, false, false, false, true, false, false, false},
      {"192.168.1.1", false, false, false, true, true, false, false, false},
      {"fc00::1", false, false, false, true, true, false, false, false},
      {"fd12::1", false, false, false, true, true, false, false, false},
      {"8.8.8.8", false, false, false, false, true, false, false, false},
      {"2001:db8::1", false, false, false, false, true, false, false, false},
      {"255.255.255.255", false, false, false, false, false, false, false, false},
      {"224.0.0.1", false, false, true, false, false, false, true, false},
      {"239.1.1.1", false, false, true, false, false, false, false, false},
      {"ff02::1", false, false, true, false, false, false, true, false},
      {"ff01::1", false, false, true, false, false, false, false, true},
      {"169.254.1.1", false, false, false, false, false, true, false, false},
      {"fe80::1", false, false, false, false, false, true, false, false},
      {"febf::1", false, false, false, false, false, true, false, false},
      {"fec0::1", false, false, false, false, true, false, false, false},
  };
  for (const auto& c : cases) {
    Addr a = A(c.in);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.in;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.in;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local) << c.in;
    EXPECT_EQ(a.IsLinkLocalMulticast(), c.ll_multicast) << c.in;
    EXPECT_EQ(a.IsInterfaceLocalMulticast(), c.if_multicast) << c.in;
  }
  // The invalid address has the same zero halves as "::", so a predicate that looked at the bits
  // without the family would call it unspecified.
  Addr none;
  EXPECT_FALSE(none.IsUnspecified() || none.IsLoopback() || none.IsPrivate() ||
               none.IsGlobalUnicast() || none.IsMulticast() || none.IsLinkLocalUnicast());
}

TEST(AddrTest, NextPrev) {
  struct Case {
    std::string_view in, next, prev;  // empty: the invalid address
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.5", "1.2.3.3"},
      {"1.2.3.255", "1.2.4.0", "1.2.3.254"},
      {"255.255.255.255", "", "255.255.255.254"},
      {"0.0.0.0", "0.0.0.1", ""},
      {"::", "::1", ""},
      {"::ffff:ffff:ffff", "::1:0:0:0", "::ffff:255.255.255.254"},
      {"0:0:0:0:ffff:ffff:ffff:ffff", "0:0:0:1::", "::ffff:ffff:ffff:fffe"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
  };
  for (const auto& c : cases) {
    Addr a = A(c.in);
    // An empty expectation can't go through A, since "" is a parse error and would be recorded as
    // a failure. Comparing with Addr() asks for more than IsValid being false: the halves and the
    // zone must be cleared too.
    EXPECT_EQ(a.Next(), c.next.empty() ? Addr() : A(c.next)) << c.in;
    EXPECT_EQ(a.Prev(), c.prev.empty() ? Addr() : A(c.prev)) << c.in;
  }
  EXPECT_FALSE(Addr().Next().IsValid());
  EXPECT_FALSE(Addr().Prev().IsValid());
}

TEST(AddrTest, OrderingAndHashing) {
  std::vector<Addr> sorted = {A("0.0.0.0"),   A("1.2.3.4"),  A("1.2.3.5"),        A("255.0.0.0"),
                              A("::"),        A("::1"),      A("::ffff:1.2.3.4"), A("fe80::1"),
                              A("fe80::1%a"), A("fe80::1%b")};
  // Its family is 0, which sorts ahead of 4 and 6, so the front is the only place where the list
  // stays ordered.
  sorted.insert(sorted.begin(), Addr());
  // Only neighbours are compared, so a new entry must go in at its sorted position. Writing the
  // bound as i + 1 < size() avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].String() << " " << sorted[i + 1].String();
    EXPECT_EQ(sorted[i].Compare(sorted[i]), 0);
    // The expected result is exactly 1, not just some positive number, so Compare may not return a
    // raw difference.
    EXPECT_EQ(sorted[i + 1].Compare(sorted[i]), 1);
  }
  std::unordered_set<Addr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(A("::ffff:1.2.3.4")));
  EXPECT_FALSE(set.contains(A("9.9.9.9")));
}

// Two failures are kept apart: a length that is no acceptable number ("bad bits") and a number
// that is too large ("out of range"). 2147483648 is one past the largest 32-bit int and must still
// be reported as out of range, while the twenty nines exceed 64 bits and count as bad bits. "/0"
// is accepted although "/08" is not, so the leading-zero rule must spare a single 0. A 4-in-6
// address takes IPv6 lengths, as in /96 and /120.
TEST(PrefixTest, ParseAndPrint) {
  // A sign or leading zero in the length is refused, as newer Go does.
  const ParseCase cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", ""},
      {"10.1.2.3/8", "10.1.2.3/8", ""},
      {"10.0.0.0/33", "", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"::/0", "::/0", ""},
      {"2001:db8::/129", "", "netip.ParsePrefix(\"2001:db8::/129\"): prefix length out of range"},
      {"1.2.3.4", "", "netip.ParsePrefix(\"1.2.3.4\"): no '/'"},
      {"1.2.3.4/", "", "netip.ParsePrefix(\"1.2.3.4/\"): bad bits after slash: \"\""},
      {"1.2.3.4/+8", "", "netip.ParsePrefix(\"1.2.3.4/+8\"): bad bits after slash: \"+8\""},
      {"1.2.3.4/08", "", "netip.ParsePrefix(\"1.2.3.4/08\"): bad bits after slash: \"08\""},
      {"1.2.3.4/-1", "", "netip.ParsePrefix(\"1.2.3.4/-1\"): bad bits after slash: \"-1\""},
      {"fe80::1%eth0/64", "",
       "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"1.2.3.4/a", "", "netip.ParsePrefix(\"1.2.3.4/a\"): bad bits after slash: \"a\""},
      {"::ffff:1.2.3.4/96", "::ffff:1.2.3.4/96", ""},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", ""},
      {"1.2.3.4/32", "1.2.3.4/32", ""},
      {"0.0.0.0/0", "0.0.0.0/0", ""},
      {"x/8", "", "netip.ParsePrefix(\"x/8\"): ParseAddr(\"x\"): unable to parse IP"},
      {"1.2.3.4/2147483648", "", "netip.ParsePrefix(\"1.2.3.4/2147483648\"): prefix length out of range"},
      {"1.2.3.4/1000", "", "netip.ParsePrefix(\"1.2.3.4/1000\"): prefix length out of range"},
      {"1.2.3.4/99999999999999999999", "",
       "netip.ParsePrefix(\"1.2.3.4/99999999999999999999\"): bad bits after slash: \"99999999999999999999\""},
      {"1.2.3.4/0", "1.2.3.4/0", ""},
  };
  for (const auto& c : cases) {
    auto p = ParsePrefix(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().message();
      EXPECT_EQ(p->String(), c.want) << c.in;
    } else {
      ASSERT_FALSE(p.has_value()) << c.in << " gave " << p->String();
      EXPECT_EQ(p.error().message(), c.err) << c.in;
    }
  }
}

TEST(PrefixTest, MaskAndRange) {
  struct Case {
    std::string_view in, masked, first, last;
  };
  // Lengths 63 and 65 lie on either side of the split between the two 64-bit halves. With /63 one
  // host bit falls in the high half, so the last address has 1 in its fourth group and ones below;
  // with /65 the top bit of the low half belongs to the prefix, so the fifth group ends at 7fff.
  // Lengths 0 and 64 matter for mask code, because shifting a 64-bit value by 64 is undefined in
  // C++.
  const Case cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8", "10.0.0.0", "10.255.255.255"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4", "1.2.3.4"},
      {"1.2.3.4/0", "0.0.0.0/0", "0.0.0.0", "255.255.255.255"},
      {"1.2.3.4/31", "1.2.3.4/31", "1.2.3.4", "1.2.3.5"},
      {"2001:db8:1:2::5/64", "2001:db8:1:2::/64",
       "2001:db8:1:2::", "2001:db8:1:2:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/63", "2001:db8::/63", "2001:db8::", "2001:db8:0:1:ffff:ffff:ffff:ffff"},
      {"2001:db8::1/65", "2001:db8::/65", "2001:db8::", "2001:db8::7fff:ffff:ffff:ffff"},
      {"::1/0", "::/0", "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", "::ffff:1.2.3.0", "::ffff:1.2.3.255"},
  };
  for (const auto& c : cases) {
    Prefix p = P(c.in);
    EXPECT_EQ(p.Masked().String(), c.masked) << c.in;
    EXPECT_EQ(p.First().String(), c.first) << c.in;
    EXPECT_EQ(p.Last().String(), c.last) << c.in;
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_EQ(Prefix().Bits(), -1);
  EXPECT_FALSE(Prefix().Masked().IsValid());
  // The constructor has no way to report an error: a length past the family's range yields an
  // invalid prefix and is not clamped to 32. It also drops a zone silently, where ParsePrefix
  // refuses one.
  EXPECT_FALSE(Prefix(A("1.2.3.4"), 33).IsValid());
  EXPECT_EQ(Prefix(A("fe80::1%eth0"), 64).addr().Zone(), "");
  EXPECT_TRUE(P("1.2.3.4/32").IsSingleIP());
  EXPECT_FALSE(P("1.2.3.4/31").IsSingleIP());
  // Unlike the constructor, ToPrefix returns an error for a bad length, and its message names the
  // length and the family.
  auto too_long = A("1.2.3.4").ToPrefix(33);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "prefix length 33 too large for IPv4");
  EXPECT_EQ(A("::").ToPrefix(129).error().message(), "prefix length 129 too large for IPv6");
  EXPECT_EQ(A("::").ToPrefix(-1).error().message(), "negative Prefix bits");
  EXPECT_EQ(A("10.9.8.7").ToPrefix(16)->String(), "10.9.0.0/16");
}

TEST(PrefixTest, Contains) {
  struct Case {
    std::string_view prefix, addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of the prefix do not matter
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // families must match
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.1", true},
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "1::", true},
      {"fe80::/10", "fe80::1%eth0", false},  // an address with a zone is never held
      {"2001:db8::/65", "2001:db8::8000:0:0:0", false},
      {"2001:db8::/65", "2001:db8::7fff:0:0:0", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.prefix).Contains(A(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(Prefix().Contains(A("1.2.3.4")));
  // A length of 0 leaves no bits to compare, so the family check alone keeps the invalid address
  // out.
  EXPECT_FALSE(P("0.0.0.0/0").Contains(Addr()));
}

TEST(PrefixTest, Overlaps) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},        {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/8", "11.0.0.0/8", false},        {"10.0.0.0/8", "10.0.0.0/8", true},
      {"0.0.0.0/0", "1.2.3.4/32", true},          {"0.0.0.0/0", "::/0", false},
      {"1.2.3.4/32", "1.2.3.5/32", false},        {"1.2.3.4/31", "1.2.3.5/32", true},
      {"2001:db8::/32", "2001:db8:1::/48", true}, {"2001:db8::/32", "2001:db9::/32", false},
      {"::ffff:0.0.0.0/96", "0.0.0.0/0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.a).Overlaps(P(c.b)), c.want) << c.a << " " << c.b;
  }
  EXPECT_FALSE(Prefix().Overlaps(P("0.0.0.0/0")));
}

TEST(PrefixTest, OrderingAndHashing) {
  std::vector<Prefix> sorted = {P("0.0.0.0/0"),    P("10.0.0.0/8"),  P("10.0.0.0/16"),
                                P("10.0.0.1/16"),  P("10.1.0.0/16"), P("::/0"),
                                P("2001:db8::/32")};
  sorted.insert(sorted.begin(), Prefix());
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].String() << " " << sorted[i + 1].String();
  }
  std::unordered_set<Prefix> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(P("10.0.0.1/16")));
  EXPECT_FALSE(set.contains(P("10.0.0.2/16")));
}

// The port rules differ from those for a prefix length: leading zeros are accepted (0080 is 80),
// while signs are refused and 65536, one past the 16-bit maximum, is an invalid port. A bad
// address passes on ParseAddr's message without a prefix of its own.
TEST(AddrPortTest, Parse) {
  const ParseCase cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80", ""},
      {"[::1]:80", "[::1]:80", ""},
      {"[fe80::1%eth0]:443", "[fe80::1%eth0]:443", ""},
      {"::1:80", "",
       "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets"},
      {"[1.2.3.4]:80", "",
       "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses"},
      {"1.2.3.4", "", "not an ip:port"},
      {"1.2.3.4:", "", "no port"},
      {":80", "", "no IP"},
      {"1.2.3.4:65536", "", "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
      {"1.2.3.4:0080", "1.2.3.4:80", ""},
      {"1.2.3.4:-1", "", "invalid port \"-1\" parsing \"1.2.3.4:-1\""},
      {"[::1:80", "", "missing ]"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1", ""},
      {"1.2.3.4:+1", "", "invalid port \"+1\" parsing \"1.2.3.4:+1\""},
      {"1.2.3.4:99999999999999999999", "",
       "invalid port \"99999999999999999999\" parsing \"1.2.3.4:99999999999999999999\""},
      {"1.2.3:80", "", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
  };
  for (const auto& c : cases) {
    auto p = ParseAddrPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(p.has_value()) << c.in << ": " << p.error().message();
      EXPECT_EQ(p->String(), c.want) << c.in;
    } else {
      ASSERT_FALSE(p.has_value()) << c.in << " gave " << p->String();
      EXPECT_EQ(p.error().message(), c.err) << c.in;
    }
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  // Port 0 is an ordinary value that gets printed; validity depends on the address alone.
  EXPECT_EQ(AddrPort(A("::1"), 0).String(), "[::1]:0");
  std::unordered_set<AddrPort> set = {AddrPort(A("::1"), 1), AddrPort(A("::1"), 2)};
  EXPECT_EQ(set.size(), 2u);
  // Ports compare as numbers; as text, "10" would come before "9".
  EXPECT_LT(AddrPort(A("1.2.3.4"), 9), AddrPort(A("1.2.3.4"), 10));
}

TEST(HostPortTest, Split) {
  struct Case {
    std::string_view in, host, port, err;
  };
  // Splitting looks only at colons and brackets, so an empty host or port is a success and callers
  // must check for it. After a bracketed host the next character decides: in [a]b]:80 the first
  // ']' closes the host and a 'b' follows, which reads as a missing port, while [::1]:80:90 has a
  // colon there and one too many after it. The empty input gets the bare message without
  // "address".
  const Case cases[] = {
      {"", "", "", "missing port in address"},
      {"host:80", "host", "80", ""},
      {"host", "", "", "address host: missing port in address"},
      {"[::1]:80", "::1", "80", ""},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x", "", "", "address [::1]x: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1%eth0]:80", "::1%eth0", "80", ""},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[a]b]:80", "", "", "address [a]b]:80: missing port in address"},
      {"[host:80", "", "", "address [host:80: missing ']' in address"},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[]:80", "", "80", ""},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    // host and port are compared only for rows with an empty err; in the others they are
    // placeholders.
    if (c.err.empty()) {
      ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().message();
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(hp.has_value()) << c.in;
      EXPECT_EQ(hp.error().message(), c.err) << c.in;
    }
  }
}

// Brackets go on because of the colon in the host. Without them ::1 and 80 would join to ::1:80,
// which SplitHostPort refuses for too many colons. A zone stays inside the brackets, and splitting
// the joined text gives back the host without them.
TEST(HostPortTest, Join) {
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a", "80"), "a:80");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "443"), "[fe80::1%eth0]:443");
  auto back = SplitHostPort(JoinHostPort("::1", "80"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->host, "::1");
}

}  // namespace
}  // namespace mw::net
