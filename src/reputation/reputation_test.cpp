// The check client against the AbuseIPDB fixture: the request, the record
// read from the answer, the provider's counters, and the refusals.
#include "reputation/reputation.h"

#include <gtest/gtest.h>

#include "agent/report/abuseipdb_testing.h"

namespace mw::reputation {
namespace {

using timeutil::Time;
using agent::report::testing::Reply;

// One fixture serves all tests of the suite and is left allocated until the process ends. Its
// state carries over from test to test, which is why SetUp resets it.
agent::report::testing::Fixture& F() {
  static auto* f = new agent::report::testing::Fixture();
  return *f;
}

// This is 2027-01-15 08:00:00 UTC, a fixed clock that lets CheckedAt be compared exactly.
const Time kNow = Time::Unix(1'800'000'000).UTC();

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    F().Reset();
    c_.Key = "k";
    c_.Endpoint = F().CheckURL();
    c_.HTTP = F().Client();
    c_.Now = [] { return kNow; };
  }
  Client c_;
};

// The steps share c_ and build on each other: the first answer fills the counters, the second runs
// with another Window, and the refusals follow on the same client.
TEST_F(CheckTest, AnswersAndTexts) {
  F().Always({200,
              {{"X-RateLimit-Remaining", "998"}, {"X-RateLimit-Limit", "1000"}},
              R"({"data":{"ipAddress":"198.51.100.4","isPublic":true,"abuseConfidenceScore":45,"totalReports":12,
              "numDistinctUsers":4,"lastReportedAt":"2027-01-14T10:00:00+01:00","isp":"Example ISP",
              "usageType":"Data Center/Web Hosting/Transit","domain":"isp.example","countryCode":"FR",
              "isTor":true,"isWhitelisted":null}})"});
  // Must come before the first Check, since the counters leave their starting values with the
  // first answer that has the headers.
  EXPECT_EQ(c_.Remaining(), std::make_pair(int64_t{-1}, int64_t{0}));
  auto r = c_.Check({}, "198.51.100.0/24");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Value, "198.51.100.0/24");
  EXPECT_EQ(r->Score, 45);
  EXPECT_EQ(r->Reports, 12);
  EXPECT_EQ(r->Users, 4);
  // 10:00 at +01:00 is 09:00 UTC, so this also proves the conversion.
  EXPECT_EQ(r->LastReported, Time::Date(2027, 1, 14, 9, 0, 0, 0));
  EXPECT_EQ(r->ISP, "Example ISP");
  EXPECT_EQ(r->Usage, "Data Center/Web Hosting/Transit");
  EXPECT_EQ(r->Domain, "isp.example");
  EXPECT_EQ(r->Country, "FR");
  EXPECT_TRUE(r->Tor);
  EXPECT_FALSE(r->Whitelisted);
  EXPECT_EQ(r->CheckedAt, kNow);
  EXPECT_EQ(c_.Remaining(), std::make_pair(int64_t{998}, int64_t{1000}));
  auto seen = F().Requests().back();
  EXPECT_EQ(seen.method, "GET");
  // The range is asked by its written address, and the untouched Window of 0 becomes 90.
  EXPECT_EQ(seen.query, "ipAddress=198.51.100.0&maxAgeInDays=90");
  EXPECT_EQ(seen.key, "k");
  EXPECT_EQ(seen.accept, "application/json");
  EXPECT_EQ(seen.user_agent, "moatwarden-controller");

  // Most fields are left out here and one is null, which must still decode into a valid record.
  F().Always({200, {}, R"({"data":{"abuseConfidenceScore":0,"lastReportedAt":null,"isWhitelisted":true}})"});
  c_.Window = 30;
  r = c_.Check({}, "::ffff:198.51.100.4");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->LastReported.IsZero());
  EXPECT_TRUE(r->Whitelisted);
  EXPECT_EQ(F().Requests().back().query, "ipAddress=198.51.100.4&maxAgeInDays=30");

  struct Case {
    Reply reply;
    std::string err;
  } cases[] = {
      {{429, {}, ""}, "AbuseIPDB: the day's checks are spent (429)"},
      {{401, {}, ""}, "AbuseIPDB refused the key (401)"},
      {{403, {}, ""}, "AbuseIPDB answered 403"},
      {{500, {}, ""}, "AbuseIPDB answered 500"},
      {{200, {}, "<html>"}, "AbuseIPDB: unreadable answer: invalid character '<' looking for beginning of value"},
      {{200, {}, R"({"data":{"abuseConfidenceScore":"high"}})"}, "AbuseIPDB: unreadable answer: json: cannot"},
  };
  for (const Case& c : cases) {
    F().Always(c.reply);
    auto got = c_.Check({}, "198.51.100.4");
    ASSERT_FALSE(got) << c.err;
    // Only the start is compared, so the last case can stop at "json: cannot" and not depend on
    // the rest of the decoder's wording.
    EXPECT_EQ(got.error().message().substr(0, c.err.size()), c.err);
  }
  auto bad = c_.Check({}, "nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"nowhere\" is not an address");
  // A client with no key fails before any request is made, so it needs no endpoint.
  Client none;
  auto nokey = none.Check({}, "198.51.100.4");
  ASSERT_FALSE(nokey);
  EXPECT_TRUE(nokey.error().Is(ErrNoKey));
  EXPECT_EQ(Remaining(nullptr), std::make_pair(int64_t{-1}, int64_t{0}));
}

// The service's own client (none injected) never follows a redirect with
// the key.
TEST(CheckRedirectTest, TheKeyIsNeverCarriedThroughARedirect) {
  agent::report::testing::Redirector api;
  // HTTP stays unset so that Check takes the fallback client, the one built with max_redirects at
  // 0; an injected client would bypass what is tested here.
  Client c;
  c.Key = "k";
  c.Endpoint = api.URL("/api/v2/check");
  // The redirect's own status lies outside 200 to 299, so the check ends as an error.
  EXPECT_FALSE(c.Check({}, "203.0.113.7"));
  EXPECT_EQ(api.Elsewhere(), 0);
}

}  // namespace
}  // namespace mw::reputation
