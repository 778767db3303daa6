// Schema migration: brings an empty file or a database of an earlier release
// to the current schema and runs the one-time repairs of stored data. Every
// step tests first or tolerates repetition, so it runs in full at each start.
#include <charconv>
#include <ctime>

#include "base/format.h"
#include "store/schema.h"
#include "store/store.h"

namespace mw::store {

// In fleet.cpp, beside the record's other readers and writers.
Status migrateSharedRecords(sql::Conn& c);

namespace {

struct Repair {
  std::string_view flag;
  std::vector<std::pair<std::string_view, std::string_view>> steps;  // statement, message
};

// The newest lift of the sanction's machine and value whose creation time
// satisfies `when` (an SQL condition over l.created_at), as column `col`.
#define MW_NEWEST_LIFT(col, when)                      \
  "coalesce((SELECT l." col                            \
  " FROM lifts l WHERE l.agent = sanctions.agent AND " \
  "l.value = sanctions.value AND " when " ORDER BY l.id DESC LIMIT 1), '')"
#define MW_ANY_LIFT(when)                                              \
  "EXISTS (SELECT 1 FROM lifts l WHERE l.agent = sanctions.agent AND " \
  "l.value = sanctions.value AND " when ")"
#define MW_NEAR_END "l.created_at BETWEEN sanctions.end_at - 2 AND sanctions.end_at + 2"
#define MW_IN_SPAN "l.created_at BETWEEN sanctions.start_at AND sanctions.end_at"
// Bans that lists once ordered on whole ranges, told by their first line.
#define MW_LIST_RANGE                                                                           \
  "(SELECT s.id FROM sanctions s WHERE s.rule = 'manual' AND substr(s.value, -3) <> '/32' "     \
  "AND substr(s.value, -4) <> '/128' AND EXISTS (SELECT 1 FROM evidence e WHERE "               \
  "e.sanction_id = s.id AND substr(e.raw, 1, length('manual ban ordered by lists — list ')) " \
  "= 'manual ban ordered by lists — list '))"

const std::vector<Repair>& Repairs() {
  static const std::vector<Repair> repairs = {
      {"hit_samples_flow", {{"DELETE FROM hit_samples", "store: clearing the sampled levels: %w"}}},
      {"targets_repaired",
       {{"UPDATE evidence_fields SET name = 'path' WHERE name = 'target' AND instr(value, '://') > "
         "0",
         "store: repairing the URL targets: %w"}}},
      {"manual_ranges_purged",
       {{"DELETE FROM evidence_fields WHERE sanction_id IN " MW_LIST_RANGE,
         "store: purging the list-order bans: %w"},
        {"DELETE FROM sanctions WHERE id IN " MW_LIST_RANGE,
         "store: purging the list-order bans: %w"},
        {"DELETE FROM evidence WHERE sanction_id NOT IN (SELECT id FROM sanctions)",
         "store: purging the list-order bans: %w"}}},
      {"lifts_on_sanctions",
       {{"UPDATE sanctions SET state = 'lifted', "
         "lifted_by = " MW_NEWEST_LIFT(
             "by", MW_NEAR_END) ", "
                                "lift_reason = " MW_NEWEST_LIFT(
                                    "reason", MW_NEAR_END) " "
                                                           "WHERE " MW_ANY_LIFT(MW_NEAR_END),
         "store: writing the lifts onto their sanctions: %w"},
        {"UPDATE sanctions SET "
         "lifted_by = " MW_NEWEST_LIFT(
             "by", MW_IN_SPAN) ", "
                               "lift_reason = " MW_NEWEST_LIFT(
                                   "reason", MW_IN_SPAN) " "
                                                         "WHERE state = 'lifted' AND lifted_by = "
                                                         "'' AND " MW_ANY_LIFT(MW_IN_SPAN),
         "store: naming the lifts on their sanctions: %w"}}},
      {"lifts_on_sanctions_late",
       {{"UPDATE sanctions SET state = 'lifted', "
         "lifted_by = " MW_NEWEST_LIFT(
             "by", MW_IN_SPAN) ", "
                               "lift_reason = " MW_NEWEST_LIFT(
                                   "reason",
                                   MW_IN_SPAN) " "
                                               "WHERE state <> 'lifted' AND end_at <= ?1 "
                                               "AND " MW_ANY_LIFT(
                                                   MW_IN_SPAN
                                                   " AND l.created_at >= sanctions.end_at - 600"),
         "store: writing the late lifts onto their sanctions: %w"}}},
      {"recidivism_copies_named",
       {{"UPDATE sanctions SET rule = 'fleet:recidivism' WHERE rule = 'manual' AND "
         "(SELECT o.by FROM orders o WHERE o.value = sanctions.value AND "
         "(o.agent = sanctions.agent OR o.agent = '') AND "
         "o.created_at <= sanctions.start_at + 120 "
         "ORDER BY o.created_at DESC, o.id DESC LIMIT 1) = 'recidivism'",
         "store: naming recidivism's bans: %w"}}},
  };
  return repairs;
}

#undef MW_NEWEST_LIFT
#undef MW_ANY_LIFT
#undef MW_NEAR_END
#undef MW_IN_SPAN
#undef MW_LIST_RANGE

// Go's strconv.Atoi, with anything that is no number reading as 0.
int64_t AtoiOrZero(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return 0;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

Status Run(sql::Conn& c, std::string_view q, std::string_view message, sql::Args args = {}) {
  auto r = c.Exec(q, args);
  if (!r) return Fail(Errorf(message, r.error()));
  return {};
}

Status Script(sql::Conn& c, std::string_view script, std::string_view message) {
  auto r = c.ExecScript(script);
  if (!r) return Fail(Errorf(message, r.error()));
  return {};
}

// Creates the counts that create makes and the triggers that keep them,
// counted anew by recount, unless all `want` objects of sqlite_master that
// objects (a condition over type and name) selects are there.
Status Counted(sql::Conn& c, std::string_view objects, int64_t want, std::string_view create,
               std::string_view recount, std::string_view message) {
  if (auto s = c.Begin(); !s) return Fail(Errorf(message, s.error()));
  int64_t present = 0;
  Status s =
      c.QueryRow(Sprintf("SELECT count(*) FROM sqlite_master WHERE %s", objects), {}, present);
  if (!s) s = Fail(Errorf(message, s.error()));
  if (s && present != want) {
    s = Script(c, create, message);
    if (s) s = Script(c, recount, message);
  }
  if (s) s = Run(c, "COMMIT", message);
  if (!s && c.InTransaction()) (void)c.Exec("ROLLBACK");
  return s;
}

}  // namespace

Result<bool> Store::hasColumn(sql::Conn& c, std::string_view table, std::string_view column) {
  auto rows = c.Query("SELECT name FROM pragma_table_info(?)", {table});
  if (!rows) return Fail(Errorf("store: table_info %s: %w", table, rows.error()));
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) return false;
    if (rows->TextView(0) == column) return true;
  }
}

