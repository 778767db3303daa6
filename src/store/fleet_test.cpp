#include <gtest/gtest.h>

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
  auto first = s.FleetSince("web1", 5, origins, Time::Unix(kNow), 2);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Sanctions.empty());
  EXPECT_EQ(first->Cursor, 7u);
  EXPECT_FALSE(first->Done);
  auto second = s.FleetSince("web1", first->Cursor, origins, Time::Unix(kNow), 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(IDs(second->Sanctions), (std::vector<uint64_t>{8}));
  EXPECT_EQ(second->Cursor, 8u);
  EXPECT_TRUE(second->Done);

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

TEST_F(FleetTest, SharedMapRoundTrip) {
  Store& s = OpenStore();
  Enrol("web1");
  SharingMap m{{"web1", {{"sshd", true}, {"nginx", true}, {"smtp", false}}},
               {"web0", {{"smtp", false}}}};
  ASSERT_TRUE(s.SetSharedMap("web1", m, "sig1"));
  std::string text;
  ASSERT_TRUE(s.db().QueryRow("SELECT shared_map FROM agents", {}, text));
  EXPECT_EQ(text, "{\"web0\":[],\"web1\":[\"nginx\",\"sshd\"]}");
  auto rec = s.SharedMap("web1");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->Map);
  EXPECT_EQ(*rec->Map, (SharingMap{{"web0", {}}, {"web1", {{"nginx", true}, {"sshd", true}}}}));
  EXPECT_EQ(rec->Target, "sig1");

  ASSERT_TRUE(s.SetSharedMap("web1", std::nullopt, ""));
  ASSERT_TRUE(s.db().QueryRow("SELECT shared_map FROM agents", {}, text));
  EXPECT_EQ(text, "");
  rec = s.SharedMap("web1");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Map);

  ASSERT_TRUE(s.SetSharedMap("web1", SharingMap{}, ""));
  rec = s.SharedMap("web1");
  ASSERT_TRUE(rec && rec->Map);
  EXPECT_TRUE(rec->Map->empty());

  ASSERT_TRUE(s.db().Exec("UPDATE agents SET shared_map = 'not json', shared_target = 't'"));
  rec = s.SharedMap("web1");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->Map);
  EXPECT_EQ(rec->Target, "t");
  EXPECT_FALSE(s.SharedMap("nobody"));
}

}  // namespace
}  // namespace mw::store
