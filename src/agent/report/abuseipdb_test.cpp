// The report and withdraw calls against the AbuseIPDB fixture: the form
// and headers sent, the outcomes of each answer, rate-limit headers,
// detail texts; the comment cut and the next reset.
#include "agent/report/abuseipdb.h"

#include <gtest/gtest.h>

#include "agent/report/abuseipdb_testing.h"
#include "http/header.h"
#include "net/url.h"

namespace mw::agent::report {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using timeutil::Time;

// A fixed clock makes the computed reset times exact: the next midnight is 16 December, and a
// Retry-After of 120 gives 17:32.
const Time kNow = Time::Date(2026, 12, 15, 17, 30, 0, 0);

testing::Fixture& F() {
  // One fixture serves every test that calls F() and is not freed, so whatever a test leaves in it
  // lasts until the next SetUp.
  static testing::Fixture* f = new testing::Fixture();
  return *f;
}

class AbuseIPDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first so that requests recorded by an earlier test do not show up in this one's
    // counts.
    F().Reset();
    c_.Key = "secret-key";
    c_.Endpoint = F().ReportURL();
    c_.Client = F().Client();
    c_.Now = [] { return kNow; };
  }
  Submission Sub(std::string ip = "203.0.113.7") {
    // The blanks around the comment are deliberate: the form test expects them trimmed away.
    return Submission{*net::ParseAddr(ip), {*ParseCategory("brute-force"), *ParseCategory("ssh")}, " tried root ",
                      Time::Date(2026, 12, 15, 17, 0, 5, 0)};
  }
  AbuseIPDB c_;
};

TEST_F(AbuseIPDBTest, TheFormAndHeaders) {
  F().Always({200, {}, R"({"data":{"ipAddress":"203.0.113.7","abuseConfidenceScore":52}})"});
  // The mapped form goes in, and the body below must carry plain 203.0.113.7.
  auto r = c_.Report({}, Sub("::ffff:203.0.113.7"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Outcome, "accepted");
  EXPECT_EQ(r->Score, 52);
  // The reply has no rate-limit headers, so the count stays at its "unsaid" value.
  EXPECT_EQ(r->Remaining, -1);
  auto seen = F().Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].key, "secret-key");
  EXPECT_EQ(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  // The whole body is compared, so key order and escaping matter too: %2C is the comma between the
  // two IDs, %3A the colons of the time, and the inner space becomes a plus.
  EXPECT_EQ(seen[0].body, "categories=18%2C22&comment=tried+root&ip=203.0.113.7&timestamp=2026-12-15T17%3A00%3A05Z");

  // 31 categories: 30 are sent; no comment and no time, no such keys.
  Submission many{*net::ParseAddr("2001:db8::1"), {}, "  ", Time()};
  // The index wraps after the 23 known categories, so the last eight entries repeat earlier ones.
  // Repeats are not merged, and 30 IDs have 29 commas between them.
  for (int i = 0; i < 31; ++i) many.Categories.push_back(Categories()[i % 23]);
  ASSERT_TRUE(c_.Report({}, many));
  // Two requests have been recorded by now; back() is the one with the many categories.
  auto form = net::QueryValues(F().Requests().back().body);
  const std::string cats = form.Get("categories");
  EXPECT_EQ(std::count(cats.begin(), cats.end(), ','), 29);
  EXPECT_FALSE(form.Has("comment"));
  EXPECT_FALSE(form.Has("timestamp"));
  EXPECT_EQ(form.Get("ip"), "2001:db8::1");
}

