// The repeat-offender pass and the move to the sharing at 10,000 machines
// in 20 pack sets, over the sanctions fixture of 10 million sanctions plus
// 5,000 values banned by 4 to 50 machines in the last 30 days, 100,000
// orders in force, operators' lifts and the pass's earlier orders. Part of
// fleetops_bench; every figure is a ratio within the same run.
//
// BM_RecidivismVsRaw: "reads_vs_raw" is the pass without its writes (plan,
// ledger, walk; the orders handed to a sink that keeps nothing) over the
// raw SQL it stands on (the candidates query and the ledger's three reads
// through the C API), target at most 2; "writes_vs_raw" is the pass's
// orders and audit entries written through the store over raw inserts of
// the same rows in the same transactions, target at most 1.3; "orders" is
// the orders written per pass, "lock_ms" the longest write transaction.
// BM_RecidivismMemory: "grown_kib_10k" and "grown_kib_1k" are the resident
// memory the pass adds over 10,000 and over 1,000 of the machines, "ratio"
// their quotient, target at most 2.
// BM_FollowTheSharingVsRaw: the move over 1,000 fleet-wide repeat-offender
// orders and 100 hand-given ones with 200 machines cut from fleet orders,
// over its reads and the same rows inserted through the C API; target at
// most 2.
// BM_IngestBesideRecidivism: Record batches beside a pass (with writes) and
// beside the move, over ingest alone (the mean of 200 batches before and
// 200 after the work: "vs_alone", target at least 0.8);
// "slowest_batch_ms" is the slowest batch beside each, against the
// slowest alone.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/load.h"
#include "api/recidivism.h"
#include "api/server.h"
#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "log/log.h"
#include "memory_probe.h"
#include "sanctions_fixture.h"
#include "shipped/shipped.h"
#include "store/memory.h"
#include "store/store.h"
#include "timeutil/time.h"
#include "transport/server.h"
#include "version/version.h"

namespace recidivism_bench {

using mw::timeutil::Time;
using clock_type = std::chrono::steady_clock;

constexpr int kMachines = 10'000;
constexpr int kValues = 5'000;
constexpr int kCut = 200;
constexpr int kFleetOrders = 1'000;  // the pass's fleet-wide orders the move takes apart
constexpr int kHandGiven = 100;
constexpr int64_t kDay = 86400;

inline bench::SanctionsShape Shape() {
  bench::SanctionsShape s;
  s.machines = kMachines;
  return s;
}

inline double Seconds(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

inline std::string Machine(int i) { return "m" + std::to_string(i); }
// The candidates: 100.80.x.y; values of orders the pass never looks at:
// 100.81.x.y; the move's fleet-wide orders: 100.82.x.y and 100.83.x.y.
inline std::string Value(int net, int i) {
  return "100." + std::to_string(net) + "." + std::to_string(i / 250 % 256) + "." + std::to_string(i % 250) + "/32";
}

// Raw statements on the fixture through the C API.
class Raw {
 public:
  explicit Raw(const std::string& path, bool write = true) {
    sqlite3_open_v2(path.c_str(), &db_, write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr);
    // The store's own connection settings, so that the baseline differs
    // only in the code above SQLite: its page cache, for writes its memory
    // map and temp tables in memory, and no checkpoint at commit (one of
    // the fixture's WAL inside a timed commit would flatter the store).
    const auto sizes = mw::store::cacheSizesFor(mw::store::memLimitBytes());
    Exec("PRAGMA busy_timeout=60000; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-" + std::to_string(sizes.cache_kib) +
         (write ? "; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=" + std::to_string(sizes.mmap_bytes) : ""));
    if (write) sqlite3_wal_autocheckpoint(db_, 0);
  }
  ~Raw() {
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void Exec(const std::string& q) {
    char* err = nullptr;
    if (sqlite3_exec(db_, q.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "recidivism bench: %s\n  in %s\n", err ? err : "?", q.c_str());
      std::abort();
    }
  }
  sqlite3_stmt* Prepare(const std::string& q) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, q.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "recidivism bench: %s\n  in %s\n", sqlite3_errmsg(db_), q.c_str());
      std::abort();
    }
    stmts_.push_back(s);
    return s;
  }
  static void Done(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
  static std::string Text(sqlite3_stmt* s, int c) {
    const unsigned char* t = sqlite3_column_text(s, c);
    return t ? reinterpret_cast<const char*>(t) : "";
  }
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

inline void Bind(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.c_str(), -1, SQLITE_TRANSIENT); }
inline void Bind(sqlite3_stmt* s, int i, int64_t v) { sqlite3_bind_int64(s, i, v); }

// The 20 pack sets over the shipped packs.
inline const std::vector<std::vector<std::string>>& PackSets() {
  static const std::vector<std::vector<std::string>> sets = {
      {"openssh"},
      {"web-essentials"},
      {"postfix-dovecot"},
      {"mariadb"},
      {"bind"},
      {"openssh", "web-essentials"},
      {"openssh", "postfix-dovecot"},
      {"openssh", "mariadb"},
      {"openssh", "bind"},
      {"web-essentials", "postfix-dovecot"},
      {"web-essentials", "mariadb"},
      {"web-essentials", "moatwarden-console"},
      {"postfix-dovecot", "mariadb"},
      {"openssh", "web-essentials", "mariadb"},
      {"openssh", "web-essentials", "postfix-dovecot"},
      {"openssh", "postfix-dovecot", "bind"},
      {"web-essentials", "postfix-dovecot", "mariadb"},
      {"openssh", "moatwarden-console"},
      {"moatwarden-console"},
      {"openssh", "web-essentials", "moatwarden-console"},
  };
  return sets;
}

inline const std::vector<std::string>& Rules() {
  static const std::vector<std::string> rules = {"ssh",      "ssh-root",          "sqli",
                                                 "wp-login", "mail-auth",         "mail-spam",
                                                 "database", "dns-zone-transfer", "moatwarden-panel",
                                                 "secret-probe"};
  return rules;
}

// The configuration: the shipped library and 10,000 declarations in
// memory, machine i on pack set i % 20; with cut, the last 200 machines
// turned fleet orders off.
inline std::shared_ptr<const mw::config::Fleet> MakeFleet(bool cut) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/recidivism-bench-XXXXXX";
    std::string d = ::mkdtemp(tmpl);
    mw::shipped::Write(d + "/lib");
    std::filesystem::create_directories(d + "/conf");
    std::FILE* f = std::fopen((d + "/conf/controller.yaml").c_str(), "w");
    std::fputs("updates: \"off\"\ntls: {off: true}\nagent_state: on\n", f);
    std::fclose(f);
    static std::string keep = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(keep, ec);
    });
    return d;
  }();
  mw::config::SetLibraryDir(dir + "/lib");
  mw::agent::config::SetLibraryDir(dir + "/lib");
  auto loaded = mw::config::Load(dir + "/conf");
  if (!loaded) {
    std::fprintf(stderr, "recidivism bench: %s\n", loaded.error().message().c_str());
    std::abort();
  }
  auto f = std::make_shared<mw::config::Fleet>(**loaded);
  f->Agents.clear();
  f->Trials.clear();
  for (int i = 0; i < kMachines; ++i) {
    auto a = std::make_shared<mw::config::Agent>();
    a->Name = Machine(i);
    a->Group = i % 10 == 3 ? "g3/eu" : "g" + std::to_string(i % 10);
    a->Packs.Given = true;
    for (const auto& p : PackSets()[static_cast<size_t>(i % 20)]) a->Packs.Items.push_back({p, "", ""});
    if (cut && i >= kMachines - kCut) a->Fleet.Orders = false;
    a->Lift = "owners";
    f->Agents.push_back(std::move(a));
  }
  f->IndexAgents();
  return f;
}

