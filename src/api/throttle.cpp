#include "api/throttle.h"

#include <chrono>

#include "net/addr.h"

namespace mw::api {

using namespace std::chrono_literals;

std::string Throttle::key(std::string_view addr) {
  auto a = net::ParseAddr(addr);
  if (!a) return std::string(addr);
  auto u = a->Unmap();
  if (u.Is4()) return u.String();
  auto p = net::Prefix(u.WithZone(""), 64).Masked();
  return p.String();
}

bool Throttle::live(const Window& w, const timeutil::Time& now) const {
  return now.Sub(w.since) <= window_;
}

void Throttle::refused(std::string_view addr, const timeutil::Time& now) {
  std::string k = key(addr);
  std::lock_guard lock(mu_);
  auto it = windows_.find(k);
  if (it != windows_.end()) {
    if (live(*it->second, now)) {
      ++it->second->n;
      return;
    }
    order_.erase(it->second);
    windows_.erase(it);
  }
  if (windows_.size() >= capacity_ && !order_.empty()) {
    windows_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back({k, 1, now});
  windows_.emplace(std::move(k), std::prev(order_.end()));
}

bool Throttle::throttled(std::string_view addr, const timeutil::Time& now) const {
  std::string k = key(addr);
  std::lock_guard lock(mu_);
  auto it = windows_.find(k);
  return it != windows_.end() && live(*it->second, now) && it->second->n >= kLimit;
}

int Throttle::count(std::string_view addr, const timeutil::Time& now) const {
  std::string k = key(addr);
  std::lock_guard lock(mu_);
  auto it = windows_.find(k);
  return it != windows_.end() && live(*it->second, now) ? it->second->n : 0;
}

size_t Throttle::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

}  // namespace mw::api
