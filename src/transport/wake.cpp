/*
 * Wake either calls the callback on the caller's thread or leaves one pending fire to a timer
 * thread, with mu_ guarding the state they share.
 */
#include "transport/wake.h"

#include <utility>

namespace mw::transport {

WakeCoalescer::WakeCoalescer(std::chrono::steady_clock::duration window, std::function<void()> fire)
    : window_(window), fire_(std::move(fire)) {}

WakeCoalescer::~WakeCoalescer() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
}

void WakeCoalescer::Wake() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;  // merged into the fire already due
    auto now = std::chrono::steady_clock::now();
    // With a 100 ms window and a fire at 0, Wakes at 30 and 60 give one fire at 100.
    if (fired_ && now - lastFire_ < window_) {
      pending_ = true;
      if (!timer_.joinable()) timer_ = std::jthread([this](std::stop_token stop) { run(stop); });
      cv_.notify_all();
      return;
    }
    fired_ = true;
    lastFire_ = now;
  }
  fire_();
}

void WakeCoalescer::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.wait(lock, stop, [this] { return pending_; })) return;
    auto due = lastFire_ + window_;
    cv_.wait_until(lock, stop, due, [] { return false; });
    if (stop.stop_requested()) return;
    pending_ = false;
    lastFire_ = std::chrono::steady_clock::now();
    // The callback runs unlocked, so a Wake made meanwhile, even by the callback itself, can take
    // mu_.
    lock.unlock();
    fire_();
    lock.lock();
  }
}

}  // namespace mw::transport
