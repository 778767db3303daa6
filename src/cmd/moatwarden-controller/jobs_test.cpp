#include "cmd/moatwarden-controller/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "cmd/moatwarden-controller/jobs_testing.h"
#include "cmd/moatwarden-controller/serve.h"
#include "config/fleet.h"
#include "log/log.h"
#include "log/log_testing.h"

namespace mw::cmd {
namespace {

using testing::ManualClock;

using namespace std::chrono_literals;

TEST(JobRunnerTest, TicksTimersAndOneShots) {
  auto clock = std::make_shared<ManualClock>(3);
  JobRunner r(clock);
  std::atomic<int> ticks{0}, timed{0}, once{0};
  std::atomic<int> timed_cost{0};
  r.Every("tick", 20s, 10s, [&](std::stop_token) { ticks++; });
  r.After("timer", 30s, 60s, [&](std::stop_token) {
    timed++;
    // Each pass takes 5 s of the clock's time.
    timed_cost += 5;
  });
  r.Once("once", 0s, [&](std::stop_token) { once++; });
  clock->Jobs(2);  // the one-shot never waits again
  clock->Advance(1s);
  for (int i = 0; i < 1000 && r.Running() != 2; i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(once.load(), 1);
  EXPECT_EQ(r.Running(), 2);
  clock->Advance(18s);  // t = 19
  EXPECT_EQ(ticks.load(), 0);
  clock->Advance(1s);  // t = 20: first tick
  EXPECT_EQ(ticks.load(), 1);
  clock->Advance(10s);  // t = 30: second tick, first timer pass
  EXPECT_EQ(ticks.load(), 2);
  EXPECT_EQ(timed.load(), 1);
  clock->Advance(59s);  // t = 89: the timer waits 60 s after its pass
  EXPECT_EQ(timed.load(), 1);
  clock->Advance(1s);  // t = 90
  EXPECT_EQ(timed.load(), 2);
  EXPECT_EQ(ticks.load(), 8);  // 20, 30, ..., 90
  r.Stop();
  EXPECT_EQ(r.Running(), 0);
}

TEST(JobRunnerTest, AnOverrunningPassKeepsOneMissedTick) {
  auto clock = std::make_shared<ManualClock>(1);
  JobRunner r(clock);
  std::vector<int64_t> starts;  // seconds on the manual clock
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false;
  r.Every("slow", 10s, 10s, [&](std::stop_token) {
    std::unique_lock l(mu);
    starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(
                         clock->Now().time_since_epoch()).count());
    if (hold) {
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
    }
  });
  clock->Advance(10s);  // t = 10: first pass
  {
    std::lock_guard l(mu);
    hold = true;
  }
  clock->Jobs(0);
  clock->Advance(10s);  // t = 20: the pass starts and hangs
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return held; });
  }
  clock->Advance(35s, 5s);  // t = 55: ticks at 30, 40 and 50 are missed
  clock->Jobs(1);
  {
    std::lock_guard l(mu);
    hold = false;
  }
  cv.notify_all();
  clock->Settle();  // one kept tick runs at once (t = 55)
  clock->Advance(4s);  // t = 59: nothing
  clock->Advance(1s);  // t = 60: back on the grid
  std::lock_guard l(mu);
  EXPECT_EQ(starts, (std::vector<int64_t>{10, 20, 55, 60}));
}

TEST(JobRunnerTest, APacedJobWaitsWhatItsPassSays) {
  auto clock = std::make_shared<ManualClock>(1);
  JobRunner r(clock);
  std::vector<int64_t> starts;
  std::mutex mu;
  r.Paced("paced", 5s, [&](std::stop_token) {
    std::lock_guard l(mu);
    starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count());
    return starts.size() == 1 ? JobRunner::Duration(30s) : JobRunner::Duration(10s);
  });
  clock->Advance(60s);
  std::lock_guard l(mu);
  EXPECT_EQ(starts, (std::vector<int64_t>{5, 35, 45, 55}));
}

TEST(JobRunnerTest, StopEndsEveryWaitAndNamesALateTask) {
  auto lines = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger(std::make_shared<log::Output>(lines));
  JobRunner r(RealClock(), &logger);
  r.Every("hourly", 1h, 1h, [](std::stop_token) {});
  r.After("daily", 24h, 24h, [](std::stop_token) {});
  // A first pass some way off (the lists job's 20 s) waits on the stop too.
  std::atomic<bool> early{false};
  r.Once("delayed", 20s, [&](std::stop_token) { early = true; });
  r.Every("lists", 20s, 600s, [&](std::stop_token) { early = true; });
  std::atomic<bool> release{false}, started{false};
  r.Once("stubborn", 0s, [&](std::stop_token) {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    release = true;
  });
  auto start = std::chrono::steady_clock::now();
  r.Stop(100ms);
  releaser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.Running(), 0);
  EXPECT_NE(lines->Text().find("msg=\"background task still running\" task=stubborn"), std::string::npos)
      << lines->Text();
  EXPECT_EQ(lines->Text().find("task=hourly"), std::string::npos);
  EXPECT_EQ(lines->Text().find("task=lists"), std::string::npos);
  EXPECT_FALSE(early);
}

// What the console and the engines start through the spawner is a job like
// any other: the stop waits for it (the store closes only after), and once
// stopping, a new one never runs; its function is let go all the same.
TEST(JobRunnerTest, SpawnedTasksAreJoinedByTheStop) {
  JobRunner r(RealClock());
  auto spawn = r.Spawner();
  std::atomic<bool> started{false}, release{false}, finished{false}, stopped{false};
  spawn("fleet repair", [&](std::stop_token) {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  while (!started) std::this_thread::sleep_for(1ms);
  std::thread stopper([&] {
    r.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped);
  release = true;
  stopper.join();
  EXPECT_TRUE(finished);

  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> seen = held;
  std::atomic<bool> late{false};
  spawn("late", [&, held = std::move(held)](std::stop_token) { late = true; });
  r.Stop();
  EXPECT_FALSE(late);
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace mw::cmd

namespace mw::cmd {
namespace {

TEST(RetentionSpansTest, UnsetSpansTakeTheirDefaults) {
  using std::chrono::hours;
  constexpr auto day = hours(24);
  struct Case {
    config::Retention in;
    RetentionSpans want;
  } cases[] = {
      {{}, {90 * day, 60 * day, hours(0), 30 * day, 30 * day}},
      {{.Evidence = -day, .Samples = hours(0), .Sanctions = 400 * day, .Hits = 7 * day},
       {90 * day, 60 * day, 400 * day, 7 * day, 7 * day}},
      {{.Hits = 0 * day, .HitLines = 2 * day}, {90 * day, 60 * day, hours(0), 30 * day, 2 * day}},
  };
  for (const Case& c : cases) {
    RetentionSpans got = retentionSpans(c.in);
    EXPECT_EQ(got.evidence, c.want.evidence);
    EXPECT_EQ(got.samples, c.want.samples);
    EXPECT_EQ(got.sanctions, c.want.sanctions);
    EXPECT_EQ(got.hits, c.want.hits);
    EXPECT_EQ(got.hitLines, c.want.hitLines);
  }
}

}  // namespace
}  // namespace mw::cmd
