// A few threads that run the store queries of console requests that ask
// several at once, so a request never starts a thread of its own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mw::api {

class QueryPool {
 public:
  // threads are started on first use.
  explicit QueryPool(int threads = 4) : want_(threads < 1 ? 1 : threads) {}
  QueryPool(const QueryPool&) = delete;
  QueryPool& operator=(const QueryPool&) = delete;
  ~QueryPool();

  // Runs every task and returns once all have returned, at most width of
  // them at a time. The calling thread is one of the runners, so the call
  // finishes even while every pool thread serves other requests.
  void RunAll(std::vector<std::function<void()>> tasks, int width);

 private:
  struct Job;
  static void drain(Job& job);
  void start();
  void run();

  int want_;
  std::once_flag started_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;  // one entry per helper asked for
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mw::api
