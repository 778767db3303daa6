// The console's sanction queries on a large database, each beside a plain
// SQLite query (C API, prepared once) for the same rows in the same run.
// MOAT_BENCH_SANCTIONS sets the number of sanctions (default 10 million).
// Runs under the service's heap settings (see service_heap.h).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "http/mux.h"
#include "http/server.h"
#include "json/writer.h"
#include "memory_probe.h"
#include "moatwarden/v1/agent.pb.h"
#include "net/url.h"
#include "sanctions_fixture.h"
#include "service_heap.h"
#include "store/memory.h"
#include "store/store.h"
#include "transport/post_testing.h"
#include "transport/server.h"

namespace {

using mw::store::ListFilter;
using mw::timeutil::Time;

bench::SanctionsShape Shape() {
  bench::SanctionsShape s;
  if (const char* n = getenv("MOAT_BENCH_SANCTIONS")) {
    s.sanctions = std::atoll(n);
    s.with_fields = std::min<int64_t>(s.with_fields, s.sanctions / 10);
  }
  return s;
}

// The statements that read the sanctions table, counted while a benchmark
// asks for it: every connection the process opens reports each statement it
// starts (its triggers' statements too, marked "--").
std::atomic<bool> g_counting{false};
std::atomic<int64_t> g_selection_reads{0}, g_sample_reads{0};

int CountStatement(unsigned, void*, void* p, void* x) {
  if (!g_counting) return 0;
  const char* q = static_cast<const char*>(x);
  if (q == nullptr || std::strncmp(q, "--", 2) == 0) return 0;
  q = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
  if (q == nullptr || std::strstr(q, "FROM sanctions") == nullptr) return 0;
  if (std::strstr(q, "sanctions.id % ?") != nullptr) {
    ++g_sample_reads;
  } else {
    ++g_selection_reads;
  }
  return 0;
}

int TraceEach(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, CountStatement, nullptr);
  return SQLITE_OK;
}

struct Env {
  bench::SanctionsShape shape = Shape();
  std::string path = bench::SanctionsDB(shape);
  std::unique_ptr<mw::store::Store> store;
  sqlite3* raw = nullptr;
  Time now = Time::Unix(shape.end);
  Env() {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&TraceEach));
    auto s = bench::OpenQuiet(path);
    if (!s) std::abort();
    store = std::move(*s);
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The page cache of the store's own readers (no memory budget set).
    std::string pragmas = "PRAGMA temp_store=FILE; PRAGMA cache_size=-" +
                          std::to_string(mw::store::cacheSizesFor(0).cache_kib);
    sqlite3_exec(raw, pragmas.c_str(), nullptr, nullptr, nullptr);
  }
};

Env& E() {
  static Env env;
  return env;
}

void Memory(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["maxrss_mb"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The process's CPU time (every thread's, user and system), minor faults and
// context switches over a piece of work: where a download's wall time goes
// beside its baseline's, and whether a slow run ran slowly or waited.
class Usage {
 public:
  Usage() { getrusage(RUSAGE_SELF, &at_); }
  void Count(benchmark::State& state) const {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    state.counters["cpu_s"] = sec(u.ru_utime) - sec(at_.ru_utime) + sec(u.ru_stime) - sec(at_.ru_stime);
    state.counters["sys_s"] = sec(u.ru_stime) - sec(at_.ru_stime);
    state.counters["minflt"] = static_cast<double>(u.ru_minflt - at_.ru_minflt);
    state.counters["vcsw"] = static_cast<double>(u.ru_nvcsw - at_.ru_nvcsw);
    state.counters["ivcsw"] = static_cast<double>(u.ru_nivcsw - at_.ru_nivcsw);
  }

 private:
  rusage at_{};
};

// Steps a plain query to its end, binding the texts and integers given, and
// reads each column in its own type. Statements are prepared once per text
// and reused, as the store's own are.
int64_t Plain(const std::string& q, const std::vector<std::variant<int64_t, std::string>>& args = {}) {
  static std::map<std::string, sqlite3_stmt*> prepared;
  sqlite3_stmt*& st = prepared[q];
  if (st == nullptr && sqlite3_prepare_v3(E().raw, q.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", q.c_str(), sqlite3_errmsg(E().raw));
    std::abort();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto* n = std::get_if<int64_t>(&args[i])) {
      sqlite3_bind_int64(st, i + 1, *n);
    } else {
      const std::string& t = std::get<std::string>(args[i]);
      sqlite3_bind_text(st, i + 1, t.data(), t.size(), SQLITE_TRANSIENT);
    }
  }
  int64_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
        benchmark::DoNotOptimize(sqlite3_column_int64(st, c));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_text(st, c));
        benchmark::DoNotOptimize(sqlite3_column_bytes(st, c));
      }
    }
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return rows;
}

const std::string kCols =
    "id, agent, agent_id, value, ports, rule, threshold, start_at, end_at, enforced, hits, "
    "last_hit, state, report_state, report_at, received_at, country, asn, as_name, "
    "report_score, report_by, city, lifted_by, lift_reason, need, prior";
// What the store leaves out by default: fleet copies and list blocks.
const std::string kDefault =
    "rule NOT LIKE 'fleet:%' AND (rule != 'manual' OR NOT EXISTS (SELECT 1 FROM list_orders lo "
    "WHERE lo.value = sanctions.value))";

enum Page { kAll, kMachine, kAS, kDay, kCountry, kText, kRule };

