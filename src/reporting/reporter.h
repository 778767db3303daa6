// AbuseIPDB reporting on the machines' behalf: a machine whose declaration
// says `reporting: controller` leaves its reports to the controller. The
// Reporter picks those machines' bans out of the store, composes each
// report from the rule's report preset, sends it through the shared
// sender within the account's daily allowance (kept in the store's meta,
// so a restart continues the day), records the outcome on the ban, renews
// reports of addresses that keep attacking, and withdraws reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/report/abuseipdb.h"
#include "agent/report/allowance.h"
#include "agent/report/categories.h"
#include "agent/report/sender.h"
#include "base/context.h"
#include "base/error.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::config {
struct Fleet;
}
namespace mw::http {
class Client;
}
namespace mw::log {
class Logger;
}
namespace mw::store {
class Store;
struct Sanction;
}  // namespace mw::store
namespace mw::vitals {
struct Counters;
}

namespace mw::reporting {

// The store meta key of the day's allowance: "<reset unix seconds> <count>".
inline constexpr std::string_view kAllowanceMeta = "abuseipdb.allowance";

// A report's comment and categories.
struct Composed {
  std::string Comment;
  std::vector<agent::report::Category> Categories;
};

// The day as the console shows it.
struct Today {
  int Sent = 0;       // reports accepted today
  int Remaining = 0;  // the provider's last word
  bool Told = false;  // whether the provider said it since the reset
};

// The budget as the console shows it.
struct Budget {
  int Limit = 0;  // 0 when reporting is off; the provider's with auto
  int Remaining = 0;
  bool Auto = false;
  timeutil::Time ResetAt;
};

// The report endpoint a library's agent.yaml names, when the API key may
// go there: https, or http to a loopback address (a local relay or test
// fixture). Empty stays empty (the provider's own endpoint); any other
// answers why it is not used. The key travels in a header of every call.
Result<std::string> ReportEndpoint(std::string_view configured);

class Reporter : public agent::report::Provider, public agent::report::Source {
 public:
  // A reporter over the store with an empty allowance (the day restored
  // from the store's meta), a client without key, and its sender (batches
  // of 200, 8 reports at once, a pass every 30 s).
  static std::shared_ptr<Reporter> New(store::Store* store, const log::Logger* log);
  Reporter(store::Store* store, const log::Logger* log);

  // Counts report passes, their time and accepted reports; may stay unset.
  vitals::Counters* Vitals = nullptr;
  // The client of every provider call; none: each call a fresh one of 5 s.
  std::shared_ptr<const http::Client> HTTP;
  std::function<timeutil::Time()> Now;  // none: the system clock

  // Takes the machines, presets, key, switch, daily limit, renewal span and
  // rule selection from the snapshot; none changes nothing. The report
  // endpoint is the library's agent.yaml reporting endpoint when it names
  // one that ReportEndpoint accepts, else the provider's (with a warning).
  void Reload(const std::shared_ptr<const config::Fleet>& fleet);
  // Runs the sender until stop.
  void Run(std::stop_token stop);
  // After a sync brought new bans: wakes the sender at most every 500 ms.
  void Wake();

  // Reporting is live: switched on, a key, at least one machine.
  bool Configured() const;
  // The machines whose reports the controller makes.
  std::vector<std::string> Agents() const;
  // The machine is one of them and reporting is live.
  bool ReportsFor(std::string_view machine) const;
  // The highest ban id looked at; a later ban of such a machine awaits its
  // report.
  uint64_t Considered() const { return considered_.load(); }
  // The day after its rollover.
  reporting::Today Today(const timeutil::Time& now);
  // The daily limit, what is left, the auto flag and the next reset.
  Budget Allowance(const timeutil::Time& now);
  // Withdraws the controller's reports of value (canonical prefix form):
  // the message "withdrawn (%d report(s) removed)" (or "... over %d
  // addresses"), an empty one when nothing was withdrawn, or the error
  // ("provider: %s" carries the provider's words).
  Result<std::string> Withdraw(const Context& ctx, std::string_view value);
  // The full comment and categories a ban's report would carry (for X-ARF
  // and owner reports: no length limit, no rule selection).
  std::optional<Composed> Compose(const store::Sanction& s) const;

  // As Provider: forwards to the current client.
  Result<agent::report::Result> Report(const Context& ctx, const agent::report::Submission& s) override;
  // As Source.
  Result<uint64_t> LastID() override;
  Result<std::vector<agent::report::Owed>> Owed(uint64_t after, int n) override;
  Result<std::vector<agent::report::Owed>> Renewed(const timeutil::Time& after, int n) override;
  Status Settle(uint64_t id, const agent::report::Outcome& outcome, std::string_view detail, int score,
                const timeutil::Time& at) override;

  // The sender (tests drive passes through it).
  agent::report::Sender& sender() { return sender_; }

 private:
  std::optional<Composed> compose(const store::Sanction& s) const;
  std::optional<Composed> composeFor(const store::Sanction& s, bool full) const;
  bool reportedBefore(const store::Sanction& s) const;
  std::vector<std::string> addressesIn(const store::Sanction& s) const;
  std::shared_ptr<const agent::report::AbuseIPDB> client() const;
  timeutil::Time now() const;

  store::Store* store_;
  const log::Logger* log_;
  agent::report::Sender sender_;
  agent::report::Allowance allow_;  // under sender_.allowLock()
  std::atomic<std::shared_ptr<const agent::report::AbuseIPDB>> provider_;
  std::atomic<uint64_t> considered_{0};
  std::atomic<int64_t> lastWake_{0};

  mutable std::shared_mutex mu_;  // over the fields below
  std::map<std::string, agent::report::Template> byRule_;
  std::map<std::string, agent::report::Template> presets_;
  std::set<std::string> repeat_;  // repeat-only presets, and the rules that use them
  std::function<bool(std::string_view rule)> unticked_;
  std::vector<std::string> agents_;
  timeutil::Duration renew_{};
  bool configured_ = false;
  bool enabled_ = false;
};

}  // namespace mw::reporting
