// Windows of refused credentials per client, for holding back guessers.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::api {

// A fixed window per client (60 seconds unless given), begun by its first refusal; ten
// refusals hold the client back until the window ends. Clients are keyed by
// IPv4 address (mapped forms unmapped) or IPv6 /64, so one network cannot
// spread its guesses over its addresses. Bounded: when full, the oldest
// window (stale ones first, since windows are kept in the order they began)
// makes room; one step each, never a wholesale reset.
class Throttle {
 public:
  static constexpr int kLimit = 10;
  static constexpr size_t kCapacity = 10000;

  explicit Throttle(size_t capacity = kCapacity,
                    timeutil::Duration window = std::chrono::seconds(60))
      : capacity_(capacity), window_(window) {}

  // Counts one refusal against addr at now.
  void refused(std::string_view addr, const timeutil::Time& now);
  // Whether addr is held back at now.
  bool throttled(std::string_view addr, const timeutil::Time& now) const;

  // Checks under way count as refusals to come, so a burst sent at once
  // gets no more checks than one sent in turn. begin reserves one for addr
  // and answers false (reserving nothing) when its refusals and the checks
  // under way reach the limit; every true is ended by one settle, which
  // counts a refusal when refused is set.
  bool begin(std::string_view addr, const timeutil::Time& now);
  void settle(std::string_view addr, bool refused, const timeutil::Time& now);
  // Whether begin would answer false now.
  bool full(std::string_view addr, const timeutil::Time& now) const;
  size_t size() const;
  // The refusals counted against addr in its live window (0 when none).
  int count(std::string_view addr, const timeutil::Time& now) const;

  // The key of addr: the IPv4 address, the IPv6 /64, or the text itself.
  static std::string key(std::string_view addr);

 private:
  struct Window {
    std::string key;
    int n = 0;
    timeutil::Time since;
  };
  bool live(const Window& w, const timeutil::Time& now) const;
  void refusedLocked(std::string k, const timeutil::Time& now);
  int countLocked(const std::string& k, const timeutil::Time& now) const;
  int inflightLocked(const std::string& k) const;

  size_t capacity_;
  timeutil::Duration window_;
  mutable std::mutex mu_;
  std::list<Window> order_;  // by since, oldest first
  std::unordered_map<std::string, std::list<Window>::iterator> windows_;
  // Checks begun and not settled, per key; as many as requests at once.
  std::unordered_map<std::string, int> inflight_;
};

// Watches where sign-ins and refused credentials come from, to tell the
// operator when all of them arrive from one loopback or private address (a
// proxy that sends no X-Forwarded-For, or NAT): the throttle then counts
// everyone as one client. Warns at the first such caller, then at most once
// per period while the callers stay that way.
class CallerWatch {
 public:
  explicit CallerWatch(timeutil::Duration every = std::chrono::hours(1)) : every_(every) {}

  // Notes a caller whose client address is addr; answers true when the
  // warning is due now.
  bool note(std::string_view addr, const timeutil::Time& now);

 private:
  timeutil::Duration every_;
  std::mutex mu_;
  bool started_ = false;
  timeutil::Time period_;           // when the current period began
  std::optional<timeutil::Time> warned_;
  std::string one_;                 // the one shared address of the period
  bool mixed_ = false;              // another address came in this period
};

}  // namespace mw::api
