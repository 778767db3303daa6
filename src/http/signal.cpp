// Signal, Broadcast and Semaphore: small mutex-and-list state machines.
#include "http/signal.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace mw::http {

// All fields are guarded by mu. Callbacks are added only while closed is false, and Close empties
// the map in the same step that sets closed.
struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Ids start at 1 because OnClose returns 0 for a callback that has already run, and Forget
  // ignores 0.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

void Signal::Close() const {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    // Moved out under the lock but run after it, so a slow callback does not hold up threads
    // asking Closed.
    run.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : run) fn();
}

bool Signal::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed; });
}

bool Signal::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->closed; });
}

// The closed check and the insertion share one critical section. A callback is therefore either in
// the map before Close swaps it out, or run right here; it cannot fall between the two.
uint64_t Signal::OnClose(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->closed) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Forget(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

struct Broadcast::State {
  mutable std::mutex mu;
  Signal current;
};

Broadcast::Broadcast() : state_(std::make_shared<State>()) {}

Signal Broadcast::Current() const {
  std::lock_guard lock(state_->mu);
  return state_->current;
}

void Broadcast::Wake() {
  Signal old;
  {
    std::lock_guard lock(state_->mu);
    old = state_->current;
    // The fresh signal goes in before the old one closes. A released waiter that asks Current
    // again then gets an open signal; in the other order it could get the closed one and return
    // from its wait at once.
    state_->current = Signal();
  }
  old.Close();
}

// A slot is either counted in free or held. Release raises free only after draining both queues,
// so free > 0 means that nobody is queued.
struct Semaphore::State {
  mutable std::mutex mu;
  int free = 0;
  int slots = 0;
  uint64_t next_id = 1;
  // Waiters in arrival order, one queue per priority class; ids index the
  // callbacks.
  std::deque<uint64_t> queue;
  std::deque<uint64_t> low;
  std::map<uint64_t, std::function<void()>> waiting;
};

Semaphore::Semaphore(int slots) : state_(std::make_unique<State>()) {
  state_->free = slots;
  state_->slots = slots;
}

Semaphore::~Semaphore() = default;

bool Semaphore::TryAcquire(Priority p) {
  std::lock_guard lock(state_->mu);
  if (state_->free > 0 && state_->queue.empty() && (p == Priority::kNormal || state_->low.empty())) {
    --state_->free;
    return true;
  }
  return false;
}

// Queues the callback, or takes the slot and runs fn on the calling thread after unlocking. A
// kNormal caller lines up behind queue only, a kLow caller behind both queues.
uint64_t Semaphore::AcquireAsync(std::function<void()> fn, Priority p) {
  {
    std::lock_guard lock(state_->mu);
    bool low = p == Priority::kLow;
    if (state_->free <= 0 || !state_->queue.empty() || (low && !state_->low.empty())) {
      uint64_t id = state_->next_id++;
      (low ? state_->low : state_->queue).push_back(id);
      state_->waiting.emplace(id, std::move(fn));
      return id;
    }
    --state_->free;
  }
  fn();
  return 0;
}

bool Semaphore::CancelAsync(uint64_t id) {
  std::lock_guard lock(state_->mu);
  // Release removes entries under the same lock, so exactly one side gets the callback. Id 0 is
  // never in the map and yields false.
  if (state_->waiting.erase(id) == 0) return false;
  // The id stays in the queue; Release skips ids without a callback.
  return true;
}

void Semaphore::Release() {
  std::function<void()> next;
  {
    std::lock_guard lock(state_->mu);
    // The normal queue is drained before low is looked at, and the search stops at the first live
    // id. With queue {2, 5}, low {1, 3, 4} and 3 withdrawn, successive releases run 2, 5, 1, 4;
    // the last one pops 3 and goes on.
    for (std::deque<uint64_t>* q : {&state_->queue, &state_->low}) {
      while (!next && !q->empty()) {
        uint64_t id = q->front();
        q->pop_front();
        auto it = state_->waiting.find(id);
        if (it == state_->waiting.end()) continue;  // withdrawn
        next = std::move(it->second);
        state_->waiting.erase(it);
      }
    }
    // The slot passes straight to the next waiter, so nobody can overtake it.
    if (!next) ++state_->free;
  }
  // Run without the lock, so the callback may itself use this semaphore.
  if (next) next();
}

void Semaphore::Acquire() {
  std::mutex mu;
  std::condition_variable cv;
  bool got = false;
  AcquireAsync([&] {
    // Notifying under mu keeps the waiter from returning and destroying cv, a local of its stack,
    // while notify_one still uses it.
    std::lock_guard lock(mu);
    got = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return got; });
}

bool Semaphore::Acquire(const Signal& cancel) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
    bool cancelled = false;
  };
  // Shared with both callbacks, since the one on cancel may still be running on the closing thread
  // after this function has returned.
  auto w = std::make_shared<Wait>();
  uint64_t id = AcquireAsync([w] {
    std::lock_guard lock(w->mu);
    w->got = true;
    w->cv.notify_one();
  });
  // The slot was free and is already held, so a cancel that closed earlier does not matter.
  if (id == 0) return true;
  uint64_t cid = cancel.OnClose([w] {
    std::lock_guard lock(w->mu);
    w->cancelled = true;
    w->cv.notify_one();
  });
  std::unique_lock lock(w->mu);
  w->cv.wait(lock, [&] { return w->got || w->cancelled; });
  bool got = w->got;
  lock.unlock();
  cancel.Forget(cid);
  if (got) return true;
  if (CancelAsync(id)) return false;
  // The slot was handed over while we were being cancelled: keep it, the
  // caller asked for one and got it.
  lock.lock();
  w->cv.wait(lock, [&] { return w->got; });
  return true;
}

int Semaphore::InUse() const {
  std::lock_guard lock(state_->mu);
  return state_->slots - state_->free;
}

}  // namespace mw::http
