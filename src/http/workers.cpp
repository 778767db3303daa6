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

// How long the oldest task may wait before the pool grows, and how often
// that is looked at; and how long a task must have run for its thread to
// count as held. The pool grows only when every thread is held: a burst of
// short tasks on a busy machine waits for the threads it has.
constexpr auto kGrowAfter = std::chrono::milliseconds(2);
constexpr auto kHeldAfter = std::chrono::milliseconds(10);
constexpr auto kSuperviseEvery = std::chrono::milliseconds(1);
// Threads added in one look at most, so a burst does not start hundreds.
constexpr int kGrowStep = 16;

int ReserveFor(int asked, bool grows) {
  if (!grows) return 0;
  if (asked >= 0) return asked;
  return std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

WorkerPool::WorkerPool(int threads, int max_threads, std::chrono::milliseconds retire_after, int reserve)
    : min_threads_(threads > 0 ? threads : 1),
      max_threads_(std::max(min_threads_, max_threads)),
      reserve_(ReserveFor(reserve, max_threads_ > min_threads_)),
      retire_after_(retire_after) {}

void WorkerPool::SpawnLocked() {
  Worker& w = threads_.emplace_back();
  w.thread = std::thread([this, &w] { Run(w); });
  // Growth past the base is the supervisor's, so it is needed only now.
  if (count_.fetch_add(1) + 1 == min_threads_ && max_threads_ > min_threads_ && !supervisor_.joinable()) {
    supervisor_ = std::thread([this] { Supervise(); });
  }
}

void WorkerPool::Supervise() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    supervise_cv_.wait_for(lock, kSuperviseEvery);
    std::vector<std::thread> done;
    done.swap(retired_);
    if (!done.empty()) {
      lock.unlock();
      for (auto& t : done) t.join();
      lock.lock();
    }
    auto now = Clock::now();
    if (stop_ || queue_.empty() || now - queue_.front().queued < kGrowAfter) continue;
    Held held = HeldLocked(now);
    if (held.threads < count_.load()) continue;
    // Every thread is held by a long task and the oldest waits: one thread
    // for each task waiting, within the step and the cap. At the cap, one
    // reserve thread at a time, for a task of a kind that holds none.
    int want = std::min<int>({static_cast<int>(queue_.size()), kGrowStep, max_threads_ - count_.load()});
    if (want <= 0 && count_.load() < max_threads_ + reserve_ && FirstFreeKindLocked(held) != queue_.end()) {
      want = 1;
    }
    for (int i = 0; i < want; ++i) SpawnLocked();
  }
}

WorkerPool::~WorkerPool() { Join(); }

WorkerPool::Held WorkerPool::HeldLocked(Clock::time_point now) const {
  Held h;
  int64_t held_since = (now - kHeldAfter).time_since_epoch().count();
  for (const Worker& w : threads_) {
    int64_t started = w.started.load(std::memory_order_relaxed);
    if (started == 0 || started >= held_since) continue;
    ++h.threads;
    h.kinds.push_back(w.kind.load(std::memory_order_relaxed));
  }
  std::sort(h.kinds.begin(), h.kinds.end());
  h.kinds.erase(std::unique(h.kinds.begin(), h.kinds.end()), h.kinds.end());
  return h;
}

bool WorkerPool::Held::Has(uint64_t kind) const { return std::binary_search(kinds.begin(), kinds.end(), kind); }

std::deque<WorkerPool::Entry>::iterator WorkerPool::FirstFreeKindLocked(const Held& held) {
  return std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return !held.Has(e.kind); });
}

void WorkerPool::Post(Task t, uint64_t kind) {
  std::lock_guard lock(mu_);
  queue_.push_back({std::move(t), max_threads_ > min_threads_ ? Clock::now() : Clock::time_point(), kind});
  queued_.store(queue_.size(), std::memory_order_relaxed);
  // A spinning thread takes it; it wakes another one if more work is left.
  if (spinning_.load() == 0) WakeOneLocked();
}

void WorkerPool::WakeOneLocked() {
  if (sleepers_.empty()) {
    if (!stop_ && count_.load() < min_threads_) SpawnLocked();
    return;
  }
  // The thread that slept last: its cache is the warmest, and under a steady
  // load the same few threads keep the work.
  Sleeper* s = sleepers_.back();
  sleepers_.pop_back();
  s->woken = true;
  // Under the lock: the sleeper's record lives on its stack and goes as soon
  // as it sees woken.
  s->cv.notify_one();
}

bool WorkerPool::PopLocked(Task& t, Worker& self) {
  if (queue_.empty()) return false;
  auto it = queue_.begin();
  // Reserve threads run: while long tasks hold as many threads as the cap,
  // the rest serve only kinds that hold none, oldest first.
  if (count_.load() > max_threads_) {
    Held held = HeldLocked(Clock::now());
    if (held.threads >= max_threads_ && (it = FirstFreeKindLocked(held)) == queue_.end()) return false;
  }
  t = std::move(it->task);
  self.kind.store(it->kind, std::memory_order_relaxed);
  queue_.erase(it);
  queued_.store(queue_.size(), std::memory_order_relaxed);
  return true;
}

void WorkerPool::Run(Worker& self) {
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    Task t;
    lock.lock();
    if (!PopLocked(t, self)) {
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
          if ((got = PopLocked(t, self))) break;
          lock.unlock();
        }
        std::this_thread::yield();
        if (n % 8 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      spinning_.fetch_sub(1);
      if (!got) {
        lock.lock();
        while (!PopLocked(t, self)) {
          if (stop_) return;
          Sleeper me;
          sleepers_.push_back(&me);
          bool idle_long = false;
          if (count_.load() > min_threads_) {
            idle_long = !me.cv.wait_for(lock, retire_after_, [&] { return me.woken || stop_; });
          } else {
            while (!me.woken && !stop_) me.cv.wait(lock);
          }
          if (!me.woken) std::erase(sleepers_, &me);
          if (idle_long && count_.load() > min_threads_ && queue_.empty()) {
            // An extra thread nobody needed for a while: leave, to be joined
            // by the supervisor.
            auto it = std::find_if(threads_.begin(), threads_.end(), [&](const Worker& w) { return &w == &self; });
            if (it != threads_.end()) {
              retired_.push_back(std::move(it->thread));
              threads_.erase(it);
              count_.fetch_sub(1);
              return;
            }
          }
        }
      }
    }
    // Work is left and nobody looks for it: hand it on before running ours.
    if (!queue_.empty() && spinning_.load() == 0) WakeOneLocked();
    lock.unlock();
    self.started.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    t();
    self.started.store(0, std::memory_order_relaxed);
  }
}

void WorkerPool::Join() {
  std::thread supervisor;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    stop_ = true;
    for (Sleeper* s : sleepers_) s->cv.notify_one();
    supervise_cv_.notify_all();
    supervisor.swap(supervisor_);
  }
  if (supervisor.joinable()) supervisor.join();
  // No thread starts or retires now; they drain the queue and end.
  std::list<Worker> all;
  std::vector<std::thread> retired;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
    retired.swap(retired_);
  }
  for (auto& w : all) w.thread.join();
  for (auto& t : retired) t.join();
  count_.store(0);
}

}  // namespace mw::http::internal
