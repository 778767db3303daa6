#include <gtest/gtest.h>

#include <random>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

constexpr int64_t kNow = 10000;

struct Row {
  int64_t id;
  std::string agent;
  std::string value;
  std::string rule;
  int64_t start;
  int64_t end;
  bool enforced = true;
  std::string state = "active";
  std::string lifted_by = "";
};

class FleetTest : public testing::TempDirTest {
 protected:
  void Enrol(const std::string& host) {
    ASSERT_TRUE(store_->db().Exec(
        "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)", {host}));
  }
  void Put(const Row& r) {
    auto w = store_->db().Exec(
        "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
        "state, lifted_by, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        {r.id, r.agent, r.id, r.value, r.rule, r.start, r.end, r.enforced, r.state, r.lifted_by});
    ASSERT_TRUE(w) << w.error().message();
    store_->sanctionsHead().stale();  // a raw row passes by the writers that move it
  }
  static std::vector<uint64_t> IDs(const std::vector<Sanction>& list) {
    std::vector<uint64_t> out;
    for (const auto& s : list) out.push_back(s.ID);
    return out;
  }
};

TEST_F(FleetTest, SanctionsCursorIsMemoised) {
  Store& s = OpenStore();
  Enrol("web1");
  ASSERT_TRUE(s.db().Exec("UPDATE agents SET sanctions_cursor = 42"));
  auto c = s.SanctionsCursor("web1");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, 42u);
  // Later calls answer from memory.
  ASSERT_TRUE(s.db().Exec("UPDATE agents SET sanctions_cursor = 7"));
  EXPECT_EQ(*s.SanctionsCursor("web1"), 42u);
  ASSERT_TRUE(s.SetSanctionsCursor("web1", 0));
  EXPECT_EQ(*s.SanctionsCursor("web1"), 0u);
  EXPECT_EQ(Count("SELECT sanctions_cursor FROM agents"), 0);

  EXPECT_FALSE(s.SanctionsCursor("nobody"));
  EXPECT_TRUE(s.SetSanctionsCursor("nobody", 3));

  ASSERT_TRUE(s.SetSharedSync("web1", "abcd", 17));
  auto st = s.SharedSync("web1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signature, "abcd");
  EXPECT_EQ(st->Backlog, 17u);
  EXPECT_FALSE(s.SharedSync("nobody"));
}

TEST_F(FleetTest, FleetSinceWithoutSharingJumpsToTheHead) {
  Store& s = OpenStore();
  Put({90, "web2", "192.0.2.1", "ssh", 1, kNow + 100});
  auto p = s.FleetSince("web1", 5, {}, Time::Unix(kNow), 0);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Sanctions.empty());
  EXPECT_EQ(p->Cursor, 90u);
  EXPECT_TRUE(p->Done);
  auto q = s.FleetSince("web1", 120, {}, Time::Unix(kNow), 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Cursor, 120u);
}

