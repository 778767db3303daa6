// Escalation by reputation: a ban whose policy carries a reputation step is
// lengthened on its machine when AbuseIPDB rates the address at or above
// the step's score. The new-sanctions hook only picks the eligible bans and
// queues them; one worker asks the provider, so that a provider that never
// answers costs the agent link's hooks nothing.
#include "api/reputation_escalation.h"

#include <map>
#include <utility>

#include "agent/config/config.h"
#include "agent/config/scalars.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "log/log.h"
#include "store/store.h"

namespace mw::api {

namespace {

// This bounds one check, not a batch: 100 checks that each run out their 8 seconds keep the worker
// busy for about 800 seconds.
constexpr auto kCheckTime = std::chrono::seconds(8);
// A stored answer younger than this spares the provider a request; one of 23 hours is used, one of
// 25 hours is asked for again.
constexpr timeutil::Duration kFresh = 24 * timeutil::kHour;
constexpr auto kWarnEvery = std::chrono::minutes(1);

// The address a value names: the value without a "/32" or "/128"; none for
// a wider prefix.
std::optional<std::string> addressOf(std::string_view value) {
  size_t slash = value.find('/');
  // A value without a prefix length is already an address and comes back whole.
  if (slash == std::string_view::npos || slash == 0) return std::string(value);
  std::string_view bits = value.substr(slash + 1);
  if (bits == "32" || bits == "128") return std::string(value.substr(0, slash));
  return std::nullopt;
}

}  // namespace

bool escalationQueue::Push(escalation e) {
  {
    // The inner block releases the mutex before the notify, so the woken worker does not block on
    // it at once.
    std::lock_guard l(mu_);
    if (queue_.size() >= kWaiting) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(e));
  }
  cv_.notify_one();
  return true;
}

// The stop-aware wait returns the predicate's value, so it can report true after a stop when
// entries still wait. The separate stop test makes a stop win; those entries stay queued.
bool escalationQueue::Take(std::stop_token stop, std::vector<escalation>& out) {
  std::unique_lock l(mu_);
  if (!cv_.wait(l, stop, [&] { return !queue_.empty(); }) || stop.stop_requested()) return false;
  out.clear();
  while (!queue_.empty() && out.size() < kBatch) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  // Raised under the same lock as the removals, so WaitIdle cannot see an empty queue with nothing
  // busy while a batch is still being checked.
  busy_ += out.size();
  return true;
}

void escalationQueue::Done() {
  {
    std::lock_guard l(mu_);
    // Clearing the count instead of subtracting relies on there being a single worker: with two,
    // one's Done would also write off the other's batch.
    busy_ = 0;
  }
  idle_.notify_all();
}

void escalationQueue::WaitIdle() {
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return queue_.empty() && busy_ == 0; });
}

size_t escalationQueue::Waiting() {
  std::lock_guard l(mu_);
  return queue_.size();
}

// On false, both the count and the caller's dropped stay as they were, so entries passed over
// within the minute are added to the next warning. A zero warned_ means no warning yet, and the
// first is due at once.
bool escalationQueue::WarnDue(std::chrono::steady_clock::time_point now, int64_t& dropped) {
  std::lock_guard l(mu_);
  if (dropped_ == 0 ||
      (warned_ != std::chrono::steady_clock::time_point{} && now - warned_ < kWarnEvery)) {
    return false;
  }
  warned_ = now;
  dropped = std::exchange(dropped_, 0);
  return true;
}

