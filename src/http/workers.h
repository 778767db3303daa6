// The worker pool that runs handlers: a fixed set of threads taking tasks
// from one queue. A thread that runs dry spins a short while before it
// sleeps, and a post wakes a sleeper only when no thread is spinning, so
// under load a request costs no futex wake-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mw::http::internal {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // Starts `threads` threads (at least one).
  explicit WorkerPool(int threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Joins (see Join).
  ~WorkerPool();

  // Queues t; the threads take tasks in posting order. A task posted by a
  // running task before Join returns still runs; one posted from outside
  // once Join began may never run, and is then destroyed with the pool.
  void Post(Task t);

  // Runs every queued task, then stops and joins the threads. Must not be
  // called from a task.
  void Join();

  int threads() const { return static_cast<int>(threads_.size()); }

 private:
  void Run();
  // A thread asleep, waiting to be handed work.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu_
  };

  // Takes a task when one is queued; the lock must be held.
  bool PopLocked(Task& t);
  // Wakes the thread that went to sleep last, if any; the lock must be held.
  void WakeOneLocked();

  std::mutex mu_;
  std::deque<Task> queue_;          // guarded by mu_
  std::vector<Sleeper*> sleepers_;  // guarded by mu_, the latest last
  bool stop_ = false;               // guarded by mu_
  std::atomic<size_t> queued_{0};  // queue_.size(), read without the lock
  std::atomic<int> spinning_{0};   // threads looking for work without sleeping
  std::vector<std::thread> threads_;
};

}  // namespace mw::http::internal
