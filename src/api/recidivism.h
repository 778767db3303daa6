// The repeat-offender pass: addresses the fleet bans again and again get a
// long ban on every machine that, by its own bans and what it receives
// through the sharing, counts them as repeat offenders. Its records are
// built for fleets of thousands of machines: machines that did not ban a
// value and share one pack-set map and enforce switch see the same counts,
// so they are counted once, and named targets are listed only when the
// pass reaches the value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/hash.h"
#include "store/store.h"
#include "timeutil/time.h"

namespace mw::config {
struct Recidivism;
}

namespace mw::api {

// Who the pass's orders, lifts and audit entries are by.
inline constexpr std::string_view kRecidivismBy = "recidivism";
// The most addresses one pass orders; the rest wait for the next pass.
inline constexpr int kRecidivismValues = 200;

// The repeat-offender settings in effect.
struct recidivismEffective {
  int64_t bans = 5;               // bans that make a repeat offender
  int64_t machines = 4;           // or banning machines
  timeutil::Duration within{};    // the span counted, and an operator's lift holds the pass back
  timeutil::Duration duration{};  // a first order's length
  timeutil::Duration again{};     // the length when the pass ordered the value less than this ago
};

// The settings with their defaults: bans 5 and machines 4 below 1; within
// and duration 30 days, again 365 days when zero or negative.
recidivismEffective recidivismSettings(const config::Recidivism& r);

// What one machine counts of one value's bans; one record is shared by
// every machine that counts the same.
struct recidivismSeen {
  int64_t bans = 0;
  int64_t machines = 0;
  std::vector<std::string> rules;    // distinct, sorted
  std::vector<std::string> counted;  // the machines whose bans counted, sorted
  std::string reason;                // the order's reason text
};

// "recidivist: %d bans on %d machine%s in %s (%s)" of what seen counts.
std::string recidivismReason(const recidivismSeen& seen, timeutil::Duration within);

// One machine that should ban one value. The names point into the plan,
// which must outlive the target.
struct recidivismTarget {
  std::string_view agent;
  std::string_view group;
  std::shared_ptr<const recidivismSeen> seen;
  timeutil::Duration duration{};  // chosen when the order is written
  const std::string& reason() const { return seen->reason; }
};

// The audit detail of one value's orders: targets grouped by reason text
// and length, in the order each pair first occurs, machines in the order
// met: "for <length> on <a>, <b> — <reason>", groups joined with "; ".
std::string recidivismAudit(const std::vector<recidivismTarget>& kept);

// A machine's sharing as the pass reads it: its group, and the pack-set map
// it receives from (itself possibly among the origins, left out when
// counting); null when it receives nothing.
struct recidivismView {
  std::string group;
  std::shared_ptr<const store::SharingMap> from;
};
using recidivismViews = std::function<Result<recidivismView>(const std::string& host)>;

// The values the pass acts on, most bans fleet-wide first, with what each
// machine class counts of them.
class recidivismPlan {
 public:
  // Its indexes point into its own tables: it moves, never copies.
  recidivismPlan() = default;
  recidivismPlan(recidivismPlan&&) = default;
  recidivismPlan& operator=(recidivismPlan&&) = default;
  recidivismPlan(const recidivismPlan&) = delete;
  recidivismPlan& operator=(const recidivismPlan&) = delete;

  // From the store's candidates (by value, each value's bans by machine
  // then rule) and the enrolled machines (by name): the views of the
  // machines that are not revoked; a view's error is returned.
  static Result<recidivismPlan> Build(const recidivismEffective& s,
                                      std::vector<store::RecidivistBans> candidates,
                                      const std::vector<store::Agent>& agents,
                                      const recidivismViews& view);

  // The values with at least one target, in the order the pass takes them.
  size_t size() const { return order_.size(); }
  const std::string& value(size_t i) const;
  // The value's bans fleet-wide.
  int64_t total(size_t i) const;
  // The value's targets, in machine-name order, each with what it counts.
  std::vector<recidivismTarget> targets(size_t i) const;
  // The position of value among size(), when it has targets.
  std::optional<size_t> find(std::string_view value) const;

