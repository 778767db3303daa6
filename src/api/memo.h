// The response memo: a caller's recent answer to the same request, served
// again for a lifetime the handler picks, instead of asking the store.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api/access.h"
#include "http/handler.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::api {

// Who a per-caller cache entry belongs to: name, role, credential kind,
// tenant and a digest of its machines, so that no two callers that may see
// different things share an entry.
std::string callerKey(const principal& p);

// The memo key of r for p: since and until are rounded down to the
// lifetime, so requests within one slot share an entry.
std::string memoKeyTTL(const http::Request& r, const principal& p, timeutil::Duration ttl);

// The facets' lifetime: 30 s for a since up to 3 h back, 120 s up to 24 h,
// else 600 s.
timeutil::Duration facetsTTL(const http::Request& r, const timeutil::Time& now);

// Compact JSON answers by key, bounded in count and bytes; the oldest
// entries make room, one at a time.
class Memo {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxEntries = 501;
  static constexpr size_t kBudget = 32u << 20;     // bytes of all answers
  static constexpr size_t kMaxAnswer = 1u << 20;  // larger answers are not kept

  explicit Memo(size_t budget = kBudget) : budget_(budget) {}

  // The answer stored under key when it is at most ttl old.
  std::shared_ptr<const std::string> get(const std::string& key, timeutil::Duration ttl,
                                         Clock::time_point now) const;
  void put(const std::string& key, std::string body, Clock::time_point now);
  size_t size() const;
  size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    Clock::time_point at;
    std::shared_ptr<const std::string> body;
  };
  void dropLocked(std::list<Entry>::iterator it);

  size_t budget_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  size_t bytes_ = 0;
};

}  // namespace mw::api
