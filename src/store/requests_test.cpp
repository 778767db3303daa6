// Evidence addresses, public-page requests, the reputation cache,
// preferences, exemption-source state and reply templates.
#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;
// Runs the store against a database opened for each fixture test, and checks AddressesIn on plain
// lines without one. Requests are added through Add and read back through Page as bare ids, so an
// expectation states both which rows come back and their order. Times are fixed offsets from this
// constant, which makes cut-offs exact. The later tests use the same fixture for reputation,
// preferences, sources and templates, mostly by writing a key twice and checking what the second
// write replaced.
constexpr int64_t kT = 1'800'000'000;

// Fills only the raw text, the one member AddressesIn reads.
std::vector<EvidenceLine> Lines(std::initializer_list<std::string_view> raws) {
  std::vector<EvidenceLine> out;
  for (auto r : raws) out.push_back(EvidenceLine{.Raw = std::string(r)});
  return out;
}

// The cases cover a port after the bracket, which loses the line; private, loopback, link-local,
// multicast, unspecified and broadcast addresses; a mapped address that repeats a plain one; and a
// line whose address is its second word, which doesn't count.
TEST(AddressesInTest, Cases) {
  struct Case {
    std::vector<EvidenceLine> lines;
    std::vector<std::string> want;
  } cases[] = {
      {Lines({"[203.0.113.7]:51234 sshd", "[2001:db8::1] x"}), {"2001:db8::1"}},
      {Lines({"10.1.2.3 a", "127.0.0.1 b", "fe80::1 c", "192.168.1.1", "255.255.255.255 d",
              "::ffff:198.51.100.4 e", "198.51.100.4 f"}),
       {"198.51.100.4"}},
      {Lines({"2026-12-15T10:00:00Z 198.51.100.9", "", "   "}), {}},
      {Lines({"fc00::1 x", "224.0.0.1 y", "0.0.0.0 z", "203.0.113.1]"}), {"203.0.113.1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AddressesIn(c.lines), c.want);
  std::vector<EvidenceLine> twelve;
  // Twelve distinct public addresses against the cap of eight: the first eight stay, so the last
  // one is .8.
  for (int i = 1; i <= 12; ++i) twelve.push_back({.Raw = "203.0.113." + std::to_string(i) + " x"});
  auto got = AddressesIn(twelve);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.back(), "203.0.113.8");
}

class RequestsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  uint64_t Add(int64_t at, std::string kind, std::string outcome, std::string value = "v",
               std::string note = "") {
    store::Request r{.At = Time::Unix(at),
                     .IP = "198.51.100.1",
                     .Value = std::move(value),
                     .Kind = std::move(kind),
                     .Note = std::move(note),
                     .Outcome = std::move(outcome)};
    // Set on purpose although the request is new: AddRequest has to ignore it, which the IsZero
    // check on the fresh request relies on.
    r.DecidedAt = Time::Unix(kT);
    auto id = store_->AddRequest(r);
    EXPECT_TRUE(id) << id.error().message();
    return *id;
  }
  // The default limit of 0 is out of range, so RequestPage uses its own default of 40.
  std::vector<uint64_t> Page(std::string_view view, Time since = {}, std::string_view q = "",
                             int limit = 0) {
    auto p = store_->RequestPage(view, since, q, limit, 0);
    EXPECT_TRUE(p) << p.error().message();
    std::vector<uint64_t> ids;
    for (const auto& r : p->Requests) ids.push_back(r.ID);
    return ids;
  }
};

TEST_F(RequestsTest, ViewsSinceAndDecisions) {
  uint64_t self = Add(kT, "unblock", "done");
  // Both old requests share one time, so their order in a page rests on the id: old_decided was
  // added later and comes first.
  uint64_t old_pending = Add(kT - 60 * 86400, "whitelist", "pending");
  uint64_t old_decided = Add(kT - 60 * 86400, "whitelist", "denied");
  uint64_t fresh = Add(kT + 10, "unblock-other", "pending");
  using Ids = std::vector<uint64_t>;
  EXPECT_EQ(Page(""), (Ids{fresh, self, old_decided, old_pending}));
  EXPECT_EQ(Page("self"), (Ids{self}));
  EXPECT_EQ(Page("pending"), (Ids{fresh, old_pending}));
  EXPECT_EQ(Page("decided"), (Ids{old_decided}));
  // With a cut-off one day back, both 60-day-old rows are too old, but the pending one stays in
  // the page.
  EXPECT_EQ(Page("", Time::Unix(kT - 86400)), (Ids{fresh, self, old_pending}));
  auto all = store_->RequestPage("all", {}, "", 0, 0);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "view: one of all, pending, decided, self");

  auto read = store_->Request(fresh);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->DecidedAt.IsZero());
  ASSERT_TRUE(store_->DecideRequest(fresh, "approved", "op", Time::Unix(kT + 20)));
  // The second decision must fail and leave the first one's outcome and time in place, as the next
  // read shows.
  auto again = store_->DecideRequest(fresh, "denied", "op2", Time::Unix(kT + 30));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no pending request with that id");
  read = store_->Request(fresh);
  EXPECT_EQ((*read)->Outcome, "approved");
  EXPECT_EQ((*read)->DecidedAt.Unix(), kT + 20);
  // An unknown id is no error: the result holds an empty optional.
  auto none = store_->Request(9999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With fresh approved, old_pending is the one left.
  EXPECT_EQ(*store_->PendingRequests(), 1);
  // Both whitelist requests lie 60 days back, inside a 61-day window whatever their outcome; a
  // window starting at kT holds neither.
  EXPECT_EQ(*store_->RequestsBy("198.51.100.1", "whitelist", Time::Unix(kT - 61 * 86400)), 2);
  EXPECT_EQ(*store_->RequestsBy("198.51.100.1", "whitelist", Time::Unix(kT)), 0);
}

