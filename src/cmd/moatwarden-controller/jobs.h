// The service's background jobs: each a named thread looping over a
// fixed-rate tick or a timer started after each pass, or running once.
// Every wait watches the runner's stop, and the clock is injected so that
// schedules can be tested without waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace mw::log {
class Logger;
}

namespace mw::cmd {

// Monotonic time and waiting on it.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits until t or until stop is requested; false when stopped.
  virtual bool WaitUntil(std::stop_token stop, time_point t) = 0;
};

// The steady clock.
std::shared_ptr<Clock> RealClock();

class JobRunner {
 public:
  using Pass = std::function<void(std::stop_token)>;
  using Duration = std::chrono::nanoseconds;

  explicit JobRunner(std::shared_ptr<Clock> clock, const log::Logger* log = nullptr);
  // Stops and joins every job.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Times count from the call. Runs pass `first` after now, then on ticks every `period` after that
  // first run's scheduled time. A pass that overruns ticks keeps one of
  // them (the next pass starts at once) and drops the rest.
  void Every(std::string name, Duration first, Duration period, Pass pass);
  // Runs pass `first` after now, then `gap` after each pass ends.
  void After(std::string name, Duration first, Duration gap, Pass pass);
  // Runs pass `first` after now, then again each time after the wait that
  // the pass before returned.
  void Paced(std::string name, Duration first, std::function<Duration(std::stop_token)> pass);
  // Runs pass once, `delay` after now.
  void Once(std::string name, Duration delay, Pass pass);
  // Once without delay, as a function for engines and the console that
  // start tasks of their own, which Stop then joins like every job. The
  // runner must outlive the function.
  std::function<void(std::string name, Pass pass)> Spawner();

  // Jobs whose thread has not ended.
  int Running() const;
  // Asks every job to stop and joins them; a job still running after
  // `patience` is named in the log (once) before the wait goes on.
  void Stop(std::chrono::milliseconds patience = std::chrono::seconds(10));

 private:
  struct Job {
    std::string name;
    bool done = false;  // guarded by mu_
    std::jthread thread;
  };
  void start(std::string name, std::function<void(std::stop_token)> loop);
  // The time of the next pass from the one just due and the time now.
  using Following = std::function<Clock::time_point(Clock::time_point due, Clock::time_point now)>;
  // Passes from `first` after now until stop, each next one when following says.
  void repeat(std::string name, Duration first, Pass pass, Following following);

  std::shared_ptr<Clock> clock_;
  const log::Logger* log_;
  std::stop_source stop_;
  mutable std::mutex mu_;  // guards jobs_ and each job's done
  std::condition_variable ended_;
  std::list<Job> jobs_;
};

}  // namespace mw::cmd
