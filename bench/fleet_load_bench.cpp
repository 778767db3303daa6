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
#include "shipped/shipped.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;

// controller.yaml and two lists, the same in every tree.
void WriteShared(const fs::path& tree) {
  bench::WriteFile(tree / "controller.yaml",
                   "level: standard\n"
                   "agent_state: test\n"
                   "packs: [openssh]\n"
                   "sync_every: 30s\n"
                   "owner_reports: {enabled: off, every: 30s, delay: 15m}\n");
  bench::WriteFile(tree / "lists/bad-net.yaml",
                   "list: bad-net\nprefixes: [192.0.2.0/24, 198.51.100.0/24]\nblock: fleet\n");
  bench::WriteFile(tree / "lists/partners.yaml",
                   "list: partners\nprefixes: [203.0.113.0/24]\nexempt: [group:front]\n");
}

// The tree of a fleet of `machines` declarations over the shipped library.
fs::path Setup(int machines) {
  static const fs::path root = [] {
    fs::path r = bench::ScratchRoot("fleet-load-bench");
    mw::shipped::Write((r / "lib").string());
    mw::config::SetLibraryDir((r / "lib").string());
    return r;
  }();
  fs::path tree = root / ("fleet-" + std::to_string(machines));
  if (fs::exists(tree)) return tree;
  WriteShared(tree);
  const char* packs[] = {"[openssh, web-essentials]", "[openssh, postfix-dovecot]",
                         "[openssh, mariadb]", "[openssh, bind]", ""};
  for (int i = 0; i < machines; ++i) {
    std::string name = mw::Sprintf("m%03d", i);
    std::string text = "agent: " + name + "\n" + "group: " + (i % 2 ? "front" : "back") + "\n";
    if (const char* p = packs[i % 5]; *p != '\0') text += std::string("packs: ") + p + "\n";
    if (i % 3 == 0) text += "state: on\n";
    if (i % 4 == 0)
      text += "rules:\n  ssh:\n    threshold: 4/10m\n  ssh-root:\n    state: detect-only\n";
    bench::WriteFile(tree / "agents" / (name + ".yaml"), text);
  }
  return tree;
}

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

// A large fleet drawn from 20 profiles (packs, level, state, rule
// overrides); every machine has its own name, log inputs and exemptions.
fs::path SetupProfiles(int machines) {
  Setup(1);  // the library
  static const fs::path root = fs::temp_directory_path() / ("fleet-profiles-bench-" + std::to_string(::getpid()));
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return true;
  }();
  (void)cleanup;
  fs::path tree = root / ("fleet-" + std::to_string(machines));
  if (fs::exists(tree)) return tree;
  WriteShared(tree);
  const char* packs[] = {"[openssh, web-essentials]", "[openssh, postfix-dovecot]", "[openssh, mariadb]",
                         "[openssh, bind]", ""};
  const char* levels[] = {"standard", "strict", "lenient", "standard"};
  for (int i = 0; i < machines; ++i) {
    int profile = i % 20;
    std::string name = mw::Sprintf("host-%05d", i);
    std::string text = "agent: " + name + "\n" + "group: " + (profile % 2 ? "front" : "back") + "\n";
    if (const char* p = packs[profile % 5]; *p != '\0') text += std::string("packs: ") + p + "\n";
    text += std::string("level: ") + levels[profile / 5] + "\n";
    if (profile % 3 == 0) text += "state: on\n";
    if (profile % 4 == 0) text += "rules:\n  ssh:\n    threshold: 4/10m\n  ssh-root:\n    state: detect-only\n";
    text += "logs:\n  - path: /var/log/sites/" + name + ".log\n    log: http\n";
    text += mw::Sprintf("exemptions:\n  - ip: 192.0.2.%d\n    note: monitoring of %s\n  - range: 10.%d.0.0/16\n",
                        i % 250 + 1, name, i % 250);
    bench::WriteFile(tree / "agents" / (name + ".yaml"), text);
  }
  return tree;
}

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
