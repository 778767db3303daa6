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
// The repeat-offender pass and the move to the sharing: fleetops_recidivism.h;
// the address check and the list matchers: fleetops_check.h.
//
// The machine views and the fleet repair on the same store, with its
// 10,000 machines enrolled and declared (as agents_load_bench writes the
// declarations, in 1,000 pack sets of 10 machines): GET /v1/agents with a
// warm bundle cache against the same store reads through the C API plus
// the same number of records written with the JSON writer (target at most
// 2), and its time after a reload (cold cache); a fleet repair against the
// same reads through the C API ("vs_raw_shared", target at most 1.2: per
// pack set each origin's bans in force beside the rows of their values) and
// against the former plain statements, one per receiver and origin
// ("vs_raw"); ingest beside a repair against ingest alone (target at least
// 0.8), with ingest beside the plain statements alone for a control
// ("raw_vs_alone").
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "agent/config/load.h"
#include "api/machines.h"
#include "api/server.h"
#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "fleetops_check.h"
#include "fleetops_recidivism.h"
#include "http/handler.h"
#include "json/writer.h"
#include "log/log.h"
#include "sanctions_fixture.h"
#include "shipped/shipped.h"
#include "store/store.h"
#include "timeutil/time.h"
#include "transport/server.h"
#include "tree_fixture.h"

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
    auto s = bench::OpenQuiet(path);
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

// ---------------------------------------------------------------- machines

constexpr int kPackSets = 1000;
constexpr int kOwnBans = 5;  // each machine's bans of the shared rule

// A public address per machine.
std::string AddressOf(int i) {
  return "198." + std::to_string(18 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
         std::to_string(i % 256);
}

// The 10,000 machines enrolled and declared on top of the sanctions
// fixture, with the agent link and a console over both.
struct Machines {
  Fleet& f = F();
  std::filesystem::path root = bench::ScratchRoot("fleetops-bench");
  std::string conf = (root / "conf").string();
  std::unique_ptr<mw::transport::Server> link;
  mw::api::Server console;
  mw::version::Version agentVersion = *mw::version::Parse("0.4.1");

  Machines() {
    const std::string lib = (root / "lib").string();
    (void)mw::shipped::Write(lib);
    mw::config::SetLibraryDir(lib);
    mw::agent::config::SetLibraryDir(lib);
    bench::WriteFile(root / "conf/controller.yaml", "updates: \"off\"\ntls: {off: true}\npacks: [openssh]\n");
    for (int p = 0; p < kPackSets; ++p) {
      bench::WriteFile(root / "conf/packs" / ("bench-p" + std::to_string(p) + ".yaml"),
                       "pack: bench-p" + std::to_string(p) + "\ndescription: one of the bench's pack sets\nrules:\n  - ssh\n");
    }
    for (int i = 0; i < kMachines; ++i) {
      std::string name = "m" + std::to_string(i);
      bench::WriteFile(root / "conf/agents" / (name + ".yaml"),
                       "agent: " + name + "\npacks: [bench-p" + std::to_string(i % kPackSets) + "]\n");
    }
    auto& db = f.store->db();
    const int64_t t = f.now.Unix();
    auto w = db.Exec(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < ? - 1) "
        "INSERT OR IGNORE INTO agents (hostname, credential_hash, enrolled_at) SELECT 'm' || i, 'h' || i, ? FROM k",
        {kMachines, t - 86400});
    if (!w) std::abort();
    for (int i = 0; i < kMachines; ++i) {
      const std::string addr = AddressOf(i);
      auto u = db.Exec(
          "UPDATE agents SET last_seen = ?, last_addr = ?, agent_version = '0.4.1', config_revision = ?, "
          "enforcement = ? WHERE hostname = ?",
          {t - 30, addr, "0123456789abcdef",
           R"({"state":"enforce","active":12,"bans":40,"addresses":[")" + addr + R"("]})",
           "m" + std::to_string(i)});
      if (!u) std::abort();
      if (i % 10 == 0) {
        (void)db.Exec("INSERT OR REPLACE INTO reputation (value, score, reports, checked_at) VALUES (?, ?, ?, ?)",
                      {addr, i % 100, i % 7, t - 3600});
      }
    }
    // Each machine's own bans of the rule its pack set shares, none copied.
    // Told by their values: the repeat-offender fixture bans by 'ssh' too.
    int64_t have = 0;
    (void)db.QueryRow(
        "SELECT count(*) FROM sanctions WHERE value >= '100.64.' AND value < '100.65' AND rule = 'ssh' "
        "AND agent_id >= 800000000",
        {}, have);
    if (have == 0) {
      auto b = db.Exec(
          "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < ? - 1) "
          "INSERT INTO sanctions (agent, agent_id, value, ports, rule, threshold, start_at, end_at, enforced, hits, "
          "state, received_at) SELECT 'm' || (i / ?), 800000000 + i, '100.64.' || (i / 250 % 250) || '.' || (i % 250) "
          "|| '/32', '22', 'ssh', '5/10m', ?, ?, 1, 5, 'active', ? FROM k",
          {kMachines * kOwnBans, kOwnBans, t - 600, t + 86400, t});
      if (!b) std::abort();
    }
    auto fleet = mw::config::Load(conf);
    if (!fleet) {
      std::fprintf(stderr, "fleetops_bench: %s\n", fleet.error().message().c_str());
      std::abort();
    }
    link = mw::transport::Server::New(*f.store, *fleet, agentVersion, *mw::version::Parse("0.0.4"), mw::log::Logger());
    link->setNow([this] { return f.now; });
    console.store = f.store.get();
    console.agents = link.get();
    console.now = [this] { return f.now; };
    console.spawn = [](std::string, std::function<void(std::stop_token)> task) { task(std::stop_token()); };
  }
  void WarmBundles() {
    for (int i = 0; i < kMachines; ++i) {
      if (!link->Bundle("m" + std::to_string(i), agentVersion)) std::abort();
    }
  }
};

