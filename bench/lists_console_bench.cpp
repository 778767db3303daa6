// The lists console against building the same views straight from the
// lists engine, in the same run:
//   GET /v1/lists over 200 lists, against StatusOf and FeedStatus of each
//   list and the same views written by hand;
//   GET /v1/lists/{name} of a 1,000,000-entry published list (500 entries
//   answered), against Held and the first 500 prefixes written;
// target each ≤ 1.3× its baseline; both sides answer the same bytes (checked
// once, outside the timed loops). Also: a preview of a 1,000,000-entry
// published list, fetched from memory, answers 50 samples, beside the
// fetch and check alone; target: the peak memory the preview adds is no
// more than the million prefixes themselves take (peak_over_prefixes ≤ 1).
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "api/lists_console.h"
#include "api/server.h"
#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "http/handler.h"
#include "json/writer.h"
#include "lists/compact.h"
#include "lists/lists.h"
#include "log/log.h"
#include "memory_probe.h"
#include "shipped/shipped.h"
#include "store/store.h"
#include "text/text.h"
#include "transport/server.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string Dotted(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

// A million distinct public single addresses, as text.
std::string BigBody() {
  std::string out;
  out.reserve(16 << 20);
  for (uint32_t i = 0; i < 1000000; ++i) out += Dotted((45u << 24) + i * 7) + "\n";
  return out;
}

struct Env {
  fs::path root = bench::ScratchRoot("moat-lists-console");
  std::unique_ptr<mw::store::Store> store;
  std::unique_ptr<mw::transport::Server> link;
  mw::lists::Applier applier;
  mw::api::Server console;
  std::string body = BigBody();

  Env() {
    const fs::path lib = root / "lib", conf = root / "conf";
    mw::shipped::Write(lib.string());
    mw::config::SetLibraryDir(lib.string());
    bench::WriteFile(conf / "controller.yaml", "agent_state: on\n");
    bench::WriteFile(conf / "agents/web1.yaml", "agent: web1\n");
    for (int i = 0; i < 199; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "l%03d", i);
      bench::WriteFile(conf / "lists" / (std::string(name) + ".yaml"),
                       "list: " + std::string(name) + "\nprefixes: [198.51.100." + std::to_string(i) +
                           "/32]\nblock: fleet\n");
    }
    bench::WriteFile(conf / "lists/big.yaml", "list: big\nurl: https://lists.example/big.txt\nblock: fleet\n");
    auto s = mw::store::Store::Open((root / "controller.db").string());
    if (!s) std::abort();
    store = std::move(*s);
    auto f = mw::config::Load(conf.string());
    if (!f) std::abort();
    auto v = mw::version::Parse("0.1.0");
    link = mw::transport::Server::New(*store, *f, *v, *v, mw::log::Logger());
    applier.Store = store.get();
    applier.Fleet = [this] { return link->Fleet(); };
    applier.State = (root / "state").string();
    applier.Fetch = [this](std::stop_token, const std::string&) -> mw::Result<std::string> { return body; };
    for (const auto& l : link->Fleet()->Lists) {
      if (l->Name == "big" && !applier.RefreshFeed({}, *l)) std::abort();
    }
    applier.Apply({}, "bench");
    console.store = store.get();
    console.agents = link.get();
    console.configDir = conf.string();
    console.Lists = &applier;
  }
};

Env& E() {
  static Env env;
  return env;
}

mw::api::principal Admin() { return mw::api::principal{"root", "admin", false, std::nullopt}; }

std::string Serve(std::string_view handler, const std::string& target, const std::string& name = "",
                  const std::string& body = "", const std::string& method = "GET") {
  auto r = mw::http::NewRequest(method, target, body);
  if (!name.empty()) r->SetPathValue("name", name);
  mw::http::ResponseWriter w;
  E().console.listsHandler(handler)(w, *r, Admin());
  w.RunDeferred();
  return w.body();
}

// A scope as the console writes it: each part left out when false or empty.
void WriteScope(mw::json::Writer& w, const mw::config::Scope& s) {
  w.BeginObject().FieldOmitEmpty("fleet", s.Fleet).FieldOmitEmpty("agents", s.Agents);
  w.FieldOmitEmpty("packs", s.Packs).FieldOmitEmpty("groups", s.Groups).FieldOmitEmpty("except", s.Except);
  w.EndObject();
}

