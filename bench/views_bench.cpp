// The second set of console views on the 10-million-sanction fixture, each
// beside the store and link calls it makes, made directly in the same run:
// the hits view over 500 stored episodes and 50,000 live entries, one AS's
// activity (200,000 sanctions in 10,000 announced prefixes), and the daily
// statistics (their memo hit, and Daily for 400 days by 500 keys).
// MOAT_BENCH_SANCTIONS sets the fixture's size (default 10 million).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "agent/geoip/resolver.h"
#include "agent/geoip/testwriter.h"
#include "api/server.h"
#include "json/writer.h"
#include "moatwarden/v1/agent.pb.h"
#include "net/addr.h"
#include "sanctions_fixture.h"
#include "store/hits.h"
#include "store/list_filter.h"
#include "store/store.h"
#include "transport/post_testing.h"
#include "transport/server.h"
#include "transport/watched.h"

namespace {

using mw::timeutil::Time;
namespace enc = mw::agent::geoip::testwriter::enc;

constexpr uint32_t kBigAS = 65010;
constexpr int kBigASPrefixes = 10000;
constexpr int kBigASSanctions = 200000;

// The announced /24 number k of the big AS: 100.64.0.0/24 onwards.
std::string BigASNet(int k) { return "100." + std::to_string(64 + k / 256) + "." + std::to_string(k % 256); }

bench::SanctionsShape Shape() {
  bench::SanctionsShape s;
  if (const char* n = getenv("MOAT_BENCH_SANCTIONS")) {
    s.sanctions = std::atoll(n);
    s.with_fields = std::min<int64_t>(s.with_fields, s.sanctions / 10);
  }
  return s;
}

void Exec(mw::store::Store& st, const std::string& q) {
  if (auto r = st.db().Exec(q); !r) {
    std::fprintf(stderr, "%s: %s\n", q.c_str(), r.error().message().c_str());
    std::abort();
  }
}

// The shared fixture, plus (once, marked beside it) the big AS's sanctions
// over the last 29 days and the daily counters of every sanction.
struct Env {
  bench::SanctionsShape shape = Shape();
  std::string path = bench::SanctionsDB(shape);
  std::unique_ptr<mw::store::Store> store;
  Time now = Time::Unix(shape.end);
  Env() {
    auto s = bench::OpenQuiet(path);
    if (!s) std::abort();
    store = std::move(*s);
    const std::string marker = std::filesystem::path(path).parent_path() / "views_extra";
    if (std::filesystem::exists(marker)) return;
    const std::string first = std::to_string(shape.sanctions + 1), span = std::to_string(29 * 86400);
    const std::string start = std::to_string(shape.end - 29 * 86400);
    Exec(*store, "DELETE FROM sanctions WHERE asn = " + std::to_string(kBigAS));
    Exec(*store,
         "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < " +
             std::to_string(kBigASSanctions - 1) +
             ") INSERT INTO sanctions (id, agent, agent_id, value, ports, rule, threshold, start_at, end_at, "
             "enforced, hits, last_hit, state, received_at, country, asn, as_name, city) SELECT " + first +
             " + i, 'm' || (i % 2000), " + first + " + i, '100.' || (64 + ((i * 7919) % " +
             std::to_string(kBigASPrefixes) + ") / 256) || '.' || (((i * 7919) % " + std::to_string(kBigASPrefixes) +
             ") % 256) || '.' || (1 + (i * 31) % 200), '22', 'sshd', '5/10m', " + start + " + i * " + span + " / " +
             std::to_string(kBigASSanctions) + ", " + start + " + i * " + span + " / " +
             std::to_string(kBigASSanctions) + " + 86400 * 30, 1, 5, 0, 'active', 0, 'US', " +
             std::to_string(kBigAS) + ", 'Big Net', '' FROM k");
    Exec(*store, "DELETE FROM meta WHERE key = 'counters_v'");
    if (auto st = store->RebuildCounters(now); !st) {
      std::fprintf(stderr, "counters: %s\n", st.error().message().c_str());
      std::abort();
    }
    std::ofstream(marker) << "ok\n";
  }
};

Env& E() {
  static Env env;
  return env;
}

const mw::api::principal kAdmin{"bench", "admin", false, std::nullopt};

// ---- the hits view ----

constexpr int kHitMachines = 50, kHitEntries = 1000;

// 50 machines of 1,000 live entries each (one line apiece), and 500 stored
// episodes: 250 open ones of live entries without lines (a live one merged
// into each) and 250 closed ones of two lines each whose ends spread over
// the live entries' last 1,000 seconds.
struct Hits {
  std::unique_ptr<mw::transport::Server> link;
  mw::api::Server srv;
  Hits() {
    auto v = mw::version::Parse("0.1.0");
    link = mw::transport::Server::New(*E().store, std::make_shared<mw::config::Fleet>(), *v, *v, mw::log::Logger());
    link->setNow([] { return E().now; });
    Exec(*E().store, "DELETE FROM agents WHERE hostname LIKE 'hitw%'");
    Exec(*E().store, "DELETE FROM hit_lines");
    Exec(*E().store, "DELETE FROM hits");
    auto join = E().store->CreateJoinToken(E().now, E().now.Add(mw::timeutil::kHour), kHitMachines, "bench");
    const int64_t t = E().now.Unix();
    for (int m = 0; m < kHitMachines; ++m) {
      std::string host = "hitw" + std::to_string(m);
      auto cred = E().store->Enrol(host, join->token, E().now, "192.0.2.1", "0.1.0", "");
      if (!cred) std::abort();
      moatwarden::v1::SyncRequest req;
      req.set_hostname(host);
      req.set_agent_version("0.1.0");
      req.mutable_enforcement()->set_state("enforce");
      for (int i = 0; i < kHitEntries; ++i) {
        auto* e = req.add_watched();
        e->set_rule(i % 2 ? "sshd" : "nginx-badbots");
        e->set_threshold("5/10m");
        e->set_value(Value(m, i));
        e->set_count(1 + i % 4);
        e->set_need(5);
        e->set_first_unix(t - 600);
        e->set_last_unix(t - i);
        auto* l = e->add_lines();
        l->set_at_unix(t - i);
        l->set_raw("Failed password for root from " + e->value() + " port 51234 ssh2");
        (*l->mutable_fields())["user"] = "root";
        (*l->mutable_fields())["target"] = "host" + std::to_string(i % 20);
      }
      if (!mw::transport::testing::PostSync(*link, host, *cred, req)) std::abort();
    }
    for (int m = 0; m < 5; ++m) {
      std::vector<mw::store::HitRecord> live, gone;
      for (int j = 0; j < 50; ++j) {
        mw::store::HitRecord r;
        r.Rule = "sshd";
        r.Threshold = "5/10m";
        r.Country = "FR";
        r.ASN = 64500;
        r.Need = 5;
        r.Count = 3;
        r.Value = Value(m, 2 * j * 10 + 1);  // an sshd entry of the live list
        r.First = Time::Unix(t - 600);
        r.Last = Time::Unix(t - (2 * j * 10 + 1) - 30);
        live.push_back(r);
        r.Value = "10.200." + std::to_string(m) + "." + std::to_string(j);
        r.Last = Time::Unix(t - 4 * (m * 50 + j));
        r.Reason = "expired";
        for (int k = 0; k < 2; ++k) {
          r.Lines.push_back({r.Last, "Failed password for root from " + r.Value, {{"user", "root"}}});
        }
        gone.push_back(r);
      }
      if (!E().store->RecordHits("hitw" + std::to_string(m), live, {}, E().now)) std::abort();
      if (!E().store->RecordHits("hitw" + std::to_string(m + 5), {}, gone, E().now)) std::abort();
    }
    srv.store = E().store.get();
    srv.agents = link.get();
    srv.now = [] { return E().now; };
  }
  static std::string Value(int m, int i) {
    return "10.1" + std::to_string(m / 10) + "." + std::to_string(m % 10 * 10 + i / 250) + "." + std::to_string(i % 250);
  }
};

Hits& H() {
  static Hits h;
  return h;
}

// The forms measured: the console's tab (50 rows) and the limit left out
// (cut at 5,000 rows), both with evidence.
const char* kHitQueries[] = {"gone=1&limit=50&evidence=1", "gone=1&evidence=1"};
const int kHitLimits[] = {50, 5000};

void BM_HandlerHits(benchmark::State& state) {
  H();
  const std::string target = std::string("/v1/hits?") + kHitQueries[state.range(0)];
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = mw::http::NewRequest("GET", target);
    mw::http::ResponseWriter w;
    H().srv.handleHits(w, *r, kAdmin);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    bytes = w.body().size();
    benchmark::DoNotOptimize(w.body().data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The same store calls (episodes with their lines, the counts, the bans
// elsewhere of the rows answered, asked in both forms) and one plain walk of the live lists:
// every entry counted, the rows answered copied with their lines, encoded
// with what the answer writes of them (targets and a progress step too).
void BM_StoreHits(benchmark::State& state) {
  H();
  const int limit = kHitLimits[state.range(0)];
  mw::store::HitFilter f;
  f.Exempt = false;
  int64_t seen = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto stored = E().store->HitsInWindow(f, limit, true);
    auto counts = E().store->HitsInWindowCounts(f);
    benchmark::DoNotOptimize(counts);
    std::vector<mw::transport::Watched> rows;
    rows.reserve(limit);
    int64_t total = static_cast<int64_t>(stored->size());
    H().link->SeqWatched("", 5 * mw::timeutil::kMinute, E().now, true, [&](const mw::transport::Watched& e) {
      ++total;
      if (rows.size() < static_cast<size_t>(limit)) rows.push_back(e);
      return true;
    });
    // Both forms of each address, as the store keeps either, in order as
    // the view asks them.
    std::vector<std::string> forms;
    for (const auto& e : rows) forms.push_back(e.Value), forms.push_back(e.Value + "/32");
    std::vector<std::string_view> order(forms.begin(), forms.end());
    std::sort(order.begin(), order.end());
    const std::vector<std::string> values(order.begin(), order.end());
    benchmark::DoNotOptimize(E().store->BannedAmong(values, E().now, std::nullopt));
    mw::json::Writer w(mw::json::Writer::Style::kIndent);
    w.BeginObject().Field("total", total).Key("watched").BeginArray();
    for (const auto& e : rows) {
      w.BeginObject().Field("agent", e.Agent).Field("rule", e.Rule).Field("threshold", e.Threshold);
      w.Field("value", e.Value).Field("count", e.Count).Field("need", e.Need).Field("first", e.First);
      w.Field("last", e.Last).Field("seen", e.Seen).Key("targets").BeginArray();
      for (const auto& l : e.Lines) {
        if (auto t = l.Fields.find("target"); t != l.Fields.end()) w.String(t->second);
      }
      w.EndArray().Key("progress").BeginArray();
      w.BeginObject().Field("threshold", e.Threshold).Field("count", e.Count).Field("need", e.Need).EndObject();
      w.EndArray().Key("evidence").BeginArray();
      for (const auto& l : e.Lines) {
        w.BeginObject().Field("at", l.At).Field("raw", l.Raw).Field("fields", l.Fields).EndObject();
      }
      w.EndArray().EndObject();
    }
    w.EndArray().EndObject();
    seen = total;
    bytes = w.text().size();
    benchmark::DoNotOptimize(w.text().data());
  }
  state.counters["total"] = static_cast<double>(seen);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// ---- one AS's activity ----

// An AS database holding the big AS's 10,000 /24s and 3,000 small ASes of
// one /24 each.
struct Networks {
  mw::agent::geoip::Resolver geo;
  mw::api::Server srv;
  Networks() {
    mw::agent::geoip::testwriter::Writer a(6, 28);
    a.Meta("database_type", enc::Str("DBIP-ASN-Lite"));
    auto as = [](uint32_t n, const std::string& org) {
      return enc::Map({{"autonomous_system_number", enc::U32(n)}, {"autonomous_system_organization", enc::Str(org)}});
    };
    for (int k = 0; k < kBigASPrefixes; ++k) a.Insert(BigASNet(k) + ".0/24", as(kBigAS, "Big Net"));
    for (int i = 0; i < 3000; ++i) {
      a.Insert("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24", as(64500 + i, "AS-" + std::to_string(64500 + i)));
    }
    a.AliasIPv4();
    const std::string p = std::filesystem::path(E().path).parent_path() / "asn.mmdb";
    std::ofstream(p, std::ios::binary) << a.Build();
    if (!geo.Load("", p)) std::abort();
    srv.store = E().store.get();
    srv.geo = &geo;
    srv.now = [] { return E().now; };
  }
};

Networks& N() {
  static Networks n;
  return n;
}

void BM_HandlerNetworkActivity(benchmark::State& state) {
  N();
  const std::string asn = std::to_string(kBigAS);
  // The AS's prefixes kept and its rows read once, as on both sides.
  (void)N().geo.Network(kBigAS, 0);
  (void)E().store->SanctionsOfASN(kBigAS, E().now.Add(-720 * mw::timeutil::kHour), E().now);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = mw::http::NewRequest("GET", "/v1/networks/" + asn + "/activity");
    r->SetPathValue("asn", asn);
    mw::http::ResponseWriter w;
    N().srv.handleNetworkActivity(w, *r, kAdmin);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    bytes = w.body().size();
    benchmark::DoNotOptimize(w.body().data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_StoreNetworkActivity(benchmark::State& state) {
  N();
  int64_t rows = 0, prefixes = 0;
  (void)N().geo.Network(kBigAS, 0);
  (void)E().store->SanctionsOfASN(kBigAS, E().now.Add(-720 * mw::timeutil::kHour), E().now);
  for (auto _ : state) {
    auto n = N().geo.Network(kBigAS, 0);
    auto got = E().store->SanctionsOfASN(kBigAS, E().now.Add(-720 * mw::timeutil::kHour), E().now);
    if (!n || !got) state.SkipWithError("failed");
    rows = static_cast<int64_t>(got->Rows.size());
    prefixes = static_cast<int64_t>(n->Prefixes.size());
    benchmark::DoNotOptimize(got->Rows.data());
  }
  state.counters["sanctions"] = static_cast<double>(rows);
  state.counters["prefixes"] = static_cast<double>(prefixes);
}

// ---- daily statistics ----

// A memo hit runs with the store taken away: any store call would crash.
void BM_StatsMemoHit(benchmark::State& state) {
  mw::api::Server srv;
  srv.store = E().store.get();
  srv.now = [] { return E().now; };
  const std::string target = "/v1/stats?days=400&top=500";
  auto call = [&] {
    auto r = mw::http::NewRequest("GET", target);
    mw::http::ResponseWriter w;
    srv.handleStats(w, *r, kAdmin);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    return w.body().size();
  };
  size_t bytes = call();  // the miss that fills the memo, untimed
  srv.store = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(call());
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The miss: the handler's four Daily calls and its encoding, against the
// four calls alone.
void BM_StatsMiss(benchmark::State& state) {
  mw::api::Server srv;
  srv.store = E().store.get();
  srv.now = [] { return E().now; };
  int64_t i = 0;
  Time clock = E().now;
  srv.statsClock = [&] { return clock; };
  for (auto _ : state) {
    clock = clock.Add(61 * mw::timeutil::kSecond * (++i));
    auto r = mw::http::NewRequest("GET", "/v1/stats?days=400&top=500");
    mw::http::ResponseWriter w;
    srv.handleStats(w, *r, kAdmin);
    if (w.status() != 200) state.SkipWithError(w.body().c_str());
    benchmark::DoNotOptimize(w.body().data());
  }
}

void BM_Daily400x500(benchmark::State& state) {
  int64_t keys = 0;
  for (auto _ : state) {
    keys = 0;
    for (const char* kind : {"country", "asn", "rule", "agent"}) {
      auto rows = E().store->Daily(kind, 400, 500, E().now);
      if (!rows) state.SkipWithError(rows.error().message().c_str());
      keys += static_cast<int64_t>(rows->size());
    }
  }
  state.counters["keys"] = static_cast<double>(keys);
}

void BM_DailyOne(benchmark::State& state) {
  const char* kinds[] = {"country", "asn", "rule", "agent"};
  int64_t keys = 0;
  for (auto _ : state) {
    auto rows = E().store->Daily(kinds[state.range(0)], 400, 500, E().now);
    if (!rows) state.SkipWithError(rows.error().message().c_str());
    keys = static_cast<int64_t>(rows->size());
  }
  state.counters["keys"] = static_cast<double>(keys);
}

void Pair(const char* name, void (*a)(benchmark::State&), void (*b)(benchmark::State&), std::vector<int64_t> args,
          int iterations) {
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
  Pair("Hits", BM_HandlerHits, BM_StoreHits, {0, 1}, 0);
  Pair("NetworkActivity", BM_HandlerNetworkActivity, BM_StoreNetworkActivity, {}, 0);
  Pair("StatsMiss", BM_StatsMiss, BM_Daily400x500, {}, 3);
  benchmark::RegisterBenchmark("BM_StatsMemoHit", BM_StatsMemoHit)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_DailyOne", BM_DailyOne)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);
  return true;
}();

}  // namespace
