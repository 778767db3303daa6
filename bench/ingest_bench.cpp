// Sanction ingest against the raw SQLite limit for the same rows, ingest
// beside a second process that writes orders and audit rows, and the fleet
// feed read for one receiver on a database of a million sanctions.
// Both ingest sides write 100,000 sanctions into the store's real schema
// (its indexes and the counter triggers) in batches of 500 sanctions with
// five evidence lines and three fields per line, with the store's own
// settings (WAL, synchronous NORMAL, its page cache, memory map and
// in-memory temporary storage) and the same columns, origin included.
// Read the ratios: "vs_raw" (Record against the raw loop; BM_RecordVsRaw
// runs them batch by batch in turns) and "vs_alone" (ingest beside the
// other process against ingest alone).
// BM_EchoesFromManyMachines: the copies machines report of the fleet's bans
// (no evidence, rule "fleet:<origin>/<rule>"), each machine's batch one
// Record call, sent by one thread at a time (threads:1, the baseline) and by
// eight at once, as concurrent syncs do; "vs_one" is the rate against the
// one-thread run of the same process.
// BM_EchoesAsTheyCome: the same copies as a fleet reports them, 1,000
// machines each sending every 30 s the copies of the last 30 s of 20 new
// bans a second, with a sync's own small writes beside each batch; two
// machines at once (as many as hold sync slots) and sixteen (as many as
// may lend theirs). "cpu_us_copy" is the process's CPU per copy stored.
//   MOAT_COME_SECONDS=N simulates N seconds (default 45).
//   MOAT_DROP="INDEX a,TRIGGER b" drops schema objects first, to measure
//   what each costs a copy.
//   TMPDIR puts the database elsewhere (a tmpfs leaves the disk out).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store_fixture.h"
#include "store/memory.h"
#include "store/store.h"
#include "timeutil/time.h"

