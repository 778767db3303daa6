// The address check and the list matchers over the sanctions fixture of 10
// million sanctions, with four published lists whose held set files hold
// 1,000,000 prefixes in all, half of them single addresses. Part of
// fleetops_bench; every figure is a ratio within the same run.
//
// BM_CheckVsRaw: POST /v1/addresses/check of 1,000 addresses (500 with
// sanctions on record, 250 that a list holds as a single address, 250 that
// no list covers) over the same 2,000 SanctionsForValue statements through
// the C API plus, per address, a lookup in a plain hash set of the single
// addresses and a scan of the other prefixes: "vs_raw", target at most 1.5.
// BM_MatchersVsCopy: compiling the matchers (the lists engine's held sets
// read, single addresses into their map, the rest into their scan lists)
// over copying the same held prefixes into a vector and a hash set:
// "vs_copy", target at most 2; "held_ms" is the engine's Held calls alone.
// BM_CheckMemory: the resident memory one check adds ("one_kib"), four
// checks at once ("four_kib"), and compiling the matchers alone
// ("matchers_kib"), each measured after a warm-up check, so that the
// store's page cache and memory map are already in.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/list_match.h"
#include "api/server.h"
#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "http/handler.h"
#include "json/writer.h"
#include "lists/lists.h"
#include "memory_probe.h"
#include "net/addr.h"
#include "sanctions_fixture.h"
#include "shipped/shipped.h"
#include "store/memory.h"
#include "store/records.h"
#include "store/store.h"
#include "tree_fixture.h"

namespace checkbench {

using steady = std::chrono::steady_clock;

constexpr int kLists = 4;
constexpr int kPerList = 250'000;  // half single addresses, half /24s
constexpr int kAddresses = 1000;

inline double Since(steady::time_point t0) { return std::chrono::duration<double>(steady::now() - t0).count(); }

inline mw::net::Addr V4(uint32_t a) {
  return mw::net::Addr::From4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                               static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
}

// List n: single addresses from 11.0.0.0 up, /24s from 20.0.0.0 up, the
// two halves interleaved as a published list's sorted set would not be.
inline std::vector<mw::net::Prefix> ListPrefixes(int n) {
  std::vector<mw::net::Prefix> out;
  out.reserve(kPerList);
  for (uint32_t j = 0; j < kPerList / 2; ++j) {
    const uint32_t k = static_cast<uint32_t>(n) * (kPerList / 2) + j;
    out.emplace_back(V4((11u << 24) + k), 32);
    out.emplace_back(V4((20u << 24) + k * 256), 24);
  }
  return out;
}

struct Check {
  std::string path;
  std::unique_ptr<mw::store::Store> store;
  std::filesystem::path root = bench::ScratchRoot("fleetops-check");
  std::shared_ptr<const mw::config::Fleet> snapshot;
  mw::lists::Applier lists;
  mw::api::Server console;
  std::vector<std::string> addresses;
  std::string body;

