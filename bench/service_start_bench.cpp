// Start-up of the service: from exec of the built program until both
// listeners give an HTTP answer, with 100 declared machines and a store of a
// million sanctions, against the same program's check run (-config DIR -t)
// as a process on the same tree in the same iteration: the same exec, the
// same Load and summary, no store and no servers. Target: start_ms / check_ms
// at most 1.5. Every start gets a fresh copy of the store, so each one faces
// the rebuild. load_ms (one Load in this process) and exec_ms (-version, the
// floor of any run of the program) are there for reading the ratio.
// stop_ms is the SIGTERM that follows, until the exit: it comes while the
// counters of the million sanctions are being rebuilt, and must end well
// within the stop's 5 s grace.
// Arg 0: agent port in plain HTTP; 1: TLS with the self-signed certificate
// (made by the first start, reused after).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "config/load.h"
#include "sanctions_fixture.h"
#include "service_fixture.h"

namespace {

namespace fs = std::filesystem;

const std::string& Sanctions() {
  static const std::string path = [] {
    bench::SanctionsShape s;
    s.sanctions = 1'000'000;
    s.machines = 100;
    s.with_fields = 100'000;
    return bench::SanctionsDB(s);
  }();
  return path;
}

void BM_StartUntilBothAnswer(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  static const fs::path scratch = bench::ScratchRoot("service-start");
  const fs::path root = scratch / (tls ? "tls" : "plain");
  const bench::ServiceTree t = bench::WriteServiceTree(root / "conf", 100, tls);
  const std::string db = (t.state / "controller.db").string();
  const fs::path log = root / "log";
  double load_s = 0, start_s = 0, exec_s = 0, check_s = 0, stop_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
    if (!bench::CopyDatabase(Sanctions(), db)) {
      state.SkipWithError("copying the sanctions store failed");
      return;
    }
    // For reading: the load the service itself begins with, in this process.
    auto began = bench::Clock::now();
    auto fleet = mw::config::Load(t.dir.string());
    load_s += std::chrono::duration<double>(bench::Clock::now() - began).count();
    if (!fleet) {
      state.SkipWithError(fleet.error().message().c_str());
      return;
    }
    fleet->reset();
    // What any run of the program costs before its own work: exec, the
    // dynamic loader and static initialisation, to exit.
    {
      bench::Child version;
      began = bench::Clock::now();
      if (!version.Run({"-version"}, log) || version.Wait() != 0) {
        state.SkipWithError("the program did not run");
        return;
      }
      exec_s += std::chrono::duration<double>(bench::Clock::now() - began).count();
    }
    // The baseline: the program's check of the same tree.
    {
      bench::Child check;
      began = bench::Clock::now();
      if (!check.Run({"-config", t.dir.string(), "-t"}, log) || check.Wait() != 0) {
        state.SkipWithError(("the check run failed; see " + log.string()).c_str());
        return;
      }
      check_s += std::chrono::duration<double>(bench::Clock::now() - began).count();
    }
    state.ResumeTiming();

    bench::Child child;
    began = bench::Clock::now();
    if (!child.Start(t.dir, log)) {
      state.SkipWithError("the program did not start");
      return;
    }
    bool up = bench::WaitBothAnswer(child, t, std::chrono::seconds(120));
    double took = std::chrono::duration<double>(bench::Clock::now() - began).count();

    state.PauseTiming();
    start_s += took;
    state.SetIterationTime(took);
    if (!up) {
      state.SkipWithError(("the listeners did not answer; see " + log.string()).c_str());
      return;
    }
    began = bench::Clock::now();
    child.Signal(SIGTERM);
    if (int st = child.Wait(); st != 0) {
      state.SkipWithError(("the service stopped with status " + std::to_string(st) + "; see " + log.string()).c_str());
      return;
    }
    stop_s += std::chrono::duration<double>(bench::Clock::now() - began).count();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["load_ms"] = load_s / n * 1000;
  state.counters["start_ms"] = start_s / n * 1000;
  state.counters["exec_ms"] = exec_s / n * 1000;
  state.counters["check_ms"] = check_s / n * 1000;
  state.counters["ratio"] = check_s > 0 ? start_s / check_s : 0;
  state.counters["stop_ms"] = stop_s / n * 1000;
}
BENCHMARK(BM_StartUntilBothAnswer)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