TEST_F(AbuseIPDBTest, Outcomes) {
  // Expected when a 429 names no reset time, being the first midnight UTC after kNow. The reset
  // header's 1797379200 is the same instant, there read from the answer and not computed.
  const Time midnight = Time::Date(2026, 12, 16, 0, 0, 0, 0);
  struct Case {
    std::string name;
    Reply reply;
    std::string outcome, detail;
    int remaining, limit;
    Time reset;
  } cases[] = {
      {"429 without a remaining count: the day is spent", {429, {}, ""}, "exhausted", "", -1, 0, midnight},
      {"429 with some left: the provider's repeat rule",
       {429, {{"X-RateLimit-Remaining", "5"}, {"X-RateLimit-Limit", "1000"}}, ""}, "duplicate", "", 5, 1000, Time()},
      {"Retry-After when the reset header says 0",
       {429, {{"X-RateLimit-Reset", "0"}, {"Retry-After", "120"}}, ""}, "exhausted", "", -1, 0, kNow.Add(2min)},
      {"the reset header in Unix seconds", {200, {{"X-RateLimit-Reset", "1797379200"}}, "{}"}, "accepted", "", -1, 0,
       Time::Unix(1797379200)},
      {"500 with an empty body", {500, {}, ""}, "unavailable", "HTTP 500", -1, 0, Time()},
      {"400 with its errors",
       {400, {}, R"({"errors":[{"detail":"x","status":400},{"title":"y"},{}]})"}, "malformed", "x; y", -1, 0, Time()},
      {"422", {422, {}, R"({"errors":[{"detail":"The ip address must be a valid IPv4 or IPv6 address."}]})"},
       "malformed", "The ip address must be a valid IPv4 or IPv6 address.", -1, 0, Time()},
      {"401", {401, {}, R"({"errors":[{"detail":"Authentication failed."}]})"}, "unauthorized",
       "Authentication failed.", -1, 0, Time()},
      {"403", {403, {}, "not json"}, "unauthorized", "", -1, 0, Time()},
      {"a header that is no number", {503, {{"X-RateLimit-Remaining", "many"}}, ""}, "unavailable", "HTTP 503", -1, 0,
       Time()},
  };
  for (const Case& c : cases) {
    F().Always(c.reply);
    auto r = c_.Report({}, Sub());
    // Every status, 500 included, must come back as a Result; an error would leave nothing for the
    // checks below to read.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Outcome, c.outcome) << c.name;
    EXPECT_EQ(r->Detail, c.detail) << c.name;
    EXPECT_EQ(r->Remaining, c.remaining) << c.name;
    EXPECT_EQ(r->Limit, c.limit) << c.name;
    // A zero time in the table asserts that no reset was made up, which holds for each case that
    // is not "exhausted" and has no reset header.
    EXPECT_EQ(r->ResetAt, c.reset) << c.name;
  }
}

TEST_F(AbuseIPDBTest, RefusalsBeforeAnyRequest) {
  // Working on copies changes one field at a time and leaves c_ usable for the checks that follow.
  AbuseIPDB none = c_;
  none.Key = "";
  auto r = none.Report({}, Sub());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "unauthorized");
  EXPECT_EQ(r->Detail, "no API key configured");
  EXPECT_EQ(r->Remaining, 0);
  Submission bad = Sub();
  bad.IP = net::Addr();
  EXPECT_EQ(c_.Report({}, bad)->Detail, "no address to report");
  Submission bare = Sub();
  bare.Categories.clear();
  EXPECT_EQ(c_.Report({}, bare)->Detail, "a report needs at least one category");
  // Shows that all three refusals returned before anything was sent.
  EXPECT_TRUE(F().Requests().empty());

  // No answer at all.
  AbuseIPDB gone = c_;
  // Nothing is expected to listen on this local port, so the call fails in transport and the
  // detail is the transport error's text.
  gone.Endpoint = "https://127.0.0.1:9/api/v2/report";
  r = gone.Report({}, Sub());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Outcome, "unavailable");
  EXPECT_FALSE(r->Detail.empty());
  EXPECT_EQ(r->Remaining, -1);
  // This does not parse as a URL, so the call gives an error where the unreachable endpoint gave a
  // Result.
  gone.Endpoint = "::";
  EXPECT_FALSE(gone.Report({}, Sub()));
}

TEST_F(AbuseIPDBTest, Withdraw) {
  F().Always({200, {}, R"({"data":{"numReportsDeleted":3}})"});
  auto w = c_.Withdraw({}, *net::ParseAddr("::ffff:198.51.100.4"));
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->Outcome, "accepted");
  EXPECT_EQ(w->Removed, 3);
  auto seen = F().Requests().back();
  EXPECT_EQ(seen.method, "DELETE");
  // The fixture's endpoint ends in "/report", and that last segment has been replaced.
  EXPECT_EQ(seen.path, "/api/v2/clear-address");
  EXPECT_EQ(seen.query, "ipAddress=198.51.100.4");
  EXPECT_EQ(seen.key, "secret-key");
  // A withdrawal names its address in the query alone.
  EXPECT_EQ(seen.body, "");

  // The same bare 429 makes Report say "exhausted"; a withdrawal does not interpret quotas.
  F().Always({429, {}, ""});
  w = c_.Withdraw({}, *net::ParseAddr("198.51.100.4"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Outcome, "unavailable");
  EXPECT_EQ(w->Detail, "HTTP 429");
  F().Always({401, {}, R"({"errors":[{"detail":"bad key"}]})"});
  w = c_.Withdraw({}, *net::ParseAddr("198.51.100.4"));
  EXPECT_EQ(w->Outcome, "unauthorized");
  EXPECT_EQ(w->Detail, "bad key");

  EXPECT_EQ(c_.Withdraw({}, net::Addr())->Detail, "no address to withdraw");
  AbuseIPDB bad = c_;
  // The unclosed bracket makes the host unparsable, so Withdraw fails before it can rewrite the
  // path.
  bad.Endpoint = "http://[::1";
  auto e = bad.Withdraw({}, *net::ParseAddr("198.51.100.4"));
  ASSERT_FALSE(e);
  // rfind with position 0 tests for a prefix, which leaves the wording of the URL parser's own
  // error open.
  EXPECT_EQ(e.error().message().rfind("withdraw: endpoint: ", 0), 0u) << e.error().message();
}

