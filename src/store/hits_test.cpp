// The hits history: episodes recorded, read with filters, counted, broken
// down and pruned.
#include <gtest/gtest.h>

#include <functional>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// Checks the history through the store's public calls, with direct SQL where a test needs row
// counts, damaged data or many rows. Times are written as offsets from kT, and Rec builds a record
// from two of them. The fixture opens a store whose clock reads now_, so a test moves time by
// assigning to it. Only and Values wrap HitsInWindow for tests that expect a single episode or
// just a set of addresses.
constexpr int64_t kT = 1'800'000'000;

// The base is a multiple of ten, so offsets round down just as the full times do: At(13) becomes
// At(10) in the counts.
Time At(int64_t offset) { return Time::Unix(kT + offset); }

// A negative offset leaves that time zero, which the store takes as unknown. Offset 0 is a real
// time, At(0).
HitRecord Rec(std::string value, std::string rule, int64_t first, int64_t last) {
  HitRecord r;
  r.Value = std::move(value);
  r.Rule = std::move(rule);
  if (first >= 0) r.First = At(first);
  if (last >= 0) r.Last = At(last);
  return r;
}

class HitsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
    // The lambda reads now_ at each call, so a later assignment takes effect at once. It drives
    // the age of remembered counts; RecordHits gets its time as an argument instead.
    store_->setClock([this] { return now_; });
  }
  // Limit 0 selects the default of 500, so surplus episodes show up in the size check. That check
  // doesn't stop the test, hence the blank episode for an empty list.
  HitEpisode Only(const HitFilter& f = {}) {
    auto list = store_->HitsInWindow(f, 0, true);
    EXPECT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), 1u);
    return list->empty() ? HitEpisode{} : list->front();
  }
  std::vector<std::string> Values(const HitFilter& f) {
    auto list = store_->HitsInWindow(f, 0, false);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    for (const HitEpisode& e : *list) out.push_back(e.Value);
    std::sort(out.begin(), out.end());
    return out;
  }
  Time now_ = At(0);
};

TEST_F(HitsTest, LiveRecordsOpenAndGrowAnEpisode) {
  HitRecord r = Rec("192.0.2.1", "ssh", -1, 100);  // no first: starts at last
  r.Threshold = "5 in 1m";
  r.Target = "root";
  r.Country = "FR";
  r.ASN = 64500;
  r.Exempt = "office";
  r.Count = 3;
  r.Need = 5;
  r.Test = true;
  ASSERT_TRUE(store_->RecordHits("web1", {r}, {}, now_));
  HitEpisode e = Only();
  EXPECT_EQ(e.First, At(100));
  EXPECT_EQ(e.Last, At(100));
  EXPECT_TRUE(e.Open);

  // Empty texts and AS 0 keep what is stored; need, threshold and test are
  // replaced; first goes down, last and the peak up.
  HitRecord u = Rec("192.0.2.1", "ssh", 50, 90);
  u.Count = 2;
  u.Need = 8;
  u.Threshold = "8 in 1m";
  // The first episode is still open, so this updates it: the start is min(100, 50) = 50, the end
  // max(100, 90) = 100 and the peak max(3, 2) = 3.
  ASSERT_TRUE(store_->RecordHits("web1", {u}, {}, now_));
  e = Only();
  EXPECT_EQ(e.First, At(50));
  EXPECT_EQ(e.Last, At(100));
  EXPECT_EQ(e.PeakCount, 3);
  EXPECT_EQ(e.Need, 8);
  EXPECT_EQ(e.Threshold, "8 in 1m");
  EXPECT_FALSE(e.Test);
  EXPECT_EQ(e.Target, "root");
  EXPECT_EQ(e.Country, "FR");
  EXPECT_EQ(e.ASN, 64500u);
  EXPECT_EQ(e.Exempt, "office");
  EXPECT_TRUE(e.Lines.empty());

  // A last hit before the start is stored as the start.
  ASSERT_TRUE(store_->RecordHits("web1", {Rec("192.0.2.2", "ssh", 200, 150)}, {}, now_));
  // Two episodes exist by now, and Only expects one, so the address has to be named.
  HitFilter f;
  f.Value = "192.0.2.2";
  e = Only(f);
  EXPECT_EQ(e.First, At(200));
  EXPECT_EQ(e.Last, At(200));
}

