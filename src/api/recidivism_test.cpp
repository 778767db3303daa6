// The repeat-offender pass: against the pass worked out the plain way on
// random fleets (every machine's view copied, receivers listed, every
// target named), the settings, and the cases that decide whether a machine
// is ordered and for how long.
#include "api/recidivism.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "agent/config/scalars.h"
#include "api/recidivism_testing.h"
#include "config/except.h"
#include "config/fleet.h"

namespace mw::api {
namespace {

using testing::kDaySeconds;
using testing::RecidivismFleet;
using timeutil::Time;

// A duration for settings and clock arithmetic. The fixture's Ban, Order and Lift take plain
// seconds instead, for which kDaySeconds is used.
constexpr timeutil::Duration kDay = 24 * timeutil::kHour;

// ---- the pass written out plainly, one step after another ----

struct plainTarget {
  // The machine that would be ordered, and its group, which is needed to match group exceptions of
  // fleet-wide orders.
  std::string agent, group;
  int64_t bans = 0, machines = 0;
  // Both are sorted and free of duplicates, as they are copied from sets. The counted machines are
  // those whose bans this one sees, and a lift on any of them can hold the order back.
  std::vector<std::string> rules, counted;
  timeutil::Duration duration{};
};

// Both lists use the text form that OrdersAt and AuditAt return, so a test can compare them
// directly, sequence included.
struct plainOutcome {
  std::vector<std::string> orders;  // "agent value seconds reason"
  std::vector<std::string> audits;  // "value: detail"
};

// Built apart from recidivismReason, so a change of wording has to be made in both. Seven bans on
// three machines by sqli and ssh within 36 hours give "recidivist: 7 bans on 3 machines in 36h
// (sqli,ssh)".
std::string reasonOf(const plainTarget& t, timeutil::Duration within) {
  std::string rules;
  for (const auto& r : t.rules) rules += (rules.empty() ? "" : ",") + r;
  return "recidivist: " + std::to_string(t.bans) + " bans on " + std::to_string(t.machines) +
         " machine" + (t.machines == 1 ? "" : "s") + " in " +
         agent::config::FormatDuration(within) + " (" + rules + ")";
}

// Works out what the pass should order and audit at this moment, without writing anything. It must
// run before the real pass: afterwards the new orders would be in force and cover the very targets
// it is meant to list.
plainOutcome PlainPass(store::Store& st, transport::Server& link, const Time& now) {
  plainOutcome out;
  auto f = link.Fleet();
  const config::Recidivism& r = f->Controller.Recidivism;
  if (r.Off) return out;
  // Zero and negative settings count as unset and fall back to the defaults, each on its own, as
  // do the durations below.
  const int64_t bans = r.Bans < 1 ? 5 : r.Bans, machines = r.Machines < 1 ? 4 : r.Machines;
  const timeutil::Duration within =
      r.Within > timeutil::Duration(0) ? timeutil::Duration(r.Within) : 30 * kDay;
  const timeutil::Duration duration =
      r.Duration > timeutil::Duration(0) ? timeutil::Duration(r.Duration) : 30 * kDay;
  const timeutil::Duration again =
      r.Again > timeutil::Duration(0) ? timeutil::Duration(r.Again) : 365 * kDay;

  auto candidates =
      st.RecidivismCandidates(now.Add(-within), static_cast<int>(bans), static_cast<int>(machines));
  EXPECT_TRUE(candidates);
  auto agents = st.Agents();
  EXPECT_TRUE(agents);
  // What one machine sees of the others: for each source machine, the set of rules whose bans it
  // takes from there.
  struct view {
    std::string group;
    store::SharingMap from;
  };
  std::map<std::string, view> views;
  std::map<std::string, std::set<std::string>> receivers;
  for (const auto& a : *agents) {
    // Without a view a revoked machine is neither a receiver nor a target. Its name can still turn
    // up among the banners and is dropped when the view is looked up.
    if (a.Revoked) continue;
    view v{link.Declaration(a.Hostname)->Group, link.SharedWith(a.Hostname)};
    // The sharing map turned round, from a source to those who take something from it. It has to
    // be filled before the view is moved away below.
    for (const auto& [source, rules] : v.from) receivers[source].insert(a.Hostname);
    views[a.Hostname] = std::move(v);
  }
  std::vector<std::pair<std::string, int64_t>> order;
  std::map<std::string, std::vector<plainTarget>> targets;
  for (const auto& c : *candidates) {
    // Everyone who might be ordered for this value: the machines that banned it and those
    // receiving from them, so a machine that banned nothing itself is considered too.
    std::set<std::string> names;  // sorted
    int64_t total = 0;
    for (const auto& e : c.Bans) {
      names.insert(e.Agent);
      names.insert(receivers[e.Agent].begin(), receivers[e.Agent].end());
      // All bans of the value, whoever sees them. This total decides only the sequence of values,
      // not whether a machine is ordered.
      total += e.Bans;
    }
    for (const auto& name : names) {
      auto v = views.find(name);
      // Revoked machines and names that were never enrolled, such as gone1 in the random fleets,
      // end here.
      if (v == views.end()) continue;
      plainTarget t;
      t.agent = name;
      t.group = v->second.group;
      std::set<std::string> rules, counted;
      for (const auto& e : c.Bans) {
        // A machine sees its own bans whatever their rule; those of others only if it takes that
        // very rule from that source.
        bool seen = e.Agent == name;
        if (auto from = v->second.from.find(e.Agent); from != v->second.from.end()) {
          seen = seen || from->second.count(e.Rule) > 0;
        }
        if (!seen) continue;
        // One machine can have an entry per rule, so bans are added up while rules and machines go
        // into sets: 9 bans by sqli and 2 by ssh on one machine are 11 bans on 1 machine.
        t.bans += e.Bans;
        rules.insert(e.Rule);
        counted.insert(e.Agent);
      }
      t.machines = static_cast<int64_t>(counted.size());
      t.rules.assign(rules.begin(), rules.end());
      t.counted.assign(counted.begin(), counted.end());
      // Either threshold is enough. With the defaults, five bans on one machine qualify, and so do
      // four bans spread over four machines.
      if (t.bans >= bans || t.machines >= machines) targets[c.Value].push_back(std::move(t));
    }
    // A value for which no machine qualifies is left out here and so takes no place under the cap.
    if (!targets[c.Value].empty()) order.emplace_back(c.Value, total);
  }
  // Most banned first. The sort must be stable, because values with equal totals have to stay in
  // the sequence the store returned them.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  auto ledger = st.RecidivismLedger(now.Add(-again), now.Add(-within), now);
  EXPECT_TRUE(ledger);
  // A missing key gives the zero time, which stands for "not ordered before". It sorts before real
  // times, so the std::max below picks whichever order exists.
  auto timeAt = [](const std::map<std::string, Time>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? Time() : it->second;
  };
  int count = 0;
  for (const auto& [value, total] : order) {
    // The cap counts values that received an order, not values looked at. Those already covered
    // everywhere are passed over without using it up.
    if (count >= 200) break;
    std::vector<plainTarget> kept;
    for (plainTarget t : targets[value]) {
      bool covered = false;
      // Covered means an order in force for this very machine, or a fleet-wide one that doesn't
      // except it by name or through its group.
      for (const auto& o : ledger->Active[value]) {
        if (o.Agent == t.agent ||
            (o.Agent.empty() && !config::ExceptCovers(o.Except, t.agent, t.group)))
          covered = true;
      }
      if (covered) continue;
      // The empty agent in the key stands for the fleet, so an earlier fleet-wide order counts as
      // an earlier order of this machine; the later of the two is taken.
      Time last = std::max(timeAt(ledger->LastOrder, store::LedgerKey(value, t.agent)),
                           timeAt(ledger->LastOrder, store::LedgerKey(value, "")));
      Time lift;
      bool lifted = false;
      // The machine itself is added because a receiver that banned nothing isn't among its counted
      // ones. A name listed twice changes nothing, as only the latest lift matters.
      std::vector<std::string> whose = t.counted;
      whose.push_back(t.agent);
      for (const auto& m : whose) {
        auto it = ledger->LastLift.find(store::LedgerKey(value, m));
        if (it != ledger->LastLift.end() && (!lifted || it->second > lift)) {
          lift = it->second;
          lifted = true;
        }
      }
      // A lift holds the order back only if it is newer than the last order and younger than the
      // window. One exactly 30 days old no longer holds with the default window, nor does one from
      // 3 days ago if an order followed 2 days ago.
      if (lifted && lift > last && now.Sub(lift) < within) continue;
      // A machine ordered before gets the longer term. With the defaults, an order 40 days ago
      // leads to 365 days, one 400 days ago to 30 days again.
      t.duration = !last.IsZero() && now.Sub(last) < again ? again : duration;
      out.orders.push_back(
          t.agent + " " + value + " " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.duration).count()) +
          " " + reasonOf(t, within));
      kept.push_back(std::move(t));
    }
    // All targets were covered or held back: no audit line, and the count stays as it is.
    if (kept.empty()) continue;
    // A list searched in line rather than a map, because the clauses must appear in the sequence
    // in which their first machine came up; a map would sort them by reason.
    std::vector<std::pair<std::pair<std::string, timeutil::Duration>, std::vector<std::string>>>
        groups;
    for (const auto& t : kept) {
      std::pair<std::string, timeutil::Duration> key{reasonOf(t, within), t.duration};
      auto g =
          std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == key; });
      if (g == groups.end()) {
        groups.push_back({key, {t.agent}});
      } else {
        g->second.push_back(t.agent);
      }
    }
    std::string detail;
    for (const auto& [key, names] : groups) {
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
      // A clause reads "for 30d on a, b — recidivist: ...", and clauses are joined by "; ".
      // Machines share one only if both reason and duration agree.
      detail += (detail.empty() ? "" : "; ") + ("for " + agent::config::FormatDuration(key.second) +
                                                " on " + list + " — " + key.first);
    }
    out.audits.push_back(value + ": " + detail);
    ++count;
  }
  return out;
}

