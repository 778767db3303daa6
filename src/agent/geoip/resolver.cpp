// Geo resolver: database swapping, address origins, prefix holders, and the
// prefix lists of an AS or a country.
#include "agent/geoip/resolver.h"

#include <algorithm>
#include <limits>

#include "base/format.h"
#include "text/text.h"

namespace mw::agent::geoip {

namespace {

// The most prefixes collected for one AS. Network() sets Count from the collected list, so the
// count stops here as well.
constexpr int kNetworkWalkLimit = 100000;
// The same bound for a country, 2^20 prefixes, and so also the highest count Country() can report.
constexpr int kCountryWalkLimit = 1048576;
constexpr timeutil::Duration kNetCacheAge = timeutil::kHour;

// Readers copy the shared pointer and work without a lock, so a database that has been swapped out
// lives on until the last of them is done. It is const because many threads may read it at once.
Result<std::shared_ptr<const DB>> OpenShared(const std::string& path) {
  auto db = Open(path);
  if (!db) return std::unexpected(db.error());
  return std::make_shared<const DB>(std::move(*db));
}

}  // namespace

// Opens both files before it takes a lock or changes a member, so a failure in either leaves the
// pair in use untouched and lookups are not held up by file reads. An empty path is no error: it
// drops that database.
mw::Status Resolver::Load(const std::string& country_path, const std::string& asn_path) {
  std::shared_ptr<const DB> country, asn;
  if (!country_path.empty()) {
    auto db = OpenShared(country_path);
    if (!db) return Fail(Errorf("geoip country %s: %w", country_path, db.error()));
    country = std::move(*db);
  }
  if (!asn_path.empty()) {
    auto db = OpenShared(asn_path);
    if (!db) return Fail(Errorf("geoip asn %s: %w", asn_path, db.error()));
    asn = std::move(*db);
  }
  {
    // Both pointers and the load time change under one lock, so a reader never sees the country
    // database of one load beside the ASN database of another.
    std::unique_lock lock(mu_);
    country_ = std::move(country);
    asn_ = std::move(asn);
    loaded_ = now();
  }
  {
    // Taken after mu_ has been released, so this method never holds both locks. The lists and the
    // done flag are reset together, because a set flag beside empty lists would pass for a
    // finished index.
    std::unique_lock lock(idx_.mu);
    idx_.list.clear();
    idx_.lower_names.clear();
    idx_.done = false;
  }
  return {};
}

// Swaps the city database alone and leaves the load time as it was. An empty path drops it, as in
// Load.
mw::Status Resolver::LoadCity(const std::string& path) {
  std::shared_ptr<const DB> city;
  if (!path.empty()) {
    auto db = OpenShared(path);
    if (!db) return Fail(Errorf("geoip city %s: %w", path, db.error()));
    city = std::move(*db);
  }
  std::unique_lock lock(mu_);
  city_ = std::move(city);
  return {};
}

// The city database does not count: with that one alone this is still false.
bool Resolver::Ready() const {
  std::shared_lock lock(mu_);
  return country_ != nullptr || asn_ != nullptr;
}

Time Resolver::Loaded() const {
  std::shared_lock lock(mu_);
  return loaded_;
}

DatabaseStatus Resolver::Status() const {
  std::shared_ptr<const DB> country, asn;
  {
    std::shared_lock lock(mu_);
    country = country_;
    asn = asn_;
  }
  DatabaseStatus s;
  if (country) s.country_type = country->Type();
  if (asn) s.asn_type = asn->Type();
  if (country || asn) {
    // Starting from the lowest value lets a single database's epoch through as it is, even a
    // negative one; starting from 0 would turn -5 into 0. With both loaded, the later one wins.
    int64_t built = std::numeric_limits<int64_t>::min();
    if (country) built = country->Built();
    if (asn) built = std::max(built, asn->Built());
    s.built = Time::Unix(built);
  }
  return s;
}

CityDatabaseStatus Resolver::CityStatus() const {
  std::shared_ptr<const DB> city;
  {
    std::shared_lock lock(mu_);
    city = city_;
  }
  CityDatabaseStatus s;
  if (city) {
    s.type = city->Type();
    s.built = Time::Unix(city->Built());
    s.held = true;
  }
  return s;
}

Location Resolver::Lookup(std::string_view text) const {
  if (auto p = net::ParsePrefix(text)) return LookupAddr(p->addr());
  if (auto a = net::ParseAddr(text)) return LookupAddr(*a);
  return {};
}

Location Resolver::LookupAddr(const net::Addr& ip_in) const {
  Location loc;
  if (!ip_in.IsValid()) return loc;
  const net::Addr ip = ip_in.Is4In6() ? ip_in.Unmap() : ip_in;
  std::shared_ptr<const DB> country, asn, city;
  {
    // Copies the pointers and lets go of the lock before decoding, so Load can swap databases
    // while this lookup finishes on the ones it took.
    std::shared_lock lock(mu_);
    country = country_;
    asn = asn_;
    city = city_;
  }
  // Only the fields wanted are built; lookups are the hot path of the
  // console's lists and maps.
  using K = DataValue::Kind;
  auto text = [](const DataValue& v) { return v.AsText() ? *v.AsText() : std::string(); };
  if (country) {
    DataValue iso, name;
    auto k = country->LookupFields(ip, {{{"country", "iso_code"}, &iso},
                                        {{"country", "names", "en"}, &name}});
    // A decoding error, an address that is not held and a record that is not a map all leave these
    // fields empty. The other databases are still asked.
    if (k && *k == K::kMap) {
      loc.Country = text(iso);
      loc.CountryName = text(name);
    }
  }
  if (asn) {
    DataValue number, org;
    auto k = asn->LookupFields(ip, {{{"autonomous_system_number"}, &number},
                                    {{"autonomous_system_organization"}, &org}});
    if (k && *k == K::kMap) {
      loc.ASN = static_cast<uint32_t>(asUint(number));
      loc.ASName = text(org);
    }
  }
  if (city) {
    DataValue name, subs, lat, lon, iso;
    auto k = city->LookupFields(ip, {{{"city", "names", "en"}, &name},
                                     {{"subdivisions"}, &subs},
                                     {{"location", "latitude"}, &lat},
                                     {{"location", "longitude"}, &lon},
                                     {{"country", "iso_code"}, &iso}});
    if (k && *k == K::kMap) {
      loc.City = text(name);
      // The list is fetched whole and its first entry names the region. The test for an empty list
      // must come before front(), which is undefined on one.
      if (const DataValue::List* l = subs.AsList(); l && !l->empty()) {
        loc.Region = l->front().TextAt({"names", "en"});
      }
      loc.Lat = asFloat(lat);
      loc.Lon = asFloat(lon);
      // The country database takes precedence; the city record fills in the code only if that gave
      // none. CountryName is not filled here.
      if (loc.Country.empty()) loc.Country = text(iso);
    }
  }
  loc.Country = text::ToUpper(loc.Country);
  return loc;
}

Holding Resolver::Holder(const net::Addr& ip_in) const {
  Holding h;
  if (!ip_in.IsValid()) return h;
  std::shared_ptr<const DB> asn;
  {
    std::shared_lock lock(mu_);
    asn = asn_;
  }
  if (!asn) return h;
  const net::Addr ip = ip_in.Is4In6() ? ip_in.Unmap() : ip_in;
  auto n = asn->LookupNetwork(ip);
  // An address that is not held comes back without an error but with an invalid prefix, so both
  // have to be checked. A record whose number is missing or 0 is treated as no holder too.
  if (!n || !n->prefix.IsValid()) return h;
  const DataValue* num = n->value.Find("autonomous_system_number");
  const uint64_t number = num == nullptr ? 0 : asUint(*num);
  if (number == 0) return h;
  h.found = true;
  h.prefix = n->prefix;
  h.asn = static_cast<uint32_t>(number);
  h.name = n->value.TextAt({"autonomous_system_organization"});
  return h;
}

void Resolver::remember(uint32_t asn, const geoip::Network& n, Time at) {
  // The caller holds netMu_. The cache is bounded in entries and in the
  // prefixes it holds: expired entries go first, then the oldest ones.
  if (auto it = nets_.find(asn); it != nets_.end()) {
    // nets_prefixes_ must stay equal to the sum of the cached lists, so each erase subtracts its
    // entry's size first, while the iterator is still valid. Dropping the old entry for this AS
    // now also keeps it from counting against its own replacement.
    nets_prefixes_ -= it->second.n.Prefixes.size();
    nets_.erase(it);
  }
  // Asks whether the cache would break either bound with n added. It captures by reference, so
  // each call sees the sizes after the latest erase.
  auto over = [&] {
    return nets_.size() + 1 > kNetCacheEntries ||
           nets_prefixes_ + n.Prefixes.size() > kNetCachePrefixes;
  };
  if (over()) {
    for (auto it = nets_.begin(); it != nets_.end();) {
      if (at.Sub(it->second.at) >= kNetCacheAge) {
        nets_prefixes_ -= it->second.n.Prefixes.size();
        it = nets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The check for an empty cache ends the loop when n alone exceeds the prefix bound. Without it,
  // min_element would return end() and the next line would dereference it.
  while (over() && !nets_.empty()) {
    auto oldest = std::min_element(nets_.begin(), nets_.end(), [](const auto& a, const auto& b) {
      return a.second.at < b.second.at;
    });
    nets_prefixes_ -= oldest->second.n.Prefixes.size();
    nets_.erase(oldest);
  }
  if (n.Prefixes.size() > kNetCachePrefixes) return;  // larger than the whole cache
  nets_prefixes_ += n.Prefixes.size();
  // emplace leaves an existing key alone, so it stores the new list only because the old entry was
  // erased at the top.
  nets_.emplace(asn, NetCache{n, at});
}

Result<geoip::Network> Resolver::Network(uint32_t asn_number, int max) {
  std::shared_ptr<const DB> asn;
  {
    std::shared_lock lock(mu_);
    asn = asn_;
  }
  if (!asn) return Fail("no ASN database loaded");

  geoip::Network found;
  bool cached = false;
  {
    // The lock covers the cache and not the walk below, so a long enumeration does not block other
    // callers. Two callers may then walk for the same AS at once, and the later result replaces
    // the earlier. The entry is copied, since another thread may evict it once the lock is gone.
    std::lock_guard lock(netMu_);
    if (auto it = nets_.find(asn_number); it != nets_.end() && now().Sub(it->second.at) < kNetCacheAge) {
      found = it->second.n;
      cached = true;
    }
  }
  if (!cached) {
    std::string name;
    auto prefixes = asn->Prefixes(
        [&](const DataValue& v) {
          if (v.AsMap() == nullptr) return false;
          const DataValue* num = v.Find("autonomous_system_number");
          if (num == nullptr || asUint(*num) != asn_number) return false;
          // The name comes from the first matching record that has one; later records do not
          // change it.
          if (name.empty()) name = v.TextAt({"autonomous_system_organization"});
          return true;
        },
        kNetworkWalkLimit);
    if (!prefixes) return std::unexpected(prefixes.error());
    found.ASN = asn_number;
    found.Name = std::move(name);
    found.Count = static_cast<int>(prefixes->size());
    found.Prefixes = std::move(*prefixes);
    std::lock_guard lock(netMu_);
    // The list is cached before it is cut to max, so a later call with a larger max is served in
    // full from the cache.
    remember(asn_number, found, now());
  }
  // Count was set earlier and still gives the number found. With 500 prefixes and a max of 10, the
  // list has 10 and Count says 500. A max of 0 or less cuts nothing.
  if (max > 0 && static_cast<size_t>(max) < found.Prefixes.size()) found.Prefixes.resize(max);
  return found;
}

Result<CountryPrefixes> Resolver::Country(std::string_view code_in, int max) const {
  std::shared_ptr<const DB> country;
  {
    std::shared_lock lock(mu_);
    country = country_;
  }
  if (!country) return Fail("no country database loaded");
  // Spaces and letter case in the request do not matter: " de " matches records that hold "DE".
  const std::string code = text::ToUpper(text::TrimSpace(code_in));
  auto prefixes = country->Prefixes(
      [&](const DataValue& v) {
        const DataValue* iso = v.Path({"country", "iso_code"});
        const std::string* s = iso == nullptr ? nullptr : iso->AsText();
        return s != nullptr && *s == code;
      },
      kCountryWalkLimit);
  if (!prefixes) return std::unexpected(prefixes.error());
  CountryPrefixes out;
  // Taken before the list is cut, so the count tells how many were found even when max is 0 and no
  // prefix is returned.
  out.count = static_cast<int>(prefixes->size());
  out.prefixes = std::move(*prefixes);
  // A negative max is taken as 0.
  const size_t keep = static_cast<size_t>(std::max(max, 0));
  if (keep < out.prefixes.size()) out.prefixes.resize(keep);
  return out;
}

// Lets a caller without a resolver pass null and get an ordinary error back. CountryOf does the
// same for countries.
Result<Network> NetworkOf(Resolver* r, uint32_t asn, int max) {
  if (r == nullptr) return Fail("no geoip");
  return r->Network(asn, max);
}

Result<CountryPrefixes> CountryOf(const Resolver* r, std::string_view code, int max) {
  if (r == nullptr) return Fail("no geoip");
  return r->Country(code, max);
}

}  // namespace mw::agent::geoip