TEST_F(FleetTest, FleetSincePagesAndFilters) {
  Store& s = OpenStore();
  SharingMap origins{{"web2", {{"ssh", true}, {"smtp", false}}}, {"web1", {{"ssh", true}}}};
  Put({6, "web2", "192.0.2.6", "ssh", 1, kNow + 100, false});  // test ban
  Put({7, "web2", "192.0.2.7", "ssh", 1, kNow});               // ended at now
  Put({8, "web2", "192.0.2.8", "ssh", 1, kNow + 100});         // taken
  // Rows it drops do not count against the page: the first call reaches 8.
  auto first = s.FleetSince("web1", 5, origins, Time::Unix(kNow), 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(IDs(first->Sanctions), (std::vector<uint64_t>{8}));
  EXPECT_EQ(first->Cursor, 8u);
  EXPECT_TRUE(first->Done);
  Put({15, "web2", "192.0.2.15", "ssh", 1, kNow + 100});
  Put({16, "web2", "192.0.2.16", "ssh", 1, kNow + 100});
  Put({17, "web2", "192.0.2.17", "ssh", 1, kNow + 100});
  // A full page ends at its last row kept.
  auto full = s.FleetSince("web1", 8, origins, Time::Unix(kNow), 2);
  ASSERT_TRUE(full);
  EXPECT_EQ(IDs(full->Sanctions), (std::vector<uint64_t>{15, 16}));
  EXPECT_EQ(full->Cursor, 16u);
  EXPECT_FALSE(full->Done);
  ASSERT_TRUE(s.db().Exec("DELETE FROM sanctions WHERE id > 14"));
  s.sanctionsHead().stale();

  Put({9, "web1", "192.0.2.9", "ssh", 1, kNow + 100});                     // own row
  Put({10, "web2", "192.0.2.10", "ssh", 1, kNow + 100, true, "lifted"});  // not active
  Put({11, "web2", "192.0.2.11", "smtp", 1, kNow + 100});                 // rule marked false
  Put({12, "web2", "192.0.2.12", "nginx", 1, kNow + 100});                // rule not in the map
  Put({13, "web3", "192.0.2.13", "ssh", 1, kNow + 100});                  // origin not listed
  Put({14, "web2", "192.0.2.14", "ssh", 1, kNow + 100});
  auto rest = s.FleetSince("web1", 8, origins, Time::Unix(kNow), 0);
  ASSERT_TRUE(rest);
  EXPECT_EQ(IDs(rest->Sanctions), (std::vector<uint64_t>{14}));
  EXPECT_EQ(rest->Cursor, 14u);
  EXPECT_TRUE(rest->Done);
}

TEST_F(FleetTest, FleetSinceDefaultLimit) {
  Store& s = OpenStore();
  ASSERT_TRUE(s.db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at) SELECT i, 'web2', i, '192.0.2.1', 'ssh', 1, ?, 1, 1 FROM n",
      {kNow + 100}));
  auto p = s.FleetSince("web1", 0, {{"web2", {{"ssh", true}}}}, Time::Unix(kNow), 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sanctions.size(), 1000u);
  EXPECT_EQ(p->Cursor, 1000u);
  EXPECT_FALSE(p->Done);
}

TEST_F(FleetTest, FleetCopiesOf) {
  Store& s = OpenStore();
  Put({1, "web2", "192.0.2.1", "fleet:web1/sshd", 1, kNow + 100});
  Put({2, "web3", "192.0.2.1", "fleet:web1/sshd", 1, kNow + 100});
  Put({3, "web3", "192.0.2.1", "fleet:web1/sshd", 2, kNow + 200});
  Put({4, "web4", "192.0.2.1", "fleet:web1/sshd", 1, kNow});  // ended
  Put({5, "web5", "192.0.2.1", "fleet:web1/sshd", 1, kNow + 100, true, "lifted"});
  Put({6, "web6", "192.0.2.1", "fleet:web1/nginx", 1, kNow + 100});
  Put({7, "web7", "192.0.2.2", "fleet:web1/sshd", 1, kNow + 100});
  Put({8, "web1", "192.0.2.1", "fleet:web1/sshd", 1, kNow + 100});
  auto got = s.FleetCopiesOf("web1", "sshd", "192.0.2.1", Time::Unix(kNow));
  ASSERT_TRUE(got);
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector<std::string>{"web2", "web3"}));
}

TEST_F(FleetTest, WatchedSnapshots) {
  Store& s = OpenStore();
  auto empty = s.LoadWatched();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(s.SaveWatched("web1", Time::Unix(10), "{\"a\":1}"));
  ASSERT_TRUE(s.SaveWatched("web1", Time::Unix(20), "{\"b\":2}"));
  ASSERT_TRUE(s.SaveWatched("web2", Time::Unix(30), "[]"));
  auto got = s.LoadWatched();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(got->at("web1").At, Time::Unix(20));
  EXPECT_EQ(got->at("web1").JSON, "{\"b\":2}");
  EXPECT_EQ(Count("SELECT count(*) FROM watched WHERE agent = 'web1'"), 1);
}

