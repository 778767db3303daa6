// The audit trail: one writer and the console's paged, filtered reads.
#include <algorithm>

#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

// The column name becomes part of the SQL text, as a bound parameter would be taken for a value;
// callers pass literals. GROUP BY 1 groups by that column, and equal counts are ordered by value
// so that the list is the same on each read.
Result<std::vector<AuditCount>> CountBy(sql::Pool& db, std::string_view column) {
  auto rows = db.Query(std::string("SELECT ") + std::string(column) +
                       ", count(*) AS n FROM audit GROUP BY 1 ORDER BY n DESC, 1 ASC");
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<AuditCount> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    out.push_back({rows->Text(0), rows->Int(1)});
  }
  return out;
}

}  // namespace

// The time is stored in whole seconds, and the row's id is left to the table. AuditQuery orders
// and pages by that id, so entries of the same second keep a fixed order.
Status Store::Audit(const timeutil::Time& at, std::string_view who, std::string_view action,
                    std::string_view target, std::string_view detail) {
  auto w = db_->Exec("INSERT INTO audit (at, who, action, target, detail) VALUES (?, ?, ?, ?, ?)",
                     {at.Unix(), who, action, target, detail});
  if (!w) return Fail(std::move(w.error()));
  return {};
}

Result<std::vector<AuditEntry>> Store::AuditQuery(const AuditFilter& f) {
  // A limit of 0 or -3 gives 100 rows, and 5000 gives 1000.
  int limit = f.Limit < 1 ? 100 : std::min(f.Limit, 1000);
  // A condition that holds for each row, so that the filters below can all start with AND, and no
  // filter at all still leaves a valid WHERE.
  std::string where = "1=1";
  // Held here so that the arguments outlive the query's binding.
  std::string pattern;
  std::vector<sql::Arg> args;
  // The bound is exclusive: passing the last id of one page gives the next. Before 5 with Limit 3
  // yields ids 4, 3, 2; 0 starts at the newest.
  if (f.Before != 0) {
    where += " AND id < ?";
    args.emplace_back(f.Before);
  }
  if (!f.Who.empty()) {
    where += " AND who = ?";
    args.emplace_back(f.Who);
  }
  if (!f.Action.empty()) {
    where += " AND action = ?";
    args.emplace_back(f.Action);
  }
  if (std::string_view q = text::TrimSpace(f.Q); !q.empty()) {
    // One pattern serves the three placeholders. It must not change after this, as the arguments
    // may refer to it until the query has run.
    pattern = "%" + like(q) + "%";
    where +=
        " AND (who LIKE ? ESCAPE '\\' OR target LIKE ? ESCAPE '\\' OR detail LIKE ? ESCAPE '\\')";
    args.emplace_back(pattern);
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  // Both time bounds are inclusive, so Since and Until at second 100 select the entries of that
  // second.
  if (!f.Since.IsZero()) {
    where += " AND at >= ?";
    args.emplace_back(f.Since.Unix());
  }
  if (!f.Until.IsZero()) {
    where += " AND at <= ?";
    args.emplace_back(f.Until.Unix());
  }
  // Arguments are bound by position: this one comes last because LIMIT holds the last placeholder.
  args.emplace_back(limit);

  auto rows = db_->Query("SELECT id, at, who, action, target, detail FROM audit WHERE " + where +
                             " ORDER BY id DESC LIMIT ?",
                         args);
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<AuditEntry> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    AuditEntry e;
    int64_t at = 0;
    rows->Scan(e.ID, at, e.Who, e.Action, e.Target, e.Detail);
    e.At = timeutil::Time::Unix(at);
    out.push_back(std::move(e));
  }
  return out;
}

// The facets cover the whole table, whatever filter a list beside them uses. If one of the three
// reads fails, the call fails and no partial result is returned.
Result<AuditFacetList> Store::AuditFacets() {
  AuditFacetList out;
  auto actions = CountBy(*db_, "action");
  if (!actions) return Fail(std::move(actions.error()));
  auto authors = CountBy(*db_, "who");
  if (!authors) return Fail(std::move(authors.error()));
  out.actions = std::move(*actions);
  out.authors = std::move(*authors);
  if (auto s = db_->QueryRow("SELECT count(*) FROM audit", {}, out.total); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

}  // namespace mw::store