// A percent sign or underscore typed by the user must match itself. Unescaped, 50% would also find
// "500 off", and a_b would also find "axb".
TEST_F(RequestsTest, SearchEscapesWildcardsAndCountsOnlyMatches) {
  uint64_t half = Add(kT, "whitelist", "pending", "v1", "50% off");
  Add(kT, "whitelist", "pending", "v2", "500 off");
  Add(kT, "unblock", "done", "axb");
  uint64_t ab = Add(kT, "unblock", "done", "A_B");
  // The spaces around the search text are trimmed before matching.
  EXPECT_EQ(Page("", {}, " 50% "), std::vector<uint64_t>{half});
  // Lower-case input finds the upper-case value, since both sides are lowered.
  EXPECT_EQ(Page("", {}, "a_b"), std::vector<uint64_t>{ab});
  // The one match is a self-service unblock, so the pending view is empty while the counts still
  // show it under all and self.
  auto p = store_->RequestPage("pending", {}, "a_b", 0, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Total, 0);
  EXPECT_EQ(p->Counts, (std::map<std::string, int64_t>{
                           {"all", 1}, {"pending", 0}, {"decided", 0}, {"self", 1}}));
}

TEST_F(RequestsTest, Limits) {
  // 250 rows, more than either default limit, with times 1 to 250 so that the newest is known.
  ASSERT_TRUE(store_->db().ExecScript(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO requests (at, ip, value, kind, outcome) SELECT i, 'ip', 'v', 'unblock', 'done' "
      "FROM n;"));
  // One value below the range and one above it: both give the default, 200 for Requests and 40 for
  // RequestPage.
  for (int limit : {0, 5000}) {
    EXPECT_EQ(store_->Requests(false, limit)->size(), 200u) << limit;
    EXPECT_EQ(Page("", {}, "", limit).size(), 40u) << limit;
  }
  EXPECT_EQ(store_->Requests(true, 10)->size(), 0u);
  // A negative offset counts as 0, so the page starts at the newest row.
  auto off = store_->RequestPage("", {}, "", 10, -5);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Requests.front().At.Unix(), 250);
}

TEST_F(RequestsTest, ReputationAndAlerts) {
  Reputation r{.Value = "203.0.113.5", .Score = 90, .Tor = true, .CheckedAt = Time::Unix(kT)};
  ASSERT_TRUE(store_->SaveReputation(r));
  r.Score = 10;
  r.Tor = false;
  // Saving the same value again replaces the row: the score and the flag change, and the count
  // stays 1.
  ASSERT_TRUE(store_->SaveReputation(r));
  auto got = store_->Reputation("203.0.113.5");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Score, 10);
  EXPECT_FALSE((*got)->Tor);
  EXPECT_TRUE((*got)->LastReported.IsZero());
  EXPECT_EQ((*got)->CheckedAt.Unix(), kT);
  EXPECT_EQ(Count("SELECT count(*) FROM reputation"), 1);
  // Another spelling of the address is a different key, not a match.
  EXPECT_FALSE(*store_->Reputation("203.0.113.05"));

  // No alert yet is a success with Found unset, apart from a failed query.
  auto none = store_->ReputationAlert("203.0.113.5");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);
  ASSERT_TRUE(store_->SetReputationAlert("203.0.113.5", 60, Time::Unix(kT)));
  ASSERT_TRUE(store_->SetReputationAlert("203.0.113.5", 80, Time::Unix(kT + 5)));
  auto a = store_->ReputationAlert("203.0.113.5");
  ASSERT_TRUE(a && a->Found);
  EXPECT_EQ(a->Score, 80);
  EXPECT_EQ(a->At.Unix(), kT + 5);
  ASSERT_TRUE(store_->ClearReputationAlert("203.0.113.5"));
  // Clearing an alert that is already gone succeeds too.
  ASSERT_TRUE(store_->ClearReputationAlert("203.0.113.5"));
  EXPECT_FALSE(store_->ReputationAlert("203.0.113.5")->Found);
}

