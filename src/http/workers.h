// The worker pool that runs handlers: a base set of threads taking tasks
// from one queue, each started when a task first finds no thread free (a
// service starts serving without waiting for threads it may not need yet).
// A thread that runs dry spins a short while before it sleeps, and a post
// wakes a sleeper only when no thread is spinning, so under load a request
// costs no futex wake-up. When every thread is held
// by a task that runs long (handlers that wait on a database, a mail
// server, a remote check) and a task has queued for a moment, the pool
// grows, up to a cap; threads beyond the base retire after sleeping idle for
// a while. Short tasks on a saturated machine never make it grow.
//
// Past the cap, tasks carry a kind (for the server, the route): a few
// reserve threads take only tasks of a kind that holds no thread, so quick
// routes are still served while a slow one holds every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace mw::http::internal {

class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  // Keeps up to `threads` threads (at least one), each started by the first
  // task that finds every thread busy; grows to max_threads (not below
  // threads) when tasks wait; extra threads idle for retire_after end.
  // Beyond max_threads, up to `reserve` more serve the kinds that hold no
  // thread (a negative reserve: one per processor, at least 4; none when the
  // pool cannot grow).
  explicit WorkerPool(int threads, int max_threads = 0,
                      std::chrono::milliseconds retire_after = std::chrono::seconds(10), int reserve = -1);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Joins (see Join).
  ~WorkerPool();

  // Queues t; the threads take tasks in posting order. A task posted by a
  // running task before Join returns still runs; one posted from outside
  // once Join began may never run, and is then destroyed with the pool.
  void Post(Task t) { Post(std::move(t), 0); }
  // The same for a task of a kind (0: none known; such tasks are one kind).
  void Post(Task t, uint64_t kind);

  // Runs every queued task, then stops and joins the threads. Must not be
  // called from a task.
  void Join();

  // Threads running now.
  int threads() const { return count_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Task task;
    Clock::time_point queued;
    uint64_t kind = 0;
  };
  struct Worker {
    std::thread thread;
    // When the running task began (steady clock ticks), 0 while idle.
    std::atomic<int64_t> started{0};
    std::atomic<uint64_t> kind{0};  // of the running task
  };
  // The kinds of the tasks that hold a thread, sorted, and how many threads
  // they hold; the lock must be held.
  struct Held {
    std::vector<uint64_t> kinds;
    int threads = 0;
    bool Has(uint64_t kind) const;
  };
  Held HeldLocked(Clock::time_point now) const;
  // Where the first queued task is whose kind holds no thread; end() when none.
  std::deque<Entry>::iterator FirstFreeKindLocked(const Held& held);
  void Run(Worker& self);
  // Adds threads while tasks wait too long; its own thread, started once
  // the base is complete.
  void Supervise();
  // Starts a thread; the lock must be held.
  void SpawnLocked();
  // A thread asleep, waiting to be handed work.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu_
  };

  // Takes a task for self when one is queued (past the cap, one of a kind
  // that holds no thread); the lock must be held.
  bool PopLocked(Task& t, Worker& self);
  // Wakes the thread that went to sleep last; with none asleep, starts one
  // while the base is not complete. The lock must be held.
  void WakeOneLocked();

  std::mutex mu_;
  std::deque<Entry> queue_;         // guarded by mu_
  std::vector<Sleeper*> sleepers_;  // guarded by mu_, the latest last
  bool stop_ = false;               // guarded by mu_
  std::atomic<size_t> queued_{0};  // queue_.size(), read without the lock
  std::atomic<int> spinning_{0};   // threads looking for work without sleeping
  const int min_threads_;
  const int max_threads_;
  const int reserve_;
  const std::chrono::milliseconds retire_after_;
  std::atomic<int> count_{0};            // threads_.size()
  std::list<Worker> threads_;            // guarded by mu_
  std::vector<std::thread> retired_;     // guarded by mu_, to be joined
  std::condition_variable supervise_cv_;
  std::thread supervisor_;  // guarded by mu_ until Join
};

}  // namespace mw::http::internal
