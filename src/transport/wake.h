// Coalesced wakes: a burst of wake-ups costs every stream at most two turns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace mw::transport {

// The first Wake after a quiet spell fires at once; the Wakes that follow
// within the window after a fire are merged into one fire at the window's
// end, so none is lost and at most one fire happens per window.
class WakeCoalescer {
 public:
  WakeCoalescer(std::chrono::steady_clock::duration window, std::function<void()> fire);
  ~WakeCoalescer();
  WakeCoalescer(const WakeCoalescer&) = delete;
  WakeCoalescer& operator=(const WakeCoalescer&) = delete;

  void Wake();

 private:
  void run(std::stop_token stop);

  const std::chrono::steady_clock::duration window_;
  const std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;    // a fire happened at lastFire_
  bool pending_ = false;  // a merged fire is due at lastFire_ + window_
  std::chrono::steady_clock::time_point lastFire_;
  std::jthread timer_;  // started on the first merged wake; last, so it stops first
};

}  // namespace mw::transport
