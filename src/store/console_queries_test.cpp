// The list filter's translation, the list page and its count memo, facets.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// Exercises the filter and the console queries against a real store. SetUp opens the store, rows
// go in by plain SQL with times as offsets from kT, and kT is passed as now, so the expected
// results do not depend on the clock. The concurrency tests steer CountSanctions through its hook
// and counters, or hold console connections until the gate is full.
constexpr int64_t kT = 1'700'000'000;  // a multiple of 8

// Filled by position, so the order of the fields matters. A row that stops after end is enforced
// and active and has no country, network or city.
struct Row {
  int64_t id;
  std::string agent, value, rule;
  int64_t start, end;  // offsets from kT
  int enforced = 1;
  std::string state = "active";
  std::string country{};
  int64_t asn = 0;
  std::string as_name{}, city{};
};

class ConsoleQueryTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  Store& s() { return *store_; }
  void Insert(const Row& r) {
    auto w = s().db().Exec(
        "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
        "state, country, asn, as_name, city, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?)",
        {r.id, r.agent, r.id, r.value, r.rule, kT + r.start, kT + r.end, r.enforced, r.state,
         r.country, r.asn, r.as_name, r.city, kT});
    ASSERT_TRUE(w) << w.error().message();
  }
  void Field(int64_t id, std::string_view name, std::string_view value) {
    ASSERT_TRUE(s().db().Exec("INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, ?, ?)",
                              {id, name, value}));
  }
  void Fixture() {
    // Starts fall by 100 from id to id, so newest first means ids ascending. At kT row 2 has
    // ended, row 3 is lifted and row 4 is not enforced. The fleet: rule makes row 5 a copy.
    const Row rows[] = {
        {1, "web1", "10.0.0.1", "ssh", -100, 1000, 1, "active", "FR", 3215, "Orange", "Paris"},
        {2, "web2", "10.0.0.2", "ssh-brute", -200, -50, 1, "active", "DE", 3320, "DTAG", "Berlin"},
        {3, "web1", "10.0.1.5", "http", -300, 1000, 1, "lifted", "FR", 3215, "Orange", "Lyon"},
        {4, "web2", "2001:db8::1", "ssh", -400, 1000, 0, "active", "US", 15169, "Google", ""},
        {5, "web3", "10.0.0.1", "fleet:ssh", -500, 1000, 1, "active", "FR", 3215, "Orange", ""},
        {6, "web1", "192.0.2.7", "manual", -600, 1000},
        {7, "web3", "198.51.100.9", "manual", -700, 1000},
        {8, "web3", "198.51.100.10", "spam", -800, 1000, 1, "active", "", 0, "Net 50% off", ""},
        {9, "web3", "198.51.100.11", "spam", -900, 1000, 1, "active", "", 0, "Net 500 off", ""},
    };
    for (const Row& r : rows) Insert(r);
    // The same field twice on one sanction, which must not list or count it twice.
    Field(1, "user", "root");
    Field(1, "user", "root");
    Field(1, "target", "www.example.com");
    Field(2, "user", "admin");
    Field(3, "user", "root");
    ASSERT_TRUE(s().db().Exec(
        "INSERT INTO evidence (sanction_id, at, raw) VALUES (2, 1, 'Failed password via sshd-core')"));
    // The order names web2 while row 6 belongs to web1, so the match that hides row 6 goes by
    // value. Row 7 is manual too but has no order and stays visible.
    ASSERT_TRUE(s().db().Exec(
        "INSERT INTO list_orders (list, agent, value, order_id) VALUES ('bad', 'web2', '192.0.2.7', 1)"));
  }
  // The ids keep the order of the list, so comparing them checks the sorting too. A failed query
  // is reported and yields no ids.
  std::vector<int64_t> IDs(const ListFilter& f) {
    auto list = s().ListSanctions(f, Time::Unix(kT));
    EXPECT_TRUE(list) << list.error().message();
    std::vector<int64_t> out;
    if (list) {
      for (const Sanction& x : *list) out.push_back(static_cast<int64_t>(x.ID));
    }
    return out;
  }
};

