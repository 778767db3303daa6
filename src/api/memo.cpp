/*
 * Keeps finished JSON answers for a short time so that a repeated request need not compute them
 * again. memoHitFor looks for an answer under a key made from caller and request; on a miss the
 * route computes it and okMemoBytes sends and stores it. The store is a list in order of insertion
 * with an index into it, both guarded by one mutex and bounded by entries and bytes.
 */
#include "api/memo.h"

#include <openssl/sha.h>

#include "api/server.h"
#include "api/reply.h"
#include "net/url.h"
#include "vitals/vitals.h"

namespace mw::api {

using namespace std::chrono_literals;

// The zero bytes keep neighbouring fields apart, so "ab" with "c" and "a" with "bc" give different
// keys.
std::string callerKey(const principal& p) {
  std::string key = p.Name;
  key.push_back('\0');
  key += p.Role;
  key.push_back('\0');
  key += p.Account ? "session" : "token";
  key.push_back('\0');
  if (p.Owner) {
    key += p.Owner->Name;
    std::string machines;
    for (const auto& m : p.Owner->Machines()) {
      machines += m;
      machines.push_back('\0');
    }
    // Changing the owner's machines changes the key, so an answer made for the earlier set is not
    // found again.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(machines.data()), machines.size(), digest);
    key.push_back('\0');
    key.append(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  key.push_back('\0');
  return key;
}

// Rounds `since` and `until` down to a multiple of the ttl, so a moving window still hits: with
// 30s, 12:00:47 and 12:00:59 both become 12:00:30.
std::string memoKeyTTL(const http::Request& r, const principal& p, timeutil::Duration ttl) {
  std::string key = callerKey(p);
  if (ttl <= timeutil::Duration::zero()) return key + r.target;
  auto q = net::ParseQuery(r.raw_query);
  if (!q) return key + r.target;
  bool rewritten = false;
  for (const char* name : {"since", "until"}) {
    std::string v = q->Get(name);
    if (v.empty()) continue;
    auto t = timeutil::ParseRFC3339(v);
    if (!t) continue;
    q->Set(name, timeutil::FormatRFC3339(t->Truncate(ttl)));
    rewritten = true;
  }
  if (!rewritten) return key + r.target;
  return key + r.path + "?" + q->Encode();
}

// A span of 2h gives 30s, 10h gives 120s, and a longer, missing or unreadable `since` gives 600s.
timeutil::Duration facetsTTL(const http::Request& r, const timeutil::Time& now) {
  auto q = net::ParseQuery(r.raw_query);
  if (q) {
    auto since = timeutil::ParseRFC3339(q->Get("since"));
    if (since) {
      auto span = now.Sub(*since);
      if (span <= 3h) return 30s;
      if (span <= 24h) return 120s;
    }
  }
  return 600s;
}

std::shared_ptr<const std::string> Memo::get(const std::string& key, timeutil::Duration ttl,
                                             Clock::time_point now) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  // An expired entry is not removed here; it goes when put() replaces or evicts it.
  if (it == index_.end() || now - it->second->at > ttl) return nullptr;
  return it->second->body;
}

// The caller must hold `mu_`. The list node goes last, because the key and size are read from it.
void Memo::dropLocked(std::list<Entry>::iterator it) {
  bytes_ -= it->body->size();
  index_.erase(it->key);
  order_.erase(it);
}

void Memo::put(const std::string& key, std::string body, Clock::time_point now) {
  if (body.size() > kMaxAnswer || body.size() > budget_) return;
  auto shared = std::make_shared<const std::string>(std::move(body));
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) dropLocked(it->second);
  // Evicts the oldest insertion first; a hit does not renew an entry's place.
  while (!order_.empty() &&
         (order_.size() >= kMaxEntries || bytes_ + shared->size() > budget_)) {
    dropLocked(order_.begin());
  }
  bytes_ += shared->size();
  order_.push_back({key, now, std::move(shared)});
  index_.emplace(key, std::prev(order_.end()));
}

size_t Memo::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

size_t Memo::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool Server::memoHitFor(http::ResponseWriter& w, const http::Request& r, const principal& p,
                        timeutil::Duration ttl) {
  // The ttl shapes the key, so okMemoBytes must be given the same one.
  auto body = memo.get(memoKeyTTL(r, p, ttl), ttl, Memo::Clock::now());
  if (!body) return false;
  w.header().Set("Content-Type", "application/json");
  w.header().Set("X-Moat-Memo", "1");
  w.Write(*body);
  if (vitals != nullptr) vitals->MemoHits.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Server::okMemoBytes(http::ResponseWriter& w, const http::Request& r, const principal& p,
                         Result<std::string> encoded, timeutil::Duration ttl) {
  if (vitals != nullptr) vitals->MemoMisses.fetch_add(1, std::memory_order_relaxed);
  if (!encoded) return fail(w, http::kStatusInternalServerError, encoded.error().message());
  w.header().Set("Content-Type", "application/json");
  // Written before the put, which moves the text away.
  w.Write(*encoded);
  memo.put(memoKeyTTL(r, p, ttl), std::move(*encoded), Memo::Clock::now());
}

}  // namespace mw::api
