#include "vitals/vitals.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mw::vitals {
namespace {

TEST(MaxTest, KeepsTheLargestUnderContention) {
  std::atomic<int64_t> c{5};
  Max(c, 3);
  EXPECT_EQ(c.load(), 5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int64_t i = 0; i < 10000; ++i) Max(c, i * 8 + t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(c.load(), 9999 * 8 + 7);
}

}  // namespace
}  // namespace mw::vitals
