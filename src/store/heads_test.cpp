// Table heads re-read at most once a second, and the per-machine memos.
#include <gtest/gtest.h>

#include <functional>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

class HeadsTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
    store_->setClock([this] { return now_; });
  }
  void AddOrder(int64_t id) {
    auto w = store_->db().Exec(
        "INSERT INTO orders (id, agent, value, seconds, by, created_at) VALUES (?, '', ?, 0, 'x', 1)",
        {id, "192.0.2." + std::to_string(id % 250)});
    ASSERT_TRUE(w) << w.error().message();
  }
  Time now_ = Time::Unix(1'000'000);
};

TEST_F(HeadsTest, ReadAtMostOnceASecond) {
  auto h = store_->tableHead(store_->ordersHead(), "orders");
  EXPECT_TRUE(h.known);
  EXPECT_EQ(h.id, 0u);
  AddOrder(40);
  now_ = now_.Add(999 * timeutil::kMillisecond);
  EXPECT_EQ(store_->tableHead(store_->ordersHead(), "orders").id, 0u);
  // Stale makes the next call read.
  store_->ordersHead().stale();
  EXPECT_EQ(store_->tableHead(store_->ordersHead(), "orders").id, 40u);

  // Moved raises it at once; 0 and lower ids change nothing.
  store_->ordersHead().moved(42);
  store_->ordersHead().moved(0);
  store_->ordersHead().moved(39);
  EXPECT_EQ(store_->tableHead(store_->ordersHead(), "orders").id, 42u);
  // A table that reads lower after the second keeps the head where it was.
  AddOrder(41);
  now_ = now_.Add(timeutil::kSecond);
  EXPECT_EQ(store_->tableHead(store_->ordersHead(), "orders").id, 42u);
  AddOrder(50);
  now_ = now_.Add(timeutil::kSecond);
  EXPECT_EQ(store_->tableHead(store_->ordersHead(), "orders").id, 50u);
}

TEST_F(HeadsTest, FailedReads) {
  // Never read and failing: unknown.
  auto h = store_->tableHead(store_->liftsHead(), "no_such_table");
  EXPECT_FALSE(h.known);
  // Read once, then failing: the old id, known.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO lifts (id, agent, value, by, created_at) VALUES (7, 'a', 'v', 'x', 1)"));
  EXPECT_EQ(store_->tableHead(store_->liftsHead(), "lifts").id, 7u);
  now_ = now_.Add(timeutil::kSecond);
  h = store_->tableHead(store_->liftsHead(), "no_such_table");
  EXPECT_TRUE(h.known);
  EXPECT_EQ(h.id, 7u);
}

