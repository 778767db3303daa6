// The console's sanction queries on a large database, each beside a plain
// SQLite query (C API, prepared once) for the same rows in the same run.
// MOAT_BENCH_SANCTIONS sets the number of sanctions (default 10 million).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "api/server.h"
#include "base/format.h"
#include "json/writer.h"
#include "moatwarden/v1/agent.pb.h"
#include "net/url.h"
#include "sanctions_fixture.h"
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

struct Env {
  bench::SanctionsShape shape = Shape();
  std::string path = bench::SanctionsDB(shape);
  std::unique_ptr<mw::store::Store> store;
  sqlite3* raw = nullptr;
  Time now = Time::Unix(shape.end);
  Env() {
    auto s = mw::store::Store::Open(path);
    if (!s) std::abort();
    store = std::move(*s);
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_exec(raw, "PRAGMA temp_store=FILE", nullptr, nullptr, nullptr);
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

// Steps a plain query to its end, binding the texts and integers given.
int64_t Plain(const std::string& q, const std::vector<std::variant<int64_t, std::string>>& args = {}) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(E().raw, q.c_str(), -1, &st, nullptr) != SQLITE_OK) {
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
    for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
  }
  sqlite3_finalize(st);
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

enum Page { kAll, kMachine, kAS, kDay, kCountry, kText };

ListFilter PageFilter(int which) {
  ListFilter f;
  f.Limit = 100;
  if (which == kMachine) f.Agent = "m17";
  if (which == kAS) f.ASN = 64517;
  if (which == kDay) f.Since = E().now.Add(-24 * mw::timeutil::kHour);
  if (which == kCountry) f.Country = "FR";
  if (which == kText) f.Query = "ssh";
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
  int64_t i = 0;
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
  for (auto _ : state) benchmark::DoNotOptimize(Plain(q, args));
  Memory(state);
}

void BM_Facets(benchmark::State& state) {
  ListFilter f = PageFilter(state.range(0));
  for (auto _ : state) {
    auto l = E().store->Facets(f, E().now, 50);
    if (!l) state.SkipWithError(l.error().message().c_str());
    benchmark::DoNotOptimize(l);
  }
  Memory(state);
}

void BM_FacetsPlain(benchmark::State& state) {
  int which = state.range(0);
  std::string where = kDefault;
  std::vector<std::variant<int64_t, std::string>> args;
  if (which == kAS) where += " AND asn = ?", args.emplace_back(int64_t{64517});
  if (which == kDay) where += " AND start_at >= ?", args.emplace_back(E().shape.end - 86400);
  for (auto _ : state) {
    Plain("SELECT country, count(*) n FROM sanctions WHERE " + where +
              " AND country != '' GROUP BY +country ORDER BY n DESC, 1 LIMIT 50",
          args);
    Plain("SELECT asn, max(as_name), count(*) n FROM sanctions WHERE " + where +
              " AND asn != 0 GROUP BY +asn ORDER BY n DESC, asn LIMIT 50",
          args);
  }
  Memory(state);
}

struct Window {
  int64_t span, step;
};
const Window kWindows[] = {{86400, 300}, {30 * 86400, 3600}};

void BM_Series(benchmark::State& state) {
  Window w = kWindows[state.range(0)];
  Time since = E().now.Add(-w.span * mw::timeutil::kSecond);
  for (auto _ : state) {
    auto s = E().store->Series(ListFilter{}, since, w.step * mw::timeutil::kSecond, E().now);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  Memory(state);
}

void BM_SeriesPlain(benchmark::State& state) {
  Window w = kWindows[state.range(0)];
  int64_t since = E().shape.end - w.span;
  std::string from = w.span <= 48 * 3600 ? "sanctions INDEXED BY sanctions_start" : "sanctions";
  std::string q = "SELECT (start_at - ?) / ? b, sum(enforced), sum(1 - enforced), sum(enforced = 1 "
                  "AND state = 'active' AND end_at > ?) FROM " + from + " WHERE " + kDefault +
                  " AND start_at >= ? GROUP BY b ORDER BY b";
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
                  "!= 'lifted' AND end_at > ? AND " + kDefault + " GROUP BY value";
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

// The list page with its count already remembered (a poll within the slot).
void BM_HandlerList(benchmark::State& state) {
  for (auto _ : state) C().call(&mw::api::Server::handleSanctions, "/v1/sanctions?limit=100", state);
}
void BM_StoreList(benchmark::State& state) {
  ListFilter f;
  f.Limit = 100;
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

// The default series (24 h by 30 min); each call its own memo key.
void BM_HandlerSeries(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) C().call(&mw::api::Server::handleSeries, "/v1/sanctions/series?i=" + std::to_string(++i), state);
}
void BM_StoreSeries(benchmark::State& state) {
  ListFilter f;
  auto step = 30 * mw::timeutil::kMinute;
  Time start = E().now.Add(-24 * mw::timeutil::kHour).Truncate(step);
  for (auto _ : state) {
    benchmark::DoNotOptimize(E().store->Series(f, start, step, E().now));
    benchmark::DoNotOptimize(E().store->Samples("", start, step, E().now));
    for (auto [regime, exempt] : {std::pair{"prod", false}, {"test", false}, {"prod", true}, {"test", true}}) {
      ListFilter h = f;
      h.Regime = regime;
      h.HitExempt = exempt;
      benchmark::DoNotOptimize(E().store->HitSeries(h, start, step, E().now));
    }
    benchmark::DoNotOptimize(E().store->InForceSeries(f, start, step, E().now));
  }
}

// The facets of the 24-h default window (live queries) and of the whole
// table's active bans from 30 days back (daily counters).
const char* kFacetQueries[] = {"since=%s", "state=active&since=%s"};
std::string FacetSince(int which) {
  auto back = which == 0 ? 24 * mw::timeutil::kHour : 30 * 24 * mw::timeutil::kHour;
  return mw::timeutil::FormatRFC3339(E().now.Add(-back));
}
void BM_HandlerFacets(benchmark::State& state) {
  int64_t i = 0;
  std::string q = mw::Sprintf(kFacetQueries[state.range(0)], FacetSince(state.range(0)));
  for (auto _ : state) {
    C().call(&mw::api::Server::handleFacets, "/v1/sanctions/facets?" + q + "&i=" + std::to_string(++i), state);
  }
}
void BM_StoreFacets(benchmark::State& state) {
  ListFilter f;
  f.Since = *mw::timeutil::ParseRFC3339(FacetSince(state.range(0)));
  if (state.range(0) == 1) f.State = "active";
  for (auto _ : state) {
    if (state.range(0) == 1) {
      for (const char* kind : {"country", "asn", "rule"}) {
        benchmark::DoNotOptimize(E().store->DailyFacets(kind, f.Since, 12, E().now));
      }
    } else {
      benchmark::DoNotOptimize(E().store->Facets(f, E().now, 12));
      benchmark::DoNotOptimize(E().store->RuleFacets(f, E().now, 12));
    }
    benchmark::DoNotOptimize(E().store->FieldFacets(f, "user", E().now, 12));
  }
}

// 100,000 live watched entries on 100 machines, sent through the sync route.
struct Watching {
  std::unique_ptr<mw::transport::Server> link;
  mw::api::Server srv;
  Watching() {
    auto v = mw::version::Parse("0.1.0");
    link = mw::transport::Server::New(*E().store, std::make_shared<mw::config::Fleet>(), *v, *v, mw::log::Logger());
    link->setNow([] { return E().now; });
    auto join = E().store->CreateJoinToken(E().now, E().now.Add(mw::timeutil::kHour), 100, "bench");
    for (int m = 0; m < 100; ++m) {
      std::string host = "watch" + std::to_string(m);
      auto cred = E().store->Enrol(host, join->token, E().now, "192.0.2.1", "0.1.0", "");
      if (!cred) std::abort();
      moatwarden::v1::SyncRequest req;
      req.set_hostname(host);
      req.set_agent_version("0.1.0");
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
  for (auto _ : state) {
    auto r = mw::http::NewRequest("GET", "/v1/watched?evidence=0");
    mw::http::ResponseWriter w;
    Wt().srv.handleWatched(w, *r, admin);
    benchmark::DoNotOptimize(w.body().data());
  }
}
// The same rows from a plain loop over the walk: every entry counted, the
// 200 with the latest hits kept, encoded.
void BM_PlainWatched(benchmark::State& state) {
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
    benchmark::DoNotOptimize(w.text().data());
  }
}

}  // namespace

BENCHMARK(BM_HandlerList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerSeries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreSeries)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HandlerFacets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StoreFacets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HandlerWatched)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWatched)->Unit(benchmark::kMillisecond);

#define PAGES ->Arg(kAll)->Arg(kMachine)->Arg(kAS)->Arg(kDay)->Arg(kCountry)->Arg(kText)
BENCHMARK(BM_ListPage) PAGES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListPagePlain) PAGES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountMiss)->Arg(kAll)->Arg(kMachine)->Arg(kAS)->Arg(kDay)->Arg(kCountry)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CountPlain)->Arg(kAll)->Arg(kMachine)->Arg(kAS)->Arg(kDay)->Arg(kCountry)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Facets)->Arg(kAll)->Arg(kAS)->Arg(kDay)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FacetsPlain)->Arg(kAll)->Arg(kAS)->Arg(kDay)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Series)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SeriesPlain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InForce)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_InForcePlain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportPlain)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Whole)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Iterations(1);
