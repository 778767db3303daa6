/*
 * Counts refused credentials per client key and decides when a client is held back. A list keeps
 * the windows in the order they began, and a map finds a client's node in it; a second map counts
 * checks begun but not settled. Public methods work out the key first, then take the mutex that
 * the helpers ending in Locked expect to be held. A check goes through begin and then settle,
 * which frees the reservation and may turn it into a refusal. CallerWatch keeps its own state
 * under its own mutex.
 */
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
  // The end is inclusive: with a 60 second window, a refusal at exactly 60 seconds still counts in
  // it.
  return now.Sub(w.since) <= window_;
}

void Throttle::refused(std::string_view addr, const timeutil::Time& now) {
  std::string k = key(addr);
  std::lock_guard lock(mu_);
  refusedLocked(std::move(k), now);
}

// A live window only gains a count and keeps its start, so more refusals never extend it. A stale
// one is dropped and begun anew at the back, which keeps the list ordered by start.
void Throttle::refusedLocked(std::string k, const timeutil::Time& now) {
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
    // The map entry goes first, since its key is read from the node that pop_front destroys.
    windows_.erase(order_.front().key);
    order_.pop_front();
  }
  order_.push_back({k, 1, now});
  windows_.emplace(std::move(k), std::prev(order_.end()));
}

int Throttle::countLocked(const std::string& k, const timeutil::Time& now) const {
  auto it = windows_.find(k);
  return it != windows_.end() && live(*it->second, now) ? it->second->n : 0;
}

int Throttle::inflightLocked(const std::string& k) const {
  auto it = inflight_.find(k);
  return it == inflight_.end() ? 0 : it->second;
}

bool Throttle::throttled(std::string_view addr, const timeutil::Time& now) const {
  std::string k = key(addr);
  std::lock_guard lock(mu_);
  return countLocked(k, now) >= kLimit;
}

bool Throttle::full(std::string_view addr, const timeutil::Time& now) const {
  std::string k = key(addr);
  std::lock_guard lock(mu_);
  return countLocked(k, now) + inflightLocked(k) >= kLimit;
}

bool Throttle::begin(std::string_view addr, const timeutil::Time& now) {
  std::string k = key(addr);
  std::lock_guard lock(mu_);
  // Seven refusals and three open checks make ten, so the next is turned away. Test and increment
  // share one lock, or two callers could both take the last place.
  if (countLocked(k, now) + inflightLocked(k) >= kLimit) return false;
  ++inflight_[std::move(k)];
  return true;
}

void Throttle::settle(std::string_view addr, bool refused, const timeutil::Time& now) {
  std::string k = key(addr);
  std::lock_guard lock(mu_);
  if (auto it = inflight_.find(k); it != inflight_.end() && --it->second <= 0) inflight_.erase(it);
  if (refused) refusedLocked(std::move(k), now);
}

int Throttle::count(std::string_view addr, const timeutil::Time& now) const {
  std::string k = key(addr);
  std::lock_guard lock(mu_);
  return countLocked(k, now);
}

size_t Throttle::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

bool CallerWatch::note(std::string_view addr, const timeutil::Time& now) {
  auto a = net::ParseAddr(addr);
  bool shared = a && (a->Unmap().IsLoopback() || a->Unmap().IsPrivate());
  std::lock_guard lock(mu_);
  if (!started_ || now.Sub(period_) >= every_) {
    // A period that saw other callers says nothing about the next one.
    if (mixed_ || !started_) {
      // After an unmixed period the address is kept, so a different one in the next period marks
      // that period mixed.
      one_.clear();
      mixed_ = false;
    }
    started_ = true;
    period_ = now;
  }
  if (!shared || (!one_.empty() && one_ != addr)) {
    mixed_ = true;
    return false;
  }
  if (mixed_) return false;
  one_ = addr;
  if (warned_ && now.Sub(*warned_) < every_) return false;
  warned_ = now;
  return true;
}

}  // namespace mw::api