TEST_F(FleetTest, ResendQueue) {
  Store& s = OpenStore();
  Enrol("web1");
  ASSERT_TRUE(s.QueueResend({}, Time::Unix(kNow)));
  EXPECT_EQ(Count("SELECT count(*) FROM fleet_resend"), 0);

  SharingMap origins{{"web2", {{"ssh", true}}}};
  Put({1, "web2", "192.0.2.1", "ssh", 100, kNow + 100});
  Put({2, "web1", "192.0.2.2", "ssh", 100, kNow + 100});          // the receiver's own
  Put({3, "web2", "192.0.2.3", "ssh", 100, kNow + 100, false});   // test ban
  Put({4, "web2", "192.0.2.4", "ssh", 100, kNow});                // ended
  Put({5, "web2", "192.0.2.5", "smtp", 100, kNow + 100});         // rule not shared
  Put({6, "web2", "192.0.2.6", "ssh", 100, kNow + 100});          // lifted at web1 by ann
  Put({7, "web1", "192.0.2.6", "fleet:web2/ssh", 98, kNow + 100, true, "lifted", "ann"});
  Put({8, "web2", "192.0.2.8", "ssh", 100, kNow + 100});          // lifted by the system
  Put({9, "web1", "192.0.2.8", "fleet:web2/ssh", 100, kNow + 100, true, "lifted", "moatwarden"});
  Put({10, "web2", "192.0.2.10", "ssh", 100, kNow + 100});        // lifted there before
  Put({11, "web1", "192.0.2.10", "fleet:web2/ssh", 90, kNow + 100, true, "lifted", "ann"});
  ASSERT_TRUE(s.QueueResend({1, 1, 2, 3, 4, 5, 6, 8, 10, 999}, Time::Unix(kNow)));
  EXPECT_EQ(Count("SELECT count(*) FROM fleet_resend"), 10);

  auto none = s.ResendsSince("web1", 10, origins, Time::Unix(kNow), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Sanctions.empty());
  EXPECT_EQ(none->Cursor, 10u);
  auto beyond = s.ResendsSince("web1", 50, origins, Time::Unix(kNow), 0);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->Cursor, 50u);
  auto nothing_shared = s.ResendsSince("web1", 0, {}, Time::Unix(kNow), 0);
  ASSERT_TRUE(nothing_shared);
  EXPECT_TRUE(nothing_shared->Sanctions.empty());
  EXPECT_EQ(nothing_shared->Cursor, 10u);

  auto all = s.ResendsSince("web1", 0, origins, Time::Unix(kNow), 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(IDs(all->Sanctions), (std::vector<uint64_t>{1, 8, 10}));
  EXPECT_EQ(all->Cursor, 10u);

  // Pages of three queue rows: 1, 1, 2 / 3, 4, 5 / 6, 8, 10 / the missing one.
  auto p1 = s.ResendsSince("web1", 0, origins, Time::Unix(kNow), 3);
  ASSERT_TRUE(p1);
  EXPECT_EQ(IDs(p1->Sanctions), (std::vector<uint64_t>{1}));
  EXPECT_EQ(p1->Cursor, 3u);
  auto p2 = s.ResendsSince("web1", p1->Cursor, origins, Time::Unix(kNow), 3);
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->Sanctions.empty());
  EXPECT_EQ(p2->Cursor, 6u);
  auto p3 = s.ResendsSince("web1", p2->Cursor, origins, Time::Unix(kNow), 3);
  ASSERT_TRUE(p3);
  EXPECT_EQ(IDs(p3->Sanctions), (std::vector<uint64_t>{8, 10}));
  EXPECT_EQ(p3->Cursor, 9u);
  auto p4 = s.ResendsSince("web1", p3->Cursor, origins, Time::Unix(kNow), 3);
  ASSERT_TRUE(p4);
  EXPECT_TRUE(p4->Sanctions.empty());
  EXPECT_EQ(p4->Cursor, 10u);

  ASSERT_TRUE(s.SetResendCursor("web1", 10));
  EXPECT_EQ(*s.ResendCursor("web1"), 10u);
  EXPECT_FALSE(s.ResendCursor("nobody"));
}

