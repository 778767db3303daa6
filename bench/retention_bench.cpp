// Retention: ingest while a first prune of old rows runs, beside ingest
// alone; the peak memory of Vacuum with file temporary storage beside
// temp_store(MEMORY); the time of Sizes and of FailingDesks; the offenders'
// queries beside the plain query over the same index.
// They run on copies of the shared sanctions fixture; MOAT_BENCH_SANCTIONS
// sets its size (default 1000000).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "memory_probe.h"
#include "sanctions_fixture.h"
#include "store/store.h"
#include "store_fixture.h"

namespace {

using bench::Address;
using bench::kLine;
using bench::TempFile;
using mw::timeutil::Time;

bench::SanctionsShape Shape() {
  bench::SanctionsShape s;
  s.sanctions = 1'000'000;
  if (const char* n = std::getenv("MOAT_BENCH_SANCTIONS")) s.sanctions = std::atoll(n);
  s.with_fields = std::min<int64_t>(s.with_fields, s.sanctions / 10);
  return s;
}

// The fixture's last start: a year of sanctions lies behind it.
const int64_t kNow = Shape().end;
constexpr int kBatch = 500;

std::unique_ptr<mw::store::Store> Open(const std::string& path) {
  auto s = mw::store::Store::Open(path);
  if (!s) std::abort();
  if (!(*s)->db().Exec("INSERT OR IGNORE INTO agents (hostname, credential_hash, enrolled_at) "
                       "VALUES ('web1', 'h', 1)")) {
    std::abort();
  }
  return std::move(*s);
}

// A private copy of the shared fixture (which stays as built) at path.
void CopyFixture(const std::string& path) {
  auto src = mw::store::Store::Open(bench::SanctionsDB(Shape()));
  if (!src || !(*src)->db().Exec("VACUUM INTO ?", {path})) std::abort();
  (void)(*src)->Close();
}

mw::store::Sanction Ban(int64_t i) {
  mw::store::Sanction s;
  s.AgentID = static_cast<uint64_t>(i + 1);
  s.Value = Address(i + (1 << 22));
  s.Ports = {22};
  s.Rule = "sshd-bruteforce";
  s.Start = Time::Unix(kNow + i);
  s.End = Time::Unix(kNow + 3600 + i);
  s.Enforced = true;
  s.Hits = 5;
  for (int e = 0; e < 5; ++e) {
    s.Evidence.push_back({Time::Unix(kNow + i - e), kLine, {{"user", "root"}}});
  }
  return s;
}

// Batches of 500 sanctions; with prune set, a first prune of the old rows
// runs in a thread of its own meanwhile (iterations stop when it is done).
void BM_IngestDuringPrune(benchmark::State& state) {
  const bool prune = state.range(0) != 0;
  TempFile f;
  CopyFixture(f.path);
  auto store = Open(f.path);
  std::atomic<bool> pruning = prune;
  std::thread pruner;
  if (prune) {
    pruner = std::thread([&] {
      auto day = std::chrono::hours(24);
      auto r = store->Prune(Time::Unix(kNow), 90 * day, 0 * day, 180 * day, 0 * day, 0 * day);
      if (!r.Err) std::abort();
      pruning = false;
    });
  }
  int64_t i = 0;
  for (auto _ : state) {
    std::vector<mw::store::Sanction> batch;
    for (int n = 0; n < kBatch; ++n) batch.push_back(Ban(i + n));
    auto r = store->Record("web1", batch, Time::Unix(kNow));
    if (!r) std::abort();
    i += kBatch;
    if (prune && !pruning) break;
  }
  if (pruner.joinable()) pruner.join();
  state.SetItemsProcessed(i);
  (void)store->Close();
}
BENCHMARK(BM_IngestDuringPrune)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The growth of resident memory, in KiB, of a child process that opens the
// database and vacuums it: with the store's Vacuum (file temporary storage),
// or with temp_store(MEMORY) as the writer pool has it. The peak is reset
// after the open, so the pages inherited from this process do not count.
long VacuumGrowthKiB(const std::string& path, bool memory) {
  return bench::ChildGrowthKiB([&]() -> std::function<bool()> {
    auto opened = mw::store::Store::Open(path);
    if (!opened) _exit(2);
    std::shared_ptr<mw::store::Store> s = std::move(*opened);
    return [s, memory] {
      return memory ? bool(s->db().ExecScript("PRAGMA temp_store = MEMORY; VACUUM")) : bool(s->Vacuum());
    };
  });
}

void BM_VacuumPeak(benchmark::State& state) {
  const bool memory = state.range(0) != 0;
  TempFile f;
  CopyFixture(f.path);
  long peak = 0;
  for (auto _ : state) peak = std::max(peak, VacuumGrowthKiB(f.path, memory));
  state.counters["growth_MiB"] = static_cast<double>(peak) / 1024;
  state.counters["file_MiB"] =
      static_cast<double>(std::filesystem::file_size(f.path)) / (1024 * 1024);
}
BENCHMARK(BM_VacuumPeak)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Sizes(benchmark::State& state) {
  TempFile f;
  CopyFixture(f.path);
  auto store = Open(f.path);
  for (auto _ : state) {
    auto s = store->Sizes(f.path);
    if (!s) std::abort();
    benchmark::DoNotOptimize(s);
  }
  (void)store->Close();
}
BENCHMARK(BM_Sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 reports to 1,000 desks, 200 of them failing.
void BM_FailingDesks(benchmark::State& state) {
  TempFile f;
  auto store = Open(f.path);
  std::string q =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
      "INSERT INTO owner_reports (sanction_id, asn, value, recipient, format, sent_at, outcome) "
      "SELECT i, 64500 + i % 1000, 'v', 'abuse@desk' || (i % 1000) || '.example', 'text', " +
      std::to_string(kNow) +
      " - i * 20, 'sent' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
      "INSERT INTO desk_delays (email, since, last_at, count, reason) SELECT 'abuse@desk' || i || "
      "'.example', " +
      std::to_string(kNow - 3600) + ", " + std::to_string(kNow - 60) + ", 5, 'later' FROM n;";
  if (!store->db().ExecScript(q)) std::abort();
  for (auto _ : state) {
    auto list = store->FailingDesks(Time::Unix(kNow));
    if (!list || list->size() != 200) std::abort();
  }
  (void)store->Close();
}
BENCHMARK(BM_FailingDesks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The offenders' queries (arg 1) beside the same plain query over the same
// index without the exclusions (arg 0), on the shared fixture as built.
mw::store::Store& Fixture() {
  static std::unique_ptr<mw::store::Store> s = [] {
    auto st = mw::store::Store::Open(bench::SanctionsDB(Shape()));
    if (!st) std::abort();
    return std::move(*st);
  }();
  return *s;
}

int64_t PlainRows(const std::string& q, mw::sql::Args args) {
  auto rows = Fixture().db().Query(q, args);
  if (!rows) std::abort();
  int64_t n = 0;
  if (!rows->Each([&](mw::sql::Rows& r) {
        benchmark::DoNotOptimize(r.Text(0));
        ++n;
      })) {
    std::abort();
  }
  return n;
}

void BM_SanctionsOfASN(benchmark::State& state) {
  const int64_t since = kNow - 365 * 86400;
  int64_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (uint32_t asn = 64500; asn < 64520; ++asn) {
      if (state.range(0) == 0) {
        n += PlainRows(
            "SELECT value, hits, end_at, state, enforced FROM sanctions INDEXED BY "
            "sanctions_asn_start WHERE asn = ? AND start_at >= ? ORDER BY start_at DESC LIMIT ?",
            {asn, since, 200001});
      } else {
        auto r = Fixture().SanctionsOfASN(asn, Time::Unix(since), Time::Unix(kNow));
        if (!r) std::abort();
        n += static_cast<int64_t>(r->Rows.size());
      }
    }
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_SanctionsOfASN)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConvictedSince(benchmark::State& state) {
  const int64_t since = kNow - 30 * 86400;
  int64_t n = 0;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      n = PlainRows(
          "SELECT value, max(asn), max(country), sum(hits), count(*) FROM (SELECT value, asn, "
          "country, hits FROM sanctions INDEXED BY sanctions_start WHERE start_at >= ? AND "
          "enforced = 1 AND asn != 0 ORDER BY start_at DESC LIMIT ?) GROUP BY value",
          {since, 1000001});
    } else {
      auto r = Fixture().ConvictedSince(Time::Unix(since));
      if (!r) std::abort();
      n = static_cast<int64_t>(r->Rows.size());
    }
  }
  state.counters["rows"] = static_cast<double>(n);
}
BENCHMARK(BM_ConvictedSince)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
