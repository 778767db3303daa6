// The background side of reporting: a report preset turned into the short
// comment the provider shows, and the Sender, a loop that takes the bans
// still owed a report from a Source, sends them through a Provider within
// the Allowance, and records each outcome back in the source.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/report/abuseipdb.h"
#include "agent/report/allowance.h"
#include "agent/report/categories.h"
#include "base/context.h"
#include "base/error.h"
#include "net/addr.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::log {
class Logger;
}

namespace mw::agent::report {

// One field of evidence a preset quotes.
struct Fact {
  std::string Name;
  std::string Value;
};

// A report preset as the sending side needs it.
struct Template {
  std::string Name;
  std::vector<Category> Categories;
  std::string Says;   // the full sentence
  std::string Brief;  // a shorter one, preferred where the comment is limited
  std::vector<std::string> Include;  // evidence fields quoted, in this order

  // The brief (else says), then " | name: v1, v2, v3 (+n more)" per fact
  // name in the order names first appear. With a limit (0: none) a second
  // or third value is shown only while the text stays 48 bytes under it,
  // and the whole goes through comment(); values are cut to 200 characters.
  std::string compose(const std::vector<Fact>& facts, size_t limit) const;
};

// One report the source wants made.
struct Owed {
  uint64_t ID = 0;  // the ban's id; the cursor moves by it
  net::Addr IP;
  std::string Rule;  // for logs
  std::vector<Category> Categories;
  std::string Comment;
  timeutil::Time At;         // sent as the offence time
  timeutil::Time RenewedAt;  // set on renewals and addresses taken from a range's evidence
  bool Again = false;        // the address was reported before by an earlier ban
  bool Skip = false;         // nothing to send: only move the cursor past ID
};

// Where reports go.
class Provider {
 public:
  virtual ~Provider() = default;
  // As AbuseIPDB::Report.
  virtual mw::Result<Result> Report(const Context& ctx, const Submission& s) = 0;
};

// Where the work comes from and where outcomes go.
class Source {
 public:
  virtual ~Source() = default;
  // The highest ban id there is now.
  virtual mw::Result<uint64_t> LastID() = 0;
  // The entries of at most n bans after id, in id order (a ban may give
  // several entries or none).
  virtual mw::Result<std::vector<report::Owed>> Owed(uint64_t after, int n) = 0;
  // At most n entries due again, by the time of their last activity.
  virtual mw::Result<std::vector<report::Owed>> Renewed(const timeutil::Time& after, int n) = 0;
  // Records how the ban's report went.
  virtual mw::Status Settle(uint64_t id, const Outcome& outcome, std::string_view detail, int score,
                            const timeutil::Time& at) = 0;
};

class Sender {
 public:
  report::Provider* Provider = nullptr;
  report::Allowance* Allowance = nullptr;  // shared with the owner, under allowLock()
  report::Source* Source = nullptr;
  const log::Logger* Log = nullptr;  // none: the default logger
  int Batch = 0;                     // bans asked at a time; 200 when below 1
  timeutil::Duration Every{};        // the pass interval; 30 s when not positive
  int Concurrency = 1;               // reports in flight at once; at least 1
  std::function<timeutil::Time()> Now;  // none: the system clock

  // Reads where the source ends, then runs a pass on every tick or wake
  // until stop. A source that cannot say where it ends disables the
  // sender for the life of the process (logged).
  void Run(std::stop_token stop);
  // Asks for a pass soon; never blocks, and wakes pending together count once.
  void Wake();
  // The lock of every use of the allowance; owners take it too.
  std::mutex& allowLock() { return allowMu_; }
  // Set once the provider refused the key: no pass does anything after.
  bool stopped() const { return stopped_.load(); }

  // One pass (Run's step; exposed for tests). The cursor starts where Run
  // set it.
  void pass(const Context& ctx);
  uint64_t cursor = 0;
  timeutil::Time renewCursor;

 private:
  Outcome send(const Context& ctx, const report::Owed& e);
  void settle(const report::Owed& e, const Outcome& o, const Result& r, const timeutil::Time& at);
  timeutil::Time now() const;
  const log::Logger& log() const;

  std::mutex allowMu_;
  std::atomic<bool> stopped_{false};
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool woken_ = false;
};

}  // namespace mw::agent::report
