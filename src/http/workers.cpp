// The worker pool: one locked queue, bounded spinning, wake-ups only for
// sleepers nobody else will relieve.
#include "http/workers.h"

#include <chrono>

namespace mw::http::internal {

namespace {

// How long a thread that ran dry keeps looking before it sleeps: long enough
// to cover the gap between requests of a busy server, short enough that an
// idle server sleeps at once on a human scale.
constexpr auto kSpin = std::chrono::microseconds(200);
// Spinning threads beyond this many only burn processors the I/O threads
// need. They spin by yielding: on a busy machine a pause loop keeps the very
// threads off the processor whose work it waits for.
constexpr int kMaxSpinning = 2;

}  // namespace

WorkerPool::WorkerPool(int threads) {
  int n = threads > 0 ? threads : 1;
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Task t) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(t));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // A spinning thread takes it; it wakes another one if more work is left.
    wake = sleeping_ > 0 && spinning_.load() == 0;
  }
  if (wake) cv_.notify_one();
}

bool WorkerPool::PopLocked(Task& t) {
  if (queue_.empty()) return false;
  t = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return true;
}

void WorkerPool::Run() {
  for (;;) {
    Task t;
    bool more = false;
    {
      std::unique_lock lock(mu_);
      if (!PopLocked(t)) {
        lock.unlock();
        // Spin first; the count is taken before the last look under the lock
        // below, so a post either sees a spinner that will find its task or
        // a sleeper to wake.
        if (spinning_.fetch_add(1) < kMaxSpinning) {
          auto until = std::chrono::steady_clock::now() + kSpin;
          int n = 0;
          while (queued_.load(std::memory_order_relaxed) == 0) {
            std::this_thread::yield();
            if (++n % 8 == 0 && std::chrono::steady_clock::now() >= until) break;
          }
        }
        spinning_.fetch_sub(1);
        lock.lock();
        while (!PopLocked(t)) {
          if (stop_) return;
          ++sleeping_;
          cv_.wait(lock);
          --sleeping_;
        }
      }
      more = !queue_.empty() && sleeping_ > 0 && spinning_.load() == 0;
    }
    // Work is left and nobody looks for it: hand it on before running ours.
    if (more) cv_.notify_one();
    t();
  }
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  std::lock_guard lock(mu_);
  threads_.clear();
}

}  // namespace mw::http::internal
