// The origin cache.
#include "cmd/moatwarden-controller/origins.h"

#include "agent/geoip/resolver.h"

namespace mw::cmd {

std::optional<store::Origin> OriginCache::Resolve(std::string_view addr) {
  // Checked before the cache, so "not ready" is never stored as an answer.
  if (!geo_.Ready()) return std::nullopt;
  std::string key(addr);
  {
    std::shared_lock lock(mu_);
    if (auto it = map_.find(key); it != map_.end()) return it->second;
  }
  // Two threads missing the same address may both look it up; the later insert overwrites the
  // earlier.
  agent::geoip::Location loc = geo_.Lookup(addr);
  store::Origin o{loc.Country, loc.ASN, loc.ASName, loc.City};
  // Munich in Bavaria becomes "Munich, Bavaria"; Berlin in Berlin stays "Berlin".
  if (!loc.City.empty() && !loc.Region.empty() && loc.City != loc.Region) o.City = loc.City + ", " + loc.Region;
  std::lock_guard lock(mu_);
  if (map_.size() >= capacity_) map_.clear();
  map_.insert_or_assign(std::move(key), o);
  return o;
}

void OriginCache::Reset() {
  // Declared outside the locked block, so the old entries are freed after the lock is released.
  std::unordered_map<std::string, store::Origin> old;
  {
    std::lock_guard lock(mu_);
    old.swap(map_);
  }
}

size_t OriginCache::Size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

}  // namespace mw::cmd
