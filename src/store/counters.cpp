// The in-force counters: rebuild and sweep of active_addr and daily, the
// memoised count of addresses banned, bans in force per machine, the fleet's
// minute samples and the per-day reads.
#include <algorithm>
#include <optional>
#include <vector>

#include "base/format.h"
#include "json/writer.h"
#include "store/store.h"

namespace mw::store {
namespace {

// A sanction counts when it is active, enforced and no list's block.
constexpr std::string_view kCounting =
    "state = 'active' AND enforced = 1 AND (rule != 'manual' OR NOT EXISTS "
    "(SELECT 1 FROM list_orders lo WHERE lo.value = sanctions.value))";
// The list clause of kCounting by itself. The daily rebuild uses it without the state test, so a
// sanction since lifted or expired still counts on the day it began.
constexpr std::string_view kNoListBlock =
    "(rule != 'manual' OR NOT EXISTS (SELECT 1 FROM list_orders lo WHERE lo.value = "
    "sanctions.value))";

// Seconds in a UTC day. The SQL that fills daily divides start_at by the same number, so the day
// numbers computed here and the stored ones are comparable.
constexpr int64_t kDay = 86400;
// Applied by SampleFleet in the first minute of an hour, so a sample can outlive this age until
// such a call comes.
constexpr int64_t kSampleKeep = 400 * kDay;

// Rounds towards negative infinity where C++ division rounds towards zero: FloorDiv(-1, 60) is -1,
// not 0, so times before 1970 still land in the minute or day that holds them. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The daily kinds as the triggers count them: key, label, extra condition.
struct DailyKind {
  // SQL fragments pasted into the rebuild's statement, so they must stay constants. key is also
  // the GROUP BY expression, hence label has to be a literal or an aggregate.
  std::string_view kind, key, label, cond;
};
// The agent kind takes in the fleet: rules that the other four leave out. A change here reaches
// stores already marked only if the counters_v value in RebuildCounters, both tested and written
// there, changes too.
constexpr DailyKind kDailyKinds[] = {
    {"country", "country", "''", "country <> '' AND rule NOT LIKE 'fleet:%'"},
    {"asn", "CAST(asn AS TEXT)", "MAX(as_name)", "asn <> 0 AND rule NOT LIKE 'fleet:%'"},
    {"rule", "rule", "''", "rule NOT LIKE 'fleet:%'"},
    {"agent", "agent", "''", "1"},
    {"city", "city", "MAX(country)", "city <> '' AND rule NOT LIKE 'fleet:%'"},
};

}  // namespace

void DailyRow::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("key", Key);
  w.FieldOmitEmpty("label", Label);
  w.Field("n", N);
  w.Field("days", Days);
  w.EndObject();
}

void BrowseRow::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("key", Key);
  w.FieldOmitEmpty("label", Label);
  w.Field("n", N);
  w.Field("first", First);
  w.Field("last", Last);
  w.Field("days", Days);
  w.EndObject();
}

namespace {

// Sanctions one step of the rebuild reads: each step is a write transaction
// of its own, so syncs, and a stop, get their turn between steps.
constexpr int64_t kRebuildStep = 20000;

}  // namespace

