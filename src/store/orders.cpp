// Orders and lifts: how they are written, the cursor feeds the machines read
// at every sync, the console's views, and the list orders of an earlier
// arrangement being read and withdrawn.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "json/writer.h"
#include "store/sequence.h"
#include "store/store.h"

namespace mw::store {
namespace {

// Orders repeats these ten positions by hand with '' in the place of lines, and both selects go
// through scanOrders, so a column added or moved here has to change there and in that query too.
constexpr std::string_view kOrderColumns =
    "id, agent, value, seconds, by, reason, report_as, created_at, lines, except_list";
// ScanLifts reads these by position, so the order here and the order of its Scan arguments must
// change together.
constexpr std::string_view kLiftColumns = "id, agent, value, by, reason, created_at, withdraw";

// Shapes one evidence line for json::Marshal. It holds a reference rather than a copy, so it must
// not outlive the vector passed to orderLinesJSON.
struct LineOut {
  const EvidenceLine& l;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("At", l.At);
    w.Field("Raw", l.Raw);
    // A line without fields is written as null rather than as an empty value, so readers of the
    // stored text must accept null here.
    if (l.Fields.empty()) {
      w.Field("Fields", nullptr);
    } else {
      w.Field("Fields", l.Fields);
    }
    w.EndObject();
  }
};

// Drains a query over kLiftColumns into memory. A failure part way drops the rows read so far and
// returns the error, so callers never get a shortened list that looks complete.
Result<std::vector<Lift>> ScanLifts(sql::Rows& rows) {
  std::vector<Lift> out;
  for (;;) {
    auto more = rows.Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) return out;
    Lift l;
    int64_t created = 0;
    rows.Scan(l.ID, l.Agent, l.Value, l.By, l.Reason, created, l.Withdraw);
    l.CreatedAt = timeutil::Time::Unix(created);
    out.push_back(std::move(l));
  }
}

Lift LiftOf(const std::string& agent, const std::string& value) {
  Lift l;
  l.Agent = agent;
  l.Value = value;
  return l;
}

// Keeps the success or error of a write and drops its counters, for callers that have no use for
// the number of rows changed.
Status Done(Result<sql::Written> w) {
  if (!w) return Fail(std::move(w.error()));
  return {};
}