TEST_F(ConsoleQueryTest, FiltersSelectTheirRows) {
  Fixture();
  using V = std::vector<int64_t>;
  const V kDefault = {1, 2, 3, 4, 7, 8, 9};
  struct Case {
    const char* name;
    ListFilter f;
    V want;
  };
  auto with = [](auto set) {
    ListFilter f;
    set(f);
    return f;
  };
  // Unknown words such as Copies yes or State Active give the default view, while State none
  // selects nothing. Within a list of states the word all is passed over, so only the active rows
  // 1, 7, 8 and 9 remain. The query 50% must miss row 9, whose 500 would match if the percent sign
  // were a wildcard. Until is inclusive: row 7 starts exactly at kT - 700.
  Case cases[] = {
      {"empty", {}, kDefault},
      {"copies only", with([](ListFilter& f) { f.Copies = "only"; }), {5}},
      {"everything", with([](ListFilter& f) { f.Copies = "include", f.ListBlocks = "include"; }),
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"copies word unknown", with([](ListFilter& f) { f.Copies = "yes"; }), kDefault},
      {"agents of no machine", with([](ListFilter& f) { f.Agents = {""}; }), {}},
      {"agent", with([](ListFilter& f) { f.Agent = "web1"; }), {1, 3}},
      {"agents", with([](ListFilter& f) { f.Agents = {"web1", "web2"}; }), {1, 2, 3, 4}},
      {"asns with 0", with([](ListFilter& f) { f.ASNs = {0}; }), {7, 8, 9}},
      {"asn", with([](ListFilter& f) { f.ASN = 3215; }), {1, 3}},
      {"state none", with([](ListFilter& f) { f.State = "none"; }), {}},
      {"state all", with([](ListFilter& f) { f.State = "all"; }), kDefault},
      {"state all,active", with([](ListFilter& f) { f.State = "all, active"; }), {1, 7, 8, 9}},
      {"state Active", with([](ListFilter& f) { f.State = "Active"; }), kDefault},
      {"state active,lifted", with([](ListFilter& f) { f.State = "active,lifted"; }), {1, 3, 7, 8, 9}},
      {"state expired", with([](ListFilter& f) { f.State = "expired"; }), {2}},
      {"state past", with([](ListFilter& f) { f.State = "past"; }), {2, 3}},
      {"state recorded", with([](ListFilter& f) { f.State = "recorded"; }), {4}},
      {"state recorded_past", with([](ListFilter& f) { f.State = "recorded_past"; }), {}},
      {"state bans", with([](ListFilter& f) { f.State = "bans"; }), {1, 2, 3, 7, 8, 9}},
      {"regime test", with([](ListFilter& f) { f.Regime = "test"; }), {4}},
      {"regime prod", with([](ListFilter& f) { f.Regime = "prod"; }), {1, 2, 3, 7, 8, 9}},
      {"query v4 piece", with([](ListFilter& f) { f.Query = " 10.0. "; }), {1, 2, 3}},
      {"query v6 piece", with([](ListFilter& f) { f.Query = "2001:DB8"; }), {4}},
      {"query word", with([](ListFilter& f) { f.Query = "ssh"; }), {1, 2, 4}},
      {"query raw line", with([](ListFilter& f) { f.Query = "sshd-core"; }), {2}},
      {"query target", with([](ListFilter& f) { f.Query = "www.example"; }), {1}},
      {"query city", with([](ListFilter& f) { f.Query = "lyo"; }), {3}},
      {"query country", with([](ListFilter& f) { f.Query = "fr"; }), {1, 3}},
      {"query mixed-case country", with([](ListFilter& f) { f.Query = "Fr"; }), {}},
      {"query AS", with([](ListFilter& f) { f.Query = "AS3215"; }), {1, 3}},
      {"query AS0", with([](ListFilter& f) { f.Query = "AS0"; }), {}},
      {"query literal percent", with([](ListFilter& f) { f.Query = "50%"; }), {8}},
      {"country list", with([](ListFilter& f) { f.Country = " fr , ,de"; }), {1, 2, 3}},
      {"country commas", with([](ListFilter& f) { f.Country = ",,"; }), kDefault},
      {"field", with([](ListFilter& f) { f.Field = "user", f.FieldValue = "root"; }), {1, 3}},
      {"field widens fields",
       with([](ListFilter& f) {
         // Field and FieldValue join the values already listed for that name: admin gives row 2,
         // root gives 1 and 3. Different names, as in the next case, must both match.
         f.Fields = {{"user", {"admin"}}};
         f.Field = "user", f.FieldValue = "root";
       }),
       {1, 2, 3}},
      {"two field names",
       with([](ListFilter& f) { f.Fields = {{"user", {"root"}}, {"target", {"www.example.com"}}}; }),
       {1}},
      {"field without value", with([](ListFilter& f) { f.Field = "user"; }), kDefault},
      {"exclude field", with([](ListFilter& f) { f.ExcludeFields = {{"user", {"root"}}}; }),
       {2, 4, 7, 8, 9}},
      {"exclude country", with([](ListFilter& f) { f.ExcludeCountries = {"fr", ""}; }),
       {2, 4, 7, 8, 9}},
      {"exclude asn and rule",
       with([](ListFilter& f) { f.ExcludeASNs = {0, 3320}, f.ExcludeRules = {"spam", ""}; }),
       {1, 3, 4, 7}},
      {"rule part", with([](ListFilter& f) { f.Rule = "ssh"; }), {1, 2, 4}},
      {"rules exact", with([](ListFilter& f) { f.Rules = {"ssh", "nope"}; }), {1, 4}},
      {"since", with([](ListFilter& f) { f.Since = Time::Unix(kT - 250); }), {1, 2}},
      {"until", with([](ListFilter& f) { f.Until = Time::Unix(kT - 700); }), {7, 8, 9}},
      {"page", with([](ListFilter& f) { f.Limit = 2, f.Offset = 1; }), {2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDs(c.f), c.want) << c.name;
    // kT starts a count slot, so the count is taken at the same now as the list.
    auto n = s().CountSanctions(c.f, Time::Unix(kT));
    ASSERT_TRUE(n) << c.name;
    // A page holds part of the selection while the count covers all of it: the page case wants two
    // ids, but its count is 7.
    if (c.f.Limit == 0) {
      EXPECT_EQ(*n, static_cast<int64_t>(c.want.size())) << c.name;
    }
  }
}

TEST_F(ConsoleQueryTest, ConditionsAndArguments) {
  Time now = Time::Unix(kT);
  ListFilter f;
  // Two digits may be a country code or a network number as well as text, so 12 is bound both as a
  // string and as an integer.
  f.Query = "12";
  Condition c = f.where(now);
  EXPECT_TRUE(c.sql.starts_with("1=1 AND "));
  // value, rule, agent, AS name, city, target, raw line, country, AS number
  ASSERT_EQ(c.args.size(), 9u);
  EXPECT_EQ(std::get<std::string>(c.args[7]), "12");
  EXPECT_EQ(std::get<int64_t>(c.args[8]), 12);

  f = {};
  f.State = "active,past,active,bans";
  c = f.where(now);
  EXPECT_EQ(c.args, (decltype(c.args){kT, kT, kT}));

  f = {};
  f.Query = "10.0.";
  c = f.where(now);
  EXPECT_NE(c.sql.find("sanctions.value >= ? AND sanctions.value < ?"), std::string::npos);
  // The upper bound is the prefix with its last byte raised by one, from . to /, so the range
  // holds just the values that begin with 10.0. and suits an index.
  EXPECT_EQ(std::get<std::string>(c.args[1]), "10.0/");

  f = {};
  EXPECT_TRUE(f.plain());
  // These fields leave a filter plain, which is what lets InForceSeries ask for the fleet series.
  // Copies set to include ends that.
  f.Rules = {"x"}, f.State = "active", f.Regime = "prod", f.Limit = 5;
  EXPECT_TRUE(f.plain());
  f.Copies = "include";
  EXPECT_FALSE(f.plain());

  // The cases mark the edge: a Since 48 hours back still names the start index, 49 hours back does
  // not. A negative age is a Since in the future.
  struct From {
    int64_t since_ago;  // seconds; -1: zero Since
    bool forced;
  } froms[] = {{47 * 3600, true}, {48 * 3600, true}, {49 * 3600, false}, {-3600, true}, {-1, false}};
  for (const From& x : froms) {
    ListFilter g;
    if (x.since_ago != -1) g.Since = Time::Unix(kT - x.since_ago);
    EXPECT_EQ(g.from(now) == "sanctions INDEXED BY sanctions_start", x.forced) << x.since_ago;
  }

  // The check looks at form, not validity: 10..1 and a mask of 1234 pass. A bare 12 has no dot or
  // colon and is refused, as are four digits before a dot.
  struct Addr {
    const char* text;
    bool want;
  } addrs[] = {{"10.0.", true},   {"1.2", true},      {"10.0.0.0/8", true}, {"2001:db8", true},
               {"::1", true},     {"1234.5", false},  {"10.0.0.x", false},  {"ssh", false},
               {"12", false},     {"fe80::g", false}, {"10..1", true},      {"1.2.3.4/1234", true}};
  for (const Addr& a : addrs) EXPECT_EQ(addressish(a.text), a.want) << a.text;
}

TEST_F(ConsoleQueryTest, PageLimits) {
  ASSERT_TRUE(s().db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
      "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, received_at) "
      "SELECT 'web', i, '10.1.' || i, 'ssh', ?, ?, 1, ? FROM n",
      {kT - 10, kT + 10, kT}));
  for (int limit : {0, -1, 1001, 5000}) {
    ListFilter f;
    f.Limit = limit;
    EXPECT_EQ(IDs(f).size(), 100u) << limit;
  }
  ListFilter f;
  f.Limit = 1000;
  auto ids = IDs(f);
  ASSERT_EQ(ids.size(), 1000u);
  EXPECT_EQ(ids[0], 1100);  // equal starts: highest id first
}