 private:
  struct machine {
    std::string name, group;
    uint32_t cls = 0;
  };
  // Machines on one pack-set map with one enforce switch.
  struct viewClass {
    std::shared_ptr<const store::SharingMap> from;  // null: receives nothing
    std::vector<const store::RuleSet*> byMachine;   // origin's rules by machine index
    std::vector<uint32_t> members;                  // machine indexes, in name order
  };
  // A banning machine, or a class's machines that did not ban, that reach a threshold.
  struct reach {
    uint32_t who = 0;  // machine index for an own target, class index for a class
  };
  struct planned {
    uint32_t cand = 0;
    int64_t total = 0;
    std::vector<reach> own, classes;
  };

  // The machine index of a name, or -1.
  int64_t indexOf(std::string_view name) const;
  // The rules the class receives from origin (index idx, -1 when the
  // machine is not in the table); null for none.
  const store::RuleSet* fromOf(const viewClass& c, int64_t idx, const std::string& origin) const;
  // What viewer (a machine index, or -1 for a machine of cls that did not
  // ban) counts of bans; with full, the rules, machines and reason too.
  recidivismSeen count(const std::vector<store::RuleBans>& bans, const std::vector<int64_t>& idx,
                       uint32_t cls, int64_t viewer, bool full) const;
  bool reaches(const recidivismSeen& seen) const {
    return seen.bans >= s_.bans || seen.machines >= s_.machines;
  }

  recidivismEffective s_;
  std::vector<store::RecidivistBans> candidates_;
  std::vector<machine> machines_;
  std::unordered_map<std::string_view, uint32_t, TextHash, std::equal_to<>> byName_;
  std::vector<viewClass> classes_;
  std::vector<planned> values_;
  std::vector<uint32_t> order_;  // into values_
  std::unordered_map<std::string_view, uint32_t, TextHash, std::equal_to<>>
      byValue_;  // -> position in order_
};

// What stands and what was done, by value: the orders in force, the pass's
// latest orders and the latest lifts of others.
class recidivismLedger {
 public:
  static recidivismLedger From(store::RecidivismBook book);

  // Whether an order in force of value other than skip bans it on machine:
  // its own, or a fleet-wide one whose exceptions leave it in.
  bool covers(std::string_view value, std::string_view machine, std::string_view group,
              uint64_t skip) const;
  // The later of the pass's latest order of value for machine and for the
  // whole fleet; the zero time for none.
  timeutil::Time lastOrder(std::string_view value, std::string_view machine) const;
  // The latest lift of value by others on the target's machine or a machine
  // it counted, when there is one.
  std::optional<timeutil::Time> liftOf(std::string_view value, const recidivismTarget& t) const;

 private:
  using latest = std::vector<std::pair<std::string, int64_t>>;  // by machine
  struct book {
    std::vector<std::pair<std::string, uint64_t>> own;  // machine orders in force, by machine
    std::vector<std::pair<uint64_t, std::vector<std::string>>> fleet;  // fleet-wide: id, exceptions
    latest orders, lifts;
  };
  const book* bookOf(std::string_view value) const;
  static std::optional<int64_t> at(const latest& l, std::string_view machine);

  std::unordered_map<std::string, book, TextHash, std::equal_to<>> byValue_;
};

// Where a pass's orders and audit entries go: the store, or elsewhere for
// a measurement of the pass alone.
struct recidivismSink {
  std::function<store::Store::OrdersWritten(const std::vector<store::Order>& orders,
                                            const timeutil::Time& at)>
      orders;
  std::function<void(const timeutil::Time& at, const std::string& value, const std::string& detail)>
      audit;
};

// A pass's outcome: the addresses it ordered, and the store failure that
// ended it early (the orders before it stay).
struct RecidivismResult {
  int addresses = 0;
  Status err;
};

}  // namespace mw::api