// Inserts the lifts with ids after the highest ever given out (agents hold
// cursors on them, so a deleted lift's id never comes again); returns the
// last id.
Result<int64_t> InsertLifts(WriteTx& tx, const std::vector<Lift>& lifts, std::string_view by,
                            std::string_view reason, int64_t at, bool withdraw = false) {
  auto last = lastIssued(tx, kLiftIDs);
  if (!last) return Fail(std::move(last.error()));
  // Ids are handed out by counting on from the last issued: after 40, three lifts get 41, 42 and
  // 43, and 43 is noted and returned. With no lifts the old number is noted again and returned
  // unchanged.
  int64_t id = *last;
  for (const Lift& l : lifts) {
    auto w = tx.Exec(
        "INSERT INTO lifts (id, agent, value, by, reason, created_at, withdraw) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {++id, l.Agent, l.Value, by, reason, at, withdraw});
    if (!w) return Fail(std::move(w.error()));
  }
  // Noted in the same transaction as the rows, so a second InsertLifts call in that transaction,
  // as WithdrawListOrders makes, goes on from here instead of reusing ids.
  if (auto s = noteIssued(tx, kLiftIDs, id); !s) return Fail(std::move(s.error()));
  return id;
}

// Writes the audit row through the caller's transaction, so the trail and the change it describes
// are committed together or not at all. The action is always 'unban', whether the target is a
// value or a count such as "12 lifts".
Status AuditIn(WriteTx& tx, int64_t at, std::string_view who, std::string_view target,
               std::string_view detail) {
  return Done(tx.Exec(
      "INSERT INTO audit (at, who, action, target, detail) VALUES (?, ?, 'unban', ?, ?)",
      {at, who, target, detail}));
}

// Marks the machine's running sanctions of exactly value lifted; with told,
// adds the machine's own (non-copy) rows so changed to it for the hook.
Status MarkLifted(WriteTx& tx, std::string_view agent, std::string_view value, std::string_view by,
                  std::string_view reason, int64_t at, SanctionsCommit* told) {
  static constexpr const char* kMark =
      "UPDATE sanctions SET state = 'lifted', lifted_by = ?, lift_reason = ? "
      "WHERE agent = ? AND value = ? AND state = 'active' AND end_at > ?";
  // Without told nothing has to be read back, so the plain UPDATE is enough. The RETURNING form
  // below exists to learn which rows this very statement changed.
  if (told == nullptr) return Done(tx.Exec(kMark, {by, reason, agent, value, at}));
  static const std::string returning = Sprintf("%s RETURNING %s", kMark, kSanctionColumns);
  auto rows = tx.Query(returning, {by, reason, agent, value, at});
  if (!rows) return Fail(std::move(rows.error()));
  return rows->Each([&](sql::Rows& r) {
    Sanction x = scanSanction(r);
    // Copies carry a rule of the form fleet:origin/rule, as LiftFleetCopies builds it. They are
    // marked lifted like the others but are not passed on to the hook.
    if (!std::string_view(x.Rule).starts_with("fleet:")) told->Rows.push_back(std::move(x));
  });
}

// Marks the running sanctions of every pair of a batch lifted, as MarkLifted
// would pair by pair, with one UPDATE per value of the batch naming all its
// machines: each walks the value's rows in its index once, where an UPDATE
// per pair walks them once per machine. With told, adds the own rows so
// changed in the order MarkLifted would (pair by pair, each by id).
Status MarkBatchLifted(WriteTx& tx, const std::vector<Lift>& batch, std::string_view by,
                       std::string_view reason, int64_t at, SanctionsCommit* told) {
  // Groups the batch by value, in order of first appearance, with slot mapping a value to its
  // position. The views point into the strings of batch, which must stay unchanged until the
  // function returns.
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> values;
  std::map<std::string_view, size_t> slot;
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const Lift& l : batch) {
    // A pair named twice would put its machine into the IN list twice, so repeats are dropped
    // before grouping.
    if (!seen.emplace(l.Value, l.Agent).second) continue;
    auto [it, fresh] = slot.emplace(l.Value, values.size());
    if (fresh) values.push_back({l.Value, {}});
    values[it->second].second.push_back(l.Agent);
  }
  std::map<std::pair<std::string, std::string>, std::vector<Sanction>> marked;  // by (agent, value)
  std::vector<sql::Arg> args;
  for (const auto& [value, agents] : values) {
    // The list padded to a power of two with its last machine, so that few
    // statement texts are ever prepared.
    size_t width = 1;
    while (width < agents.size()) width *= 2;
    // INDEXED BY makes SQLite refuse the statement if sanctions_value is missing or cannot serve
    // it, so renaming or dropping that index makes this fail instead of run slowly.
    std::string q =
        "UPDATE sanctions INDEXED BY sanctions_value SET state = 'lifted', lifted_by = ?, "
        "lift_reason = ? WHERE value = ? AND state = 'active' AND end_at > ? AND agent IN (?";
    for (size_t i = 1; i < width; ++i) q += ", ?";
    q += ")";
    args.clear();
    // Bound in the order of the placeholders: by, reason, value and time first, then the padded
    // machine list. The IN list stays last because its length varies.
    args.insert(args.end(), {by, reason, value, at});
    for (size_t i = 0; i < width; ++i) args.emplace_back(agents[std::min(i, agents.size() - 1)]);
    if (told == nullptr) {
      if (auto s = Done(tx.Exec(q, args)); !s) return s;
      continue;
    }
    q += " RETURNING ";
    q += kSanctionColumns;
    auto rows = tx.Query(q, args);
    if (!rows) return Fail(std::move(rows.error()));
    // RETURNING promises no row order, and the statements run value by value, so the rows are
    // collected per pair here and put in order after the last UPDATE.
    Status each = rows->Each([&](sql::Rows& r) {
      Sanction x = scanSanction(r);
      if (std::string_view(x.Rule).starts_with("fleet:")) return;
      marked[{x.Agent, x.Value}].push_back(std::move(x));
    });
    if (!each) return each;
  }
  if (told == nullptr) return {};
  // Walks the batch in its own order to rebuild the pair by pair sequence. A pair with nothing
  // running, or with nothing but copies, has no entry in marked and is passed over.
  for (const Lift& l : batch) {
    auto it = marked.find({l.Agent, l.Value});
    if (it == marked.end()) continue;
    std::sort(it->second.begin(), it->second.end(),
              [](const Sanction& a, const Sanction& b) { return a.ID < b.ID; });
    for (Sanction& x : it->second) told->Rows.push_back(std::move(x));
    marked.erase(it);  // a pair named twice marks its rows once
  }
  return {};
}

}  // namespace

