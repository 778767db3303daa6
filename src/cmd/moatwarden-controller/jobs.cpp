// The background job runner.
#include "cmd/moatwarden-controller/jobs.h"

#include "log/log.h"

namespace mw::cmd {

namespace {

class SteadyClock : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  // The mutex and condition variable are local and nothing notifies them, so the wait ends at t or
  // on a stop request; the constant false predicate sends spurious wake-ups back to waiting. A
  // stop wins even when t has passed, so a caller never begins a pass once stopping.
  bool WaitUntil(std::stop_token stop, time_point t) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<Clock> RealClock() { return std::make_shared<SteadyClock>(); }

JobRunner::JobRunner(std::shared_ptr<Clock> clock, const log::Logger* log)
    : clock_(std::move(clock)), log_(log) {}

JobRunner::~JobRunner() { Stop(); }

void JobRunner::start(std::string name, std::function<void(std::stop_token)> loop) {
  // Jobs that ended are joined here (outside the lock, once it is
  // released), so one-shot tasks started all through the process's life do
  // not pile up.
  std::list<Job> ended;
  std::lock_guard lock(mu_);
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // The successor is taken before the splice, since afterwards the iterator walks the other
    // list.
    auto next = std::next(it);
    if (it->done) ended.splice(ended.end(), jobs_, it);
    it = next;
  }
  // The thread keeps a reference to this entry. List nodes keep their address while others come
  // and go, and when Stop moves the whole list.
  Job& job = jobs_.emplace_back();
  job.name = std::move(name);
  // One stop source serves every job. A job started after Stop gets a token already stopped, so
  // its first wait fails and its pass never runs.
  std::stop_token token = stop_.get_token();
  job.thread = std::jthread([this, &job, token, loop = std::move(loop)] {
    loop(token);
    std::lock_guard l(mu_);
    job.done = true;
    ended_.notify_all();
  });
}

void JobRunner::repeat(std::string name, Duration first, Pass pass, Following following) {
  auto clock = clock_;
  // Taken on the caller's thread, so a slow thread start does not shift the schedule.
  Clock::time_point at = clock->Now() + first;
  start(std::move(name), [clock, at, pass = std::move(pass),
                          following = std::move(following)](std::stop_token stop) {
    Clock::time_point next = at;
    while (clock->WaitUntil(stop, next)) {
      pass(stop);
      next = following(next, clock->Now());
    }
  });
}

void JobRunner::Paced(std::string name, Duration first, std::function<Duration(std::stop_token)> pass) {
  auto clock = clock_;
  Clock::time_point at = clock->Now() + first;
  start(std::move(name), [clock, at, pass = std::move(pass)](std::stop_token stop) {
    Clock::time_point next = at;
    while (clock->WaitUntil(stop, next)) next = clock->Now() + pass(stop);
  });
}

void JobRunner::Every(std::string name, Duration first, Duration period, Pass pass) {
  repeat(std::move(name), first, std::move(pass), [period](Clock::time_point due, Clock::time_point now) {
    // With a period of 10 s, a pass due at 20 and ending at 55 gives 30, then adds 25 / 10 = 2
    // whole periods: 50, already past, so it starts at once. The following one is due at 60.
    Clock::time_point next = due + period;
    // Ticks missed during the pass: the latest one is kept, so the next
    // pass starts at once; the grid of ticks stays where it was.
    if (next <= now) next += (now - next) / period * period;
    return next;
  });
}

void JobRunner::After(std::string name, Duration first, Duration gap, Pass pass) {
  repeat(std::move(name), first, std::move(pass),
         [gap](Clock::time_point, Clock::time_point now) { return now + gap; });
}

void JobRunner::Once(std::string name, Duration delay, Pass pass) {
  auto clock = clock_;
  Clock::time_point at = clock->Now() + delay;
  start(std::move(name), [clock, at, pass = std::move(pass)](std::stop_token stop) {
    if (clock->WaitUntil(stop, at)) pass(stop);
  });
}

std::function<void(std::string name, JobRunner::Pass pass)> JobRunner::Spawner() {
  return [this](std::string name, Pass pass) { Once(std::move(name), Duration::zero(), std::move(pass)); };
}

// Ended jobs stay in the list until the next start or Stop, so they are skipped by their flag.
int JobRunner::Running() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Job& j : jobs_) n += j.done ? 0 : 1;
  return n;
}

// Must not be called from a job, which would wait for its own end. A second call finds no jobs and
// returns at once, so the destructor may follow an explicit Stop.
void JobRunner::Stop(std::chrono::milliseconds patience) {
  stop_.request_stop();
  std::unique_lock lock(mu_);
  auto all_done = [&] {
    for (const Job& j : jobs_) {
      if (!j.done) return false;
    }
    return true;
  };
  if (!ended_.wait_for(lock, patience, all_done)) {
    for (const Job& j : jobs_) {
      if (!j.done && log_) log_->Warn("background task still running", {{"task", j.name}});
    }
    ended_.wait(lock, all_done);
  }
  // By now every loop has returned; the threads are joined with mu_ free.
  std::list<Job> jobs = std::move(jobs_);
  jobs_.clear();
  lock.unlock();
  jobs.clear();  // joins
}

}  // namespace mw::cmd