Machines& M() {
  static Machines* m = new Machines();
  return *m;
}

// The list's store reads through the C API (the machines, the bans in force
// per machine, each own address's rating) and as many records written.
double RawAgents(const std::string& path, int64_t t) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_exec(db, "PRAGMA busy_timeout=30000", nullptr, nullptr, nullptr);
  auto t0 = clock_type::now();
  sqlite3_stmt *agents = nullptr, *counts = nullptr, *rep = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT hostname, enrolled_at, enrolled_from, last_seen, last_addr, agent_version, "
                     "min_controller, config_revision, enforcement, sanctions_cursor, revoked, clock_skew "
                     "FROM agents ORDER BY hostname",
                     -1, &agents, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT agent, COUNT(*) FROM sanctions WHERE state = 'active' AND enforced = 1 AND (rule != "
                     "'manual' OR NOT EXISTS (SELECT 1 FROM list_orders lo WHERE lo.value = sanctions.value)) AND "
                     "end_at > ? GROUP BY +agent",
                     -1, &counts, nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT value, score, reports, users, last_reported, isp, usage, domain, country, tor, "
                     "whitelisted, checked_at FROM reputation WHERE value = ?",
                     -1, &rep, nullptr);
  std::map<std::string, int64_t> active;
  sqlite3_bind_int64(counts, 1, t);
  while (sqlite3_step(counts) == SQLITE_ROW) {
    active[reinterpret_cast<const char*>(sqlite3_column_text(counts, 0))] = sqlite3_column_int64(counts, 1);
  }
  auto text = [](sqlite3_stmt* s, int c) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, c))); };
  std::vector<mw::api::agentOut> out;
  while (sqlite3_step(agents) == SQLITE_ROW) {
    mw::api::agentOut a;
    a.hostname = text(agents, 0);
    a.name = a.hostname;
    a.enrolled_at = Time::Unix(sqlite3_column_int64(agents, 1));
    a.last_seen = Time::Unix(sqlite3_column_int64(agents, 3));
    a.last_addr = text(agents, 4);
    a.agent_version = text(agents, 5);
    a.config_revision = text(agents, 7);
    a.enforcement = text(agents, 8);
    a.clock_skew = sqlite3_column_int64(agents, 11);
    if (auto it = active.find(a.hostname); it != active.end()) a.active_bans = it->second;
    sqlite3_bind_text(rep, 1, a.last_addr.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(rep) == SQLITE_ROW) {
      a.reputation = mw::api::agentRep{sqlite3_column_int(rep, 1), sqlite3_column_int(rep, 2),
                                       Time::Unix(sqlite3_column_int64(rep, 11)), a.last_addr, 1};
    }
    sqlite3_reset(rep);
    a.current = false;
    a.want_revision = "fedcba9876543210";
    a.level = "standard";
    a.state = "test";
    a.lift = "owners";
    a.reporting = "agent";
    a.declared = true;
    out.push_back(std::move(a));
  }
  auto body = mw::json::Marshal(out);
  if (!body || out.size() != static_cast<size_t>(kMachines)) std::abort();
  benchmark::DoNotOptimize(body->data());
  auto t1 = clock_type::now();
  for (auto* s : {agents, counts, rep}) sqlite3_finalize(s);
  sqlite3_close(db);
  return Seconds(t0, t1);
}

