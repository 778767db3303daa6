// The lists engine against a plain build of the same bytes (parse, sort,
// dedupe, render, write, rename), in the same run:
//   RefreshFeed of a 1,000,000-entry published list (fetched from memory),
//   Apply of a 100,000-prefix country list with ten 1,000-entry lists,
//   a source refresh at its 20,000-entry cap;
// target each ≤ 1.5× its plain build. Every iteration publishes a changed
// set, so both sides write. Also: held memory per entry of the 1M list
// against its set-file bytes (target ≤ 2×), and the longest FeedFile wait
// of 8 threads while the 1M list publishes, against the same threads idle.
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "agent/geoip/resolver.h"
#include "agent/geoip/testwriter.h"
#include "config/library.h"
#include "config/load.h"
#include "files/files.h"
#include "lists/lists.h"
#include "service_heap.h"
#include "shipped/shipped.h"
#include "sources/parse.h"
#include "sources/sources.h"
#include "store/store.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace enc = mw::agent::geoip::testwriter::enc;
using mw::net::Prefix;

std::string Dotted(uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return buf;
}

// n distinct public addresses in a scattered order, one per line; the two
// variants differ in their last line, so that every other publication
// changes the set.
std::string Body(size_t n, int variant, const std::string& suffix = "") {
  // The suffix goes on each line, the last included, so the source bodies carry "/32" while the
  // feed bodies are bare addresses.
  std::string out;
  out.reserve(n * 16);
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint32_t a = (45u << 24) + static_cast<uint32_t>((i * 2654435761u) % (1u << 24));
    out += Dotted(a) + suffix + "\n";
  }
  out += Dotted((46u << 24) + static_cast<uint32_t>(variant)) + suffix + "\n";
  return out;
}

// The inputs shared by every benchmark below: one store, one country database, one loaded
// configuration and both variants of each body. The benchmarks keep apart by giving their engines
// different directories under root.
struct World {
  fs::path root;
  std::unique_ptr<mw::store::Store> store;
  mw::agent::geoip::Resolver geo;
  std::shared_ptr<const mw::config::Fleet> fleet;
  std::string feedBody[2], sourceBody[2];
};

// Builds the world on the first call and hands out the same one afterwards. It is never freed, so
// references into it stay valid for the whole run. The benchmarks call this before their timed
// loops, which keeps the setup out of the measurements.
World& Get() {
  static World* w = [] {
    auto* w = new World;
    w->root = bench::ScratchRoot("lists-bench");
    mw::shipped::WriteResult lib = mw::shipped::Write((w->root / "library").string());
    if (!lib.status) std::abort();
    mw::config::SetLibraryDir((w->root / "library").string());
    const fs::path conf = w->root / "conf";
    bench::WriteFile(conf / "controller.yaml", "state: " + (w->root / "state").string() + "\n");
    bench::WriteFile(conf / "lists/xb.yaml", "list: xb\ncountry: XB\nblock: fleet\n");
    for (int l = 0; l < 10; ++l) {
      std::string yaml = "list: l" + std::to_string(l) + "\nblock: fleet\nprefixes:\n";
      // The list number picks the second octet and i * 7 stays below 65536, so the ten lists don't
      // overlap. List 3 with i = 999 gives 6993, which is 80.3.27.81. The items are bare
      // addresses; the plain side adds the length 32 itself.
      for (int i = 0; i < 1000; ++i) yaml += "  - " + Dotted((80u << 24) + (l << 16) + i * 7) + "\n";
      bench::WriteFile(conf / ("lists/l" + std::to_string(l) + ".yaml"), yaml);
    }
    // The address only has to satisfy the configuration: NewApplier's Fetch ignores it and returns
    // a body from memory.
    bench::WriteFile(conf / "lists/feed.yaml", "list: feed\nurl: https://feeds.example/big.txt\nblock: fleet\n");
    auto fleet = mw::config::Load(conf.string());
    if (!fleet) {
      std::fprintf(stderr, "%s\n", fleet.error().message().c_str());
      std::abort();
    }
    w->fleet = *fleet;
    mw::agent::geoip::testwriter::Writer country(4, 24);
    country.Meta("database_type", enc::Str("DBIP-Country-Lite"));
    const std::string xb = enc::Map({{"country", enc::Map({{"iso_code", enc::Str("XB")}})}});
    const std::string xa = enc::Map({{"country", enc::Map({{"iso_code", enc::Str("XA")}})}});
    for (uint32_t i = 0; i < 200000; ++i) {
      const uint32_t net = (20u << 24) + ((i * 40503u) % (1u << 16) << 8) + (i >> 16 << 24);
      // Odd i go to XB, exactly 100,000 networks. An odd i also gives an odd third octet, so no
      // two XB networks are halves of the same /23 and joining neighbours can't lower the count
      // that BM_ApplyCountryAndTen checks.
      country.Insert(Dotted(net) + "/24", i % 2 ? xb : xa);
    }
    bench::WriteFile(w->root / "country.mmdb", country.Build());
    if (!w->geo.Load((w->root / "country.mmdb").string(), "")) std::abort();
    auto st = mw::store::Store::Open((w->root / "state/controller.db").string());
    if (!st) std::abort();
    w->store = std::move(*st);
    for (int v = 0; v < 2; ++v) {
      w->feedBody[v] = Body(1000000, v);
      w->sourceBody[v] = Body(20000, v, "/32");
    }
    bench::WarmHeap(size_t{1} << 30);
    return w;
  }();
  return *w;
}

