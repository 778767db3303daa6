// The store: the one handle on the controller's SQLite database, with a
// writer pool, a read-only reader pool, the process-wide write lock and the
// in-memory memos the store's operations keep beside the tables.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "sql/sql.h"
#include "store/memory.h"
#include "timeutil/time.h"

namespace mw::store {

// Where an address lies, as the geolocation hook answers.
struct Origin {
  std::string Country;
  uint32_t ASN = 0;
  std::string ASName;
  std::string City;
};

// A write transaction under the store's write lock. Destroying it rolls back
// what was not committed, then releases the lock.
class WriteTx {
 public:
  WriteTx(WriteTx&&) noexcept = default;
  WriteTx& operator=(WriteTx&&) = delete;

  Result<sql::Written> Exec(std::string_view q, sql::Args args = {}) { return tx_->Exec(q, args); }
  Result<sql::Rows> Query(std::string_view q, sql::Args args = {}) { return tx_->Query(q, args); }
  template <class... T>
  Status QueryRow(std::string_view q, sql::Args args, T&... out) {
    return tx_->QueryRow(q, args, out...);
  }
  Status Commit() { return tx_->Commit(); }
  Status Rollback() { return tx_->Rollback(); }
  sql::Tx& tx() { return *tx_; }
  // Ends the transaction if still open (rolling back) and unlocks the write
  // lock; memos may be updated between Commit and Release. Idempotent.
  void Release();
  ~WriteTx() { Release(); }

 private:
  friend class Store;
  WriteTx(std::unique_lock<std::mutex> lock, sql::Tx tx)
      : lock_(std::move(lock)), tx_(std::move(tx)) {}
  // Declared first so that it is released after the transaction has ended.
  std::unique_lock<std::mutex> lock_;
  std::optional<sql::Tx> tx_;
};

// One origin cell of a sync's hits.
struct HitCell {
  std::string Country;
  uint32_t ASN = 0;
  bool Test = false;
  bool Exempt = false;
  int64_t N = 0;
};

// A hit cell's identity.
struct cellKey {
  std::string Country;
  uint32_t ASN = 0;
  bool Test = false;
  bool Exempt = false;
  friend auto operator<=>(const cellKey&, const cellKey&) = default;
};

// A fraction of a cell's hits assigned to one second.
struct hitShare {
  std::string Country;
  uint32_t ASN = 0;
  bool Test = false;
  bool Exempt = false;
  double N = 0;
};

// The in-memory part of the hits history; every field under mu.
struct hitFlow {
  std::mutex mu;
  int64_t started = 0;  // Unix seconds of the store's opening
  // hostname -> second -> shares of that second
  std::map<std::string, std::map<int64_t, std::vector<hitShare>>> fineF;
  // hostname -> minute start -> cell -> hits not yet in hit_samples
  std::map<std::string, std::map<int64_t, std::map<cellKey, int64_t>>> pending;
  int64_t lastCut = 0;
};

// Memo of the in-force counters.
struct counters {
  std::mutex mu;
  std::map<std::string, int64_t> perAgent;  // hostname -> bans in force
  int64_t banned = 0;                       // addresses under a ban in force
  timeutil::Time bannedAt;                  // zero: read again
  timeutil::Time samplesAt;                 // when the fleet was last sampled
};

struct countEntry {
  int64_t n = 0;
  timeutil::Time at;
};

struct inForceMemo {
  timeutil::Time at;
  std::vector<int64_t> series;
};

// Memo of a table's highest id; a zero `at` makes the next reader query.
struct head {
  std::mutex mu;
  uint64_t id = 0;
  timeutil::Time at;
};

struct sharedSyncMemo {
  std::string sig;
  uint64_t backlog = 0;
};

struct hitCountEntry {
  timeutil::Time at;
  int64_t counting = 0;
  int64_t ended = 0;
  int64_t exempt = 0;
};

// One audit row as read back.
struct AuditEntry {
  uint64_t ID = 0;
  timeutil::Time At;
  std::string Who;
  std::string Action;
  std::string Target;
  std::string Detail;
};

// A query over the audit trail.
struct AuditFilter {
  int Limit = 0;         // below 1: 100; above 1000: 1000
  uint64_t Before = 0;   // 0: from the newest; else ids below it
  std::string Who;       // exact author, or any
  std::string Action;    // exact action, or any
  std::string Q;         // text searched in author, target and detail
  timeutil::Time Since;  // zero: no bound
  timeutil::Time Until;  // zero: no bound
};

// One facet line: a value and its number of rows.
struct AuditCount {
  std::string Value;
  int64_t N = 0;
};

struct AuditFacetList {
  std::vector<AuditCount> actions;
  std::vector<AuditCount> authors;
  int64_t total = 0;
};

class Store {
 public:
  struct Options {
    MemorySources memory;
    // How often the planner statistics are refreshed.
    std::chrono::milliseconds optimize_every = std::chrono::hours(6);
  };