TEST_F(FleetTest, QueuePositionsAreNeverReused) {
  Store& s = OpenStore();
  ASSERT_TRUE(s.QueueResend({1, 2, 3}, Time::Unix(kNow)));
  // Retention removes every row, the newest included.
  ASSERT_TRUE(s.db().Exec("DELETE FROM fleet_resend"));
  ASSERT_TRUE(s.QueueResend({4}, Time::Unix(kNow)));
  EXPECT_EQ(Count("SELECT seq FROM fleet_resend"), 4);
  // A machine whose cursor sat at 3 is served the new row.
  Put({4, "web2", "192.0.2.4", "ssh", 100, kNow + 100});
  auto p = s.ResendsSince("web1", 3, {{"web2", {{"ssh", true}}}}, Time::Unix(kNow), 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(IDs(p->Sanctions), (std::vector<uint64_t>{4}));
}

TEST_F(FleetTest, MissingCopies) {
  Store& s = OpenStore();
  SharingMap origins{{"web2", {{"ssh", true}, {"smtp", false}}},
                     {"web1", {{"ssh", true}}},
                     {"web3", {{"smtp", false}}}};
  const int64_t end = kNow + 5000;
  Put({1, "web2", "192.0.2.1", "ssh", 100, end});  // copy ends 600 s early: held
  Put({2, "web1", "192.0.2.1", "fleet:web2/ssh", 100, end - 600});
  Put({3, "web2", "192.0.2.3", "ssh", 100, end});  // copy ends 601 s early: missing
  Put({4, "web1", "192.0.2.3", "fleet:web2/ssh", 100, end - 601});
  Put({5, "web2", "192.0.2.5", "ssh", kNow + 10, end});  // not started
  Put({6, "web2", "192.0.2.6", "ssh", 100, end});        // no copy at all: missing
  Put({7, "web2", "192.0.2.7", "smtp", 100, end});       // not shared
  Put({8, "web2", "192.0.2.8", "ssh", 100, end});        // lifted at web1 by ann
  Put({9, "web1", "192.0.2.8", "fleet:web2/ssh", 100, end, false, "lifted", "ann"});
  Put({10, "web2", "192.0.2.10", "ssh", 100, end});      // lifted by the system: missing
  Put({11, "web1", "192.0.2.10", "x", 100, kNow, false, "lifted", "moatwarden"});
  Put({12, "web1", "192.0.2.12", "ssh", 100, end});      // the receiver as its own origin
  Put({13, "web3", "192.0.2.13", "smtp", 100, end});
  auto got = s.MissingCopies("web1", origins, Time::Unix(kNow));
  ASSERT_TRUE(got);
  std::sort(got->begin(), got->end());
  EXPECT_EQ(*got, (std::vector<uint64_t>{3, 6, 10}));
}

// The walk reads the origin's bans in force only: rows leave and enter that
// set as they are lifted, run out, are extended or put back.
TEST_F(FleetTest, MissingCopiesFollowTheBansInForce) {
  Store& s = OpenStore();
  const SharingMap origins{{"web2", {{"ssh", true}}}, {"web3", {{"ssh", true}}}};
  Put({1, "web2", "192.0.2.1", "ssh", 300, kNow + 100});  // in force
  Put({2, "web2", "192.0.2.2", "ssh", 200, kNow});        // ends now
  Put({3, "web2", "192.0.2.3", "ssh", 100, kNow - 1});    // ran out
  Put({4, "web2", "192.0.2.4", "ssh", 100, kNow + 100, true, "lifted", "ann"});
  Put({5, "web2", "192.0.2.5", "ssh", 100, kNow + 100, false});  // test mode
  Put({6, "web4", "192.0.2.6", "ssh", 100, kNow + 100});         // no origin of web1's
  Put({7, "web3", "192.0.2.7", "ssh", 50, kNow + 50});           // in force, started first
  Put({8, "web2", "192.0.2.8", "ssh", 400, kNow + 100, true, "expired"});
  auto missing = [&](int64_t at) {
    auto got = s.MissingCopies("web1", origins, Time::Unix(at));
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<uint64_t>{};
  };
  struct Step {
    const char* change;  // SQL run before the look, empty for none
    int64_t at;
    std::vector<uint64_t> want;  // in each origin's start order
  } steps[] = {
      {"", kNow, {1, 7}},
      {"", kNow - 1, {2, 1, 7}},
      {"UPDATE sanctions SET state = 'lifted', lifted_by = 'ann' WHERE id = 1", kNow, {7}},
      {"UPDATE sanctions SET end_at = 20000 WHERE id = 3", kNow, {3, 7}},
      {"UPDATE sanctions SET state = 'active', lifted_by = '' WHERE id IN (1, 4)", kNow, {3, 4, 1, 7}},
      {"UPDATE sanctions SET enforced = 1 WHERE id = 5", kNow, {3, 4, 5, 1, 7}},
      {"UPDATE sanctions SET state = 'active' WHERE id = 8", kNow, {3, 4, 5, 1, 8, 7}},
      {"", kNow + 100, {3}},
      {"UPDATE sanctions SET agent = 'web4' WHERE id = 3", kNow + 100, {}},
  };
  for (const Step& st : steps) {
    if (*st.change) {
      ASSERT_TRUE(s.db().Exec(st.change)) << st.change;
    }
    EXPECT_EQ(missing(st.at), st.want) << st.change << " at " << st.at;
  }
  // The walk is the partial index over the bans in force.
  std::string plan;
  auto rows = s.db().Query(
      "EXPLAIN QUERY PLAN SELECT o.id FROM sanctions o INDEXED BY sanctions_in_force "
      "WHERE o.agent = 'web2' AND o.rule IN ('ssh') AND o.enforced = 1 AND o.state = 'active' "
      "AND substr(o.rule, 1, 6) <> 'fleet:' AND o.end_at > 0 AND o.start_at <= 0");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Each([&](sql::Rows& r) { plan += r.Text(3); }));
  EXPECT_NE(plan.find("INDEX sanctions_in_force (agent=? AND end_at>?)"), std::string::npos) << plan;
}