// One list's view as the console answers it, written straight from the
// list in force and the engine's StatusOf and FeedStatus, with nothing in
// between.
void WriteList(mw::json::Writer& w, const mw::config::List& l, const std::string& root) {
  const std::string kind = l.Kind();
  auto st = E().applier.StatusOf(l.Name);
  int64_t entries = st.Entries, orders = st.Orders;
  if (st.At.IsZero() && kind != "url") {
    if (auto o = E().store->ListOrders(l.Name)) {
      std::set<std::string> values;
      for (const auto& x : *o) values.insert(x.Value);
      entries = static_cast<int64_t>(values.size());
      orders = static_cast<int64_t>(o->size());
    }
  }
  w.BeginObject().Field("name", l.Name).Field("description", l.Description).Field("kind", kind);
  w.Field("what", l.What()).FieldOmitEmpty("asn", l.ASN).FieldOmitEmpty("country", mw::text::ToUpper(l.Country));
  w.FieldOmitEmpty("prefixes", l.Prefixes);
  if (l.Offenders) w.Field("offenders", mw::api::offendersJSON{*l.Offenders});
  w.Key("block");
  if (l.Block.Empty()) {
    w.Null();
  } else {
    WriteScope(w, l.Block);
  }
  w.Key("exempt");
  if (l.Allow.Empty()) {
    w.Null();
  } else {
    WriteScope(w, l.Allow);
  }
  w.FieldOmitEmpty("duration", l.Duration);
  bool pending = false;
  std::string_view error = st.Error;
  mw::lists::FeedState held;
  if (kind == "url") {
    bool has = false;
    std::tie(held, has) = E().applier.FeedStatus(l.Name);
    pending = !has || held.Error == "not fetched yet";
    if (has) entries = held.Entries;
    if (pending) {
      error = {};
    } else if (has && !held.Error.empty()) {
      error = held.Error;
    }
    w.Field("urls", l.Sources()).Field("format", l.Format.empty() ? "lines" : l.Format);
    w.Field("refresh", l.Refresh.empty() ? "24h" : l.Refresh);
    w.FieldOmitEmpty("attribution", l.Attribution).FieldOmitEmpty("preset", l.Preset);
    if (!held.FetchedAt.IsZero()) w.Field("fetched_at", held.FetchedAt);
    if (!held.ChangedAt.IsZero()) w.Field("changed_at", held.ChangedAt);
  }
  w.FieldOmitEmpty("created", l.Created).FieldOmitEmpty("by", l.By);
  w.Field("file", l.File.starts_with(root) ? l.File.substr(root.size()) : l.File);
  w.Field("entries", entries).Field("orders", orders).FieldOmitEmpty("error", error);
  w.FieldOmitEmpty("pending", pending).Field("applied_at", st.At).EndObject();
}

std::string Finished(mw::json::Writer& w) {
  auto out = std::move(w).Finish();
  return out ? *out + "\n" : std::string();
}

// GET /v1/lists built that way.
std::string ListsBaseline() {
  auto fleet = E().link->Fleet();
  const std::string root = E().console.configDir + "/";
  mw::json::Writer w(mw::json::Writer::Style::kIndent);
  w.BeginArray();
  for (const auto& l : fleet->Lists) WriteList(w, *l, root);
  w.EndArray();
  return Finished(w);
}

const mw::config::List& Big() {
  static const mw::config::List* big = [] {
    for (const auto& l : E().link->Fleet()->Lists) {
      if (l->Name == "big") return l.get();
    }
    std::abort();
  }();
  return *big;
}

// GET /v1/lists/big built that way: the list's view, Held and its first
// 500 prefixes written.
std::string BigListBaseline() {
  const mw::config::List& big = Big();
  mw::json::Writer w(mw::json::Writer::Style::kIndent);
  w.BeginObject().Key("list");
  WriteList(w, big, E().console.configDir + "/");
  auto held = E().applier.Held(big);
  w.Key("entries").BeginArray();
  for (size_t i = 0; i < 500 && i < held->size(); ++i) w.String((*held)[i].String());
  w.EndArray().Field("entry_count", static_cast<int64_t>(held->size())).EndObject();
  return Finished(w);
}

// Set-up (the environment, a first answer on each side) stays out of the
// timed loops; the check that both sides answer the same bytes runs once.
void Same(const std::string& view, const std::string& baseline, const char* what) {
  if (view.empty() || view != baseline) {
    std::fprintf(stderr, "%s and its baseline differ\n", what);
    std::abort();
  }
}