// Returns a reference into the shared fleet, valid as long as the world is. A missing name aborts,
// since it means the setup and a benchmark disagree.
const mw::config::List& ListNamed(const World& w, std::string_view name) {
  for (const auto& l : w.fleet->Lists) {
    if (l->Name == name) return *l;
  }
  std::abort();
}

// Takes the engines' log lines and drops them, so that writing a log is not part of what is timed.
struct Discard : mw::log::Sink {
  void Write(std::string_view) override {}
};
mw::log::Logger Quiet() { return mw::log::Logger(std::make_shared<mw::log::Output>(std::make_shared<Discard>())); }

// Makes an engine on the shared store, country data and fleet with its own state directory. Fetch
// reads *variant at each call, so the caller chooses the next body by changing it; the atomic must
// outlive the engine, and is atomic because FeedFileWaits changes it on another thread.
std::unique_ptr<mw::lists::Applier> NewApplier(World& w, const std::string& state, const std::atomic<int>* variant) {
  auto a = std::make_unique<mw::lists::Applier>();
  a->Store = w.store.get();
  a->State = state;
  a->Geo = &w.geo;
  a->Log = Quiet();
  auto fleet = w.fleet;
  a->Fleet = [fleet] { return fleet; };
  a->Fetch = [&w, variant](std::stop_token, const std::string&) -> mw::Result<std::string> {
    return w.feedBody[variant->load()];
  };
  return a;
}

// The plain build: parse, sort, dedupe, render, write, rename.
void PlainBuild(const std::string& body, const std::string& path, bool yaml) {
  auto parsed = mw::sources::Parse("lines", body);
  std::vector<Prefix> ps = std::move(*parsed);
  // Sorting has to come first: std::unique only removes equal neighbours.
  std::sort(ps.begin(), ps.end());
  ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
  std::string out;
  out.reserve(ps.size() * (yaml ? 40 : 16));
  for (const Prefix& p : ps) {
    if (yaml) {
      out += "- range: " + p.String() + "\n  note: \"bench\"\n\n";
    } else {
      out += p.String() + "\n";
    }
  }
  if (!mw::files::ReplaceFile(path, out, {}, 0644)) std::abort();
}

// Writes the prefixes in the order given; callers sort and dedupe beforehand. The lines have the
// same form as PlainBuild's non-YAML output.
std::string Render(const std::vector<Prefix>& ps) {
  std::string out;
  for (const Prefix& p : ps) out += p.String() + "\n";
  return out;
}

