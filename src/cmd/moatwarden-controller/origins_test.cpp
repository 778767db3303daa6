// The origin cache over small databases written here.
#include "cmd/moatwarden-controller/origins.h"

#include <gtest/gtest.h>

#include "agent/geoip/resolver.h"
#include "agent/geoip/testwriter.h"
#include "cmd/moatwarden-controller/cmd_testing.h"

namespace mw::cmd {
namespace {

namespace enc = agent::geoip::testwriter::enc;
using agent::geoip::testwriter::Writer;

std::string CountryDB() {
  Writer w(6, 24);
  w.Meta("database_type", enc::Str("DBIP-Country-Lite"));
  w.Meta("build_epoch", enc::U64(1714521600));
  w.Insert("192.0.2.0/24", enc::Map({{"country", enc::Map({{"iso_code", enc::Str("DE")}})}}));
  w.AliasIPv4();
  return w.Build();
}

std::string ASDB() {
  Writer w(6, 28);
  w.Meta("database_type", enc::Str("DBIP-ASN-Lite"));
  w.Meta("build_epoch", enc::U64(1714521600));
  w.Insert("192.0.2.0/24", enc::Map({{"autonomous_system_number", enc::U32(64500)},
                                      {"autonomous_system_organization", enc::Str("Example Net")}}));
  w.AliasIPv4();
  return w.Build();
}

// Both names sit under "names" and "en", but the region is the first element of an array while the
// city is a plain map.
std::string CityDB(std::string_view city, std::string_view region) {
  Writer w(6, 32);
  w.Meta("database_type", enc::Str("DBIP-City-Lite"));
  w.Meta("build_epoch", enc::U64(1714521600));
  w.Insert("192.0.2.0/24",
           enc::Map({{"city", enc::Map({{"names", enc::Map({{"en", enc::Str(city)}})}})},
                     {"subdivisions", enc::Arr({enc::Map({{"names", enc::Map({{"en", enc::Str(region)}})}})})}}));
  w.AliasIPv4();
  return w.Build();
}

TEST(OriginCacheTest, AnswersFromTheDatabasesAndCachesEveryAnswer) {
  testing::TempTree t;
  testing::WriteFile(t / "country.mmdb", CountryDB());
  testing::WriteFile(t / "asn.mmdb", ASDB());
  agent::geoip::Resolver geo;
  // A capacity of 3 lets the fourth distinct address trigger the emptying further down.
  OriginCache cache(geo, 3);

  // Nothing loaded: not found, and nothing is kept.
  EXPECT_FALSE(cache.Resolve("192.0.2.7").has_value());
  // A kept miss would hide the databases loaded next, because this same address is asked again
  // right after the load.
  EXPECT_EQ(cache.Size(), 0u);

  ASSERT_TRUE(geo.Load(t / "country.mmdb", t / "asn.mmdb"));
  auto o = cache.Resolve("192.0.2.7");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->Country, "DE");
  EXPECT_EQ(o->ASN, 64500u);
  EXPECT_EQ(o->ASName, "Example Net");
  EXPECT_EQ(o->City, "");
  // An address the databases do not know is found, with an empty origin.
  auto none = cache.Resolve("198.51.100.1");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Country, "");
  // The empty origin counts as an entry like the full one.
  EXPECT_EQ(cache.Size(), 2u);

  // Answers come from the cache: a new database is not consulted for them.
  ASSERT_TRUE(geo.Load(t / "country.mmdb", ""));
  // This load names no ASN database, so a fresh lookup would give 0; 64500 can only come from the
  // entry kept before.
  EXPECT_EQ(cache.Resolve("192.0.2.7")->ASN, 64500u);
  // At capacity the whole map is emptied, then the new entry kept.
  cache.Resolve("192.0.2.8");
  EXPECT_EQ(cache.Size(), 3u);
  cache.Resolve("192.0.2.9");
  EXPECT_EQ(cache.Size(), 1u);
  cache.Reset();
  EXPECT_EQ(cache.Size(), 0u);
  // With the cache empty the answer is worked out again, now from the country database alone,
  // hence no ASN.
  EXPECT_EQ(cache.Resolve("192.0.2.7")->ASN, 0u);
}

TEST(OriginCacheTest, CityCarriesItsRegionWhenTheyDiffer) {
  testing::TempTree t;
  testing::WriteFile(t / "country.mmdb", CountryDB());
  struct Case {
    std::string city, region, want;
  } cases[] = {{"Potsdam", "Brandenburg", "Potsdam, Brandenburg"}, {"Berlin", "Berlin", "Berlin"}};
  for (const Case& c : cases) {
    agent::geoip::Resolver geo;
    ASSERT_TRUE(geo.Load(t / "country.mmdb", ""));
    testing::WriteFile(t / "city.mmdb", CityDB(c.city, c.region));
    ASSERT_TRUE(geo.LoadCity(t / "city.mmdb"));
    OriginCache cache(geo);
    EXPECT_EQ(cache.Resolve("192.0.2.1")->City, c.want);
  }
}

}  // namespace
}  // namespace mw::cmd
