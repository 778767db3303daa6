// The worker pool: every task runs once, blocked tasks do not hold up the
// others, and Join drains the queue.
#include "http/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace mw::http::internal {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, RunsEveryTaskOnceFromManyPosters) {
  constexpr int kPosters = 4, kEach = 20000;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          pool.Post([&ran] { ran.fetch_add(1); });
          // Bursts and gaps, so threads go to sleep and get woken again.
          if (i % 1000 == 0) std::this_thread::sleep_for(1ms);
        }
      });
    }
    for (auto& t : posters) t.join();
  }  // destroying joins after the queue is empty
  EXPECT_EQ(ran.load(), kPosters * kEach);
}

// A pool starts no thread before its first task, and one more only when a
// task finds every thread it has busy, up to its base.
TEST(WorkerPoolTest, StartsThreadsWhenTasksNeedThem) {
  WorkerPool pool(4);
  EXPECT_EQ(pool.threads(), 0);
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  for (int k = 0; k < 2000 && !ran.load(); ++k) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pool.threads(), 1);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  for (int i = 0; i < 6; ++i) {
    pool.Post([&] {
      ++blocked;
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  for (int k = 0; k < 2000 && blocked.load() < 4; ++k) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(blocked.load(), 4) << "a pool that cannot grow keeps to its base";
  EXPECT_EQ(pool.threads(), 4);
  release = true;
  pool.Join();
  EXPECT_EQ(blocked.load(), 6);
}

TEST(WorkerPoolTest, BlockedTasksLeaveTheOtherThreadsWorking) {
  WorkerPool pool(4);
  std::latch all_blocked(3);
  std::atomic<bool> release{false};
  for (int i = 0; i < 3; ++i) {
    pool.Post([&] {
      all_blocked.count_down();
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  all_blocked.wait();
  // A sleeping pool must still wake a thread for this one.
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  for (int i = 0; i < 2000 && !ran.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
  release = true;
}

TEST(WorkerPoolTest, JoinRunsQueuedTasksAndTasksTheyPost) {
  std::atomic<int> ran{0};
  WorkerPool pool(2);
  for (int i = 0; i < 100; ++i) {
    pool.Post([&] {
      std::this_thread::sleep_for(100us);
      pool.Post([&] { ran.fetch_add(1); });
      ran.fetch_add(1);
    });
  }
  pool.Join();
  EXPECT_EQ(ran.load(), 200);
  pool.Join();  // again: nothing happens
}

TEST(WorkerPoolTest, GrowsWhileAllThreadsAreHeldAndShrinksWhenIdle) {
  WorkerPool pool(2, 40, 200ms);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  for (int i = 0; i < 30; ++i) {
    pool.Post([&] {
      ++blocked;
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  // Every task gets a thread of its own in a moment, and one more still runs.
  for (int i = 0; i < 2000 && blocked.load() < 30; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(blocked.load(), 30);
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  for (int i = 0; i < 2000 && !ran.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran.load());
  EXPECT_LE(pool.threads(), 40);
  release = true;
  // Idle extra threads retire down to the base.
  for (int i = 0; i < 3000 && pool.threads() > 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.threads(), 2);
  std::atomic<int> after{0};
  for (int i = 0; i < 100; ++i) pool.Post([&] { after.fetch_add(1); });
  pool.Join();
  EXPECT_EQ(after.load(), 100);
}

TEST(WorkerPoolTest, StaysWithinItsCap) {
  WorkerPool pool(1, 4, 10s);
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  for (int i = 0; i < 10; ++i) {
    pool.Post([&] {
      ++running;
      while (!release.load()) std::this_thread::sleep_for(1ms);
    });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running.load(), 4);
  EXPECT_EQ(pool.threads(), 4);
  release = true;
  pool.Join();
  EXPECT_EQ(running.load(), 10);
}

// Past the cap, a task of a kind that holds no thread runs on a reserve
// thread while tasks of the kind that holds them all wait their turn.
TEST(WorkerPoolTest, PastItsCapServesKindsThatHoldNoThread) {
  constexpr uint64_t kSlow = 7, kQuick = 9;
  WorkerPool pool(1, 4, 10s, 2);
  std::atomic<bool> release{false};
  std::atomic<int> slow{0};
  auto block = [&] {
    ++slow;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  for (int i = 0; i < 10; ++i) pool.Post(block, kSlow);
  for (int i = 0; i < 2000 && slow.load() < 4; ++i) std::this_thread::sleep_for(1ms);
  std::atomic<int> quick{0};
  for (int round = 0; round < 3; ++round) {
    pool.Post([&] { ++quick; }, kQuick);
    for (int i = 0; i < 2000 && quick.load() <= round; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(quick.load(), round + 1);
  }
  // The reserve does not take the slow kind's waiting tasks.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(slow.load(), 4);
  EXPECT_LE(pool.threads(), 6);
  release = true;
  pool.Join();
  EXPECT_EQ(slow.load(), 10);
}

}  // namespace
}  // namespace mw::http::internal
