/*
 * Runs a batch of tasks on the caller's thread together with a limited number of pool threads.
 * RunAll puts the batch into one shared job and queues it once per helper; caller and helpers then
 * claim indexes from its atomic counter until none is left. The caller returns when the count of
 * finished tasks reaches the batch size.
 */
#include "api/queries.h"

#include <atomic>

namespace mw::api {

struct QueryPool::Job {
  std::vector<std::function<void()>> tasks;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;  // guarded by mu
};

QueryPool::~QueryPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void QueryPool::start() {
  for (int i = 0; i < want_; ++i) threads_.emplace_back([this] { run(); });
}

void QueryPool::run() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Tests the queue and not stop_, so jobs still queued at destruction are drained before the
      // thread ends.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    drain(*job);
  }
}

void QueryPool::drain(Job& job) {
  const size_t n = job.tasks.size();
  // A helper arriving late gets an index of n or more and runs nothing; its shared pointer keeps
  // the job alive even after RunAll has returned.
  for (size_t i; (i = job.next.fetch_add(1)) < n;) {
    job.tasks[i]();
    std::lock_guard lock(job.mu);
    if (++job.done == n) job.cv.notify_all();
  }
}

void QueryPool::RunAll(std::vector<std::function<void()>> tasks, int width) {
  if (tasks.empty()) return;
  auto job = std::make_shared<Job>();
  job->tasks = std::move(tasks);
  const size_t n = job->tasks.size();
  // The caller is a runner too: width 4 with 3 tasks asks for min(3, 2) = 2 helpers.
  size_t helpers = width <= 1 ? 0 : std::min(static_cast<size_t>(width - 1), n - 1);
  if (helpers > 0) {
    std::call_once(started_, [this] { start(); });
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < helpers; ++i) queue_.push_back(job);
    }
    for (size_t i = 0; i < helpers; ++i) cv_.notify_one();
  }
  drain(*job);
  std::unique_lock lock(job->mu);
  job->cv.wait(lock, [&] { return job->done == n; });
}

}  // namespace mw::api