namespace {

using mw::timeutil::Time;

constexpr int kBatch = 500;
constexpr int kLines = 5;
constexpr int64_t kBase = 1700000000;
constexpr int kBatches = 200;  // 100,000 sanctions a run

// Sanctions per second of the runs so far, for the ratios.
double raw_rate = 0, alone_rate = 0;

using bench::Address;
using bench::kLine;
using bench::TempFile;

std::unique_ptr<mw::store::Store> OpenWithMachine(const std::string& path) {
  auto s = mw::store::Store::Open(path);
  if (!s) std::abort();
  if (!(*s)->db().Exec(
          "INSERT OR IGNORE INTO agents (hostname, credential_hash, enrolled_at) "
          "VALUES ('web1', 'h', 1)")) {
    std::abort();
  }
  return std::move(*s);
}

mw::store::Sanction Ban(int64_t i) {
  mw::store::Sanction s;
  s.AgentID = static_cast<uint64_t>(i + 1);
  s.Value = Address(i);
  s.Ports = {22};
  s.Rule = "sshd-bruteforce";
  s.Threshold = "5/10m";
  s.Start = Time::Unix(kBase + i);
  s.End = Time::Unix(kBase + 3600 + i);
  s.Enforced = true;
  s.Hits = 5;
  s.LastHit = Time::Unix(kBase + i);
  for (int e = 0; e < kLines; ++e) {
    s.Evidence.push_back({Time::Unix(kBase + i - e),
                          kLine,
                          {{"src_port", "51234"}, {"target", "sshd"}, {"user", "admin"}}});
  }
  return s;
}

// ---- The raw limit: prepared statements on the C API, the same rows.

struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt* sanction = nullptr;
  sqlite3_stmt* evidence = nullptr;
  sqlite3_stmt* field = nullptr;
  explicit Raw(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // The store's own settings.
    auto sizes = mw::store::cacheSizesFor(mw::store::memLimitBytes());
    std::string pragmas =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=30000; "
        "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-" +
        std::to_string(sizes.cache_kib) + "; PRAGMA mmap_size=" +
        std::to_string(sizes.mmap_bytes) + ";";
    sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
    // Every column the ingest writes, the origin among them.
    sqlite3_prepare_v3(db,
                       "INSERT INTO sanctions (id, agent, agent_id, value, ports, rule, threshold, "
                       "start_at, end_at, enforced, hits, last_hit, state, report_state, "
                       "report_at, received_at, country, asn, as_name, city, geo_at, "
                       "report_score, lifted_by, lift_reason, need, prior) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, 'active', '', 0, ?, 'FR', "
                       "64500, 'Example', '', ?, 0, '', '', 0, 0)",
                       -1, SQLITE_PREPARE_PERSISTENT, &sanction, nullptr);
    sqlite3_prepare_v3(
        db, "INSERT INTO evidence (sanction_id, at, raw, src_port) VALUES (?, ?, ?, ?)", -1,
        SQLITE_PREPARE_PERSISTENT, &evidence, nullptr);
    sqlite3_prepare_v3(db,
                       "INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, ?, ?)",
                       -1, SQLITE_PREPARE_PERSISTENT, &field, nullptr);
    if (!sanction || !evidence || !field) std::abort();
  }
  ~Raw() {
    sqlite3_finalize(sanction);
    sqlite3_finalize(evidence);
    sqlite3_finalize(field);
    sqlite3_close(db);
  }
  static void Step(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  void Row(int64_t i) {
    std::string value = Address(i);
    sqlite3_bind_int64(sanction, 1, i + 1);
    sqlite3_bind_text(sanction, 2, "web1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(sanction, 3, i + 1);
    sqlite3_bind_text(sanction, 4, value.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(sanction, 5, "22", -1, SQLITE_STATIC);
    sqlite3_bind_text(sanction, 6, "sshd-bruteforce", -1, SQLITE_STATIC);
    sqlite3_bind_text(sanction, 7, "5/10m", -1, SQLITE_STATIC);
    sqlite3_bind_int64(sanction, 8, kBase + i);
    sqlite3_bind_int64(sanction, 9, kBase + 3600 + i);
    sqlite3_bind_int64(sanction, 10, 5);
    sqlite3_bind_int64(sanction, 11, kBase + i);
    sqlite3_bind_int64(sanction, 12, kBase);
    sqlite3_bind_int64(sanction, 13, kBase);
    Step(sanction);
    int64_t id = sqlite3_last_insert_rowid(db);
    for (int e = 0; e < kLines; ++e) {
      sqlite3_bind_int64(evidence, 1, id);
      sqlite3_bind_int64(evidence, 2, kBase + i - e);
      sqlite3_bind_text(evidence, 3, kLine.data(), static_cast<int>(kLine.size()), SQLITE_STATIC);
      sqlite3_bind_int64(evidence, 4, 51234);
      Step(evidence);
      for (auto [name, v] : {std::pair{"src_port", "51234"}, {"target", "sshd"}, {"user", "admin"}}) {
        sqlite3_bind_int64(field, 1, id);
        sqlite3_bind_text(field, 2, name, -1, SQLITE_STATIC);
        sqlite3_bind_text(field, 3, v, -1, SQLITE_STATIC);
        Step(field);
      }
    }
  }
};

void BM_RawSameRows(benchmark::State& state) {
  TempFile f;
  (void)OpenWithMachine(f.path)->Close();  // the real schema
  Raw raw(f.path);
  int64_t i = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int n = 0; n < kBatch; ++n) raw.Row(i++);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
  }
  raw_rate = static_cast<double>(i) /
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetItemsProcessed(i);
}
BENCHMARK(BM_RawSameRows)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kBatches);

// ---- The ingest: new sanctions, then the same batch sent again (updates;
// the lines are rewritten since they are sent).

// Batches of new sanctions; the time of each Record call alone is counted.
struct Ingest {
  double seconds = 0;
  double longest = 0;
  int64_t rows = 0;
};
Ingest RunBatches(mw::store::Store& store, benchmark::State& state, bool resend) {
  store.Resolve = [](std::string_view) -> std::optional<mw::store::Origin> {
    return mw::store::Origin{"FR", 64500, "Example", ""};
  };
  Ingest out;
  std::vector<mw::store::Sanction> batch;
  for (auto _ : state) {
    state.PauseTiming();
    if (!resend || batch.empty()) {
      batch.clear();
      for (int n = 0; n < kBatch; ++n) batch.push_back(Ban(out.rows + n));
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto r = store.Record("web1", batch, Time::Unix(kBase));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) std::abort();
    out.seconds += took;
    out.longest = std::max(out.longest, took);
    out.rows += kBatch;
  }
  state.SetItemsProcessed(out.rows);
  return out;
}

