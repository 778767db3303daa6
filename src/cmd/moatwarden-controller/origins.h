// Where stored sanctions come from: the store's geolocation hook, answered
// from the geo databases through a bounded cache of recent addresses.
#pragma once

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/store.h"

namespace mw::agent::geoip {
class Resolver;
}

namespace mw::cmd {

class OriginCache {
 public:
  // Answers from geo, which must outlive the cache; the map is emptied
  // whole when it reaches capacity.
  explicit OriginCache(const agent::geoip::Resolver& geo, size_t capacity = 200000)
      : geo_(geo), capacity_(capacity) {}
  OriginCache(const OriginCache&) = delete;
  OriginCache& operator=(const OriginCache&) = delete;

  // The origin of an address text; none while no database is loaded. An
  // address the databases do not know gets an empty origin, cached too.
  std::optional<store::Origin> Resolve(std::string_view addr);
  // Empties the cache.
  void Reset();
  size_t Size() const;

 private:
  const agent::geoip::Resolver& geo_;
  const size_t capacity_;
  // Guards map_ only: look-ups run outside it. Hits, by far the most
  // calls, share it, so they never queue behind one another.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, store::Origin> map_;
};

}  // namespace mw::cmd
