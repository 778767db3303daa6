// Helpers the public page's files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <utility>

#include "base/context.h"
#include "http/signal.h"

namespace mw::api {

// The public POST routes' bodies: a visitor's form is a few hundred bytes.
inline constexpr size_t kPublicBody = 64 << 10;

// A context that stops when the visitor's request ends, for as long as it
// lives.
class requestStop {
 public:
  explicit requestStop(http::Signal done) : done_(std::move(done)) {
    id_ = done_.OnClose([src = src_]() mutable { src.request_stop(); });
  }
  ~requestStop() { done_.Forget(id_); }
  requestStop(const requestStop&) = delete;
  requestStop& operator=(const requestStop&) = delete;
  Context ctx() const { return Context(src_.get_token()); }

 private:
  http::Signal done_;
  std::stop_source src_;
  uint64_t id_ = 0;
};

// One slot of a semaphore taken elsewhere, given back once (by release, or
// when the step holding it is dropped unrun).
class heldSlot {
 public:
  explicit heldSlot(http::Semaphore& s) : sem_(&s) {}
  heldSlot(const heldSlot&) = delete;
  heldSlot& operator=(const heldSlot&) = delete;
  ~heldSlot() { release(); }
  void release() {
    if (sem_ != nullptr) sem_->Release();
    sem_ = nullptr;
  }

 private:
  http::Semaphore* sem_;
};

}  // namespace mw::api
