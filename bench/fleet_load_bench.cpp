// Loading a whole configuration directory: the shipped library, a
// controller.yaml, 100 machine declarations and a few lists, with the trial
// assembly (one rule-language load) of every machine. Target: under a
// second for 100 machines.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/format.h"
#include "config/load.h"
#include "shipped/shipped.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;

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
  bench::WriteFile(tree / "controller.yaml",
                   "level: standard\n"
                   "agent_state: test\n"
                   "packs: [openssh]\n"
                   "sync_every: 30s\n"
                   "owner_reports: {enabled: off, every: 30s, delay: 15m}\n");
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
  bench::WriteFile(tree / "lists/bad-net.yaml",
                   "list: bad-net\nprefixes: [192.0.2.0/24, 198.51.100.0/24]\nblock: fleet\n");
  bench::WriteFile(tree / "lists/partners.yaml",
                   "list: partners\nprefixes: [203.0.113.0/24]\nexempt: [group:front]\n");
  return tree;
}

void BM_LoadFleet(benchmark::State& state) {
  fs::path tree = Setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto fleet = mw::config::Load(tree.string());
    if (!fleet) {
      state.SkipWithError(fleet.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(fleet);
  }
}
BENCHMARK(BM_LoadFleet)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