TEST_F(HitsTest, GoneRecordsCloseWithTheirLines) {
  ASSERT_TRUE(store_->RecordHits("web1", {Rec("192.0.2.1", "ssh", 10, 20)}, {}, now_));
  HitRecord g = Rec("192.0.2.1", "ssh", 0, -1);  // no last: closes at now
  g.Reason = "banned";
  g.Lines = {{At(11), "line one", {{"user", "root"}}}, {At(12), "line two", {}}};
  // The closing time is the now passed to RecordHits. The end becomes max(20, 500) = 500, while
  // the record's earlier start At(0) is ignored and At(10) stays.
  now_ = At(500);
  ASSERT_TRUE(store_->RecordHits("web1", {}, {g}, now_));
  HitEpisode e = Only();
  EXPECT_FALSE(e.Open);
  EXPECT_EQ(e.Reason, "banned");
  EXPECT_EQ(e.First, At(10));
  EXPECT_EQ(e.Last, At(500));
  ASSERT_EQ(e.Lines.size(), 2u);
  EXPECT_EQ(e.Lines[0].Raw, "line one");
  EXPECT_EQ(e.Lines[0].Fields, (std::map<std::string, std::string>{{"user", "root"}}));
  EXPECT_EQ(e.Lines[1].At, At(12));
  // The second line has no fields and must be stored as '', not as an empty JSON object.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hit_lines WHERE fields = ''"), 1);

  // The same departure again: a second closed episode; without an open one
  // the first time is lowered to the last.
  HitRecord again = Rec("192.0.2.1", "ssh", 900, 600);
  again.Lines = {{At(600), "line three", {}}};
  ASSERT_TRUE(store_->RecordHits("web1", {}, {again}, now_));
  auto list = store_->HitsInWindow({}, 0, true);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The new episode comes first because its last hit, 600, is later than 500. Its single line and
  // the other's two show that lines stay with their own episode.
  EXPECT_EQ((*list)[0].First, At(600));
  EXPECT_EQ((*list)[0].Lines.size(), 1u);
  EXPECT_EQ((*list)[1].Lines.size(), 2u);

  // A live record after the close opens a fresh episode.
  ASSERT_TRUE(store_->RecordHits("web1", {Rec("192.0.2.1", "ssh", 700, 710)}, {}, now_));
  // Only open rows take part in the upsert's conflict, so the two closed episodes of the same
  // address and rule don't absorb this record.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hits WHERE closed = 0"), 1);
  // A stored fields text that does not decode reads as no fields.
  ASSERT_TRUE(store_->db().Exec("UPDATE hit_lines SET fields = '{bad' WHERE raw = 'line one'"));
  list = store_->HitsInWindow({}, 0, true);
  ASSERT_TRUE(list);
  // The fresh episode ends at 710 and leads the list, which moves the first one to index 2. Its
  // lines are in time order, so "line one" at 11 is index 0.
  EXPECT_TRUE((*list)[2].Lines[0].Fields.empty());
}

