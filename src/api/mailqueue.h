// The console's mail to people (notices to console accounts, mail to
// visitors): one worker thread sends the queued messages in turn and tries
// a failed one once more after a delay, from a timer of the same thread.
// Every job holds its own copies of what it sends, so nothing it reads can
// go away under it. No request waits for a delivery.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "mail/mail.h"

namespace mw::log {
class Logger;
}

namespace mw::api {

class mailQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Delivers one message; must end soon after stop.
  using Sender = std::function<Status(const mail::Settings&, std::string_view subject, std::string_view body,
                                      std::stop_token stop)>;

  // One message and what to do when its second try failed too.
  struct job {
    mail::Settings settings;
    std::string subject, body;
    std::function<void(const Error&)> failed;  // may be empty
  };

  // Mail waiting at once, retries included: the notices and visitor mails
  // of an hour are far fewer.
  static constexpr size_t kCapacity = 1000;

  mailQueue() = default;
  mailQueue(const mailQueue&) = delete;
  mailQueue& operator=(const mailQueue&) = delete;
  // Drops what is left at once (the send in flight is stopped) and joins.
  ~mailQueue();

  // How mail leaves (none: mail::Send with a dialer that watches the stop),
  // the wait before the second try, and where a full queue and the stop's
  // drops are told. Set before the first Add.
  Sender send;
  Clock::duration retryAfter = std::chrono::seconds(30);
  const log::Logger* log = nullptr;

  // Queues j, starting the worker on first use; false (j dropped, a warning
  // logged) when the queue is full or stopped.
  bool Add(job j);

  // The start of the stop: what is queued may still leave until deadline
  // (a retry due later is dropped then), mail added meanwhile too.
  void Drain(Clock::time_point deadline);
  // Waits until nothing is left to send by the deadline Drain set (none:
  // now), then stops the send in flight, drops the rest (one warning with
  // the count) and joins the worker. Later Adds are refused.
  void Stop();

  // Messages queued or waiting for their second try (tests, benchmarks).
  size_t Pending() const;

 private:
  struct entry {
    job j;
    int tries = 0;
    Clock::time_point due{};
  };
  void run(std::stop_token stop);
  // Whether the worker has nothing left that could leave by the deadline.
  bool idleLocked() const;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<entry> ready_;
  std::vector<entry> retries_;  // waiting for their due time
  bool busy_ = false;           // a send is in flight
  bool stopped_ = false;
  bool refusing_ = false;                      // the last Add was refused (and told)
  size_t aborted_ = 0;                         // sends the stop cut short
  std::optional<Clock::time_point> deadline_;  // set by Drain
  std::jthread worker_;
};

}  // namespace mw::api