// Works in two stages: active_addr is redone on each call, daily only when meta does not hold the
// present counters_v. A step below 1 means the default, and an empty stop means no interruption.
// Cancelling returns kCanceled and keeps the steps already committed; a later call starts again
// from the first value.
Status Store::RebuildCounters(const timeutil::Time& now, const std::function<bool()>& stop, int64_t step) {
  if (step < 1) step = kRebuildStep;
  auto stopped = [&] { return stop && stop(); };
  // Read once, so the ranges share one cut-off however long the rebuild takes.
  const int64_t t = now.Unix();
  // active_addr, one range of values at a time: a step replaces the rows of
  // its values whole, and the triggers keep them from then on.
  std::optional<std::string> from;
  for (;;) {
    // Asked before a transaction is opened, so a stop does not cut a step in half.
    if (stopped()) return Fail(Error(kCanceled));
    std::optional<std::string> to;
    {
      std::string v;
      // Finds the step-th remaining row and takes its value as the upper bound. Rows sharing that
      // value all go into this range, so it may hold more than step rows: with step 2 and values
      // a, a, a, b, the first range is everything up to a, the second starts after a and holds b.
      auto s = from ? db_->QueryRow("SELECT value FROM sanctions WHERE value > ? ORDER BY value LIMIT 1 OFFSET ?",
                                    {*from, step - 1}, v)
                    : db_->QueryRow("SELECT value FROM sanctions ORDER BY value LIMIT 1 OFFSET ?", {step - 1}, v);
      if (s) {
        to = std::move(v);
      } else if (!s.error().Is(sql::kNoRows)) {
        // No row just means that fewer than step rows remain. to then stays empty and this becomes
        // the last range; other errors end the rebuild.
        return Fail(Errorf("active_addr: %w", s.error()));
      }
    }
    // The placeholders stand in the order lower bound, upper bound, and bounds is filled in that
    // order. The last range has no upper bound, so it also clears counters whose value sorts after
    // every sanction.
    std::string range = std::string(from ? "value > ?" : "1") + (to ? " AND value <= ?" : "");
    std::vector<sql::Arg> bounds;
    if (from) bounds.emplace_back(*from);
    if (to) bounds.emplace_back(*to);
    // The time goes first because end_at > ? precedes the range in the INSERT.
    std::vector<sql::Arg> with_now{t};
    with_now.insert(with_now.end(), bounds.begin(), bounds.end());
    // Delete and recount share one transaction, so readers do not see the range empty. A sanction
    // stored since the bound was read is picked up by the recount if its value falls in the range.
    auto tx = beginWrite();
    if (!tx) return Fail(std::move(tx.error()));
    if (auto w = tx->Exec("DELETE FROM active_addr WHERE " + range, bounds); !w) return Fail(std::move(w.error()));
    if (auto w = tx->Exec("INSERT INTO active_addr (value, n, max_end) "
                          "SELECT value, COUNT(*), MAX(end_at) FROM sanctions WHERE " +
                              std::string(kCounting) + " AND end_at > ? AND " + range + " GROUP BY value",
                          with_now);
        !w) {
      return Fail(Errorf("active_addr: %w", w.error()));
    }
    if (auto c = tx->Commit(); !c) return c;
    if (!to) break;
    from = std::move(to);
  }
  std::string version;
  // A missing or unreadable version counts as outdated and leads to a full rebuild of daily.
  if (!db_->QueryRow("SELECT value FROM meta WHERE key = 'counters_v'", {}, version)) version.clear();
  if (version != "2") {
    // daily under the present counting rule, one range of sanctions at a
    // time; those stored meanwhile are counted by the triggers.
    int64_t top = 0;
    {
      // Emptying daily and reading the highest id must be one transaction: ids up to top are
      // counted below and later ones by the triggers. Split apart, a sanction stored in between
      // could be counted twice.
      auto tx = beginWrite();
      if (!tx) return Fail(std::move(tx.error()));
      if (auto w = tx->Exec("DELETE FROM daily"); !w) return Fail(std::move(w.error()));
      if (auto s = tx->QueryRow("SELECT coalesce(max(id), 0) FROM sanctions", {}, top); !s) {
        return Fail(Errorf("daily: %w", s.error()));
      }
      if (auto c = tx->Commit(); !c) return c;
    }
    // Ranges exclude lo and include the upper end: with step 7 and top 20 they are 1 to 7, 8 to 14
    // and 15 to 20.
    for (int64_t lo = 0; lo < top; lo += step) {
      if (stopped()) return Fail(Error(kCanceled));
      auto tx = beginWrite();
      if (!tx) return Fail(std::move(tx.error()));
      for (const DailyKind& k : kDailyKinds) {
        // One day and key can turn up in several id ranges, or already have a row from the
        // triggers, so a conflict adds to n instead of replacing it. max() on the label lets a
        // filled one win over an empty one. The conditions hold a percent sign and are therefore
        // passed as arguments, not written into the format.
        std::string q = Sprintf(
            "INSERT INTO daily (day, kind, key, label, n) "
            "SELECT start_at / 86400, '%s', %s, %s, COUNT(*) FROM sanctions "
            "WHERE id > ? AND id <= ? AND enforced = 1 AND %s AND %s GROUP BY start_at / 86400, %s "
            "ON CONFLICT (day, kind, key) DO UPDATE SET n = n + excluded.n, label = max(label, excluded.label)",
            k.kind, k.key, k.label, kNoListBlock, k.cond, k.key);
        if (auto w = tx->Exec(q, {lo, std::min(top, lo + step)}); !w) return Fail(Errorf("daily: %w", w.error()));
      }
      if (auto c = tx->Commit(); !c) return c;
    }
    // Written after the last range, so a stop or failure before this point leaves the old version
    // and the next call starts daily afresh.
    if (auto w = db_->Exec(
            "INSERT INTO meta (key, value) VALUES ('counters_v', '2') "
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
        !w) {
      return Fail(std::move(w.error()));
    }
  }
  noteCountersRebuilt();
  // A zero time voids the memo, so the next ActiveAddresses counts the rebuilt table.
  std::lock_guard lock(cnt_.mu);
  cnt_.bannedAt = timeutil::Time();
  return {};
}

// Removes exactly the rows that ActiveAddresses already ignores at the same now, so sweeping frees
// space without changing that count. An end equal to now is over.
Status Store::SweepCounters(const timeutil::Time& now) {
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  if (auto w = tx->Exec("DELETE FROM active_addr WHERE max_end <= ?", {now.Unix()}); !w) {
    return Fail(std::move(w.error()));
  }
  return tx->Commit();
}

// Rows past their end but not yet swept are left out by the max_end test. A failed query leaves
// the memo as it was.
Result<int64_t> Store::ActiveAddresses(const timeutil::Time& now) {
  // Held across the count: concurrent callers wait for one query.
  std::lock_guard lock(cnt_.mu);
  // A now earlier than the memo gives a negative difference and is answered from it as well. With
  // a memo from 2000, 2014 reuses it and 2015 counts again.
  if (!cnt_.bannedAt.IsZero() && now.Sub(cnt_.bannedAt) < 15 * timeutil::kSecond) {
    return cnt_.banned;
  }
  int64_t n = 0;
  if (auto s = db_->QueryRow("SELECT COUNT(*) FROM active_addr WHERE max_end > ?", {now.Unix()}, n);
      !s) {
    return Fail(std::move(s.error()));
  }
  cnt_.banned = n;
  cnt_.bannedAt = now;
  return n;
}

// Replaces the host's previous figure. Once the memo has an entry, ActiveCount answers from it and
// no longer counts the sanctions table.
void Store::NoteAgentActive(std::string_view host, int64_t n) {
  std::lock_guard lock(cnt_.mu);
  cnt_.perAgent[std::string(host)] = n;
}

// Takes the reported figures less the list orders, or, with no report and no stored sample, counts
// the sanctions themselves. The memo keeps the raw figures, since the subtraction works on a copy.
Result<std::map<std::string, int64_t>> Store::ActiveCount(const timeutil::Time& now) {
  std::map<std::string, int64_t> counts;
  {
    std::lock_guard lock(cnt_.mu);
    // An empty memo is seeded from the latest stored samples (again, when an
    // earlier seed found none).
    if (cnt_.perAgent.empty()) {
      if (auto rows = db_->Query(
              "SELECT agent, active FROM agent_samples a "
              "WHERE at = (SELECT MAX(at) FROM agent_samples b WHERE b.agent = a.agent)")) {
        (void)rows->Each([&](sql::Rows& r) { cnt_.perAgent[r.Text(0)] = r.Int(1); });
      }
    }
    // Copied so that the list_orders query runs without the lock.
    counts = cnt_.perAgent;
  }
  if (!counts.empty()) {
    std::map<std::string, int64_t> orders;
    auto rows = db_->Query("SELECT agent, COUNT(*) FROM list_orders GROUP BY agent");
    // Without the orders the figures go back as reported, list blocks included.
    if (!rows) return counts;
    if (!rows->Each([&](sql::Rows& r) { orders[r.Text(0)] = r.Int(1); })) return counts;
    // Orders with an empty agent apply to the whole fleet and are taken off each host: 10
    // reported, 3 own and 2 fleet-wide orders leave 5.
    int64_t fleet = orders.count("") ? orders[""] : 0;
    for (auto& [host, n] : counts) {
      auto it = orders.find(host);
      n -= (it == orders.end() ? 0 : it->second) + fleet;
      if (n < 0) n = 0;
    }
    return counts;
  }
  // "+agent": grouping by the agent index would walk every sanction ever
  // stored; the end index finds the few still in force.
  auto rows = db_->Query("SELECT agent, COUNT(*) FROM sanctions WHERE " + std::string(kCounting) +
                             " AND end_at > ? GROUP BY +agent",
                         {now.Unix()});
  if (!rows) return Fail(std::move(rows.error()));
  if (auto s = rows->Each([&](sql::Rows& r) { counts[r.Text(0)] = r.Int(1); }); !s) {
    return Fail(std::move(s.error()));
  }
  return counts;
}

// Stores one row per minute from the two counts above. ActiveAddresses may answer from its memo,
// so banned can be up to 15 s old.
Status Store::SampleFleet(const timeutil::Time& now) {
  auto banned = ActiveAddresses(now);
  if (!banned) return Fail(std::move(banned.error()));
  int64_t sanctions = 0;
  if (auto per = ActiveCount(now)) {
    for (const auto& [host, n] : *per) sanctions += n;
  }
  int64_t at = now.Unix();
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  // The time is cut to its minute, so 65 and 119 both write the row at 60 and the later call
  // replaces the earlier.
  if (auto w = tx->Exec("INSERT OR REPLACE INTO fleet_samples (at, banned, sanctions) "
                        "VALUES (?, ?, ?)",
                        {FloorDiv(at, 60) * 60, *banned, sanctions});
      !w) {
    return Fail(std::move(w.error()));
  }
  // True for the first 60 seconds of an hour, which limits pruning to about once an hour. Its
  // result is ignored so that a failed prune does not cost the sample.
  if (at - FloorDiv(at, 3600) * 3600 < 60) {
    (void)tx->Exec("DELETE FROM fleet_samples WHERE at < ?", {at - kSampleKeep});
  }
  return tx->Commit();
}

// Spreads the samples over buckets of step from since to until, keeps the largest per bucket and
// fills gaps from the bucket before. The time of the oldest sample is looked up once and then
// remembered.
Result<FleetSeriesResult> Store::FleetSeries(const timeutil::Time& since, timeutil::Duration step,
                                             const timeutil::Time& until) {
  FleetSeriesResult out;
  timeutil::Time first;
  {
    std::lock_guard lock(cnt_.mu);
    first = cnt_.samplesAt;
  }
  if (first.IsZero()) {
    int64_t min_at = 0;
    if (auto s = db_->QueryRow("SELECT COALESCE(MIN(at), 0) FROM fleet_samples", {}, min_at); !s) {
      return Fail(std::move(s.error()));
    }
    // An empty table is not remembered, so the next call looks again.
    if (min_at == 0) return out;
    first = timeutil::Time::Unix(min_at);
    std::lock_guard lock(cnt_.mu);
    cnt_.samplesAt = first;
  }
  int64_t since_s = since.Unix(), until_s = until.Unix();
  // Allows the first sample to come up to two minutes after the start.
  out.Covered = since_s >= first.Unix() - 120;
  int64_t step_s = std::max<int64_t>(step / timeutil::kSecond, 1);
  int64_t span = 0;
  if (__builtin_sub_overflow(until_s, since_s, &span)) return FleetSeriesResult{};
  // Both ends count: 360 s in steps of 60 make 7 buckets.
  int64_t n = span / step_s + 1;
  // The span needs its own test: -1 / 60 + 1 is 1, so n alone would let a reversed window through.
  if (span < 0 || n <= 0) return FleetSeriesResult{};
  out.Series.assign(n, -1);
  // Samples carry the start of their minute, so the one covering since can be stamped up to a
  // minute before it.
  auto rows = db_->Query("SELECT at, banned FROM fleet_samples WHERE at >= ? AND at <= ?",
                         {since_s - 60, until_s});
  if (!rows) return Fail(std::move(rows.error()));
  auto s = rows->Each([&](sql::Rows& r) {
    int64_t index = (r.Int(0) - since_s) / step_s;
    // Brings such an early sample into the first bucket: 60 s before since with a 60 s step gives
    // -1, raised to 0.
    index = std::clamp<int64_t>(index, 0, n - 1);
    out.Series[index] = std::max(out.Series[index], r.Int(1));
  });
  if (!s) return Fail(std::move(s.error()));
  // Runs forwards so that a value carries across several empty buckets. Those before the first
  // sample stay -1.
  for (int64_t i = 1; i < n; ++i) {
    if (out.Series[i] == -1) out.Series[i] = out.Series[i - 1];
  }
  return out;
}

// Two reads: the first picks the top keys by total, the second spreads their counts over the days.
Result<std::vector<DailyRow>> Store::Daily(std::string_view kind, int days, int limit,
                                           const timeutil::Time& now) {
  int64_t today = FloorDiv(now.Unix(), kDay);
  // Today is included: 7 days ending on day 20000 start at 19994.
  int64_t from = today - days + 1;
  size_t width = days > 0 ? static_cast<size_t>(days) : 0;
  std::vector<DailyRow> out;
  std::map<std::string, size_t> index;
  auto rows = db_->Query(
      "SELECT key, MAX(label), SUM(n) AS total FROM daily WHERE kind = ? AND day >= ? "
      "GROUP BY key ORDER BY total DESC LIMIT ?",
      {kind, from, limit});
  if (!rows) return Fail(std::move(rows.error()));
  auto s = rows->Each([&](sql::Rows& r) {
    DailyRow row;
    r.Scan(row.Key, row.Label, row.N);
    row.Days.assign(width, 0);
    // Must come before the push: out.size() is then this row's position, and row.Key has not been
    // moved away yet.
    index[row.Key] = out.size();
    out.push_back(std::move(row));
  });
  if (!s) return Fail(std::move(s.error()));
  if (out.empty()) return out;
  auto per_day =
      db_->Query("SELECT key, day, n FROM daily WHERE kind = ? AND day >= ?", {kind, from});
  if (!per_day) return Fail(std::move(per_day.error()));
  s = per_day->Each([&](sql::Rows& r) {
    auto it = index.find(r.Text(0));
    // The second read has no limit, so it also returns keys that the first one cut off.
    if (it == index.end()) return;
    int64_t at = r.Int(1) - from;
    // Days after today have no slot, though the total from the first query includes them.
    if (at < 0 || at >= static_cast<int64_t>(width)) return;
    out[it->second].Days[at] += r.Int(2);
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// Whole days between the two times, plus one for the day of until: 6.5 days apart gives 6, hence 7
// days of counts.
Result<std::vector<Facet>> Store::DailyFacets(std::string_view kind, const timeutil::Time& since,
                                              int limit, const timeutil::Time& until) {
  int64_t days = (until.Unix() - since.Unix()) / kDay;
  auto rows = Daily(kind, static_cast<int>(days + 1), limit, until);
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<Facet> out;
  out.reserve(rows->size());
  for (DailyRow& r : *rows) out.push_back({std::move(r.Key), std::move(r.Label), r.N});
  return out;
}

// With days at 0 or below the window opens at day 0. Daily holds one row per day, kind and key, so
// COUNT(*) is the number of days with a count.
Result<std::vector<BrowseRow>> Store::Browse(std::string_view kind, int days,
                                             const timeutil::Time& now) {
  int64_t from = days > 0 ? FloorDiv(now.Unix(), kDay) - days + 1 : 0;
  auto rows = db_->Query(
      "SELECT key, MAX(label), SUM(n), MIN(day), MAX(day), COUNT(*) FROM daily "
      "WHERE kind = ? AND day >= ? GROUP BY key ORDER BY SUM(n) DESC",
      {kind, from});
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<BrowseRow> out;
  auto s = rows->Each([&](sql::Rows& r) {
    BrowseRow row;
    r.Scan(row.Key, row.Label, row.N, row.First, row.Last, row.Days);
    out.push_back(std::move(row));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

}  // namespace mw::store
