// The delta replies of polled lists: each answer leaves a single-use token
// under which the signature of every row sent is kept, so the next request
// gets only the rows that changed, the keys that went and the new order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "timeutil/time.h"

namespace mw::api {

// The 64-bit FNV-1a hash of a row's signing bytes.
uint64_t rowSig(std::string_view bytes);

// What one token was issued for.
struct deltaEntry {
  timeutil::Time at;
  std::string q;  // the query key
  std::unordered_map<std::string, uint64_t> sigs;  // row key -> signature
};

// Tokens of every list and caller. Bounded in entries and in the row keys
// they hold together; the oldest entries make room first.
class deltaCache {
 public:
  static constexpr size_t kMaxEntries = 2000;
  static constexpr size_t kMaxKeys = 1'000'000;
  static constexpr int64_t kLifetime = 120;  // seconds

  explicit deltaCache(size_t max_keys = kMaxKeys) : maxKeys_(max_keys) {}

  // The entry of token when it was issued for q at most kLifetime before
  // now; it is taken out, so a token serves once. A foreign or stale token
  // is left in place and answers none.
  std::optional<deltaEntry> get(const std::string& token, std::string_view q, const timeutil::Time& now);
  // Keeps sigs under a new token (24 lowercase hex digits) for q.
  std::string put(std::string q, std::unordered_map<std::string, uint64_t> sigs, const timeutil::Time& now);

  size_t size() const;
  size_t keys() const;

 private:
  struct held {
    deltaEntry e;
    std::list<std::string>::iterator pos;  // in order_
  };
  void dropLocked(std::unordered_map<std::string, held>::iterator it);

  size_t maxKeys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, held> m_;
  std::list<std::string> order_;  // tokens, oldest first
  size_t keys_ = 0;               // row keys held by every entry
};

}  // namespace mw::api
