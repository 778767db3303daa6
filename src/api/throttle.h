// Windows of refused credentials per client, for holding back guessers.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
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

  size_t capacity_;
  timeutil::Duration window_;
  mutable std::mutex mu_;
  std::list<Window> order_;  // by since, oldest first
  std::unordered_map<std::string, std::list<Window>::iterator> windows_;
};

}  // namespace mw::api
