// Planner statistics. SQLite 3.40's "PRAGMA optimize" analyses only tables
// that have statistics already, so a database that never had an ANALYZE
// never gets any, and the planner picks indexes by their shape alone (the
// lift's UPDATE then walks a machine's every sanction). The store gathers
// them itself, table by table, for every indexed table that has none or
// whose size has changed much since; tables found without any at open are
// analysed at once, before the writes that depend on them.
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/format.h"
#include "store/stats.h"
#include "store/store.h"

namespace mw::store {
namespace {

// Rows each index is sampled over; keeps one table's ANALYZE at a few
// milliseconds whatever its size.
constexpr int kAnalysisLimit = 2000;
// A table is analysed again once its size has doubled or halved, and has
// moved by at least this many rows.
constexpr int64_t kMinChange = 100;

std::string Quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool Stale(std::optional<int64_t> recorded, int64_t rows) {
  if (!recorded) return rows > 0;
  int64_t was = *recorded;
  if (std::llabs(rows - was) < kMinChange) return false;
  return rows > 2 * was || 2 * rows < was;
}

// The indexed tables, and the size on record of those that have statistics
// (the first number of a row is the table's size as last estimated).
struct OnRecord {
  std::vector<std::string> tables;
  std::map<std::string, int64_t> sizes;
};

Result<OnRecord> ReadOnRecord(sql::Pool& db) {
  OnRecord out;
  {
    auto rows = db.Query(
        "SELECT DISTINCT tbl_name FROM sqlite_schema WHERE type = 'index' "
        "AND tbl_name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY tbl_name");
    if (!rows) return Fail(std::move(rows.error()));
    if (auto s = rows->Each([&](sql::Rows& r) { out.tables.push_back(r.Text(0)); }); !s) {
      return Fail(std::move(s.error()));
    }
  }
  int64_t has_stat = 0;
  if (auto s = db.QueryRow(
          "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'sqlite_stat1'", {},
          has_stat);
      !s) {
    return Fail(std::move(s.error()));
  }
  if (has_stat) {
    auto rows = db.Query("SELECT tbl, max(CAST(stat AS INTEGER)) FROM sqlite_stat1 GROUP BY tbl");
    if (!rows) return Fail(std::move(rows.error()));
    if (auto s = rows->Each([&](sql::Rows& r) { out.sizes[r.Text(0)] = r.Int(1); }); !s) {
      return Fail(std::move(s.error()));
    }
  }
  return out;
}

// ANALYZE loads the new statistics on its own connection only: every other
// connection, here or in another process, would plan (and keep its prepared
// statements planned) on the old ones until it reopens. A higher schema
// version makes each reload the schema with the statistics, and re-prepare
// its kept statements, at its next statement.
Status Replan(sql::Conn& c) {
  int64_t version = 0;
  if (auto s = c.QueryRow("PRAGMA schema_version", {}, version); !s) return Fail(std::move(s.error()));
  if (auto w = c.Exec(Sprintf("PRAGMA schema_version = %d", version + 1)); !w) {
    return Fail(std::move(w.error()));
  }
  return {};
}

// What the statistics say, to tell whether a pass changed them.
std::string StatisticsText(sql::Conn& c) {
  std::string text;
  (void)c.QueryRow(
      "SELECT coalesce(group_concat(tbl || ' ' || coalesce(idx, '') || ' ' || coalesce(stat, ''), "
      "char(10)), '') FROM sqlite_stat1",
      {}, text);
  return text;
}

}  // namespace

void OptimizeAtOpen(sql::Pool& db) {
  auto lease = db.Get();
  if (!lease) return;
  std::string before = StatisticsText(**lease);
  (void)(*lease)->ExecScript(Sprintf("PRAGMA analysis_limit=%d; PRAGMA optimize=0x10002;", kAnalysisLimit));
  if (StatisticsText(**lease) != before) (void)Replan(**lease);
}

Status Store::analyse(const std::string& table) {
  // One table per write transaction: the lock is held for one bounded
  // sample, not for the whole database.
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  if (auto w = tx->Exec(Sprintf("PRAGMA analysis_limit=%d", kAnalysisLimit)); !w) {
    return Fail(std::move(w.error()));
  }
  if (auto w = tx->Exec("ANALYZE " + Quoted(table)); !w) return Fail(std::move(w.error()));
  if (auto s = Replan(tx->tx().conn()); !s) return Fail(std::move(s.error()));
  return tx->Commit();
}

Result<std::vector<std::string>> Store::tablesWithoutStatistics() {
  auto record = ReadOnRecord(reader());
  if (!record) return Fail(std::move(record.error()));
  std::vector<std::string> out;
  for (const std::string& table : record->tables) {
    if (record->sizes.contains(table)) continue;
    // A handful of rows plans the same either way; counting stops past it.
    int64_t n = 0;
    if (auto s = reader().QueryRow(
            Sprintf("SELECT count(*) FROM (SELECT 1 FROM %s LIMIT %d)", Quoted(table), kMinChange + 1), {}, n);
        !s) {
      return Fail(std::move(s.error()));
    }
    if (n > kMinChange) out.push_back(table);
  }
  return out;
}

void Store::awaitFirstStatistics() {
  std::unique_lock lock(optimizer_mu_);
  optimizer_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return first_statistics_done_; });
}

Result<int> Store::refreshStatistics(const std::function<bool()>& stop) {
  // What there is and what is on record, read without the write lock.
  auto record = ReadOnRecord(reader());
  if (!record) return Fail(std::move(record.error()));
  const std::vector<std::string>& tables = record->tables;
  const std::map<std::string, int64_t>& recorded = record->sizes;

  int analysed = 0;
  for (const std::string& table : tables) {
    if (stop && stop()) break;
    int64_t n = 0;
    if (auto s = reader().QueryRow("SELECT count(*) FROM " + Quoted(table), {}, n); !s) {
      return Fail(std::move(s.error()));
    }
    auto it = recorded.find(table);
    if (!Stale(it == recorded.end() ? std::nullopt : std::optional(it->second), n)) {
      continue;
    }
    if (auto s = analyse(table); !s) return Fail(std::move(s.error()));
    ++analysed;
  }
  return analysed;
}

}  // namespace mw::store
