/*
 * Answers a polled list either whole or as the difference from the caller's previous answer.
 * deltaRows hashes the rows and redeems the presented token through get; a hit leads to a
 * comparison of old and new signatures, a miss to the whole list. Either way put then stores the
 * new signatures under a fresh token for the next poll. The cache's map, order list and key total
 * sit under one mutex and have to change together.
 */
#include "api/delta.h"

#include <openssl/rand.h>

#include <algorithm>
#include <map>

#include "api/reply.h"
#include "api/server.h"
#include "net/url.h"

namespace mw::api {

uint64_t rowSig(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Needs mu_ held and a valid iterator. The map entry goes last, since the key count and the list
// position are read from it.
void deltaCache::dropLocked(std::unordered_map<std::string, held>::iterator it) {
  keys_ -= it->second.e.sigs.size();
  order_.erase(it->second.pos);
  m_.erase(it);
}

std::optional<deltaEntry> deltaCache::get(const std::string& token, std::string_view q,
                                          const timeutil::Time& now) {
  std::lock_guard lock(mu_);
  auto it = m_.find(token);
  // Age is taken in whole seconds, and an entry exactly 120 seconds old is still served.
  if (it == m_.end() || it->second.e.q != q || now.Unix() - it->second.e.at.Unix() > kLifetime) {
    return std::nullopt;
  }
  deltaEntry e = std::move(it->second.e);
  // Counted from e, not from the map entry, whose sigs were just moved out; for the same reason
  // dropLocked would miscount here.
  keys_ -= e.sigs.size();
  order_.erase(it->second.pos);
  m_.erase(it);
  return e;
}

std::string deltaCache::put(std::string q, std::unordered_map<std::string, uint64_t> sigs,
                            const timeutil::Time& now) {
  unsigned char raw[12];
  // Without randomness no token is issued: the next request is answered whole.
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    token.push_back(kHex[c >> 4]);
    token.push_back(kHex[c & 15]);
  }
  std::lock_guard lock(mu_);
  const size_t adding = sigs.size();
  // The emptiness test lets one oversized list in: with a limit of 10 keys and 15 to add, the
  // other entries are dropped and it is then stored alone.
  auto full = [&] { return m_.size() >= kMaxEntries || (keys_ + adding > maxKeys_ && !m_.empty()); };
  if (full()) {
    for (auto t = order_.begin(); t != order_.end();) {
      // The iterator steps on before the drop, which erases the list node it stood on.
      auto it = m_.find(*t++);
      if (now.Unix() - it->second.e.at.Unix() > kLifetime) dropLocked(it);
    }
  }
  // Tokens are kept in the order they were issued: the oldest go first.
  while (full()) dropLocked(m_.find(order_.front()));
  order_.push_back(token);
  keys_ += adding;
  m_.emplace(token, held{deltaEntry{now, std::move(q), std::move(sigs)}, std::prev(order_.end())});
  return token;
}

size_t deltaCache::size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

size_t deltaCache::keys() const {
  std::lock_guard lock(mu_);
  return keys_;
}

namespace {

// A JSON array of texts already encoded.
std::string rawList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// An object of members already encoded, written in key order.
struct rawObject {
  std::map<std::string, std::string> members;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    for (const auto& [k, v] : members) w.Key(k).Raw(v);
    w.EndObject();
  }
};

std::string quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

}  // namespace

// keys and rows run in parallel; rows and extras are already encoded as JSON. signing, when given,
// supplies the bytes to hash, so a part of a row left out of it can change without the row being
// sent again.
void Server::deltaRows(http::ResponseWriter& w, const http::Request& r, const principal& p,
                       std::string_view kind, const std::vector<std::string>& keys,
                       const std::vector<std::string>& rows, const std::vector<std::string>* signing,
                       const std::map<std::string, std::string>& extras) {
  net::Values q = net::QueryValues(r.raw_query);
  std::string presented = q.Get("delta");
  // The token differs from poll to poll; left in, it would keep the stored query key from
  // matching.
  q.Del("delta");
  // The caller's whole key: two credentials of one name and role (an owner
  // token, an admin account) never share tokens.
  std::string qkey = callerKey(p);
  qkey += '|';
  qkey += kind;
  qkey += '|';
  qkey += r.path;
  qkey += '?';
  qkey += q.Encode();

  const size_t n = std::min(keys.size(), rows.size());
  std::vector<uint64_t> rowSigs(n);
  std::unordered_map<std::string, uint64_t> sigs;
  sigs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& bytes = signing != nullptr && i < signing->size() ? (*signing)[i] : rows[i];
    rowSigs[i] = rowSig(bytes);
    sigs.insert_or_assign(keys[i], rowSigs[i]);  // a later row of the same key stands for it
  }
  timeutil::Time t = now();
  rawObject answer;
  answer.members = extras;
  std::optional<deltaEntry> before;
  if (presented != "1") before = deltas.get(presented, qkey, t);
  if (!before) {
    answer.members[std::string(kind)] = rawList(rows);
  } else {
    std::vector<std::string> changed, removed, order;
    // With stored signatures a=1, b=2 and current rows b=3, c=4, changed holds b and c, removed
    // holds a, and order is b, c.
    for (size_t i = 0; i < n; ++i) {
      auto old = before->sigs.find(keys[i]);
      uint64_t was = old == before->sigs.end() ? 0 : old->second;
      if (rowSigs[i] != was) changed.push_back(rows[i]);
      order.push_back(quoted(keys[i]));
    }
    for (const auto& [k, _] : before->sigs) {
      if (!sigs.contains(k)) removed.push_back(quoted(k));
    }
    answer.members["changed"] = rawList(changed);
    answer.members["removed"] = rawList(removed);
    answer.members["order"] = rawList(order);
    answer.members["delta"] = "true";
  }
  // Must come after the comparison, since sigs is moved away here. If put returns an empty token,
  // the next request finds no entry and is answered whole.
  answer.members["delta_token"] = quoted(deltas.put(std::move(qkey), std::move(sigs), t));
  ok(w, answer);
}

}  // namespace mw::api