TEST_F(ConsoleQueryTest, CountIsRememberedForOneSlot) {
  Fixture();
  ListFilter f;
  Time t = Time::Unix(kT);
  EXPECT_EQ(*s().CountSanctions(f, t), 7);
  // The row is active at kT, so a fresh count would give 8. The 7 below shows that the memo
  // answered.
  Insert({20, "web9", "10.9.9.9", "ssh", -1, 100});
  ListFilter paged = f;
  // Paging and HitExempt do not change which sanctions match, so they must not split the key.
  paged.Limit = 3, paged.Offset = 2, paged.HitExempt = true;
  EXPECT_EQ(*s().CountSanctions(paged, Time::Unix(kT + 7)), 7);  // same slot, same entry
  EXPECT_EQ(*s().CountSanctions(f, Time::Unix(kT + 8)), 8);      // next slot

  // Past 200 entries the memo starts over, so a remembered count is redone.
  Insert({21, "web9", "10.9.9.8", "ssh", -1, 100});
  // Together with f's own entry these 201 keys bring the memo over 200, and one insert then
  // empties it. The slot stays the same, so age cannot be why f is counted again.
  for (int i = 0; i < 201; ++i) {
    ListFilter g;
    g.Agent = "a" + std::to_string(i);
    ASSERT_TRUE(s().CountSanctions(g, Time::Unix(kT + 8)));
  }
  EXPECT_EQ(*s().CountSanctions(f, Time::Unix(kT + 8)), 9);
}