ListFilter PageFilter(int which) {
  ListFilter f;
  f.Limit = 100;
  if (which == kMachine) f.Agent = "m17";
  if (which == kAS) f.ASN = 64517;
  if (which == kDay) f.Since = E().now.Add(-24 * mw::timeutil::kHour);
  if (which == kCountry) f.Country = "FR";
  if (which == kText) f.Query = "ssh";
  if (which == kRule) f.Rules = {"dovecot"};
  return f;
}

void BM_ListPage(benchmark::State& state) {
  ListFilter f = PageFilter(state.range(0));
  for (auto _ : state) {
    auto rows = E().store->ListSanctions(f, E().now);
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  Memory(state);
}

void BM_ListPagePlain(benchmark::State& state) {
  int which = state.range(0);
  std::string where = kDefault;
  std::vector<std::variant<int64_t, std::string>> args;
  std::string from = "sanctions";
  if (which == kMachine) where += " AND agent = ?", args.emplace_back(std::string("m17"));
  if (which == kAS) where += " AND asn = ?", args.emplace_back(int64_t{64517});
  if (which == kDay) {
    where += " AND start_at >= ?", args.emplace_back(E().shape.end - 86400);
    from = "sanctions INDEXED BY sanctions_start";
  }
  if (which == kCountry) where += " AND country = ?", args.emplace_back(std::string("FR"));
  if (which == kRule) where += " AND rule = ?", args.emplace_back(std::string("dovecot"));
  if (which == kText) {
    where +=
        " AND (value LIKE 'ssh%' OR rule LIKE '%ssh%' OR agent LIKE '%ssh%' OR as_name LIKE "
        "'%ssh%' OR city LIKE '%ssh%' OR EXISTS (SELECT 1 FROM evidence_fields tf WHERE "
        "tf.sanction_id = sanctions.id AND tf.name = 'target' AND tf.value LIKE '%ssh%') OR "
        "EXISTS (SELECT 1 FROM evidence ev WHERE ev.sanction_id = sanctions.id AND ev.raw LIKE "
        "'%ssh%'))";
  }
  std::string q = "SELECT " + kCols + " FROM " + from + " WHERE " + where +
                  " ORDER BY start_at DESC, id DESC LIMIT 100";
  for (auto _ : state) benchmark::DoNotOptimize(Plain(q, args));
  Memory(state);
}

// Each iteration a new 8-second slot: always a miss.
void BM_CountMiss(benchmark::State& state) {
  ListFilter f = PageFilter(state.range(0));
  static int64_t i = 0;  // on across repetitions: each call a miss
  for (auto _ : state) {
    auto n = E().store->CountSanctions(f, E().now.Add(8 * (++i) * mw::timeutil::kSecond));
    if (!n) state.SkipWithError(n.error().message().c_str());
    benchmark::DoNotOptimize(n);
  }
  Memory(state);
}

void BM_CountPlain(benchmark::State& state) {
  int which = state.range(0);
  std::string where = kDefault;
  std::vector<std::variant<int64_t, std::string>> args;
  if (which == kMachine) where += " AND agent = ?", args.emplace_back(std::string("m17"));
  if (which == kAS) where += " AND asn = ?", args.emplace_back(int64_t{64517});
  if (which == kDay) where += " AND start_at >= ?", args.emplace_back(E().shape.end - 86400);
  if (which == kCountry) where += " AND country = ?", args.emplace_back(std::string("FR"));
  std::string q = "SELECT count(*) FROM sanctions WHERE " + where;
  benchmark::DoNotOptimize(Plain(q, args));  // warm-up, untimed
  for (auto _ : state) benchmark::DoNotOptimize(Plain(q, args));
  Memory(state);
}

void BM_Facets(benchmark::State& state) {
  ListFilter f = PageFilter(state.range(0));
  auto once = [&] {
    auto l = E().store->Facets(f, E().now, 50);
    if (!l) return state.SkipWithError(l.error().message().c_str());
    benchmark::DoNotOptimize(l);
  };
  once();  // warm-up, untimed
  for (auto _ : state) once();
  Memory(state);
}

void BM_FacetsPlain(benchmark::State& state) {
  int which = state.range(0);
  std::string where = kDefault;
  std::vector<std::variant<int64_t, std::string>> args;
  if (which == kAS) where += " AND asn = ?", args.emplace_back(int64_t{64517});
  if (which == kDay) where += " AND start_at >= ?", args.emplace_back(E().shape.end - 86400);
  auto once = [&] {
    Plain("SELECT country, count(*) n FROM sanctions WHERE " + where +
              " AND country != '' GROUP BY +country ORDER BY n DESC, 1 LIMIT 50",
          args);
    Plain("SELECT asn, max(as_name), count(*) n FROM sanctions WHERE " + where +
              " AND asn != 0 GROUP BY +asn ORDER BY n DESC, asn LIMIT 50",
          args);
  };
  once();  // warm-up, untimed
  for (auto _ : state) once();
  Memory(state);
}

struct Window {
  int64_t span, step;
};
const Window kWindows[] = {{86400, 300}, {30 * 86400, 3600}};

void BM_Series(benchmark::State& state) {
  Window w = kWindows[state.range(0)];
  Time since = E().now.Add(-w.span * mw::timeutil::kSecond);
  auto once = [&] {
    auto s = E().store->Series(ListFilter{}, since, w.step * mw::timeutil::kSecond, E().now);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  };
  once();  // warm-up, untimed
  for (auto _ : state) once();
  Memory(state);
}

void BM_SeriesPlain(benchmark::State& state) {
  Window w = kWindows[state.range(0)];
  int64_t since = E().shape.end - w.span;
  std::string from = w.span <= 48 * 3600 ? "sanctions INDEXED BY sanctions_start" : "sanctions";
  std::string q = "SELECT (start_at - ?) / ? b, sum(enforced), sum(1 - enforced), sum(enforced = 1 "
                  "AND state = 'active' AND end_at > ?) FROM " + from + " WHERE " + kDefault +
                  " AND start_at >= ? GROUP BY b ORDER BY b";
  benchmark::DoNotOptimize(Plain(q, {since, w.step, E().shape.end, since}));  // warm-up, untimed
  for (auto _ : state) benchmark::DoNotOptimize(Plain(q, {since, w.step, E().shape.end, since}));
  Memory(state);
}

// Narrowed to the fleet's machines by name so that the database answers;
// the end moves on 31 s per iteration, past the memo's freshness.
void BM_InForce(benchmark::State& state) {
  Window w = kWindows[state.range(0)];
  ListFilter f;
  f.Copies = "exclude";  // not plain: counted from sanctions
  int64_t i = 0;
  for (auto _ : state) {
    Time end = E().now.Add(31 * (++i) * mw::timeutil::kSecond);
    auto s = E().store->InForceSeries(f, end.Add(-w.span * mw::timeutil::kSecond),
                                      w.step * mw::timeutil::kSecond, end);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  Memory(state);
}

void BM_InForcePlain(benchmark::State& state) {
  Window w = kWindows[state.range(0)];
  int64_t since = E().shape.end - w.span;
  std::string q = "SELECT min(start_at), max(end_at) FROM sanctions WHERE enforced = 1 AND state "
                  "!= 'lifted' AND end_at > ? AND " + kDefault + " GROUP BY +value";
  for (auto _ : state) benchmark::DoNotOptimize(Plain(q, {since}));
  Memory(state);
}

// The newest with_fields sanctions, with their targets.
ListFilter NewestFilter() {
  ListFilter f;
  f.Copies = "include", f.ListBlocks = "include";
  f.Since = Time::Unix(bench::StartOf(E().shape, E().shape.sanctions - E().shape.with_fields + 1));
  return f;
}

void BM_Export(benchmark::State& state) {
  ListFilter f = NewestFilter();
  bool ingest = state.range(0) == 1;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::string wal = E().path + "-wal";
    std::error_code ec;
    auto wal_before = std::filesystem::file_size(wal, ec);
    std::thread writer;
    if (ingest) {
      writer = std::thread([&] {
        int64_t id = E().shape.sanctions + 1'000'000'000;
        while (!stop) {
          auto tx = E().store->beginWrite();
          if (!tx) return;
          for (int k = 0; k < 500; ++k, ++id) {
            (void)tx->Exec(
                "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, "
                "enforced, received_at) VALUES (?, 'ingest', ?, '10.250.0.1', 'sshd', ?, ?, 1, ?)",
                {id, id, E().shape.end, E().shape.end + 600, E().shape.end});
          }
          (void)tx->Commit();
        }
      });
    }
    int64_t n = 0, targets = 0;
    auto s = E().store->ExportSanctions(f, E().now, 0, false, false, [&](mw::store::Sanction x) -> mw::Status {
      ++n;
      targets += static_cast<int64_t>(x.Targets.size());
      return {};
    });
    stop = true;
    if (writer.joinable()) writer.join();
    if (!s) state.SkipWithError(s.error().message().c_str());
    state.counters["rows"] = static_cast<double>(n);
    state.counters["targets"] = static_cast<double>(targets);
    auto wal_after = std::filesystem::file_size(wal, ec);
    state.counters["wal_growth_mb"] = (static_cast<double>(wal_after) - static_cast<double>(wal_before)) / 1e6;
  }
  if (ingest) {
    (void)E().store->db().Exec("DELETE FROM sanctions WHERE agent = 'ingest'");
  }
  Memory(state);
}

void BM_ExportPlain(benchmark::State& state) {
  int64_t since = NewestFilter().Since.Unix();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(E().raw,
                       ("SELECT " + kCols + " FROM sanctions WHERE start_at >= ? ORDER BY start_at, id").c_str(),
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, since);
    sqlite3_stmt* t = nullptr;
    std::string in = "SELECT DISTINCT sanction_id, value FROM evidence_fields WHERE name = 'target' AND sanction_id IN (";
    for (int i = 0; i < 500; ++i) in += i ? ",?" : "?";
    sqlite3_prepare_v2(E().raw, (in + ") ORDER BY sanction_id, value").c_str(), -1, &t, nullptr);
    std::vector<int64_t> ids;
    int64_t n = 0, targets = 0;
    auto flush = [&] {
      for (size_t i = 0; i < 500; ++i) sqlite3_bind_int64(t, i + 1, i < ids.size() ? ids[i] : -1);
      while (sqlite3_step(t) == SQLITE_ROW) ++targets, benchmark::DoNotOptimize(sqlite3_column_text(t, 1));
      sqlite3_reset(t);
      ids.clear();
    };
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++n;
      for (int c = 0; c < 26; ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ids.push_back(sqlite3_column_int64(st, 0));
      if (ids.size() == 500) flush();
    }
    if (!ids.empty()) flush();
    sqlite3_finalize(st);
    sqlite3_finalize(t);
    state.counters["rows"] = static_cast<double>(n);
    state.counters["targets"] = static_cast<double>(targets);
  }
  Memory(state);
}

