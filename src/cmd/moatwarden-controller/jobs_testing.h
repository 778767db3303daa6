// A job clock for this program's tests. Tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>

#include "cmd/moatwarden-controller/jobs.h"

namespace mw::cmd::testing {

using namespace std::chrono_literals;

// A clock that moves only when the test says so. Advance returns once every
// job is waiting again, so the test sees each step's passes complete.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int jobs) : jobs_(jobs) {}
  time_point Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  bool WaitUntil(std::stop_token stop, time_point t) override {
    std::unique_lock l(mu_);
    auto it = deadlines_.insert(t);
    cv_.notify_all();
    bool ok = cv_.wait(l, stop, [&] { return now_ >= t; });
    deadlines_.erase(it);
    cv_.notify_all();
    return ok;
  }
  // Moves the clock by d in steps of `step` and lets every due pass run.
  void Advance(std::chrono::nanoseconds d, std::chrono::nanoseconds step = 1s) {
    for (auto done = 0ns; done < d; done += step) {
      {
        std::lock_guard l(mu_);
        now_ += step;
      }
      cv_.notify_all();
      Settle();
    }
  }
  // Waits until every job waits on a deadline still ahead.
  void Settle() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] {
      return static_cast<int>(deadlines_.size()) >= jobs_ &&
             (deadlines_.empty() || *deadlines_.begin() > now_);
    });
  }
  void Jobs(int n) {
    std::lock_guard l(mu_);
    jobs_ = n;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  time_point now_{};
  std::multiset<time_point> deadlines_;
  int jobs_;
};

}  // namespace mw::cmd::testing
