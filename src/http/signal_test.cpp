#include "http/signal.h"

#include <gtest/gtest.h>

#include <string>

namespace mw::http {
namespace {

TEST(SemaphoreTest, TheNormalClassIsServedFirst) {
  Semaphore s(1);
  ASSERT_TRUE(s.TryAcquire());
  std::string order;
  auto wait = [&](char name, Semaphore::Priority p) {
    return s.AcquireAsync([&order, name] { order += name; }, p);
  };
  using P = Semaphore::Priority;
  wait('a', P::kLow);
  wait('b', P::kNormal);
  uint64_t c = wait('c', P::kLow);
  wait('d', P::kLow);
  wait('e', P::kNormal);
  EXPECT_TRUE(s.CancelAsync(c));
  for (int i = 0; i < 4; ++i) s.Release();
  EXPECT_EQ(order, "bead");
  EXPECT_EQ(s.InUse(), 1);
  // A free slot with low waiters queued: the normal class takes it, the low
  // class queues behind them.
  s.Release();
  EXPECT_EQ(s.InUse(), 0);
  EXPECT_TRUE(s.TryAcquire(P::kLow));
  EXPECT_FALSE(s.TryAcquire(P::kNormal));
  s.Release();
}

}  // namespace
}  // namespace mw::http