void BM_Record(benchmark::State& state) {
  const bool resend = state.range(0) != 0;
  TempFile f;
  auto store = OpenWithMachine(f.path);
  Ingest in = RunBatches(*store, state, resend);
  if (!resend) {
    alone_rate = static_cast<double>(in.rows) / in.seconds;
    if (raw_rate > 0) state.counters["vs_raw"] = alone_rate / raw_rate;
  }
  state.counters["longest_ms"] = in.longest * 1000;
  (void)store->Close();
}
BENCHMARK(BM_Record)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kBatches);

// ---- The ratio, with both sides in turns, batch by batch, so that other
// work on the machine weighs on both alike.

void BM_RecordVsRaw(benchmark::State& state) {
  TempFile fr, fs;
  (void)OpenWithMachine(fr.path)->Close();
  Raw raw(fr.path);
  auto store = OpenWithMachine(fs.path);
  store->Resolve = [](std::string_view) -> std::optional<mw::store::Origin> {
    return mw::store::Origin{"FR", 64500, "Example", ""};
  };
  using clock = std::chrono::steady_clock;
  double raw_s = 0, record_s = 0;
  int64_t i = 0;
  std::vector<mw::store::Sanction> batch;
  for (auto _ : state) {
    state.PauseTiming();
    batch.clear();
    for (int n = 0; n < kBatch; ++n) batch.push_back(Ban(i + n));
    state.ResumeTiming();
    auto t0 = clock::now();
    sqlite3_exec(raw.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int n = 0; n < kBatch; ++n) raw.Row(i + n);
    sqlite3_exec(raw.db, "COMMIT", nullptr, nullptr, nullptr);
    auto t1 = clock::now();
    if (!store->Record("web1", batch, Time::Unix(kBase))) std::abort();
    auto t2 = clock::now();
    raw_s += std::chrono::duration<double>(t1 - t0).count();
    record_s += std::chrono::duration<double>(t2 - t1).count();
    i += kBatch;
  }
  state.counters["raw_per_s"] = static_cast<double>(i) / raw_s;
  state.counters["record_per_s"] = static_cast<double>(i) / record_s;
  state.counters["vs_raw"] = raw_s / record_s;
  (void)store->Close();
}
BENCHMARK(BM_RecordVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kBatches);

// ---- Ingest while another process (an administration command, a second
// handle) writes orders and audit rows, one after another without pause.

void BM_RecordBesideWriter(benchmark::State& state) {
  TempFile f;
  (void)OpenWithMachine(f.path)->Close();  // no store thread across the fork
  pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    auto s = mw::store::Store::Open(f.path);
    if (!s) _exit(2);
    for (int64_t i = 0;; ++i) {
      std::string value = Address(i % 5000);
      (void)(*s)->AddOrderWithLines("", value, 3600, "ann", "busy", "", {}, {},
                                    Time::Unix(kBase + i));
      (void)(*s)->Audit(Time::Unix(kBase + i), "ann", "ban", value, "");
    }
  }
  auto store = OpenWithMachine(f.path);
  int64_t audit = 0;
  for (int tries = 0; audit == 0 && tries < 10000; ++tries) {
    (void)store->db().QueryRow("SELECT count(*) FROM audit", {}, audit);
    usleep(1000);
  }
  int64_t audit0 = audit;
  Ingest in = RunBatches(*store, state, false);
  (void)store->db().QueryRow("SELECT count(*) FROM audit", {}, audit);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  double rate = static_cast<double>(in.rows) / in.seconds;
  if (alone_rate > 0) state.counters["vs_alone"] = rate / alone_rate;
  state.counters["longest_ms"] = in.longest * 1000;
  state.counters["other_rows_per_s"] = static_cast<double>(audit - audit0) / in.seconds;
  (void)store->Close();
}
BENCHMARK(BM_RecordBesideWriter)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kBatches);

