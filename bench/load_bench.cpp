// Loading the shipped rule library, alone and under a local tree of 50
// entities that replace or add to it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/config/load.h"
#include "shipped/shipped.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;

struct Trees {
  fs::path root, lib, empty, local;
};

// Writes the key line `key: name` of a shipped file with a new name.
std::string Renamed(std::string_view text, std::string_view key, const std::string& name) {
  std::istringstream in{std::string(text)};
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.starts_with(std::string(key) + ": ")) line = std::string(key) + ": " + name;
    out += line + "\n";
  }
  return out;
}

const Trees& Setup() {
  static const Trees t = [] {
    Trees t;
    t.root = bench::ScratchRoot("load-bench");
    t.lib = t.root / "lib";
    t.empty = t.root / "empty";
    t.local = t.root / "local";
    fs::create_directories(t.empty);
    fs::create_directories(t.local / "parsers");
    fs::create_directories(t.local / "rules");
    mw::shipped::Write(t.lib.string());
    // 25 parsers and 25 rules: copies of shipped ones under new names, and
    // the first few replacing the shipped entity of the same name.
    const auto& tree = mw::shipped::Library();
    int parsers = 0, rules = 0;
    for (const auto& f : tree.Files()) {
      bool is_parser = f.path.starts_with("parsers/"), is_rule = f.path.starts_with("rules/");
      if (!is_parser && !is_rule) continue;
      int& n = is_parser ? parsers : rules;
      if (n >= 25) continue;
      std::string stem(fs::path(f.path).stem().string());
      std::string name = n < 3 ? stem : "local-" + stem;
      std::string key = is_parser ? "parser" : "rule";
      std::ofstream(t.local / (is_parser ? "parsers" : "rules") / (name + ".yaml"))
          << Renamed(f.data, key, name);
      ++n;
    }
    mw::agent::config::SetLibraryDir(t.lib.string());
    return t;
  }();
  return t;
}

void BM_LoadShipped(benchmark::State& state) {
  const Trees& t = Setup();
  for (auto _ : state) {
    auto cfg = mw::agent::config::load(t.empty.string());
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadShipped)->Unit(benchmark::kMillisecond);

void BM_LoadShippedWithLocalTree(benchmark::State& state) {
  const Trees& t = Setup();
  for (auto _ : state) {
    auto cfg = mw::agent::config::load(t.local.string());
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_LoadShippedWithLocalTree)->Unit(benchmark::kMillisecond);

}  // namespace