TEST_F(RequestsTest, PreferencesAndSources) {
  // A preference that was never set reads as an empty string, not as an error.
  EXPECT_EQ(*store_->AccountPref("ann", "theme"), "");
  ASSERT_TRUE(store_->SetAccountPref("ann", "theme", "dark", Time::Unix(1)));
  ASSERT_TRUE(store_->SetAccountPref("ann", "theme", "light", Time::Unix(2)));
  EXPECT_EQ(*store_->AccountPref("ann", "theme"), "light");
  // Account names are compared with case.
  EXPECT_EQ(*store_->AccountPref("Ann", "theme"), "");

  // Source b is recorded first, yet a is expected at the front of the list. As b never refreshed,
  // its RefreshedAt stays zero.
  ASSERT_TRUE(store_->SourceFailed("b", "boom", Time::Unix(5)));
  ASSERT_TRUE(store_->SourceRefreshed("a", 3, "h1", true, Time::Unix(10)));
  // An unchanged refresh moves RefreshedAt to 20 and the entry count to 4 but leaves ChangedAt at
  // 10. The failure after it touches neither time.
  ASSERT_TRUE(store_->SourceRefreshed("a", 4, "h1", false, Time::Unix(20)));
  ASSERT_TRUE(store_->SourceFailed("a", "timeout", Time::Unix(30)));
  auto list = store_->Sources();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  const SourceState& a = (*list)[0];
  EXPECT_EQ(a.Name, "a");
  EXPECT_EQ(a.RefreshedAt.Unix(), 20);
  EXPECT_EQ(a.ChangedAt.Unix(), 10);
  EXPECT_EQ(a.Entries, 4);
  EXPECT_EQ(a.LastError, "timeout");
  EXPECT_EQ(a.FailedAt.Unix(), 30);
  EXPECT_TRUE((*list)[1].RefreshedAt.IsZero());
  // A successful refresh clears the error and its time.
  ASSERT_TRUE(store_->SourceRefreshed("a", 5, "h2", true, Time::Unix(40)));
  list = store_->Sources();
  EXPECT_EQ((*list)[0].LastError, "");
  EXPECT_TRUE((*list)[0].FailedAt.IsZero());
}

TEST_F(RequestsTest, Templates) {
  // Id 0 creates a template. The name is trimmed, CRLF becomes LF and the line ends after the text
  // are dropped.
  auto t = store_->SaveTemplate(0, "  thanks ", "Hello\r\nthere\r\n\n", "ann", Time::Unix(7));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Name, "thanks");
  EXPECT_EQ(t->Body, "Hello\nthere");
  ASSERT_TRUE(store_->SaveTemplate(0, "Abuse", "b", "", Time::Unix(8)));
  ASSERT_TRUE(store_->SaveTemplate(0, "zeta", "c", "", Time::Unix(8)));
  auto list = store_->Templates();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Name, "Abuse");
  EXPECT_EQ((*list)[1].Name, "thanks");
  // An existing id updates that template, so the list holds two after the one delete below.
  auto changed = store_->SaveTemplate(t->ID, "thanks", "new", "bob", Time::Unix(9));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->UpdatedBy, "bob");
  // Updating and deleting an unknown id must give the same error, which callers can tell by
  // ErrNoTemplate.
  for (auto s : {store_->SaveTemplate(99, "x", "y", "", Time::Unix(1)).error(),
                 store_->DeleteTemplate(99).error()}) {
    EXPECT_TRUE(s.Is(ErrNoTemplate));
    EXPECT_EQ(s.message(), "no such template");
  }
  ASSERT_TRUE(store_->DeleteTemplate(t->ID));
  EXPECT_EQ(store_->Templates()->size(), 2u);
}

// Once the store is closed, the calls must return errors rather than empty results.
TEST_F(RequestsTest, ClosedStoreFails) {
  ASSERT_TRUE(store_->Close());
  EXPECT_FALSE(store_->RequestPage("", {}, "", 0, 0));
  EXPECT_FALSE(store_->Reputation("x"));
  EXPECT_FALSE(store_->ReputationAlert("x"));
  EXPECT_FALSE(store_->AccountPref("a", "k"));
  EXPECT_FALSE(store_->Sources());
  store_.reset();
}

}  // namespace
}  // namespace mw::store
