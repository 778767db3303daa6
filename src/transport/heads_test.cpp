// Stream turns whose cursors are at the store's table heads answer without
// a database query, and a write shows in the very next turn.
#include <gtest/gtest.h>

#include "moatwarden/v1/agent.pb.h"
#include "transport/server.h"
#include "transport/sync_testing.h"

namespace mw::transport {
namespace {

using testing::SyncTest;

class TurnHeadsTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    store_->setClock([this] { return now_; });
    turn_.agent_version = "0.1.0";
  }
  // One turn of web1's stream; the cursors carry into the next.
  pb::SyncResponse Turn() {
    const uint64_t before = store_->checkouts();
    TurnReply t = srv_->syncTurn("web1", "192.0.2.7", turn_);
    queries_ = store_->checkouts() - before;
    EXPECT_TRUE(t.more);
    turn_ = t.next;
    pb::SyncResponse r;
    EXPECT_TRUE(r.ParseFromString(t.frame));
    return r;
  }
  TurnRequest turn_;
  uint64_t queries_ = 0;
};

TEST_F(TurnHeadsTest, AtTheHeadsATurnAsksTheStoreNothing) {
  Record("web2", {Ban(1, "198.51.100.1")});
  auto first = Turn();
  EXPECT_FALSE(FleetValues(first).empty());  // the backlog and the feed
  EXPECT_GT(queries_, 0u);

  struct Step {
    const char* what;
    std::function<void()> write;
    size_t fleet, lifts, orders;
  } steps[] = {
      {"nothing new", [] {}, 0, 0, 0},
      {"a ban of another machine", [&] { Record("web2", {Ban(2, "198.51.100.2")}); }, 1, 0, 0},
      {"an order",
       [&] { ASSERT_TRUE(store_->AddOrderWithLines("web1", "198.51.100.9", 0, "ann", "", "", {}, {}, now_)); }, 0,
       0, 1},
      {"a lift", [&] { ASSERT_TRUE(store_->AddLift("web1", "198.51.100.1", "ann", "", false, now_)); }, 0, 1, 0},
      {"a resend", [&] { ASSERT_TRUE(store_->QueueResend({1}, now_)); }, 1, 0, 0},
  };
  for (const Step& s : steps) {
    s.write();
    auto r = Turn();
    EXPECT_EQ(static_cast<size_t>(r.fleet_size()), s.fleet) << s.what;
    EXPECT_EQ(static_cast<size_t>(r.lifts_size()), s.lifts) << s.what;
    EXPECT_EQ(static_cast<size_t>(r.orders_size()), s.orders) << s.what;
    auto quiet = Turn();
    EXPECT_EQ(quiet.fleet_size() + quiet.lifts_size() + quiet.orders_size(), 0) << s.what;
    EXPECT_EQ(queries_, 0u) << s.what;
    // The same cursors every quiet turn.
    EXPECT_EQ(quiet.fleet_cursor(), r.fleet_cursor()) << s.what;
    EXPECT_EQ(quiet.lift_cursor(), r.lift_cursor()) << s.what;
    EXPECT_EQ(quiet.order_cursor(), r.order_cursor()) << s.what;
  }
}

}  // namespace
}  // namespace mw::transport
