// The ordered task runner.
#include "transport/runner.h"

namespace mw::transport {

// Producers append under mu_, and one thread, started by the first Post, pops from the front and
// runs the task with the lock released. Setting stop_ does not cut the queue short: loop returns
// only once it is empty, and the destructor waits for that.
OrderedRunner::~OrderedRunner() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void OrderedRunner::Post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return queue_.size() < depth_ || stop_; });
  if (stop_) return;
  queue_.push_back(std::move(fn));
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  lock.unlock();
  cv_.notify_one();
}

void OrderedRunner::Drain() {
  std::unique_lock lock(mu_);
  // running_ covers a task already popped but unfinished, when an empty queue alone would look
  // done.
  room_.wait(lock, [&] { return (queue_.empty() && !running_) || !thread_.joinable(); });
}

void OrderedRunner::loop() {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return !queue_.empty() || stop_; });
    if (queue_.empty()) return;  // stopping with nothing left
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    room_.notify_all();
    fn();
    lock.lock();
    running_ = false;
    room_.notify_all();
  }
}

}  // namespace mw::transport
