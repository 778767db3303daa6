// Waiting primitives shared by handlers and the server: a one-shot Signal
// (request cancellation, wake-ups), a Broadcast that hands out signals and
// closes them all at once, and a counting Semaphore whose waiters can wait
// without holding a thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace mw::http {

// A signal that is closed at most once and then stays closed. Copies share one
// state. A default-constructed Signal is a fresh open signal.
class Signal {
 public:
  Signal();

  // Closes the signal: every waiter is released and every registered callback
  // runs once, on the closing thread. Closing again does nothing.
  void Close() const;
  bool Closed() const;

  // Blocks until the signal is closed.
  void Wait() const;
  // Blocks until the signal is closed or `d` has passed; returns whether it
  // was closed.
  bool WaitFor(std::chrono::steady_clock::duration d) const;

  // Runs fn once when the signal closes: at once on this thread when it is
  // already closed, else on the closing thread. fn must be quick and must not
  // call back into this signal. Returns an id for Forget (0 when fn already
  // ran).
  uint64_t OnClose(std::function<void()> fn) const;
  // Drops a callback registered with OnClose that has not run yet. After it
  // returns the callback will not start (it may be running on another thread
  // when Forget is called from outside it).
  void Forget(uint64_t id) const;

  // Whether both handles share one state.
  bool operator==(const Signal& o) const { return state_ == o.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A wake-up for many waiters. A waiter takes the current signal first and
// waits on it afterwards, so a Wake that happens in between is never missed;
// one Wake releases every waiter holding the signal it closes.
class Broadcast {
 public:
  Broadcast();
  // The current signal (never closed when returned, unless a Wake races).
  Signal Current() const;
  // Closes the current signal and installs a fresh one.
  void Wake();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A counting semaphore. Waiters are served first come, first served within
// their priority class, whether they block a thread (Acquire) or wait by
// callback (AcquireAsync).
class Semaphore {
 public:
  // Waiters of the first class are served before any of the second: a slot
  // freed while both wait goes to the first class (say, requests before
  // periodic stream turns). Within a class, first come, first served.
  enum class Priority { kNormal, kLow };

  explicit Semaphore(int slots);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Takes a slot when one is free at once; returns whether it did.
  bool TryAcquire(Priority p = Priority::kNormal);
  // Blocks until a slot is taken.
  void Acquire();
  // Blocks until a slot is taken or `cancel` closes; returns whether a slot
  // was taken.
  bool Acquire(const Signal& cancel);
  // Calls fn once a slot has been taken for the caller: at once on this
  // thread when one is free, else on the thread that releases one. fn must be
  // quick (post real work elsewhere). Returns an id for CancelAsync.
  uint64_t AcquireAsync(std::function<void()> fn, Priority p = Priority::kNormal);
  // Withdraws a waiting AcquireAsync; returns true when it was still waiting
  // (no slot was taken for it), false when fn has run or is running.
  bool CancelAsync(uint64_t id);
  // Gives a slot back. The caller must hold one.
  void Release();

  // Slots held now (for tests and vitals).
  int InUse() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Holds one slot of a semaphore for a scope.
class SemaphoreSlot {
 public:
  explicit SemaphoreSlot(Semaphore& s) : sem_(&s) { s.Acquire(); }
  SemaphoreSlot(const SemaphoreSlot&) = delete;
  SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;
  ~SemaphoreSlot() { sem_->Release(); }

 private:
  Semaphore* sem_;
};

}  // namespace mw::http