// What a machine misses, one statement per origin, each looking for the
// machine's copy of every ban by a query of its own: the plain reading the
// store's shared one must agree with.
// With holders false, the bans offered to the machine, held or not.
std::vector<uint64_t> PlainMissing(Store& s, const std::string& host, const SharingMap& origins,
                                   int64_t t, bool holders = true) {
  std::vector<uint64_t> out;
  for (const auto& [origin, rules] : origins) {
    if (origin == host) continue;
    std::vector<sql::Arg> args{origin};
    std::string in;
    for (const auto& [rule, on] : rules) {
      if (!on) continue;
      in += in.empty() ? "?" : ",?";
      args.emplace_back(rule);
    }
    if (in.empty()) continue;
    args.emplace_back(t);
    args.emplace_back(t);
    if (holders) args.emplace_back(host);
    auto rows = s.db().Query(
        "SELECT o.id FROM sanctions o INDEXED BY sanctions_in_force "
        "WHERE o.agent = ? AND o.rule IN (" + in + ") "
        "AND o.enforced = 1 AND o.state = 'active' AND substr(o.rule, 1, 6) <> 'fleet:' "
        "AND o.end_at > ? AND o.start_at <= ? " +
            std::string(holders ? "AND NOT EXISTS (SELECT 1 FROM sanctions m WHERE m.agent = ? "
                                  "AND m.value = o.value AND ((m.state = 'lifted' AND m.lifted_by <> 'moatwarden' "
                                  "AND m.start_at >= o.start_at - 5) "
                                  "OR (m.enforced = 1 AND m.end_at >= o.end_at - 600))) "
                                : "") +
            "ORDER BY o.start_at, o.id",
        args);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    EXPECT_TRUE(rows->Each([&](sql::Rows& r) { out.push_back(static_cast<uint64_t>(r.Int(0))); }));
  }
  return out;
}

// Random fleets whose rows sit at the edges of the holding rules (5 s before
// the ban's start, 600 s before its end), of many states and lifters, on few
// values: the copies read once for many machines answer each of them as the
// plain statements do, in the same order, and so does the one-machine call.
TEST_F(FleetTest, MissingCopiesOfManyAgreeWithPlainStatements) {
  Store& s = OpenStore();
  std::mt19937 rng(20261217);
  auto pick = [&](const auto& v) { return v[rng() % std::size(v)]; };
  const std::vector<std::string> machines{"a", "b", "c", "d", "e", "f"};
  const std::vector<std::string> values{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "2001:db8::1"};
  const std::vector<std::string> rules{"ssh", "smtp", "fleet:b/ssh", "manual"};
  const std::vector<std::string> states{"active", "active", "active", "lifted", "expired"};
  const std::vector<std::string> lifters{"", "ann", "moatwarden"};
  const int64_t starts[] = {kNow - 20, kNow - 15, kNow - 10, kNow - 5, kNow - 4, kNow - 1, kNow, kNow + 1};
  const int64_t ends[] = {kNow - 1, kNow, kNow + 1, kNow + 399, kNow + 400, kNow + 999, kNow + 1000, kNow + 1001};
  int64_t compared = 0, held = 0;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(s.db().Exec("DELETE FROM sanctions"));
    const int n = 20 + static_cast<int>(rng() % 120);
    for (int i = 1; i <= n; ++i) {
      Put({i, pick(machines), pick(values), pick(rules), pick(starts), pick(ends), rng() % 5 != 0,
           pick(states), pick(lifters)});
    }
    SharingMap origins;
    for (const std::string& m : machines) {
      if (rng() % 4 == 0) continue;
      RuleSet& rs = origins[m];
      for (const char* r : {"ssh", "smtp", "manual"}) {
        if (rng() % 2 == 0) rs[r] = rng() % 3 != 0;
      }
    }
    std::vector<std::string> hosts;
    for (const std::string& m : machines) {
      if (rng() % 3 != 0) hosts.push_back(m);
    }
    if (rng() % 4 == 0) hosts.push_back("nobody");  // holds nothing at all
    const int64_t at = kNow - static_cast<int64_t>(rng() % 2);
    auto many = s.MissingCopiesOf(hosts, origins, Time::Unix(at));
    ASSERT_TRUE(many) << many.error().message();
    for (const std::string& h : hosts) {
      SCOPED_TRACE(h);
      const std::vector<uint64_t> want = PlainMissing(s, h, origins, at);
      EXPECT_EQ(many->Of(h), want);
      auto one = s.MissingCopies(h, origins, Time::Unix(at));
      ASSERT_TRUE(one) << one.error().message();
      EXPECT_EQ(*one, want);
      compared += static_cast<int64_t>(want.size());
      held += static_cast<int64_t>(PlainMissing(s, h, origins, at, false).size() - want.size());
    }
  }
  // The rounds were no empty ones: copies were missing and copies were held.
  EXPECT_GT(compared, 200);
  EXPECT_GT(held, 500);
}