// ---- random fleets ----

const std::vector<std::vector<std::string>> kPackSets = {{"openssh"},
                                                         {"openssh", "web-essentials"},
                                                         {"postfix-dovecot", "web-essentials"},
                                                         {"mariadb", "bind"}};
// The first four entries double as the favourites drawn in RandomFleet, so their position matters.
// Bans by "manual" and by fleet copies are in the list because they must not count.
const std::vector<std::string> kRules = {
    "ssh",       "ssh-root",  "ssh-common-user", "wp-login",          "sqli",   "secret-probe",
    "mail-auth", "mail-spam", "database",        "dns-zone-transfer", "manual", "fleet:ssh"};
// The empty entry must stay first: it means no group, and the exceptions drawn below skip index 0.
// "webmail" begins with the letters of "web" but isn't a group under it.
const std::vector<std::string> kGroups = {"", "web", "web/eu", "web/eu/par", "webmail", "db"};

// The parameter is the seed of the random fleet.
class RecidivismOracle : public RecidivismFleet, public ::testing::WithParamInterface<int> {
 protected:
  // 30 machines in 4 pack sets, some not enforcing or offering, a few
  // revoked, and bans from two that were never enrolled; 300 values.
  void RandomFleet(std::mt19937& rng) {
    // All draws come from one generator, so adding, removing or moving a draw changes everything
    // drawn after it and thereby the fleet each seed stands for.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::map<std::string, std::string> decls;
    for (int i = 0; i < 30; ++i) {
      // Names run from m10 to m39. With two digits throughout, text order and numeric order agree.
      std::string host = "m" + std::to_string(10 + i);
      hosts_.push_back(host);
      std::string body = "packs: [";
      const auto& packs = kPackSets[static_cast<size_t>(i) % kPackSets.size()];
      for (size_t p = 0; p < packs.size(); ++p) body += (p ? ", " : "") + packs[p];
      body += "]\n";
      if (auto g = kGroups[pick(kGroups.size())]; !g.empty()) body += "group: " + g + "\n";
      const bool enforce = pick(5) != 0, offer = pick(7) != 0;
      if (!enforce || !offer) {
        // The comma is written only when both switches are off, giving "fleet: {enforce: false,
        // offer: false}"; with one of them off it stands alone.
        body += std::string("fleet: {") + (enforce ? "" : "enforce: false") +
                (enforce || offer ? "" : ", ") + (offer ? "" : "offer: false") + "}\n";
      }
      decls[host] = body;
    }
    Tree("recidivism: {bans: 3, machines: 3}\n", decls);
    Enrol(hosts_);
    Revoke(hosts_[pick(30)]);
    Revoke(hosts_[pick(30)]);
    // gone1 and gone2 appear only as sources of bans, which tests that names without a declaration
    // don't become targets.
    std::vector<std::string> banners = hosts_;
    banners.push_back("gone1");
    banners.push_back("gone2");
    for (int v = 0; v < 300; ++v) {
      const std::string value =
          "10.0." + std::to_string(v / 250) + "." + std::to_string(v % 250) + "/32";
      values_.push_back(value);
      // Between 4 and 19 bans a value. About four in five use the value's favourite rule, so that
      // enough machines sharing it reach the threshold of three.
      const int n = 4 + static_cast<int>(pick(16));
      const std::string favourite = kRules[pick(4)];
      for (int b = 0; b < n; ++b) {
        const std::string& rule = pick(5) == 0 ? kRules[pick(kRules.size())] : favourite;
        // About one ban in 15 lies 40 days back, outside the 30-day window. The others are less
        // than 29 days old and so still count in the second pass an hour later.
        const int64_t ago =
            pick(15) == 0 ? 40 * kDaySeconds : static_cast<int64_t>(pick(29 * kDaySeconds));
        Ban(banners[pick(banners.size())], value, rule, ago, pick(12) == 0 ? 0 : 1);
      }
    }
    // Orders in force of machines and of the fleet, ended and cancelled ones.
    for (int i = 0; i < 60; ++i) {
      const std::string& value = values_[pick(values_.size())];
      // One in five is fleet-wide. Of the others, kind 1 lasts an hour and has mostly run out,
      // kind 4 is cancelled, and the rest last 60 days, ended or not depending on their age of up
      // to 100 days.
      const int kind = static_cast<int>(pick(5));
      if (kind == 0) {
        std::vector<std::string> except;
        if (pick(2)) except.push_back(hosts_[pick(30)]);
        if (pick(2))
          except.push_back("group:" + std::string(kGroups[1 + pick(kGroups.size() - 1)]));
        // Less than 20 days old and given for 30 days or without end, so each of these is still in
        // force.
        Order("", value, pick(2) ? 0 : 30 * kDaySeconds, pick(2) ? "ops" : "recidivism",
              static_cast<int64_t>(pick(20 * kDaySeconds)), except);
      } else {
        uint64_t id =
            Order(hosts_[pick(30)], value, kind == 1 ? 3600 : 60 * kDaySeconds,
                  pick(2) ? "ops" : "recidivism", static_cast<int64_t>(pick(100 * kDaySeconds)));
        if (kind == 4) {
          ASSERT_TRUE(store_->CancelOrders({id}, now_));
        }
      }
    }
    // Lifts by operators and by the pass, recent and old.
    for (int i = 0; i < 60; ++i) {
      // Up to 45 days back, so that some lifts are older than the 30-day window and no longer hold
      // an order back.
      Lift(hosts_[pick(30)], values_[pick(values_.size())], pick(4) == 0 ? "recidivism" : "ops",
           static_cast<int64_t>(pick(45 * kDaySeconds)));
    }
  }

