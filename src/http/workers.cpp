// The worker pool: one locked queue, spinning for a while before sleeping,
// wake-ups only for sleepers nobody else will relieve, the latest first.
#include "http/workers.h"

#include <algorithm>
#include <chrono>

namespace mw::http::internal {

namespace {

// How long a thread that ran dry keeps looking before it sleeps: long enough
// to cover the gap between requests of a busy server, short enough that an
// idle server sleeps at once on a human scale. Every thread coming off a task
// spins (a cap left threads going to sleep only to be woken for the next
// task), but a sleeper is woken only when nobody spins, so the threads that
// spin are about as many as the load keeps busy. They spin by yielding: on a
// busy machine a pause loop keeps the very threads off the processor whose
// work they wait for.
constexpr auto kSpin = std::chrono::microseconds(200);

}  // namespace

WorkerPool::WorkerPool(int threads) {
  int n = threads > 0 ? threads : 1;
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Join(); }

void WorkerPool::Post(Task t) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(t));
  queued_.store(queue_.size(), std::memory_order_relaxed);
  // A spinning thread takes it; it wakes another one if more work is left.
  if (spinning_.load() == 0) WakeOneLocked();
}

void WorkerPool::WakeOneLocked() {
  if (sleepers_.empty()) return;
  // The thread that slept last: its cache is the warmest, and under a steady
  // load the same few threads keep the work.
  Sleeper* s = sleepers_.back();
  sleepers_.pop_back();
  s->woken = true;
  // Under the lock: the sleeper's record lives on its stack and goes as soon
  // as it sees woken.
  s->cv.notify_one();
}

bool WorkerPool::PopLocked(Task& t) {
  if (queue_.empty()) return false;
  t = std::move(queue_.front());
  queue_.pop_front();
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return true;
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    Task t;
    lock.lock();
    if (!PopLocked(t)) {
      lock.unlock();
      // Spin first. The count is taken before the last look under the lock
      // below, so a post either sees a spinner that will find its task or
      // wakes a sleeper. Spinners take the lock only when they may get it at
      // once: a crowd of them blocking on it costs more than it saves.
      bool got = false;
      spinning_.fetch_add(1);
      auto until = std::chrono::steady_clock::now() + kSpin;
      for (int n = 1;; ++n) {
        if (queued_.load(std::memory_order_relaxed) > 0 && lock.try_lock()) {
          if ((got = PopLocked(t))) break;
          lock.unlock();
        }
        std::this_thread::yield();
        if (n % 8 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      spinning_.fetch_sub(1);
      if (!got) {
        lock.lock();
        while (!PopLocked(t)) {
          if (stop_) return;
          Sleeper me;
          sleepers_.push_back(&me);
          while (!me.woken && !stop_) me.cv.wait(lock);
          if (!me.woken) std::erase(sleepers_, &me);
        }
      }
    }
    // Work is left and nobody looks for it: hand it on before running ours.
    if (!queue_.empty() && spinning_.load() == 0) WakeOneLocked();
    lock.unlock();
    t();
  }
}

void WorkerPool::Join() {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
    for (Sleeper* s : sleepers_) s->cv.notify_one();
  }
  for (auto& t : threads_) t.join();
  std::lock_guard lock(mu_);
  threads_.clear();
}

}  // namespace mw::http::internal
