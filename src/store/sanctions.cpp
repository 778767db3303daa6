// The small lookups over stored sanctions that every other reader builds on:
// by id, by value, the highest id, evidence, fields and targets.
#include <ctime>

#include "base/format.h"
#include "store/store.h"

namespace mw::store {
namespace {

// Unix seconds in the process's local zone, as evidence times are shown.
timeutil::Time LocalTime(int64_t sec) {
  // The offset is looked up for this very instant, so in a zone with summer time a January and a
  // July line can carry different offsets.
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  localtime_r(&t, &tm);
  return timeutil::Time::Unix(sec).In(static_cast<int>(tm.tm_gmtoff),
                                      tm.tm_zone ? tm.tm_zone : "Local");
}

// The stored fields of one sanction in insertion order.
Result<std::vector<std::pair<std::string, std::string>>> FieldRows(sql::Pool& db, uint64_t id,
                                                                   bool by_index) {
  // Both queries give the same rows. The first forces the index, and SQLite refuses the statement
  // if that index does not exist; the second leaves the choice to the planner.
  auto rows = db.Query(by_index ? "SELECT name, value FROM evidence_fields INDEXED BY "
                                  "evidence_fields_sanction WHERE sanction_id = ? ORDER BY rowid"
                                : "SELECT name, value FROM evidence_fields WHERE sanction_id = ? "
                                  "ORDER BY rowid",
                       {id});
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<std::pair<std::string, std::string>> out;
  if (auto s = rows->Each([&](sql::Rows& r) { out.emplace_back(r.Text(0), r.Text(1)); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

}  // namespace

Result<std::optional<Sanction>> Store::SanctionByID(uint64_t id) {
  return firstSanction(db_->Query(sanctionByIDQuery(), {id}));
}

// Gives the history of a value: ended, lifted and unenforced sanctions are included, newest first,
// with the id settling equal starts. A limit below 1 means 100.
Result<std::vector<Sanction>> Store::SanctionsForValue(std::string_view value, int limit) {
  if (limit < 1) limit = 100;
  auto rows = db_->Query(Sprintf("SELECT %s FROM sanctions WHERE value = ? "
                                 "ORDER BY start_at DESC, id DESC LIMIT ?",
                                 kSanctionColumns),
                         {value, limit});
  if (!rows) return Fail(std::move(rows.error()));
  return scanSanctions(*rows);
}

// Unlike SanctionsForValue it has no limit, and it applies the same test of being in force as
// BannedAmong.
Result<std::vector<Sanction>> Store::InForceForValue(std::string_view value, const timeutil::Time& now) {
  // Through the value index: the planner would otherwise walk end_at over
  // every running ban of the fleet.
  auto rows = db_->Query(Sprintf("SELECT %s FROM sanctions INDEXED BY sanctions_value WHERE value = ? "
                                 "AND state = 'active' AND enforced = 1 AND end_at > ? "
                                 "ORDER BY start_at DESC, id DESC",
                                 kSanctionColumns),
                         {value, now.Unix()});
  if (!rows) return Fail(std::move(rows.error()));
  return scanSanctions(*rows);
}

Result<uint64_t> Store::MaxSanctionID() {
  int64_t id = 0;
  // On an empty table max is NULL and becomes 0.
  if (auto s = db_->QueryRow("SELECT coalesce(max(id), 0) FROM sanctions", {}, id); !s) {
    return Fail(std::move(s.error()));
  }
  return static_cast<uint64_t>(id);
}

// Replaces the Evidence of each sanction with its log lines and fields, at two queries apiece.
// After an error the sanctions before the failing one are already filled and the rest are
// unchanged.
Status Store::WithEvidence(std::vector<Sanction>& list) {
  for (Sanction& s : list) {
    std::vector<EvidenceLine> lines;
    // Lines of the same second keep the order they were stored in.
    auto rows = db_->Query(
        "SELECT at, raw, src_port FROM evidence WHERE sanction_id = ? ORDER BY at, rowid", {s.ID});
    if (!rows) return Fail(std::move(rows.error()));
    auto st = rows->Each([&](sql::Rows& r) {
      EvidenceLine l;
      l.At = LocalTime(r.Int(0));
      l.Raw = r.Text(1);
      // A port of zero or less means none is known, and the field is left out.
      if (int64_t port = r.Int(2); port > 0) l.Fields["src_port"] = std::to_string(port);
      lines.push_back(std::move(l));
    });
    if (!st) return st;
    auto fields = FieldRows(*db_, s.ID, false);
    if (!fields) return Fail(std::move(fields.error()));
    if (!fields->empty()) {
      // Fields without any log line still need a place, so an otherwise empty line is made to
      // carry them.
      if (lines.empty()) lines.emplace_back();
      // Fields are kept per sanction, not per line: all go on the first line,
      // whose own source port wins.
      for (auto& [name, value] : *fields) lines.front().Fields.emplace(name, value);
    }
    s.Evidence = std::move(lines);
  }
  return {};
}

// Folds the fields into one map. emplace does not overwrite, so of a name stored twice the first
// value stays.
Result<std::map<std::string, std::string>> Store::Facts(uint64_t id) {
  auto fields = FieldRows(*db_, id, true);
  if (!fields) return Fail(std::move(fields.error()));
  std::map<std::string, std::string> out;
  for (auto& [name, value] : *fields) out.emplace(std::move(name), std::move(value));
  return out;
}

// The lighter form of WithEvidence: no log lines are read, and each field gets an evidence line of
// its own. Two fields of the same name thus both survive, which the map in Facts could not hold.
Status Store::withFields(std::vector<Sanction>& list) {
  for (Sanction& s : list) {
    auto fields = FieldRows(*db_, s.ID, false);
    if (!fields) return Fail(std::move(fields.error()));
    // Done even if no field is stored, so nothing from before stays in the list.
    s.Evidence.clear();
    for (auto& [name, value] : *fields) {
      EvidenceLine l;
      l.Fields.emplace(std::move(name), std::move(value));
      s.Evidence.push_back(std::move(l));
    }
  }
  return {};
}

// Collects the 'target' fields of many sanctions in one query. An id without any has no entry in
// the result.
Result<std::map<uint64_t, std::vector<std::string>>> Store::Targets(
    const std::vector<uint64_t>& ids) {
  std::map<uint64_t, std::vector<std::string>> out;
  if (ids.empty()) return out;
  std::string q =
      "SELECT sanction_id, value FROM evidence_fields INDEXED BY evidence_fields_sanction "
      "WHERE sanction_id IN (";
  std::vector<sql::Arg> args;
  // One more than the ids, for the field name bound last.
  args.reserve(ids.size() + 1);
  for (size_t i = 0; i < ids.size(); ++i) {
    q += i ? ",?" : "?";
    args.emplace_back(ids[i]);
  }
  // The rowid order runs across all ids, so each sanction's list still comes out in the order its
  // fields were stored.
  q += ") AND name = ? ORDER BY rowid";
  args.emplace_back("target");
  auto rows = db_->Query(q, args);
  if (!rows) return Fail(std::move(rows.error()));
  auto st = rows->Each([&](sql::Rows& r) {
    // The lookup creates the entry, but no list stays empty: the first row of an id always passes
    // both checks below.
    auto& list = out[static_cast<uint64_t>(r.Int(0))];
    std::string v = r.Text(1);
    // At most 20 different targets per sanction. The return skips just this row; rows of the other
    // ids are still read. The cap also keeps the search for repeats below short.
    if (list.size() >= 20) return;
    for (const auto& have : list) {
      if (have == v) return;
    }
    list.push_back(std::move(v));
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

}  // namespace mw::store
