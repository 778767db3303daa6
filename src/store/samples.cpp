// Agent samples (each machine's own counters at a sync) and the per-minute
// hit samples a sync hands over directly.
#include "store/store.h"

namespace mw::store {
namespace {

// In seconds, 5,184,000 in all. noteIn subtracts it from the time of the sample being written, not
// from the clock, so the prune follows the time the caller passes in.
constexpr int64_t kSampleKeep = 60 * 86400;

// Division rounding down instead of toward zero, so that a bucket start is never later than the
// time it is made from. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // For -1 / 60 C++ gives 0 with remainder -1; the signs differ, so the result becomes -1. An
  // exact 120 / 60 stays 2.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Status Store::AddSample(std::string_view hostname, const timeutil::Time& at, int64_t hits,
                        int64_t bans, int64_t active, int64_t uptime) {
  SyncNotes n;
  n.Sample = SyncNotes::sample{hits, bans, active, uptime};
  return Note(hostname, n, at);
}

// Writes the parts that are set, inside the caller's transaction, and never commits. The first
// failed statement returns at once and leaves the later parts unwritten. An UPDATE for a hostname
// without a row changes nothing and still succeeds.
Status Store::noteIn(WriteTx& tx, std::string_view host, const SyncNotes& n, const timeutil::Time& now) {
  const int64_t t = now.Unix();
  auto run = [&](std::string_view q, sql::Args args) -> Status {
    if (auto w = tx.Exec(q, args); !w) return Fail(std::move(w.error()));
    return {};
  };
  if (n.Sample) {
    const SyncNotes::sample& a = *n.Sample;
    if (Status st = run("INSERT INTO agent_samples (agent, at, hits, bans, active, uptime) "
                        "VALUES (?, ?, ?, ?, ?, ?)",
                        {host, t, a.Hits, a.Bans, a.Active, a.Uptime});
        !st) {
      return st;
    }
    // The first samples of each hour remove those past their keep.
    if (t - FloorDiv(t, 3600) * 3600 < 60) {
      (void)tx.Exec("DELETE FROM agent_samples WHERE at < ?", {t - kSampleKeep});
    }
  }
  if (n.ClockSkew) {
    if (Status st = run("UPDATE agents SET clock_skew = ? WHERE hostname = ?", {*n.ClockSkew, host}); !st) {
      return st;
    }
  }
  if (n.Seen) {
    const SyncNotes::seen& e = *n.Seen;
    // Enforcement is bound twice, once for the test and once as the new value: an empty one keeps
    // what is stored.
    if (Status st = run("UPDATE agents SET last_seen = ?, last_addr = ?, agent_version = ?, min_controller = ?, "
                        "config_revision = ?, enforcement = CASE WHEN ? = '' THEN enforcement ELSE ? END "
                        "WHERE hostname = ?",
                        {t, e.Remote, e.Version, e.MinController, e.Revision, e.Enforcement, e.Enforcement,
                         host});
        !st) {
      return st;
    }
  }
  if (n.Shared) {
    if (Status st = run("UPDATE agents SET shared_sig = ?, shared_backlog = ? WHERE hostname = ?",
                        {n.Shared->Signature, n.Shared->Backlog, host});
        !st) {
      return st;
    }
  }
  if (n.OnRecord) {
    const SyncNotes::onRecord& r = *n.OnRecord;
    if (Status st = run("UPDATE agents SET shared_map = '', shared_base = ?, shared_less = ?, shared_target = ? "
                        "WHERE hostname = ?",
                        {r.Base, r.Less, r.Target, host});
        !st) {
      return st;
    }
  }
  if (n.Watched) {
    // One row per agent: a later sync replaces the time and the JSON instead of adding a row.
    if (Status st = run("INSERT INTO watched (agent, at, json) VALUES (?, ?, ?) "
                        "ON CONFLICT (agent) DO UPDATE SET at = excluded.at, json = excluded.json",
                        {host, t, *n.Watched});
        !st) {
      return st;
    }
  }
  return {};
}

Status Store::AddHitSamples(std::string_view hostname,
                            const std::function<void(const HitEmit&)>& cells) {
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  std::optional<Error> failed;
  // The closure refers to locals of this call, so cells must not keep it for use after it returns.
  HitEmit emit = [&](const timeutil::Time& at, const HitCell& c) {
    // Only the first error is kept. Later cells are ignored rather than written to a transaction
    // that is going to be dropped.
    if (failed) return;
    // The start of the minute: 12:34:56 is stored as 12:34:00. Cells of the same minute stay
    // separate rows.
    int64_t minute = FloorDiv(at.Unix(), 60) * 60;
    auto w = tx->Exec(
        "INSERT INTO hit_samples (agent, at, country, asn, hits, test, exempt) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {hostname, minute, c.Country, c.ASN, c.N, c.Test, c.Exempt});
    if (!w) failed = std::move(w.error());
  };
  cells(emit);
  if (failed) return Fail(std::move(*failed));  // the transaction rolls back
  return tx->Commit();
}

int64_t Store::HitSamplesSince(std::string_view hostname) {
  int64_t stored = 0;
  // MIN over no rows is NULL, which becomes 0, the mark for no samples at all.
  if (!db_->QueryRow("SELECT COALESCE(MIN(at), 0) FROM hit_samples WHERE agent = ?", {hostname},
                     stored)) {
    stored = 0;
  }
  int64_t pending = pendingSince(hostname);
  // The earlier of the two wins, with 0 meaning none: stored 600 and pending 480 give 480, pending
  // 900 gives 600.
  if (pending != 0 && (stored == 0 || pending < stored)) return pending;
  return stored;
}

}  // namespace mw::store
