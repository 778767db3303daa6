// The cost of counting on the busy paths: a sync's three updates (count,
// summed time, slowest through Max) from 8 threads, beside three bare
// atomic adds on the same layout. Neither may allocate: the allocs counter
// must stay 0.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "vitals/vitals.h"

namespace {

// Allocations made by the calling thread.
thread_local int64_t allocations = 0;

mw::vitals::Vitals shared_vitals;

struct alignas(64) Bare {
  std::atomic<int64_t> a{0}, b{0}, c{0};
};
Bare bare;

void BM_CounterBumpsAndMax(benchmark::State& state) {
  int64_t before = allocations;
  int64_t d = 1000 + state.thread_index();
  for (auto _ : state) {
    shared_vitals.C.Syncs.fetch_add(1, std::memory_order_relaxed);
    shared_vitals.C.SyncNS.fetch_add(d, std::memory_order_relaxed);
    mw::vitals::Max(shared_vitals.C.SyncSlowest, d);
    d += 8;
  }
  state.counters["allocs"] = static_cast<double>(allocations - before);
}
BENCHMARK(BM_CounterBumpsAndMax)->Threads(8)->UseRealTime();

void BM_BareAtomicAdds(benchmark::State& state) {
  int64_t d = 1000 + state.thread_index();
  for (auto _ : state) {
    bare.a.fetch_add(1, std::memory_order_relaxed);
    bare.b.fetch_add(d, std::memory_order_relaxed);
    bare.c.fetch_add(d, std::memory_order_relaxed);
    d += 8;
  }
}
BENCHMARK(BM_BareAtomicAdds)->Threads(8)->UseRealTime();

}  // namespace

// The replacements below pair malloc with free themselves; GCC cannot see
// that the two belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
