// The queue between the new-sanctions hook and the escalation worker: the
// hook picks the bans a reputation step could lengthen without asking
// anyone, and one worker asks AbuseIPDB about them, so that a slow or
// unreachable provider never holds up the agent link's hooks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "timeutil/duration.h"

namespace mw::api {

// A ban the policy's reputation step may lengthen, as the hook found it.
struct escalation {
  std::string agent;    // the reporting machine
  std::string value;    // as reported, "/32" or "/128" kept
  std::string address;  // asked about
  std::string rule, policy, reportAs;
  int above = 0;
  timeutil::Duration duration{};
};

class escalationQueue {
 public:
  // At most this many wait; past it the newest are passed over.
  static constexpr size_t kWaiting = 10'000;
  // At most this many a worker takes at once, under one time.
  static constexpr size_t kBatch = 100;

  // Queues e; false when the queue is full (e is passed over).
  bool Push(escalation e);
  // Waits for work and moves up to kBatch entries out; false once stop is
  // requested.
  bool Take(std::stop_token stop, std::vector<escalation>& out);
  // The worker has finished what it took.
  void Done();
  // Blocks until nothing waits and the worker is idle (tests).
  void WaitIdle();
  // Entries waiting now.
  size_t Waiting();
  // Whether a warning about passed-over entries is due (at most one a
  // minute), with how many were passed over since the last one.
  bool WarnDue(std::chrono::steady_clock::time_point now, int64_t& dropped);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  std::deque<escalation> queue_;
  size_t busy_ = 0;  // entries taken and not done
  int64_t dropped_ = 0;
  std::chrono::steady_clock::time_point warned_{};
};

}  // namespace mw::api