// ---- The fleet feed: one receiver taking 500 rows after its cursor, on a
// million sanctions of 20 machines.

struct Million {
  TempFile f;
  std::unique_ptr<mw::store::Store> store;
  Million() {
    store = OpenWithMachine(f.path);
    auto w = store->db().Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
        "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, "
        "received_at) SELECT i, 'web' || (i % 20), i, '10.' || (i % 250) || '.' || (i / 250 % "
        "250) || '.' || (i % 7), CASE WHEN i % 3 = 0 THEN 'nginx' ELSE 'sshd' END, ?, ?, "
        "i % 5 <> 0, ? FROM n",
        {kBase, kBase + 7200, kBase});
    if (!w) std::abort();
  }
};

void BM_FleetSince(benchmark::State& state) {
  static Million db;
  mw::store::SharingMap origins;
  for (int m = 1; m < 20; ++m) origins["web" + std::to_string(m)] = {{"sshd", true}};
  uint64_t cursor = 500000;
  size_t taken = 0;
  for (auto _ : state) {
    auto p = db.store->FleetSince("web0", cursor, origins, Time::Unix(kBase + 60), kBatch);
    if (!p) std::abort();
    taken += p->Sanctions.size();
    cursor = p->Done ? 500000 : p->Cursor;
  }
  state.counters["taken_per_call"] =
      benchmark::Counter(static_cast<double>(taken) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FleetSince)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Echoes: 600 fleet bans of 50 origins reported back by 200 machines.

constexpr int kOrigins = 50, kEchoBans = 600, kEchoMachines = 200;
double echo_one_rate = 0;

void BM_EchoesFromManyMachines(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  TempFile f;
  auto store = OpenWithMachine(f.path);
  for (int m = 0; m < kOrigins + kEchoMachines; ++m) {
    if (!store->db().Exec(
            "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)",
            {"m" + std::to_string(m)})) {
      std::abort();
    }
  }
  std::vector<mw::store::Sanction> bans;
  for (int i = 0; i < kEchoBans; ++i) bans.push_back(Ban(i));
  for (int o = 0; o < kOrigins; ++o) {
    std::vector<mw::store::Sanction> own;
    for (int i = o; i < kEchoBans; i += kOrigins) own.push_back(bans[static_cast<size_t>(i)]);
    if (!store->Record("m" + std::to_string(o), own, Time::Unix(kBase))) std::abort();
  }
  // Every machine reports the same copies under its own ids.
  std::vector<mw::store::Sanction> batch;
  batch.reserve(kEchoBans);
  for (int i = 0; i < kEchoBans; ++i) {
    mw::store::Sanction c = bans[static_cast<size_t>(i)];
    c.AgentID = static_cast<uint64_t>(i + 1);
    c.Rule = "fleet:m" + std::to_string(i % kOrigins) + "/" + c.Rule;
    c.Evidence.clear();
    batch.push_back(std::move(c));
  }
  int64_t rows = 0;
  for (auto _ : state) {
    std::atomic<int> next{kOrigins};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int m; (m = next.fetch_add(1)) < kOrigins + kEchoMachines;) {
          if (!store->Record("m" + std::to_string(m), batch, Time::Unix(kBase + 1))) std::abort();
        }
      });
    }
    for (auto& t : pool) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    rows += int64_t{kEchoMachines} * kEchoBans;
    const double rate = kEchoMachines * kEchoBans / s;
    if (threads == 1) echo_one_rate = rate;
    state.counters["rows_s"] = rate;
    state.counters["us_row"] = 1e6 / rate;
    if (threads > 1 && echo_one_rate > 0) state.counters["vs_one"] = rate / echo_one_rate;
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_EchoesFromManyMachines)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Arg(1)
    ->Arg(8)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();


// ---- Echoes as they come: 1,000 machines, 20 new bans a second from 50 of
// them, each machine reporting every 30 s the copies it took since its last
// report (the fleet's bans of the last 30 s), some machines at once.

// User and system CPU seconds of the whole process so far.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr int kComeMachines = 1000, kComeOrigins = 50, kComeRate = 20, kComeEvery = 30, kComeSeconds = 45;

