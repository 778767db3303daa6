// Retention: deleting rows by age, giving the freed pages back, and the row
// counts of the maintenance view.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "store/sequence.h"
#include "store/store.h"

namespace mw::store {
namespace {

// Sanctions per delete statement: small enough that a first prune of a large
// database never holds SQLite's lock for long, so that syncs in between get
// their turn well inside the busy time-out.
constexpr int64_t kPruneChunk = 2000;
// Rows per delete of the tables pruned by their own time column.
constexpr int64_t kRowChunk = 5000;
// The longest rest between two chunks.
constexpr auto kMaxRest = std::chrono::seconds(2);

constexpr int64_t kResendKeep = 7 * 24 * 3600;

int64_t Seconds(timeutil::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Deletes the rows of table whose column is before cut, kRowChunk at a time;
// returns how many.
Result<int64_t> DeleteBefore(sql::Pool& db, std::string_view table, std::string_view column,
                             int64_t cut) {
  std::string q =
      Sprintf("DELETE FROM %s WHERE rowid IN (SELECT rowid FROM %s WHERE %s < ? LIMIT %d)", table,
              table, column, kRowChunk);
  int64_t total = 0;
  for (;;) {
    auto w = db.Exec(q, {cut});
    if (!w) return Fail(std::move(w.error()));
    total += w->changes;
    if (w->changes < kRowChunk) return total;
  }
}

// A condition on sanctions with its parameters.
struct Cond {
  std::string where;
  std::vector<int64_t> params;
  // The parameters after the chunk's bounds.
  std::vector<sql::Arg> With(int64_t lo, std::optional<int64_t> hi = std::nullopt) const {
    std::vector<sql::Arg> args{lo};
    if (hi) args.emplace_back(*hi);
    for (int64_t p : params) args.emplace_back(p);
    return args;
  }
};

// Calls each(lo, hi) for consecutive id ranges (lo, hi] that together hold
// every sanction matching c, at most kPruneChunk of them per range. After
// each chunk it rests as long as the chunk took: turns at writing go in
// order of asking, so the writers queued behind a chunk (ingest at every
// sync) get at least as much of the database as the pruning does.
template <class F>
Status EachSanctionChunk(sql::Pool& db, const Cond& c, F&& each) {
  std::string q = Sprintf(
      "SELECT max(id) FROM (SELECT id FROM sanctions WHERE id > ? AND %s ORDER BY id LIMIT %d)",
      c.where, kPruneChunk);
  int64_t lo = 0;
  for (;;) {
    std::optional<int64_t> hi;
    if (auto s = db.QueryRow(q, c.With(lo), hi); !s) return s;
    if (!hi) return {};
    const auto started = std::chrono::steady_clock::now();
    if (auto s = each(lo, *hi); !s) return s;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::steady_clock::now() - started, kMaxRest));
    lo = *hi;
  }
}

// Deletes the rows of table (keyed by sanction_id) of the sanctions in
// (lo, hi] that match c; returns how many.
Result<int64_t> DeleteOfSanctions(sql::Pool& db, std::string_view table, const Cond& c, int64_t lo,
                                  int64_t hi) {
  auto w = db.Exec(Sprintf("DELETE FROM %s WHERE sanction_id IN (SELECT id FROM sanctions "
                           "WHERE id > ? AND id <= ? AND %s)",
                           table, c.where),
                   c.With(lo, hi));
  if (!w) return Fail(std::move(w.error()));
  return w->changes;
}

// Records the highest number of seq given out, so that deleting the newest
// rows never lets their numbers come again.
Status KeepHighWater(Store& st, const sequence& seq) {
  auto tx = st.beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  auto last = lastIssued(*tx, seq);
  if (!last) return Fail(std::move(last.error()));
  if (auto s = noteIssued(*tx, seq, *last); !s) return s;
  return tx->Commit();
}

}  // namespace

