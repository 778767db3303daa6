// What a long outside call is told from outside: stop now (the service is
// stopping, the console request went away), or give up at a deadline. A
// call hands its context on, narrowed with WithTimeout where a step has a
// bound of its own, so the tightest bound always wins.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace mw {

// The context was stopped ("context canceled").
extern const ErrorKind kErrContextCanceled;
// The context's deadline passed ("context deadline exceeded").
extern const ErrorKind kErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never stops, no deadline.
  Context() = default;
  explicit Context(std::stop_token stop) : stop_(std::move(stop)) {}

  // The same stop, and a deadline d from now unless the current one is
  // earlier.
  Context WithTimeout(Clock::duration d) const {
    Context c = *this;
    Clock::time_point at = Clock::now() + d;
    if (!c.deadline_ || at < *c.deadline_) c.deadline_ = at;
    return c;
  }

  const std::stop_token& stop() const { return stop_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  bool Stopped() const { return stop_.stop_requested(); }
  // Stopped, or past the deadline.
  bool Done() const { return Stopped() || (deadline_ && Clock::now() >= *deadline_); }
  // Time left before the deadline (zero once done); `otherwise` without one.
  Clock::duration Remaining(Clock::duration otherwise) const {
    if (Stopped()) return Clock::duration::zero();
    if (!deadline_) return otherwise;
    return std::max(Clock::duration::zero(), *deadline_ - Clock::now());
  }
  // Why the context is done; success while it is not.
  Status Err() const {
    if (Stopped()) return Fail(Error(kErrContextCanceled));
    if (deadline_ && Clock::now() >= *deadline_) return Fail(Error(kErrDeadlineExceeded));
    return {};
  }

 private:
  std::stop_token stop_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace mw