// Turns evidence into the text kept in the lines column. At most the first 20 lines are kept: 25
// given means the last 5 are left out. No lines, or a failed Marshal, gives an empty string, so
// evidence that cannot be written does not stop the order.
std::string orderLinesJSON(const std::vector<EvidenceLine>& lines) {
  if (lines.empty()) return "";
  std::vector<LineOut> out;
  for (size_t i = 0; i < lines.size() && i < 20; ++i) out.push_back({lines[i]});
  auto j = json::Marshal(out);
  return j ? std::move(*j) : std::string();
}

// Writes one order and returns its id. An empty agent means the whole fleet, the one case where
// except may be filled; the combination is refused before anything is written.
Result<uint64_t> Store::AddOrderWithLines(std::string_view agent, std::string_view value,
                                          int64_t seconds, std::string_view by,
                                          std::string_view reason, std::string_view report_as,
                                          const std::vector<EvidenceLine>& lines,
                                          const std::vector<std::string>& except,
                                          const timeutil::Time& at) {
  std::string lines_text = orderLinesJSON(lines), except_text;
  if (!except.empty()) {
    if (!agent.empty()) return Fail("exceptions go with a fleet-wide order");
    if (auto j = json::Marshal(except)) except_text = std::move(*j);
  }
  auto w = db_->Exec(
      "INSERT INTO orders (agent, value, seconds, by, reason, report_as, created_at, lines, "
      "except_list) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {agent, value, seconds, by, reason, report_as, at.Unix(), lines_text, except_text});
  if (!w) return Fail(std::move(w.error()));
  uint64_t id = static_cast<uint64_t>(w->last_id);
  // Moves the known head after the insert has succeeded. OrdersSince answers from the head without
  // a query, so an order that did not move it could go unnoticed by machines already caught up.
  ordersHead_.moved(id);
  return id;
}

// Cancels the open fleet-wide orders on value and returns how many there were, 0 if none. Orders
// naming a machine are left alone, and one already cancelled keeps its first time. Cancelling
// gives no new id, so a machine whose cursor has passed the order learns nothing of it from
// OrdersSince.
Result<int64_t> Store::CancelFleetOrders(std::string_view value, const timeutil::Time& at) {
  auto w = db_->Exec(
      "UPDATE orders SET cancelled_at = ? WHERE value = ? AND agent = '' AND cancelled_at = 0",
      {at.Unix(), value});
  if (!w) return Fail(std::move(w.error()));
  return w->changes;
}

// Returns the open orders after cursor that name the machine or the whole fleet, oldest first,
// with the cursor for the next call. Neither seconds nor the exceptions are looked at here: orders
// that have run out, and fleet orders that except this machine, are still returned with those
// columns.
Result<OrderPage> Store::OrdersSince(std::string_view agent, uint64_t cursor, int limit) {
  // The head is read before the query on purpose. An order added in between has a higher id than
  // top.id, so the jump at the end cannot step over it.
  TableHead top = tableHead(ordersHead_, "orders");
  if (top.known && cursor >= top.id) return OrderPage{{}, cursor};
  if (limit < 1) limit = 1000;
  auto rows = db_->Query(Sprintf("SELECT %s FROM orders WHERE id > ? AND (agent = ? OR agent = '') "
                                 "AND cancelled_at = 0 ORDER BY id LIMIT ?",
                                 kOrderColumns),
                         {cursor, agent, limit});
  if (!rows) return Fail(std::move(rows.error()));
  auto orders = scanOrders(*rows);
  if (!orders) return Fail(std::move(orders.error()));
  OrderPage page{std::move(*orders), cursor};
  for (const Order& o : page.Orders) page.Cursor = std::max(page.Cursor, o.ID);
  // A page that is not full has shown all there was for this machine, so the cursor can skip other
  // machines' orders. With cursor 10, head 50 and matches at 12 and 30, it becomes 50 and the next
  // sync needs no query. A full page may have more behind it, so its cursor stays at the last
  // order returned.
  if (top.known && page.Orders.size() < static_cast<size_t>(limit) && page.Cursor < top.id) {
    page.Cursor = top.id;
  }
  return page;
}

// Lists the orders still in force for the console, newest first. Zero seconds never runs out; an
// order made at 1000 for 600 seconds is shown until 1599 and gone at 1600. Evidence is left empty,
// and orders by 'recidivism' are left out.
Result<std::vector<Order>> Store::Orders(const timeutil::Time& now, int limit) {
  if (limit <= 0) limit = 200;
  auto rows = db_->Query(
      "SELECT id, agent, value, seconds, by, reason, report_as, created_at, '', except_list "
      "FROM orders WHERE cancelled_at = 0 AND (seconds = 0 OR created_at + seconds > ?) "
      "AND by <> 'recidivism' ORDER BY id DESC LIMIT ?",
      {now.Unix(), limit});
  if (!rows) return Fail(std::move(rows.error()));
  return scanOrders(*rows);
}

// Unlike Orders, this keeps orders that have run out and those by 'recidivism', and brings the
// evidence along. The limit is bound as given, with no default.
Result<std::vector<Order>> Store::OrdersFor(std::string_view value, int limit) {
  auto rows = db_->Query(Sprintf("SELECT %s FROM orders WHERE value = ? AND cancelled_at = 0 "
                                 "ORDER BY id DESC LIMIT ?",
                                 kOrderColumns),
                         {value, limit});
  if (!rows) return Fail(std::move(rows.error()));
  return scanOrders(*rows);
}

// Writes one lift, marks the machine's matching sanctions lifted and audits it, all in one
// transaction. The head moves and the hook hears of it after Commit, so a failure before that
// leaves neither announcing something that was rolled back.
Result<uint64_t> Store::AddLift(std::string_view agent, std::string_view value,
                                std::string_view by, std::string_view reason, bool withdraw,
                                const timeutil::Time& at) {
  const int64_t t = at.Unix();
  // Its UPDATE walks a machine's every sanction without statistics.
  awaitFirstStatistics();
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  auto last = InsertLifts(*tx, {LiftOf(std::string(agent), std::string(value))}, by, reason, t,
                          withdraw);
  if (!last) return Fail(std::move(last.error()));
  uint64_t id = static_cast<uint64_t>(*last);
  SanctionsCommit told;
  if (auto s = MarkLifted(*tx, agent, value, by, reason, t, &told); !s) return Fail(std::move(s.error()));
  if (auto s = AuditIn(*tx, t, by, value, Sprintf("on %s: %s", agent, reason)); !s) {
    return Fail(std::move(s.error()));
  }
  if (auto s = tx->Commit(); !s) return Fail(std::move(s.error()));
  liftsHead_.moved(id);
  if (!told.Rows.empty()) {
    told.Head = tableHead(sanctionsHead_, "sanctions").id;
    committed(told);
  }
  return id;
}

// Does the work of AddLift for many pairs, in separate transactions of up to 500. A failure does
// not undo earlier batches: with 1200 pairs and an error in the third, n is 1000 and err is set,
// so a caller can go on from pairs[n].
Store::LiftsWritten Store::AddLiftPairs(const std::vector<Lift>& pairs, std::string_view by,
                                       std::string_view reason, bool withdraw, const timeutil::Time& at) {
  // Batches keep one lift of a value held fleet-wide from taking the write
  // lock ten thousand times, and from holding it long enough to stall ingest.
  constexpr size_t kBatch = 500;
  LiftsWritten out;
  const int64_t t = at.Unix();
  const bool hook = hasCommitHook();
  for (size_t from = 0; from < pairs.size(); from += kBatch) {
    const size_t to = std::min(pairs.size(), from + kBatch);
    const std::vector<Lift> batch(pairs.begin() + static_cast<std::ptrdiff_t>(from),
                                  pairs.begin() + static_cast<std::ptrdiff_t>(to));
    auto tx = beginWrite();
    if (!tx) {
      out.err = Fail(std::move(tx.error()));
      return out;
    }
    auto last = InsertLifts(*tx, batch, by, reason, t, withdraw);
    if (!last) {
      out.err = Fail(std::move(last.error()));
      return out;
    }
    SanctionsCommit told;
    // Without a hook nobody needs the changed rows, so a null told spares reading them back and
    // sorting them.
    Status s = MarkBatchLifted(*tx, batch, by, reason, t, hook ? &told : nullptr);
    // Starts only if the marking succeeded and stops at the first failed audit row; either error
    // then reaches the one check below, before Commit.
    for (size_t i = 0; s && i < batch.size(); ++i) {
      s = AuditIn(*tx, t, by, batch[i].Value, Sprintf("on %s: %s", batch[i].Agent, reason));
    }
    if (!s) {
      out.err = std::move(s);
      return out;
    }
    if (auto s = tx->Commit(); !s) {
      out.err = std::move(s);
      return out;
    }
    liftsHead_.moved(static_cast<uint64_t>(*last));
    if (!told.Rows.empty()) {
      told.Head = tableHead(sanctionsHead_, "sanctions").id;
      committed(told);
    }
    tx->Release();
    // Counted after the commit, so n never includes pairs of a batch that was not stored.
    out.n = to;
  }
  return out;
}

// Lifts, on the other machines, the copies of a sanction that origin made under rule, and returns
// the machines that held one. The machines are found and changed inside one write transaction, so
// the list returned, the lifts and the audit rows agree.
Result<std::vector<std::string>> Store::LiftFleetCopies(std::string_view origin, std::string_view rule,
                                                        std::string_view value, std::string_view by,
                                                        std::string_view reason, const timeutil::Time& at) {
  const int64_t t = at.Unix();
  // The exact rule text of a copy: origin web1 and rule ssh give fleet:web1/ssh. Both queries
  // compare with the whole text, so copies from another origin or rule stay.
  const std::string copy = Sprintf("fleet:%s/%s", origin, rule);
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  std::vector<std::string> holders;
  {
    auto rows = tx->Query(
        "SELECT DISTINCT agent FROM sanctions WHERE value = ? AND rule = ? AND state = 'active' "
        "AND end_at > ? AND agent <> ?",
        {value, copy, t, origin});
    if (!rows) return Fail(std::move(rows.error()));
    if (auto s = rows->Each([&](sql::Rows& r) { holders.push_back(r.Text(0)); }); !s) return Fail(std::move(s.error()));
  }
  // Nothing has been written yet, so there is nothing to commit, audit or announce.
  if (holders.empty()) return holders;
  std::vector<Lift> lifts;
  lifts.reserve(holders.size());
  for (const auto& h : holders) lifts.push_back(LiftOf(h, std::string(value)));
  if (auto s = InsertLifts(*tx, lifts, by, reason, t); !s) return Fail(std::move(s.error()));
  // Only the copies themselves: what else a holder runs on the value is its own.
  if (auto s = Done(tx->Exec("UPDATE sanctions SET state = 'lifted', lifted_by = ?, lift_reason = ? "
                             "WHERE value = ? AND rule = ? AND state = 'active' AND end_at > ? AND agent <> ?",
                             {by, reason, value, copy, t, origin}));
      !s) {
    return Fail(std::move(s.error()));
  }
  for (const auto& h : holders) {
    if (auto s = AuditIn(*tx, t, by, value, Sprintf("on %s: %s", h, reason)); !s) return Fail(std::move(s.error()));
  }
  if (auto s = tx->Commit(); !s) return Fail(std::move(s.error()));
  liftsHead_.stale();
  return holders;
}

// Stores lifts in bulk with a single audit row giving their number. It leaves the sanctions table
// as it is, unlike AddLift and AddLiftPairs. An empty list writes nothing, not even the audit row.
Status Store::AddLifts(const std::vector<Lift>& lifts, std::string_view by,
                       std::string_view reason, const timeutil::Time& at) {
  if (lifts.empty()) return {};
  const int64_t t = at.Unix();
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  if (auto s = InsertLifts(*tx, lifts, by, reason, t); !s) return Fail(std::move(s.error()));
  if (auto s = AuditIn(*tx, t, by, Sprintf("%d lifts", lifts.size()), reason); !s) return s;
  if (auto s = tx->Commit(); !s) return s;
  liftsHead_.stale();
  return {};
}

// Replaces lifts stored for the whole fleet with one per enrolled machine, since LiftsSince
// matches the agent exactly and does not hand out rows with an empty one. Two values and three
// machines give six lifts, and 6 is returned. The new rows get fresh ids, so they also reach
// machines whose cursor is past the old row.
Result<int64_t> Store::RepairFleetLifts(const timeutil::Time& at) {
  std::vector<std::string> values;
  {
    auto rows = db_->Query("SELECT DISTINCT value FROM lifts WHERE agent = '' ORDER BY value");
    if (!rows) return Fail(std::move(rows.error()));
    for (;;) {
      auto more = rows->Next();
      if (!more) return Fail(std::move(more.error()));
      if (!*more) break;
      values.push_back(rows->Text(0));
    }
  }
  if (values.empty()) return 0;
  auto hosts = enrolledHostnames();
  if (!hosts) return Fail(std::move(hosts.error()));
  std::vector<Lift> lifts;
  for (const auto& v : values) {
    for (const auto& h : *hosts) lifts.push_back(LiftOf(h, v));
  }
  const int64_t t = at.Unix();
  // One transaction: the machines never see the fleet lifts gone before
  // their own copies are there.
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  if (auto s = InsertLifts(*tx, lifts, "lists", "fleet lifts redistributed per machine", t); !s) {
    return Fail(std::move(s.error()));
  }
  // With no machine enrolled there are no copies to audit, but the fleet rows are still deleted
  // below and 0 is returned.
  if (!lifts.empty()) {
    if (auto s = AuditIn(*tx, t, "lists", Sprintf("%d lifts", lifts.size()),
                         "fleet lifts redistributed per machine");
        !s) {
      return Fail(std::move(s.error()));
    }
  }
  if (auto s = Done(tx->Exec("DELETE FROM lifts WHERE agent = ''")); !s) {
    return Fail(std::move(s.error()));
  }
  if (auto s = tx->Commit(); !s) return Fail(std::move(s.error()));
  liftsHead_.stale();
  return static_cast<int64_t>(lifts.size());
}

// The lift counterpart of OrdersSince, with the same cursor rules, except that only rows naming
// the machine itself match. A lift meant for everyone must therefore be stored once per machine.
Result<LiftPage> Store::LiftsSince(std::string_view agent, uint64_t cursor, int limit) {
  TableHead top = tableHead(liftsHead_, "lifts");
  if (top.known && cursor >= top.id) return LiftPage{{}, cursor};
  if (limit < 1) limit = 1000;
  auto rows = db_->Query(
      Sprintf("SELECT %s FROM lifts WHERE id > ? AND agent = ? ORDER BY id LIMIT ?", kLiftColumns),
      {cursor, agent, limit});
  if (!rows) return Fail(std::move(rows.error()));
  auto lifts = ScanLifts(*rows);
  if (!lifts) return Fail(std::move(lifts.error()));
  LiftPage page{std::move(*lifts), cursor};
  for (const Lift& l : page.Lifts) page.Cursor = std::max(page.Cursor, l.ID);
  if (top.known && page.Lifts.size() < static_cast<size_t>(limit) && page.Cursor < top.id) {
    page.Cursor = top.id;
  }
  return page;
}

Result<std::vector<Lift>> Store::LiftsFor(std::string_view value, int limit) {
  // A limit out of range falls back to 50 and is not clamped: 500 gives 50 rows, not 200.
  if (limit < 1 || limit > 200) limit = 50;
  auto rows = db_->Query(
      Sprintf("SELECT %s FROM lifts WHERE value = ? ORDER BY id DESC LIMIT ?", kLiftColumns),
      {value, limit});
  if (!rows) return Fail(std::move(rows.error()));
  return ScanLifts(*rows);
}

// Names the machines that are not revoked, in no fixed order. RepairFleetLifts and
// WithdrawListOrders use it to spread a fleet-wide lift over single machines.
Result<std::vector<std::string>> Store::enrolledHostnames() {
  auto rows = db_->Query("SELECT hostname FROM agents WHERE revoked = 0");
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<std::string> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) return out;
    out.push_back(rows->Text(0));
  }
}

