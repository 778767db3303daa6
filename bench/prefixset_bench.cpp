// Building and querying a prefix set of a million entries, the size of the
// largest block lists.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "net/prefixset.h"

namespace {

using mw::net::Addr;
using mw::net::Prefix;
using mw::net::PrefixSet;

// One draw fills all four bytes, highest first: 0x0A000001 becomes 10.0.0.1.
Addr Random4(std::mt19937& rng) {
  uint32_t v = rng();
  return Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

// The first two bytes are fixed, so prefixes and probes all lie in 2001::/16 and differ only from
// the third byte on.
Addr Random6(std::mt19937& rng) {
  std::array<uint8_t, 16> b{0x20, 0x01};
  for (int i = 2; i < 16; ++i) b[i] = static_cast<uint8_t>(rng());
  return Addr::From16(b);
}

// The fixed seed gives the same prefixes on every run. Lengths stay within the address width, 32
// or 128 bits, as the results of ToPrefix are used unchecked. Duplicates and nested prefixes are
// kept.
std::vector<Prefix> RandomPrefixes(size_t n, bool v6) {
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> len4(16, 32), len6(32, 128);
  std::vector<Prefix> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(v6 ? *Random6(rng).ToPrefix(len6(rng)) : *Random4(rng).ToPrefix(len4(rng)));
  }
  return out;
}

// The prefixes are made before the loop; building the set and destroying it are both timed.
void BM_Build(benchmark::State& state) {
  auto prefixes = RandomPrefixes(state.range(0), false);
  for (auto _ : state) {
    PrefixSet s(prefixes);
    benchmark::DoNotOptimize(s.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Build)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_Contains4(benchmark::State& state) {
  PrefixSet s(RandomPrefixes(state.range(0), false));
  // Not the seed of RandomPrefixes: with 1 the first probe would be the first prefix's own
  // address, a sure hit.
  std::mt19937 rng(2);
  std::vector<Addr> probes;
  for (int i = 0; i < 4096; ++i) probes.push_back(Random4(rng));
  size_t i = 0, hits = 0;
  // The mask wraps the index only because 4096 is a power of two: 4096 & 4095 is 0. Probes are
  // drawn beforehand to keep the generator out of the time.
  for (auto _ : state) hits += s.Contains(probes[i++ & 4095]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
// Two sizes, to show how the cost grows with the set.
BENCHMARK(BM_Contains4)->Arg(1'000)->Arg(1'000'000);

void BM_Lookup4(benchmark::State& state) {
  PrefixSet s(RandomPrefixes(state.range(0), false));
  std::mt19937 rng(2);
  std::vector<Addr> probes;
  for (int i = 0; i < 4096; ++i) probes.push_back(Random4(rng));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s.Lookup(probes[i++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup4)->Arg(1'000'000);

void BM_Contains6(benchmark::State& state) {
  PrefixSet s(RandomPrefixes(state.range(0), true));
  std::mt19937 rng(2);
  std::vector<Addr> probes;
  for (int i = 0; i < 4096; ++i) probes.push_back(Random6(rng));
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += s.Contains(probes[i++ & 4095]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Contains6)->Arg(1'000'000);

}  // namespace
