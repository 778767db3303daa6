// The store's origin look-up: hits of the service's origin cache against the
// uncached Lookup on the geo databases, from 1 and 8 threads over the same
// addresses. Target: a cache hit from 8 threads costs at most half an
// uncached Lookup from 8 threads. Wall time, so that waiting on a lock
// counts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/geoip/resolver.h"
#include "agent/geoip/testwriter.h"
#include "cmd/moatwarden-controller/origins.h"
#include "tree_fixture.h"

namespace {

namespace geo = mw::agent::geoip;
namespace enc = geo::testwriter::enc;

constexpr uint32_t kNetworks = 400000;

std::string Cidr(uint32_t i) {
  const uint32_t net = (i * 2654435761u) & 0xFFFFFF00u;
  char cidr[32];
  std::snprintf(cidr, sizeof cidr, "%u.%u.%u.0/24", net >> 24, (net >> 16) & 255, (net >> 8) & 255);
  return cidr;
}

struct Fixture {
  geo::Resolver geo;
  std::vector<std::string> addrs;
};

// DB-IP-like country and AS databases of 400,000 IPv4 networks each, and
// 50,000 addresses: nine in ten inside a network of the files.
Fixture& Get() {
  static Fixture* f = [] {
    auto* fx = new Fixture;
    const std::filesystem::path root = bench::ScratchRoot("origin-cache-bench");
    geo::testwriter::Writer country(6, 24), asn(6, 28);
    country.Meta("database_type", enc::Str("DBIP-Country-Lite"));
    asn.Meta("database_type", enc::Str("DBIP-ASN-Lite"));
    const char* codes[] = {"DE", "FR", "US", "CN", "RU", "BR", "IN", "NL", "GB", "IT"};
    for (uint32_t i = 0; i < kNetworks; ++i) {
      country.Insert(Cidr(i), enc::Map({{"country", enc::Map({{"iso_code", enc::Str(codes[i % 10])}})}}));
      asn.Insert(Cidr(i), enc::Map({{"autonomous_system_number", enc::U32(64500 + i % 3000)},
                                    {"autonomous_system_organization",
                                     enc::Str("Example Network " + std::to_string(i % 3000))}}));
    }
    country.AliasIPv4();
    asn.AliasIPv4();
    bench::WriteFile(root / "country.mmdb", country.Build());
    bench::WriteFile(root / "asn.mmdb", asn.Build());
    if (!fx->geo.Load((root / "country.mmdb").string(), (root / "asn.mmdb").string())) std::abort();
    for (uint32_t i = 0; i < 50000; ++i) {
      const uint32_t net = (i * 7 % kNetworks * 2654435761u) & 0xFFFFFF00u;
      const uint32_t v = i % 10 == 9 ? i * 2246822519u : net | (i % 254 + 1);
      fx->addrs.push_back(std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                          std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255));
    }
    return fx;
  }();
  return *f;
}

// Each thread walks the addresses from its own offset.
size_t Start(const benchmark::State& state) {
  return static_cast<size_t>(state.thread_index()) * 6151;
}

void BM_Lookup(benchmark::State& state) {
  Fixture& f = Get();
  size_t i = Start(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.geo.Lookup(f.addrs[i++ % f.addrs.size()]));
  }
}
BENCHMARK(BM_Lookup)->Threads(1)->Threads(8)->UseRealTime();

void BM_CacheHit(benchmark::State& state) {
  Fixture& f = Get();
  static mw::cmd::OriginCache* cache = [&f] {
    auto* c = new mw::cmd::OriginCache(f.geo);
    for (const std::string& a : f.addrs) (void)c->Resolve(a);
    return c;
  }();
  size_t i = Start(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache->Resolve(f.addrs[i++ % f.addrs.size()]));
  }
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