TEST_F(ConsoleQueryTest, ConcurrentMissesOfOneKeyWaitForOneCount) {
  Fixture();
  ListFilter f;
  f.Rule = "s";
  // The first count holds its query until the seven others wait for it.
  s().beforeCount = [this] {
    for (int i = 0; i < 5000 && s().countWaiters() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::vector<std::thread> callers;
  // The threads write separate elements, so no lock is needed. -1 means not reached, -2 a failed
  // count.
  std::vector<int64_t> got(8, -1);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      auto n = s().CountSanctions(f, Time::Unix(kT));
      got[i] = n ? *n : -2;
    });
  }
  for (auto& t : callers) t.join();
  // Removed before the next count, which has no waiters and would sit out the whole loop.
  s().beforeCount = nullptr;
  EXPECT_EQ(s().countsRun(), 1);
  EXPECT_EQ(got, std::vector<int64_t>(8, got[0]));
  EXPECT_GT(got[0], 0);
  // Another slot counts again.
  ASSERT_TRUE(s().CountSanctions(f, Time::Unix(kT + 8)));
  EXPECT_EQ(s().countsRun(), 2);
}

TEST_F(ConsoleQueryTest, FacetsAndTies) {
  // Web and web, B and b are different keys, and upper case sorts first. Row 5 is a copy through
  // its rule, so DE, its city and its start at -50 stay out of the results.
  const Row rows[] = {
      {1, "web", "1.1.1.1", "b", -10, 10, 1, "active", "FR", 10, "Ten", "Paris"},
      {2, "Web", "1.1.1.2", "a", -20, 10, 1, "active", "US", 9, "Nine", "Paris"},
      {3, "web", "1.1.1.3", "b", -30, 10, 1, "active", "FR", 10, "Ten", "Lyon"},
      {4, "Web", "1.1.1.4", "B", -40, 10, 1, "active", "", 0, "", ""},
      {5, "web", "1.1.1.5", "fleet:b", -50, 10, 1, "active", "DE", 7, "Seven", "Köln"},
  };
  for (const Row& r : rows) Insert(r);
  Field(1, "user", "root");
  Field(1, "user", "root");
  Field(1, "user", "Admin");
  Field(2, "user", "admin");
  Field(3, "user", "root");
  Time now = Time::Unix(kT);
  ListFilter f;
  auto lists = s().Facets(f, now, 10);
  ASSERT_TRUE(lists);
  auto keys = [](const std::vector<Facet>& l) {
    std::vector<std::string> out;
    for (const Facet& x : l) out.push_back(x.Key + "/" + x.Label + "=" + std::to_string(x.N));
    return out;
  };
  EXPECT_EQ(keys(lists->countries), (std::vector<std::string>{"FR/=2", "US/=1"}));
  EXPECT_EQ(keys(lists->networks), (std::vector<std::string>{"10/Ten=2", "9/Nine=1"}));
  lists = s().Facets(f, now, 1);
  EXPECT_EQ(keys(lists->countries), (std::vector<std::string>{"FR/=2"}));
  ListFilter ties;
  ties.Agent = "Web";
  ties.Copies = "include";
  ASSERT_TRUE(s().db().Exec("UPDATE sanctions SET asn = 10, agent = 'Web' WHERE id = 4"));
  ASSERT_TRUE(s().db().Exec("UPDATE sanctions SET asn = 9 WHERE id = 1"));
  // The Web rows 2 and 4 now hold networks 9 and 10, one each. By number 9 comes first, where as
  // text 10 would. Row 4 has no AS name, hence the empty label. Row 1 belongs to web and plays no
  // part.
  lists = s().Facets(ties, now, 10);
  EXPECT_EQ(keys(lists->networks), (std::vector<std::string>{"9/Nine=1", "10/=1"}));

  // One city in two countries: two groups, in no fixed order between them.
  auto cities = keys(*s().CityFacets(f, now, 10));
  ASSERT_EQ(cities.size(), 3u);
  EXPECT_EQ(cities[0], "Lyon/FR=1");  // city in byte order
  EXPECT_EQ(keys(*s().AgentFacets(f, now, 10)), (std::vector<std::string>{"Web/=2", "web/=2"}));
  EXPECT_EQ(keys(*s().RuleFacets(f, now, 10)), (std::vector<std::string>{"b/=2", "B/=1", "a/=1"}));
  // Sanction 1 holds root twice and sanction 3 once, which makes two sanctions, not three.
  EXPECT_EQ(keys(*s().FieldFacets(f, "user", now, 10)),
            (std::vector<std::string>{"root/=2", "Admin/=1", "admin/=1"}));
  EXPECT_TRUE(s().FieldFacets(f, "nothing", now, 10)->empty());
  EXPECT_EQ(*s().EarliestStart(f, now), Time::Unix(kT - 40));
  ListFilter none;
  // With nothing selected the minimum is NULL and comes back as the zero time, not as an error.
  none.State = "none";
  EXPECT_TRUE(s().EarliestStart(none, now)->IsZero());
  EXPECT_TRUE(s().Facets(none, now, 10)->countries.empty());
}

// Eight leases take all permits of the gate, so a ninth console query must block while other
// writes go on.
TEST_F(ConsoleQueryTest, AtMostEightConsoleQueriesHoldWriters) {
  std::vector<Store::ConsoleConn> held;
  for (int i = 0; i < 8; ++i) {
    auto c = s().consoleConn();
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  // Ingest still finds writer connections.
  EXPECT_TRUE(s().SetMeta("k", "v"));
  std::atomic<bool> done{false};
  std::thread q([&] {
    (void)s().CountSanctions(ListFilter{}, Time::Unix(kT));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  // Destroying one ConsoleConn gives its permit back. Without this the join would not return.
  held.pop_back();
  q.join();
  EXPECT_TRUE(done);
  // They sort in files, not in the process's memory.
  int64_t mode = -1;
  // SQLite reports 2 when temporary data is kept in memory. consoleConn has set FILE, which reads
  // as 1.
  ASSERT_TRUE(held[0]->QueryRow("PRAGMA temp_store", {}, mode));
  EXPECT_NE(mode, 2);
}

}  // namespace
}  // namespace mw::store
