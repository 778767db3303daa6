#include "api/queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace mw::api {
namespace {

using namespace std::chrono_literals;

// Tasks that note how many of them run at once.
struct Gauge {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0, started = 0, done = 0;

  // Holds each task until `until` run together (or every task has started,
  // so the last few are not kept waiting for company that never comes),
  // then a little longer, so that a runner too many would join in.
  std::function<void()> task(int until, int total) {
    return [this, until, total] {
      std::unique_lock lock(mu);
      ++started;
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(lock, 3s, [&] { return running >= until || started == total; });
      lock.unlock();
      std::this_thread::sleep_for(10ms);
      lock.lock();
      --running;
      ++done;
    };
  }
  std::function<void()> sleeper(std::chrono::milliseconds d) {
    return [this, d] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++running);
      }
      std::this_thread::sleep_for(d);
      std::lock_guard lock(mu);
      --running;
      ++done;
    };
  }
};

TEST(QueryPoolTest, ARequestRunsAtMostItsWidthAtOnce) {
  for (int width : {1, 2, 4}) {
    QueryPool pool(4);
    Gauge g;
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 20; ++i) tasks.push_back(g.task(width, 20));
    pool.RunAll(std::move(tasks), width);
    // Returned only once every task has.
    EXPECT_EQ(g.done, 20) << width;
    EXPECT_EQ(g.most, width) << width;
  }
}

TEST(QueryPoolTest, ManyRequestsShareThePoolsThreads) {
  // Eight requests of ten queries each, four wide: with a thread per query
  // 32 would run at once; the pool's four and the eight callers make 12.
  QueryPool pool(4);
  Gauge g;
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&] {
      std::vector<std::function<void()>> tasks;
      for (int i = 0; i < 10; ++i) tasks.push_back(g.sleeper(20ms));
      pool.RunAll(std::move(tasks), 4);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(g.done, 80);
  EXPECT_LE(g.most, 12);
}

TEST(QueryPoolTest, ARequestFinishesWhileThePoolIsBusy) {
  QueryPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  // Another request holds the pool's one thread and its own caller.
  std::thread busy([&] {
    std::vector<std::function<void()>> tasks(2, [&] {
      std::unique_lock lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    pool.RunAll(std::move(tasks), 2);
  });
  bool both = false;
  {
    std::unique_lock lock(mu);
    both = cv.wait_for(lock, 10s, [&] { return holding == 2; });
  }
  // This caller runs its queries itself, before the pool is free again.
  std::atomic<int> ran{0};
  bool finished = false;
  std::thread caller([&] {
    pool.RunAll({[&] { ++ran; }, [&] { ++ran; }, [&] { ++ran; }}, 4);
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  });
  bool early = false;
  {
    std::unique_lock lock(mu);
    early = cv.wait_for(lock, 10s, [&] { return finished; });
    release = true;
  }
  cv.notify_all();
  busy.join();
  caller.join();
  EXPECT_TRUE(both) << "the other request never held the pool";
  EXPECT_TRUE(early) << "the request waited for the busy pool";
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace mw::api