double ListAgents(Machines& m, int n) {
  auto h = m.console.machinesHandler("handleAgents");
  // A target of its own each time: no answer comes from the memo.
  auto r = mw::http::NewRequest("GET", "/v1/agents?n=" + std::to_string(n));
  mw::http::ResponseWriter w;
  auto t0 = clock_type::now();
  h(w, *r, Root());
  double took = Seconds(t0, clock_type::now());
  if (w.status() != 200 || w.body().size() < 1000) std::abort();
  return took;
}

void BM_AgentsListVsRaw(benchmark::State& state) {
  Machines& m = M();
  m.WarmBundles();
  double raw = 0, list = 0;
  int n = 0;
  (void)ListAgents(m, n++);
  for (auto _ : state) {
    raw += RawAgents(m.f.path, m.f.now.Unix());
    list += ListAgents(m, n++);
  }
  // A reload empties the bundle cache: every machine's bundle is made anew.
  m.link->Reload(m.link->Fleet());
  state.counters["cold_ms"] = ListAgents(m, n++) * 1000;
  state.counters["raw_ms"] = raw * 1000 / static_cast<double>(state.iterations());
  state.counters["list_ms"] = list * 1000 / static_cast<double>(state.iterations());
  state.counters["vs_raw"] = list / raw;
}
BENCHMARK(BM_AgentsListVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The repair's MissingCopies statements through the C API: for each
// machine, one per other machine of its pack set. On a connection set up as
// the store's (its page cache and memory map, no checkpoint at commit), so
// that only the code above SQLite differs.
double RawMissing(const std::string& path, int64_t t, size_t& found) {
  recidivism_bench::Raw raw(path);
  sqlite3* db = raw.db();
  auto t0 = clock_type::now();
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT o.id FROM sanctions o INDEXED BY sanctions_in_force "
                     "WHERE o.agent = ? AND o.rule IN (?) "
                     "AND o.enforced = 1 AND o.state = 'active' AND o.end_at > ? AND o.start_at <= ? "
                     "AND NOT EXISTS (SELECT 1 FROM sanctions m WHERE m.agent = ? "
                     "AND m.value = o.value AND ((m.state = 'lifted' AND m.lifted_by <> 'moatwarden' "
                     "AND m.start_at >= o.start_at - 5) "
                     "OR (m.enforced = 1 AND m.end_at >= o.end_at - 600))) "
                     "ORDER BY o.start_at, o.id",
                     -1, &q, nullptr);
  found = 0;
  std::set<int64_t> ids;
  for (int i = 0; i < kMachines; ++i) {
    const std::string host = "m" + std::to_string(i);
    for (int j = i % kPackSets; j < kMachines; j += kPackSets) {
      if (j == i) continue;
      const std::string origin = "m" + std::to_string(j);
      sqlite3_bind_text(q, 1, origin.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(q, 2, "ssh", -1, SQLITE_STATIC);
      sqlite3_bind_int64(q, 3, t);
      sqlite3_bind_int64(q, 4, t);
      sqlite3_bind_text(q, 5, host.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(q) == SQLITE_ROW) {
        ++found;
        ids.insert(sqlite3_column_int64(q, 0));
      }
      sqlite3_reset(q);
    }
  }
  auto t1 = clock_type::now();
  sqlite3_finalize(q);
  found = ids.size();
  return Seconds(t0, t1);
}

// The repair's reads as the store now makes them, through the C API: per
// pack set, in one read transaction, each origin's bans in force beside
// every other machine's rows of their values, and each receiver's misses
// worked out from those rows in memory.
double RawShared(const std::string& path, int64_t t, size_t& found) {
  recidivism_bench::Raw raw(path);
  sqlite3* db = raw.db();
  auto t0 = clock_type::now();
  sqlite3_stmt* q = raw.Prepare(
      "SELECT o.id, o.value, o.start_at, o.end_at, m.agent, "
      "m.state = 'lifted' AND m.lifted_by <> 'moatwarden', m.start_at, m.enforced = 1, m.end_at "
      "FROM sanctions o INDEXED BY sanctions_in_force "
      "LEFT JOIN sanctions m ON m.value = o.value AND m.agent <> o.agent "
      "WHERE o.agent = ? AND o.rule IN (?) "
      "AND o.enforced = 1 AND o.state = 'active' AND o.end_at > ? AND o.start_at <= ? "
      "ORDER BY o.start_at, o.id");
  struct Ban {
    int64_t id, start, end;
    std::string value;
  };
  struct Held {
    std::optional<int64_t> lifted, enforced;
  };
  std::unordered_set<int64_t> ids;
  for (int p = 0; p < kPackSets; ++p) {
    std::vector<std::string> hosts;
    for (int j = p; j < kMachines; j += kPackSets) hosts.push_back("m" + std::to_string(j));
    const std::unordered_set<std::string> takers(hosts.begin(), hosts.end());
    std::vector<std::vector<Ban>> bans(hosts.size());
    std::map<std::string, std::map<std::string, Held>> held;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (size_t o = 0; o < hosts.size(); ++o) {
      sqlite3_bind_text(q, 1, hosts[o].c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(q, 2, "ssh", -1, SQLITE_STATIC);
      sqlite3_bind_int64(q, 3, t);
      sqlite3_bind_int64(q, 4, t);
      while (sqlite3_step(q) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(q, 0);
        if (bans[o].empty() || bans[o].back().id != id) {
          bans[o].push_back({id, sqlite3_column_int64(q, 2), sqlite3_column_int64(q, 3), raw.Text(q, 1)});
        }
        if (sqlite3_column_type(q, 4) == SQLITE_NULL) continue;
        const std::string agent = raw.Text(q, 4);
        if (!takers.count(agent)) continue;
        Held& h = held[agent][bans[o].back().value];
        if (sqlite3_column_int64(q, 5) != 0) h.lifted = std::max<int64_t>(h.lifted.value_or(INT64_MIN), sqlite3_column_int64(q, 6));
        if (sqlite3_column_int64(q, 7) != 0) h.enforced = std::max<int64_t>(h.enforced.value_or(INT64_MIN), sqlite3_column_int64(q, 8));
      }
      sqlite3_reset(q);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    for (size_t r = 0; r < hosts.size(); ++r) {
      const auto mine = held.find(hosts[r]);
      for (size_t o = 0; o < hosts.size(); ++o) {
        if (o == r) continue;
        for (const Ban& b : bans[o]) {
          if (mine != held.end()) {
            auto h = mine->second.find(b.value);
            if (h != mine->second.end() && ((h->second.lifted && *h->second.lifted >= b.start - 5) ||
                                            (h->second.enforced && *h->second.enforced >= b.end - 600))) {
              continue;
            }
          }
          ids.insert(b.id);
        }
      }
    }
  }
  auto t1 = clock_type::now();
  found = ids.size();
  return Seconds(t0, t1);
}

// One repair through POST /v1/fleet/repair, its task run in place.
double Repair(Machines& m) {
  auto h = m.console.machinesHandler("handleFleetRepair");
  auto r = mw::http::NewRequest("POST", "/v1/fleet/repair");
  mw::http::ResponseWriter w;
  auto t0 = clock_type::now();
  h(w, *r, Root());
  double took = Seconds(t0, clock_type::now());
  if (w.status() != 200) std::abort();
  return took;
}

void ResetResends(Machines& m) {
  if (!m.f.store->db().ExecScript("DELETE FROM fleet_resend; DELETE FROM audit WHERE action = 'fleet-repair'")) {
    std::abort();
  }
}

void BM_RepairVsRaw(benchmark::State& state) {
  Machines& m = M();
  double raw = 0, shared = 0, repair = 0;
  size_t found = 0, found_shared = 0;
  for (auto _ : state) {
    ResetResends(m);
    raw += RawMissing(m.f.path, m.f.now.Unix(), found);
    shared += RawShared(m.f.path, m.f.now.Unix(), found_shared);
    repair += Repair(m);
  }
  if (found_shared != found) {
    std::fprintf(stderr, "fleetops_bench: the shared statements found %zu, the plain ones %zu\n", found_shared, found);
  }
  int64_t queued = 0;
  (void)m.f.store->db().QueryRow("SELECT count(*) FROM fleet_resend", {}, queued);
  if (queued != static_cast<int64_t>(found)) {
    std::fprintf(stderr, "fleetops_bench: the repair queued %lld, the raw statements found %zu\n",
                 static_cast<long long>(queued), found);
  }
  ResetResends(m);
  if (found == 0) state.SkipWithError("no copy is missing: the figure would time empty statements");
  state.counters["queued"] = static_cast<double>(queued);
  state.counters["raw_ms"] = raw * 1000 / static_cast<double>(state.iterations());
  state.counters["repair_ms"] = repair * 1000 / static_cast<double>(state.iterations());
  state.counters["vs_raw"] = repair / raw;
  state.counters["raw_shared_ms"] = shared * 1000 / static_cast<double>(state.iterations());
  state.counters["vs_raw_shared"] = repair / shared;
}
BENCHMARK(BM_RepairVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_IngestBesideRepair(benchmark::State& state) {
  Machines& m = M();
  int64_t next = 500'000;
  double alone = 0, beside = 0;
  for (auto _ : state) {
    ResetResends(m);
    alone += Ingest(*m.f.store, next);
    std::atomic<bool> done{false};
    std::thread repairer([&] {
      (void)Repair(m);
      done = true;
    });
    double spent = 0;
    int64_t batches = 0;
    do {
      spent += Ingest(*m.f.store, next);
      ++batches;
    } while (!done.load());
    repairer.join();
    beside += spent / static_cast<double>(batches);
  }
  // The control: ingest beside the raw statements alone, on a connection of
  // their own, which share the cores and the file but no code of the store.
  double control = 0;
  {
    std::atomic<bool> done{false};
    std::thread reader([&] {
      size_t found = 0;
      (void)RawMissing(m.f.path, m.f.now.Unix(), found);
      done = true;
    });
    double spent = 0;
    int64_t batches = 0;
    do {
      spent += Ingest(*m.f.store, next);
      ++batches;
    } while (!done.load());
    reader.join();
    control = spent / static_cast<double>(batches);
  }
  ResetResends(m);
  (void)m.f.store->db().ExecScript("DELETE FROM sanctions WHERE agent_id >= 2000000000");
  const double each = alone / static_cast<double>(state.iterations());
  state.counters["alone_ms"] = each * 1000;
  state.counters["beside_ms"] = beside * 1000 / static_cast<double>(state.iterations());
  state.counters["vs_alone"] = alone / beside;
  state.counters["beside_raw_ms"] = control * 1000;
  state.counters["raw_vs_alone"] = each / control;
}
BENCHMARK(BM_IngestBesideRepair)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