// The whole-selection readers, reported without a target.
void BM_Whole(benchmark::State& state) {
  ListFilter f;
  int which = state.range(0);
  for (auto _ : state) {
    bool ok = true;
    switch (which) {
      case 0: ok = bool(E().store->FieldFacets(f, "user", E().now, 50)); break;
      case 1: ok = bool(E().store->ExportCounts(f, E().now)); break;
      case 2: ok = bool(E().store->Tally(f, 10, E().now)); break;
      case 3: ok = bool(E().store->DistinctValues(f, E().now)); break;
      case 4: ok = bool(E().store->CityFacets(f, E().now, 50)); break;
      case 5: ok = bool(E().store->AgentFacets(f, E().now, 50)); break;
      case 6: ok = bool(E().store->RuleFacets(f, E().now, 50)); break;
    }
    if (!ok) state.SkipWithError("failed");
  }
  Memory(state);
}

// ---- the handlers beside the store calls they make ----

// A console over the fixture's store, called as an admin; answers are
// written to memory and dropped.
struct Console {
  mw::api::Server srv;
  mw::api::principal admin{"bench", "admin", false, std::nullopt};
  Console() {
    srv.store = E().store.get();
    srv.now = [] { return E().now; };
  }
  void call(void (mw::api::Server::*h)(mw::http::ResponseWriter&, mw::http::Request&, const mw::api::principal&),
            const std::string& target, benchmark::State& state) {
    auto r = mw::http::NewRequest("GET", target);
    mw::http::ResponseWriter w;
    (srv.*h)(w, *r, admin);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    benchmark::DoNotOptimize(w.body().data());
  }
};