TEST_F(HitsTest, AFailedRecordStoresNothing) {
  // The trigger refuses the last step of the write. By then the live row and the closed row have
  // both been inserted, so a count of zero proves that the whole transaction was undone.
  ASSERT_TRUE(store_->db().Exec("CREATE TRIGGER refuse BEFORE INSERT ON hit_lines "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  HitRecord g = Rec("192.0.2.9", "ssh", 1, 2);
  g.Lines = {{At(1), "x", {}}};
  EXPECT_FALSE(store_->RecordHits("web1", {Rec("192.0.2.1", "ssh", 1, 2)}, {g}, now_));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hits"), 0);
  // Two empty lists need no transaction at all: they succeed on a closed store.
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(store_->RecordHits("web1", {}, {}, now_));
  // A non-empty list does need a transaction, so the same closed store now gives an error.
  EXPECT_FALSE(store_->RecordHits("web1", {Rec("192.0.2.1", "ssh", 1, 2)}, {}, now_));
  store_.reset();
}

// Stores four episodes that differ in the filtered columns and include unknown values, then checks
// which addresses each condition keeps. The same rows serve the facet checks at the end.
TEST_F(HitsTest, FilterConditions) {
  struct Ep {
    const char* agent;
    const char* value;
    const char* rule;
    const char* target;
    const char* country;
    uint32_t asn;
    int64_t first;
    bool test;
    const char* exempt;
    bool gone;
    const char* line;
  } eps[] = {
      {"web1", "10.0.0.1", "ssh", "root", "FR", 64500, 0, false, "", false, ""},
      {"web1", "10.0.0.12", "http", "", "DE", 64501, 100, true, "", true, "GET /x%y"},
      {"web2", "192.0.2.5", "ssh", "admin", "FR", 0, 200, false, "office", false, ""},
      {"web2", "2001:db8::1", "smtp_auth", "postmaster", "", 64502, 300, false, "", true, ""},
  };
  for (const Ep& e : eps) {
    HitRecord r = Rec(e.value, e.rule, e.first, e.first + 5);
    r.Target = e.target;
    r.Country = e.country;
    r.ASN = e.asn;
    r.Test = e.test;
    r.Exempt = e.exempt;
    // Lines are stored only from gone records, so the one episode with a line is also a gone one.
    if (*e.line) r.Lines = {{At(e.first), e.line, {}}};
    if (e.gone) {
      ASSERT_TRUE(store_->RecordHits(e.agent, {}, {r}, now_));
    } else {
      ASSERT_TRUE(store_->RecordHits(e.agent, {r}, {}, now_));
    }
  }
  using V = std::vector<std::string>;
  // Each case changes an empty filter and names the addresses left, sorted. The wildcard cases
  // need literal matching: "h_t" would find "http" if the underscore stood for any character, and
  // "%" would find everything instead of the one line that contains it. An empty text inside a
  // list is a value of its own, so Countries with "" also finds the episode without a country.
  struct Case {
    const char* name;
    std::function<void(HitFilter&)> set;
    V want;
  } cases[] = {
      {"none", [](HitFilter&) {}, V{"10.0.0.1", "10.0.0.12", "192.0.2.5", "2001:db8::1"}},
      {"since", [](HitFilter& f) { f.Since = At(100); }, V{"10.0.0.12", "192.0.2.5", "2001:db8::1"}},
      {"until", [](HitFilter& f) { f.Until = At(100); }, V{"10.0.0.1", "10.0.0.12"}},
      {"agent", [](HitFilter& f) { f.Agent = "web2"; }, V{"192.0.2.5", "2001:db8::1"}},
      {"agents", [](HitFilter& f) { f.Agents = {"web1", "nope"}; }, V{"10.0.0.1", "10.0.0.12"}},
      {"value", [](HitFilter& f) { f.Value = "10.0.0.1"; }, V{"10.0.0.1"}},
      {"query prefix of value", [](HitFilter& f) { f.Query = " 10.0.0.1 "; }, V{"10.0.0.1", "10.0.0.12"}},
      {"query in target", [](HitFilter& f) { f.Query = "master"; }, V{"2001:db8::1"}},
      {"query underscore is literal", [](HitFilter& f) { f.Query = "h_t"; }, V{}},
      {"query in rule", [](HitFilter& f) { f.Query = "p_au"; }, V{"2001:db8::1"}},
      {"query percent in a line", [](HitFilter& f) { f.Query = "x%y"; }, V{"10.0.0.12"}},
      {"query percent is literal", [](HitFilter& f) { f.Query = "%"; }, V{"10.0.0.12"}},
      {"blank query", [](HitFilter& f) { f.Query = "  "; }, V{"10.0.0.1", "10.0.0.12", "192.0.2.5", "2001:db8::1"}},
      {"query with since", [](HitFilter& f) { f.Query = "web"; f.Since = At(150); }, V{"192.0.2.5", "2001:db8::1"}},
      {"rule", [](HitFilter& f) { f.Rule = "ssh"; }, V{"10.0.0.1", "192.0.2.5"}},
      {"target", [](HitFilter& f) { f.Target = "root"; }, V{"10.0.0.1"}},
      {"country", [](HitFilter& f) { f.Country = "FR"; }, V{"10.0.0.1", "192.0.2.5"}},
      {"asn", [](HitFilter& f) { f.ASN = 64501; }, V{"10.0.0.12"}},
      {"rules", [](HitFilter& f) { f.Rules = {"http", "smtp_auth"}; }, V{"10.0.0.12", "2001:db8::1"}},
      {"targets", [](HitFilter& f) { f.Targets = {"admin"}; }, V{"192.0.2.5"}},
      {"countries", [](HitFilter& f) { f.Countries = {"DE", ""}; }, V{"10.0.0.12", "2001:db8::1"}},
      {"asns", [](HitFilter& f) { f.ASNs = {64500, 64502}; }, V{"10.0.0.1", "2001:db8::1"}},
      {"exclude rules", [](HitFilter& f) { f.ExcludeRules = {"ssh"}; }, V{"10.0.0.12", "2001:db8::1"}},
      {"exclude targets", [](HitFilter& f) { f.ExcludeTargets = {""}; }, V{"10.0.0.1", "192.0.2.5", "2001:db8::1"}},
      {"exclude countries", [](HitFilter& f) { f.ExcludeCountries = {"FR"}; }, V{"10.0.0.12", "2001:db8::1"}},
      {"exclude asns", [](HitFilter& f) { f.ExcludeASNs = {0, 64500}; }, V{"10.0.0.12", "2001:db8::1"}},
      {"gone", [](HitFilter& f) { f.Gone = true; }, V{"10.0.0.12", "2001:db8::1"}},
      {"open", [](HitFilter& f) { f.Gone = false; }, V{"10.0.0.1", "192.0.2.5"}},
      {"test", [](HitFilter& f) { f.Test = true; }, V{"10.0.0.12"}},
      {"enforced", [](HitFilter& f) { f.Test = false; }, V{"10.0.0.1", "192.0.2.5", "2001:db8::1"}},
      {"exempt", [](HitFilter& f) { f.Exempt = true; }, V{"192.0.2.5"}},
      {"not exempt", [](HitFilter& f) { f.Exempt = false; }, V{"10.0.0.1", "10.0.0.12", "2001:db8::1"}},
  };
  for (const Case& c : cases) {
    // A new filter for each case keeps conditions from piling up across cases.
    HitFilter f;
    c.set(f);
    EXPECT_EQ(Values(f), c.want) << c.name;
  }

  // Facets: the exempt family ignores the filter's own exemption condition.
  HitFilter not_exempt;
  not_exempt.Exempt = false;
  auto facets = store_->HitFacets(not_exempt);
  ASSERT_TRUE(facets) << facets.error().message();
  // Three addresses aren't exempt, yet the countries add up to two, because 2001:db8::1 has no
  // country and gets no key.
  EXPECT_EQ(facets->Addresses, 3);
  EXPECT_EQ(facets->ByCountry, (std::map<std::string, int64_t>{{"DE", 1}, {"FR", 1}}));
  EXPECT_EQ(facets->ByASN, (std::map<uint32_t, int64_t>{{64500, 1}, {64501, 1}, {64502, 1}}));
  EXPECT_EQ(facets->ByRule, (std::map<std::string, int64_t>{{"http", 1}, {"smtp_auth", 1}, {"ssh", 1}}));
  EXPECT_EQ(facets->ByTarget, (std::map<std::string, int64_t>{{"postmaster", 1}, {"root", 1}}));
  EXPECT_EQ(facets->CountingByRule, (std::map<std::string, int64_t>{{"ssh", 1}}));
  EXPECT_EQ(facets->ExemptByCountry, (std::map<std::string, int64_t>{{"FR", 1}}));
  EXPECT_EQ(facets->ExemptByTarget, (std::map<std::string, int64_t>{{"admin", 1}}));
  // The exempt episode has ASN 0, which gets no key, so this family is empty although the exempt
  // countries and targets aren't.
  EXPECT_TRUE(facets->ExemptByASN.empty());
}

TEST_F(HitsTest, LimitsOfTheList) {
  // Writes 5100 rows directly, more than the highest limit, so that 5000 really cuts the result.
  // Start and end both equal i, which makes v5100 the latest.
  ASSERT_TRUE(store_->db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5100) "
      "INSERT INTO hits (agent, value, rule, first_at, last_at) "
      "SELECT 'a', 'v' || i, 'r', i, i FROM n"));
  struct Case {
    int limit;
    // 0, -1 and 5001 are out of range and fall back to 500; 5000 and 7 are used as they are.
    size_t want;
  } cases[] = {{0, 500}, {-1, 500}, {5001, 500}, {5000, 5000}, {7, 7}};
  for (const Case& c : cases) {
    auto list = store_->HitsInWindow({}, c.limit, false);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), c.want) << c.limit;
  }
  // Latest last hit first.
  EXPECT_EQ(store_->HitsInWindow({}, 1, false)->front().Value, "v5100");
}

