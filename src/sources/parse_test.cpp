// The four formats, the exemption lists' check, and the public-address test.
#include "sources/parse.h"

#include <gtest/gtest.h>

#include "sources/fetch.h"

namespace mw::sources {
namespace {

// Runs tables of inputs through the parsers, the exemption list check and the public-address
// tests, and compares the outcome down to the exact error text. Expected prefixes are written as
// strings, so each parsed list is first turned into text and a failed comparison prints readable
// addresses. Every parser case goes through both the collecting and the streaming entry point,
// which must agree. The list check is tried just inside and just outside its limits, for fetched
// and for fixed lists.
std::vector<std::string> Texts(const std::vector<net::Prefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.String());
  return out;
}

// Dereferences the parse result unchecked, so pass only literals that are valid prefixes.
net::Prefix P(std::string_view s) { return *net::ParsePrefix(s); }

TEST(ParseTest, EachFormat) {
  using V = std::vector<std::string>;
  struct Case {
    std::string format, body;
    V want;
    std::string err;  // empty: no error
  } cases[] = {
      {"lines", "192.0.2.7,office\n; comment\n# another\n2001:db8::/32 some words\n\n198.51.100.9/24\r\n",
       V{"192.0.2.7/32", "2001:db8::/32", "198.51.100.0/24"}, ""},
      {"lines", "  \t,;\n192.0.2.1;x\n", V{"192.0.2.1/32"}, ""},
      {"lines", "192.0.2.1\n192.0.2.2\nexample\n", {}, "line 3: not an address or a range"},
      {"lines", "fe80::1%eth0\n", V{"fe80::1/128"}, ""},
      {"lines", "::ffff:192.0.2.1\n", V{"::ffff:192.0.2.1/128"}, ""},
      {"lines", "", V{}, ""},
      {"lines", "192.0.2.1\n" + std::string(kMaxLine + 1, 'x') + "\n", {}, "line 2: longer than 64 KiB"},
      {"lines", std::string(kMaxLine - 9, ' ') + "192.0.2.1\n", V{"192.0.2.1/32"}, ""},
      {"cidr-lines", "# head\n192.0.2.0/24\n 2001:db8::/48 \n", V{"192.0.2.0/24", "2001:db8::/48"}, ""},
      {"cidr-lines", "192.0.2.7\n", {}, "line 1: netip.ParsePrefix(\"192.0.2.7\"): no '/'"},
      {"cidr-lines", "; not a comment here\n", {}, "line 1: netip.ParsePrefix(\"; not a comment here\"): no '/'"},
      {"ips-anywhere", "<p>crawl from 66.249.66.1 and 10.1.2.3/8, never 127.0.0.1 at 12:30, v1.2.3</p>",
       V{"66.249.66.1/32", "10.0.0.0/8"}, ""},
      {"ips-anywhere", "{\"v6\": [\"2001:db8::/32\", \"::1\"]}", V{"2001:db8::/32"}, ""},
      {"ips-anywhere", "nothing to see", {}, "no address or range found in the document"},
      {"json-prefixes",
       R"({"creationTime":"x","prefixes":[{"ipv4Prefix":"192.0.2.0/24"},{"IPV6PREFIX":"2001:db8::/48"},{}]})",
       V{"192.0.2.0/24", "2001:db8::/48"}, ""},
      {"json-prefixes", R"({"prefixes":[{"ipv4Prefix":"nope"}]})", {}, "entry 0: not a prefix"},
      {"json-prefixes", "{}", V{}, ""},
      {"json-prefixes", "[1,", {}, "not the expected JSON: unexpected end of JSON input"},
      {"yaml", "x", {}, "unknown format yaml"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.format, c.body);
    // The same prefixes handed one by one, in the same order.
    V handed;
    // The callback collects into handed, which is compared only when the case expects success;
    // after an error its contents are left unchecked.
    auto count = ParseEach(c.format, c.body, [&](const net::Prefix& p) { handed.push_back(p.String()); });
    if (!c.err.empty()) {
      // Bodies are cut to 60 characters in messages because one of them is longer than 64 KiB.
      ASSERT_FALSE(got) << c.format << ": " << c.body.substr(0, 60);
      EXPECT_EQ(got.error().message(), c.err);
      ASSERT_FALSE(count) << c.format << ": " << c.body.substr(0, 60);
      EXPECT_EQ(count.error().message(), c.err);
      // On an expected error neither result holds a value, so the comparisons below must not be
      // reached.
      continue;
    }
    ASSERT_TRUE(got) << c.format << ": " << got.error().message();
    EXPECT_EQ(Texts(*got), c.want) << c.format << ": " << c.body.substr(0, 60);
    ASSERT_TRUE(count) << c.format << ": " << count.error().message();
    EXPECT_EQ(handed, c.want) << c.format << ": " << c.body.substr(0, 60);
    EXPECT_EQ(*count, c.want.size()) << c.format << ": " << c.body.substr(0, 60);
  }
}

// The bound is the newline count plus one: two lines that both end in a newline give 3, and an
// empty body gives 1. Too high only wastes room; formats not read by line answer 0.
TEST(ParseTest, RoomForAtMostOnePrefixALine) {
  struct Case {
    std::string format, body;
    size_t want;
  } cases[] = {
      {"lines", "", 1},
      {"lines", "192.0.2.1\n192.0.2.2\n", 3},
      {"cidr-lines", "192.0.2.0/24", 1},
      {"ips-anywhere", "192.0.2.1\n192.0.2.2\n", 0},
      {"json-prefixes", "{}\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MostPrefixes(c.format, c.body), c.want) << c.format << ": " << c.body;
}

// Ten addresses with keep at 3 must return three prefixes and still report a total of 10.
TEST(ParseTest, KeepsOnlyWhatItIsAskedToButCountsAll) {
  std::string body;
  for (int i = 0; i < 10; ++i) body += "192.0.2." + std::to_string(i) + "\n";
  size_t total = 0;
  auto got = Parse("lines", body, 3, &total);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(total, 10u);
}

TEST(SaneTest, RefusesOrCleans) {
  // 20001 copies of one prefix show that entries are counted before duplicates are removed;
  // otherwise the list would shrink to one and pass. Being fixed does not lift this limit.
  std::vector<net::Prefix> many(kMaxEntries + 1, P("192.0.2.0/24"));
  auto r = sane(many, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "20001 entries — more than any published list, refusing");

  r = sane({}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no entries — refusing to write an empty list");

  // Only the exact duplicate goes. The /25 stays although the /24 contains it, and follows it
  // because equal addresses sort by length.
  r = sane({P("198.51.100.0/24"), P("2001:db8::/32"), P("192.0.2.0/24"), P("192.0.2.0/24"), P("192.0.2.0/25")}, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Texts(*r), (std::vector<std::string>{"192.0.2.0/24", "192.0.2.0/25", "198.51.100.0/24", "2001:db8::/32"}));

  r = sane({P("10.0.0.0/7")}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "prefix 10.0.0.0/7 is wider than a crawler list ever is — refusing the whole list");
  EXPECT_TRUE(sane({P("10.0.0.0/7")}, true));
  // The IPv6 width limit from both sides: /19 is refused, /20 passes.
  EXPECT_FALSE(sane({P("2400::/19")}, false));
  EXPECT_TRUE(sane({P("2400::/20")}, false));

  // A /8 holds 2^24 addresses, so sixteen of them reach 2^28 exactly, which is still allowed. The
  // seventeenth goes over, and only for a fetched list.
  std::vector<net::Prefix> sixteen;
  for (int i = 1; i <= 16; ++i) sixteen.push_back(P(std::to_string(i) + ".0.0.0/8"));
  EXPECT_TRUE(sane(sixteen, false));
  sixteen.push_back(P("17.0.0.0/8"));
  r = sane(sixteen, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the list covers more of the internet than a crawler list ever does — refusing the whole list");
  EXPECT_TRUE(sane(sixteen, true));
}

TEST(PublicTest, AddressesAndPrefixes) {
  struct Case {
    std::string address;
    bool ok;
  } dials[] = {
      {"192.0.2.1:443", true},          {"100.128.0.1:443", true},       {"[2001:db8::1]:443", true},
      {"10.0.0.1:443", false},          {"127.0.0.1:443", false},        {"169.254.169.254:80", false},
      {"100.64.0.1:443", false},        {"0.0.0.0:443", false},          {"255.255.255.255:443", false},
      {"224.0.0.1:443", false},         {"[::1]:443", false},            {"[fe80::1]:443", false},
      {"[fc00::1]:443", false},         {"[::ffff:192.168.1.1]:443", false}, {"[::]:443", false},
  };
  for (const auto& d : dials) {
    Status s = publicOnly(d.address);
    EXPECT_EQ(s.has_value(), d.ok) << d.address;
    // The message is read only when there is an error to read; a wrong verdict was already
    // reported by the line before.
    if (!s && !d.ok) {
      EXPECT_EQ(s.error().message(), "refusing to fetch from " + d.address + ": not a public address");
    }
  }
  // Text that is no address at all is refused too, not let through as unknown.
  EXPECT_FALSE(publicOnly("not an address"));

  struct Prefix {
    std::string prefix;
    bool ok;
  } prefixes[] = {
      {"8.0.0.0/8", true},       {"100.128.0.0/16", true}, {"198.51.100.0/24", true}, {"2001:db8::/32", true},
      // A public first address does not make the rest public.
      {"192.0.0.0/8", false},    {"172.0.0.0/11", false},  {"169.0.0.0/8", false},    {"100.0.0.0/8", false},
      {"10.1.2.0/24", false},    {"100.64.0.0/16", false}, {"fc00::/8", false},       {"::/64", false},
      {"::fffe:0:0/95", false},
  };
  for (const auto& p : prefixes) EXPECT_EQ(PublicPrefix(P(p.prefix)), p.ok) << p.prefix;
}

}  // namespace
}  // namespace mw::sources
