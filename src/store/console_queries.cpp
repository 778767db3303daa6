// The console's sanction list, its count, the facets and the earliest start,
// all over the one selection of a list filter.
#include "base/format.h"
#include "store/store.h"

namespace mw::store {
namespace {

// Runs the console's read queries over sanctions. A list filter becomes a condition whose SQL is
// written into the statement and whose arguments are bound in placeholder order, on a connection
// borrowed through consoleConn. The plain facets share facetQuery, while FieldFacets builds its
// own join. CountSanctions adds a memo and a table of running counts, both guarded by countMu_,
// and does its database work outside that lock.
constexpr int64_t kCountSlot = 8;  // seconds a count is remembered
constexpr size_t kMemoEntries = 200;

Result<std::vector<Facet>> ReadFacets(sql::Rows& rows, bool labelled) {
  std::vector<Facet> out;
  auto s = rows.Each([&](sql::Rows& r) {
    Facet f;
    f.Key = r.Text(0);
    if (labelled) f.Label = r.Text(1);
    f.N = r.Int(labelled ? 2 : 1);
    out.push_back(std::move(f));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

}  // namespace

// The order matters: the connection gets its memory setting back while still leased, then returns
// to the pool, and then the gate lets the next query in.
Store::ConsoleConn::~ConsoleConn() {
  if (!store_) return;
  if (gated_) (void)(*lease_)->Exec("PRAGMA temp_store = MEMORY");
  lease_.reset();
  if (gated_) store_->consoleGate_.release();
}

// Without a console_ pool the query borrows from db_, and the gate bounds how many do so at once.
// Until a ConsoleConn exists no destructor returns the permit, so the failure paths release it by
// hand.
Result<Store::ConsoleConn> Store::consoleConn() {
  if (console_) {
    auto lease = console_->Get();
    if (!lease) return Fail(std::move(lease.error()));
    return ConsoleConn(this, std::move(*lease), false);
  }
  consoleGate_.acquire();
  auto lease = db_->Get();
  if (!lease) {
    consoleGate_.release();
    return Fail(std::move(lease.error()));
  }
  if (auto s = (*lease)->Exec("PRAGMA temp_store = FILE"); !s) {
    consoleGate_.release();
    return Fail(std::move(s.error()));
  }
  return ConsoleConn(this, std::move(*lease), true);
}

Result<std::vector<Sanction>> Store::ListSanctions(const ListFilter& f, const timeutil::Time& now) {
  // A limit out of range falls back to 100, not to the nearest bound: 1001 gives 100, 1000 stays.
  int limit = f.Limit < 1 || f.Limit > 1000 ? 100 : f.Limit;
  int offset = f.Offset < 0 ? 0 : f.Offset;
  Condition c = f.where(now);
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  // The limit written as a number: only a literal lets the planner walk the
  // start index backwards and stop at the page's end instead of sorting the
  // whole selection.
  auto rows = (*conn)->Query(Sprintf("SELECT %s FROM %s WHERE %s ORDER BY start_at DESC, id DESC "
                                     "LIMIT %d OFFSET %d",
                                     kSanctionColumns, f.from(now), c.sql, limit, offset),
                             c.bind());
  if (!rows) return Fail(std::move(rows.error()));
  return scanSanctions(*rows);
}

Result<int64_t> Store::CountSanctions(const ListFilter& f, const timeutil::Time& now) {
  int64_t secs = now.Unix();
  // Rounds down to the slot start, for negative times too: for -3 the remainder becomes 5 and the
  // slot starts at -8.
  secs -= ((secs % kCountSlot) + kCountSlot) % kCountSlot;
  timeutil::Time t = timeutil::Time::Unix(secs);
  // Built for the slot start, so that callers within one slot get the same condition and can share
  // a count.
  Condition c = f.where(t);
  std::string key = c.key();
  std::shared_ptr<countFlight> flight;
  {
    std::unique_lock lock(countMu_);
    auto it = countMemo_.find(key);
    if (it != countMemo_.end() && secs - it->second.at.Unix() < kCountSlot) return it->second.n;
    // Pollers of one view arrive together: the first counts, the others
    // wait for its result rather than count the same rows again.
    if (auto running = countFlights_.find(key); running != countFlights_.end()) {
      // This copy keeps the flight alive after its owner has erased it from countFlights_.
      std::shared_ptr<countFlight> other = running->second;
      ++countWaiters_;
      // The wait gives up countMu_, which the owner needs to publish. Flights of other keys notify
      // countDone_ too, hence the check of done.
      countDone_.wait(lock, [&] { return other->done; });
      --countWaiters_;
      return other->result;
    }
    flight = std::make_shared<countFlight>();
    countFlights_.emplace(key, flight);
  }
  if (beforeCount) beforeCount();
  ++countsRun_;
  // The lambda catches the early returns: a failure must still reach the block below, or the
  // waiters would sleep on. It also returns the connection before countMu_ is taken again.
  Result<int64_t> result = [&]() -> Result<int64_t> {
    int64_t n = 0;
    auto conn = consoleConn();
    if (!conn) return Fail(std::move(conn.error()));
    auto s = (*conn)->QueryRow(Sprintf("SELECT count(*) FROM %s WHERE %s", f.from(t), c.sql), c.bind(), n);
    if (!s) return Fail(std::move(s.error()));
    return n;
  }();
  {
    std::lock_guard lock(countMu_);
    if (result) {
      // Checked before the insert, so the memo can reach 201 entries before it is emptied.
      if (countMemo_.size() > kMemoEntries) countMemo_.clear();
      countMemo_[key] = countEntry{*result, t};
    }
    flight->result = result;
    flight->done = true;
    // Erased under the same lock that stored the entry, so after a success a caller finds either
    // the flight or the remembered count.
    countFlights_.erase(key);
  }
  countDone_.notify_all();
  return result;
}

// The four text pieces become part of the SQL and must hold no placeholder, since the arguments
// are the filter's own followed by the limit. With labelled set, select must yield key and label.
Result<std::vector<Facet>> Store::facetQuery(const ListFilter& f, const timeutil::Time& now,
                                             std::string_view select, std::string_view extra,
                                             std::string_view group, std::string_view order,
                                             int limit, bool labelled) {
  Condition c = f.where(now);
  std::vector<sql::Arg> args = c.bind();
  args.emplace_back(limit);
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  auto rows = (*conn)->Query(Sprintf("SELECT %s, count(*) AS n FROM %s WHERE %s AND %s GROUP BY %s "
                                 "ORDER BY n DESC, %s LIMIT ?",
                                 select, f.from(now), c.sql, extra, group, order),
                         args);
  if (!rows) return Fail(std::move(rows.error()));
  return ReadFacets(*rows, labelled);
}

Result<FacetLists> Store::Facets(const ListFilter& f, const timeutil::Time& now, int limit) {
  FacetLists out;
  // Grouped on +column: an index of the column would walk every row in
  // index order instead of the filter's better plan.
  auto countries = facetQuery(f, now, "+sanctions.country", "sanctions.country != ''",
                              "+sanctions.country", "1 ASC", limit, false);
  if (!countries) return Fail(std::move(countries.error()));
  out.countries = std::move(*countries);
  // The number is cast to text for Key, but ties are ordered by the number itself, so 9 comes
  // before 10. max picks one name where a network has several.
  auto networks = facetQuery(f, now, "CAST(+sanctions.asn AS TEXT), max(sanctions.as_name)",
                             "sanctions.asn != 0", "+sanctions.asn", "+sanctions.asn ASC", limit,
                             true);
  if (!networks) return Fail(std::move(networks.error()));
  out.networks = std::move(*networks);
  return out;
}

// Grouping by the pair keeps one city name in two countries apart, with the country as the label.
Result<std::vector<Facet>> Store::CityFacets(const ListFilter& f, const timeutil::Time& now,
                                             int limit) {
  return facetQuery(f, now, "sanctions.city, sanctions.country", "sanctions.city != ''",
                    "sanctions.city, sanctions.country", "sanctions.city ASC", limit, true);
}

Result<std::vector<Facet>> Store::AgentFacets(const ListFilter& f, const timeutil::Time& now,
                                              int limit) {
  return facetQuery(f, now, "sanctions.agent", "1=1", "sanctions.agent", "sanctions.agent ASC",
                    limit, false);
}

Result<std::vector<Facet>> Store::RuleFacets(const ListFilter& f, const timeutil::Time& now,
                                             int limit) {
  return facetQuery(f, now, "sanctions.rule", "1=1", "sanctions.rule", "sanctions.rule ASC", limit,
                    false);
}

Result<std::vector<Facet>> Store::FieldFacets(const ListFilter& f, std::string_view field,
                                              const timeutil::Time& now, int limit) {
  Condition c = f.where(now);
  std::vector<sql::Arg> args;
  // The name goes first because its placeholder, in the join, stands before those of the WHERE
  // clause.
  args.emplace_back(field);
  for (const sql::Arg& a : c.bind()) args.push_back(a);
  args.emplace_back(limit);
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  // CROSS JOIN keeps the selected sanctions as the outer loop.
  auto rows = (*conn)->Query(
      Sprintf("SELECT ef.value, count(DISTINCT sanctions.id) AS n FROM %s CROSS JOIN "
              "evidence_fields ef ON ef.sanction_id = sanctions.id AND ef.name = ? "
              "WHERE %s GROUP BY ef.value ORDER BY n DESC, ef.value ASC LIMIT ?",
              f.from(now), c.sql),
      args);
  if (!rows) return Fail(std::move(rows.error()));
  return ReadFacets(*rows, false);
}

Result<timeutil::Time> Store::EarliestStart(const ListFilter& f, const timeutil::Time& now) {
  Condition c = f.where(now);
  // min over no rows is NULL, which needs the optional. That case and a start of 0 both become the
  // zero Time.
  std::optional<int64_t> min;
  auto conn = consoleConn();
  if (!conn) return Fail(std::move(conn.error()));
  auto s = (*conn)->QueryRow(Sprintf("SELECT min(sanctions.start_at) FROM %s WHERE %s", f.from(now), c.sql),
                         c.bind(), min);
  if (!s) return Fail(std::move(s.error()));
  if (!min || *min == 0) return timeutil::Time();
  return timeutil::Time::Unix(*min).UTC();
}

}  // namespace mw::store