// One ban of web2's and, on each receiver, one row of its value at an edge
// of the holding rules; all receivers read at once.
TEST_F(FleetTest, MissingCopiesOfHoldingEdges) {
  Store& s = OpenStore();
  const int64_t start = kNow - 100, end = kNow + 5000;
  Put({1, "web2", "192.0.2.1", "ssh", start, end});
  Put({2, "web2", "192.0.2.9", "ssh", start, end});  // a value nobody holds
  struct Case {
    const char* host;
    Row row;  // its id, value and agent are filled in
    bool held;
  } cases[] = {
      {"lifted-at-edge", {0, "", "", "x", start - 5, kNow, false, "lifted", "ann"}, true},
      {"lifted-too-early", {0, "", "", "x", start - 6, kNow, false, "lifted", "ann"}, false},
      {"lifted-by-system", {0, "", "", "x", start, kNow, false, "lifted", "moatwarden"}, false},
      {"lifted-enforced-short", {0, "", "", "x", start - 6, end - 601, true, "lifted", "ann"}, false},
      {"copy-at-edge", {0, "", "", "fleet:web2/ssh", start, end - 600, true, "expired"}, true},
      {"copy-too-short", {0, "", "", "fleet:web2/ssh", start, end - 601, true}, false},
      {"copy-not-enforced", {0, "", "", "fleet:web2/ssh", start, end, false}, false},
      {"copy-longer", {0, "", "", "other", kNow + 1, end + 1, true}, true},
      {"nothing", {0, "", "", "", 0, 0}, false},
  };
  std::vector<std::string> hosts;
  int64_t id = 10;
  for (Case& c : cases) {
    hosts.push_back(c.host);
    if (c.row.rule.empty()) continue;
    c.row.id = ++id;
    c.row.agent = c.host;
    c.row.value = "192.0.2.1";
    Put(c.row);
  }
  const SharingMap origins{{"web2", {{"ssh", true}}}};
  auto got = s.MissingCopiesOf(hosts, origins, Time::Unix(kNow));
  ASSERT_TRUE(got) << got.error().message();
  for (const Case& c : cases) {
    const std::vector<uint64_t> want = c.held ? std::vector<uint64_t>{2} : std::vector<uint64_t>{1, 2};
    EXPECT_EQ(got->Of(c.host), want) << c.host;
    EXPECT_EQ(PlainMissing(s, c.host, origins, kNow), want) << c.host;
  }
}