Console& C() {
  static Console c;
  return c;
}

// The list page with its count already remembered (a poll within the slot):
// both sides make one call before the timing starts.
void BM_HandlerList(benchmark::State& state) {
  C().call(&mw::api::Server::handleSanctions, "/v1/sanctions?limit=100", state);
  for (auto _ : state) C().call(&mw::api::Server::handleSanctions, "/v1/sanctions?limit=100", state);
}
void BM_StoreList(benchmark::State& state) {
  ListFilter f;
  f.Limit = 100;
  (void)E().store->CountSanctions(f, E().now);
  for (auto _ : state) {
    auto page = E().store->ListSanctions(f, E().now);
    auto n = E().store->CountSanctions(f, E().now);
    std::vector<uint64_t> ids;
    for (const auto& x : *page) ids.push_back(x.ID);
    auto t = E().store->Targets(ids);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(t);
  }
}

// The default series (24 h by 30 min); each call its own memo key. The
// values in force come from the store's memo on both sides (filled by the
// warm-up call).
void BM_HandlerSeries(benchmark::State& state) {
  static int64_t i = 0;  // on across repetitions: each call a miss
  C().call(&mw::api::Server::handleSeries, "/v1/sanctions/series?warm=1", state);
  for (auto _ : state) C().call(&mw::api::Server::handleSeries, "/v1/sanctions/series?i=" + std::to_string(++i), state);
}
void BM_StoreSeries(benchmark::State& state) {
  ListFilter f;
  auto step = 30 * mw::timeutil::kMinute;
  Time start = E().now.Add(-24 * mw::timeutil::kHour).Truncate(step);
  auto once = [&] {
    benchmark::DoNotOptimize(E().store->Series(f, start, step, E().now));
    benchmark::DoNotOptimize(E().store->Samples("", start, step, E().now));
    for (auto [regime, exempt] : {std::pair{"prod", false}, {"test", false}, {"prod", true}, {"test", true}}) {
      ListFilter h = f;
      h.Regime = regime;
      h.HitExempt = exempt;
      benchmark::DoNotOptimize(E().store->HitSeries(h, start, step, E().now));
    }
    benchmark::DoNotOptimize(E().store->InForceSeries(f, start, step, E().now));
  };
  once();
  for (auto _ : state) once();
}

// The facets of the 24-h default window (live queries) and of the whole
// table's active bans from 30 days back (daily counters).
const char* kFacetQueries[] = {"since=%s", "state=active&since=%s"};
std::string FacetSince(int which) {
  auto back = which == 0 ? 24 * mw::timeutil::kHour : 30 * 24 * mw::timeutil::kHour;
  return mw::timeutil::FormatRFC3339(E().now.Add(-back));
}
void BM_HandlerFacets(benchmark::State& state) {
  static int64_t i = 0;  // on across repetitions: each call a miss
  std::string q = mw::Sprintf(kFacetQueries[state.range(0)], FacetSince(state.range(0)));
  C().call(&mw::api::Server::handleFacets, "/v1/sanctions/facets?" + q + "&warm=1", state);
  for (auto _ : state) {
    C().call(&mw::api::Server::handleFacets, "/v1/sanctions/facets?" + q + "&i=" + std::to_string(++i), state);
  }
}
void BM_StoreFacets(benchmark::State& state) {
  ListFilter f;
  f.Since = *mw::timeutil::ParseRFC3339(FacetSince(state.range(0)));
  if (state.range(0) == 1) f.State = "active";
  auto once = [&] {
    if (state.range(0) == 1) {
      for (const char* kind : {"country", "asn", "rule"}) {
        benchmark::DoNotOptimize(E().store->DailyFacets(kind, f.Since, 12, E().now));
      }
    } else {
      benchmark::DoNotOptimize(E().store->Facets(f, E().now, 12));
      benchmark::DoNotOptimize(E().store->RuleFacets(f, E().now, 12));
    }
    benchmark::DoNotOptimize(E().store->FieldFacets(f, "user", E().now, 12));
  };
  once();
  for (auto _ : state) once();
}

