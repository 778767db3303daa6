// The log output under load: 8 threads writing 1 million lines through
// logfile::Output to /dev/null (as standard error) and a file, beside one
// plain loop writing the same lines with write(2) to the same two
// descriptors. Both run in each iteration; read the ratio counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logfile/logfile.h"

namespace {

// Must stay a multiple of kThreads: 1,000,000 / 8 gives each thread 125,000 lines, so both sides
// write the same amount.
constexpr int kLines = 1'000'000;
constexpr int kThreads = 8;
const std::string kLine =
    "time=2026-12-15T17:32:24.123Z level=INFO msg=\"agent synced\" agent=web1 took=2ms sanctions=3\n";

// An unset or empty TMPDIR falls back to /tmp; the process id keeps two runs at once off each
// other's files.
std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/" + name + std::to_string(::getpid());
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_OutputVersusPlainWrites(benchmark::State& state) {
  const std::string ours_path = TempPath("logfile-bench-ours-");
  const std::string plain_path = TempPath("logfile-bench-plain-");
  // One descriptor serves both halves, so neither side gains from a different sink.
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  double ours_total = 0, plain_total = 0;
  for (auto _ : state) {
    ::unlink(ours_path.c_str());
    ::unlink(plain_path.c_str());
    {
      mw::logfile::Output out(null_fd);
      if (!out.AddFile(ours_path)) state.SkipWithError("cannot open the log file");
      // The clock covers starting and joining the threads, but not opening the file or destroying
      // out.
      auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&] {
          for (int i = 0; i < kLines / kThreads; i++) out.Write(kLine);
        });
      }
      for (auto& t : ts) t.join();
      ours_total += Seconds(start);
    }
    {
      int fd = ::open(plain_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
      auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kLines; i++) {
        // Two system calls per line, one for each destination, so 2,000,000 in an iteration.
        benchmark::DoNotOptimize(::write(null_fd, kLine.data(), kLine.size()));
        benchmark::DoNotOptimize(::write(fd, kLine.data(), kLine.size()));
      }
      plain_total += Seconds(start);
      ::close(fd);
    }
  }
  ::unlink(ours_path.c_str());
  ::unlink(plain_path.c_str());
  ::close(null_fd);
  const double n = static_cast<double>(state.iterations());
  state.counters["output_ms"] = ours_total / n * 1e3;
  state.counters["plain_ms"] = plain_total / n * 1e3;
  // Both totals cover the same iterations, so the count cancels out: 1.2 s over 1.0 s reads 1.2.
  state.counters["ratio"] = ours_total / plain_total;  // target: at most 1.5
}
// Real time is needed because the writing happens on other threads, which the main thread's CPU
// time would leave out. The time reported spans both halves, so only the counters tell them apart.
BENCHMARK(BM_OutputVersusPlainWrites)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
