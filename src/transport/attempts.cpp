// Attempt windows: one fixed window per address, bounded without letting an
// attacker empty the map.
#include "transport/attempts.h"

#include "net/addr.h"

namespace mw::transport {

namespace {
constexpr int kPerWindow = 5;
constexpr timeutil::Duration kWindow = 60 * timeutil::kSecond;
}  // namespace

std::string AttemptWindows::Key(std::string_view remote_host) {
  auto a = net::ParseAddr(remote_host);
  if (!a) return std::string(remote_host);
  net::Addr addr = a->Unmap();
  if (addr.Is6()) {
    auto p = addr.ToPrefix(64);
    if (p) return p->String();
  }
  return addr.String();
}

bool AttemptWindows::Allow(std::string_view remote_host, const timeutil::Time& now) {
  std::string key = Key(remote_host);
  std::lock_guard lock(mu_);
  auto it = windows_.find(key);
  if (it != windows_.end()) {
    Window& w = it->second;
    // A clock that stepped back counts as inside the window.
    if (now.Sub(w.since) <= kWindow) {
      ++w.n;
      return w.n <= kPerWindow;
    }
    w.n = 1;
    w.since = now;
    order_.splice(order_.end(), order_, w.order);
    return true;
  }
  if (windows_.size() >= limit_) {
    // Oldest first: the front holds the windows opened longest ago.
    while (!order_.empty()) {
      auto old = windows_.find(order_.front());
      bool expired = now.Sub(old->second.since) > kWindow;
      if (!expired && windows_.size() < limit_) break;
      windows_.erase(old);
      order_.pop_front();
      if (!expired) break;
    }
  }
  order_.push_back(key);
  auto pos = std::prev(order_.end());
  windows_.emplace(std::move(key), Window{1, now, pos});
  return true;
}

size_t AttemptWindows::Size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace mw::transport
