// A bound on the outside waits the lists and sources console starts: a stop
// token that fires with its parent's, or when the time limit passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "api/public_internal.h"

namespace mw::api {

class boundedStop {
 public:
  boundedStop(const std::stop_token& parent, std::chrono::seconds limit)
      : link_(parent, [this] { src_.request_stop(); }), timer_([this, limit](std::stop_token own) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          cv.wait_for(lock, own, limit, [] { return false; });
          if (!own.stop_requested()) src_.request_stop();
        }) {}
  boundedStop(const boundedStop&) = delete;
  boundedStop& operator=(const boundedStop&) = delete;
  std::stop_token token() const { return src_.get_token(); }

 private:
  std::stop_source src_;
  std::stop_callback<std::function<void()>> link_;
  std::jthread timer_;  // joined first: it stops asking once the bound goes
};

}  // namespace mw::api