void BM_EchoesAsTheyCome(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  TempFile f;
  auto store = OpenWithMachine(f.path);
  if (const char* d = getenv("MOAT_DROP")) {
    std::string all = d;
    for (size_t i = 0; i < all.size();) {
      size_t j = all.find(',', i);
      if (j == std::string::npos) j = all.size();
      if (!store->db().Exec("DROP " + all.substr(i, j - i))) std::abort();
      i = j + 1;
    }
  }
  std::vector<std::string> names;
  for (int m = 0; m < kComeMachines; ++m) {
    names.push_back("agent-" + std::to_string(m) + ".example.net");
    if (!store->db().Exec("INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)",
                          {names.back()})) {
      std::abort();
    }
  }
  std::mt19937_64 rng(7);
  std::vector<mw::store::Sanction> bans;  // in the order they come
  std::vector<int> origin_of;
  std::vector<uint64_t> own_ids(kComeMachines, 0);
  std::vector<size_t> reported(kComeMachines, 0);
  int64_t copies = 0;
  double seconds = 0, cpu = 0;
  for (auto _ : state) {
    const int span = getenv("MOAT_COME_SECONDS") ? atoi(getenv("MOAT_COME_SECONDS")) : kComeSeconds;
    for (int sec = 0; sec < span; ++sec) {
      const int64_t now = kBase + sec;
      for (int i = 0; i < kComeRate; ++i) {
        const int o = static_cast<int>(bans.size() % kComeOrigins);
        mw::store::Sanction b = Ban(static_cast<int64_t>(rng() % (1 << 24)));
        b.AgentID = ++own_ids[static_cast<size_t>(o)];
        b.Rule = "ssh";
        b.Start = Time::Unix(now);
        b.End = Time::Unix(now + 3600);
        b.LastHit = Time::Unix(now);
        if (!store->Record(names[static_cast<size_t>(o)], {b}, Time::Unix(now))) std::abort();
        b.Evidence.clear();
        bans.push_back(std::move(b));
        origin_of.push_back(o);
      }
      // The machines whose sync falls in this second.
      std::vector<std::pair<int, std::vector<mw::store::Sanction>>> batches;
      for (int m = sec % kComeEvery; m < kComeMachines; m += kComeEvery) {
        std::vector<mw::store::Sanction> batch;
        for (size_t b = reported[static_cast<size_t>(m)]; b < bans.size(); ++b) {
          if (origin_of[b] == m) continue;
          mw::store::Sanction c = bans[b];
          c.AgentID = ++own_ids[static_cast<size_t>(m)];
          c.Rule = "fleet:" + names[static_cast<size_t>(origin_of[b])] + "/ssh";
          batch.push_back(std::move(c));
        }
        reported[static_cast<size_t>(m)] = bans.size();
        copies += static_cast<int64_t>(batch.size());
        batches.emplace_back(m, std::move(batch));
      }
      std::atomic<size_t> next{0};
      const double c0 = ProcessCpu();
      auto t0 = std::chrono::steady_clock::now();
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
          for (size_t i; (i = next.fetch_add(1)) < batches.size();) {
            // A sync's own notes of its machine go with its batch, as the
            // agent link writes them.
            mw::store::SyncNotes notes;
            notes.Seen = mw::store::SyncNotes::seen{"192.0.2.1", "0.1.0", "", "r1", "{}"};
            notes.ClockSkew = 0;
            notes.Sample = mw::store::SyncNotes::sample{10, 5, 100, now};
            if (!store->Record(names[static_cast<size_t>(batches[i].first)], batches[i].second, Time::Unix(now),
                               &notes)) {
              std::abort();
            }
          }
        });
      }
      for (auto& t : pool) t.join();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu += ProcessCpu() - c0;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["copies"] = static_cast<double>(copies);
  state.counters["us_copy"] = seconds * 1e6 / static_cast<double>(copies);
  state.counters["cpu_us_copy"] = cpu * 1e6 / static_cast<double>(copies);
  state.SetItemsProcessed(copies);
}
BENCHMARK(BM_EchoesAsTheyCome)
    ->ArgName("threads")
    ->Arg(2)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