  Check() {
    bench::SanctionsShape shape;
    shape.machines = 10'000;
    path = bench::SanctionsDB(shape);
    auto s = bench::OpenQuiet(path);
    if (!s) std::abort();
    store = std::move(*s);
    const std::string lib = (root / "lib").string();
    (void)mw::shipped::Write(lib);
    mw::config::SetLibraryDir(lib);
    bench::WriteFile(root / "conf/controller.yaml", "updates: \"off\"\ntls: {off: true}\n");
    for (int n = 0; n < kLists; ++n) {
      const std::string name = "feed-" + std::to_string(n);
      bench::WriteFile(root / "conf/lists" / (name + ".yaml"),
                       "list: " + name + "\nurl: https://feeds.example/" + name + ".txt\nblock: fleet\n");
    }
    auto f = mw::config::Load((root / "conf").string());
    if (!f) {
      std::fprintf(stderr, "fleetops_bench: %s\n", f.error().message().c_str());
      std::abort();
    }
    snapshot = *f;
    lists.Store = store.get();
    lists.Fleet = [this] { return snapshot; };
    lists.State = (root / "state").string();
    for (int n = 0; n < kLists; ++n) {
      if (!lists.PublishResolved("feed-" + std::to_string(n), ListPrefixes(n))) std::abort();
    }
    console.store = store.get();
    console.fleet = [this] { return snapshot; };
    console.Lists = &lists;
    console.now = [] { return mw::timeutil::Time::Unix(bench::SanctionsShape().end); };

    // 500 addresses with sanctions, 250 held as single addresses (spread
    // over the lists), 250 that nothing covers.
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (std::string& v : bench::detail::Column(db, "SELECT DISTINCT value FROM sanctions WHERE id % 9973 = 0 AND "
                                                    "value LIKE '10.%' LIMIT 500")) {
      addresses.push_back(std::move(v));
    }
    sqlite3_close(db);
    if (addresses.size() != 500) std::abort();
    for (int i = 0; i < 250; ++i) addresses.push_back(V4((11u << 24) + static_cast<uint32_t>(i) * 1999).String());
    for (int i = 0; i < 250; ++i) addresses.push_back(V4((30u << 24) + static_cast<uint32_t>(i) * 7).String());
    struct in {
      const std::vector<std::string>* addresses;
      void WriteJSON(mw::json::Writer& w) const { w.BeginObject().Field("addresses", *addresses).EndObject(); }
    };
    body = mw::json::Marshal(in{&addresses}).value();
  }