  // Opens or creates the database at path (a new file gets mode 0600; a
  // missing parent directory is made with mode 0700), brings the schema to
  // the current version and returns the store. Errors read "store: ..."
  // (migration errors carry their own text).
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const Options& options);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes the pending hit minutes, marks the counters clean when they were
  // trusted or rebuilt in this run, and closes both pools. Every later call
  // of the store fails with a "database is closed" error.
  Status Close();

  // Whether the counter tables can be used as they stand: the last stop was
  // clean and they are of the current form. Removes the clean-stop marker, so
  // that a crash before the next Close leaves none.
  bool CountersTrusted();
  // Records that the counters were rebuilt in this run.
  void noteCountersRebuilt() { counters_ok_ = true; }

  // The meta value of key; empty when absent.
  Result<std::string> Meta(std::string_view key);
  // Upserts a meta value; a blank key is refused with "meta: empty key".
  Status SetMeta(std::string_view key, std::string_view value);

  // The 32 bytes of the named signing key, made on first use. Two first uses
  // at once agree on one key.
  Result<std::vector<uint8_t>> SigningKey(std::string_view name);

  // Records who did what to what. One statement outside the write lock.
  Status Audit(const timeutil::Time& at, std::string_view who, std::string_view action,
               std::string_view target, std::string_view detail);
  // Audit rows meeting the filter, newest first.
  Result<std::vector<AuditEntry>> AuditQuery(const AuditFilter& f);
  // Rows per action and per author, most frequent first (ties by value), and
  // the total. Three separate reads, not one snapshot.
  Result<AuditFacetList> AuditFacets();

  // The geolocation hook; set once before the store serves concurrent users.
  std::function<std::optional<Origin>(std::string_view addr)> Resolve;

  // Internal to the store's operations.

  // Takes the write lock and begins an immediate transaction; on failure the
  // lock is released and the error returned unchanged. Never call it while
  // holding a WriteTx (the lock does not nest).
  Result<WriteTx> beginWrite();
  // The writer pool.
  sql::Pool& db() { return *db_; }
  // The reader pool, or the writer pool when there is none.
  sql::Pool& reader() { return r_ ? *r_ : *db_; }
  bool hasReader() const { return r_ != nullptr; }
  // Writes every pending hit minute earlier than cut in one write
  // transaction; the rows are out of memory even when the write fails.
  Status flushHitMinutesBefore(int64_t cut);
  hitFlow& flow() { return *flow_; }

 private:
  Store() = default;
  Status migrate();
  Result<bool> uniqueOnPair(sql::Conn& c);
  Result<bool> hasColumn(sql::Conn& c, std::string_view table, std::string_view column);
  void warmReaders();
  void StartOptimizer(std::chrono::milliseconds every);
  void StopOptimizer();

  std::unique_ptr<sql::Pool> db_;
  std::unique_ptr<sql::Pool> r_;
  std::mutex writeMu_;
  // Memos: each map belongs to its own mutex alone. A memo's mutex may be
  // taken while writeMu_ is held, never the reverse.
  counters cnt_;
  std::mutex countMu_;
  std::map<std::string, countEntry> countMemo_;
  std::mutex inForceMu_;
  std::map<std::string, inForceMemo> inForce_;
  head ordersHead_, liftsHead_, sanctionsHead_;
  std::mutex cursorMu_;
  std::map<std::string, uint64_t> cursors_;
  std::map<std::string, sharedSyncMemo> sharedSyncs_;
  std::mutex hitCountMu_;
  std::map<std::string, hitCountEntry> hitCounts_;
  std::unique_ptr<hitFlow> flow_;
  std::atomic<bool> counters_ok_{false};

  std::mutex optimizer_mu_;
  std::condition_variable optimizer_cv_;
  bool optimizer_stop_ = false;
  std::thread optimizer_;
};

// text with every backslash, "%" and "_" preceded by a backslash, for a LIKE
// pattern that declares ESCAPE '\'.
std::string like(std::string_view text);

}  // namespace mw::store