// Follows one remembered answer through its ten seconds, using start times that round to the same
// or to another key.
TEST_F(HitsTest, CountsAreRememberedFor10Seconds) {
  HitRecord open = Rec("192.0.2.1", "ssh", 10, 20);
  HitRecord exempt = Rec("192.0.2.2", "ssh", 10, 20);
  exempt.Exempt = "office";
  // One record for each of the three counts: open, exempt and ended. This one starts at 15 so that
  // the window from At(13) can tell it from the others.
  HitRecord gone = Rec("192.0.2.3", "ssh", 15, 20);
  ASSERT_TRUE(store_->RecordHits("web1", {open, exempt}, {gone}, now_));
  HitFilter f;
  f.Since = At(7);  // queried as At(0)
  auto c = store_->HitsInWindowCounts(f);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->counting, 1);
  EXPECT_EQ(c->ended, 1);
  EXPECT_EQ(c->exempt, 1);
  // The list uses the window as given; the counts round it down.
  f.Since = At(13);
  // Only the gone episode starts at or after 13. The counts begin at At(10) and so still include
  // the open one that starts at 10.
  EXPECT_EQ(store_->HitsInWindow(f, 0, false)->size(), 1u);
  EXPECT_EQ(store_->HitsInWindowCounts(f)->counting, 1);  // a new key: At(10)

  ASSERT_TRUE(store_->RecordHits("web1", {Rec("192.0.2.4", "ssh", 12, 20)}, {}, now_));
  // Rounds to At(0), the key of the first query, whose answer was stored at At(0), before the new
  // record was written.
  f.Since = At(3);
  now_ = At(9);
  EXPECT_EQ(store_->HitsInWindowCounts(f)->counting, 1);  // from the memo
  // At age 9 the answer was still served. At age 10 it no longer is, since the age must be below
  // ten seconds, so the query runs again and finds the new episode.
  now_ = At(10);
  EXPECT_EQ(store_->HitsInWindowCounts(f)->counting, 2);
}