  // One check through the route's handler; its time.
  double Run() {
    auto h = console.fleetHandler("handleCheckAddresses");
    auto r = mw::http::NewRequest("POST", "/v1/addresses/check", body);
    mw::http::ResponseWriter w;
    mw::api::principal root{"root", "admin", false, std::nullopt};
    auto t0 = steady::now();
    h(w, *r, root);
    double took = Since(t0);
    if (w.status() != 200 || w.body().find("\"checked\": 1000") == std::string::npos) {
      std::fprintf(stderr, "fleetops_bench: check answered %d: %.200s\n", w.status(), w.body().c_str());
      std::abort();
    }
    return took;
  }
};

inline Check& C() {
  static Check* c = new Check();
  return *c;
}

// The held prefixes split once, as the raw side keeps them.
struct Split {
  std::unordered_set<mw::net::Addr> singles;
  std::vector<mw::net::Prefix> others;
};

inline Split SplitHeld(Check& c) {
  Split s;
  for (const auto& l : c.snapshot->Lists) {
    auto held = c.lists.Held(*l);
    if (!held) std::abort();
    for (const auto& p : *held) {
      if (p.IsSingleIP()) {
        s.singles.insert(p.addr());
      } else {
        s.others.push_back(p);
      }
    }
  }
  return s;
}

// The statements and lookups of one check through the C API, on a
// connection with the page cache and memory map of the store's writers,
// where SanctionsForValue runs.
inline double RawCheck(Check& c, const Split& s) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(c.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  const auto sizes = mw::store::cacheSizesFor(mw::store::memLimitBytes());
  const std::string pragmas = "PRAGMA busy_timeout=30000; PRAGMA cache_size=-" + std::to_string(sizes.cache_kib) +
                              "; PRAGMA mmap_size=" + std::to_string(sizes.mmap_bytes);
  sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* q = nullptr;
  const std::string sql = "SELECT " + std::string(mw::store::kSanctionColumns) +
                          " FROM sanctions WHERE value = ? ORDER BY start_at DESC, id DESC LIMIT 20";
  sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
  auto t0 = steady::now();
  int64_t rows = 0, covered = 0;
  for (const std::string& a : c.addresses) {
    for (const std::string& form : {a + "/32", a}) {
      sqlite3_bind_text(q, 1, form.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(q) == SQLITE_ROW) {
        for (int col = 0; col < sqlite3_column_count(q); ++col) benchmark::DoNotOptimize(sqlite3_column_text(q, col));
        ++rows;
      }
      sqlite3_reset(q);
    }
    const mw::net::Addr addr = *mw::net::ParseAddr(a);
    if (s.singles.contains(addr)) {
      ++covered;
      continue;
    }
    for (const auto& p : s.others) {
      if (p.Contains(addr)) {
        ++covered;
        break;
      }
    }
  }
  double took = Since(t0);
  benchmark::DoNotOptimize(rows + covered);
  sqlite3_finalize(q);
  sqlite3_close(db);
  if (rows == 0 || covered != 250) std::abort();
  return took;
}

inline void BM_CheckVsRaw(benchmark::State& state) {
  Check& c = C();
  const Split s = SplitHeld(c);
  (void)c.Run();
  (void)RawCheck(c, s);
  double raw = 0, check = 0;
  for (auto _ : state) {
    raw += RawCheck(c, s);
    check += c.Run();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["raw_ms"] = raw * 1000 / n;
  state.counters["check_ms"] = check * 1000 / n;
  state.counters["vs_raw"] = check / raw;
}

inline void BM_MatchersVsCopy(benchmark::State& state) {
  Check& c = C();
  std::vector<std::vector<mw::net::Prefix>> held;
  for (const auto& l : c.snapshot->Lists) held.push_back(c.lists.Held(*l).value());
  double copy = 0, compile = 0, reads = 0;
  for (auto _ : state) {
    auto t0 = steady::now();
    {
      std::vector<mw::net::Prefix> all;
      std::unordered_set<mw::net::Addr> singles;
      for (const auto& list : held) {
        for (const auto& p : list) {
          all.push_back(p);
          if (p.IsSingleIP()) singles.insert(p.addr());
        }
      }
      benchmark::DoNotOptimize(all.data());
      benchmark::DoNotOptimize(singles.size());
    }
    copy += Since(t0);
    t0 = steady::now();
    {
      mw::api::listMatchers ms = c.console.matchers();
      if (ms.lists.size() != kLists) std::abort();
      benchmark::DoNotOptimize(ms.lists.data());
    }
    compile += Since(t0);
    t0 = steady::now();
    for (const auto& l : c.snapshot->Lists) benchmark::DoNotOptimize(c.lists.Held(*l)->size());
    reads += Since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["copy_ms"] = copy * 1000 / n;
  state.counters["compile_ms"] = compile * 1000 / n;
  state.counters["held_ms"] = reads * 1000 / n;
  state.counters["vs_copy"] = compile / copy;
}

// The resident memory work adds in this process: what malloc holds free is
// given back first and the peak reset, so that earlier runs hide nothing.
// Not in a forked child: the parent's store threads may hold SQLite's own
// malloc lock at the fork, and the child would wait on it for ever.
inline long GrowthKiB(const std::function<bool()>& work) {
  malloc_trim(0);
  bench::ResetPeak();
  const long base = bench::StatusKiB("VmRSS:");
  if (!work()) std::abort();
  return bench::StatusKiB("VmHWM:") - base;
}

inline void BM_CheckMemory(benchmark::State& state) {
  Check& c = C();
  (void)c.Run();
  for (auto _ : state) {
    state.counters["one_kib"] = static_cast<double>(GrowthKiB([&c] { return c.Run() > 0; }));
    state.counters["four_kib"] = static_cast<double>(GrowthKiB([&c] {
      std::vector<std::thread> ts;
      for (int i = 0; i < 4; ++i) ts.emplace_back([&c] { (void)c.Run(); });
      for (auto& t : ts) t.join();
      return true;
    }));
    state.counters["matchers_kib"] =
        static_cast<double>(GrowthKiB([&c] { return c.console.matchers().lists.size() == kLists; }));
  }
}

BENCHMARK(BM_CheckVsRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MatchersVsCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CheckMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace checkbench
