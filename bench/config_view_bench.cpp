// The configuration view on a tree of 1,000 declared machines: its first
// answer after a reload (every machine's bundle assembled for the
// revisions) beside the same 1,000 assemblies made directly, and its
// answers from the memo after that.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/server.h"
#include "config/assemble.h"
#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "http/handler.h"
#include "shipped/shipped.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;
constexpr int kMachines = 1000;

struct Env {
  fs::path tree;
  std::shared_ptr<const mw::config::Fleet> live;
  mw::api::Server srv;
  mw::api::principal admin{"bench", "admin", true, std::nullopt};

  Env() {
    fs::path root = bench::ScratchRoot("config-view-bench");
    fs::path lib = root / "lib";
    tree = root / "tree";
    mw::shipped::Write(lib.string());
    mw::config::SetLibraryDir(lib.string());
    bench::WriteFile(tree / "controller.yaml", "agent_state: on\n");
    // Machines of three kinds, as a fleet has them: web servers, mail
    // servers and plain hosts, some with an exemption of their own.
    const char* packs[] = {"[openssh, web-essentials]", "[openssh, postfix-dovecot]", "[openssh]"};
    for (int i = 0; i < kMachines; ++i) {
      std::string text = "agent: host" + std::to_string(i) + "\npacks: " + packs[i % 3] + "\n";
      if (i % 10 == 0) text += "exemptions:\n  - ip: 192.0.2." + std::to_string(i % 250) + "\n    note: office\n";
      bench::WriteFile(tree / "agents" / ("host" + std::to_string(i) + ".yaml"), text);
    }
    live = Load();
    srv.fleet = [this] { return live; };
  }

  std::shared_ptr<const mw::config::Fleet> Load() {
    auto f = mw::config::Load(tree.string());
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().message().c_str());
      std::abort();
    }
    if ((*f)->Agents.size() != kMachines) std::abort();
    return *f;
  }

  // GET /v1/config as the console answers it; its body.
  std::string Get() {
    auto r = mw::http::NewRequest("GET", "/v1/config", "");
    mw::http::ResponseWriter w;
    srv.handleConfig(w, *r, admin);
    if (w.status() != 200) {
      std::fprintf(stderr, "%d %s\n", w.status(), w.body().c_str());
      std::abort();
    }
    return w.body();
  }
};

Env& E() {
  static Env env;
  return env;
}

// The first answer after a reload: the new snapshot's revisions are not in
// the memo yet. The reload itself (loading the tree) is not timed.
void BM_ConfigFirstAfterReload(benchmark::State& state) {
  Env& e = E();
  for (auto _ : state) {
    state.PauseTiming();
    e.live = e.Load();
    state.ResumeTiming();
    benchmark::DoNotOptimize(e.Get());
  }
}
BENCHMARK(BM_ConfigFirstAfterReload)->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline: the same 1,000 assemblies, for the same version, one after
// another on one snapshot.
void BM_AssembleEachDirectly(benchmark::State& state) {
  Env& e = E();
  const mw::version::Version dev{.Dev = true};
  for (auto _ : state) {
    state.PauseTiming();
    e.live = e.Load();
    state.ResumeTiming();
    size_t n = 0;
    for (const auto& a : e.live->Agents) {
      auto b = e.live->Assemble(*a, dev);
      if (!b) {
        state.SkipWithError(b.error().message().c_str());
        return;
      }
      n += b->Revision.size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_AssembleEachDirectly)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every later answer on the same snapshot: revisions from the memo.
void BM_ConfigFromMemo(benchmark::State& state) {
  Env& e = E();
  // Every machine assembled: no revision reads "error: …".
  if (e.Get().find("\"error: ") != std::string::npos) {
    state.SkipWithError("a machine did not assemble");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(e.Get());
}
BENCHMARK(BM_ConfigFromMemo)->Unit(benchmark::kMicrosecond);

}  // namespace
