// Per-address attempt windows of the agent port: a fixed 60-second window
// per remote address admits five attempts (enrolments, refused credentials).
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "timeutil/time.h"

namespace mw::transport {

class AttemptWindows {
 public:
  // Keeps at most `limit` windows.
  explicit AttemptWindows(size_t limit = 100000) : limit_(limit) {}

  // Counts an attempt from the remote host at now; whether it is allowed.
  // IPv6 addresses share one window per /64 and an IPv4-mapped address
  // counts as its IPv4 address, so rotating addresses within one network
  // gains nothing. Past the limit, expired windows go first, then the
  // oldest, never all at once.
  bool Allow(std::string_view remote_host, const timeutil::Time& now);

  // The window key of a remote host ("2001:db8:1:2::/64", "192.0.2.1").
  static std::string Key(std::string_view remote_host);

  size_t Size() const;

 private:
  struct Window {
    int n = 0;
    timeutil::Time since;
    std::list<std::string>::iterator order;  // place in order_
  };
  mutable std::mutex mu_;  // attemptsMu
  size_t limit_;
  std::map<std::string, Window, std::less<>> windows_;
  std::list<std::string> order_;  // keys, oldest window first
};

}  // namespace mw::transport
