// The console's one mail queue (see mailqueue.h).
#include "api/mailqueue.h"

#include <algorithm>

#include "log/log.h"

namespace mw::api {

mailQueue::~mailQueue() {
  bool stopped;
  {
    // The lock ends with this block because Stop takes the same mutex, which is not recursive.
    std::lock_guard lock(mu_);
    stopped = stopped_;
  }
  if (!stopped) Stop();
}

bool mailQueue::Add(job j) {
  std::unique_lock lock(mu_);
  // The message being sent still counts: 999 waiting and one in flight already fill the queue.
  const size_t held = ready_.size() + retries_.size() + (busy_ ? 1 : 0);
  if (stopped_ || held >= kCapacity) {
    // Told once per run of refusals, not once per message.
    const bool tell = !refusing_;
    const bool stopping = stopped_;
    refusing_ = true;
    lock.unlock();
    if (tell && log != nullptr) {
      log->Warn("mail not queued", {{"why", stopping ? "stopping" : "the queue is full"}, {"cap", kCapacity}});
    }
    return false;
  }
  refusing_ = false;
  ready_.push_back({std::move(j), 0, {}});
  // Started under the lock, so two first Adds cannot start two workers. The new thread waits for
  // the mutex until the unlock below.
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
  lock.unlock();
  cv_.notify_all();
  return true;
}

void mailQueue::Drain(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  cv_.notify_all();
}

bool mailQueue::idleLocked() const {
  if (!ready_.empty() || busy_) return false;
  // Without a deadline every waiting retry is due later than this minimum, so retries do not keep
  // Stop waiting.
  const Clock::time_point by = deadline_.value_or(Clock::time_point::min());
  return std::all_of(retries_.begin(), retries_.end(), [&](const entry& e) { return e.due > by; });
}

void mailQueue::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  // The wait gives up the lock, so the worker keeps sending meanwhile. Without a deadline it ends
  // at once.
  cv_.wait_until(lock, deadline_.value_or(Clock::now()), [&] { return idleLocked(); });
  size_t dropped = ready_.size() + retries_.size();
  ready_.clear();
  retries_.clear();
  // The worker needs the mutex to finish its round; joining with it held would deadlock.
  lock.unlock();
  cv_.notify_all();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  // Read after the join, because the worker counts a send cut short just before it ends.
  lock.lock();
  dropped += aborted_;
  aborted_ = 0;
  lock.unlock();
  if (dropped > 0 && log != nullptr) log->Warn("mail dropped at the stop", {{"messages", dropped}});
}

size_t mailQueue::Pending() const {
  std::lock_guard lock(mu_);
  return ready_.size() + retries_.size() + (busy_ ? 1 : 0);
}

void mailQueue::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const Clock::time_point now = Clock::now();
    // Retries whose time came go behind what is queued, earliest first.
    std::sort(retries_.begin(), retries_.end(), [](const entry& a, const entry& b) { return a.due < b.due; });
    auto due = std::find_if(retries_.begin(), retries_.end(), [&](const entry& e) { return e.due > now; });
    for (auto it = retries_.begin(); it != due; ++it) ready_.push_back(std::move(*it));
    retries_.erase(retries_.begin(), due);
    if (ready_.empty()) {
      const Clock::time_point next = retries_.empty() ? Clock::time_point::max() : retries_.front().due;
      // Watching ready_ is enough: retries are added by this thread alone, so none can appear with
      // an earlier due time during the wait.
      cv_.wait_until(lock, stop, next, [&] { return !ready_.empty(); });
      continue;
    }
    entry e = std::move(ready_.front());
    ready_.pop_front();
    busy_ = true;
    lock.unlock();
    Status sent;
    if (send) {
      sent = send(e.j.settings, e.j.subject, e.j.body, stop);
    } else {
      mail::Dialer d;
      d.Stop = stop;
      sent = mail::Send(e.j.settings, e.j.subject, e.j.body, d);
    }
    lock.lock();
    busy_ = false;
    if (!sent) {
      if (stop.stop_requested()) {
        ++aborted_;
      } else if (e.tries == 0) {
        e.tries = 1;
        e.due = Clock::now() + retryAfter;
        retries_.push_back(std::move(e));
      } else if (e.j.failed) {
        // Called without the lock, so the callback may itself call Add or Pending.
        lock.unlock();
        e.j.failed(sent.error());
        lock.lock();
      }
    }
    // Wakes a waiting Stop to check again whether anything is left to send.
    cv_.notify_all();
  }
}

}  // namespace mw::api
