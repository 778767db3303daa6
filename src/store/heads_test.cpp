// Table heads re-read at most once a second, and the per-machine memos.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mw::store
