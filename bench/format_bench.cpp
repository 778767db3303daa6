// Cost of the message formatter and the log line writer on typical calls.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "log/log.h"

namespace {

void BM_Sprintf(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = mw::Sprintf("public.captcha: %q — off, builtin or turnstile (%d)", "other", 42);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Sprintf);

// Ends the logger's path without any I/O, so the loop in BM_LogLine times the making of the line;
// DoNotOptimize on the data pointer keeps that work from being discarded.
class Null : public mw::log::Sink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_LogLine(benchmark::State& state) {
  // Set up before the loop, so these allocations stay outside the timing.
  mw::log::Logger l(std::make_shared<mw::log::Output>(std::make_shared<Null>()));
  for (auto _ : state) l.Info("agent enrolled", {{"agent", "web1"}, {"addr", "203.0.113.7"}});
}
BENCHMARK(BM_LogLine);

}  // namespace
