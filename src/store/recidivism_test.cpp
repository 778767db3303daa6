// The repeat-offender passes' queries.
#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;

// The tests' present moment; the helpers below take most times as offsets from it.
constexpr int64_t kT = 1'700'000'000;

class RecidivismTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  Store& s() { return *store_; }
  // Here end is the length of the ban, counted from its start, not from kT: start -100 with end
  // 200 ends at kT + 100. Each row gets an agent_id of its own from n_.
  void Ban(std::string_view agent, std::string_view value, std::string_view rule, int64_t start,
           int enforced = 1, int64_t end = 600, std::string_view state = "active") {
    ASSERT_TRUE(s().db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, "
        "received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {agent, ++n_, value, rule, kT + start, kT + start + end, enforced, state, kT}));
  }
  // Writes the row directly, past the store's own writers. Unlike at, cancelled is stored as
  // given, so a caller passes a full Unix time, and 0 means not cancelled. EXPECT stands here
  // because ASSERT cannot be used in a function that returns a value.
  uint64_t Order(std::string_view agent, std::string_view value, int64_t seconds,
                 std::string_view by, int64_t at, int64_t cancelled = 0) {
    auto w = s().db().Exec(
        "INSERT INTO orders (agent, value, seconds, by, created_at, cancelled_at) VALUES (?, ?, ?, ?, ?, ?)",
        {agent, value, seconds, by, kT + at, cancelled});
    EXPECT_TRUE(w);
    return w ? static_cast<uint64_t>(w->last_id) : 0;
  }
  void Lift(std::string_view agent, std::string_view value, std::string_view by, int64_t at) {
    ASSERT_TRUE(s().db().Exec("INSERT INTO lifts (agent, value, by, created_at) VALUES (?, ?, ?, ?)",
                              {agent, value, by, kT + at}));
  }
  int64_t n_ = 0;
};

TEST_F(RecidivismTest, Candidates) {
  // Four bans miss the limit of five, so this value qualifies by its four machines alone.
  for (const char* m : {"a", "b", "c", "d"}) Ban(m, "10.0.0.1", "ssh", 10);  // four machines
  // One machine only, so this value qualifies by its count: three ssh and two http bans.
  for (int i = 0; i < 5; ++i) Ban("a", "10.0.0.2", i < 3 ? "ssh" : "http", 10 + i);  // five bans
  for (int i = 0; i < 9; ++i) Ban("a", "10.0.0.3", i % 2 ? "manual" : "fleet:ssh", 10 + i);
  for (int i = 0; i < 9; ++i) Ban("a", "10.0.0.4", "ssh", 10 + i, 0);  // test decisions
  for (int i = 0; i < 9; ++i) Ban("a", "10.0.0.5", "ssh", -100 - i);   // before the span
  // The value itself qualifies, so only the outer query's time condition keeps this ban from
  // adding a third group.
  Ban("b", "10.0.0.2", "ssh", -100);  // old: not counted in its groups either
  auto got = s().RecidivismCandidates(Time::Unix(kT), 5, 4);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Value, "10.0.0.1");
  EXPECT_EQ((*got)[0].Bans.size(), 4u);
  EXPECT_EQ((*got)[1].Value, "10.0.0.2");
  ASSERT_EQ((*got)[1].Bans.size(), 2u);
  EXPECT_EQ((*got)[1].Bans[0].Rule, "http");
  EXPECT_EQ((*got)[1].Bans[0].Bans, 2);
  EXPECT_EQ((*got)[1].Bans[1].Bans, 3);
  // With six bans or five machines asked for, neither value reaches a limit: they have four bans
  // on four machines and five bans on one.
  got = s().RecidivismCandidates(Time::Unix(kT), 6, 5);
  EXPECT_TRUE(got->empty());
}

