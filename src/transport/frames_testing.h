// Test helper of the sync stream: an open stream's frames read on a thread
// of their own, so that a test waits on each with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/signal.h"
#include "moatwarden/v1/agent.pb.h"
#include "testagent/testagent.h"

namespace mw::transport::testing {

class Frames {
 public:
  // Reads s until it ends. Closing cancel (done on destruction) ends a read
  // that waits; without one the stream must have ended (say, the server shut
  // down) before the destructor returns.
  explicit Frames(testagent::Stream s, http::Signal cancel = {}) : cancel_(std::move(cancel)), s_(std::move(s)) {
    reader_ = std::thread([this] { run(); });
  }
  ~Frames() {
    cancel_.Close();
    reader_.join();
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  // The next frame within the wait; nothing when none came or the stream ended.
  std::optional<moatwarden::v1::SyncResponse> Next(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !frames_.empty() || ended_; });
    if (frames_.empty()) return std::nullopt;
    moatwarden::v1::SyncResponse r = std::move(frames_.front());
    frames_.pop_front();
    seen_.push_back(r);
    return r;
  }
  // Frames until one satisfies want, at most 20 of them; nothing when none did.
  std::optional<moatwarden::v1::SyncResponse> Until(
      const std::function<bool(const moatwarden::v1::SyncResponse&)>& want) {
    for (int i = 0; i < 20; ++i) {
      auto r = Next();
      if (!r) return std::nullopt;
      if (want(*r)) return r;
    }
    return std::nullopt;
  }
  // Whether the stream ended within the wait with no frame left unread.
  bool Ended(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return ended_; });
    return ended_ && frames_.empty();
  }
  // Frames received and not read yet.
  size_t Pending() {
    std::lock_guard lock(mu_);
    return frames_.size();
  }
  // Every frame handed out by Next so far.
  std::vector<moatwarden::v1::SyncResponse> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void run() {
    while (true) {
      auto r = s_.Next();
      std::lock_guard lock(mu_);
      if (!r) break;
      frames_.push_back(std::move(*r));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  http::Signal cancel_;
  testagent::Stream s_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<moatwarden::v1::SyncResponse> frames_;
  std::vector<moatwarden::v1::SyncResponse> seen_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace mw::transport::testing
