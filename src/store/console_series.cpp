// The activity chart's series: sanctions per bucket, values in force, hits
// below the threshold and the agents' own counters.
#include <cmath>

#include "base/format.h"
#include "store/store.h"

namespace mw::store {
namespace {

// Computes chart series with one value per bucket of step seconds, counted from since. StepSecs
// and Buckets fix the grid for the four methods, which read rows through consoleConn and fold them
// into an array of that length. Series places sanctions by their start, InForceSeries counts
// values whose span covers a bucket's start, and HitSeries and Samples work from stored samples.
// InForceSeries also keeps a memo under inForceMu_.
constexpr int kMaxBuckets = 2000;
// In seconds. A remembered series answers for 30, or for 600 when fleet values overlay part of it,
// and past 600 it is dropped.
constexpr int64_t kInForceFresh = 30, kInForceFreshPartial = 600, kInForceKeep = 600;
constexpr size_t kInForceEntries = 200;

int64_t StepSecs(timeutil::Duration step) {
  int64_t s = step / timeutil::kSecond;
  return s < 1 ? 1 : s;
}

// Both ends have a bucket: 0 to 120 by 60 gives three. An until a whole step or more before since
// gives none, and beyond 2000 buckets the later end is cut off.
int Buckets(const timeutil::Time& since, int64_t step_s, const timeutil::Time& until) {
  int64_t n = (until.Unix() - since.Unix()) / step_s + 1;
  return static_cast<int>(std::clamp<int64_t>(n, 0, kMaxBuckets));
}

int64_t RoundHalfUp(double v) { return static_cast<int64_t>(std::floor(v + 0.5)); }

std::string Placeholders(size_t n) { return "(" + placeholders(n) + ")"; }

// The conditions of a hit series over hit_samples, after "at >= ?".
Condition HitConditions(const ListFilter& f) {
  // Fragments and arguments are appended in step, so placeholders and values keep one order. Rule,
  // Query and other fields not read here do not narrow the hits.
  Condition c;
  auto arg = [&](auto v) {
    if constexpr (std::is_integral_v<decltype(v)>) {
      c.args.emplace_back(static_cast<int64_t>(v));
    } else {
      c.args.emplace_back(std::string(v));
    }
  };
  if (!f.Agent.empty()) {
    c.sql += " AND agent = ?";
    arg(f.Agent);
  }
  if (!f.Agents.empty()) {
    c.sql += " AND agent IN " + Placeholders(f.Agents.size());
    for (const std::string& a : f.Agents) arg(a);
  }
  std::vector<std::string> codes = countryCodes(f.Country);
  if (!codes.empty()) {
    c.sql += codes.size() == 1 ? " AND country = ?" : " AND country IN " + Placeholders(codes.size());
    for (const std::string& code : codes) arg(code);
  }
  if (f.ASN != 0) {
    c.sql += " AND asn = ?";
    arg(f.ASN);
  }
  if (!f.ASNs.empty()) {
    c.sql += " AND asn IN " + Placeholders(f.ASNs.size());
    for (uint32_t a : f.ASNs) arg(a);
  }
  // Empty codes, and networks of 0 below, are passed over, so excluding them does not drop hits
  // without a country or network.
  for (const std::string& x : f.ExcludeCountries) {
    if (x.empty()) continue;
    c.sql += " AND country != ?";
    arg(upperASCII(x));
  }
  for (uint32_t a : f.ExcludeASNs) {
    if (a == 0) continue;
    c.sql += " AND asn != ?";
    arg(a);
  }
  if (f.Regime == "prod") c.sql += " AND test = 0";
  if (f.Regime == "test") c.sql += " AND test = 1";
  // Unset leaves both kinds of hits in, false asks for exempt = 0, true for 1.
  if (f.HitExempt) {
    c.sql += " AND exempt = ?";
    arg(*f.HitExempt ? 1 : 0);
  }
  return c;
}

}  // namespace

Result<std::vector<Bucket>> Store::Series(ListFilter f, const timeutil::Time& since,
                                          timeutil::Duration step, const timeutil::Time& until) {
  int64_t step_s = StepSecs(step);
  int n = Buckets(since, step_s, until);
  f.Since = since;
  Condition c = f.where(until);
  // In placeholder order: the first two place a row in its bucket, until decides whether it is
  // still active, and the filter's own follow.
  std::vector<sql::Arg> args = {since.Unix(), step_s, until.Unix()};
  for (const sql::Arg& a : c.bind()) args.push_back(a);
  std::vector<Bucket> out(n);
  for (int i = 0; i < n; ++i) out[i].At = timeutil::Time::Unix(since.Unix() + i * step_s).UTC();
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  auto rows = (*conn)->Query(
      Sprintf("SELECT (sanctions.start_at - ?) / ? AS b, sum(sanctions.enforced), "
              "sum(1 - sanctions.enforced), sum(sanctions.enforced = 1 AND sanctions.state = "
              "'active' AND sanctions.end_at > ?) FROM %s WHERE %s GROUP BY b ORDER BY b",
              f.from(until), c.sql),
      args);
  if (!rows) return Fail(std::move(rows.error()));
  auto s = rows->Each([&](sql::Rows& r) {
    int64_t b = r.Int(0);
    // A start beyond the last bucket, as when the grid was cut, has no slot in out. Buckets
    // without rows keep their zeros.
    if (b < 0 || b >= n) return;
    Bucket& k = out[b];
    k.Enforced = r.Int(1), k.Recorded = r.Int(2), k.Active = r.Int(3);
    k.Past = k.Enforced - k.Active;
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

Result<std::vector<int64_t>> Store::InForceSeries(ListFilter f, const timeutil::Time& since,
                                                  timeutil::Duration step,
                                                  const timeutil::Time& until) {
  int64_t step_s = StepSecs(step);
  int n = Buckets(since, step_s, until);
  if (n < 1) return std::vector<int64_t>();
  // A sanction that began before since can still be in force, so bounds on the start must not
  // narrow the rows.
  f.Since = {}, f.Until = {};
  std::optional<std::vector<int64_t>> fleet;  // a partial fleet series
  if (f.plain()) {
    if (auto fs = FleetSeries(since, step, until); fs && !fs->Series.empty()) {
      if (fs->Covered) {
        fs->Series.resize(std::min<size_t>(n, fs->Series.size()));
        return std::move(fs->Series);
      }
      fleet = std::move(fs->Series);
    }
  }
  // A negative fleet value leaves the computed one in place. The loop stops at the shorter series,
  // as a remembered one may have been made for another end.
  auto overlay = [&](std::vector<int64_t> series) {
    if (fleet) {
      for (size_t i = 0; i < series.size() && i < fleet->size(); ++i) {
        if ((*fleet)[i] >= 0) series[i] = (*fleet)[i];
      }
    }
    return series;
  };
  Condition c = f.where(until);
  // The condition's own key keeps every argument apart (no two filters share
  // an entry); the end is left out so that a refresh finds it.
  std::string key = Sprintf("%d|%d|", since.Unix(), step_s) + c.key();
  int64_t end = until.Unix();
  {
    std::lock_guard lock(inForceMu_);
    auto it = inForce_.find(key);
    int64_t fresh = fleet ? kInForceFreshPartial : kInForceFresh;
    if (it != inForce_.end() && end - it->second.at.Unix() < fresh) return overlay(it->second.series);
  }
  std::vector<sql::Arg> args = {since.Unix()};
  for (const sql::Arg& a : c.bind()) args.push_back(a);
  // Holds changes, not totals: +1 where a value comes into force, -1 where it ends. The extra slot
  // n takes the ends past the last bucket.
  std::vector<int64_t> diff(n + 1, 0);
  int64_t start = since.Unix();
  // Gives the first bucket that starts at or after t, so a value counts where start_at <= bucket
  // start < end_at. With since 0 and step 60, a span of 70 to 190 gives 2 and 4 and counts at 120
  // and 180.
  auto bucketOf = [&](int64_t t) -> int64_t {
    if (t <= start) return 0;
    return std::min<int64_t>((t - start + step_s - 1) / step_s, n);
  };
  {
    auto conn = consoleConn();
    if (!conn) return Fail(std::move(conn.error()));
    // Grouped on +value: through the value index the planner would visit
    // every row of the table rather than the few that end after the start.
    auto rows = (*conn)->Query(
        Sprintf("SELECT min(sanctions.start_at), max(sanctions.end_at) FROM sanctions WHERE "
                "sanctions.enforced = 1 AND sanctions.state != 'lifted' AND sanctions.end_at > ? "
                "AND %s GROUP BY +sanctions.value",
                c.sql),
        args);
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      int64_t d = bucketOf(r.Int(0)), e = bucketOf(r.Int(1));
      // A value comes as one span, from its first start to its last end, so repeated bans count
      // once. A span between two bucket starts has d equal to e and counts nowhere.
      if (d < e) ++diff[d], --diff[e];
    });
    if (!s) return Fail(std::move(s.error()));
  }
  std::vector<int64_t> series(n);
  int64_t run = 0;
  for (int i = 0; i < n; ++i) series[i] = run += diff[i];
  {
    // The lock was not held during the query, so two callers may compute the same key, and the
    // later one overwrites.
    std::lock_guard lock(inForceMu_);
    std::erase_if(inForce_, [&](const auto& kv) { return end - kv.second.at.Unix() > kInForceKeep; });
    // Distinct filters within the keep span would grow it without bound.
    if (inForce_.size() > kInForceEntries) inForce_.clear();
    // Stored without the fleet values, which overlay puts on anew for the call at hand.
    inForce_[key] = inForceMemo{until, series};
  }
  return overlay(std::move(series));
}

Result<std::vector<int64_t>> Store::HitSeries(const ListFilter& f, const timeutil::Time& since,
                                              timeutil::Duration step,
                                              const timeutil::Time& until) {
  int64_t step_s = StepSecs(step);
  int n = Buckets(since, step_s, until);
  // The step in whole seconds, so that pendingSeries and fineSeries are given the same grid as the
  // SQL.
  timeutil::Duration whole = step_s * timeutil::kSecond;
  Condition c = HitConditions(f);
  int64_t start = since.Unix();
  if (step_s >= 60) {
    std::vector<int64_t> counts(n, 0);
    std::vector<sql::Arg> args = {start, step_s, start};
    for (const sql::Arg& a : c.bind()) args.push_back(a);
    {
      auto conn = consoleConn();
      if (!conn) return Fail(std::move(conn.error()));
      auto rows = (*conn)->Query(
          "SELECT (at - ?) / ? AS b, sum(hits) FROM hit_samples WHERE at >= ?" + c.sql +
              " GROUP BY b",
          args);
      if (!rows) return Fail(std::move(rows.error()));
      auto s = rows->Each([&](sql::Rows& r) {
        int64_t b = r.Int(0);
        if (b >= 0 && b < n) counts[b] = RoundHalfUp(r.Real(1));
      });
      if (!s) return Fail(std::move(s.error()));
    }
    pendingSeries(f, since, whole, counts);
    return counts;
  }
  FineSeries fine = fineSeries(f, since, whole, n);
  if (fine.started <= start) return std::move(fine.counts);
  std::vector<int64_t>& counts = fine.counts;
  std::vector<sql::Arg> args = {start};
  for (const sql::Arg& a : c.bind()) args.push_back(a);
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  auto rows = (*conn)->Query(
      "SELECT at / 60 * 60 AS m, sum(hits) FROM hit_samples WHERE at >= ?" + c.sql + " GROUP BY m",
      args);
  if (!rows) return Fail(std::move(rows.error()));
  // The number of buckets a stored minute is spread over: step 10 gives 6, so a sum of 30 adds 5
  // to each.
  int64_t k = 60 / step_s;
  auto s = rows->Each([&](sql::Rows& r) {
    int64_t minute = r.Int(0);
    // Negative for a minute that began before since: with since 30 and step 10, minute 0 gives -3,
    // and its first three shares are skipped below.
    int64_t b = (minute - start) / step_s;
    double share = r.Real(1) / static_cast<double>(k);
    for (int64_t i = 0; i < k; ++i) {
      int64_t at = b + i;
      if (at < 0 || at >= n) continue;
      // From here on the flow holds the minute itself.
      if (start + at * step_s >= fine.started) break;
      // Rounded per bucket, so the shares need not add up to the minute: 30 over 12 buckets is
      // 2.5, added as 3.
      counts[at] += RoundHalfUp(share);
    }
  });
  if (!s) return Fail(std::move(s.error()));
  return std::move(fine.counts);
}

Result<std::vector<Sample>> Store::Samples(std::string_view agent, const timeutil::Time& since,
                                           timeutil::Duration step, const timeutil::Time& until,
                                           const std::vector<std::string>& scope) {
  int64_t step_s = StepSecs(step);
  int n = Buckets(since, step_s, until);
  int64_t start = since.Unix();
  std::vector<Sample> out(n);
  for (int i = 0; i < n; ++i) out[i].At = timeutil::Time::Unix(start + i * step_s).UTC();
  std::string q = "SELECT agent, at, hits, active, uptime FROM agent_samples WHERE at >= ?";
  // Reads from two hours before the chart, so that an agent's first sample inside it can have an
  // earlier one to be compared with.
  std::vector<sql::Arg> args = {start - 2 * 3600};
  if (!agent.empty()) {
    q += " AND agent = ?";
    args.emplace_back(agent);
  }
  if (!scope.empty()) {
    q += " AND agent IN " + Placeholders(scope.size());
    for (const std::string& a : scope) args.emplace_back(a);
  }
  q += " ORDER BY at, agent";
  struct Last {
    int64_t hits = 0, uptime = 0;
    bool seen = false;
    std::map<int64_t, int64_t> active;  // bucket -> latest active noted
  };
  std::map<std::string, Last> last;
  {
    auto conn = consoleConn();
    if (!conn) return Fail(std::move(conn.error()));
    auto rows = (*conn)->Query(q, args);
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      Last& l = last[r.Text(0)];
      int64_t at = r.Int(1), hits = r.Int(2), active = r.Int(3), uptime = r.Int(4);
      int64_t b = (at - start) / step_s;  // toward zero: just before start is bucket 0
      if (b >= 0 && b < n) {
        int64_t inc = 0;
        // The increase since the agent's last sample counts: from 100 to 130 adds 30. A drop in
        // hits or uptime is taken as a restart, and the whole new counter counts: from 100 to 20
        // adds 20. An agent's first sample has no base and adds nothing.
        if (l.seen) inc = hits >= l.hits && uptime >= l.uptime ? hits - l.hits : hits;
        out[b].Hits += inc;
        l.active[b] = active;
      }
      // Kept for samples outside the grid as well, since they are the base for the next one.
      l.hits = hits, l.uptime = uptime, l.seen = true;
    });
    if (!s) return Fail(std::move(s.error()));
  }
  for (const auto& [name, l] : last) {
    if (l.active.empty()) continue;
    int64_t carried = 0;
    auto it = l.active.begin();
    // An agent's count holds until its next sample: with 5 noted in bucket 2 and 7 in bucket 4, it
    // adds 0, 0, 5, 5, 7, 7 over six buckets.
    for (int i = 0; i < n; ++i) {
      if (it != l.active.end() && it->first == i) carried = (it++)->second;
      out[i].Active += carried;
    }
  }
  return out;
}

}  // namespace mw::store