void BM_RefreshFeed1M(benchmark::State& state) {
  World& w = Get();
  std::atomic<int> variant = 0;
  auto a = NewApplier(w, (w.root / "refresh").string(), &variant);
  for (auto _ : state) {
    // The engine lives across iterations, so the body must differ from the one it took last.
    variant = variant ^ 1;
    auto r = a->RefreshFeed({}, ListNamed(w, "feed"));
    // A false result ends the run just as an error does, so an iteration that changed nothing
    // can't pass as a fast one.
    if (!r || !*r) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_RefreshFeed1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainBuild1M(benchmark::State& state) {
  World& w = Get();
  fs::create_directories(w.root / "plain");
  // A local start at 0 is enough here: PlainBuild writes its file whether or not the content
  // changed.
  int variant = 0;
  for (auto _ : state) {
    variant ^= 1;
    PlainBuild(w.feedBody[variant], (w.root / "plain/feed.set").string(), false);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_PlainBuild1M)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyCountryAndTen(benchmark::State& state) {
  World& w = Get();
  std::atomic<int> variant = 0;
  for (auto _ : state) {
    // A fresh engine holds nothing, so every list is written again.
    auto a = NewApplier(w, (w.root / "apply").string(), &variant);
    a->Apply({}, "bench");
    // 100,000 is the number of XB networks inserted in Get; change both together. The check keeps
    // a failed or shortened country list from being timed as a success.
    if (a->StatusOf("xb").Entries != 100000 || !a->StatusOf("xb").Error.empty()) std::abort();
  }
}
BENCHMARK(BM_ApplyCountryAndTen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCountryAndTen(benchmark::State& state) {
  World& w = Get();
  fs::create_directories(w.root / "plain");
  for (auto _ : state) {
    // The limit is one more than the 100,000 XB networks in the database, so the full list stays
    // below it.
    auto c = w.geo.Country("XB", 100001);
    std::vector<Prefix> ps = std::move(c->prefixes);
    std::sort(ps.begin(), ps.end());
    ps.erase(std::unique(ps.begin(), ps.end()), ps.end());
    std::string out = Render(ps);
    const std::string path = (w.root / "plain/xb.set").string();
    if (!mw::files::ReplaceFile(path, out, {}, 0644)) std::abort();
    for (int l = 0; l < 10; ++l) {
      const auto& list = ListNamed(w, "l" + std::to_string(l));
      std::vector<Prefix> small;
      // The configuration holds bare addresses, so each becomes a single-host /32 here.
      for (const std::string& item : list.Prefixes) small.emplace_back(*mw::net::ParseAddr(item), 32);
      std::sort(small.begin(), small.end());
      small.erase(std::unique(small.begin(), small.end()), small.end());
      const std::string p = (w.root / ("plain/l" + std::to_string(l) + ".set")).string();
      if (!mw::files::ReplaceFile(p, Render(small), {}, 0644)) std::abort();
    }
  }
}
BENCHMARK(BM_PlainCountryAndTen)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SourceRefresh20k(benchmark::State& state) {
  World& w = Get();
  // Kept across the framework's runs, so that each refresh changes the file.
  static int variant = 0;
  mw::sources::Runner r;
  r.Root = (w.root / "sources").string();
  r.Store = w.store.get();
  r.Log = Quiet();
  // Reloading does nothing and reports success, so the time covers the refresh without a
  // configuration reload.
  r.Reload = [] { return mw::Status{}; };
  // Only w is captured: variant is static, so the lambda reads its current value at each fetch.
  r.Fetch = [&w](std::stop_token, const std::string&) -> mw::Result<std::string> {
    return w.sourceBody[variant];
  };
  mw::sources::Source s;
  s.Name = "bench";
  s.URLs = {"https://bench.example/list.txt"};
  s.Format = "lines";
  s.Note = "bench";
  r.Extra = [s] { return std::vector<mw::sources::Source>{s}; };
  for (auto _ : state) {
    variant ^= 1;
    auto got = r.Refresh({}, "bench");
    // An unchanged result aborts too, because an iteration without a write would not compare with
    // the plain side.
    if (!got || !got->Changed) {
      std::fprintf(stderr, "%s\n", got ? "unchanged" : got.error().message().c_str());
      std::abort();
    }
  }
}
BENCHMARK(BM_SourceRefresh20k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSource20k(benchmark::State& state) {
  World& w = Get();
  fs::create_directories(w.root / "plain");
  int variant = 0;
  for (auto _ : state) {
    variant ^= 1;
    PlainBuild(w.sourceBody[variant], (w.root / "plain/source.yaml").string(), true);
  }
}
BENCHMARK(BM_PlainSource20k)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t HeapInUse() {
  // Adds the blocks malloc has handed out from its arenas to those it mapped separately. Large
  // buffers usually take the second way, so uordblks alone could miss most of a big list. The
  // figure covers the whole process, so only differences mean something.
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Held bytes per set-file byte of the 1M list.
void BM_HeldMemory1M(benchmark::State& state) {
  World& w = Get();
  std::atomic<int> variant = 0;
  double ratio = 0;
  for (auto _ : state) {
    auto a = NewApplier(w, (w.root / "memory").string(), &variant);
    // Taken after the engine is built, so its fixed cost is left out and only growth from the
    // refresh counts.
    const size_t before = HeapInUse();
    if (!a->RefreshFeed({}, ListNamed(w, "feed"))) std::abort();
    const size_t after = HeapInUse();
    // Asked for after the second heap reading, so nothing this call allocates enters the ratio. A
    // 16 MB file with 32 MB of growth would give 2.0.
    const size_t file = a->FeedFile("feed")->size();
    ratio = static_cast<double>(after - before) / static_cast<double>(file);
  }
  state.counters["held_per_file_byte"] = ratio;
}
BENCHMARK(BM_HeldMemory1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// Eight threads read a small list's set file 20,000 times each; with
// `publishing`, the 1M list is fetched and published over and over
// meanwhile. Counter: the longest single FeedFile call, in microseconds.
void FeedFileWaits(benchmark::State& state, bool publishing) {
  World& w = Get();
  std::atomic<int> variant = 0;
  auto a = NewApplier(w, (w.root / "waits").string(), &variant);
  if (!a->PublishResolved("office", {*mw::net::ParsePrefix("192.0.2.0/24")})) std::abort();
  // The large list is already held before timing in both modes, so idle and publishing runs start
  // alike.
  if (!a->RefreshFeed({}, ListNamed(w, "feed"))) std::abort();
  double longest = 0, p50 = 0, p999 = 0;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    // Declared outside the if so that it runs until the iteration ends, and after `done` so that
    // its joining destructor runs while the flag still exists.
    std::jthread publisher;
    if (publishing) {
      publisher = std::jthread([&] {
        while (!done.load()) {
          variant = variant ^ 1;
          (void)a->RefreshFeed({}, ListNamed(w, "feed"));
        }
      });
    }
    std::vector<std::vector<int64_t>> waits(8);
    {
      // The inner scope joins all eight readers at its end; only then are their vectors read.
      std::vector<std::jthread> readers;
      for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
          std::vector<int64_t>& mine = waits[t];
          // Each reader fills its own vector, reserved up front, so recording needs no lock and no
          // regrowth between calls.
          mine.reserve(20000);
          for (int i = 0; i < 20000; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            // The returned value is also destroyed before the second clock reading, so releasing
            // it is part of the wait.
            benchmark::DoNotOptimize(a->FeedFile("office"));
            mine.push_back((std::chrono::steady_clock::now() - t0).count());
          }
        });
      }
    }
    std::vector<int64_t> all;
    for (const auto& v : waits) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    p50 = static_cast<double>(all[all.size() / 2]) / 1000;
    // Multiplies before dividing to keep integer precision: of 160,000 sorted waits this takes
    // index 159,840, leaving 159 after it. Dividing by 1000 turns nanoseconds into microseconds.
    p999 = static_cast<double>(all[all.size() * 999 / 1000]) / 1000;
    const int64_t max_ns = all.back();
    // The publisher looks at the flag only between refreshes, so the iteration still waits for the
    // one under way. That lengthens the iteration time but not the counters, which come from the
    // readers alone.
    done = true;
    longest = static_cast<double>(max_ns) / 1000;
  }
  // All three counters are overwritten in each iteration, so they describe the last one, not the
  // worst of the five.
  state.counters["longest_wait_us"] = longest;
  state.counters["p50_us"] = p50;
  state.counters["p999_us"] = p999;
}
void BM_FeedFileIdle(benchmark::State& state) { FeedFileWaits(state, false); }
void BM_FeedFileWhilePublishing(benchmark::State& state) { FeedFileWaits(state, true); }
BENCHMARK(BM_FeedFileIdle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FeedFileWhilePublishing)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
