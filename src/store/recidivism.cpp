// The queries of the repeat-offender passes: candidates, the ledger of what
// they did, and the orders they keep in line with the sharing.
#include "base/format.h"
#include "store/store.h"

namespace mw::store {
namespace {

// scanOrders reads these columns by position, so a change of order here needs the same change
// there.
constexpr std::string_view kOrderCols =
    "id, agent, value, seconds, by, reason, report_as, created_at, lines, except_list";
// Counted sanctions: enforced bans by the agents' own rules.
constexpr std::string_view kCounted =
    "start_at >= ? AND enforced = 1 AND rule != 'manual' AND rule NOT LIKE 'fleet:%'";

// Runs a query of value, agent and time with since as its one argument, and files each time under
// LedgerKey. Both callers group by value and agent, so no key comes twice.
Status Keyed(sql::Pool& db, std::string_view q, int64_t since, std::map<std::string, timeutil::Time>& out) {
  auto rows = db.Query(q, {since});
  if (!rows) return Fail(std::move(rows.error()));
  return rows->Each([&](sql::Rows& r) {
    out[LedgerKey(r.TextView(0), r.TextView(1))] = timeutil::Time::Unix(r.Int(2)).UTC();
  });
}

}  // namespace

// The NUL keeps apart pairs that plain joining would merge: "ab" with "c" and "a" with "bc" give
// different keys. An empty agent, the whole fleet, leaves the NUL at the end.
std::string LedgerKey(std::string_view value, std::string_view agent) {
  std::string k(value);
  k += '\0';
  k += agent;
  return k;
}

// The inner query picks values with at least `bans` counted sanctions or at least `machines`
// distinct agents; the outer one counts their sanctions per agent and rule. The counted condition
// stands in both, or old and manual bans of a picked value would enter its groups. That is why the
// time is bound twice, around the two thresholds.
Result<std::vector<RecidivistBans>> Store::RecidivismCandidates(const timeutil::Time& since,
                                                                int bans, int machines) {
  int64_t t = since.Unix();
  auto rows = reader().Query(
      Sprintf("SELECT value, agent, rule, count(*) FROM sanctions INDEXED BY sanctions_value "
              "WHERE value IN (SELECT value FROM sanctions INDEXED BY sanctions_start WHERE %s "
              "GROUP BY value HAVING COUNT(*) >= ? OR COUNT(DISTINCT agent) >= ?) AND %s "
              "GROUP BY value, agent, rule ORDER BY value, agent, rule",
              kCounted, kCounted),
      {t, bans, machines, t});
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<RecidivistBans> out;
  auto s = rows->Each([&](sql::Rows& r) {
    std::string value = r.Text(0);
    // Rows come sorted by value, so a new entry starts only where the value changes; unsorted rows
    // could split one value over several entries.
    if (out.empty() || out.back().Value != value) out.push_back({std::move(value), {}});
    out.back().Bans.push_back({r.Text(1), r.Text(2), r.Int(3)});
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// In force means not cancelled and either permanent or ending after now: an order of 100 seconds
// made at 50 is over at exactly 150.
Result<std::vector<Order>> Store::ActiveOrders(const timeutil::Time& now) {
  auto rows = reader().Query(
      Sprintf("SELECT %s FROM orders WHERE cancelled_at = 0 AND (seconds = 0 OR created_at + "
              "seconds > ?) ORDER BY id",
              kOrderCols),
      {now.Unix()});
  if (!rows) return Fail(std::move(rows.error()));
  return scanOrders(*rows);
}

Result<store::RecidivismLedger> Store::RecidivismLedger(const timeutil::Time& orders_since,
                                                        const timeutil::Time& lifts_since,
                                                        const timeutil::Time& now) {
  store::RecidivismLedger out;
  auto active = ActiveOrders(now);
  if (!active) return Fail(std::move(active.error()));
  // The map key is read before push_back moves the order away.
  for (Order& o : *active) out.Active[o.Value].push_back(std::move(o));
  if (auto s = Keyed(reader(),
                     "SELECT value, agent, max(created_at) FROM orders WHERE by = 'recidivism' "
                     "AND created_at >= ? GROUP BY value, agent",
                     orders_since.Unix(), out.LastOrder);
      !s) {
    return Fail(std::move(s.error()));
  }
  if (auto s = Keyed(reader(),
                     "SELECT value, agent, max(created_at) FROM lifts WHERE created_at >= ? AND "
                     "by != 'recidivism' GROUP BY value, agent",
                     lifts_since.Unix(), out.LastLift);
      !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

Status Store::CancelOrders(const std::vector<uint64_t>& ids, const timeutil::Time& at) {
  if (ids.empty()) return {};
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  for (uint64_t id : ids) {
    // The last condition keeps the first cancellation time when an order is cancelled again. An
    // unknown or already cancelled id changes no row and is no error.
    auto w = tx->Exec("UPDATE orders SET cancelled_at = ? WHERE id = ? AND cancelled_at = 0",
                      {at.Unix(), id});
    if (!w) return Fail(std::move(w.error()));
  }
  return tx->Commit();
}

// The bound is strict: a lift made in the very second of since does not count.
Result<bool> Store::LiftedSince(std::string_view agent, std::string_view value,
                                const timeutil::Time& since) {
  int64_t n = 0;
  auto s = reader().QueryRow(
      "SELECT count(*) FROM lifts WHERE value = ? AND agent = ? AND created_at > ?",
      {value, agent, since.Unix()}, n);
  if (!s) return Fail(std::move(s.error()));
  return n > 0;
}

Result<std::string> Store::ActiveRuleOn(std::string_view agent, std::string_view value,
                                        const timeutil::Time& now) {
  std::string rule;
  auto s = reader().QueryRow(
      "SELECT rule FROM sanctions INDEXED BY sanctions_value WHERE value = ? AND agent = ? AND "
      "state = 'active' AND end_at > ? ORDER BY end_at DESC LIMIT 1",
      {value, agent, now.Unix()}, rule);
  if (!s) {
    // No active ban is an ordinary answer, given as an empty rule; other errors go to the caller.
    if (s.error().Is(sql::kNoRows)) return std::string();
    return Fail(std::move(s.error()));
  }
  return rule;
}

}  // namespace mw::store