PruneResult Store::Prune(const timeutil::Time& now, timeutil::Duration evidence,
                         timeutil::Duration samples, timeutil::Duration sanctions,
                         timeutil::Duration hits, timeutil::Duration hit_lines) {
  PruneResult out;
  auto& m = out.Removed;
  const int64_t t = now.Unix();
  auto fail = [&](Error e) {
    out.Err = Fail(std::move(e));
    return std::move(out);
  };

  // Resends: the queue position must survive the deletion of its newest rows.
  {
    int64_t old = 0;
    if (auto s = db_->QueryRow("SELECT count(*) FROM fleet_resend WHERE queued_at < ?",
                               {t - kResendKeep}, old);
        !s) {
      return fail(std::move(s.error()));
    }
    if (old > 0) {
      if (auto s = KeepHighWater(*this, kResendSeqs); !s) return fail(std::move(s.error()));
      auto n = DeleteBefore(*db_, "fleet_resend", "queued_at", t - kResendKeep);
      if (!n) return fail(std::move(n.error()));
      if (*n > 0) m["fleet_resend"] = *n;
    }
  }

  if (hits > timeutil::Duration::zero()) {
    auto n = PruneHits(now.Add(-hits));
    if (!n) return fail(std::move(n.error()));
    m["hits"] = *n;
  }
  if (hit_lines > timeutil::Duration::zero()) {
    auto n = PruneHitLines(now.Add(-hit_lines));
    if (!n) return fail(std::move(n.error()));
    if (*n > 0) m["hit_lines"] = *n;
  }

  // The evidence of the chunk's sanctions matching c, then their fields.
  auto drop_evidence = [&](const Cond& c, int64_t lo, int64_t hi) -> Status {
    for (std::string_view table : {"evidence", "evidence_fields"}) {
      auto n = DeleteOfSanctions(*db_, table, c, lo, hi);
      if (!n) return Fail(std::move(n.error()));
      m[std::string(table)] += *n;
    }
    return {};
  };

  if (evidence > timeutil::Duration::zero()) {
    const Cond c{"start_at < ?", {t - Seconds(evidence)}};
    m["evidence"] += 0;
    m["evidence_fields"] += 0;
    auto s = EachSanctionChunk(*db_, c,
                               [&](int64_t lo, int64_t hi) { return drop_evidence(c, lo, hi); });
    if (!s) return fail(std::move(s.error()));
  }

  if (samples > timeutil::Duration::zero()) {
    const int64_t cut = t - Seconds(samples);
    for (std::string_view table : {"agent_samples", "hit_samples"}) {
      auto n = DeleteBefore(*db_, table, "at", cut);
      if (!n) return fail(std::move(n.error()));
      m[std::string(table)] = *n;
    }
  }

  if (sanctions > timeutil::Duration::zero()) {
    const Cond c{"start_at < ? AND end_at < ?", {t - Seconds(sanctions), t}};
    m["evidence"] += 0;
    m["evidence_fields"] += 0;
    m["sanctions"] = 0;
    bool noted = false;
    auto s = EachSanctionChunk(*db_, c, [&](int64_t lo, int64_t hi) -> Status {
      if (!noted) {
        if (auto k = KeepHighWater(*this, kSanctionIDs); !k) return k;
        noted = true;
      }
      if (auto d = drop_evidence(c, lo, hi); !d) return d;
      auto w = db_->Exec(Sprintf("DELETE FROM sanctions WHERE id > ? AND id <= ? AND %s", c.where),
                         c.With(lo, hi));
      if (!w) return Fail(std::move(w.error()));
      m["sanctions"] += w->changes;
      return {};
    });
    if (!s) return fail(std::move(s.error()));
  }
  return out;
}

Result<int64_t> Store::PruneFields(const timeutil::Time& now, timeutil::Duration age) {
  const Cond c{"start_at < ?", {now.Unix() - Seconds(age)}};
  int64_t total = 0;
  auto s = EachSanctionChunk(*db_, c, [&](int64_t lo, int64_t hi) -> Status {
    auto n = DeleteOfSanctions(*db_, "evidence_fields", c, lo, hi);
    if (!n) return Fail(std::move(n.error()));
    total += *n;
    return {};
  });
  if (!s) return Fail(std::move(s.error()));
  return total;
}

Status Store::Vacuum() {
  auto lease = db_->Get();
  if (!lease) return Fail(std::move(lease.error()));
  // The writers keep temporary tables in memory; VACUUM's copy of the whole
  // database would then sit in memory too, so it gets temporary files.
  if (auto s = (*lease)->ExecScript("PRAGMA temp_store = FILE"); !s) return s;
  auto v = (*lease)->ExecScript("VACUUM");
  if (auto s = (*lease)->ExecScript((*lease)->options().temp_store_memory
                                        ? "PRAGMA temp_store = MEMORY"
                                        : "PRAGMA temp_store = DEFAULT");
      !s && v) {
    return s;
  }
  return v;
}

Result<std::map<std::string, int64_t>> Store::Sizes(const std::string& path) {
  std::map<std::string, int64_t> out;
  for (std::string_view table : {"sanctions", "evidence", "evidence_fields", "agent_samples",
                                 "hit_samples", "hits", "lifts", "audit", "watched"}) {
    int64_t n = 0;
    if (auto s = db_->QueryRow(Sprintf("SELECT count(*) FROM %s", table), {}, n); !s) {
      return Fail(std::move(s.error()));
    }
    out[std::string(table)] = n;
  }
  bool any = false;
  int64_t bytes = 0;
  for (const std::string& p : {path, path + "-wal"}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      any = true;
      bytes += st.st_size;
    }
  }
  if (any) out["bytes"] = bytes;
  return out;
}

}  // namespace mw::store
