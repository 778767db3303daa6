#include "api/delta.h"

#include <openssl/rand.h>


namespace mw::api {

uint64_t rowSig(std::string_view bytes) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void deltaCache::dropLocked(std::unordered_map<std::string, held>::iterator it) {
  keys_ -= it->second.e.sigs.size();
  order_.erase(it->second.pos);
  m_.erase(it);
}

std::optional<deltaEntry> deltaCache::get(const std::string& token, std::string_view q,
                                          const timeutil::Time& now) {
  std::lock_guard lock(mu_);
  auto it = m_.find(token);
  if (it == m_.end() || it->second.e.q != q || now.Unix() - it->second.e.at.Unix() > kLifetime) {
    return std::nullopt;
  }
  deltaEntry e = std::move(it->second.e);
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
  auto full = [&] { return m_.size() >= kMaxEntries || (keys_ + adding > maxKeys_ && !m_.empty()); };
  if (full()) {
    for (auto t = order_.begin(); t != order_.end();) {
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

}  // namespace mw::api
