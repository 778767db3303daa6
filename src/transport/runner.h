// A single worker thread that runs tasks one after another in the order they
// were queued, so that callbacks of one kind never pile up as threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace mw::transport {

class OrderedRunner {
 public:
  // At most `depth` tasks wait; Post blocks while the queue is full, so a
  // slow consumer slows its producers instead of growing memory.
  explicit OrderedRunner(size_t depth = 256) : depth_(depth) {}
  OrderedRunner(const OrderedRunner&) = delete;
  OrderedRunner& operator=(const OrderedRunner&) = delete;
  // Runs what is queued, then stops the thread.
  ~OrderedRunner();

  // Queues fn; the thread starts with the first task.
  void Post(std::function<void()> fn);
  // Blocks until every task queued so far has run (for tests).
  void Drain();

 private:
  void loop();

  size_t depth_;
  std::mutex mu_;
  std::condition_variable cv_;       // work arrived, or stopping
  std::condition_variable room_;     // a task left the queue or finished
  std::deque<std::function<void()>> queue_;
  bool running_ = false;             // a task is running now
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mw::transport
