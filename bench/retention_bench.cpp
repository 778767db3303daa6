// Retention: ingest while a first prune of old rows runs, beside ingest
// alone; the peak memory of Vacuum with file temporary storage beside
// temp_store(MEMORY); the time of Sizes and of FailingDesks.
// MOAT_RETENTION_ROWS sets the old sanctions of the fixture (default 200000).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "store/store.h"
#include "store_fixture.h"

namespace {

using bench::Address;
using bench::kLine;
using bench::TempFile;
using mw::timeutil::Time;

constexpr int64_t kNow = 1'800'000'000;
constexpr int kBatch = 500;

int64_t Rows() {
  const char* v = std::getenv("MOAT_RETENTION_ROWS");
  return v ? std::atoll(v) : 200000;
}

std::unique_ptr<mw::store::Store> Open(const std::string& path) {
  auto s = mw::store::Store::Open(path);
  if (!s) std::abort();
  if (!(*s)->db().Exec("INSERT OR IGNORE INTO agents (hostname, credential_hash, enrolled_at) "
                       "VALUES ('web1', 'h', 1)")) {
    std::abort();
  }
  return std::move(*s);
}

// n sanctions that ended a year ago, each with five evidence lines and two
// fields: what a first prune of a long-running database deletes.
void FillOld(mw::store::Store& s, int64_t n) {
  std::string q =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(n) +
      ") INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, "
      "received_at, asn) SELECT 'old', i, '10.' || (i / 65536 % 256) || '.' || (i / 256 % 256) || "
      "'.' || (i % 256), 'sshd', " +
      std::to_string(kNow - 400 * 86400) + " + i % 1000, " + std::to_string(kNow - 399 * 86400) +
      ", 1, 0, 64500 + i % 50 FROM n;"
      "INSERT INTO evidence (sanction_id, at, raw) SELECT id, start_at, '" +
      kLine +
      "' FROM sanctions, (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
      "UNION ALL SELECT 5);"
      "INSERT INTO evidence_fields (sanction_id, name, value) SELECT id, 'user', 'root' FROM "
      "sanctions UNION ALL SELECT id, 'target', 'ssh' FROM sanctions;";
  if (!s.db().ExecScript(q)) std::abort();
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
  auto store = Open(f.path);
  FillOld(*store, Rows());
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
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    auto s = mw::store::Store::Open(path);
    if (!s) _exit(2);
    auto status_kib = [](const char* key) {
      FILE* f = std::fopen("/proc/self/status", "r");
      char line[256];
      long v = -1;
      while (f && std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, std::strlen(key)) == 0) v = std::atol(line + std::strlen(key));
      }
      if (f) std::fclose(f);
      return v;
    };
    if (FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", c);
      std::fclose(c);
    }
    long base = status_kib("VmRSS:");
    bool ok = memory ? bool((*s)->db().ExecScript("PRAGMA temp_store = MEMORY; VACUUM"))
                     : bool((*s)->Vacuum());
    long grown = status_kib("VmHWM:") - base;
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  long grown = -1;
  (void)!read(fds[0], &grown, sizeof grown);
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
  return grown;
}

void BM_VacuumPeak(benchmark::State& state) {
  const bool memory = state.range(0) != 0;
  TempFile f;
  {
    auto store = Open(f.path);
    FillOld(*store, Rows());
    (void)store->Close();
  }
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
  auto store = Open(f.path);
  FillOld(*store, Rows());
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

}  // namespace
