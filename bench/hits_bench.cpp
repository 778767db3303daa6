// Store costs on a sync's road and on the console's busiest read: recording
// the watched-list episodes of one sync of 1,000 addresses, the hit flow of a
// sync and what an hour of it holds, and the count of addresses banned over
// a million sanctions with the memo warm (answered from memory) and cold (one
// indexed count each time).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "memory_probe.h"
#include "store/store.h"
#include "timeutil/time.h"

namespace {

using mw::store::HitRecord;
using mw::store::Store;
using mw::timeutil::Time;

struct TempStore {
  TempStore() {
    char tmpl[] = "/tmp/hits_bench.XXXXXX";
    dir = mkdtemp(tmpl);
    auto s = Store::Open(dir + "/controller.db");
    if (!s) std::abort();
    store = std::move(*s);
  }
  ~TempStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<Store> store;
};

std::string Address(int64_t i) {
  return "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." +
         std::to_string(i & 255);
}

// One sync's live list: 1,000 addresses, the first pass opening their
// episodes and every later pass updating them, as the 15 s pass does.
void BM_RecordHits1000(benchmark::State& state) {
  TempStore t;
  std::vector<HitRecord> live(1000);
  for (int i = 0; i < 1000; ++i) {
    HitRecord& r = live[i];
    r.Value = Address(i);
    r.Rule = "ssh";
    r.Threshold = "5 in 10m";
    r.Target = "root";
    r.Country = "FR";
    r.ASN = 64500 + i % 50;
    r.First = Time::Unix(1'800'000'000);
    r.Need = 5;
  }
  int64_t now = 1'800'000'000;
  for (auto _ : state) {
    now += 15;
    for (HitRecord& r : live) {
      r.Last = Time::Unix(now);
      r.Count = (now / 15) % 5;
    }
    auto s = t.store->RecordHits("web1", live, {}, Time::Unix(now));
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RecordHits1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 1,000 addresses leaving the list, each with 5 lines.
void BM_RecordGone1000(benchmark::State& state) {
  TempStore t;
  std::vector<HitRecord> gone(1000);
  for (int i = 0; i < 1000; ++i) {
    HitRecord& r = gone[i];
    r.Value = Address(i);
    r.Rule = "ssh";
    r.Reason = "expired";
    r.Count = 3;
    for (int j = 0; j < 5; ++j) {
      r.Lines.push_back({Time::Unix(1'800'000'000 + j),
                         "sshd[1234]: Failed password for root from " + r.Value + " port 5123",
                         {{"user", "root"}}});
    }
  }
  int64_t now = 1'800'000'000;
  for (auto _ : state) {
    now += 15;
    for (HitRecord& r : gone) r.Last = Time::Unix(now);
    auto s = t.store->RecordHits("web1", {}, gone, Time::Unix(now));
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RecordGone1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hit cells of one sync (50 origins) added to the flow, every sync 5 s
// after the last, so that each minute's flush is included.
void BM_AddHitFlow(benchmark::State& state) {
  TempStore t;
  std::vector<mw::store::HitCell> cells;
  for (int i = 0; i < 50; ++i) cells.push_back({"FR", static_cast<uint32_t>(64500 + i), false, false, 7});
  int64_t now = 1'800'000'000;
  for (auto _ : state) {
    now += 5;
    auto s = t.store->AddHitFlow("web1", Time::Unix(now - 5), Time::Unix(now), cells);
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
}
BENCHMARK(BM_AddHitFlow)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the flow holds for an hour of syncs: 200 machines reporting 5
// origins every 30 s, in a child whose resident growth is the figure (the
// store's own page cache for the written minutes included).
void BM_HitFlowHour(benchmark::State& state) {
  constexpr int kMachines = 200, kSyncs = 120, kCells = 5;
  long kib = 0;
  for (auto _ : state) {
    std::unique_ptr<TempStore> t;
    kib = bench::ChildGrowthKiB([&]() -> std::function<bool()> {
      t = std::make_unique<TempStore>();
      return [&] {
        std::vector<mw::store::HitCell> cells;
        for (int i = 0; i < kCells; ++i) cells.push_back({"FR", static_cast<uint32_t>(64500 + i), false, false, 7});
        const int64_t start = 1'800'000'000;
        for (int k = 1; k <= kSyncs; ++k) {
          for (int m = 0; m < kMachines; ++m) {
            int64_t now = start + k * 30 + m % 30;
            if (!t->store->AddHitFlow("web" + std::to_string(m), Time::Unix(now - 30), Time::Unix(now), cells))
              return false;
          }
        }
        return true;
      };
    });
  }
  state.counters["kib_per_machine_hour"] = static_cast<double>(kib) / kMachines;
}
BENCHMARK(BM_HitFlowHour)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A million sanctions over 600,000 addresses, half of them still running.
class Banned : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    if (t_) return;
    t_ = std::make_unique<TempStore>();
    auto w = t_->store->db().Exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
        "received_at, country, asn) SELECT 'web' || (i % 8), i, "
        "'10.' || ((i % 600000) / 65536) || '.' || ((i % 600000) / 256 % 256) || '.' || "
        "(i % 256), 'ssh', 1700000000 + i, 1800000000 + (i % 2) * 1000000 - 500000, 1, 1, "
        "'FR', 64500 + i % 100 FROM n");
    if (!w) std::abort();
  }
  static std::unique_ptr<TempStore> t_;
};
std::unique_ptr<TempStore> Banned::t_;

BENCHMARK_DEFINE_F(Banned, Warm)(benchmark::State& state) {
  Time now = Time::Unix(1'800'000'000);
  (void)t_->store->ActiveAddresses(now);
  for (auto _ : state) benchmark::DoNotOptimize(t_->store->ActiveAddresses(now));
}
BENCHMARK_REGISTER_F(Banned, Warm)->Unit(benchmark::kMicrosecond);

BENCHMARK_DEFINE_F(Banned, Cold)(benchmark::State& state) {
  int64_t now = 1'800'000'000;
  for (auto _ : state) {
    now += 16;  // past the memo's 15 s
    benchmark::DoNotOptimize(t_->store->ActiveAddresses(Time::Unix(now)));
  }
}
BENCHMARK_REGISTER_F(Banned, Cold)->Unit(benchmark::kMillisecond);

}  // namespace
