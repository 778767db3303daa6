// The geo resolver: the one place that says where an address comes from. It
// holds the country, AS and city databases, swaps them atomically when new
// files are loaded, and keeps an in-memory index of the AS database for
// searching and naming AS numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/geoip/reader.h"
#include "base/error.h"
#include "net/addr.h"
#include "timeutil/time.h"

namespace mw::agent::geoip {

using Time = timeutil::Time;

// Where one address lies; every field is empty or 0 when unknown.
struct Location {
  std::string Country;  // ISO code, upper case
  std::string CountryName;
  uint32_t ASN = 0;
  std::string ASName;
  std::string City;
  std::string Region;  // the first subdivision
  double Lat = 0;
  double Lon = 0;
  friend bool operator==(const Location&, const Location&) = default;
};

// The prefixes one AS announces.
struct Network {
  uint32_t ASN = 0;
  std::string Name;  // the AS organisation
  std::vector<net::Prefix> Prefixes;  // possibly cut to the asked maximum
  int Count = 0;                      // prefixes found before any cut
};

// One autonomous system of the AS index.
struct AS {
  uint32_t ASN = 0;
  std::string Name;  // organisation of the first record met for this number
  int Prefixes = 0;
  int V4 = 0;
  int V6 = 0;
  friend bool operator==(const AS&, const AS&) = default;
};

// The announced prefix holding an address.
struct Holding {
  bool found = false;
  net::Prefix prefix;  // IPv4 for an IPv4 address
  uint32_t asn = 0;
  std::string name;
};

struct DatabaseStatus {
  std::string country_type;  // "" when not held
  std::string asn_type;
  Time built;  // the later build time of the two, UTC; the zero time when neither is held
};

struct CityDatabaseStatus {
  std::string type;
  Time built;
  bool held = false;
};

struct CountryPrefixes {
  std::vector<net::Prefix> prefixes;  // the first max of them
  int count = 0;                      // all that were found
};

// Shared by reference among all users; safe for concurrent use. Lookups run
// on immutable databases outside any lock, so loading new files never
// disturbs a lookup in progress. An absent resolver is a null pointer: see
// NetworkOf and CountryOf.
class Resolver {
 public:
  Resolver() = default;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Opens each non-empty path (an empty one means no such database) and,
  // when both open, replaces both databases together and empties the AS
  // index. On failure nothing changes; the error reads
  // "geoip country PATH: …" or "geoip asn PATH: …".
  mw::Status Load(const std::string& country_path, const std::string& asn_path);
  // Replaces the city database; an empty path unloads it.
  mw::Status LoadCity(const std::string& path);

  // Whether a country or an AS database is held.
  bool Ready() const;
  // When Load last swapped databases in (the zero time before the first).
  Time Loaded() const;
  DatabaseStatus Status() const;
  CityDatabaseStatus CityStatus() const;

  // The origin of an address given as text: a prefix's address as written
  // ("192.0.2.7/24" looks up 192.0.2.7) or an address; anything else gives
  // the empty Location.
  Location Lookup(std::string_view text) const;
  // The origin of an address from every database held; look-up errors
  // leave their fields empty. ::ffff:a.b.c.d answers as a.b.c.d.
  Location LookupAddr(const net::Addr& ip) const;
  // The announced prefix and AS holding ip; not found without an AS
  // database, a record or a non-zero AS number.
  Holding Holder(const net::Addr& ip) const;

  // The prefixes AS asn announces (at most 100000), cut to max when max is
  // above 0. Answers are kept for an hour; fails "no ASN database loaded"
  // or with the reader's error.
  Result<geoip::Network> Network(uint32_t asn, int max);
  // The prefixes whose country code is code (trimmed, upper-cased), at most
  // 1048576 walked, the first max returned (max 0: none, with the count).
  // Fails "no country database loaded" or with the reader's error.
  Result<CountryPrefixes> Country(std::string_view code, int max) const;

  // Builds the AS index from the AS database held now; without one the
  // index stays as it is. A walk error keeps the previous index.
  mw::Status Index();
  // Whether the index reflects the AS database held when it was built.
  bool Indexed() const;
  // The names the index knows for these AS numbers (nameless and unknown
  // numbers are left out).
  std::map<uint32_t, std::string> Names(const std::vector<uint32_t>& asns) const;
  // At most n ASes matching query, best first: the AS whose number the query
  // is ("13", "AS13"), then ASes whose number begins with it or whose name
  // holds every word of it, most prefixes first.
  std::vector<AS> Search(std::string_view query, int n) const;

  // The time source; the system clock when unset. For tests.
  std::function<Time()> Clock;

 private:
  struct NetCache {
    geoip::Network n;
    Time at;
  };
  Time now() const { return Clock ? Clock() : Time::Now(); }
  void remember(uint32_t asn, const geoip::Network& n, Time at);

  mutable std::shared_mutex mu_;  // guards country_, asn_, city_, loaded_
  std::shared_ptr<const DB> country_;
  std::shared_ptr<const DB> asn_;
  std::shared_ptr<const DB> city_;
  Time loaded_;

  std::mutex netMu_;  // guards nets_ and nets_prefixes_
  std::unordered_map<uint32_t, NetCache> nets_;
  size_t nets_prefixes_ = 0;  // prefixes held in nets_, for its bound

  struct ASIndex {
    mutable std::shared_mutex mu;  // guards the fields below
    std::vector<AS> list;          // index order
    std::vector<std::string> lower_names;  // list's names in lower case, for Search
    bool done = false;
  } idx_;
};

// Network and Country for a resolver that may be absent (null): "no geoip".
Result<Network> NetworkOf(Resolver* r, uint32_t asn, int max);
Result<CountryPrefixes> CountryOf(const Resolver* r, std::string_view code, int max);

// Bounds of the per-AS answer cache: entries and prefixes held in all.
inline constexpr size_t kNetCacheEntries = 4096;
inline constexpr size_t kNetCachePrefixes = 500000;

}  // namespace mw::agent::geoip