TEST_F(RecidivismTest, LedgerAndOrders) {
  // Fleet-wide and without end, so still in force, yet far too old for the first ledger's
  // LastOrder.
  uint64_t permanent = Order("", "10.0.0.1", 0, "recidivism", -999999);
  Order("a", "10.0.0.1", 0, "op", 0, kT);               // cancelled
  // Made at -50 for 100 seconds, it runs until kT + 50.
  uint64_t running = Order("a", "10.0.0.1", 100, "op", -50);
  Order("a", "10.0.0.2", 100, "recidivism", -200);      // ended
  Order("b", "10.0.0.2", 100, "recidivism", -10);
  Lift("a", "10.0.0.1", "op", -5);
  Lift("a", "10.0.0.1", "op", -8);
  Lift("b", "10.0.0.1", "recidivism", -3);
  Time now = Time::Unix(kT);
  auto l = s().RecidivismLedger(Time::Unix(kT - 300), Time::Unix(kT - 300), now);
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->Active["10.0.0.1"].size(), 2u);
  EXPECT_EQ(l->Active["10.0.0.1"][0].ID, permanent);
  EXPECT_EQ(l->Active["10.0.0.1"][1].ID, running);
  EXPECT_EQ(l->Active["10.0.0.2"].size(), 1u);  // a's has ended
  EXPECT_EQ(l->LastOrder.count(LedgerKey("10.0.0.1", "")), 0u);  // before ordersSince
  // An order that has ended is gone from Active but still counts as the latest one.
  EXPECT_EQ(l->LastOrder[LedgerKey("10.0.0.2", "a")], Time::Unix(kT - 200));
  // The later of the two lifts, at -5 and -8, wins.
  EXPECT_EQ(l->LastLift[LedgerKey("10.0.0.1", "a")], Time::Unix(kT - 5));
  // That machine's only lift was made by the pass itself, which LastLift leaves out.
  EXPECT_EQ(l->LastLift.count(LedgerKey("10.0.0.1", "b")), 0u);
  l = s().RecidivismLedger(Time(), Time(), now);
  // With the zero time as bound the old fleet order is found, under a key that ends in the NUL
  // because its agent is empty.
  EXPECT_EQ(l->LastOrder.count(std::string("10.0.0.1") + '\0'), 1u);

  EXPECT_EQ(s().ActiveOrders(now)->size(), 3u);
  ASSERT_TRUE(s().CancelOrders({}, now));
  ASSERT_TRUE(s().CancelOrders({running, 9999}, now));
  // A second cancel with a later time succeeds but must not move the recorded time from kT.
  ASSERT_TRUE(s().CancelOrders({running}, Time::Unix(kT + 50)));
  EXPECT_EQ(Count("SELECT cancelled_at FROM orders WHERE id = " + std::to_string(running)), kT);
  EXPECT_EQ(s().ActiveOrders(now)->size(), 2u);

  // The lift at -5 lies after -6; with -5 itself as the bound it no longer counts.
  EXPECT_TRUE(*s().LiftedSince("a", "10.0.0.1", Time::Unix(kT - 6)));
  EXPECT_FALSE(*s().LiftedSince("a", "10.0.0.1", Time::Unix(kT - 5)));
  EXPECT_FALSE(*s().LiftedSince("c", "10.0.0.1", Time()));
}

TEST_F(RecidivismTest, ActiveRuleOn) {
  Time now = Time::Unix(kT);
  // The ends are kT + 100 for ssh, kT + 400 for http and kT + 800 for the lifted smtp ban, so http
  // is the active ban that ends last.
  Ban("a", "10.0.0.1", "ssh", -100, 1, 200);
  Ban("a", "10.0.0.1", "http", -100, 1, 500);
  Ban("a", "10.0.0.1", "smtp", -100, 1, 900, "lifted");
  Ban("b", "10.0.0.1", "dns", -100, 1, 9000);
  EXPECT_EQ(*s().ActiveRuleOn("a", "10.0.0.1", now), "http");
  // The http ban ends in exactly this second, which already counts as over.
  EXPECT_EQ(*s().ActiveRuleOn("a", "10.0.0.1", Time::Unix(kT + 400)), "");
  EXPECT_EQ(*s().ActiveRuleOn("a", "10.0.0.9", now), "");
}

}  // namespace
}  // namespace mw::store