// The fixture with the machines enrolled and the pass's rows seeded; a link
// and a console over it.
struct World {
  std::string path = bench::SanctionsDB(Shape());
  std::unique_ptr<mw::store::Store> store;
  Time now = Time::Unix(Shape().end);
  std::unique_ptr<mw::transport::Server> link;
  mw::api::Server console;

  World() {
    Seed(path, now);
    auto s = bench::OpenQuiet(path);
    if (!s) std::abort();
    store = std::move(*s);
    Link(MakeFleet(false));
  }
  void Link(std::shared_ptr<const mw::config::Fleet> f) {
    auto v = mw::version::Parse("0.1.0");
    link = mw::transport::Server::New(*store, f, *v, *v, mw::log::Logger());
    link->setNow([this] { return now; });
    console.store = store.get();
    console.agents = link.get();
    console.now = [this] { return now; };
  }

  // Idempotent: the rows of an earlier run are removed first.
  static void Seed(const std::string& path, const Time& now) {
    Raw raw(path);
    const int64_t t = now.Unix();
    raw.Exec("BEGIN IMMEDIATE");
    raw.Exec("DELETE FROM sanctions WHERE agent_id >= 3000000000 AND agent_id < 3100000000");
    raw.Exec("DELETE FROM orders WHERE value LIKE '100.8_.%'");
    raw.Exec("DELETE FROM lifts WHERE value LIKE '100.8_.%'");
    raw.Exec("DELETE FROM audit WHERE target LIKE '100.8_.%' OR action = 'fleet-orders'");
    raw.Exec("DELETE FROM meta WHERE key = 'fleet_orders_follow_sharing'");
    raw.Exec(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(kMachines - 1) +
        ") INSERT OR IGNORE INTO agents (hostname, credential_hash, enrolled_at) SELECT 'm' || i, 'h' || i, 1 FROM k");
    raw.Exec("UPDATE agents SET revoked = 0 WHERE hostname GLOB 'm[0-9]*'");
    auto* ban = raw.Prepare(
        "INSERT INTO sanctions (agent, agent_id, value, ports, rule, threshold, start_at, end_at, enforced, hits, "
        "state, received_at) VALUES (?, ?, ?, '22', ?, '5/10m', ?, ?, 1, 5, 'active', ?)");
    int64_t id = 3'000'000'000;
    // Value v is banned by 4 to 50 of the first 1,000 machines, most by
    // the value's rule, some by the next one, within the last 29 days.
    for (int v = 0; v < kValues; ++v) {
      const int k = 4 + v % 47;
      for (int j = 0; j < k; ++j) {
        const int m = (v * 37 + j * 101) % 1000;
        const std::string& rule = Rules()[static_cast<size_t>((v + (j % 5 == 4 ? 1 : 0)) % Rules().size())];
        const int64_t start = t - (1 + (v * 13 + j) % 29) * kDay;
        Bind(ban, 1, Machine(m));
        Bind(ban, 2, id++);
        Bind(ban, 3, Value(80, v));
        Bind(ban, 4, rule);
        Bind(ban, 5, start);
        Bind(ban, 6, start + kDay);
        Bind(ban, 7, t);
        Raw::Done(ban);
      }
    }
    auto* order = raw.Prepare(
        "INSERT INTO orders (agent, value, seconds, by, reason, report_as, created_at, lines, except_list) "
        "VALUES (?, ?, ?, ?, 'seeded', '', ?, '', ?)");
    auto put = [&](const std::string& agent, const std::string& value, int64_t seconds, const std::string& by,
                   int64_t created, const std::string& except) {
      Bind(order, 1, agent);
      Bind(order, 2, value);
      Bind(order, 3, seconds);
      Bind(order, 4, by);
      Bind(order, 5, created);
      Bind(order, 6, except);
      Raw::Done(order);
    };
    // 100,000 orders in force: 90,000 of values the pass never looks at,
    // 9,500 of machines on its values, 500 fleet-wide ones with exceptions.
    for (int i = 0; i < 90'000; ++i) put(Machine(i % kMachines), Value(81, i), 0, "ops", t - kDay, "");
    for (int i = 0; i < 9'500; ++i) put(Machine(i * 7 % kMachines), Value(80, i % kValues), 30 * kDay, "ops", t - 2 * kDay, "");
    for (int i = 0; i < 500; ++i) put("", Value(80, i * 9 % kValues), 0, "ops", t - kDay, R"(["group:g3","m5"])");
    // The pass's earlier orders, run out: its next ones last `again`.
    for (int i = 0; i < 20'000; ++i) {
      put(Machine(i * 13 % kMachines), Value(80, i % kValues), 30 * kDay, "recidivism", t - 40 * kDay, "");
    }
    auto* lift = raw.Prepare("INSERT INTO lifts (agent, value, by, reason, created_at) VALUES (?, ?, 'ops', '', ?)");
    for (int i = 0; i < 20'000; ++i) {
      Bind(lift, 1, Machine(i * 11 % kMachines));
      Bind(lift, 2, Value(80, i * 7 % kValues));
      Bind(lift, 3, t - (i % 40) * kDay);
      Raw::Done(lift);
    }
    raw.Exec("COMMIT");
    raw.Exec("ANALYZE orders; ANALYZE lifts");
  }
};

inline World& W() {
  static World* w = new World();
  return *w;
}

// Orders written by the pass or the move at now are removed.
inline void ResetPass(World& w) {
  const std::string t = std::to_string(w.now.Unix());
  if (!w.store->db().ExecScript("DELETE FROM orders WHERE created_at = " + t +
                                " AND value LIKE '100.8_.%'; DELETE FROM audit WHERE at = " + t +
                                " AND (target LIKE '100.8_.%' OR action IN ('fleet-orders', 'unban'))")) {
    std::abort();
  }
}

// The raw SQL the pass stands on: the candidates and the ledger's reads,
// each row copied out.
inline double RawReads(const std::string& path, const Time& now) {
  Raw raw(path, false);
  const int64_t t = now.Unix(), within = t - 30 * kDay, again = t - 365 * kDay;
  auto t0 = clock_type::now();
  const std::string counted =
      "start_at >= ?1 AND enforced = 1 AND rule != 'manual' AND rule NOT LIKE 'fleet:%'";
  auto* cand = raw.Prepare(
      "SELECT value, agent, rule, count(*) FROM sanctions INDEXED BY sanctions_value WHERE value IN (SELECT value FROM "
      "sanctions INDEXED BY sanctions_start WHERE " + counted +
      " GROUP BY value HAVING COUNT(*) >= ?2 OR COUNT(DISTINCT agent) >= ?3) AND " + counted +
      " GROUP BY value, agent, rule ORDER BY value, agent, rule");
  Bind(cand, 1, within);
  Bind(cand, 2, int64_t{5});
  Bind(cand, 3, int64_t{4});
  struct row {
    std::string value, agent, rule;
    int64_t n;
  };
  std::vector<row> rows;
  while (sqlite3_step(cand) == SQLITE_ROW) {
    rows.push_back({Raw::Text(cand, 0), Raw::Text(cand, 1), Raw::Text(cand, 2), sqlite3_column_int64(cand, 3)});
  }
  auto* active = raw.Prepare(
      "SELECT id, agent, value, except_list FROM orders WHERE cancelled_at = 0 AND (seconds = 0 OR created_at + "
      "seconds > ?) ORDER BY id");
  Bind(active, 1, t);
  struct order {
    int64_t id;
    std::string agent, value, except;
  };
  std::vector<order> orders;
  while (sqlite3_step(active) == SQLITE_ROW) {
    orders.push_back({sqlite3_column_int64(active, 0), Raw::Text(active, 1), Raw::Text(active, 2), Raw::Text(active, 3)});
  }
  struct latest {
    std::string value, agent;
    int64_t at;
  };
  std::vector<latest> last;
  for (auto [q, since] : {std::pair<const char*, int64_t>{"SELECT value, agent, max(created_at) FROM orders WHERE "
                                                          "by = 'recidivism' AND created_at >= ? GROUP BY value, agent",
                                                          again},
                          std::pair<const char*, int64_t>{"SELECT value, agent, max(created_at) FROM lifts WHERE "
                                                          "created_at >= ? AND by != 'recidivism' GROUP BY value, agent",
                                                          within}}) {
    auto* s = raw.Prepare(q);
    Bind(s, 1, since);
    while (sqlite3_step(s) == SQLITE_ROW) last.push_back({Raw::Text(s, 0), Raw::Text(s, 1), sqlite3_column_int64(s, 2)});
  }
  auto t1 = clock_type::now();
  benchmark::DoNotOptimize(rows.data());
  benchmark::DoNotOptimize(orders.data());
  benchmark::DoNotOptimize(last.data());
  return Seconds(t0, t1);
}

// What a pass wrote, as the sink saw it.
struct written {
  std::vector<std::vector<mw::store::Order>> batches;
  std::vector<std::pair<std::string, std::string>> audits;  // value, detail
  size_t orders = 0;
};

inline mw::api::recidivismSink Keeping(written& out) {
  mw::api::recidivismSink sink;
  sink.orders = [&out](const std::vector<mw::store::Order>& b, const Time&) {
    out.batches.push_back(b);
    out.orders += b.size();
    return mw::store::Store::OrdersWritten{b.size(), {}};
  };
  sink.audit = [&out](const Time&, const std::string& value, const std::string& detail) {
    out.audits.emplace_back(value, detail);
  };
  return sink;
}

inline mw::api::recidivismSink Dropping() {
  mw::api::recidivismSink sink;
  sink.orders = [](const std::vector<mw::store::Order>& b, const Time&) {
    return mw::store::Store::OrdersWritten{b.size(), {}};
  };
  sink.audit = [](const Time&, const std::string&, const std::string&) {};
  return sink;
}

// Whether batch i of a pass is its value's last.
inline bool LastOfValue(const written& w, size_t i) {
  return i + 1 == w.batches.size() || w.batches[i + 1].front().Value != w.batches[i].front().Value;
}

// The same rows through the C API: each batch in one transaction, each
// value's audit entry after its last batch, as the store writes them.
inline double RawWrites(const std::string& path, const written& w, const Time& now) {
  Raw raw(path);
  auto* ins = raw.Prepare(
      "INSERT INTO orders (agent, value, seconds, by, reason, report_as, created_at, lines, except_list) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, '', '')");
  auto* audit = raw.Prepare("INSERT INTO audit (at, who, action, target, detail) VALUES (?, 'recidivism', 'ban', ?, ?)");
  const int64_t t = now.Unix();
  auto t0 = clock_type::now();
  size_t a = 0;
  for (size_t i = 0; i < w.batches.size(); ++i) {
    raw.Exec("BEGIN IMMEDIATE");
    for (const auto& o : w.batches[i]) {
      Bind(ins, 1, o.Agent);
      Bind(ins, 2, o.Value);
      Bind(ins, 3, o.Seconds);
      Bind(ins, 4, o.By);
      Bind(ins, 5, o.Reason);
      Bind(ins, 6, o.ReportAs);
      Bind(ins, 7, t);
      Raw::Done(ins);
    }
    raw.Exec("COMMIT");
    if (LastOfValue(w, i)) {
      Bind(audit, 1, t);
      Bind(audit, 2, w.audits[a].first);
      Bind(audit, 3, w.audits[a].second);
      Raw::Done(audit);
      ++a;
    }
  }
  return Seconds(t0, clock_type::now());
}

inline void BM_RecidivismVsRaw(benchmark::State& state) {
  World& w = W();
  const auto s = mw::api::recidivismSettings(w.link->Fleet()->Controller.Recidivism);
  // The link's pack-set maps are made once and kept, as in service.
  if (!w.console.recidivismPlan(s, w.now)) std::abort();
  double raw = 0, reads = 0, stored = 0, rawWritten = 0, lock = 0;
  size_t orders = 0, values = 0;
  for (auto _ : state) {
    ResetPass(w);
    raw += RawReads(w.path, w.now);
    auto t0 = clock_type::now();
    auto r = w.console.recidivismPass(w.now, Dropping());
    reads += Seconds(t0, clock_type::now());
    if (!r.err) std::abort();
    written out;
    (void)w.console.recidivismPass(w.now, Keeping(out));
    orders = out.orders;
    values = out.audits.size();
    // The store's writes of those rows, then raw inserts of the same.
    size_t a = 0;
    auto t1 = clock_type::now();
    for (size_t i = 0; i < out.batches.size(); ++i) {
      auto b0 = clock_type::now();
      auto wr = w.store->AddOrders(out.batches[i], w.now);
      lock = std::max(lock, Seconds(b0, clock_type::now()));
      if (!wr.err) std::abort();
      if (LastOfValue(out, i)) {
        (void)w.store->Audit(w.now, "recidivism", "ban", out.audits[a].first, out.audits[a].second);
        ++a;
      }
    }
    stored += Seconds(t1, clock_type::now());
    ResetPass(w);
    rawWritten += RawWrites(w.path, out, w.now);
    ResetPass(w);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["raw_reads_ms"] = raw * 1000 / n;
  state.counters["pass_reads_ms"] = reads * 1000 / n;
  state.counters["reads_vs_raw"] = reads / raw;
  state.counters["store_writes_ms"] = stored * 1000 / n;
  state.counters["raw_writes_ms"] = rawWritten * 1000 / n;
  state.counters["writes_vs_raw"] = stored / rawWritten;
  state.counters["orders"] = static_cast<double>(orders);
  state.counters["values"] = static_cast<double>(values);
  state.counters["lock_ms"] = lock * 1000;
}
BENCHMARK(BM_RecidivismVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The resident memory a pass without writes adds over the first n machines,
// in a child with a store and link of its own.
inline long PassGrowthKiB(int n) {
  World& w = W();
  return bench::ChildGrowthKiB([&w, n]() -> std::function<bool()> {
    auto s = bench::OpenQuiet(w.path);
    if (!s) std::abort();
    static std::unique_ptr<mw::store::Store> store;
    static std::unique_ptr<mw::transport::Server> link;
    static mw::api::Server console;
    static std::vector<mw::store::Agent> agents;
    store = std::move(*s);
    auto v = mw::version::Parse("0.1.0");
    link = mw::transport::Server::New(*store, w.link->Fleet(), *v, *v, mw::log::Logger());
    const Time now = w.now;
    link->setNow([now] { return now; });
    console.store = store.get();
    console.agents = link.get();
    console.now = [now] { return now; };
    auto all = store->Agents();
    if (!all) std::abort();
    for (const auto& a : *all) {
      if (a.Hostname.starts_with("m") && std::atoi(a.Hostname.c_str() + 1) < n) agents.push_back(a);
    }
    // The link's maps, made once in service, are not the pass's.
    const auto st = mw::api::recidivismSettings(link->Fleet()->Controller.Recidivism);
    for (int i = 0; i < 20; ++i) (void)link->packSharingFor(link->Fleet(), Machine(i), now);
    return [st, now] {
      auto plan = console.recidivismPlan(st, now, &agents);
      if (!plan) return false;
      auto book = console.ledger(st, now);
      if (!book) return false;
      auto r = console.recidivismWalk(*plan, *book, st, now, Dropping());
      return static_cast<bool>(r.err);
    };
  });
}

inline void BM_RecidivismMemory(benchmark::State& state) {
  long big = 0, small = 0;
  for (auto _ : state) {
    big = PassGrowthKiB(kMachines);
    small = PassGrowthKiB(1000);
  }
  state.counters["grown_kib_10k"] = static_cast<double>(big);
  state.counters["grown_kib_1k"] = static_cast<double>(small);
  state.counters["ratio"] = static_cast<double>(big) / static_cast<double>(small);
}
BENCHMARK(BM_RecidivismMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The move's own rows: 1,000 fleet-wide orders of the pass (900 of values
// no machine counts, 100 of counted ones) with 20 machines holding each
// one's copy, and 100 hand-given ones; the world's fleet with 200 machines
// cut.
struct Move {
  World& w = W();
  std::vector<int64_t> fleetIDs;
  Move() {
    Raw raw(w.path);
    const int64_t t = w.now.Unix();
    raw.Exec("BEGIN IMMEDIATE");
    raw.Exec("DELETE FROM sanctions WHERE agent_id >= 3050000000 AND agent_id < 3100000000");
    raw.Exec("DELETE FROM orders WHERE value LIKE '100.82.%' OR value LIKE '100.83.%' OR (by = 'recidivism' AND "
             "agent = '' AND reason = 'moved')");
    auto* order = raw.Prepare(
        "INSERT INTO orders (agent, value, seconds, by, reason, report_as, created_at, lines, except_list) "
        "VALUES ('', ?, ?, ?, 'moved', '', ?, ?, ?)");
    auto* ban = raw.Prepare(
        "INSERT INTO sanctions (agent, agent_id, value, ports, rule, threshold, start_at, end_at, enforced, hits, "
        "state, received_at) VALUES (?, ?, ?, '22', 'fleet:recidivism', '', ?, ?, 1, 0, 'active', ?)");
    int64_t id = 3'050'000'000;
    for (int i = 0; i < kFleetOrders; ++i) {
      const std::string value = i < 900 ? Value(82, i) : Value(80, (i - 900) * 41 % kValues);
      Bind(order, 1, value);
      Bind(order, 2, 30 * kDay);
      Bind(order, 3, std::string("recidivism"));
      Bind(order, 4, t - 10 * kDay);
      Bind(order, 5, std::string());
      Bind(order, 6, std::string());
      Raw::Done(order);
      fleetIDs.push_back(sqlite3_last_insert_rowid(raw.db()));
      for (int j = 0; j < 20; ++j) {
        Bind(ban, 1, Machine((i * 97 + j * 499) % kMachines));
        Bind(ban, 2, id++);
        Bind(ban, 3, value);
        Bind(ban, 4, t - 10 * kDay);
        Bind(ban, 5, t + 20 * kDay);
        Bind(ban, 6, t);
        Raw::Done(ban);
      }
    }
    for (int i = 0; i < kHandGiven; ++i) {
      Bind(order, 1, Value(83, i));
      Bind(order, 2, int64_t{i % 2 ? 0 : 7 * kDay});
      Bind(order, 3, std::string("ops"));
      Bind(order, 4, t - kDay);
      Bind(order, 5, std::string(R"([{"At":"2026-01-02T03:04:05Z","Raw":"Failed password","Fields":null}])"));
      Bind(order, 6, std::string(i % 3 ? "" : R"(["group:g1"])"));
      Raw::Done(order);
    }
    raw.Exec("COMMIT");
    w.Link(MakeFleet(true));
  }
  ~Move() {
    Raw raw(w.path);
    raw.Exec("DELETE FROM sanctions WHERE agent_id >= 3050000000 AND agent_id < 3100000000");
    raw.Exec("DELETE FROM orders WHERE value LIKE '100.82.%' OR value LIKE '100.83.%' OR reason = 'moved'");
    raw.Exec("DELETE FROM meta WHERE key = 'fleet_orders_follow_sharing'");
    w.Link(MakeFleet(false));
  }
  void Reset() {
    Raw raw(w.path);
    const std::string t = std::to_string(w.now.Unix());
    raw.Exec("DELETE FROM meta WHERE key = 'fleet_orders_follow_sharing'");
    raw.Exec("DELETE FROM orders WHERE created_at = " + t);
    raw.Exec("DELETE FROM lifts WHERE created_at = " + t + " AND by = 'recidivism'");
    raw.Exec("DELETE FROM audit WHERE at = " + t + " AND who IN ('moatwarden', 'recidivism')");
    raw.Exec("UPDATE orders SET cancelled_at = 0 WHERE reason = 'moved'");
  }
};

// The move's reads and the rows it wrote, through the C API: what the
// move wrote is read back and undone first (not timed); then the same
// queries, the orders in transactions of 500, the lifts in transactions of
// at most 5,000 with their audit rows, the withdrawal, the audit entry and
// the mark.
inline double RawMove(Move& mv) {
  World& w = mv.w;
  const int64_t t = w.now.Unix();
  struct row {
    std::string agent, value, by, reason, lines;
    int64_t seconds;
  };
  std::vector<row> orders;
  std::vector<std::pair<std::string, std::string>> lifts;
  std::vector<int64_t> cancelled;
  {
    Raw rd(w.path, false);
    auto* o = rd.Prepare("SELECT agent, value, by, reason, lines, seconds FROM orders WHERE created_at = ? ORDER BY id");
    Bind(o, 1, t);
    while (sqlite3_step(o) == SQLITE_ROW) {
      orders.push_back({Raw::Text(o, 0), Raw::Text(o, 1), Raw::Text(o, 2), Raw::Text(o, 3), Raw::Text(o, 4),
                        sqlite3_column_int64(o, 5)});
    }
    auto* l = rd.Prepare("SELECT agent, value FROM lifts WHERE created_at = ? AND by = 'recidivism' ORDER BY id");
    Bind(l, 1, t);
    while (sqlite3_step(l) == SQLITE_ROW) lifts.emplace_back(Raw::Text(l, 0), Raw::Text(l, 1));
    auto* c = rd.Prepare("SELECT id FROM orders WHERE cancelled_at = ?");
    Bind(c, 1, t);
    while (sqlite3_step(c) == SQLITE_ROW) cancelled.push_back(sqlite3_column_int64(c, 0));
  }
  mv.Reset();
  Raw raw(w.path);
  auto t0 = clock_type::now();
  auto* meta = raw.Prepare("SELECT value FROM meta WHERE key = 'fleet_orders_follow_sharing'");
  while (sqlite3_step(meta) == SQLITE_ROW) {
  }
  auto* agents = raw.Prepare(
      "SELECT hostname, enrolled_at, enrolled_from, last_seen, last_addr, agent_version, min_controller, "
      "config_revision, enforcement, sanctions_cursor, revoked, clock_skew FROM agents ORDER BY hostname");
  std::vector<std::string> hosts;
  while (sqlite3_step(agents) == SQLITE_ROW) hosts.push_back(Raw::Text(agents, 0));
  auto* fleet = raw.Prepare(
      "SELECT id, agent, value, seconds, by, reason, report_as, created_at, lines, except_list FROM orders WHERE agent "
      "= '' AND cancelled_at = 0 AND (seconds = 0 OR created_at + seconds > ?) ORDER BY id");
  Bind(fleet, 1, t);
  struct fleetRow {
    std::string value, by, lines, except;
    int64_t created;
  };
  std::vector<fleetRow> fleetOrders;
  while (sqlite3_step(fleet) == SQLITE_ROW) {
    fleetOrders.push_back({Raw::Text(fleet, 2), Raw::Text(fleet, 4), Raw::Text(fleet, 8), Raw::Text(fleet, 9),
                           sqlite3_column_int64(fleet, 7)});
  }
  (void)RawReads(w.path, w.now);  // the plan's and the ledger's
  auto* rules = raw.Prepare(
      "SELECT agent, rule FROM sanctions INDEXED BY sanctions_value WHERE value = ? AND state = 'active' AND end_at > "
      "? ORDER BY agent, end_at DESC, id DESC");
  auto* lifted = raw.Prepare("SELECT DISTINCT agent FROM lifts WHERE value = ? AND created_at > ? ORDER BY agent");
  size_t seen = 0;
  for (const auto& f : fleetOrders) {
    const bool pass = f.by == "recidivism";
    auto* q = pass ? rules : lifted;
    Bind(q, 1, f.value);
    Bind(q, 2, pass ? t : f.created);
    while (sqlite3_step(q) == SQLITE_ROW) seen += Raw::Text(q, 0).size();
    sqlite3_reset(q);
  }
  benchmark::DoNotOptimize(seen);
  auto* ins = raw.Prepare(
      "INSERT INTO orders (agent, value, seconds, by, reason, report_as, created_at, lines, except_list) "
      "VALUES (?, ?, ?, ?, ?, '', ?, ?, '')");
  for (size_t from = 0; from < orders.size(); from += 500) {
    raw.Exec("BEGIN IMMEDIATE");
    for (size_t i = from; i < std::min(orders.size(), from + 500); ++i) {
      Bind(ins, 1, orders[i].agent);
      Bind(ins, 2, orders[i].value);
      Bind(ins, 3, orders[i].seconds);
      Bind(ins, 4, orders[i].by);
      Bind(ins, 5, orders[i].reason);
      Bind(ins, 6, t);
      Bind(ins, 7, orders[i].lines);
      Raw::Done(ins);
    }
    raw.Exec("COMMIT");
  }
  auto* lift = raw.Prepare(
      "INSERT INTO lifts (agent, value, by, reason, created_at, withdraw) VALUES (?, ?, 'recidivism', 'r', ?, 0)");
  auto* audit =
      raw.Prepare("INSERT INTO audit (at, who, action, target, detail) VALUES (?, 'recidivism', 'unban', ?, 'r')");
  for (size_t from = 0; from < lifts.size(); from += 5000) {
    raw.Exec("BEGIN IMMEDIATE");
    const size_t to = std::min(lifts.size(), from + 5000);
    for (size_t i = from; i < to; ++i) {
      Bind(lift, 1, lifts[i].first);
      Bind(lift, 2, lifts[i].second);
      Bind(lift, 3, t);
      Raw::Done(lift);
    }
    Bind(audit, 1, t);
    Bind(audit, 2, std::to_string(to - from) + " lifts");
    Raw::Done(audit);
    raw.Exec("COMMIT");
  }
  auto* cancel = raw.Prepare("UPDATE orders SET cancelled_at = ? WHERE id = ? AND cancelled_at = 0");
  raw.Exec("BEGIN IMMEDIATE");
  for (int64_t id : cancelled) {
    Bind(cancel, 1, t);
    Bind(cancel, 2, id);
    Raw::Done(cancel);
  }
  raw.Exec("COMMIT");
  raw.Exec("INSERT INTO audit (at, who, action, target, detail) VALUES (" + std::to_string(t) +
           ", 'moatwarden', 'fleet-orders', 'follow the sharing', 'raw')");
  raw.Exec(
      "INSERT INTO meta (key, value) VALUES ('fleet_orders_follow_sharing', 'raw') ON CONFLICT (key) DO UPDATE "
      "SET value = excluded.value");
  return Seconds(t0, clock_type::now());
}

inline void BM_FollowTheSharingVsRaw(benchmark::State& state) {
  Move mv;
  World& w = mv.w;
  double moved = 0, raw = 0;
  int64_t orders = 0, lifts = 0;
  for (auto _ : state) {
    mv.Reset();
    auto t0 = clock_type::now();
    auto st = w.console.FollowTheSharing(w.now);
    moved += Seconds(t0, clock_type::now());
    if (!st) {
      std::fprintf(stderr, "recidivism bench: %s\n", st.error().message().c_str());
      std::abort();
    }
    (void)w.store->db().QueryRow("SELECT count(*) FROM orders WHERE created_at = ?", {w.now.Unix()}, orders);
    (void)w.store->db().QueryRow("SELECT count(*) FROM lifts WHERE created_at = ? AND by = 'recidivism'",
                                 {w.now.Unix()}, lifts);
    raw += RawMove(mv);
  }
  mv.Reset();
  const double n = static_cast<double>(state.iterations());
  state.counters["move_ms"] = moved * 1000 / n;
  state.counters["raw_ms"] = raw * 1000 / n;
  state.counters["vs_raw"] = moved / raw;
  state.counters["orders"] = static_cast<double>(orders);
  state.counters["lifts"] = static_cast<double>(lifts);
}
BENCHMARK(BM_FollowTheSharingVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Batches of 500 new sanctions of one machine; the mean seconds per batch
// and the slowest batch.
inline std::pair<double, double> Ingest(mw::store::Store& store, int64_t& next, const Time& now, int batches = 20) {
  double spent = 0, slowest = 0;
  for (int b = 0; b < batches; ++b) {
    std::vector<mw::store::Sanction> batch;
    for (int n = 0; n < 500; ++n, ++next) {
      mw::store::Sanction x;
      x.AgentID = static_cast<uint64_t>(3'100'000'000 + next);
      x.Value = "100.90." + std::to_string((next >> 8) & 255) + "." + std::to_string(next & 255) + "/32";
      x.Ports = {22};
      x.Rule = "sshd-bruteforce";
      x.Threshold = "5/10m";
      x.Start = now.Add(-std::chrono::seconds(30));
      x.End = now.Add(std::chrono::hours(1));
      x.Enforced = true;
      x.Hits = 5;
      for (int e = 0; e < 5; ++e) {
        x.Evidence.push_back({x.Start, "Failed password for root from " + x.Value, {{"user", "root"}}});
      }
      batch.push_back(std::move(x));
    }
    auto t0 = clock_type::now();
    if (!store.Record("m1", batch, now)) std::abort();
    const double took = Seconds(t0, clock_type::now());
    spent += took;
    slowest = std::max(slowest, took);
  }
  return {spent / batches, slowest};
}

// Batches of the ingest-alone baseline, run before and after the work: a
// short one swings with whatever else the machine does.
constexpr int kAloneBatches = 200;

// Ingest while work runs (at least one round), against ingest alone before
// and after it.
inline void Beside(benchmark::State& state, const std::string& name, const std::function<void()>& work) {
  World& w = W();
  static int64_t next = 0;
  auto [before, beforePeak] = Ingest(*w.store, next, w.now, kAloneBatches);
  std::atomic<bool> done{false};
  const auto began = clock_type::now();
  std::thread t([&] {
    work();
    done = true;
  });
  double beside = 0, peak = 0;
  int rounds = 0;
  do {
    auto [mean, slowest] = Ingest(*w.store, next, w.now);
    beside += mean;
    peak = std::max(peak, slowest);
    ++rounds;
  } while (!done.load());
  t.join();
  const double took = Seconds(began, clock_type::now());
  beside /= rounds;
  auto [after, afterPeak] = Ingest(*w.store, next, w.now, kAloneBatches);
  const double alone = (before + after) / 2;
  state.counters[name + "_alone_before_ms"] = before * 1000;
  state.counters[name + "_alone_after_ms"] = after * 1000;
  state.counters[name + "_beside_ms"] = beside * 1000;
  state.counters[name + "_vs_alone"] = alone / beside;
  state.counters[name + "_rounds"] = rounds;
  state.counters[name + "_work_s"] = took;
  state.counters[name + "_slowest_batch_ms"] = peak * 1000;
  state.counters[name + "_slowest_alone_ms"] = std::max(beforePeak, afterPeak) * 1000;
}

inline void BM_IngestBesideRecidivism(benchmark::State& state) {
  World& w = W();
  for (auto _ : state) {
    ResetPass(w);
    Beside(state, "pass", [&] {
      auto r = w.console.Recidivism(w.now);
      if (!r.err) std::abort();
    });
    ResetPass(w);
    Move mv;
    mv.Reset();
    Beside(state, "move", [&] {
      if (!w.console.FollowTheSharing(w.now)) std::abort();
    });
    mv.Reset();
  }
  (void)w.store->db().ExecScript("DELETE FROM sanctions WHERE agent_id >= 3100000000 AND agent_id < 3200000000");
}
BENCHMARK(BM_IngestBesideRecidivism)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace recidivism_bench