Result<bool> Store::uniqueOnPair(sql::Conn& c) {
  auto rows = c.Query("SELECT name, \"unique\", origin FROM pragma_index_list('sanctions')");
  if (!rows) return Fail(Errorf("store: index_list: %w", rows.error()));
  std::string index;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) return false;
    if (rows->Int(1) == 1 && rows->TextView(2) == "u") {
      index = rows->Text(0);
      break;
    }
  }
  int64_t n = 0;
  if (auto s = c.QueryRow("SELECT count(*) FROM pragma_index_info(?)", {index}, n); !s) {
    return Fail(std::move(s.error()));
  }
  return n == 2;
}

Status Store::migrate() {
  auto lease = db_->Get();
  if (!lease) return Fail(Errorf("store: schema: %w", lease.error()));
  sql::Conn& c = **lease;

  if (auto s = Script(c, schema::kMain, "store: schema: %w"); !s) return s;
  if (auto s = Script(c, schema::kAbuseDesks, "store: schema (owner reports): %w"); !s) return s;
  for (const auto& col : schema::AbuseDeskColumns()) {
    auto r =
        c.Exec(Sprintf("ALTER TABLE %s ADD COLUMN %s %s", col.table, col.column, col.definition));
    if (!r && r.error().message().find("duplicate column") == std::string::npos) {
      return Fail(Errorf("store: schema (owner reports): %w", r.error()));
    }
  }
  if (auto s = Script(c, schema::kMailbox, "store: schema (report replies): %w"); !s) return s;
  // The daily limits read per-day counts of sent reports, the desk's pages
  // and badge the counts of replies. A file without such counts, or missing
  // one of their triggers, gets them counted from its rows in the
  // transaction that creates the triggers, so that no row written meanwhile
  // goes uncounted.
  if (auto s =
          Counted(c,
                  "(type = 'table' AND name IN ('owner_reports_day', 'owner_reports_asn_day')) "
                  "OR (type = 'trigger' AND name IN ('owner_reports_ai', 'owner_reports_ad', "
                  "'owner_reports_au'))",
                  5, schema::kOwnerReportCounts, schema::kOwnerReportRecount,
                  "store: owner report counts: %w");
      !s) {
    return s;
  }
  if (auto s = Counted(c,
                       "(type = 'table' AND name = 'reply_kinds') OR (type = 'trigger' AND name IN "
                       "('report_replies_ai', 'report_replies_ad', 'report_replies_au'))",
                       4, schema::kReplyCounts, schema::kReplyRecount, "store: reply counts: %w");
      !s) {
    return s;
  }

  auto pair = uniqueOnPair(c);
  if (!pair) return Fail(std::move(pair.error()));
  if (*pair) {
    if (auto s = Script(c,
                        "ALTER TABLE sanctions RENAME TO sanctions_v1;"
                        "DROP INDEX IF EXISTS sanctions_value;"
                        "DROP INDEX IF EXISTS sanctions_end;",
                        "store: schema 2, renaming: %w");
        !s) {
      return s;
    }
    if (auto s = Script(c, schema::kMain, "store: schema 2, recreating: %w"); !s) return s;
    constexpr std::string_view kCols =
        "id, agent, agent_id, value, ports, rule, threshold, start_at, end_at, enforced, hits, "
        "last_hit, state, report_state, report_at, received_at";
    if (auto s = Script(c,
                        Sprintf("INSERT INTO sanctions (%s) SELECT %s FROM sanctions_v1;"
                                "DROP TABLE sanctions_v1;"
                                "UPDATE meta SET value = '2' WHERE key = 'schema';",
                                kCols, kCols),
                        "store: schema 2, copying: %w");
        !s) {
      return s;
    }
  }

  auto old_evidence = hasColumn(c, "evidence", "agent");
  if (!old_evidence) return Fail(std::move(old_evidence.error()));
  if (*old_evidence) {
    if (auto s = Run(c, "DROP TABLE evidence", "store: dropping the old evidence table: %w"); !s) {
      return s;
    }
    if (auto s = Script(c, schema::kMain, "store: schema: %w"); !s) return s;
  }

  for (const auto& col : schema::LaterColumns()) {
    auto has = hasColumn(c, col.table, col.column);
    if (!has) return Fail(std::move(has.error()));
    if (*has) continue;
    auto r =
        c.Exec(Sprintf("ALTER TABLE %s ADD COLUMN %s %s", col.table, col.column, col.definition));
    // Rows written before the registry's own block names are redone.
    if (r && col.table == "block_contacts" && col.column == "net") {
      r = c.Exec("DELETE FROM block_contacts");
    }
    if (!r) return Fail(Errorf("store: adding %s.%s: %w", col.table, col.column, r.error()));
  }

  // Sharing records of the earlier form, one whole map per machine, become
  // references to maps stored once.
  {
    if (auto s = c.Begin(); !s) return Fail(Errorf("store: sharing records: %w", s.error()));
    Status s = migrateSharedRecords(c);
    if (s) s = Run(c, "COMMIT", "store: sharing records: %w");
    if (!s) {
      if (c.InTransaction()) (void)c.Exec("ROLLBACK");
      return Fail(Errorf("store: sharing records: %w", s.error()));
    }
  }

  for (std::string_view table : {"accounts", "api_tokens"}) {
    if (auto s = Run(c, Sprintf("UPDATE %s SET role = 'admin' WHERE role = 'operator'", table),
                     "store: renaming the operator role: %w");
        !s) {
      return s;
    }
  }

  // Indexes an earlier release made that another now serves: one on asn
  // alone is the leading column of the one on (asn, start_at), and cost
  // every sanction a B-tree of its own.
  for (std::string_view retired : {"sanctions_asn"}) {
    if (auto s = Run(c, Sprintf("DROP INDEX IF EXISTS %s", retired), "store: index: %w"); !s) return s;
  }

  bool remade = false;
  for (std::string_view index : schema::LaterIndexes()) {
    // An index that an earlier release made another way (whole where it is
    // now partial, or over other rows) is made again. SQLite keeps the
    // statement as written, less its IF NOT EXISTS.
    {
      constexpr std::string_view kHead = "CREATE INDEX IF NOT EXISTS ";
      std::string_view name = index.substr(kHead.size());
      name = name.substr(0, name.find(' '));
      const std::string wanted = "CREATE INDEX " + std::string(index.substr(kHead.size()));
      std::string stored;
      if (c.QueryRow("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {name},
                     stored) &&
          stored != wanted) {
        if (auto s = Run(c, Sprintf("DROP INDEX %s", name), "store: index: %w"); !s) return s;
        remade = true;
      }
    }
    if (auto s = Run(c, index, "store: index: %w"); !s) return s;
  }
  // Without statistics of its own a partial index looks cheaper than the
  // table to the planner, and a table already on record is not analysed
  // again until its size changes: taking it off the record has the store's
  // statistics pass analyse it anew.
  if (remade) {
    int64_t stat = 0;
    if (c.QueryRow("SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'", {}, stat) &&
        stat > 0) {
      if (auto s = Run(c, "DELETE FROM sqlite_stat1 WHERE tbl = 'sanctions'", "store: index: %w");
          !s) {
        return s;
      }
    }
  }

  // One immediate transaction: between the drop and the create a running
  // service's inserts would otherwise pass without counting.
  {
    if (auto s = c.Begin(); !s) return Fail(Errorf("store: counters: %w", s.error()));
    Status s = Run(c, "DROP TRIGGER IF EXISTS sanctions_ai", "store: counters: %w");
    if (s) s = Script(c, schema::kCounters, "store: counters: %w");
    if (s) s = Run(c, "COMMIT", "store: counters: %w");
    if (!s) {
      if (c.InTransaction()) (void)c.Exec("ROLLBACK");
      return s;
    }
  }

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const Repair& repair : Repairs()) {
    std::string done;
    if (c.QueryRow("SELECT value FROM meta WHERE key = ?", {repair.flag}, done) && done == "1") {
      continue;
    }
    for (const auto& [statement, message] : repair.steps) {
      // Only the late-lift repair takes an argument: the current time.
      auto r = std::string_view(statement).find("?1") != std::string_view::npos
                   ? c.Exec(statement, {now})
                   : c.Exec(statement);
      if (!r) return Fail(Errorf(message, r.error()));
    }
    if (auto s = Run(c,
                     "INSERT INTO meta (key, value) VALUES (?, '1') "
                     "ON CONFLICT (key) DO UPDATE SET value = '1'",
                     "store: %w", {repair.flag});
        !s) {
      return s;
    }
  }

  if (auto s =
          Run(c, "INSERT OR IGNORE INTO meta (key, value) VALUES ('schema', '2')", "store: %w");
      !s) {
    return s;
  }
  std::string version;
  if (auto s = c.QueryRow("SELECT value FROM meta WHERE key = 'schema'", {}, version); !s) {
    return Fail(Errorf("store: %w", s.error()));
  }
  if (AtoiOrZero(version) > schema::kVersion) {
    return Fail(Sprintf("store: schema version %s is newer than this binary understands (%d)",
                        version, schema::kVersion));
  }
  return {};
}

}  // namespace mw::store
