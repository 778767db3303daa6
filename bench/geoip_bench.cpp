// Geo database reader: lookups with the country code read out (the whole
// record decoded, and only the field), beside libmaxminddb doing the same on
// the same file, and a full enumeration. The
// database (about 600,000 networks, DB-IP-like country records) is built
// here once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "agent/geoip/reader.h"
#include "agent/geoip/testwriter.h"

namespace {

namespace geo = mw::agent::geoip;
namespace enc = geo::testwriter::enc;

struct Fixture {
  std::string path;
  std::string bytes;
  // addrs and sockaddrs run in parallel: the same index holds the same IPv4 address in both, so
  // each reader is asked for the same sequence.
  std::vector<mw::net::Addr> addrs;
  std::vector<sockaddr_storage> sockaddrs;
  size_t networks = 0;
};

std::string Names(const std::string& base) {
  return enc::Map({{"de", enc::Str(base + " (de)")},
                   {"en", enc::Str(base)},
                   {"es", enc::Str(base + " (es)")},
                   {"fr", enc::Str(base + " (fr)")},
                   {"ja", enc::Str(base + " (ja)")},
                   {"pt-BR", enc::Str(base + " (pt)")},
                   {"ru", enc::Str(base + " (ru)")},
                   {"zh-CN", enc::Str(base + " (zh)")}});
}

// Everything that varies comes from i. With i = 30, 30 / 26 = 1 gives 'B' and 30 % 26 = 4 gives
// 'E', so the code is "BE", the geoname_id is 2921074 and the EU flag is true.
std::string CountryRecord(int i) {
  const std::string iso = {static_cast<char>('A' + i / 26 % 26), static_cast<char>('A' + i % 26)};
  return enc::Map({{"continent", enc::Map({{"code", enc::Str("EU")},
                                           {"geoname_id", enc::U32(6255148)},
                                           {"names", Names("Europe")}})},
                   {"country", enc::Map({{"geoname_id", enc::U32(2921044 + i)},
                                         {"is_in_european_union", enc::Bool(i % 3 == 0)},
                                         {"iso_code", enc::Str(iso)},
                                         {"names", Names("Country " + iso)}})}});
}

const Fixture& Get() {
  // The static initializer runs once, on the first call, and later benchmarks share its result.
  // The object is never freed, so the references handed out hold until the process ends.
  static Fixture* f = [] {
    auto* fx = new Fixture;
    geo::testwriter::Writer w(6, 24);
    // The fixed seed repeats the same records and addresses on every run. One generator serves
    // both, so changing the number of inserts also changes the addresses drawn afterwards.
    std::mt19937 rng(7);
    // IPv4 /24s spread over the space, and IPv6 /48s.
    for (uint32_t i = 0; i < 500000; ++i) {
      const uint32_t net = (i * 2654435761u) & 0xFFFFFF00u;
      char cidr[32];
      std::snprintf(cidr, sizeof cidr, "%u.%u.%u.0/24", net >> 24, (net >> 16) & 255,
                    (net >> 8) & 255);
      w.Insert(cidr, CountryRecord(static_cast<int>(rng() % 250)));
    }
    for (uint32_t i = 0; i < 100000; ++i) {
      char cidr[64];
      // The zero padding keeps the first group at four hex digits. For i = 300 the text is
      // 2a2c:4014:12c::/48.
      std::snprintf(cidr, sizeof cidr, "2a%02x:%x:%x::/48", i % 256, (i * 7919) & 0xFFFF, i & 0xFFFF);
      w.Insert(cidr, CountryRecord(static_cast<int>(rng() % 250)));
    }
    w.AliasIPv4();
    fx->networks = 600000;
    fx->bytes = w.Build();
    fx->path = "/tmp/geoip_bench.mmdb";
    // The temporary stream is closed at the end of this statement, so the data is flushed before a
    // benchmark opens the path.
    std::ofstream(fx->path, std::ios::binary) << fx->bytes;
    for (int i = 0; i < 65536; ++i) {
      // Nine in ten inside a network of the file, the rest anywhere.
      uint32_t v = static_cast<uint32_t>(rng());
      // Picks one of the 500000 indexes used for the /24s, rebuilds its network and keeps the low
      // byte of v as the host. For v = 500001 the index is 1 and the host 0x21, giving
      // 158.55.121.33.
      if (i % 10 != 0) v = ((v % 500000) * 2654435761u & 0xFFFFFF00u) | (v & 0xFF);
      fx->addrs.push_back(mw::net::Addr::From4({static_cast<uint8_t>(v >> 24),
                                                static_cast<uint8_t>(v >> 16),
                                                static_cast<uint8_t>(v >> 8),
                                                static_cast<uint8_t>(v)}));
      sockaddr_storage ss{};
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      // sockaddr_in wants network byte order, while v is in host order; the shifts above already
      // put the high byte first.
      sin->sin_addr.s_addr = htonl(v);
      fx->sockaddrs.push_back(ss);
    }
    return fx;
  }();
  return *f;
}

void BM_LookupCountryCode(benchmark::State& state) {
  const Fixture& f = Get();
  auto db = geo::Open(f.path);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division; it works because the fixture holds 65536
    // addresses, a power of two.
    auto v = db->Lookup(f.addrs[i++ & 65535]);
    std::string_view code = v ? v->TextAt({"country", "iso_code"}) : std::string_view();
    found += !code.empty();
    benchmark::DoNotOptimize(code);
  }
  // Share of lookups that gave a code. It should be close across the three lookup benchmarks,
  // since they read the same addresses in the same order.
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCountryCode);