  std::vector<std::string> hosts_, values_;
};

TEST_P(RecidivismOracle, AgreesWithThePlainPass) {
  std::mt19937 rng(static_cast<uint32_t>(GetParam()));
  RandomFleet(rng);
  // The fleet is one where the cap of 200 addresses bites.
  auto plan = s_.recidivismPlan(recidivismSettings(link_->Fleet()->Controller.Recidivism), now_);
  ASSERT_TRUE(plan) << plan.error().message();
  // More than 200 values planned, or the comparison would not exercise the cap or leave values for
  // the second pass.
  ASSERT_GT(plan->size(), 200u);
  for (int pass = 0; pass < 2; ++pass) {
    // Worked out first, since the real pass changes the store that both read from.
    plainOutcome want = PlainPass(*store_, *link_, now_);
    RecidivismResult got = s_.Recidivism(now_);
    ASSERT_TRUE(got.err) << got.err.error().message();
    EXPECT_EQ(got.addresses, static_cast<int>(want.audits.size()));
    // Compared as sequences: the order of values by total and of machines by name has to agree
    // too, not just the set of orders.
    EXPECT_EQ(OrdersAt(now_), want.orders) << "pass " << pass;
    EXPECT_EQ(AuditAt(now_, "recidivism", "ban"), want.audits) << "pass " << pass;
    if (pass == 0) {
      // Two empty lists would agree as well and prove nothing.
      ASSERT_FALSE(want.orders.empty());
    }
    // The next pass an hour later sees these orders in force and the
    // values left over.
    now_ = now_.Add(timeutil::kHour);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RecidivismOracle, ::testing::Values(1, 2, 3, 4, 5));

// ---- settings ----

TEST(RecidivismSettings, Defaults) {
  // Zero and negative fields each fall back alone, so machines of -3 becomes 4 and a duration of
  // minus one day becomes 30 days. The last case shows that positive values pass through, even
  // when "again" is shorter than the duration.
  struct Case {
    config::Recidivism in;
    recidivismEffective want;
  } cases[] = {
      {{}, {5, 4, 30 * kDay, 30 * kDay, 365 * kDay}},
      {{false, 0, -3, timeutil::Duration(0), -kDay, timeutil::Duration(0)},
       {5, 4, 30 * kDay, 30 * kDay, 365 * kDay}},
      {{false, 2, 9, 3 * kDay, 90 * kDay, 2 * kDay}, {2, 9, 3 * kDay, 90 * kDay, 2 * kDay}},
  };
  for (const auto& c : cases) {
    auto got = recidivismSettings(c.in);
    EXPECT_EQ(got.bans, c.want.bans);
    EXPECT_EQ(got.machines, c.want.machines);
    EXPECT_EQ(got.within, c.want.within);
    EXPECT_EQ(got.duration, c.want.duration);
    EXPECT_EQ(got.again, c.want.again);
  }
}

TEST(RecidivismTexts, ReasonAndAudit) {
  recidivismSeen one{5, 1, {"ssh"}, {"a"}, ""};
  EXPECT_EQ(recidivismReason(one, 30 * kDay), "recidivist: 5 bans on 1 machine in 30d (ssh)");
  recidivismSeen two{7, 3, {"sqli", "ssh"}, {"a", "b", "c"}, ""};
  // 36 hours isn't a whole number of days and is therefore written in hours, unlike the 30d above.
  EXPECT_EQ(recidivismReason(two, 36 * timeutil::kHour),
            "recidivist: 7 bans on 3 machines in 36h (sqli,ssh)");
  auto a = std::make_shared<recidivismSeen>(one);
  a->reason = "A";
  auto b = std::make_shared<recidivismSeen>(two);
  b->reason = "B";
  // Machines are grouped by the text of the reason, not by the record they point to, so m3 has to
  // join the clause of m1 and m5.
  auto a2 = std::make_shared<recidivismSeen>(one);  // another record with the same text
  a2->reason = "A";
  std::vector<recidivismTarget> kept = {{"m1", "", a, 30 * kDay},
                                        {"m2", "", b, 30 * kDay},
                                        {"m3", "", a2, 30 * kDay},
                                        {"m4", "", a, 365 * kDay},
                                        {"m5", "", a, 30 * kDay}};
  // m4 has the same reason as m1 but a longer ban and gets its own clause. Clauses keep the
  // sequence of first appearance: m1's, m2's, m4's.
  EXPECT_EQ(recidivismAudit(kept),
            "for 30d on m1, m3, m5 — A; for 30d on m2 — B; for 365d on m4 — A");
}

// ---- the cases that decide ----

class RecidivismCases : public RecidivismFleet {};

TEST_F(RecidivismCases, OffOrWithoutConfigurationDoesNothing) {
  Tree("recidivism: {off: true}\n", {});
  Enrol({"a"});
  // Six bans are above the default threshold of five, so it is the setting alone that keeps the
  // order from being written.
  for (int i = 0; i < 6; ++i) Ban("a", "10.0.0.1/32", "ssh");
  auto r = s_.Recidivism(now_);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.addresses, 0);
  // Only the store is set. Without a link there is no configuration, which counts as nothing to do
  // rather than as an error.
  Server bare;
  bare.store = store_.get();
  r = bare.Recidivism(now_);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.addresses, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM orders"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'ban'"), 0);
}

