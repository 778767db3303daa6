// Following the sharing: replays of hand-given fleet-wide orders on the
// machines that had turned fleet orders off, the pass's fleet-wide orders
// withdrawn and kept or lifted machine by machine, the completion mark, and
// a run that fails at each of its writes.
#include <gtest/gtest.h>

#include "api/recidivism_testing.h"

namespace mw::api {
namespace {

using testing::kDaySeconds;
using testing::RecidivismFleet;
using timeutil::Time;

// The failing trigger for the "mark" step in FailingAtEachWrite spells this key out again in its
// SQL, so the two have to change together.
constexpr const char* kMark = "fleet_orders_follow_sharing";
constexpr const char* kV = "10.0.0.1/32";

// Fixture for moving from fleet-wide orders to orders per machine. The ids of the two fleet-wide
// orders are kept so that tests can ask the store later whether each one was cancelled.
class FollowTheSharing : public RecidivismFleet {
 protected:
  // m1 and m2 ban kV five times each (targets on their own); m3 holds the
  // fleet-wide order's copy, m4 a ban of its own rule; cut1 had turned
  // fleet orders off and holds a copy too. A fleet-wide repeat-offender
  // order of kV with 20 days left, and a hand-given one of 600 s made 100 s
  // ago.
  void Fleet(const std::string& controller = "") {
    // An empty pack list means a machine shares nothing, so each one is judged on its own bans
    // alone. That is why m1 and m2 need five each.
    Tree(controller, {{"m1", "packs: []\n"},
                      {"m2", "packs: []\n"},
                      {"m3", "packs: []\ngroup: web\n"},
                      {"m4", "packs: []\n"},
                      {"cut1", "packs: []\nfleet: {orders: false}\n"}});
    Enrol({"cut1", "m1", "m2", "m3", "m4"});
    // Five is the default ban threshold when the controller sets none, so m1 and m2 just reach it,
    // while m4 with its single ban stays below.
    for (int i = 0; i < 5; ++i) {
      Ban("m1", kV, "ssh");
      Ban("m2", kV, "ssh");
    }
    // The rule name is what tells a copy of the fleet-wide order from a machine's own ban: m3's
    // may be lifted, m4's "ssh" ban of the same value must stay.
    Ban("m3", kV, "fleet:recidivism");
    Ban("m4", kV, "ssh");
    Ban("cut1", kV, "fleet:recidivism");
    // Made 10 days ago for 30 days, so 20 days or 1728000 seconds are left. That remainder is what
    // m1 and m2 are expected to take over.
    fleetWide_ = Order("", kV, 30 * kDaySeconds, "recidivism", 10 * kDaySeconds);
    handGiven_ = Order("", "10.9.9.9/32", 600, "ops", 100);
  }
  std::map<std::string, int64_t> Rows() {
    // Comparing two of these maps shows whether a run wrote anything. Cancelled orders are counted
    // apart because a withdrawal changes an existing row and leaves the total of orders as it was.
    return {{"orders", Count("SELECT count(*) FROM orders")},
            {"cancelled", Count("SELECT count(*) FROM orders WHERE cancelled_at <> 0")},
            {"lifts", Count("SELECT count(*) FROM lifts")},
            {"audit", Count("SELECT count(*) FROM audit")},
            {"meta", Count("SELECT count(*) FROM meta")}};
  }
  // An unset mark reads as an empty string, while "?" stands for a failed read, so a store error
  // can't pass for "not done yet".
  std::string Mark() { return store_->Meta(kMark).value_or("?"); }
  uint64_t fleetWide_ = 0, handGiven_ = 0;
};

TEST_F(FollowTheSharing, TheWholeMove) {
  Fleet();
  now_ = now_.Add(std::chrono::milliseconds(700));  // elapsed time counts in whole seconds
  // The signal is taken before the run, so a wake raised during the call is still seen by the wait
  // further down.
  auto stream = link_->joinWakes("m3");
  auto signal = stream->Current();
  ASSERT_TRUE(s_.FollowTheSharing(now_));
  const std::string reason = "recidivist: 5 bans on 1 machine in 30d (ssh)";
  // The new orders carry the time left on the fleet-wide one, not a fresh 30 days, and the reason
  // counts only what that machine sees: five bans on one machine.
  EXPECT_EQ(OrdersAt(now_),
            (std::vector<std::string>{"m1 " + std::string(kV) + " 1728000 " + reason,
                                      "m2 " + std::string(kV) + " 1728000 " + reason}));
  // The replay also gets only what remains: 600 seconds less the 100 already gone. The other
  // machines get no replay.
  EXPECT_EQ(OrdersAt(now_, "ops"), std::vector<std::string>{"cut1 10.9.9.9/32 500 by hand"});
  EXPECT_EQ(Count("SELECT cancelled_at FROM orders WHERE id = " + std::to_string(fleetWide_)),
            now_.Unix());
  // Replaying the hand-given order on cut1 leaves the original in force for the rest of the fleet;
  // only the repeat-offender order is withdrawn.
  EXPECT_EQ(Count("SELECT cancelled_at FROM orders WHERE id = " + std::to_string(handGiven_)), 0);
  EXPECT_EQ(
      Count("SELECT count(*) FROM lifts WHERE agent = 'm3' AND by = 'recidivism' AND reason = "
            "'recidivism follows the sharing: not a recidivist on what this machine sees'"),
      1);
  // One lift in all: m1 and m2 have orders of their own by now, m4's ban came from its own rule,
  // and cut1's copy is left alone too.
  EXPECT_EQ(Count("SELECT count(*) FROM lifts"), 1);
  EXPECT_EQ(
      AuditAt(now_, "recidivism", "unban"),
      std::vector<std::string>{
          "1 lifts: recidivism follows the sharing: not a recidivist on what this machine sees"});
  EXPECT_EQ(AuditAt(now_, "moatwarden", "fleet-orders"),
            std::vector<std::string>{"follow the sharing: fleet orders reach every machine: 1 "
                                     "given by hand replayed where they never "
                                     "arrived (cut1); recidivism follows the sharing: 1 fleet-wide "
                                     "orders withdrawn, 2 kept as the "
                                     "machines' own (m1, m2), 1 bans lifted (m3)"});
  // The mark holds the time of the run in whole seconds; the 700 ms added above do not show in it.
  EXPECT_EQ(Mark(), "2027-01-15T08:00:00Z");
  EXPECT_TRUE(signal.WaitFor(std::chrono::seconds(10)));
  link_->leaveWakes("m3");

  // Done: a later call writes nothing.
  const auto before = Rows();
  now_ = now_.Add(timeutil::kHour);
  ASSERT_TRUE(s_.FollowTheSharing(now_));
  EXPECT_EQ(Rows(), before);
}

// Which hand-given orders are replayed on the three machines that had fleet orders off. Machine
// "a" had them on, so nothing is expected for it.
TEST_F(FollowTheSharing, Replays) {
  Tree("", {{"a", ""},
            {"cut1", "fleet: {orders: false}\n"},
            {"cut2", "fleet: {orders: false}\ngroup: web/eu\n"},
            {"cut3", "fleet: {orders: false}\n"}});
  Enrol({"a", "cut1", "cut2", "cut3"});
  std::vector<store::EvidenceLine> lines = {
      {now_.Add(-timeutil::kHour), "Failed password", {{"user", "root"}}}};
  // Excepts cut3, and cut1 lifted the value 50 seconds ago, after this order was made. That leaves
  // cut2, with 500 of the 600 seconds.
  ASSERT_TRUE(store_->AddOrderWithLines("", "192.0.2.1/32", 600, "ann", "seen", "default", lines,
                                        {"cut3"}, now_.Add(-std::chrono::seconds(100))));
  // A length of 0 has no end and is replayed as 0. The exception for group web also covers cut2,
  // whose group is web/eu, so only cut1 and cut3 receive it.
  ASSERT_TRUE(store_->AddOrderWithLines("", "192.0.2.2/32", 0, "bob", "for good", "", {},
                                        {"group:web"}, now_.Add(-std::chrono::seconds(100))));
  // 60 seconds given 100 seconds ago: already over, so it is replayed nowhere.
  ASSERT_TRUE(store_->AddOrderWithLines("", "192.0.2.3/32", 60, "bob", "run out", "", {}, {},
                                        now_.Add(-std::chrono::seconds(100))));
  // cut1 lifted the first value after it was ordered; cut2 lifted the
  // second before.
  Lift("cut1", "192.0.2.1/32", "ops", 50);
  Lift("cut2", "192.0.2.2/32", "ops", 200);
  ASSERT_TRUE(s_.FollowTheSharing(now_));
  EXPECT_EQ(OrdersAt(now_, "ann"), std::vector<std::string>{"cut2 192.0.2.1/32 500 seen"});
  EXPECT_EQ(OrdersAt(now_, "bob"), (std::vector<std::string>{"cut1 192.0.2.2/32 0 for good",
                                                             "cut3 192.0.2.2/32 0 for good"}));
  auto replay = store_->OrdersFor("192.0.2.1/32", 10);
  ASSERT_TRUE(replay);
  // The original and one replay. The newer row comes first, which is why index 0 is read as the
  // replay.
  ASSERT_EQ(replay->size(), 2u);
  const store::Order& o = (*replay)[0];
  EXPECT_EQ(o.Agent, "cut2");
  // The replay names a single machine, so the exceptions are dropped, and the report setting isn't
  // carried over either. The evidence lines are, with their fields.
  EXPECT_EQ(o.ReportAs, "");
  EXPECT_TRUE(o.Except.empty());
  ASSERT_EQ(o.Lines.size(), 1u);
  EXPECT_EQ(o.Lines[0].Raw, "Failed password");
  EXPECT_EQ(o.Lines[0].Fields, lines[0].Fields);
  EXPECT_EQ(Count("SELECT count(*) FROM orders WHERE cancelled_at <> 0"), 0);
}

// With the pass switched off no machine takes the order over, not even m1 and m2 with their five
// bans. The fleet-wide order is still withdrawn, and its ban is lifted where no other order covers
// the value.
TEST_F(FollowTheSharing, OffWithdrawsAndLiftsWhereNothingElseCovers) {
  Fleet("recidivism: {off: true}\n");
  // m1 has an order of its own; a fleet-wide order excepting group web
  // covers m2, m4 and cut1 but not m3.
  Order("m1", kV, 0, "ops", 50);
  // m3 is in group web, so this order passes it by and its copy has nothing left to stand on.
  Order("", kV, 0, "ops", 50, {"group:web"});
  Ban("m1", kV, "fleet:recidivism", 3600, 1, 30 * kDaySeconds);
  Ban("m2", kV, "manual", 3600, 1, 30 * kDaySeconds);
  ASSERT_TRUE(s_.FollowTheSharing(now_));
  EXPECT_TRUE(OrdersAt(now_).empty());
  EXPECT_EQ(Count("SELECT cancelled_at FROM orders WHERE id = " + std::to_string(fleetWide_)),
            now_.Unix());
  std::vector<std::string> lifted;
  auto r = store_->db().Query("SELECT agent FROM lifts ORDER BY agent");
  (void)r->Each([&](sql::Rows& x) { lifted.push_back(x.Text(0)); });
  EXPECT_EQ(lifted, std::vector<std::string>{"m3"});
}

// A fleet without anything to move still gets the audit line, with zeros, and the mark, so the
// work counts as done.
TEST_F(FollowTheSharing, NothingToMove) {
  Tree("", {{"a", ""}});
  Enrol({"a"});
  auto stream = link_->joinWakes("a");
  auto signal = stream->Current();
  ASSERT_TRUE(s_.FollowTheSharing(now_));
  EXPECT_EQ(AuditAt(now_, "moatwarden", "fleet-orders"),
            std::vector<std::string>{
                "follow the sharing: fleet orders reach every machine: 0 given by hand replayed "
                "where they never arrived (none); recidivism follows the sharing: 0 fleet-wide "
                "orders withdrawn, 0 kept as the machines' own (none), 0 bans lifted (none)"});
  EXPECT_FALSE(Mark().empty());
  EXPECT_EQ(Count("SELECT count(*) FROM lifts"), 0);
  // Here the wait has to run out: no order or lift was written, so the machine must not be woken.
  EXPECT_FALSE(signal.WaitFor(std::chrono::milliseconds(300)));
  link_->leaveWakes("a");
}

TEST_F(FollowTheSharing, MarkSetOrNoConfiguration) {
  Fleet();
  ASSERT_TRUE(store_->SetMeta(kMark, "2026-01-02T15:04:05Z"));
  const auto before = Rows();
  ASSERT_TRUE(s_.FollowTheSharing(now_));
  EXPECT_EQ(Rows(), before);
  ASSERT_TRUE(store_->db().Exec("DELETE FROM meta WHERE key = ?", {kMark}));
  // This server has a store but no link, hence no configuration to go by. The call succeeds and
  // leaves the mark unset, so a later run that has a configuration can still do the move.
  Server bare;
  bare.store = store_.get();
  ASSERT_TRUE(bare.FollowTheSharing(now_));
  EXPECT_EQ(Mark(), "");
  EXPECT_EQ(Count("SELECT count(*) FROM orders"), before.at("orders"));
}

// A failure at each write: the mark stays unset, the next run completes,
// no lift is lost, and the run after that writes nothing.
TEST_F(FollowTheSharing, FailingAtEachWrite) {
  // Each trigger refuses one kind of write. The replay is told from the taken-over orders by its
  // author, since a replay keeps the name of whoever gave the original.
  struct Case {
    std::string step, trigger;
  } cases[] = {
      {"replay", "BEFORE INSERT ON orders WHEN NEW.by = 'ops'"},
      {"taken over", "BEFORE INSERT ON orders WHEN NEW.by = 'recidivism'"},
      {"lifts", "BEFORE INSERT ON lifts"},
      {"withdrawal", "BEFORE UPDATE OF cancelled_at ON orders"},
      {"mark", "BEFORE INSERT ON meta WHEN NEW.key = 'fleet_orders_follow_sharing'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Every case starts on a new store; otherwise the rows and the mark of the case before would
    // carry over.
    TearDown();
    SetUp();
    Fleet();
    // The trigger comes after Fleet(), whose own inserts into orders would otherwise be refused as
    // well.
    ASSERT_TRUE(store_->db().ExecScript("CREATE TRIGGER failing " + c.trigger +
                                        " BEGIN SELECT RAISE(ABORT, 'refused for the test'); END"));
    Status first = s_.FollowTheSharing(now_);
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message().find("refused for the test"), std::string::npos);
    EXPECT_EQ(Mark(), "");
    ASSERT_TRUE(store_->db().ExecScript("DROP TRIGGER failing"));
    // The next run, a minute later (the hand-given order still stands).
    now_ = now_.Add(60 * timeutil::kSecond);
    ASSERT_TRUE(s_.FollowTheSharing(now_));
    EXPECT_FALSE(Mark().empty());
    // At least one, not exactly one: the failed run may have written some rows before it stopped,
    // and the next run may write them again.
    EXPECT_GE(Count("SELECT count(*) FROM lifts WHERE agent = 'm3' AND value = '10.0.0.1/32'"), 1);
    EXPECT_EQ(Count("SELECT count(*) FROM lifts WHERE agent <> 'm3'"), 0);
    EXPECT_NE(Count("SELECT cancelled_at FROM orders WHERE id = " + std::to_string(fleetWide_)), 0);
    EXPECT_GE(Count("SELECT count(*) FROM orders WHERE agent = 'cut1' AND by = 'ops'"), 1);
    for (const char* m : {"m1", "m2"}) {
      EXPECT_GE(Count("SELECT count(*) FROM orders WHERE agent = '" + std::string(m) +
                      "' AND by = 'recidivism'"),
                1)
          << m;
    }
    // Once the mark is set, repeats must stop as well: a third run adds no row.
    const auto before = Rows();
    now_ = now_.Add(60 * timeutil::kSecond);
    ASSERT_TRUE(s_.FollowTheSharing(now_));
    EXPECT_EQ(Rows(), before);
  }
}

}  // namespace
}  // namespace mw::api
