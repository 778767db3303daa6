// The store's side of the repeat-offender pass and of the move of its
// fleet-wide orders to the sharing, at fleet scale: one lean read per table
// for the ledger, orders written in batches, and one query per value where
// the machines of a value are asked about.
#include <algorithm>

#include "base/format.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/store.h"

namespace mw::store {
namespace {

// Orders per write transaction in AddOrders, and so the most that one failure undoes.
constexpr size_t kOrderBatch = 500;

// The counterpart of Keyed that keeps rows as a list in Unix seconds instead of building a key and
// a time for each. Its query must select value, agent and time in that order and take since as its
// only argument.
Status Latest(sql::Pool& db, std::string_view q, int64_t since,
              std::vector<RecidivismBook::Latest>& out) {
  auto rows = db.Query(q, {since});
  if (!rows) return Fail(std::move(rows.error()));
  return rows->Each([&](sql::Rows& r) { out.push_back({r.Text(0), r.Text(1), r.Int(2)}); });
}

// An exception list as the orders table keeps it; one that does not read
// excepts no one, as the order readers take it.
std::vector<std::string> exceptOf(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto v = json::Parse(text);
  if (!v) return out;
  json::Decoder d(false);
  d.Decode(*v, out);
  // A decode that fails midway may leave some names in out; they are cleared so that a damaged
  // list is not half applied.
  if (d.error() != nullptr) out.clear();
  return out;
}

}  // namespace

// Gathers what RecidivismLedger gathers, with the same conditions, but leaves the evidence lines
// in the table and does no grouping by value. The conditions of the two have to change together.
Result<store::RecidivismBook> Store::RecidivismBook(const timeutil::Time& orders_since,
                                                    const timeutil::Time& lifts_since,
                                                    const timeutil::Time& now) {
  store::RecidivismBook out;
  {
    // This cursor lives only inside the block, so it is gone before the next two queries start.
    auto rows = reader().Query(
        "SELECT id, agent, value, except_list FROM orders WHERE cancelled_at = 0 AND "
        "(seconds = 0 OR created_at + seconds > ?) ORDER BY id",
        {now.Unix()});
    if (!rows) return Fail(std::move(rows.error()));
    auto s = rows->Each([&](sql::Rows& r) {
      out.Active.push_back(
          {static_cast<uint64_t>(r.Int(0)), r.Text(1), r.Text(2), exceptOf(r.TextView(3))});
    });
    if (!s) return Fail(std::move(s.error()));
  }
  if (auto s = Latest(reader(),
                      "SELECT value, agent, max(created_at) FROM orders WHERE by = 'recidivism' "
                      "AND created_at >= ? GROUP BY value, agent",
                      orders_since.Unix(), out.LastOrder);
      !s) {
    return Fail(std::move(s.error()));
  }
  if (auto s = Latest(reader(),
                      "SELECT value, agent, max(created_at) FROM lifts WHERE created_at >= ? AND "
                      "by != 'recidivism' GROUP BY value, agent",
                      lifts_since.Unix(), out.LastLift);
      !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

// Writes the orders in sequence, one transaction per batch. On return n is how many orders from
// the front are committed, also when err is set, so a caller can tell that those from index n on
// were not written. Each row gets `at` as its creation time; the ID and CreatedAt of the given
// orders are not used. An empty list succeeds with n at 0.
Store::OrdersWritten Store::AddOrders(const std::vector<Order>& orders, const timeutil::Time& at) {
  OrdersWritten out;
  const int64_t t = at.Unix();
  std::string except_text;
  for (size_t from = 0; from < orders.size(); from += kOrderBatch) {
    // The last batch may be short: 1200 orders go as 500, 500 and 200.
    const size_t to = std::min(orders.size(), from + kOrderBatch);
    auto tx = beginWrite();
    if (!tx) {
      out.err = Fail(std::move(tx.error()));
      return out;
    }
    uint64_t last = 0;
    for (size_t i = from; i < to; ++i) {
      const Order& o = orders[i];
      // The buffer is shared by all orders, so without this one order's exceptions would pass to
      // the next.
      except_text.clear();
      if (!o.Except.empty()) {
        // Found while the batch is being written, so the return also gives up the orders before it
        // in the same transaction; earlier batches stay.
        if (!o.Agent.empty()) {
          out.err = Fail("exceptions go with a fleet-wide order");
          return out;
        }
        if (auto j = json::Marshal(o.Except)) except_text = std::move(*j);
      }
      auto w = tx->Exec(
          "INSERT INTO orders (agent, value, seconds, by, reason, report_as, created_at, lines, "
          "except_list) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {o.Agent, o.Value, o.Seconds, o.By, o.Reason, o.ReportAs, t, orderLinesJSON(o.Lines),
           except_text});
      if (!w) {
        out.err = Fail(std::move(w.error()));
        return out;
      }
      last = static_cast<uint64_t>(w->last_id);
    }
    if (auto s = tx->Commit(); !s) {
      out.err = std::move(s);
      return out;
    }
    tx->Release();
    // Reached only after the commit, so an id from a batch that failed is not announced. Rows are
    // inserted in sequence, and last is the id of the batch's final one.
    ordersHead_.moved(last);
    // Batches are contiguous from index 0, so the end of this one is the total committed so far.
    out.n = to;
  }
  return out;
}

// Full orders, with lines and exceptions decoded by scanOrders, hence the same column order as
// there.
Result<std::vector<Order>> Store::ActiveFleetOrders(const timeutil::Time& now) {
  auto rows = reader().Query(
      "SELECT id, agent, value, seconds, by, reason, report_as, created_at, lines, except_list "
      "FROM orders WHERE agent = '' AND cancelled_at = 0 AND (seconds = 0 OR created_at + seconds "
      "> ?) "
      "ORDER BY id",
      {now.Unix()});
  if (!rows) return Fail(std::move(rows.error()));
  return scanOrders(*rows);
}

Result<std::map<std::string, std::string>> Store::ActiveRulesOf(std::string_view value,
                                                                const timeutil::Time& now) {
  // Per machine the first row is its ban that ends last.
  auto rows = reader().Query(
      "SELECT agent, rule FROM sanctions INDEXED BY sanctions_value WHERE value = ? AND "
      "state = 'active' AND end_at > ? ORDER BY agent, end_at DESC, id DESC",
      {value, now.Unix()});
  if (!rows) return Fail(std::move(rows.error()));
  std::map<std::string, std::string> out;
  // try_emplace keeps the entry that is already there, so the sort decides: the first row of a
  // machine wins, and with equal ends that is the one with the higher id. Plain assignment would
  // keep the ban that ends first.
  auto s = rows->Each([&](sql::Rows& r) { out.try_emplace(r.Text(0), r.Text(1)); });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

// Answers for all machines of a value what LiftedSince answers for one, with the same strict
// bound. A machine with several lifts is named once.
Result<std::vector<std::string>> Store::LiftedAfter(std::string_view value,
                                                    const timeutil::Time& since) {
  auto rows = reader().Query(
      "SELECT DISTINCT agent FROM lifts WHERE value = ? AND created_at > ? ORDER BY agent",
      {value, since.Unix()});
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<std::string> out;
  auto s = rows->Each([&](sql::Rows& r) { out.push_back(r.Text(0)); });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

}  // namespace mw::store