// The service's own client (none injected) carries the key to the endpoint
// and nowhere else: a redirect is not followed.
TEST(AbuseIPDBRedirectTest, TheKeyIsNeverCarriedThroughARedirect) {
  testing::Redirector api;
  // Client stays unset on purpose: this exercises the fallback of clientOf, whose max_redirects of
  // 0 is what keeps the key at the endpoint.
  AbuseIPDB c;
  c.Key = "secret-key";
  c.Endpoint = api.URL("/api/v2/report");
  auto r = c.Report({}, Submission{*net::ParseAddr("203.0.113.7"), {*ParseCategory("ssh")}, "", Time()});
  // Either an error or any outcome but "accepted" will do for the unfollowed redirect; the count
  // of requests that arrived elsewhere is the real check.
  if (r) {
    EXPECT_NE(r->Outcome, "accepted");
  }
  auto w = c.Withdraw({}, *net::ParseAddr("203.0.113.7"));
  if (w) {
    EXPECT_NE(w->Outcome, "accepted");
  }
  EXPECT_EQ(api.Elsewhere(), 0);
}

TEST(CommentTest, Cuts) {
  // "€" is three bytes; the 1024th byte falls on its second.
  std::string text = std::string(1022, 'a') + "€" + std::string(75, 'b');
  ASSERT_EQ(text.size(), 1100u);
  EXPECT_EQ(comment(text), std::string(1022, 'a'));
  EXPECT_EQ(comment("  short  "), "short");
  // The "€" ends exactly at byte 1024 and the two letters after it force a cut, so a complete last
  // character must survive.
  std::string exact = std::string(1021, 'a') + "€" + "bb";
  EXPECT_EQ(comment(exact), std::string(1021, 'a') + "€");
  // The text is 1051 bytes long; the cut drops the "b" and leaves 24 trailing spaces for the
  // second trim.
  std::string spaced = std::string(1000, 'a') + std::string(50, ' ') + "b";
  EXPECT_EQ(comment(spaced), std::string(1000, 'a'));
}

TEST(NextResetTest, MidnightUTC) {
  EXPECT_EQ(NextReset(Time::Date(2026, 12, 31, 23, 59, 59, 0)), Time::Date(2027, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(NextReset(Time::Date(2026, 12, 15, 0, 0, 0, 0)), Time::Date(2026, 12, 16, 0, 0, 0, 0));
  // 23:00 at three hours behind UTC is already 02:00 on the 16th in UTC, so the next reset is the
  // 17th; counting from the local date would give the 16th.
  EXPECT_EQ(NextReset(Time::Date(2026, 12, 15, 23, 0, 0, 0, -3 * 3600, "X")), Time::Date(2026, 12, 17, 0, 0, 0, 0));
}

TEST(CategoryTest, Parse) {
  struct Case {
    std::string in;
    std::string want;  // the ID, or the error
  } cases[] = {
      {"brute-force", "18"},
      {"Brute-Force", "18"},
      {" 18 ", "18"},
      {"22", "22"},
      {"24", "report category 24 is not one AbuseIPDB defines (1-23)"},
      {"0", "report category 0 is not one AbuseIPDB defines (1-23)"},
      {"", "empty report category"},
      {"   ", "empty report category"},
      {"bruteforce", "unknown report category \"bruteforce\" — " + CategoryNames()},
  };
  for (const Case& c : cases) {
    auto got = ParseCategory(c.in);
    // Folds success and failure into one text, so a wrong ID and an unexpected error both show up
    // in the same comparison.
    EXPECT_EQ(got ? std::to_string(got->ID) : got.error().message(), c.want) << c.in;
  }
  EXPECT_EQ(IDs({*ParseCategory("brute-force"), *ParseCategory("ssh")}), "18,22");
  EXPECT_EQ(CategoryNames().rfind("one of: bad-web-bot, blog-spam, brute-force, ddos,", 0), 0u);
  // Matches the 1-23 range in the error texts and the modulus used to build the 31 categories
  // above.
  EXPECT_EQ(Categories().size(), 23u);
}

}  // namespace
}  // namespace mw::agent::report