// Runs on the hook's side and only reads configuration and queues, with no request to the
// provider. A ban goes on when its rule's name leads to a rule, that rule's Ban to a policy, and
// that policy has a reputation step.
void Server::EscalateByReputation(const std::string& host,
                                  const std::vector<store::Sanction>& sanctions) {
  if (reputation == nullptr) return;
  auto f = liveFleet();
  if (!f || !f->Defaults) return;
  const timeutil::Time at = now();
  // The cheap tests first: most new bans end here, before any index is made.
  std::vector<const store::Sanction*> open;
  for (const store::Sanction& s : sanctions) {
    if (s.Enforced && !s.Rule.empty() && s.Rule != "manual" && s.End > at) open.push_back(&s);
  }
  if (open.empty()) return;
  // The keys are views of names held by the fleet, so both maps must not outlive f. try_emplace
  // keeps the first of two entries with the same name.
  std::map<std::string_view, const agent::config::Rule*> rules;
  for (const auto& r : f->Defaults->Rules) {
    if (r) rules.try_emplace(r->Name, r.get());
  }
  std::map<std::string_view, const agent::config::Policy*> policies;
  for (const auto& p : f->Defaults->Policies) {
    if (p) policies.try_emplace(p->Name, p.get());
  }
  for (const store::Sanction* s : open) {
    auto r = rules.find(s->Rule);
    if (r == rules.end()) continue;
    auto p = policies.find(r->second->Ban);
    if (p == policies.end() || !p->second->Reputation) continue;
    const agent::config::ReputationEscalation& step = *p->second->Reputation;
    // The step must lengthen the ban.
    if (!(s->Start.Add(step.Duration) > s->End)) continue;
    auto address = addressOf(s->Value);
    if (!address) continue;
    escalation e;
    e.agent = host;
    e.value = s->Value;
    e.address = std::move(*address);
    e.rule = s->Rule;
    e.policy = p->second->Name;
    e.reportAs = r->second->Report.empty() ? "default" : r->second->Report;
    e.above = step.Above;
    e.duration = step.Duration;
    (void)escalations.Push(std::move(e));
  }
  int64_t dropped = 0;
  // The log is tested first because WarnDue resets the count; without a log, the number would be
  // lost.
  if (log != nullptr && escalations.WarnDue(std::chrono::steady_clock::now(), dropped)) {
    log->Warn(
        "reputation escalation: too many bans waiting for a check — the newest were passed over",
        {{"passed_over", dropped}, {"waiting", static_cast<int64_t>(escalationQueue::kWaiting)}});
  }
}

// Runs on the worker for one ban. A failed check or a failed order ends this ban only, and the
// caller goes on to the next.
void Server::escalate(const escalation& e, const timeutil::Time& at, std::stop_token stop) {
  auto rep = CheckReputation(Context(stop).WithTimeout(kCheckTime), e.address, kFresh);
  if (!rep) {
    if (log != nullptr) {
      log->Warn("reputation escalation: check failed",
                {{"value", e.address}, {"err", rep.error().message()}});
    }
    return;
  }
  // A score equal to the step's passes: with 75 set, 74 stops here and 75 earns the order.
  if (rep->Score < e.above) return;
  const std::string length = agent::config::FormatDuration(e.duration);
  const std::string reason = Sprintf("AbuseIPDB confidence %d%% (policy %s: %d%% or more earns %s)",
                                     rep->Score, e.policy, e.above, length);
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(e.duration).count();
  // The order carries the value as reported, prefix included, while the check used the bare
  // address.
  auto id = store->AddOrderWithLines(e.agent, e.value, seconds, "reputation", reason, e.reportAs,
                                     {}, {}, at);
  if (!id) {
    if (log != nullptr) {
      log->Error("reputation escalation: order",
                 {{"value", e.address}, {"err", id.error().message()}});
    }
    return;
  }
  (void)store->Audit(at, "reputation", "escalate", e.value, reason + " on " + e.agent);
  if (log != nullptr) {
    log->Info("reputation escalation", {{"agent", e.agent},
                                        {"value", e.value},
                                        {"score", rep->Score},
                                        {"duration", length},
                                        {"rule", e.rule}});
  }
  // The machine is woken only after its order is stored, so there is something to fetch.
  const std::vector<std::string> hosts{e.agent};
  wakeAgents(&hosts);
}

void Server::RunEscalations(std::stop_token stop) {
  std::vector<escalation> batch;
  while (escalations.Take(stop, batch)) {
    const timeutil::Time at = now();
    for (const escalation& e : batch) {
      // A stop leaves the rest of the batch unchecked and does not queue it again. Done still
      // runs, so that WaitIdle is not left waiting for it.
      if (stop.stop_requested()) break;
      escalate(e, at, stop);
    }
    escalations.Done();
  }
}

}  // namespace mw::api