TEST_F(HeadsTest, MachineMemos) {
  EXPECT_FALSE(store_->sanctionsCursorOf("web1"));
  store_->setSanctionsCursorMemo("web1", 12);
  EXPECT_EQ(store_->sanctionsCursorOf("web1"), 12u);
  EXPECT_FALSE(store_->sharedSyncOf("web1"));
  store_->setSharedSyncMemo("web1", {"0123456789abcdef", 5});
  auto m = store_->sharedSyncOf("web1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sig, "0123456789abcdef");
  EXPECT_EQ(m->backlog, 5u);
}

// The feeds of a sync turn answer from the heads without a query when the
// cursors are there, and every writer moves the head it passes.
class FeedHeadsTest : public HeadsTest {
 protected:
  void SetUp() override {
    HeadsTest::SetUp();
    for (const char* h : {"web1", "web2"}) {
      ASSERT_TRUE(store_->db().Exec(
          "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)", {h}));
    }
  }
  Sanction Ban(uint64_t agent_id, const std::string& value, int64_t seconds = 3600) {
    Sanction s;
    s.AgentID = agent_id;
    s.Value = value;
    s.Rule = "ssh";
    s.Threshold = "5/1m";
    s.Start = now_.Add(-60 * timeutil::kSecond);
    s.End = now_.Add(seconds * timeutil::kSecond);
    s.Enforced = true;
    s.State = "active";
    return s;
  }
  void Record(const std::vector<Sanction>& batch) {
    auto r = store_->Record("web2", batch, now_);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The fleet and resend feeds of web1 from its cursors, the resend cursor
  // read as a sync reads it; the cursors move on to the answers.
  struct Turn {
    std::vector<uint64_t> fleet, resent;
    uint64_t queries = 0;
  };
  Turn Feed() {
    Turn t;
    const uint64_t before = store_->checkouts();
    auto f = store_->FleetSince("web1", fleet_, origins_, now_, 0);
    EXPECT_TRUE(f) << f.error().message();
    if (f) {
      for (const auto& s : f->Sanctions) t.fleet.push_back(s.AgentID);
      fleet_ = f->Cursor;
    }
    auto rc = store_->ResendCursor("web1");
    EXPECT_TRUE(rc) << rc.error().message();
    auto r = store_->ResendsSince("web1", rc ? *rc : 0, origins_, now_, 0);
    EXPECT_TRUE(r) << r.error().message();
    if (r) {
      for (const auto& s : r->Sanctions) t.resent.push_back(s.AgentID);
      if (rc && r->Cursor != *rc) {
        EXPECT_TRUE(store_->SetResendCursor("web1", r->Cursor));
      }
    }
    t.queries = store_->checkouts() - before;
    return t;
  }
  SharingMap origins_{{"web2", {{"ssh", true}}}};
  uint64_t fleet_ = 0;
};

TEST_F(FeedHeadsTest, AtTheHeadsNoQuery) {
  Record({Ban(1, "192.0.2.1")});
  ASSERT_TRUE(store_->QueueResend({1}, now_));
  Turn first = Feed();
  EXPECT_EQ(first.fleet, std::vector<uint64_t>{1});
  EXPECT_EQ(first.resent, std::vector<uint64_t>{1});
  EXPECT_GT(first.queries, 0u);

  struct Step {
    const char* what;
    std::function<void()> write;
    std::vector<uint64_t> fleet, resent;
  } steps[] = {
      {"nothing new", [] {}, {}, {}},
      {"a new ban", [&] { Record({Ban(2, "192.0.2.2")}); }, {2}, {}},
      {"a queued resend", [&] { ASSERT_TRUE(store_->QueueResend({2}, now_)); }, {}, {2}},
      // Ban 1 runs on an hour longer: ingest queues it again itself.
      {"an end moved later", [&] { Record({Ban(1, "192.0.2.1", 7200)}); }, {}, {1}},
      {"a ban and a resend at once", [&] { Record({Ban(3, "192.0.2.3"), Ban(2, "192.0.2.2", 7200)}); }, {3},
       {2}},
  };
  for (const Step& s : steps) {
    s.write();
    // Within the heads' second: only the writers' moves show the rows.
    Turn t = Feed();
    EXPECT_EQ(t.fleet, s.fleet) << s.what;
    EXPECT_EQ(t.resent, s.resent) << s.what;
    Turn quiet = Feed();
    EXPECT_TRUE(quiet.fleet.empty() && quiet.resent.empty()) << s.what;
    EXPECT_EQ(quiet.queries, 0u) << s.what;
  }
}

TEST_F(FeedHeadsTest, UnknownOrStaleHeadsQuery) {
  // Never read: the first call asks the table.
  Turn t = Feed();
  EXPECT_GT(t.queries, 0u);
  EXPECT_EQ(Feed().queries, 0u);
  // A row the writers did not see shows once the second has passed.
  ASSERT_TRUE(store_->db().Exec(
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, state, "
      "received_at) VALUES (50, 'web2', 50, '192.0.2.50', 'ssh', 1, ?, 1, 'active', 1)",
      {now_.Unix() + 100}));
  EXPECT_TRUE(Feed().fleet.empty());
  now_ = now_.Add(timeutil::kSecond);
  EXPECT_EQ(Feed().fleet, std::vector<uint64_t>{50});
  // A cursor past the head (a machine that kept it from an older store)
  // keeps it, as the query would.
  fleet_ = 1000;
  Feed();
  EXPECT_EQ(fleet_, 1000u);
  // The resend cursor of a machine without a row stays an error.
  EXPECT_TRUE(store_->SetResendCursor("nobody", 3));
  EXPECT_FALSE(store_->ResendCursor("nobody"));
}

}  // namespace
}  // namespace mw::store