// A failure reads as the error, and a later read goes on as before: the
// snapshot the failed read began is not left open on the connection.
TEST_F(FleetTest, MissingCopiesOfFailsWhole) {
  Store& s = OpenStore();
  Put({1, "web2", "192.0.2.1", "ssh", 100, kNow + 100});
  const SharingMap origins{{"web2", {{"ssh", true}}}};
  ASSERT_TRUE(s.db().ExecScript("DROP INDEX sanctions_in_force"));
  EXPECT_FALSE(s.MissingCopiesOf({"web1"}, origins, Time::Unix(kNow)));
  ASSERT_TRUE(s.db().ExecScript(
      "CREATE INDEX sanctions_in_force ON sanctions (agent, end_at) "
      "WHERE enforced = 1 AND state = 'active' AND substr(rule, 1, 6) <> 'fleet:'"));
  for (int i = 0; i < 20; ++i) {
    auto got = s.MissingCopies("web1", origins, Time::Unix(kNow));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (std::vector<uint64_t>{1}));
  }
  Put({2, "web2", "192.0.2.2", "ssh", 100, kNow + 100});
  auto got = s.MissingCopies("web1", origins, Time::Unix(kNow));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<uint64_t>{1, 2}));
}

TEST_F(FleetTest, SharedMapRoundTrip) {
  Store& s = OpenStore();
  Enrol("web1");
  SharingMap m{{"web1", {{"sshd", true}, {"nginx", true}, {"smtp", false}}},
               {"web0", {{"smtp", false}}}};
  ASSERT_TRUE(s.SetSharedMap("web1", m, "sig1"));
  std::string text;
  ASSERT_TRUE(s.db().QueryRow("SELECT map FROM shared_maps", {}, text));
  EXPECT_EQ(text, "{\"web0\":[],\"web1\":[\"nginx\",\"sshd\"]}");
  auto rec = s.SharedMap("web1");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->Map);
  EXPECT_EQ(*rec->Map, (SharingMap{{"web0", {}}, {"web1", {{"nginx", true}, {"sshd", true}}}}));
  EXPECT_EQ(rec->Target, "sig1");

  ASSERT_TRUE(s.SetSharedMap("web1", std::nullopt, ""));
  ASSERT_TRUE(s.db().QueryRow("SELECT shared_map || shared_base FROM agents", {}, text));
  EXPECT_EQ(text, "");
  rec = s.SharedMap("web1");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Map);

  ASSERT_TRUE(s.SetSharedMap("web1", SharingMap{}, ""));
  rec = s.SharedMap("web1");
  ASSERT_TRUE(rec && rec->Map);
  EXPECT_TRUE(rec->Map->empty());

  // A record of the earlier form, one map per machine.
  ASSERT_TRUE(s.db().Exec("UPDATE agents SET shared_map = 'not json', shared_base = '', shared_target = 't'"));
  rec = s.SharedMap("web1");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Map);
  EXPECT_EQ(rec->Target, "t");
  EXPECT_FALSE(s.SharedMap("nobody"));
}

TEST_F(FleetTest, SharedMapsAreStoredOncePerMap) {
  Store& s = OpenStore();
  SharingMap pack;
  for (int i = 0; i < 50; ++i) {
    Enrol("m" + std::to_string(i));
    pack["m" + std::to_string(i)] = {{"ssh", true}};
  }
  auto base = std::make_shared<const SharingMap>(pack);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(s.SetSharedMapRef("m" + std::to_string(i), {base, "m" + std::to_string(i), ""}));
  }
  // Equal maps written whole by two machines share a row as well.
  ASSERT_TRUE(s.SetSharedMap("m0", SharingMap{{"x", {{"a", true}}}}, ""));
  ASSERT_TRUE(s.SetSharedMap("m1", SharingMap{{"x", {{"a", true}}}}, "t"));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_maps"), 2);
  for (int i : {2, 49}) {
    auto rec = s.SharedMap("m" + std::to_string(i));
    ASSERT_TRUE(rec && rec->Map);
    SharingMap want = pack;
    want.erase("m" + std::to_string(i));
    EXPECT_EQ(*rec->Map, want);
  }
  auto ref = s.SharedMapRef("m7");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->Base, base);  // the same map, not a copy
  EXPECT_EQ(ref->Less, "m7");
  auto m1 = s.SharedMap("m1");
  ASSERT_TRUE(m1 && m1->Map);
  EXPECT_EQ(*m1->Map, (SharingMap{{"x", {{"a", true}}}}));
  EXPECT_EQ(m1->Target, "t");

  // A map no machine names any more goes when the next one is stored
  // (once this process no longer holds it, as one it may be about to name).
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.SetSharedMap("m" + std::to_string(i), std::nullopt, ""));
  store_.reset();
  Store& again = OpenStore();
  ASSERT_TRUE(again.SetSharedMap("m0", SharingMap{{"y", {{"b", true}}}}, ""));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_maps"), 1);
  // A map gone from under its record reads as none.
  ASSERT_TRUE(again.db().Exec("DELETE FROM shared_maps"));
  store_.reset();
  Store& third = OpenStore();
  auto gone = third.SharedMap("m0");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->Map);
}

