// Assembling one machine's bundle on the shipped library: the files it
// copies, its rules rewritten for its level, and the trial load.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "agent/config/load.h"
#include "config/assemble.h"
#include "config/library.h"
#include "config/load.h"
#include "shipped/shipped.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;

// A tree of one machine that runs three packs at level strict, with one
// override, a few exemptions and a log input, over the shipped library.
const mw::config::Fleet& Setup() {
  static const std::shared_ptr<const mw::config::Fleet> fleet = [] {
    fs::path root = bench::ScratchRoot("assemble-bench");
    fs::path lib = root / "lib", tree = root / "tree";
    mw::shipped::Write(lib.string());
    mw::config::SetLibraryDir(lib.string());
    bench::WriteFile(tree / "agents" / "web1.yaml",
                     "agent: web1\n"
                     "level: strict\n"
                     "state: on\n"
                     "packs: [openssh, web-essentials, postfix-dovecot]\n"
                     "rules:\n"
                     "  ssh-root: {ban: severe}\n"
                     "exemptions:\n"
                     "  - ip: 192.0.2.10\n"
                     "    note: the office\n"
                     "logs:\n"
                     "  - path: /var/log/nginx/access.log\n"
                     "    log: http\n");
    auto f = mw::config::Load(tree.string());
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().message().c_str());
      std::abort();
    }
    return *f;
  }();
  return *fleet;
}

void BM_AssembleUncached(benchmark::State& state) {
  const auto& f = Setup();
  const auto& a = *f.Agents.front();
  const mw::version::Version dev{.Dev = true};
  for (auto _ : state) {
    auto b = f.Assemble(a, dev);
    if (!b) {
      state.SkipWithError(b.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_AssembleUncached)->Unit(benchmark::kMillisecond);

}  // namespace
