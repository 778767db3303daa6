// Loading a whole configuration directory: the shipped library, a
// controller.yaml, 100 machine declarations and a few lists, with the trial
// assembly (one rule-language load) of every machine. Target: under a
// second for 100 machines.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/format.h"
#include "config/fleet.h"
#include "config/load.h"
#include "files/files.h"
#include "fleet_fixture.h"
#include "shipped/shipped.h"

namespace {

namespace fs = std::filesystem;
using bench::Setup;
using bench::SetupProfiles;

// One Load of the tree; false (the run marked failed) when it is refused.
bool LoadOnce(benchmark::State& state, const fs::path& tree) {
  auto fleet = mw::config::Load(tree.string());
  if (!fleet) {
    state.SkipWithError(fleet.error().message().c_str());
    return false;
  }
  benchmark::DoNotOptimize(fleet);
  return true;
}

void BM_LoadFleet(benchmark::State& state) {
  fs::path tree = Setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!LoadOnce(state, tree)) return;
  }
}
BENCHMARK(BM_LoadFleet)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// The least any load must do: read every declaration and decode it with the
// YAML layer alone.
void BM_DecodeDeclarations(benchmark::State& state) {
  fs::path tree = SetupProfiles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(tree / "agents")) {
      auto data = mw::files::ReadFile(e.path().string());
      if (!data) continue;
      mw::config::Agent a;
      mw::config::decodeStrict(*data, a);
      n += a.Name.size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DecodeDeclarations)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LoadProfiles(benchmark::State& state) {
  fs::path tree = SetupProfiles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!LoadOnce(state, tree)) return;
  }
}
BENCHMARK(BM_LoadProfiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

// A reload after one declaration changed: only its bundle is proved again.
void BM_ReloadOneChanged(benchmark::State& state) {
  fs::path tree = SetupProfiles(static_cast<int>(state.range(0)));
  fs::path one = tree / "agents" / "host-00007.yaml";
  auto original = mw::files::ReadFile(one.string());
  if (!original || !mw::config::Load(tree.string())) {
    state.SkipWithError("setup failed");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::WriteFile(one, *original + mw::Sprintf("description: round %d\n", ++round));
    state.ResumeTiming();
    if (!LoadOnce(state, tree)) return;
  }
  bench::WriteFile(one, *original);
}
BENCHMARK(BM_ReloadOneChanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