// Lines are pruned first and episodes after, each judged by the episode's last hit: 100 for the
// old one and 300 for the recent one.
TEST_F(HitsTest, PruneByTheEpisodesLastHit) {
  HitRecord old = Rec("192.0.2.1", "ssh", 0, 100);
  old.Lines = {{At(1), "a", {}}, {At(2), "b", {}}};
  HitRecord recent = Rec("192.0.2.2", "ssh", 0, 300);
  recent.Lines = {{At(3), "c", {}}};  // an old line of a recent episode stays
  ASSERT_TRUE(store_->RecordHits("web1", {}, {old, recent}, now_));
  auto lines = store_->PruneHitLines(At(200));
  ASSERT_TRUE(lines);
  // Both lines of the old episode go, as 100 is before 200, while the episode itself remains.
  EXPECT_EQ(*lines, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hits"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hit_lines"), 1);
  // The bound is exclusive: At(300) would keep the recent episode, whose last hit is exactly 300,
  // so one second more is needed.
  auto episodes = store_->PruneHits(At(301));
  ASSERT_TRUE(episodes);
  // Two episodes are reported although one line is deleted along with them, so the result doesn't
  // include lines.
  EXPECT_EQ(*episodes, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hits"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM hit_lines"), 0);
}

}  // namespace
}  // namespace mw::store
