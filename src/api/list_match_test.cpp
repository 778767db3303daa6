// List coverage over the real lists engine: which lists compile and with
// which role, the answers of covers and coverOf (first match in held order,
// a single address found as such, standing parts only for offenders), the
// list that cannot be compiled, and no engine at all.
#include "api/list_match.h"

#include <gtest/gtest.h>

#include "api/list_match_testing.h"
#include "json/writer.h"
#include "transport/server.h"

namespace mw::api {
namespace {

using testing::ListsConsoleTest;

// "list role prefix", with since and attackers when there are any.
std::string Line(const coverOut& c) {
  std::string s = c.list + " " + c.role + " " + c.prefix;
  if (!c.since.IsZero()) s += " since=" + std::to_string(c.since.Unix());
  if (c.attackers != 0) s += " attackers=" + std::to_string(c.attackers);
  return s;
}

class ListMatchTest : public ListsConsoleTest {
 protected:
  std::vector<std::string> Covers(const listMatchers& ms, std::string_view addr) {
    std::vector<std::string> out;
    const net::Addr a = A(addr);
    for (const listMatcher& m : ms.lists) {
      if (auto p = m.covers(a)) out.push_back(Line(m.out(*p)));
    }
    return out;
  }
  std::vector<std::string> CoverOf(const listMatchers& ms, std::string_view prefix) {
    std::vector<std::string> out;
    for (const coverOut& c : s_.coverOf(ms.lists, P(prefix))) out.push_back(Line(c));
    return out;
  }
};

TEST_F(ListMatchTest, CompilesEachListOnceWithItsRole) {
  listMatchers ms = s_.matchers();
  std::vector<std::string> got;
  for (const listMatcher& m : ms.lists) {
    got.push_back(m.name + " " + m.kind + " " + m.role + " " + json::Marshal(scopeOutOf(m.scope)).value_or("?"));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"(a-block prefixes block {"fleet":true})",
                     R"(b-office prefixes exempt {"agents":["web1"]})",
                     R"(c-both prefixes block {"fleet":true})",
                     R"(e-asn asn block {"groups":["web"]})",
                     R"(f-country country exempt {"fleet":true})",
                     R"(g-offenders offenders block {"fleet":true})",
                     R"(h-feed url block {"fleet":true})",
                 }));
  // The list never fetched is named; the others still answer.
  EXPECT_EQ(ms.problems, std::vector<std::string>{"i-unfetched: not fetched yet"});
}

TEST_F(ListMatchTest, AnswersTheFirstMatchInHeldOrder) {
  const listMatchers ms = s_.matchers();
  const int64_t since = now_.Add(-std::chrono::hours(2)).Unix();
  struct Case {
    std::string query;  // an address, or a prefix for coverOf
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // A /32 beside the /24 that holds it, and a single address of a feed.
      {"198.51.100.7", {"a-block block 198.51.100.7/32"}},
      {"198.51.100.9", {"a-block block 198.51.100.0/24", "h-feed block 198.51.100.9/32"}},
      // The /15 comes before the /16 inside it: the first one answers.
      {"198.19.1.1", {"a-block block 198.18.0.0/15"}},
      {"192.0.2.10", {"b-office exempt 192.0.2.0/25"}},
      {"203.0.113.5",
       {"a-block block 203.0.0.0/16", "c-both block 203.0.113.0/24", "f-country exempt 203.0.113.0/24",
        "g-offenders block 203.0.113.0/24"}},
      {"81.2.69.143", {"e-asn block 81.2.69.142/31", "f-country exempt 81.2.69.142/31"}},
      {"2001:db8:77::5", {"c-both block 2001:db8::/32", "h-feed block 2001:db8:77::5/128"}},
      {"100.0.5.5", {"h-feed block 100.0.0.0/16"}},
      // Addresses of the other family never match, nor a zoned one.
      {"::ffff:198.51.100.7", {}},
      {"fe80::1%eth0", {}},
      {"192.0.2.200", {}},
      // Prefixes: a /24 under a /16, a /24 over the /25 a list holds.
      {"203.0.113.0/24",
       {"a-block block 203.0.0.0/16", "c-both block 203.0.113.0/24", "f-country exempt 203.0.113.0/24",
        "g-offenders block 203.0.113.0/24"}},
      {"198.51.100.0/24", {"a-block block 198.51.100.0/24"}},
      {"192.0.2.0/24", {}},
      {"192.0.2.0/26", {"b-office exempt 192.0.2.0/25"}},
      // A standing part of an offenders list tells since when, and how many.
      {"198.51.100.128/26",
       {"a-block block 198.51.100.0/24",
        "g-offenders block 198.51.100.128/25 since=" + std::to_string(since) + " attackers=7"}},
      {"198.51.100.7/32", {"a-block block 198.51.100.7/32"}},
      {"2001:db8:77::/48", {"c-both block 2001:db8::/32"}},
  };
  for (const Case& c : cases) {
    if (c.query.find('/') == std::string::npos) {
      EXPECT_EQ(Covers(ms, c.query), c.want) << c.query;
    } else {
      EXPECT_EQ(CoverOf(ms, c.query), c.want) << c.query;
    }
  }
}

TEST_F(ListMatchTest, StandingPartsLostLeaveCoverage) {
  // Parts of an offenders list that no longer stand tell nothing.
  ASSERT_TRUE(store_->SetListParts("g-offenders", now_, {}));
  const listMatchers ms = s_.matchers();
  EXPECT_EQ(CoverOf(ms, "198.51.100.128/26"),
            (std::vector<std::string>{"a-block block 198.51.100.0/24", "g-offenders block 198.51.100.128/25"}));
}

TEST_F(ListMatchTest, NothingWithoutTheListsEngine) {
  s_.Lists = nullptr;
  const listMatchers ms = s_.matchers();
  EXPECT_TRUE(ms.lists.empty());
  EXPECT_TRUE(ms.problems.empty());
  EXPECT_TRUE(s_.coverOf(ms.lists, P("198.51.100.7/32")).empty());
}

TEST(ListMatchJSONTest, CoverOutKeepsItsOrderAndLeavesOutTheEmpty) {
  coverOut bare{"a", "prefixes", "block", "192.0.2.0/24", std::nullopt, {}, 0};
  EXPECT_EQ(json::Marshal(bare).value(), R"({"list":"a","kind":"prefixes","role":"block","prefix":"192.0.2.0/24"})");
  config::Scope s;
  s.Except = {"web1"};
  EXPECT_FALSE(scopeOutOf(s).has_value()) << "except alone sets no scope";
  s.Groups = {"web"};
  coverOut full{"o", "offenders", "block", "192.0.2.0/24", scopeOutOf(s), timeutil::Time::Unix(1800000000).UTC(), 3};
  EXPECT_EQ(json::Marshal(full).value(),
            R"({"list":"o","kind":"offenders","role":"block","prefix":"192.0.2.0/24",)"
            R"("scope":{"groups":["web"],"except":["web1"]},"since":"2027-01-15T08:00:00Z","attackers":3})");
}

}  // namespace
}  // namespace mw::api
