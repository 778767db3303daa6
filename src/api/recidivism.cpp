// The repeat-offender pass: its settings, the plan of what each machine
// counts, the ledger of orders and lifts, and the walk that writes the
// orders. Machines that did not ban a value are counted once per pack-set
// map and enforce switch; their names are listed only for the values the
// walk reaches, so that the pass grows with values and classes, not with
// machines times candidates.
#include "api/recidivism.h"

#include <algorithm>
#include <limits>
#include <set>

#include "agent/config/scalars.h"
#include "api/server.h"
#include "base/format.h"
#include "config/except.h"
#include "config/fleet.h"
#include "log/log.h"
#include "text/text.h"
#include "transport/server.h"

namespace mw::api {

namespace {

// A fixed span of 24 hours, not a calendar day, so the default spans below do not shift with the
// clock or the month.
constexpr timeutil::Duration kDay = 24 * timeutil::kHour;

// Bounds only the upper end. Both values passed here come from recidivismSettings, which never
// returns less than 1 for them, so a huge setting becomes the largest int instead of wrapping
// negative.
int clampInt(int64_t v) {
  return static_cast<int>(std::min<int64_t>(v, std::numeric_limits<int>::max()));
}

}  // namespace

recidivismEffective recidivismSettings(const config::Recidivism& r) {
  recidivismEffective s;
  // Both thresholds end up at least 1, which the plan relies on: a machine that counts no bans at
  // all can then never reach one.
  s.bans = r.Bans < 1 ? 5 : r.Bans;
  s.machines = r.Machines < 1 ? 4 : r.Machines;
  auto pick = [](timeutil::Duration d, timeutil::Duration dflt) {
    return d > timeutil::Duration::zero() ? d : dflt;
  };
  s.within = pick(r.Within, 30 * kDay);
  s.duration = pick(r.Duration, 30 * kDay);
  s.again = pick(r.Again, 365 * kDay);
  return s;
}

// Reads seen.rules as they stand, so count must sort and deduplicate them first. Equal counts then
// give equal text, which recidivismAudit needs to group targets.
std::string recidivismReason(const recidivismSeen& seen, timeutil::Duration within) {
  return Sprintf("recidivist: %d bans on %d machine%s in %s (%s)", seen.bans, seen.machines,
                 seen.machines == 1 ? "" : "s", agent::config::FormatDuration(within),
                 text::Join(seen.rules, ","));
}

std::string recidivismAudit(const std::vector<recidivismTarget>& kept) {
  struct group {
    // Borrowed from the target's shared record, so kept must stay unchanged while the groups are
    // in use.
    const std::string* reason;
    timeutil::Duration duration;
    std::string names;
  };
  std::vector<group> groups;
  size_t last = 0;
  for (const recidivismTarget& t : kept) {
    // Compares the text, not the record's address: machines of different classes, or banning and
    // non-banning ones, hold separate records that may still read the same.
    auto same = [&](const group& g) { return g.duration == t.duration && *g.reason == t.reason(); };
    // Machines of one class come in runs: try the group of the one before.
    size_t at = groups.size();
    if (!groups.empty() && same(groups[last])) {
      at = last;
    } else {
      for (size_t i = 0; i < groups.size(); ++i) {
        if (same(groups[i])) {
          at = i;
          break;
        }
      }
    }
    if (at == groups.size()) {
      groups.push_back({&t.reason(), t.duration, std::string(t.agent)});
    } else {
      groups[at].names += ", ";
      groups[at].names += t.agent;
    }
    last = at;
  }
  std::string out;
  for (const group& g : groups) {
    if (!out.empty()) out += "; ";
    out +=
        "for " + agent::config::FormatDuration(g.duration) + " on " + g.names + " — " + *g.reason;
  }
  return out;
}

// ---- the plan ----

int64_t recidivismPlan::indexOf(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? -1 : static_cast<int64_t>(it->second);
}

// Null has two sources with one meaning for count: the class receives nothing at all, or it
// receives nothing from this origin. In both cases the origin's bans do not count.
const store::RuleSet* recidivismPlan::fromOf(const viewClass& c, int64_t idx,
                                             const std::string& origin) const {
  if (!c.from) return nullptr;
  if (idx >= 0) return c.byMachine[static_cast<size_t>(idx)];
  // An origin the machine table does not hold (enrolled after it was read).
  auto it = c.from->find(origin);
  return it == c.from->end() ? nullptr : &it->second;
}

// The viewer's own bans count whatever their rule; another machine's count only if the class
// receives that rule from it. Say A has 2 bans by rule x, and B has 3 by x and 4 by y, with only x
// received from B: A counts 2 + 3 = 5 bans on 2 machines, while a non-banning machine of the class
// that also receives x from A counts the same 5. Each entry is tested once, so a viewer that is
// also an origin is not counted twice.
recidivismSeen recidivismPlan::count(const std::vector<store::RuleBans>& bans,
                                     const std::vector<int64_t>& idx, uint32_t cls, int64_t viewer,
                                     bool full) const {
  recidivismSeen out;
  const viewClass& c = classes_[cls];
  const std::string* lastAgent = nullptr;
  for (size_t i = 0; i < bans.size(); ++i) {
    const store::RuleBans& b = bans[i];
    bool counted = viewer >= 0 && idx[i] == viewer;
    if (!counted) {
      const store::RuleSet* rules = fromOf(c, idx[i], b.Agent);
      counted = rules != nullptr && rules->find(b.Rule) != rules->end();
    }
    if (!counted) continue;
    // One entry can stand for several bans, so its number is added, while machines goes up only
    // when the agent changes.
    out.bans += b.Bans;
    // A value's bans come by machine, then rule.
    if (lastAgent == nullptr || *lastAgent != b.Agent) {
      ++out.machines;
      lastAgent = &b.Agent;
      if (full) out.counted.push_back(b.Agent);
    }
    if (full) out.rules.push_back(b.Rule);
  }
  // The threshold checks in Build need the two numbers alone. The lists and the text are left
  // empty there and made only for targets, where the reason comes last because it reads the sorted
  // rules.
  if (full) {
    std::sort(out.rules.begin(), out.rules.end());
    out.rules.erase(std::unique(out.rules.begin(), out.rules.end()), out.rules.end());
    std::sort(out.counted.begin(), out.counted.end());
    out.counted.erase(std::unique(out.counted.begin(), out.counted.end()), out.counted.end());
    out.reason = recidivismReason(out, s_.within);
  }
  return out;
}

// Works in three steps: sort the machines into classes, test each candidate against the thresholds
// for its banning machines and for the rest of each class, then order the values that have a
// target. Only who qualifies is stored; targets counts again in full on request.
Result<recidivismPlan> recidivismPlan::Build(const recidivismEffective& s,
                                             std::vector<store::RecidivistBans> candidates,
                                             const std::vector<store::Agent>& agents,
                                             const recidivismViews& view) {
  recidivismPlan p;
  // Set before any counting, since reaches and count read the settings from the plan.
  p.s_ = s;
  p.candidates_ = std::move(candidates);

  // Every machine with a view, in the store's name order, and its class.
  std::map<const store::SharingMap*, uint32_t> classOf;
  for (const store::Agent& a : agents) {
    if (a.Revoked) continue;
    auto v = view(a.Hostname);
    if (!v) return std::unexpected(v.error());
    // The map's address is the class key, so two machines share a class only when their views
    // return the very same object, not merely equal contents. The class keeps a shared pointer to
    // it, so the address cannot be reused by another map during the loop. All machines that
    // receive nothing share the null key.
    auto [it, fresh] = classOf.try_emplace(v->from.get(), static_cast<uint32_t>(p.classes_.size()));
    if (fresh) p.classes_.push_back({v->from, {}, {}});
    p.classes_[it->second].members.push_back(static_cast<uint32_t>(p.machines_.size()));
    p.machines_.push_back({a.Hostname, std::move(v->group), it->second});
  }
  // The keys are views of the names in machines_, so this waits until that table has stopped
  // growing: a reallocation would move short names and leave their keys dangling.
  p.byName_.reserve(p.machines_.size());
  for (size_t i = 0; i < p.machines_.size(); ++i)
    p.byName_.emplace(p.machines_[i].name, static_cast<uint32_t>(i));
  // Resolves origin names to machine indexes once per class, so that count needs no name lookup
  // per ban. The pointers lead into the map that the class's own from keeps alive.
  for (viewClass& c : p.classes_) {
    if (!c.from) continue;
    c.byMachine.assign(p.machines_.size(), nullptr);
    for (const auto& [origin, rules] : *c.from) {
      if (int64_t i = p.indexOf(origin); i >= 0) c.byMachine[static_cast<size_t>(i)] = &rules;
    }
  }

  std::vector<int64_t> idx;
  std::vector<uint32_t> bannersIn(p.classes_.size());
  for (size_t ci = 0; ci < p.candidates_.size(); ++ci) {
    const std::vector<store::RuleBans>& bans = p.candidates_[ci].Bans;
    planned v;
    v.cand = static_cast<uint32_t>(ci);
    // The buffer is reused between candidates. Every slot is overwritten below, so nothing of the
    // previous value remains.
    idx.resize(bans.size());
    std::fill(bannersIn.begin(), bannersIn.end(), 0);
    for (size_t i = 0; i < bans.size(); ++i) {
      v.total += bans[i].Bans;
      idx[i] = p.indexOf(bans[i].Agent);
      // Each banning machine once: its bans come together.
      if (idx[i] < 0 || (i > 0 && idx[i - 1] == idx[i])) continue;
      const machine& m = p.machines_[static_cast<size_t>(idx[i])];
      // Counts the banning machines of each class. In a class of 3 with 2 banners, one member is
      // left for the class count below; with 3 banners none is, and the class is skipped.
      ++bannersIn[m.cls];
    }
    for (size_t i = 0; i < bans.size(); ++i) {
      if (idx[i] < 0 || (i > 0 && idx[i - 1] == idx[i])) continue;
      const uint32_t cls = p.machines_[static_cast<size_t>(idx[i])].cls;
      if (p.reaches(p.count(bans, idx, cls, idx[i], false)))
        v.own.push_back({static_cast<uint32_t>(idx[i])});
    }
    // Viewer -1 stands for all members that did not ban: with no bans of their own they count
    // alike, so one count serves the whole class.
    for (uint32_t k = 0; k < p.classes_.size(); ++k) {
      // A class none of whose machines is left once its banners are out,
      // or that receives nothing, has no target of its own.
      if (!p.classes_[k].from || p.classes_[k].members.size() <= bannersIn[k]) continue;
      if (p.reaches(p.count(bans, idx, k, -1, false))) v.classes.push_back({k});
    }
    if (!v.own.empty() || !v.classes.empty()) p.values_.push_back(std::move(v));
  }

  p.order_.resize(p.values_.size());
  for (size_t i = 0; i < p.order_.size(); ++i) p.order_[i] = static_cast<uint32_t>(i);
  // Sorts positions, not the records. Totals 5, 9, 9 give the order 1, 2, 0: the stable sort
  // leaves ties in candidate order, so the same input gives the same walk.
  std::stable_sort(p.order_.begin(), p.order_.end(),
                   [&](uint32_t a, uint32_t b) { return p.values_[a].total > p.values_[b].total; });
  // The keys are views into candidates_, which must not change from here on. Moving the plan hands
  // over the vector's storage, so the views stay valid.
  p.byValue_.reserve(p.order_.size());
  for (size_t i = 0; i < p.order_.size(); ++i) {
    p.byValue_.emplace(p.candidates_[p.values_[p.order_[i]].cand].Value, static_cast<uint32_t>(i));
  }
  return p;
}

const std::string& recidivismPlan::value(size_t i) const {
  return candidates_[values_[order_[i]].cand].Value;
}

int64_t recidivismPlan::total(size_t i) const { return values_[order_[i]].total; }

std::optional<size_t> recidivismPlan::find(std::string_view value) const {
  auto it = byValue_.find(value);
  if (it == byValue_.end()) return std::nullopt;
  return it->second;
}

// Repeats the index lookup of Build, which keeps none per value, then merges the two kinds of
// target: banning machines with a record each, and class members that share one.
std::vector<recidivismTarget> recidivismPlan::targets(size_t i) const {
  const planned& v = values_[order_[i]];
  const std::vector<store::RuleBans>& bans = candidates_[v.cand].Bans;
  std::vector<int64_t> idx(bans.size());
  std::vector<uint32_t> banners;
  for (size_t b = 0; b < bans.size(); ++b) {
    idx[b] = indexOf(bans[b].Agent);
    if (idx[b] >= 0) banners.push_back(static_cast<uint32_t>(idx[b]));
  }
  // Sorted for the binary search below. A machine that banned by several rules appears several
  // times here, which does not disturb the search.
  std::sort(banners.begin(), banners.end());
  std::vector<std::pair<uint32_t, std::shared_ptr<const recidivismSeen>>> named;
  for (const reach& r : v.own) {
    auto seen =
        std::make_shared<const recidivismSeen>(count(bans, idx, machines_[r.who].cls, r.who, true));
    named.emplace_back(r.who, std::move(seen));
  }
  for (const reach& r : v.classes) {
    auto seen = std::make_shared<const recidivismSeen>(count(bans, idx, r.who, -1, true));
    // Banners are left out because they have their own entry: a banner counts all that its class
    // counts plus its own bans, so if the class qualifies it does too. That also means no machine
    // is named twice.
    for (uint32_t m : classes_[r.who].members) {
      if (!std::binary_search(banners.begin(), banners.end(), m)) named.emplace_back(m, seen);
    }
  }
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<recidivismTarget> out;
  out.reserve(named.size());
  for (auto& [m, seen] : named)
    out.push_back({machines_[m].name, machines_[m].group, std::move(seen), {}});
  return out;
}

// ---- the ledger ----

recidivismLedger recidivismLedger::From(store::RecidivismBook book) {
  recidivismLedger l;
  // An order without an agent is fleet-wide. Machine orders are kept by name for searching,
  // fleet-wide ones with their exceptions, to be tested one by one.
  for (auto& o : book.Active) {
    auto& b = l.byValue_[o.Value];
    if (o.Agent.empty()) {
      b.fleet.emplace_back(o.ID, std::move(o.Except));
    } else {
      b.own.emplace_back(std::move(o.Agent), o.ID);
    }
  }
  for (auto& x : book.LastOrder) l.byValue_[x.Value].orders.emplace_back(std::move(x.Agent), x.At);
  for (auto& x : book.LastLift) l.byValue_[x.Value].lifts.emplace_back(std::move(x.Agent), x.At);
  // covers and at use binary search, so these lists must be sorted before the ledger is handed
  // out. The fleet list is scanned in full and needs no order.
  for (auto& [value, b] : l.byValue_) {
    std::sort(b.own.begin(), b.own.end());
    std::sort(b.orders.begin(), b.orders.end());
    std::sort(b.lifts.begin(), b.lifts.end());
  }
  return l;
}

const recidivismLedger::book* recidivismLedger::bookOf(std::string_view value) const {
  auto it = byValue_.find(value);
  return it == byValue_.end() ? nullptr : &it->second;
}

std::optional<int64_t> recidivismLedger::at(const latest& l, std::string_view machine) {
  auto it = std::lower_bound(
      l.begin(), l.end(), machine,
      [](const std::pair<std::string, int64_t>& e, std::string_view m) { return e.first < m; });
  if (it == l.end() || it->first != machine) return std::nullopt;
  return it->second;
}

bool recidivismLedger::covers(std::string_view value, std::string_view machine,
                              std::string_view group, uint64_t skip) const {
  const book* b = bookOf(value);
  if (b == nullptr) return false;
  // Finds the first order of this machine; the loop then goes through all with the same name,
  // since a machine may have several and only one of them may be the skipped one.
  auto it = std::lower_bound(
      b->own.begin(), b->own.end(), machine,
      [](const std::pair<std::string, uint64_t>& e, std::string_view m) { return e.first < m; });
  for (; it != b->own.end() && it->first == machine; ++it) {
    if (it->second != skip) return true;
  }
  for (const auto& [id, except] : b->fleet) {
    if (id != skip && !config::ExceptCovers(except, machine, group)) return true;
  }
  return false;
}

timeutil::Time recidivismLedger::lastOrder(std::string_view value, std::string_view machine) const {
  const book* b = bookOf(value);
  if (b == nullptr) return {};
  auto mine = at(b->orders, machine), fleet = at(b->orders, "");
  if (!mine && !fleet) return {};
  // At least one of the two exists here, so 0 only stands in for the missing one. With 1000 for
  // the machine and 1500 for the fleet, the result is 1500.
  return timeutil::Time::Unix(std::max(mine.value_or(0), fleet.value_or(0))).UTC();
}

// Needs a target whose record was counted in full, as targets makes them; otherwise the counted
// list is empty and only the machine's own lift is found.
std::optional<timeutil::Time> recidivismLedger::liftOf(std::string_view value,
                                                       const recidivismTarget& t) const {
  const book* b = bookOf(value);
  if (b == nullptr || b->lifts.empty()) return std::nullopt;
  std::optional<int64_t> best = at(b->lifts, t.agent);
  for (const std::string& m : t.seen->counted) {
    if (auto x = at(b->lifts, m); x && (!best || *x > *best)) best = x;
  }
  if (!best) return std::nullopt;
  return timeutil::Time::Unix(*best).UTC();
}

// ---- the pass ----

Result<api::recidivismPlan> Server::recidivismPlan(const recidivismEffective& s,
                                                   const timeutil::Time& now,
                                                   const std::vector<store::Agent>* enrolled) {
  auto candidates =
      store->RecidivismCandidates(now.Add(-s.within), clampInt(s.bans), clampInt(s.machines));
  if (!candidates) return std::unexpected(candidates.error());
  // Owns the list when the caller passed none, and has to outlive the Build call that reads it
  // through the pointer.
  std::vector<store::Agent> read;
  if (enrolled == nullptr) {
    auto a = store->Agents();
    if (!a) return std::unexpected(a.error());
    read = std::move(*a);
    enrolled = &read;
  }
  // One snapshot for every machine's view.
  std::shared_ptr<const config::Fleet> f = liveFleet();
  const timeutil::Time linkNow = agents != nullptr ? agents->now() : now;
  // Three cases give a view without a map: no configuration, no agent server, or a machine that
  // does not enforce. Such a machine can still qualify, but by its own bans alone.
  recidivismViews view = [&](const std::string& host) -> Result<recidivismView> {
    recidivismView v;
    if (!f) return v;
    auto decl = transport::Server::declarationIn(f, host);
    v.group = decl->Group;
    if (agents == nullptr || !decl->Fleet.Enforces()) return v;
    auto pack = agents->packSharingFor(f, host, linkNow);
    if (!pack) return std::unexpected(pack.error());
    // Points at the origins inside the pack but shares ownership of the whole pack. Machines given
    // the same pack thus get the same address, which is what Build groups them by.
    v.from = std::shared_ptr<const store::SharingMap>(*pack, &(*pack)->origins);
    return v;
  };
  return api::recidivismPlan::Build(s, std::move(*candidates), *enrolled, view);
}

Result<recidivismLedger> Server::ledger(const recidivismEffective& s, const timeutil::Time& now) {
  // The bounds are the same spans the walk tests against: again for the pass's earlier orders,
  // within for lifts.
  auto book = store->RecidivismBook(now.Add(-s.again), now.Add(-s.within), now);
  if (!book) return std::unexpected(book.error());
  return recidivismLedger::From(std::move(*book));
}

RecidivismResult Server::recidivismWalk(const api::recidivismPlan& plan,
                                        const recidivismLedger& book, const recidivismEffective& s,
                                        const timeutil::Time& now, const recidivismSink& sink) {
  constexpr size_t kBatch = 500;
  RecidivismResult out;
  // Holds views of names in the plan, not in the target lists, so they stay valid after each
  // value's targets are gone.
  std::set<std::string_view> ordered;
  std::vector<store::Order> batch;
  std::vector<recidivismTarget> kept;
  for (size_t i = 0; i < plan.size(); ++i) {
    // Only values that got an order count towards the limit. Those whose targets are all covered
    // or held back by a lift are passed over for free, so they cannot block the ones behind them.
    if (out.addresses >= kRecidivismValues) break;
    const std::string& value = plan.value(i);
    kept.clear();
    batch.clear();
    auto flush = [&]() -> bool {
      if (batch.empty()) return true;
      auto w = sink.orders(batch, now);
      batch.clear();
      // A Status tests false when it holds an error, so this is the failure branch; it ends the
      // whole walk.
      if (!w.err) {
        out.err = std::move(w.err);
        return false;
      }
      return true;
    };
    for (recidivismTarget& t : plan.targets(i)) {
      if (book.covers(value, t.agent, t.group, 0)) continue;
      const timeutil::Time last = book.lastOrder(value, t.agent);
      // A lift holds the pass back only if it is newer than the last order and younger than
      // within. With an order on day 0, a lift on day 10 and 30 days within, no new order comes
      // before day 40.
      if (auto lift = book.liftOf(value, t); lift && *lift > last && now.Sub(*lift) < s.within)
        continue;
      // With the defaults, a value last ordered 40 days ago gets 365 days, and one never ordered,
      // or not for a year, gets 30.
      t.duration = !last.IsZero() && now.Sub(last) < s.again ? s.again : s.duration;
      store::Order o;
      o.Agent = std::string(t.agent);
      o.Value = value;
      o.Seconds = std::chrono::duration_cast<std::chrono::seconds>(t.duration).count();
      o.By = std::string(kRecidivismBy);
      o.Reason = t.reason();
      batch.push_back(std::move(o));
      // Moved last, since the order above still reads the target's name, length and reason.
      kept.push_back(std::move(t));
      if (batch.size() == kBatch && !flush()) return out;
    }
    // Writes the remainder below a full batch, so that the audit entry is made only once all
    // orders of the value are stored.
    if (!flush()) return out;
    if (kept.empty()) continue;
    sink.audit(now, value, recidivismAudit(kept));
    for (const recidivismTarget& t : kept) ordered.insert(t.agent);
    ++out.addresses;
  }
  if (out.addresses > 0) {
    std::vector<std::string> hosts(ordered.begin(), ordered.end());
    wakeAgents(&hosts);
  }
  return out;
}

// A missing configuration or a switched-off pass returns no addresses and no error, like a pass
// with nothing to do. The plan and the ledger are both read before the first order is written, so
// a failure in either leaves the store without new orders.
RecidivismResult Server::recidivismPass(const timeutil::Time& now, const recidivismSink& sink) {
  RecidivismResult out;
  auto f = liveFleet();
  if (!f || f->Controller.Recidivism.Off) return out;
  const recidivismEffective s = recidivismSettings(f->Controller.Recidivism);
  auto plan = recidivismPlan(s, now);
  if (!plan) {
    out.err = std::unexpected(plan.error());
    return out;
  }
  auto book = ledger(s, now);
  if (!book) {
    out.err = std::unexpected(book.error());
    return out;
  }
  return recidivismWalk(*plan, *book, s, now, sink);
}

RecidivismResult Server::Recidivism(const timeutil::Time& now) {
  recidivismSink sink;
  sink.orders = [this](const std::vector<store::Order>& orders, const timeutil::Time& at) {
    return store->AddOrders(orders, at);
  };
  // The result of the audit write is dropped, so a failed entry does not stop the pass; only a
  // failed order write does.
  sink.audit = [this](const timeutil::Time& at, const std::string& value,
                      const std::string& detail) {
    (void)store->Audit(at, kRecidivismBy, "ban", value, detail);
  };
  return recidivismPass(now, sink);
}

}  // namespace mw::api
