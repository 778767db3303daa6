// Console edits on a fleet of 10,000 declarations, each against a Load of
// the same tree taken in turns in one run (target: a round at most 1.05
// times a Load): a declaration's patch, and a local rule's edit, each with
// its whole-file write and the reload (Load and the snapshot swap) under the
// configuration lock. Each side's process CPU time is given beside its
// wall time, since other work on the machine moves the wall clock most, and
// the release of the replaced snapshot, which the round pays, on its own.
// Beside them, the patch and write alone against one declaration's read and
// decode.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "api/server.h"
#include "base/format.h"
#include "config/change.h"
#include "config/edit_language.h"
#include "config/fleet.h"
#include "config/load.h"
#include "config/patch.h"
#include "files/files.h"
#include "fleet_fixture.h"
#include "http/handler.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The console over the tree: its reload loads and swaps the snapshot in.
struct Console {
  explicit Console(const fs::path& tree) : dir(tree.string()) {
    console.configDir = dir;
    console.fleet = [this] { return live; };
    // Called under the configuration lock, as the service's reload is.
    console.reload = [this]() -> mw::Status {
      auto f = mw::config::Load(dir);
      if (!f) return mw::Fail(f.error());
      // The snapshot it replaces goes here, as in the service when no
      // reader holds it any more; timed on its own to show its share.
      auto t0 = Clock::now();
      live = std::move(*f);
      release += Clock::now() - t0;
      return {};
    };
  }
  std::string dir;
  mw::api::Server console;
  std::shared_ptr<const mw::config::Fleet> live;
  Clock::duration release{};
};

// The CPU time of the whole process so far (every thread, user and
// system), which the other helpers' load on the machine moves less than
// the wall clock.
double CPUSeconds() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

mw::config::DeclarationPatch Round(int n) {
  mw::config::DeclarationPatch p;
  p.Description = mw::Sprintf("edited in round %d", n);
  p.Rules["ssh"] = mw::config::RuleOverridePatch{.Threshold = mw::Sprintf("%d/10m", 3 + n % 5)};
  return p;
}

// Rounds of `edit` (one console edit, reloaded) and of a Load of the
// tree, in turns; the figures as counters.
void RoundsAgainstLoad(benchmark::State& state, Console& c,
                       const std::function<bool(mw::http::ResponseWriter&, int)>& edit) {
  double load = 0, round = 0, load_cpu = 0, round_cpu = 0;
  c.release = {};
  int n = 0;
  for (auto _ : state) {
    // In turns, so both see the same machine and the same caches, and
    // each with only the snapshot in force held beside it.
    auto t0 = Clock::now();
    double c0 = CPUSeconds();
    {
      auto f = mw::config::Load(c.dir);
      if (!f) {
        state.SkipWithError(f.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(f);
      load_cpu += CPUSeconds() - c0;
      load += Seconds(Clock::now() - t0);
    }
    mw::http::ResponseWriter w;
    auto t2 = Clock::now();
    double c2 = CPUSeconds();
    bool ok = edit(w, ++n);
    round_cpu += CPUSeconds() - c2;
    round += Seconds(Clock::now() - t2);
    if (!ok) {
      state.SkipWithError(w.body().c_str());
      return;
    }
  }
  state.counters["load_ms"] = load / n * 1e3;
  state.counters["round_ms"] = round / n * 1e3;
  state.counters["round/load"] = round / load;
  state.counters["cpu_round/load"] = round_cpu / load_cpu;
  state.counters["release_ms"] = Seconds(c.release) / n * 1e3;
}

void BM_PatchRoundAgainstLoad(benchmark::State& state) {
  fs::path tree = bench::SetupProfiles(static_cast<int>(state.range(0)));
  Console c(tree);
  const std::string host = "host-00007";
  const std::string path = *mw::config::DeclarationPath(c.dir, host);
  const auto original = mw::files::ReadFile(path);
  if (!original || !c.console.reload()) {
    state.SkipWithError("setup failed");
    return;
  }
  RoundsAgainstLoad(state, c, [&](mw::http::ResponseWriter& w, int n) {
    return c.console.reloadOrRevert(w, path, [&](const std::optional<std::string>& prev) {
      return mw::config::PatchDeclaration(path, host, prev, Round(n));
    });
  });
  (void)mw::files::ReplaceFile(path, *original);
}
BENCHMARK(BM_PatchRoundAgainstLoad)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// A local rule of the tree edited through the language routes' step.
void BM_RuleEditRoundAgainstLoad(benchmark::State& state) {
  fs::path tree = bench::SetupProfiles(static_cast<int>(state.range(0)));
  const fs::path rule = tree / "rules" / "bench-probe.yaml";
  bench::WriteFile(rule,
                   "# A rule of our own.\nrule: bench-probe\ndescription: "
                   "probes\ncategory: web\n"
                   "parsers: http-tech-probe\nthreshold: 5/10m\nban: web\n");
  Console c(tree);
  if (!c.console.reload()) {
    state.SkipWithError("setup failed");
    return;
  }
  RoundsAgainstLoad(state, c, [&](mw::http::ResponseWriter& w, int n) {
    mw::config::RuleEdit e;
    e.Description = mw::Sprintf("probes, round %d", n);
    e.Threshold = mw::Sprintf("%d/10m", 3 + n % 5);
    return c.console.reloadOrRevertChange(w, [&](const mw::config::Fleet& f) {
      return mw::config::EditRule(f, "bench-probe", e, true);
    });
  });
  fs::remove(rule);
}
BENCHMARK(BM_RuleEditRoundAgainstLoad)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The patch (parse, edit, encode) and its whole-file write (two syncs)
// alone, against reading and decoding one declaration.
void BM_PatchAndWriteAgainstDecode(benchmark::State& state) {
  fs::path tree = bench::SetupProfiles(10000);
  const std::string host = "host-00011";
  const std::string path = *mw::config::DeclarationPath(tree.string(), host);
  const auto original = mw::files::ReadFile(path);
  if (!original) {
    state.SkipWithError("setup failed");
    return;
  }
  double patch = 0, write = 0, decode = 0;
  int n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto bytes = mw::files::ReadFile(path);
    mw::config::Agent a;
    mw::config::decodeStrict(*bytes, a);
    benchmark::DoNotOptimize(a);
    auto t1 = Clock::now();
    std::optional<std::string> before = std::move(*bytes);
    auto next = mw::config::PatchDeclaration(path, host, before, Round(++n));
    auto t2 = Clock::now();
    auto [change, wrote] = mw::config::writeChange(path, std::move(before), std::move(*next), true);
    auto t3 = Clock::now();
    if (!wrote) {
      state.SkipWithError(wrote.error().message().c_str());
      return;
    }
    decode += Seconds(t1 - t0);
    patch += Seconds(t2 - t1);
    write += Seconds(t3 - t2);
  }
  (void)mw::files::ReplaceFile(path, *original);
  state.counters["decode_us"] = decode / n * 1e6;
  state.counters["patch_us"] = patch / n * 1e6;
  state.counters["write_us"] = write / n * 1e6;
  state.counters["patch/decode"] = patch / decode;
}
BENCHMARK(BM_PatchAndWriteAgainstDecode)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
