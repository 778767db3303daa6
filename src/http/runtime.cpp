// The runtime: one I/O loop per thread and the worker pool, shared by every
// server built on it; memory handed back after bursts of closed connections.
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <malloc.h>

#include <exception>

#include "base/heap.h"
#include "http/server_internal.h"

namespace mw::http {

using namespace internal;

namespace {

// Hands freed memory back only when the heap holds far more free than it
// uses: a trim walks the whole heap, which a busy service pays for in
// latency. Answers what it cost.
std::chrono::steady_clock::duration TrimIfWellAbove() {
  constexpr size_t kFreeAtLeast = size_t{64} << 20;
  const auto start = std::chrono::steady_clock::now();
  struct mallinfo2 m = PacedMallinfo();
  if (m.fordblks < kFreeAtLeast || m.fordblks < m.uordblks / 2) return {};
  ::malloc_trim(0);
  return std::chrono::steady_clock::now() - start;
}

}  // namespace

Runtime::Impl::Impl(Options o) : pool(o.workers > 0 ? o.workers : 1, o.max_workers) {
  int n = o.io_threads > 0 ? o.io_threads : 1;
  for (int i = 0; i < n; ++i) {
    iocs.push_back(std::make_unique<asio::io_context>(1));
    work.emplace_back(iocs.back()->get_executor());
  }
  for (auto& c : iocs) io.emplace_back([ctx = c.get(), log = o.log] { RunLoop(*ctx, log); });
}

Runtime::Impl::~Impl() {
  {
    // A trim still due must not keep its loop running.
    std::lock_guard lock(trim_mu);
    trims_stopped = true;
    if (auto t = trim_timer) asio::post(*iocs[0], [t] { t->cancel(); });
  }
  // Handlers finish first: they post their completions to the loops. Then
  // the loops run dry by themselves (servers closed their connections when
  // they were shut down); stopping them with coroutines still suspended
  // would destroy those after the objects they wait on.
  pool.Join();
  work.clear();
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& c : iocs) {
    while (!c->stopped() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    c->stop();
  }
  for (auto& t : io) t.join();
}

void Runtime::Impl::ConnectionClosed() {
  if (closed_since_trim.fetch_add(1) + 1 < kTrimAfterClosed) return;
  std::lock_guard lock(trim_mu);
  if (trim_timer || trims_stopped) return;
  auto at = std::max(std::chrono::steady_clock::now() + kTrimDelay, last_trim + trim_gap);
  trim_timer = std::make_shared<asio::steady_timer>(*iocs[0], at);
  trim_timer->async_wait([this](error_code ec) {
    {
      std::lock_guard l(trim_mu);
      trim_timer.reset();
      if (ec) return;
      last_trim = std::chrono::steady_clock::now();
      closed_since_trim.store(0);
    }
    pool.Post([this] {
      // Every arena waits on a trim in turn: the dearer it was, the longer
      // until the next.
      auto took = TrimIfWellAbove();
      std::lock_guard l(trim_mu);
      trim_gap = std::max<std::chrono::steady_clock::duration>(kTrimEvery, took * 200);
    });
  });
}

void Runtime::Impl::RunLoop(asio::io_context& ctx, log::Logger* log) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      if (log) log->Error("http: I/O completion failed", {{"err", std::string(e.what())}});
    } catch (...) {
      if (log) log->Error("http: I/O completion failed", {{"err", std::string("unknown exception")}});
    }
  }
}

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

}  // namespace mw::http