TEST_F(FleetTest, RecordsOfTheEarlierFormAreMovedAtOpen) {
  OpenStore();
  // Three machines on one pack, each holding the pack's map less itself,
  // and one on a map of its own.
  const char* kOld[][2] = {
      {"a", R"({"b":["ssh"],"c":["ssh","ssh-root"]})"},
      {"b", R"({"a":["ssh"],"c":["ssh","ssh-root"]})"},
      {"c", R"({"a":["ssh"],"b":["ssh"]})"},
      {"d", R"({"z":[]})"},
      {"e", "not json"},
  };
  std::map<std::string, std::optional<SharingMap>> before;
  for (const auto& [host, text] : kOld) {
    Enrol(host);
    ASSERT_TRUE(store_->db().Exec("UPDATE agents SET shared_map = ?, shared_target = 'tg' WHERE hostname = ?",
                                  {std::string(text), std::string(host)}));
  }
  for (const auto& [host, text] : kOld) before[host] = store_->SharedMap(host)->Map;
  store_.reset();
  Store& s = OpenStore();
  EXPECT_EQ(Count("SELECT count(*) FROM agents WHERE shared_map NOT IN ('', 'not json')"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_maps"), 2);
  for (const auto& [host, text] : kOld) {
    auto rec = s.SharedMap(host);
    ASSERT_TRUE(rec) << host;
    EXPECT_EQ(rec->Map, before[host]) << host;
    EXPECT_EQ(rec->Target, "tg") << host;
  }
  EXPECT_FALSE(before["e"]);
  // Opening again changes nothing.
  store_.reset();
  Store& third = OpenStore();
  EXPECT_EQ(Count("SELECT count(*) FROM shared_maps"), 2);
  EXPECT_EQ(third.SharedMap("a")->Map, before["a"]);
}

TEST_F(FleetTest, EchoesOutnumberingBansDoNotStarveTheFeed) {
  Store& s = OpenStore();
  // 50 bans of web2, each followed by its copies on 100 machines (reported
  // back as theirs), some lifted and expired bans among them.
  ASSERT_TRUE(s.db().Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5049) "
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, state, received_at) "
      "SELECT i + 1, CASE WHEN i % 101 = 0 THEN 'web2' ELSE 'm' || (i % 101) END, i + 1, "
      "'198.51.' || (i / 101) || '.1', CASE WHEN i % 101 = 0 THEN 'ssh' ELSE 'fleet:web2/ssh' END, 1, ?, 1, "
      "'active', 1 FROM n",
      {kNow + 100}));
  s.sanctionsHead().stale();
  SharingMap origins{{"web2", {{"ssh", true}}}};
  for (int i = 1; i <= 100; ++i) origins["m" + std::to_string(i)] = {{"ssh", true}};
  std::vector<uint64_t> got;
  uint64_t cursor = 0;
  int pages = 0;
  for (bool done = false; !done && pages < 10; ++pages) {
    auto p = s.FleetSince("web1", cursor, origins, Time::Unix(kNow), 10);
    ASSERT_TRUE(p) << p.error().message();
    for (auto id : IDs(p->Sanctions)) got.push_back(id);
    cursor = p->Cursor;
    done = p->Done;
  }
  EXPECT_EQ(got.size(), 50u);
  EXPECT_LE(pages, 6);  // five full pages and the one that reaches the head
  EXPECT_EQ(cursor, 5050u);
  // The walk is the feed's index, which holds no copy.
  std::string plan;
  auto rows = s.db().Query(
      "EXPLAIN QUERY PLAN SELECT id, agent, rule FROM sanctions INDEXED BY sanctions_feed "
      "WHERE id > 0 AND id <= 9 AND enforced = 1 AND state = 'active' AND substr(rule, 1, 6) <> 'fleet:' "
      "AND end_at > 0 AND agent <> 'x' ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Each([&](sql::Rows& r) { plan += r.Text(3); }));
  EXPECT_NE(plan.find("COVERING INDEX sanctions_feed"), std::string::npos) << plan;
}

}  // namespace
}  // namespace mw::store