// 100,000 live watched entries on 100 machines, sent through the sync route.
struct Watching {
  std::unique_ptr<mw::transport::Server> link;
  mw::api::Server srv;
  Watching() {
    auto v = mw::version::Parse("0.1.0");
    link = mw::transport::Server::New(*E().store, std::make_shared<mw::config::Fleet>(), *v, *v, mw::log::Logger());
    link->setNow([] { return E().now; });
    // The fixture outlives a run: the machines of an earlier one go first.
    (void)E().store->db().Exec("DELETE FROM agents WHERE hostname LIKE 'watch%'");
    auto join = E().store->CreateJoinToken(E().now, E().now.Add(mw::timeutil::kHour), 100, "bench");
    for (int m = 0; m < 100; ++m) {
      std::string host = "watch" + std::to_string(m);
      auto cred = E().store->Enrol(host, join->token, E().now, "192.0.2.1", "0.1.0", "");
      if (!cred) std::abort();
      moatwarden::v1::SyncRequest req;
      req.set_hostname(host);
      req.set_agent_version("0.1.0");
      req.mutable_enforcement()->set_state("enforce");  // a full sync: the list is taken
      for (int i = 0; i < 1000; ++i) {
        auto* e = req.add_watched();
        e->set_rule(i % 2 ? "sshd" : "nginx-badbots");
        e->set_threshold("5/10m");
        e->set_value("10." + std::to_string(m) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        e->set_count(1 + i % 4);
        e->set_need(5);
        e->set_first_unix(E().now.Unix() - 600);
        e->set_last_unix(E().now.Unix() - i);
        auto* l = e->add_lines();
        l->set_at_unix(E().now.Unix() - i);
        l->set_raw("Failed password for root from " + e->value());
        (*l->mutable_fields())["user"] = "root";
      }
      if (!mw::transport::testing::PostSync(*link, host, *cred, req)) std::abort();
    }
    srv.store = E().store.get();
    srv.agents = link.get();
    srv.now = [] { return E().now; };
  }
};
Watching& Wt() {
  static Watching w;
  return w;
}

void BM_HandlerWatched(benchmark::State& state) {
  mw::api::principal admin{"bench", "admin", false, std::nullopt};
  Wt();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = mw::http::NewRequest("GET", "/v1/watched?evidence=0");
    mw::http::ResponseWriter w;
    Wt().srv.handleWatched(w, *r, admin);
    bytes = w.body().size();
    benchmark::DoNotOptimize(w.body().data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// The same rows from a plain loop over the walk: every entry counted, the
// 200 with the latest hits kept, encoded.
void BM_PlainWatched(benchmark::State& state) {
  Wt();
  int64_t seen = 0;
  for (auto _ : state) {
    std::vector<mw::transport::Watched> rows;
    int64_t total = 0;
    Wt().link->SeqWatched("", 5 * mw::timeutil::kMinute, E().now, false, [&](const mw::transport::Watched& e) {
      ++total;
      if (rows.size() < 200) rows.push_back(e);
      return true;
    });
    mw::json::Writer w(mw::json::Writer::Style::kIndent);
    w.BeginObject().Field("total", total).Key("watched").BeginArray();
    for (const auto& e : rows) {
      w.BeginObject().Field("agent", e.Agent).Field("rule", e.Rule).Field("threshold", e.Threshold);
      w.Field("value", e.Value).Field("count", e.Count).Field("need", e.Need).Field("first", e.First);
      w.Field("last", e.Last).Field("seen", e.Seen).EndObject();
    }
    w.EndArray().EndObject();
    seen = total;
    benchmark::DoNotOptimize(w.text().data());
  }
  state.counters["total"] = static_cast<double>(seen);
}

// ---- the downloads and the summary over the newest million sanctions ----

// The query parameters of the sanctions that start at since or later,
// copies and list blocks included (NewestFilter's selection for its since).
std::string SelectionQuery(Time since) {
  return "since=" + mw::net::QueryEscape(mw::timeutil::FormatRFC3339(since)) +
         "&copies=include&list_blocks=include";
}

// Reads the selection's rows, lines and fields once, so that the first
// side to run does not pay for bringing the file into the page cache.
void WarmNewest() {
  static const bool warmed = [] {
    int64_t since = NewestFilter().Since.Unix();
    Plain("SELECT " + kCols + " FROM sanctions WHERE start_at >= ?", {since});
    Plain("SELECT e.raw FROM sanctions s JOIN evidence e ON e.sanction_id = s.id WHERE s.start_at >= ?", {since});
    Plain("SELECT f.value FROM sanctions s JOIN evidence_fields f ON f.sanction_id = s.id WHERE s.start_at >= ?",
          {since});
    return true;
  }();
  benchmark::DoNotOptimize(warmed);
}

// The peak resident memory a piece of work adds, in MB: the peak is reset
// where it starts (heap freed before is handed back first).
class Peak {
 public:
  Peak() {
    malloc_trim(0);
    bench::ResetPeak();
    base_ = bench::StatusKiB("VmRSS:");
    anon_ = bench::StatusKiB("RssAnon:");
    file_ = bench::StatusKiB("RssFile:");
  }
  double MB() const { return static_cast<double>(bench::StatusKiB("VmHWM:") - base_) / 1024.0; }
  // What stays once the heap freed is handed back: anonymous memory and
  // mapped file pages, in MB.
  double AnonMB() const {
    malloc_trim(0);
    return static_cast<double>(bench::StatusKiB("RssAnon:") - anon_) / 1024.0;
  }
  double FileMB() const { return static_cast<double>(bench::StatusKiB("RssFile:") - file_) / 1024.0; }

 private:
  long base_ = 0, anon_ = 0, file_ = 0;
};

// The peaks of the heap in use (every arena, mmapped chunks too) and of the
// anonymous resident memory between Start and Stop, past their values at
// Start, in MB, sampled every 5 ms: unlike the resident peak, they leave
// out the database pages a connection maps, which grow with what a
// download reads and stay the kernel's to drop.
class HeapPeak {
 public:
  void Start() {
    malloc_trim(0);
    heap0_ = heap_ = InUse();
    anon0_ = anon_ = bench::StatusKiB("RssAnon:");
    done_ = false;
    sampler_ = std::thread([this] {
      while (!done_) {
        heap_ = std::max(heap_, InUse());
        anon_ = std::max(anon_, bench::StatusKiB("RssAnon:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void Stop() {
    done_ = true;
    sampler_.join();
  }
  double HeapMB() const { return static_cast<double>(heap_ - heap0_) / (1024.0 * 1024.0); }
  double AnonMB() const { return static_cast<double>(anon_ - anon0_) / 1024.0; }

 private:
  static size_t InUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  }
  std::thread sampler_;
  std::atomic<bool> done_{false};
  size_t heap0_ = 0, heap_ = 0;
  long anon0_ = 0, anon_ = 0;
};

// The console behind a loopback HTTP server, called as an admin; the X-ARF
// reporter identity is set.
struct Web {
  mw::api::Server srv;
  mw::api::principal admin{"bench", "admin", false, std::nullopt};
  std::shared_ptr<const mw::config::Fleet> fleet;
  mw::http::Runtime rt;
  std::unique_ptr<mw::http::Server> server;
  int port = 0;
  Web() {
    auto f = std::make_shared<mw::config::Fleet>();
    f->Controller.Reporter = {"Bench Org", "abuse@example.org", "example.org"};
    fleet = f;
    srv.store = E().store.get();
    srv.now = [] { return E().now; };
    srv.fleet = [this] { return fleet; };
    mw::http::Mux mux;
    (void)mux.Handle("GET /v1/sanctions/export", [this](mw::http::ResponseWriter& w, mw::http::Request& r) {
      srv.handleSanctionsExport(w, r, admin);
    });
    mw::http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    auto s = mw::http::Server::Listen(rt, o, mux.AsHandler());
    if (!s) std::abort();
    server = std::move(*s);
    server->Start();
    std::string a = server->Addr();
    port = std::stoi(a.substr(a.rfind(':') + 1));
  }
  ~Web() {
    server->Shutdown(std::chrono::seconds(1));
    srv.downloads.Wait();
  }
};

Web& W() {
  static Web w;
  return w;
}

struct Fetched {
  bool ok = false;  // 200, the last chunk, no cut-short note
  int64_t bytes = 0;
};

// GETs target from the loopback server and reads the answer to its end,
// keeping only its head and its last bytes.
Fetched Fetch(const std::string& target) {
  Fetched out;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(W().port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return out;
  }
  std::vector<char> buf(256 << 10);
  std::string head, tail;
  for (;;) {
    ssize_t k = ::recv(fd, buf.data(), buf.size(), 0);
    if (k <= 0) break;
    out.bytes += k;
    if (head.size() < 16) head.append(buf.data(), std::min<size_t>(static_cast<size_t>(k), 16 - head.size()));
    tail.append(buf.data(), static_cast<size_t>(k));
    if (tail.size() > 8192) tail.erase(0, tail.size() - 8192);
    if (tail.ends_with("\r\n0\r\n\r\n")) break;
  }
  ::close(fd);
  out.ok = head.starts_with("HTTP/1.1 200") && tail.ends_with("\r\n0\r\n\r\n") &&
           tail.find("[cut short") == std::string::npos;
  return out;
}

// The selection as CSV through the export route, the HTTP layer and a
// loopback client, with 0 or 3 log lines, beside ExportSanctions of the
// same rows alone (evidence loaded for lines).
void BM_ExportCSV(benchmark::State& state) {
  WarmNewest();
  std::string target = "/v1/sanctions/export?format=csv&lines=" + std::to_string(state.range(0)) + "&" +
                       SelectionQuery(NewestFilter().Since);
  W();
  // Once untimed: the caches of the connections it uses are full before the
  // peak is taken.
  if (!Fetch(target).ok) return state.SkipWithError("the download failed");
  int64_t bytes = 0;
  for (auto _ : state) {
    Usage u;
    Fetched got = Fetch(target);
    u.Count(state);
    if (!got.ok) state.SkipWithError("the download failed");
    bytes = got.bytes;
  }
  // The memory once more, untimed: the heap handed back first would be
  // faulted in again inside the timing.
  Peak p;
  if (!Fetch(target).ok) state.SkipWithError("the download failed");
  double grown = p.MB(), anon = p.AnonMB(), file = p.FileMB();
  state.counters["mb_sent"] = static_cast<double>(bytes) / 1e6;
  state.counters["rss_growth_mb"] = grown;
  state.counters["anon_kept_mb"] = anon;
  state.counters["file_kept_mb"] = file;
  // What the download held only while it ran: the peak past what stays (a
  // connection's page cache rebuilt after the audit's write, in the
  // producer thread's malloc arena, stays and is not the download's).
  state.counters["transient_mb"] = grown - anon - file;
}

void BM_ExportCSVStore(benchmark::State& state) {
  WarmNewest();
  ListFilter f = NewestFilter();
  const bool evidence = state.range(0) > 0;
  double grown = 0;
  int64_t n = 0;
  auto once = [&] {
    n = 0;
    return E().store->ExportSanctions(f, E().now, 0, false, evidence, [&](mw::store::Sanction x) -> mw::Status {
      ++n;
      benchmark::DoNotOptimize(x);
      return {};
    });
  };
  if (!once()) return state.SkipWithError("the export failed");  // untimed, as above
  for (auto _ : state) {
    Usage u;
    if (auto s = once(); !s) state.SkipWithError(s.error().message().c_str());
    u.Count(state);
  }
  Peak p;  // untimed, as above
  if (!once()) state.SkipWithError("the export failed");
  grown = p.MB();
  state.counters["rows"] = static_cast<double>(n);
  state.counters["rss_growth_mb"] = grown;
}

// The CSV download and ExportSanctions alone in adjacent pairs, the order
// alternating: the machine's speed drifts over seconds (the baseline alone,
// CPU-bound on one thread, took 2.1 s or 3.7 s within one run), so a figure
// from two separate series compares whichever phases each landed in. The
// counters are the pairs' ratios of wall time: median, least and greatest.
void BM_ExportCSVPaired(benchmark::State& state) {
  WarmNewest();
  const int64_t lines = state.range(0);
  std::string target =
      "/v1/sanctions/export?format=csv&lines=" + std::to_string(lines) + "&" + SelectionQuery(NewestFilter().Since);
  ListFilter f = NewestFilter();
  W();
  auto timed = [](const std::function<bool()>& work) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = work();
    return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() : -1.0;
  };
  auto http = [&] { return timed([&] { return Fetch(target).ok; }); };
  auto alone = [&] {
    return timed([&] {
      return static_cast<bool>(E().store->ExportSanctions(f, E().now, 0, false, lines > 0,
                                                          [](mw::store::Sanction x) -> mw::Status {
                                                            benchmark::DoNotOptimize(x);
                                                            return {};
                                                          }));
    });
  };
  if (http() < 0 || alone() < 0) return state.SkipWithError("the export failed");  // untimed, as above
  constexpr int kPairs = 8;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      double a = 0, b = 0;
      if (i % 2 == 0) {
        b = alone(), a = http();
      } else {
        a = http(), b = alone();
      }
      if (a < 0 || b < 0) return state.SkipWithError("the export failed");
      ratios.push_back(a / b);
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = (ratios[kPairs / 2 - 1] + ratios[kPairs / 2]) / 2;
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
}

// The since that takes in the newest sanctions holding n distinct addresses.
Time SinceHolding(int64_t n) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(E().raw, "SELECT value, start_at FROM sanctions ORDER BY start_at DESC, id DESC", -1, &st,
                     nullptr);
  std::set<std::string> seen;
  int64_t at = 0;
  while (static_cast<int64_t>(seen.size()) < n && sqlite3_step(st) == SQLITE_ROW) {
    seen.emplace(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    at = sqlite3_column_int64(st, 1);
  }
  sqlite3_finalize(st);
  return Time::Unix(at);
}

// An X-ARF archive of n addresses through the HTTP layer: the peak memory
// it adds, which must not grow with n.
void BM_XARF(benchmark::State& state) {
  const int64_t n = state.range(0);
  Time since = SinceHolding(n);
  ListFilter f = NewestFilter();
  f.Since = since;
  auto counts = E().store->ExportCounts(f, E().now);
  std::string target = "/v1/sanctions/export?format=xarf&" + SelectionQuery(since);
  W();
  if (!Fetch(target).ok) return state.SkipWithError("the download failed");  // untimed, as above
  double grown = 0, kept = 0;
  int64_t bytes = 0;
  HeapPeak heap;
  for (auto _ : state) {
    Peak p;
    heap.Start();
    Fetched got = Fetch(target);
    heap.Stop();
    grown = p.MB();
    kept = p.AnonMB() + p.FileMB();
    if (!got.ok) state.SkipWithError("the download failed");
    bytes = got.bytes;
  }
  state.counters["transient_mb"] = grown - kept;
  state.counters["heap_peak_mb"] = heap.HeapMB();
  state.counters["anon_peak_mb"] = heap.AnonMB();
  if (counts) {
    state.counters["addresses"] = static_cast<double>(counts->Addresses);
    state.counters["sanctions"] = static_cast<double>(counts->Sanctions);
  }
  state.counters["mb_sent"] = static_cast<double>(bytes) / 1e6;
  state.counters["rss_growth_mb"] = grown;
}

// The summary of the selection (a memo miss each call) beside the store
// calls it makes, made directly the same way: the tally and then the sample
// on one thread, the captured fields on another, the distinct addresses
// past the tally's bound. Its reads of the selection are counted.
void BM_Summary(benchmark::State& state) {
  WarmNewest();
  static int64_t i = 0;  // on across repetitions: each call a miss
  std::string q = "/v1/sanctions/summary?" + SelectionQuery(NewestFilter().Since);
  int64_t reads = 0, samples = 0;
  for (auto _ : state) {
    g_selection_reads = 0, g_sample_reads = 0, g_counting = true;
    C().call(&mw::api::Server::handleSanctionsSummary, q + "&i=" + std::to_string(++i), state);
    g_counting = false;
    reads = g_selection_reads, samples = g_sample_reads;
  }
  state.counters["selection_reads"] = static_cast<double>(reads);
  state.counters["sample_reads"] = static_cast<double>(samples);
}

void BM_SummaryStore(benchmark::State& state) {
  WarmNewest();
  ListFilter f = NewestFilter();
  int64_t reads = 0, samples = 0, read = 0;
  for (auto _ : state) {
    g_selection_reads = 0, g_sample_reads = 0, g_counting = true;
    mw::store::Tallies tl;
    bool ok = true;
    std::thread tally([&] {
      auto t = E().store->Tally(f, 100, E().now);
      if (!t) return void(ok = false);
      tl = std::move(*t);
      auto s = E().store->SampleLines(f, E().now, tl.Sanctions, 20'000,
                                      [](uint64_t, const std::vector<std::string>& l) { benchmark::DoNotOptimize(l.data()); });
      if (!s) return void(ok = false);
      read = *s;
    });
    auto caps = E().store->FieldTallies(f, {"target", "user"}, 100, E().now);
    tally.join();
    if (ok && tl.Addresses < 0) ok = bool(E().store->DistinctValues(f, E().now));
    g_counting = false;
    reads = g_selection_reads, samples = g_sample_reads;
    if (!ok || !caps) state.SkipWithError("a store call failed");
  }
  state.counters["selection_reads"] = static_cast<double>(reads);
  state.counters["sample_reads"] = static_cast<double>(samples);
  state.counters["lines_read"] = static_cast<double>(read);
}

// ExportCounts (0), Tally (1) and DistinctValues (2) of the selection,
// beside plain queries of the same figures: Tally's as a SQLite user would
// ask for them, one query per figure.
void BM_Figures(benchmark::State& state) {
  WarmNewest();
  ListFilter f = NewestFilter();
  for (auto _ : state) {
    bool ok = true;
    switch (state.range(0)) {
      case 0: ok = bool(E().store->ExportCounts(f, E().now)); break;
      case 1: ok = bool(E().store->Tally(f, 100, E().now)); break;
      case 2: ok = bool(E().store->DistinctValues(f, E().now)); break;
    }
    if (!ok) state.SkipWithError("failed");
  }
}

void BM_FiguresPlain(benchmark::State& state) {
  WarmNewest();
  const int64_t since = NewestFilter().Since.Unix();
  const std::string where = " FROM sanctions WHERE start_at >= ?";
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        Plain("SELECT count(*), count(DISTINCT value), count(DISTINCT agent), min(start_at), max(start_at)" + where,
              {since});
        break;
      case 1:
        Plain("SELECT count(*), count(DISTINCT value), count(DISTINCT agent), min(start_at), max(start_at)" + where,
              {since});
        Plain("SELECT start_at / 3600, sum(enforced != 0), sum(enforced = 0)" + where + " GROUP BY 1", {since});
        Plain("SELECT country, count(*)" + where + " AND country != '' GROUP BY country", {since});
        Plain("SELECT asn, max(as_name), count(*)" + where + " AND asn != 0 GROUP BY asn", {since});
        Plain("SELECT rule, count(*)" + where + " GROUP BY rule", {since});
        Plain("SELECT agent, count(*)" + where + " GROUP BY agent", {since});
        break;
      case 2: Plain("SELECT count(DISTINCT value)" + where, {since}); break;
    }
  }
}

// Tally's columns read in one plain pass, nothing counted: the floor of
// any one-pass tally.
void BM_TallyRead(benchmark::State& state) {
  WarmNewest();
  const int64_t since = NewestFilter().Since.Unix();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Plain(
        "SELECT start_at, enforced, country, asn, as_name, rule, agent, value FROM sanctions WHERE start_at >= ?",
        {since}));
  }
}

// Each measured call is registered right beside its baseline, argument by
// argument, so that both sides of a ratio run under the same load.
void Pair(const char* name, void (*a)(benchmark::State&), void (*b)(benchmark::State&),
          std::vector<int64_t> args, int iterations) {
  std::string first = std::string("BM_") + name, second = first + "Base";
  for (int64_t arg : args.empty() ? std::vector<int64_t>{-1} : args) {
    for (auto [n, f] : {std::pair{first, a}, {second, b}}) {
      auto* r = benchmark::RegisterBenchmark(n.c_str(), f)->Unit(benchmark::kMillisecond);
      if (arg >= 0) r->Arg(arg);
      if (iterations > 0) r->Iterations(iterations);
    }
  }
}

const bool kRegistered = [] {
  Pair("HandlerList", BM_HandlerList, BM_StoreList, {}, 0);
  Pair("HandlerSeries", BM_HandlerSeries, BM_StoreSeries, {}, 3);
  Pair("HandlerFacets", BM_HandlerFacets, BM_StoreFacets, {0, 1}, 2);
  Pair("HandlerWatched", BM_HandlerWatched, BM_PlainWatched, {}, 0);
  Pair("ListPage", BM_ListPage, BM_ListPagePlain, {kAll, kMachine, kAS, kDay, kCountry, kRule, kText}, 0);
  Pair("CountMiss", BM_CountMiss, BM_CountPlain, {kAll, kMachine, kAS, kDay, kCountry}, 3);
  Pair("Facets", BM_Facets, BM_FacetsPlain, {kAll, kAS, kDay}, 1);
  Pair("Series", BM_Series, BM_SeriesPlain, {0, 1}, 3);
  Pair("InForce", BM_InForce, BM_InForcePlain, {0, 1}, 2);
  Pair("Export", BM_Export, BM_ExportPlain, {0}, 1);
  Pair("ExportCSV", BM_ExportCSV, BM_ExportCSVStore, {0, 3}, 1);
  benchmark::RegisterBenchmark("BM_ExportCSVPaired", BM_ExportCSVPaired)
      ->Arg(0)
      ->Arg(3)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  Pair("Summary", BM_Summary, BM_SummaryStore, {}, 1);
  Pair("Figures", BM_Figures, BM_FiguresPlain, {0, 1, 2}, 1);
  benchmark::RegisterBenchmark("BM_TallyRead", BM_TallyRead)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_XARF", BM_XARF)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_Export", BM_Export)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RegisterBenchmark("BM_Whole", BM_Whole)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(1);
  return true;
}();

}  // namespace