// Each case: the declarations (packs openssh unless said), bans, and the
// orders the pass writes.
TEST_F(RecidivismCases, WhoIsOrdered) {
  // Packs decide which rules are shared. Machines that both have openssh exchange ssh bans, while
  // sqli bans need web-essentials on both sides.
  const std::string ssh = "packs: [openssh]\n";
  const std::string both = "packs: [openssh, web-essentials]\n";
  const std::string reason4 = "recidivist: 4 bans on 4 machines in 30d (ssh)";
  struct Case {
    std::string name;
    std::map<std::string, std::string> decls;
    std::vector<std::string> revoked;
    std::vector<std::tuple<std::string, std::string, int>> bans;  // agent, rule, how many
    std::vector<std::string> want;                                // "agent seconds reason"
  } cases[] = {
      {"five bans by one machine",
       {{"a", "packs: []\n"}},
       {},
       {{"a", "ssh", 5}},
       {"a 2592000 recidivist: 5 bans on 1 machine in 30d (ssh)"}},
      {"four machines sharing nothing",
       {{"a", "packs: []\n"}, {"b", "packs: []\n"}, {"c", "packs: []\n"}, {"d", "packs: []\n"}},
       {},
       {{"a", "ssh", 1}, {"b", "ssh", 1}, {"c", "ssh", 1}, {"d", "ssh", 1}},
       {}},
      {"a machine that banned nothing sees four",
       {{"a", ssh}, {"b", ssh}, {"c", ssh}, {"d", ssh}, {"r", ssh}},
       {},
       {{"a", "ssh", 1}, {"b", "ssh", 1}, {"c", "ssh", 1}, {"d", "ssh", 1}},
       // Each banner sees itself and the three others; r sees all four.
       {"a 2592000 " + reason4, "b 2592000 " + reason4, "c 2592000 " + reason4,
        "d 2592000 " + reason4, "r 2592000 " + reason4}},
      {"a receiver takes A's ssh rules, not its web ones",
       {{"a", both}, {"r", ssh}},
       {},
       {{"a", "sqli", 9}, {"a", "ssh", 2}},
       {"a 2592000 recidivist: 11 bans on 1 machine in 30d (sqli,ssh)"}},
      {"not enforcing: own bans only",
       {{"a", ssh}, {"b", ssh}, {"c", ssh}, {"d", ssh}, {"r", ssh + "fleet: {enforce: false}\n"}},
       {},
       {{"a", "ssh", 1}, {"b", "ssh", 1}, {"c", "ssh", 1}, {"d", "ssh", 1}},
       {"a 2592000 " + reason4, "b 2592000 " + reason4, "c 2592000 " + reason4,
        "d 2592000 " + reason4}},
      {"a revoked machine gets nothing",
       {{"a", ssh}, {"b", ssh}, {"c", ssh}, {"d", ssh}, {"r", ssh}},
       {"r"},
       {{"a", "ssh", 1}, {"b", "ssh", 1}, {"c", "ssh", 1}, {"d", "ssh", 1}},
       {"a 2592000 " + reason4, "b 2592000 " + reason4, "c 2592000 " + reason4,
        "d 2592000 " + reason4}},
      {"manual and fleet copies never count",
       {{"a", "packs: []\n"}},
       {},
       {{"a", "manual", 5}, {"a", "fleet:b/ssh", 5}, {"a", "ssh", 4}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, as the bans and orders of the last one would otherwise count
    // here.
    TearDown();
    SetUp();
    Tree("", c.decls);
    std::vector<std::string> hosts;
    for (const auto& [h, body] : c.decls) hosts.push_back(h);
    Enrol(hosts);
    for (const auto& r : c.revoked) Revoke(r);
    for (const auto& [agent, rule, n] : c.bans) {
      for (int i = 0; i < n; ++i) Ban(agent, "10.0.0.1/32", rule);
    }
    auto r = s_.Recidivism(now_);
    ASSERT_TRUE(r.err) << r.err.error().message();
    std::vector<std::string> got;
    for (const auto& o : OrdersAt(now_))
      got.push_back(o.substr(0, o.find(' ')) + o.substr(o.find(' ', o.find(' ') + 1)));
    EXPECT_EQ(got, c.want);
    // All cases ban a single value, so the result is one address however many machines are
    // ordered.
    EXPECT_EQ(r.addresses, c.want.empty() ? 0 : 1);
  }
}

// What stands and what was done holds the pass back, or lengthens the ban.
TEST_F(RecidivismCases, OrdersLiftsAndLengths) {
  // The nested group lets an exception for "web" cover these machines while one for "webmail" does
  // not.
  const std::string ssh = "packs: [openssh]\ngroup: web/eu\n";
  struct Case {
    std::string name;
    // Kept as a function because it must write into the store that SetUp creates for the case,
    // after the bans are in place.
    std::function<void()> before;
    int64_t want;  // the order's seconds; 0 for no order
  } cases[] = {
      {"nothing stands", [] {}, 30 * kDaySeconds},
      {"an order of the machine in force", [this] { Order("a", "10.0.0.1/32", 0, "ops", 60); }, 0},
      {"another machine's order", [this] { Order("b", "10.0.0.1/32", 0, "ops", 60); },
       30 * kDaySeconds},
      {"an order that ran out", [this] { Order("a", "10.0.0.1/32", 30, "ops", 60); },
       30 * kDaySeconds},
      {"a fleet-wide order", [this] { Order("", "10.0.0.1/32", 0, "ops", 60, {"b"}); }, 0},
      {"a fleet-wide order excepting it by name",
       [this] { Order("", "10.0.0.1/32", 0, "ops", 60, {"a"}); }, 30 * kDaySeconds},
      {"a fleet-wide order excepting a group above it",
       [this] { Order("", "10.0.0.1/32", 0, "ops", 60, {"group:web"}); }, 30 * kDaySeconds},
      {"a fleet-wide order excepting a group beside it",
       [this] { Order("", "10.0.0.1/32", 0, "ops", 60, {"group:webmail"}); }, 0},
      {"an operator's lift two days ago",
       [this] { Lift("a", "10.0.0.1/32", "ops", 2 * kDaySeconds); }, 0},
      {"an operator's lift on a counted machine",
       [this] { Lift("c", "10.0.0.1/32", "ops", 2 * kDaySeconds); }, 0},
      {"a lift on a machine not counted",
       [this] { Lift("x", "10.0.0.1/32", "ops", 2 * kDaySeconds); }, 30 * kDaySeconds},
      {"the pass's own lift", [this] { Lift("a", "10.0.0.1/32", "recidivism", 2 * kDaySeconds); },
       30 * kDaySeconds},
      {"a lift 30 days old", [this] { Lift("a", "10.0.0.1/32", "ops", 30 * kDaySeconds); },
       30 * kDaySeconds},
      {"a lift before the pass ordered again",
       [this] {
         // The order from 2 days ago is newer than the lift, so the lift no longer holds. It
         // lasted one day and has run out, so it doesn't cover the machine either, but as an
         // earlier order it brings the 365 days.
         Lift("a", "10.0.0.1/32", "ops", 3 * kDaySeconds);
         Order("a", "10.0.0.1/32", kDaySeconds, "recidivism", 2 * kDaySeconds);
       },
       365 * kDaySeconds},
      {"ordered 40 days ago, run out",
       [this] { Order("a", "10.0.0.1/32", 30 * kDaySeconds, "recidivism", 40 * kDaySeconds); },
       365 * kDaySeconds},
      {"ordered fleet-wide 40 days ago",
       [this] { Order("", "10.0.0.1/32", 30 * kDaySeconds, "recidivism", 40 * kDaySeconds); },
       365 * kDaySeconds},
      {"ordered 400 days ago",
       [this] { Order("a", "10.0.0.1/32", 30 * kDaySeconds, "recidivism", 400 * kDaySeconds); },
       30 * kDaySeconds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // a banned the value twice; c, d and e once each, all seen by a.
    Tree("", {{"a", ssh}, {"c", ssh}, {"d", ssh}, {"e", ssh}, {"x", "packs: []\n"}});
    Enrol({"a", "c", "d", "e", "x"});
    // Five bans on four machines, so "a" meets both default thresholds exactly. x shares nothing,
    // which is why a lift there has no effect.
    for (const char* m : {"a", "a", "c", "d", "e"}) Ban(m, "10.0.0.1/32", "ssh");
    c.before();
    ASSERT_TRUE(s_.Recidivism(now_).err);
    int64_t seconds = 0;
    // The other machines may be ordered as well; only the line of "a" is read. The search from
    // index 2 finds the space after the value, and stoll stops at the one after the seconds.
    for (const auto& o : OrdersAt(now_)) {
      if (o.starts_with("a ")) seconds = std::stoll(o.substr(o.find(' ', 2) + 1));
    }
    EXPECT_EQ(seconds, c.want);
  }
}

TEST_F(RecidivismCases, AtMost200AddressesAPassMostBannedFirst) {
  Tree("", {{"a", "packs: []\n"}});
  Enrol({"a"});
  // 250 values: value i banned 5 + i % 3 times; equal totals keep ascending
  // value order.
  for (int i = 0; i < 250; ++i) {
    char v[32];
    std::snprintf(v, sizeof v, "10.1.%d.%d/32", i / 200, i % 200);
    for (int b = 0; b < 5 + i % 3; ++b) Ban("a", v, "ssh");
  }
  auto first = s_.Recidivism(now_);
  ASSERT_TRUE(first.err);
  EXPECT_EQ(first.addresses, 200);
  auto audits = AuditAt(now_, "recidivism", "ban");
  ASSERT_EQ(audits.size(), 200u);
  // 83 values have 7 bans (i % 3 == 2) and 83 have 6, each run in
  // ascending text order; then 34 of the 84 with 5.
  EXPECT_TRUE(audits[0].starts_with("10.1.0.101/32: ")) << audits[0];
  EXPECT_TRUE(audits[82].starts_with("10.1.1.9/32: ")) << audits[82];
  EXPECT_NE(audits[83].find("6 bans"), std::string::npos) << audits[83];
  EXPECT_NE(audits[199].find("5 bans"), std::string::npos) << audits[199];
  for (size_t i = 1; i < audits.size(); ++i) {
    // The 12 skips "recidivist: ", so that stoi starts at the number of bans.
    auto bans = [](const std::string& a) {
      return std::stoi(a.substr(a.find("recidivist: ") + 12));
    };
    if (bans(audits[i]) == bans(audits[i - 1])) {
      EXPECT_LT(audits[i - 1].substr(0, audits[i - 1].find(':')),
                audits[i].substr(0, audits[i].find(':')))
          << "equal totals keep the store's order";
    }
  }
  now_ = now_.Add(timeutil::kHour);
  auto second = s_.Recidivism(now_);
  // The first 200 values are covered by their orders and don't use up the cap again, so the 50
  // left over are all reached.
  EXPECT_EQ(second.addresses, 50);
  EXPECT_EQ(Count("SELECT count(DISTINCT value) FROM orders WHERE by = 'recidivism'"), 250);
}

TEST_F(RecidivismCases, ClausesSharedAndTheWake) {
  const std::string ssh = "packs: [openssh]\n";
  Tree("", {{"a", ssh}, {"b", ssh}, {"c", ssh}, {"d", ssh}, {"r1", ssh}, {"r2", ssh}});
  Enrol({"a", "b", "c", "d", "r1", "r2"});
  for (const char* m : {"a", "b", "c", "d"}) Ban(m, "10.0.0.1/32", "ssh");
  // It ended 10 days ago, so it no longer covers r2 but still counts as an earlier order within
  // the last 365 days.
  Order("r2", "10.0.0.1/32", 30 * kDaySeconds, "recidivism",
        40 * kDaySeconds);  // run out: r2 gets 365d
  auto stream = link_->joinWakes("r1");
  // Taken before the pass, so that a wake raised while it runs isn't missed.
  auto signal = stream->Current();
  auto r = s_.Recidivism(now_);
  ASSERT_TRUE(r.err);
  const std::string reason = "recidivist: 4 bans on 4 machines in 30d (ssh)";
  // r1 and r2 banned nothing but see all four bans through their shared pack. All six have the
  // same reason, and only the longer ban sets r2 apart.
  EXPECT_EQ(AuditAt(now_, "recidivism", "ban"),
            std::vector<std::string>{"10.0.0.1/32: for 30d on a, b, c, d, r1 — " + reason +
                                     "; for 365d on r2 — " + reason});
  // The machines ordered are woken.
  EXPECT_TRUE(signal.WaitFor(std::chrono::seconds(10)));
  link_->leaveWakes("r1");
}

// A failing write ends the pass with the values completed before it.
TEST_F(RecidivismCases, AFailedWriteEndsThePass) {
  Tree("", {{"a", "packs: []\n"}});
  Enrol({"a"});
  for (const char* v : {"10.0.0.1/32", "10.0.0.2/32", "10.0.0.3/32"}) {
    // v[7] is the last digit of the address. With 7, 6 and 5 bans the values are handled in the
    // sequence .1, .2, .3, which puts the refused one in the middle.
    for (int b = 0; b < (v[7] == '1' ? 7 : v[7] == '2' ? 6 : 5); ++b) Ban("a", v, "ssh");
  }
  ASSERT_TRUE(store_->db().ExecScript(
      "CREATE TRIGGER no_two BEFORE INSERT ON orders WHEN NEW.value = '10.0.0.2/32' "
      "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END"));
  auto r = s_.Recidivism(now_);
  ASSERT_FALSE(r.err);
  EXPECT_NE(r.err.error().message().find("refused for the test"), std::string::npos);
  // The count is filled in even though the pass failed: .1 was completed, .2 was refused, and .3
  // was not ordered although its five bans qualify.
  EXPECT_EQ(r.addresses, 1);
  EXPECT_EQ(OrdersAt(now_).size(), 1u);
  // The refused value leaves no audit line behind, so orders and audit still match.
  EXPECT_EQ(AuditAt(now_, "recidivism", "ban").size(), 1u);
}

}  // namespace
}  // namespace mw::api
