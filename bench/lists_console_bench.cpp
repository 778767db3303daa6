// The lists console against building the same views straight from the
// lists engine, in the same run:
//   GET /v1/lists over 200 lists, against StatusOf and FeedStatus of each
//   list and the same views written by hand;
//   GET /v1/lists/{name} of a 1,000,000-entry published list (500 entries
//   answered), against Held and the first 500 prefixes written;
// target each ≤ 1.3× its baseline. Also: a preview of a 1,000,000-entry
// published list, fetched from memory, answers 50 samples, beside the
// fetch and check alone (what it holds is the fetched prefixes).
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/server.h"
#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "http/handler.h"
#include "json/writer.h"
#include "lists/lists.h"
#include "log/log.h"
#include "shipped/shipped.h"
#include "store/store.h"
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

void BM_ListsView(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Serve("handleLists", "/v1/lists"));
}

// The same lists' state straight from the engine, written as JSON.
void BM_ListsBaseline(benchmark::State& state) {
  for (auto _ : state) {
    mw::json::Writer w(mw::json::Writer::Style::kIndent);
    w.BeginArray();
    for (const auto& l : E().link->Fleet()->Lists) {
      auto st = E().applier.StatusOf(l->Name);
      auto [held, has] = E().applier.FeedStatus(l->Name);
      w.BeginObject().Field("name", l->Name).Field("kind", l->Kind()).Field("what", l->What());
      w.Field("entries", has ? held.Entries : st.Entries).Field("orders", st.Orders).Field("applied_at", st.At);
      w.EndObject();
    }
    w.EndArray();
    benchmark::DoNotOptimize(std::move(w).Finish());
  }
}

void BM_BigListView(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Serve("handleList", "/v1/lists/big", "big"));
}

void BM_BigListBaseline(benchmark::State& state) {
  const mw::config::List* big = nullptr;
  for (const auto& l : E().link->Fleet()->Lists) {
    if (l->Name == "big") big = l.get();
  }
  for (auto _ : state) {
    auto held = E().applier.Held(*big);
    mw::json::Writer w(mw::json::Writer::Style::kIndent);
    w.BeginObject().Key("entries").BeginArray();
    for (size_t i = 0; i < 500 && i < held->size(); ++i) w.String((*held)[i].String());
    w.EndArray().Field("entry_count", static_cast<int64_t>(held->size())).EndObject();
    benchmark::DoNotOptimize(std::move(w).Finish());
  }
}

// A preview of the million-entry list, beside the fetch and check alone.
void BM_PublishedPreview(benchmark::State& state) {
  size_t samples = 0;
  for (auto _ : state) {
    std::string got = Serve("handleListPreview", "/v1/lists/preview", "",
                            R"({"url":"https://lists.example/big.txt"})", "POST");
    samples = static_cast<size_t>(std::count(got.begin(), got.end(), '/'));
    benchmark::DoNotOptimize(got);
  }
  state.counters["slashes_in_answer"] = static_cast<double>(samples);
}

void BM_PublishedFetchAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto got = mw::lists::Fetch({}, {"https://lists.example/big.txt"}, "lines", E().applier.Fetch);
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