void WarmLists() {
  static const bool once = (Same(Serve("handleLists", "/v1/lists"), ListsBaseline(), "GET /v1/lists"), true);
  benchmark::DoNotOptimize(once);
}

void WarmBig() {
  static const bool once =
      (Same(Serve("handleList", "/v1/lists/big", "big"), BigListBaseline(), "GET /v1/lists/big"), true);
  benchmark::DoNotOptimize(once);
}

void BM_ListsView(benchmark::State& state) {
  WarmLists();
  for (auto _ : state) benchmark::DoNotOptimize(Serve("handleLists", "/v1/lists"));
}

void BM_ListsBaseline(benchmark::State& state) {
  WarmLists();
  for (auto _ : state) benchmark::DoNotOptimize(ListsBaseline());
}

void BM_BigListView(benchmark::State& state) {
  WarmBig();
  for (auto _ : state) benchmark::DoNotOptimize(Serve("handleList", "/v1/lists/big", "big"));
}

void BM_BigListBaseline(benchmark::State& state) {
  WarmBig();
  for (auto _ : state) benchmark::DoNotOptimize(BigListBaseline());
}

// A preview of the million-entry list, beside the fetch and check alone.
std::string Preview() {
  return Serve("handleListPreview", "/v1/lists/preview", "", R"({"url":"https://lists.example/big.txt"})",
               "POST");
}

// The memory a piece of work adds at its peak, in MB, measured in a child.
double PeakMB(std::function<bool()> work) {
  E();
  return static_cast<double>(bench::ChildGrowthKiB([&] { return work; })) / 1024.0;
}

const std::vector<std::string> kBigURL = {"https://lists.example/big.txt"};

// The room one copy of the million prefixes takes in a form, in MB,
// measured in a child as the preview is.
template <class T>
double CopyMB(const std::vector<T>& held) {
  return static_cast<double>(bench::ChildGrowthKiB([&] {
           return std::function<bool()>([&] {
             std::vector<T> copy(held);
             benchmark::DoNotOptimize(copy.data());
             return copy.size() == held.size();
           });
         })) /
         1024.0;
}

// What the preview holds at its peak, beside the fetch and check alone, and
// against its baseline, the million prefixes as the engine and the console
// hand them over (net::Prefix, 64 bytes each), measured in this run; the
// body and the compact form (lists::Net) are shown beside.
void MemoryCounters(benchmark::State& state) {
  static const double preview = PeakMB([] { return Preview().find("\"count\": 1000000") != std::string::npos; });
  static const double alone = PeakMB([] {
    auto got = mw::lists::FetchNets({}, kBigURL, "lines", E().applier.Fetch);
    return got && got->size() == 1000000;
  });
  static const auto [prefixes, compact] = [] {
    auto got = mw::lists::Fetch({}, kBigURL, "lines", E().applier.Fetch);
    auto nets = mw::lists::FetchNets({}, kBigURL, "lines", E().applier.Fetch);
    if (!got || !nets || got->size() != 1000000) std::abort();
    return std::pair{CopyMB(*got), CopyMB(*nets)};
  }();
  state.counters["peak_MB"] = preview;
  state.counters["fetch_alone_peak_MB"] = alone;
  state.counters["prefixes_MB"] = prefixes;
  state.counters["peak_over_prefixes"] = preview / prefixes;
  state.counters["body_MB"] = static_cast<double>(E().body.size()) / (1 << 20);
  state.counters["compact_MB"] = compact;
}

void BM_PublishedPreview(benchmark::State& state) {
  size_t samples = static_cast<size_t>(-1);
  std::string warm = Preview();
  if (warm.find("\"count\": 1000000") == std::string::npos) std::abort();
  for (auto _ : state) {
    std::string got = Preview();
    samples = std::min(samples, static_cast<size_t>(std::count(got.begin(), got.end(), '/')));
    benchmark::DoNotOptimize(got);
  }
  state.counters["samples"] = static_cast<double>(samples);
  MemoryCounters(state);
}

void BM_PublishedFetchAlone(benchmark::State& state) {
  benchmark::DoNotOptimize(mw::lists::FetchNets({}, kBigURL, "lines", E().applier.Fetch));
  for (auto _ : state) {
    auto got = mw::lists::FetchNets({}, kBigURL, "lines", E().applier.Fetch);
    benchmark::DoNotOptimize(got);
  }
}

BENCHMARK(BM_ListsView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListsBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BigListView)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigListBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishedPreview)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PublishedFetchAlone)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
