// Fleet operations on a fleet of 10,000 machines (the sanctions fixture of
// 10 million sanctions): a lift of a value that every machine holds, through
// POST /v1/lifts, against raw SQLite writing the same rows (a lift and an
// "unban" audit row per machine, the machines' sanctions of the value marked
// lifted by one UPDATE per transaction) in the same transactions of 500;
// and ingest (Record batches as ingest_bench sends them) beside a rule lift
// of 5,000 values against ingest alone. Both sides run in turns within one
// run.
// Read "vs_raw" (the lift's time over the raw loop's, target at most 1.5)
// and "vs_alone" (ingest beside the rule lift over ingest alone, target at
// least 0.8). "raw_per_pair_ms" is the raw loop marking each machine's
// sanctions with an UPDATE of their own, as the lift once did, for the gain.
// The repeat-offender pass and the move to the sharing: fleetops_recidivism.h.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/server.h"
#include "fleetops_recidivism.h"
#include "http/handler.h"
#include "sanctions_fixture.h"
#include "store/store.h"
#include "timeutil/time.h"

namespace {

using mw::timeutil::Time;
using clock_type = std::chrono::steady_clock;

constexpr int kMachines = 10'000;
constexpr int kBatch = 500;
constexpr const char* kValue = "203.0.113.77/32";

bench::SanctionsShape Shape() {
  bench::SanctionsShape s;
  s.machines = kMachines;
  return s;
}

double Seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Fleet {
  std::string path = bench::SanctionsDB(Shape());
  std::unique_ptr<mw::store::Store> store;
  Time now = Time::Unix(Shape().end);
  Fleet() {
    auto s = mw::store::Store::Open(path);
    if (!s) std::abort();
    store = std::move(*s);
    if (!store->db().Exec("INSERT OR IGNORE INTO agents (hostname, credential_hash, enrolled_at) VALUES ('m1', 'h', 1)")) {
      std::abort();
    }
    // The value every machine holds, once.
    int64_t have = 0;
    (void)store->db().QueryRow("SELECT count(*) FROM sanctions WHERE value = ?", {kValue}, have);
    if (have == 0) {
      auto w = store->db().Exec(
          "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < ? - 1) "
          "INSERT INTO sanctions (agent, agent_id, value, ports, rule, threshold, start_at, end_at, enforced, "
          "hits, state, received_at) SELECT 'm' || i, 900000000 + i, ?, '22', 'sshd', '5/10m', ?, ?, 1, 5, "
          "'active', ? FROM k",
          {kMachines, kValue, now.Unix() - 60, now.Unix() + 86400, now.Unix()});
      if (!w) std::abort();
    }
  }
  // Puts the value's bans back in force and drops what a lift wrote.
  void Reset() {
    if (!store->db().ExecScript(
            "UPDATE sanctions SET state = 'active', lifted_by = '', lift_reason = '' WHERE value = '203.0.113.77/32';"
            "DELETE FROM lifts WHERE value = '203.0.113.77/32';"
            "DELETE FROM audit WHERE target = '203.0.113.77/32';")) {
      std::abort();
    }
  }
};

Fleet& F() {
  static Fleet* f = new Fleet();
  return *f;
}

// The same rows through the C API: per transaction of 500 machines the lift
// ids' high mark, each lift, its sanctions marked, its audit row. With
// per_pair, one UPDATE per machine; otherwise one for the transaction's 500
// machines (the list padded to 512, as the store pads it).
double RawLift(const std::string& path, int64_t t, bool per_pair) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=30000", nullptr, nullptr,
               nullptr);
  sqlite3_stmt *lift = nullptr, *mark = nullptr, *marks = nullptr, *audit = nullptr, *seq = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO lifts (agent, value, by, reason, created_at, withdraw) VALUES (?, ?, 'root', 'r', ?, 0)",
                     -1, &lift, nullptr);
  sqlite3_prepare_v2(db,
                     "UPDATE sanctions SET state = 'lifted', lifted_by = 'root', lift_reason = 'r' "
                     "WHERE agent = ? AND value = ? AND state = 'active' AND end_at > ?",
                     -1, &mark, nullptr);
  constexpr int kWidth = 512;
  std::string many =
      "UPDATE sanctions INDEXED BY sanctions_value SET state = 'lifted', lifted_by = 'root', "
      "lift_reason = 'r' WHERE value = ? AND state = 'active' AND end_at > ? AND agent IN (?";
  for (int i = 1; i < kWidth; ++i) many += ", ?";
  many += ")";
  sqlite3_prepare_v2(db, many.c_str(), -1, &marks, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO audit (at, who, action, target, detail) VALUES (?, 'root', 'unban', ?, ?)", -1,
                     &audit, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO meta (key, value) VALUES ('lifts_seq', (SELECT max(id) FROM lifts)) "
                     "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                     -1, &seq, nullptr);
  auto step = [](sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  };
  auto audited = [&](int i) {
    std::string detail = "on m" + std::to_string(i) + ": r";
    sqlite3_bind_int64(audit, 1, t);
    sqlite3_bind_text(audit, 2, kValue, -1, SQLITE_STATIC);
    sqlite3_bind_text(audit, 3, detail.c_str(), -1, SQLITE_TRANSIENT);
    step(audit);
  };
  auto t0 = clock_type::now();
  for (int from = 0; from < kMachines; from += kBatch) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (int i = from; i < from + kBatch; ++i) {
      std::string host = "m" + std::to_string(i);
      sqlite3_bind_text(lift, 1, host.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(lift, 2, kValue, -1, SQLITE_STATIC);
      sqlite3_bind_int64(lift, 3, t);
      step(lift);
      if (per_pair) {
        sqlite3_bind_text(mark, 1, host.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(mark, 2, kValue, -1, SQLITE_STATIC);
        sqlite3_bind_int64(mark, 3, t);
        step(mark);
        audited(i);
      }
    }
    if (!per_pair) {
      sqlite3_bind_text(marks, 1, kValue, -1, SQLITE_STATIC);
      sqlite3_bind_int64(marks, 2, t);
      for (int k = 0; k < kWidth; ++k) {
        std::string host = "m" + std::to_string(from + std::min(k, kBatch - 1));
        sqlite3_bind_text(marks, 3 + k, host.c_str(), -1, SQLITE_TRANSIENT);
      }
      step(marks);
      for (int i = from; i < from + kBatch; ++i) audited(i);
    }
    step(seq);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  auto t1 = clock_type::now();
  for (auto* s : {lift, mark, marks, audit, seq}) sqlite3_finalize(s);
  sqlite3_close(db);
  return Seconds(t0, t1);
}

mw::api::principal Root() { return mw::api::principal{"root", "admin", false, std::nullopt}; }

void BM_LiftEverywhereVsRaw(benchmark::State& state) {
  Fleet& f = F();
  mw::api::Server s;
  s.store = f.store.get();
  s.now = [&f] { return f.now; };
  auto handler = s.fleetHandler("handleLift");
  double raw = 0, per_pair = 0, lift = 0;
  for (auto _ : state) {
    f.Reset();
    raw += RawLift(f.path, f.now.Unix(), false);
    f.Reset();
    per_pair += RawLift(f.path, f.now.Unix(), true);
    f.Reset();
    auto r = mw::http::NewRequest("POST", "/v1/lifts", R"({"value":"203.0.113.77","reason":"r"})");
    mw::http::ResponseWriter w;
    auto t0 = clock_type::now();
    handler(w, *r, Root());
    lift += Seconds(t0, clock_type::now());
    if (w.status() != 200) std::abort();
  }
  f.Reset();
  state.counters["raw_ms"] = raw * 1000 / static_cast<double>(state.iterations());
  state.counters["raw_per_pair_ms"] = per_pair * 1000 / static_cast<double>(state.iterations());
  state.counters["lift_ms"] = lift * 1000 / static_cast<double>(state.iterations());
  state.counters["vs_raw"] = lift / raw;
}
BENCHMARK(BM_LiftEverywhereVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Ingest of 100 batches of 500 new sanctions of one machine; returns the
// seconds spent in Record.
double Ingest(mw::store::Store& store, int64_t& next) {
  double spent = 0;
  for (int b = 0; b < 100; ++b) {
    std::vector<mw::store::Sanction> batch;
    for (int n = 0; n < kBatch; ++n, ++next) {
      mw::store::Sanction x;
      x.AgentID = static_cast<uint64_t>(2'000'000'000 + next);
      x.Value = "100." + std::to_string((next >> 16) & 255) + "." + std::to_string((next >> 8) & 255) + "." +
                std::to_string(next & 255) + "/32";
      x.Ports = {22};
      x.Rule = "sshd-bruteforce";
      x.Threshold = "5/10m";
      x.Start = Time::Unix(Shape().end - 30);
      x.End = Time::Unix(Shape().end + 3600);
      x.Enforced = true;
      x.Hits = 5;
      for (int e = 0; e < 5; ++e) {
        x.Evidence.push_back({x.Start, "Failed password for root from " + x.Value, {{"user", "root"}}});
      }
      batch.push_back(std::move(x));
    }
    auto t0 = clock_type::now();
    if (!store.Record("m1", batch, Time::Unix(Shape().end))) std::abort();
    spent += Seconds(t0, clock_type::now());
  }
  return spent;
}

void BM_IngestBesideRuleLift(benchmark::State& state) {
  Fleet& f = F();
  // 5,000 values of a rule of their own, each on two machines.
  (void)f.store->db().ExecScript("DELETE FROM sanctions WHERE rule = 'bench-rule'");
  auto w = f.store->db().Exec(
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 9999) "
      "INSERT INTO sanctions (agent, agent_id, value, ports, rule, start_at, end_at, enforced, hits, state, "
      "received_at) SELECT 'm' || (i % 2 * 7 + 3), 1500000000 + i, '172.16.' || (i / 2 / 250) || '.' || (i / 2 % 250) "
      "|| '/32', '22', 'bench-rule', ?, ?, 1, 5, 'active', ? FROM k",
      {f.now.Unix() - 60, f.now.Unix() + 86400, f.now.Unix()});
  if (!w) std::abort();
  mw::api::Server s;
  s.store = f.store.get();
  s.now = [&f] { return f.now; };
  auto handler = s.fleetHandler("handleLiftByRule");
  int64_t next = 0;
  double alone = 0, beside = 0;
  for (auto _ : state) {
    (void)f.store->db().ExecScript("UPDATE sanctions SET state = 'active' WHERE rule = 'bench-rule'");
    alone += Ingest(*f.store, next);
    std::atomic<bool> done{false};
    std::thread lifter([&] {
      auto r = mw::http::NewRequest("POST", "/v1/rules/bench-rule/lift", "{}");
      r->SetPathValue("rule", "bench-rule");
      mw::http::ResponseWriter rw;
      handler(rw, *r, Root());
      done = true;
    });
    double spent = 0;
    int64_t batches = 0;
    // Ingest for as long as the rule lift runs (at least one pass).
    do {
      spent += Ingest(*f.store, next);
      ++batches;
    } while (!done.load());
    lifter.join();
    beside += spent / static_cast<double>(batches);
  }
  (void)f.store->db().ExecScript(
      "DELETE FROM sanctions WHERE rule = 'bench-rule' OR agent_id >= 2000000000;"
      "DELETE FROM lifts WHERE value LIKE '172.16.%'; DELETE FROM audit WHERE target LIKE '172.16.%'");
  state.counters["alone_ms"] = alone * 1000 / static_cast<double>(state.iterations());
  state.counters["beside_ms"] = beside * 1000 / static_cast<double>(state.iterations());
  state.counters["vs_alone"] = alone / beside;
}
BENCHMARK(BM_IngestBesideRuleLift)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
