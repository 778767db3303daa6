// Following the sharing: the one-time move of the orders in force to a
// fleet where fleet-wide orders reach every machine and repeat-offender
// bans are each machine's own. Hand-given fleet-wide orders are replayed on
// the machines that had turned fleet orders off; the pass's fleet-wide
// orders become machine orders where a machine qualifies by what it sees,
// and the bans they caused are lifted elsewhere.
#include <algorithm>
#include <set>

#include "api/recidivism.h"
#include "api/server.h"
#include "base/format.h"
#include "config/except.h"
#include "config/fleet.h"
#include "transport/server.h"

namespace mw::api {

namespace {

constexpr std::string_view kMark = "fleet_orders_follow_sharing";
constexpr std::string_view kLiftReason =
    "recidivism follows the sharing: not a recidivist on what this machine sees";
// Lifts per AddLifts call, each call one transaction with its "unban" entry.
constexpr size_t kLiftsPerCall = 5000;

std::string namesOf(const std::set<std::string>& names) {
  if (names.empty()) return "none";
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

struct host {
  std::string name, group;
  bool cut = false;
};

}  // namespace

Status Server::FollowTheSharing(const timeutil::Time& now) {
  auto mark = store->Meta(kMark);
  if (!mark) return Fail(mark.error());
  if (!mark->empty()) return {};
  auto f = liveFleet();
  if (!f) return {};
  auto enrolled = store->Agents();
  if (!enrolled) return Fail(enrolled.error());
  auto fleetOrders = store->ActiveFleetOrders(now);
  if (!fleetOrders) return Fail(fleetOrders.error());

  const recidivismEffective s = recidivismSettings(f->Controller.Recidivism);
  std::optional<api::recidivismPlan> plan;
  if (!f->Controller.Recidivism.Off) {
    auto p = recidivismPlan(s, now, &*enrolled);
    if (!p) return Fail(p.error());
    plan = std::move(*p);
  }
  auto book = ledger(s, now);
  if (!book) return Fail(book.error());

  std::vector<host> hosts;
  for (const store::Agent& a : *enrolled) {
    if (a.Revoked) continue;
    auto decl = transport::Server::declarationIn(f, a.Hostname);
    hosts.push_back({a.Hostname, decl->Group, decl->Fleet.WasCutFromOrders()});
  }
  auto hostOf = [&](std::string_view name) -> const host* {
    auto it = std::lower_bound(hosts.begin(), hosts.end(), name,
                               [](const host& h, std::string_view n) { return h.name < n; });
    return it != hosts.end() && it->name == name ? &*it : nullptr;
  };

  const bool anyCut = std::any_of(hosts.begin(), hosts.end(), [](const host& h) { return h.cut; });
  int64_t replayed = 0, takenOver = 0;
  std::set<std::string> replayedOn, takenOverOn, liftedOn;
  std::vector<uint64_t> withdraw;
  std::vector<store::Lift> lifts;
  std::vector<store::Order> writes;
  std::set<std::string> woken;
  auto write = [&](int64_t& tally, std::set<std::string>& names) -> Status {
    auto w = store->AddOrders(writes, now);
    for (size_t i = 0; i < w.n; ++i) {
      ++tally;
      names.insert(writes[i].Agent);
      woken.insert(writes[i].Agent);
    }
    writes.clear();
    return w.err;
  };

  for (const store::Order& o : *fleetOrders) {
    int64_t remaining = 0;
    if (o.Seconds != 0) {
      const int64_t elapsed =
          std::chrono::duration_cast<std::chrono::seconds>(now.Sub(o.CreatedAt)).count();
      remaining = o.Seconds - elapsed;
      if (remaining <= 0) continue;
    }
    if (o.By == kRecidivismBy) {
      withdraw.push_back(o.ID);
      std::vector<recidivismTarget> targets;
      if (plan) {
        if (auto at = plan->find(o.Value)) targets = plan->targets(*at);
      }
      for (const recidivismTarget& t : targets) {
        store::Order mine;
        mine.Agent = std::string(t.agent);
        mine.Value = o.Value;
        mine.Seconds = remaining;
        mine.By = std::string(kRecidivismBy);
        mine.Reason = t.reason();
        writes.push_back(std::move(mine));
      }
      if (auto st = write(takenOver, takenOverOn); !st) return st;
      // Only machines holding a ban of the value can have one to lift.
      auto rules = store->ActiveRulesOf(o.Value, now);
      if (!rules) return Fail(rules.error());
      for (const auto& [agent, rule] : *rules) {
        const host* h = hostOf(agent);
        if (h == nullptr || h->cut) continue;
        // Targets are in name order.
        auto t = std::lower_bound(
            targets.begin(), targets.end(), std::string_view(agent),
            [](const recidivismTarget& x, std::string_view n) { return x.agent < n; });
        if (t != targets.end() && t->agent == agent) continue;
        if (book->covers(o.Value, h->name, h->group, o.ID)) continue;
        if (rule != "manual" && rule != "fleet:recidivism") continue;
        store::Lift l;
        l.Agent = h->name;
        l.Value = o.Value;
        lifts.push_back(std::move(l));
        liftedOn.insert(h->name);
      }
    } else {
      if (!anyCut) continue;
      auto after = store->LiftedAfter(o.Value, o.CreatedAt);
      if (!after) return Fail(after.error());
      for (const host& h : hosts) {
        if (!h.cut || config::ExceptCovers(o.Except, h.name, h.group)) continue;
        if (std::binary_search(after->begin(), after->end(), h.name)) continue;
        store::Order replay;
        replay.Agent = h.name;
        replay.Value = o.Value;
        replay.Seconds = remaining;
        replay.By = o.By;
        replay.Reason = o.Reason;
        replay.Lines = o.Lines;
        writes.push_back(std::move(replay));
      }
      if (auto st = write(replayed, replayedOn); !st) return st;
    }
  }

  // The lifts before the withdrawal: were the withdrawal first and the
  // lifts then failed, the next run would no longer see these orders and
  // their bans would stay until they end. A rerun lifts again, harmlessly.
  for (size_t from = 0; from < lifts.size(); from += kLiftsPerCall) {
    const size_t to = std::min(lifts.size(), from + kLiftsPerCall);
    const std::vector<store::Lift> part(lifts.begin() + static_cast<std::ptrdiff_t>(from),
                                        lifts.begin() + static_cast<std::ptrdiff_t>(to));
    if (auto st = store->AddLifts(part, kRecidivismBy, kLiftReason, now); !st) return st;
    for (const store::Lift& l : part) woken.insert(l.Agent);
  }
  if (auto st = store->CancelOrders(withdraw, now); !st) return st;

  (void)store->Audit(
      now, "moatwarden", "fleet-orders", "follow the sharing",
      Sprintf("fleet orders reach every machine: %d given by hand replayed where they never "
              "arrived (%s); "
              "recidivism follows the sharing: %d fleet-wide orders withdrawn, %d kept as the "
              "machines' own (%s), "
              "%d bans lifted (%s)",
              replayed, namesOf(replayedOn), static_cast<int64_t>(withdraw.size()), takenOver,
              namesOf(takenOverOn), static_cast<int64_t>(lifts.size()), namesOf(liftedOn)));
  if (auto st = store->SetMeta(kMark, now.UTC().Format(timeutil::kRFC3339)); !st) return st;
  if (!woken.empty()) {
    const std::vector<std::string> names(woken.begin(), woken.end());
    wakeAgents(&names);
  }
  return {};
}

}  // namespace mw::api
