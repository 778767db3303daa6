// The service's password work: every bcrypt hash and comparison takes one of
// a few slots, waited for without holding a worker, and the queue is bounded
// so a flood of sign-ins cannot pile up without end.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "http/signal.h"

namespace mw::api {

// What the pool runs: bcrypt in the service, a fake in tests.
struct Hasher {
  std::function<Result<std::string>(std::string_view password)> hash;
  std::function<bool(std::string_view hash, std::string_view password)> check;
};

// auth::HashPassword and auth::CheckPassword.
Hasher BcryptHasher();

class HashPool {
 public:
  static constexpr int kMaxWaiting = 64;
  static constexpr std::string_view kBusy = "sign-in is busy — try again in a moment";

  // Half the cores, at least one.
  static int DefaultSlots();

  explicit HashPool(int slots = DefaultSlots(), Hasher hasher = BcryptHasher());
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  // Finishes the answer with work once a slot is free (through w.Defer, so
  // the wait holds no thread); work may call hasher() as often as it needs
  // while it holds the slot. When kMaxWaiting answers wait already, answers
  // 503 kBusy at once and returns false.
  bool Run(http::ResponseWriter& w, std::function<void(http::ResponseWriter&)> work);

  const Hasher& hasher() const { return hasher_; }
  int Slots() const { return slots_n_; }
  int InUse() const { return slots_.InUse(); }
  int Waiting() const { return waiting_.load(); }

 private:
  int slots_n_;
  http::Semaphore slots_;
  std::atomic<int> waiting_{0};
  Hasher hasher_;
};

}  // namespace mw::api