// The name is bound twice: an empty list makes the first test true and returns the rows of all
// lists, otherwise the second test picks one list.
Result<std::vector<ListOrder>> Store::ListOrders(std::string_view list) {
  auto rows = db_->Query(
      "SELECT list, agent, value, order_id FROM list_orders WHERE ? = '' OR list = ? "
      "ORDER BY list, agent, value",
      {list, list});
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<ListOrder> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) return out;
    ListOrder o;
    rows->Scan(o.List, o.Agent, o.Value, o.OrderID);
    out.push_back(std::move(o));
  }
}

// Withdraws list orders in one transaction: cancels the open orders on the same agent and value,
// writes lifts for the machines and removes the list row. The lifts are needed because a cancelled
// order merely stops being returned, which a machine that has already read it would not notice.
Status Store::WithdrawListOrders(const std::vector<ListOrder>& rows, std::string_view by,
                                 std::string_view reason, const timeutil::Time& at) {
  if (rows.empty()) return {};
  auto hosts = enrolledHostnames();
  if (!hosts) return Fail(std::move(hosts.error()));
  const int64_t t = at.Unix();
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  int64_t written = 0;
  for (const ListOrder& r : rows) {
    if (auto s = Done(tx->Exec("UPDATE orders SET cancelled_at = ? WHERE agent = ? AND value = ? "
                               "AND cancelled_at = 0",
                               {t, r.Agent, r.Value}));
        !s) {
      return s;
    }
    std::vector<Lift> lifts;
    if (!r.Agent.empty()) {
      lifts.push_back(LiftOf(r.Agent, r.Value));
    } else {
      // A fleet-wide row becomes one lift per enrolled machine, as LiftsSince requires. One row
      // for a single machine and one for a fleet of three add up to 4 in the audit row.
      for (const auto& h : *hosts) lifts.push_back(LiftOf(h, r.Value));
    }
    if (auto s = InsertLifts(*tx, lifts, by, reason, t); !s) return Fail(std::move(s.error()));
    written += static_cast<int64_t>(lifts.size());
    if (auto s = Done(tx->Exec("DELETE FROM list_orders WHERE list = ? AND agent = ? AND value = ?",
                               {r.List, r.Agent, r.Value}));
        !s) {
      return s;
    }
  }
  if (auto s = AuditIn(*tx, t, by, Sprintf("%d lifts", written), reason); !s) return s;
  if (auto s = tx->Commit(); !s) return s;
  // Both heads are marked stale after the commit, because lifts were added and orders may have
  // been cancelled.
  liftsHead_.stale();
  ordersHead_.stale();
  return {};
}

// Counts values, not rows: one held by two lists, or for several machines, counts once.
Result<int64_t> Store::ListBlockCount() {
  int64_t n = 0;
  if (auto s = db_->QueryRow("SELECT count(DISTINCT value) FROM list_orders", {}, n); !s) {
    return Fail(std::move(s.error()));
  }
  return n;
}

}  // namespace mw::store