// The resolver's path: only the wanted field is built.
void BM_LookupFieldsCountryCode(benchmark::State& state) {
  const Fixture& f = Get();
  auto db = geo::Open(f.path);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  size_t i = 0, found = 0;
  geo::DataValue iso;
  for (auto _ : state) {
    auto k = db->LookupFields(f.addrs[i++ & 65535], {{{"country", "iso_code"}, &iso}});
    // Testing k first keeps a value left in iso by an earlier iteration from being counted when a
    // lookup fails.
    const std::string* code = k ? iso.AsText() : nullptr;
    found += code != nullptr && !code->empty();
    benchmark::DoNotOptimize(code);
  }
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupFieldsCountryCode);

void BM_LibmaxminddbCountryCode(benchmark::State& state) {
  const Fixture& f = Get();
  MMDB_s mmdb;
  if (MMDB_open(f.path.c_str(), MMDB_MODE_MMAP, &mmdb) != MMDB_SUCCESS) {
    state.SkipWithError("MMDB_open failed");
    return;
  }
  size_t i = 0, found = 0;
  for (auto _ : state) {
    int err = 0;
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(
        &mmdb, reinterpret_cast<const sockaddr*>(&f.sockaddrs[i++ & 65535]), &err);
    std::string_view code;
    // An address outside every network is not an error for libmaxminddb, so found_entry has to be
    // tested as well as err.
    if (err == MMDB_SUCCESS && r.found_entry) {
      MMDB_entry_data_s data;
      // The null pointer ends the variadic list of path keys. The type is checked before the
      // string member of the union is read.
      if (MMDB_get_value(&r.entry, &data, "country", "iso_code", nullptr) == MMDB_SUCCESS &&
          data.has_data && data.type == MMDB_DATA_TYPE_UTF8_STRING) {
        // The string is not null-terminated and points into the mapped database, so it needs its
        // length and must not be used after MMDB_close.
        code = std::string_view(data.utf8_string, data.data_size);
      }
    }
    found += !code.empty();
    benchmark::DoNotOptimize(code);
  }
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  MMDB_close(&mmdb);
}
BENCHMARK(BM_LibmaxminddbCountryCode);

void BM_WalkAll(benchmark::State& state) {
  const Fixture& f = Get();
  auto db = geo::Parse(f.bytes);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  size_t prefixes = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports one enumeration and not the sum over all
    // iterations.
    prefixes = 0;
    auto st = db->Walk([&](const mw::net::Prefix&, const geo::DataValue&) { ++prefixes; });
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["prefixes"] = static_cast<double>(prefixes);
}
BENCHMARK(BM_WalkAll)->Unit(benchmark::kMillisecond);

}  // namespace
