// The store: the one handle on the controller's SQLite database, with a
// writer pool, a read-only reader pool, the process-wide write lock and the
// in-memory memos the store's operations keep beside the tables.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "sql/sql.h"
#include "store/agents.h"
#include "store/counters.h"
#include "store/fleet.h"
#include "store/hits.h"
#include "store/list_filter.h"
#include "store/memory.h"
#include "store/console.h"
#include "store/people.h"
#include "store/desk.h"
#include "store/repeat_offenders.h"
#include "store/upkeep.h"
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

// A fraction of a cell's hits assigned to each second of a run of seconds
// within one minute (offsets from the minute's start, both included). A
// sync's cell is one run per minute it touches rather than an entry per
// second: a fleet's hour of spread stays a few runs per machine and minute.
struct hitShare {
  std::string Country;
  uint32_t ASN = 0;
  bool Test = false;
  bool Exempt = false;
  uint8_t First = 0, Last = 0;
  double N = 0;
};

// The runs of one minute, in the order they came. A block lent to a reader
// is never changed again: writers change a copy, so that a fine series walks
// its blocks without holding the flow's mutex.
struct fineBlock {
  std::vector<hitShare> runs;
};
struct fineSlot {
  std::shared_ptr<fineBlock> block;
  bool lent = false;  // a reader may hold block
};

// The in-memory part of the hits history; every field under mu.
struct hitFlow {
  std::mutex mu;
  int64_t started = 0;  // Unix seconds of the store's opening
  // hostname -> minute start -> shares of that minute's seconds
  std::map<std::string, std::map<int64_t, fineSlot>> fineF;
  // hostname -> minute start -> cell -> hits not yet in hit_samples
  std::map<std::string, std::map<int64_t, std::map<cellKey, int64_t>>> pending;
  // The earliest minute pending for any machine (INT64_MAX: none), so that a
  // flush with nothing due does not walk every machine.
  int64_t oldest = INT64_MAX;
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

// A count being made now; callers of the same key wait for its result.
struct countFlight {
  bool done = false;
  Result<int64_t> result = 0;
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
  // Raises id to a newly committed row's id; 0 is ignored.
  void moved(uint64_t new_id);
  // Makes the next tableHead read the table.
  void stale();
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
    // When, after opening, and then how often the tables whose statistics
    // are missing or stale are analysed, in the background.
    std::chrono::milliseconds statistics_after = std::chrono::seconds(5);
    std::chrono::milliseconds statistics_every = std::chrono::hours(1);
    // Pages (of 4 KiB) the write-ahead log may hold before the store starts
    // it over, holding writers off for a moment; a file grown past this is
    // cut back to it when the log starts over.
    int log_pages = 16384;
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

  // Sanctions read back (main pool; driver errors unwrapped).

  // The sanction with that id, or none (no error) when there is none.
  Result<std::optional<Sanction>> SanctionByID(uint64_t id);
  // The sanctions of exactly that value, newest start first (then highest
  // id), at most limit (below 1: 100).
  Result<std::vector<Sanction>> SanctionsForValue(std::string_view value, int limit);
  // The sanctions of exactly that value in force at now (active, enforced,
  // ending after now), newest start first (then highest id), every one of
  // them: a value may stand on every machine of the fleet.
  Result<std::vector<Sanction>> InForceForValue(std::string_view value, const timeutil::Time& now);
  // The highest sanction id; 0 for an empty table.
  Result<uint64_t> MaxSanctionID();
  // Fills Evidence of each sanction; on failure the earlier ones keep theirs.
  Status WithEvidence(std::vector<Sanction>& list);
  // The evidence fields of one sanction; the first value of a name wins.
  Result<std::map<std::string, std::string>> Facts(uint64_t id);
  // Replaces Evidence of each sanction by one bare line per stored field.
  Status withFields(std::vector<Sanction>& list);
  // Sanction id to its distinct "target" values (at most 20, stored order).
  Result<std::map<uint64_t, std::vector<std::string>>> Targets(const std::vector<uint64_t>& ids);

  // Sanction queries of abuse reporting, lists and the network views
  // (sanction_reports.cpp). The two writes are single statements outside the
  // write lock.

  // Per value, the machines (agents absent: any; empty: none) on which it
  // is under an enforced, active ban ending after now.
  BannedMachines BannedAmong(const std::vector<std::string>& values, const timeutil::Time& now,
                             const std::optional<std::vector<std::string>>& agents);
  // The distinct values beginning with head (as text, ASCII case ignored)
  // among sanctions started at or after since.
  Result<int64_t> SanctionsUnder(std::string_view head, const timeutil::Time& since);
  // Enforced sanctions of the agents after id that nobody reported, not
  // fleet copies, oldest first, with their fields; limit below 1: 200.
  Result<std::vector<Sanction>> UnreportedAfter(uint64_t after,
                                                const std::vector<std::string>& agents, int limit);
  // Sanctions the controller reported and that were hit after since and more
  // than delay after the report, oldest last hit first; limit below 1: 50.
  Result<std::vector<Sanction>> RenewedReports(const timeutil::Time& since,
                                               const std::vector<std::string>& agents, int limit,
                                               timeutil::Duration delay);
  // Writes the controller's report outcome on the sanction.
  Status SettleReport(uint64_t id, std::string_view state, std::string_view detail, int64_t score,
                      const timeutil::Time& at);
  // Whether the controller has a report of exactly value standing ("sent").
  Result<bool> ControllerReported(std::string_view value);
  // Marks the controller's standing reports of value withdrawn.
  Status WithdrawControllerReports(std::string_view value, std::string_view detail,
                                   const timeutil::Time& at);
  // The controller's reports per state.
  Result<std::map<std::string, int64_t>> ReportCounts();
  // The AS's sanctions since then whose value lies in prefix, newest first,
  // at most limit (not above 0: 200) out of at most 50,000 read.
  Result<PrefixSanctions> SanctionsInPrefix(uint32_t asn, const net::Prefix& prefix,
                                            const timeutil::Time& since, int limit);
  // The AS's bans since then, no fleet copies nor manual ranges, newest
  // first, at most 200,000.
  Result<NetworkRows> SanctionsOfASN(uint32_t asn, const timeutil::Time& since,
                                     const timeutil::Time& now);
  // One row per value over the newest 1,000,000 enforced bans with an AS
  // since then, no fleet copies nor manual ranges.
  Result<NetworkRows> ConvictedSince(const timeutil::Time& since);

  // Geolocation.

  // Fills the origin of stored sanctions that have none, 500 at a time,
  // newest first, until none is left, the hook is not ready or stop is
  // requested. Returns the rows filled and the failure, if any.
  BackfillResult Backfill(std::stop_token stop, const timeutil::Time& now);
  // Asks for a new pass over the sanctions with a country and no city;
  // returns how many were reset.
  Result<int64_t> ResetCityBackfill();

  // Ingest.

  // Stores a machine's batch atomically: upserts on (host, agent id, start),
  // replaces the evidence of sanctions that carry lines, queues resends for
  // bans whose end moved later, advances the sanctions cursor. Batches that
  // arrive while another is written share the next transaction (one that
  // fails is written again alone). host must be the authenticated machine;
  // on failure nothing of the batch is stored.
  // Sanctions whose machine-side id exceeds 2^63-1 are left out and listed.
  // notes, when given, are written in the same group (in a transaction of
  // their own when the group fails), whatever becomes of the batch.
  Result<Recorded> Record(std::string_view host, const std::vector<Sanction>& batch,
                          const timeutil::Time& now, const SyncNotes* notes = nullptr);
  // Writes a contact's notes of its machine in the next group of batches, so
  // that the contacts of many syncs commit once and the writer's connection
  // keeps its cache. An unknown hostname changes nothing.
  Status Note(std::string_view host, const SyncNotes& notes, const timeutil::Time& now);

  // Per-machine positions and snapshots (one statement each, no write lock).

  // The stored sanctions cursor; a machine without a row is an error.
  Result<uint64_t> SanctionsCursor(std::string_view host);
  // Sets the cursor; a machine without a row changes nothing.
  Status SetSanctionsCursor(std::string_view host, uint64_t cursor);
  // Other machines' sanctions that host takes, after cursor and up to the
  // table's head, at most limit scanned (below 1: 1000).
  Result<FleetPage> FleetSince(std::string_view host, uint64_t cursor, const SharingMap& origins,
                               const timeutil::Time& now, int limit);
  // The machines other than origin holding a running copy of origin's ban.
  Result<std::vector<std::string>> FleetCopiesOf(std::string_view origin, std::string_view rule,
                                                 std::string_view value,
                                                 const timeutil::Time& now);
  Result<SharedSyncState> SharedSync(std::string_view host);
  Status SetSharedSync(std::string_view host, std::string_view signature, uint64_t backlog);
  // One snapshot per machine, replaced on every save (written as a note,
  // with the group of batches).
  Status SaveWatched(std::string_view host, const timeutil::Time& at, std::string_view json);
  Result<std::map<std::string, WatchedSnapshot>> LoadWatched();

  // The fleet resend queue and the sharing on record.

  // Queues the sanctions again, all or nothing; an empty list does nothing.
  Status QueueResend(const std::vector<uint64_t>& ids, const timeutil::Time& now);
  Result<uint64_t> ResendCursor(std::string_view host);
  Status SetResendCursor(std::string_view host, uint64_t cursor);
  // Queued sanctions that host takes and has not lifted itself, after cursor,
  // at most limit queue rows scanned (below 1: 500).
  Result<ResendPage> ResendsSince(std::string_view host, uint64_t cursor,
                                  const SharingMap& origins, const timeutil::Time& now, int limit);
  // The running bans of host's origins that host should hold and does not.
  Result<std::vector<uint64_t>> MissingCopies(std::string_view host, const SharingMap& origins,
                                              const timeutil::Time& now);
  // The same for each of hosts, which all take origins: each origin's bans in
  // force and the hosts' rows of their values are read once, in one snapshot.
  Result<MissedCopies> MissingCopiesOf(const std::vector<std::string>& hosts,
                                       const SharingMap& origins, const timeutil::Time& now);
  // A map that does not decode reads as none, without error.
  Result<SharedRecord> SharedMap(std::string_view host);
  Status SetSharedMap(std::string_view host, const std::optional<SharingMap>& map,
                      std::string_view target);
  // The same record by reference, without copying the map it names: machines
  // on one pack set all name that set's map, stored once.
  Result<SharedRef> SharedMapRef(std::string_view host);
  Status SetSharedMapRef(std::string_view host, const SharedRef& ref);
  // Both at once, in one write.
  Status SetShared(std::string_view host, const SharedSyncState& state, const SharedRef& ref);

  // Told of every commit that inserts or changes sanctions, under the write
  // lock (so in commit order); fn must be quick and must not call the store.
  // One hook, which the next owner's replaces.
  void SetOnCommit(const void* owner, std::function<void(const SanctionsCommit&)> fn);
  // Removes the hook when owner's is the one installed.
  void ClearOnCommit(const void* owner);

  // Orders and lifts.

  // Stores one order (at most 20 lines kept); exceptions are refused on an
  // order for one machine. Returns the order's id.
  Result<uint64_t> AddOrderWithLines(std::string_view agent, std::string_view value,
                                     int64_t seconds, std::string_view by,
                                     std::string_view reason, std::string_view report_as,
                                     const std::vector<EvidenceLine>& lines,
                                     const std::vector<std::string>& except,
                                     const timeutil::Time& at);
  // Cancels the standing fleet-wide orders of value; returns how many.
  Result<int64_t> CancelFleetOrders(std::string_view value, const timeutil::Time& at);
  // Standing orders for agent (its own and fleet-wide) after cursor, at most
  // limit (below 1: 1000).
  Result<OrderPage> OrdersSince(std::string_view agent, uint64_t cursor, int limit);
  // Orders in force at now, newest first, without their lines and without
  // the repeat-offender pass's; at most limit (below 1: 200).
  Result<std::vector<Order>> Orders(const timeutil::Time& now, int limit);
  // The standing orders of value, newest first, at most limit.
  Result<std::vector<Order>> OrdersFor(std::string_view value, int limit);
  // Lifts value on agent, marking its running sanctions lifted, with an audit
  // row; returns the lift's id.
  Result<uint64_t> AddLift(std::string_view agent, std::string_view value, std::string_view by,
                           std::string_view reason, bool withdraw, const timeutil::Time& at);
  // What AddLiftPairs wrote before it stopped.
  struct LiftsWritten {
    size_t n = 0;  // pairs written, from the front of the list
    Status err;    // the failure that stopped it
  };
  // Lifts each pair (only Agent and Value are read) as AddLift would, with
  // the same rows (the lift, the machine's running sanctions of exactly that
  // value marked lifted, an "unban" audit row), at most 500 pairs to a
  // transaction. A failure stops there; the transactions before it stay.
  LiftsWritten AddLiftPairs(const std::vector<Lift>& pairs, std::string_view by, std::string_view reason,
                            bool withdraw, const timeutil::Time& at);
  // Lifts, in one transaction, every running copy that other machines hold
  // of origin's ban (rule, value), as AddLift would one by one; returns the
  // machines lifted.
  Result<std::vector<std::string>> LiftFleetCopies(std::string_view origin, std::string_view rule,
                                                   std::string_view value, std::string_view by,
                                                   std::string_view reason, const timeutil::Time& at);
  // Stores the lifts (only Agent and Value of each are read) with one audit
  // row; sanctions are not touched.
  Status AddLifts(const std::vector<Lift>& lifts, std::string_view by, std::string_view reason,
                  const timeutil::Time& at);
  // Replaces every fleet-wide lift by one per enrolled machine; returns how
  // many lifts were written.
  Result<int64_t> RepairFleetLifts(const timeutil::Time& at);
  // agent's own lifts after cursor, at most limit (below 1: 1000).
  Result<LiftPage> LiftsSince(std::string_view agent, uint64_t cursor, int limit);
  // The lifts of value, newest first; a limit outside 1..200 means 50.
  Result<std::vector<Lift>> LiftsFor(std::string_view value, int limit);
  // The enrolled machines that are not revoked, in no particular order.
  Result<std::vector<std::string>> enrolledHostnames();

  // List orders.

  // The rows of list (every list when empty) by list, agent and value.
  Result<std::vector<ListOrder>> ListOrders(std::string_view list);
  // Cancels the rows' orders, lifts their values and deletes the rows, in
  // one transaction with one audit row.
  Status WithdrawListOrders(const std::vector<ListOrder>& rows, std::string_view by,
                            std::string_view reason, const timeutil::Time& at);
  // The number of distinct values among the list orders.
  Result<int64_t> ListBlockCount();

  // List parts (list_parts.cpp). The two transactions run on the writer pool
  // without the write lock; the rest are single statements there.

  // Makes parts (each prefix once) the list's standing parts: new prefixes
  // enter with since now, known ones get the given numbers, the others
  // leave with until now. All or nothing.
  Result<ListPartChanges> SetListParts(std::string_view list, const timeutil::Time& now,
                                       const std::vector<ListPart>& parts);
  // Ends every standing part of the list.
  Status CloseListParts(std::string_view list, const timeutil::Time& now);
  // The lists that have standing parts, in no fixed order.
  Result<std::vector<std::string>> StandingListNames();
  // Stamps the list's standing parts of those prefixes reported at at.
  Status MarkPartsReported(std::string_view list, const std::vector<std::string>& prefixes,
                           const timeutil::Time& at);
  // The standing parts (most attackers first, then prefix) or, with past,
  // the parts that left (latest first); at most limit.
  Result<std::vector<ListPart>> ListParts(std::string_view list, bool past, int limit);
  // Every standing part by list and prefix.
  Result<std::map<std::string, std::map<std::string, ListPart>>> StandingParts();
  // The standing parts held by the AS, by list, then most attackers first.
  Result<std::vector<ListPart>> PartsOfNetwork(uint32_t asn);
  // The parts a query over list, prefix, asn, as_name, since, until,
  // attackers, share, reported_at selects, in its order.
  Result<std::vector<ListPart>> queryParts(std::string_view q, sql::Args args);

  // In-force counters and fleet samples (counters.cpp). Times are compared
  // in Unix seconds; errors are the database's unless said otherwise.

  // Refills active_addr from the counting sanctions ending after now (errors
  // "active_addr: ..."), and daily too while it predates the present counting
  // rule ("daily: ..."), in steps of about `step` sanctions (0: the store's
  // own size), each a write transaction of its own. `stop` is asked before
  // each step; when it says so the rebuild ends with kCanceled and the
  // counters stay untrusted, so Close marks no clean stop and the next start
  // rebuilds them.
  Status RebuildCounters(const timeutil::Time& now, const std::function<bool()>& stop = {}, int64_t step = 0);
  // Deletes the active_addr rows whose latest end is at or before now.
  Status SweepCounters(const timeutil::Time& now);
  // The number of values under a counting ban at now; counted at most once
  // per 15 s, concurrent callers waiting for one count.
  Result<int64_t> ActiveAddresses(const timeutil::Time& now);
  // Notes the bans in force that a machine reported in its sample.
  void NoteAgentActive(std::string_view host, int64_t n);
  // Bans in force per machine: the reported counts less the list orders, or,
  // before any report, a count of the sanctions table.
  Result<std::map<std::string, int64_t>> ActiveCount(const timeutil::Time& now);
  // Stores the fleet sample of now's minute (a later one in the same minute
  // replaces it); prunes samples older than 400 days once an hour.
  Status SampleFleet(const timeutil::Time& now);
  // Addresses banned per step-long bucket from since to until (step at least
  // a second): the largest sample of each bucket, gaps carrying the last
  // value on. No samples at all: an empty series, not covered.
  Result<FleetSeriesResult> FleetSeries(const timeutil::Time& since, timeutil::Duration step,
                                        const timeutil::Time& until);
  // The limit keys of kind with the largest totals over the days UTC days up
  // to now's, each with its per-day counts.
  Result<std::vector<DailyRow>> Daily(std::string_view kind, int days, int limit,
                                      const timeutil::Time& now);
  // Daily over the whole UTC days from since's day to until's, as facets.
  Result<std::vector<Facet>> DailyFacets(std::string_view kind, const timeutil::Time& since,
                                         int limit, const timeutil::Time& until);
  // Every key of kind over the last days UTC days (every day when days < 1),
  // largest total first.
  Result<std::vector<BrowseRow>> Browse(std::string_view kind, int days,
                                        const timeutil::Time& now);

  // Hit flow (hitflow.cpp).

  // Adds one sync's hit cells to the machine's pending minute of now and
  // spreads them over the seconds since the previous report (1 to 60 of
  // them); then writes every minute that has ended. Returns the write's error.
  Status AddHitFlow(std::string_view host, const timeutil::Time& since,
                    const timeutil::Time& now, const std::vector<HitCell>& cells);
  // Writes every machine's minutes that ended before now's, for a timer, so
  // that the sync after a minute's end seldom finds them still to write.
  Status FlushHitMinutes(const timeutil::Time& now) { return flushHitMinutes(now); }

  // Hits history (hits.cpp).

  // Stores one agent's live and gone episodes in one write transaction; two
  // empty lists do nothing. Nothing of a failed call is stored.
  Status RecordHits(std::string_view agent, const std::vector<HitRecord>& live,
                    const std::vector<HitRecord>& gone, const timeutil::Time& now);
  // Many machines' in one transaction; when that fails, each machine's in
  // one of its own, so that one machine's failure stores the others. The
  // answers are in the machines' order.
  std::vector<Status> RecordHitsOf(const std::vector<MachineHits>& machines, const timeutil::Time& now);
  // Matching episodes, latest last hit first, at most limit (1 to 5000, else
  // 500); with lines, each with its stored lines.
  Result<std::vector<HitEpisode>> HitsInWindow(const HitFilter& f, int limit, bool lines);
  // Open, closed and exempt matching episodes, the window's ends rounded down
  // to 10 s; remembered for 10 s per filter.
  Result<HitCounts> HitsInWindowCounts(const HitFilter& f);
  // Distinct addresses per country, AS, rule and target.
  Result<HitFacetCounts> HitFacets(const HitFilter& f);
  // Deletes the episodes whose last hit is before the cut-off, with their
  // lines; returns how many episodes.
  Result<int64_t> PruneHits(const timeutil::Time& before);
  // Deletes the lines of those episodes; returns how many lines.
  Result<int64_t> PruneHitLines(const timeutil::Time& before);

  // Join tokens and enrolment (enrol.cpp). Callers pass the current time.

  struct MintedToken {
    std::string token;  // the only copy of the text in plain
    int64_t id = 0;
  };
  // Mints a token admitting uses enrolments (at least 1) until expires.
  // Errors read "store: ...".
  Result<MintedToken> CreateJoinToken(const timeutil::Time& now, const timeutil::Time& expires,
                                      int uses, std::string_view by);
  // The tokens valid at now, newest first.
  Result<std::vector<JoinToken>> JoinTokens(const timeutil::Time& now);
  // Spends every remaining use of a token; an unknown id is no error.
  Status RevokeJoinToken(int64_t id);
  // Admits a machine with a join token and returns its new credential.
  // Refusals: ErrJoinTokenRefused, ErrAgentActive; a refusal changes nothing.
  Result<std::string> Enrol(std::string_view hostname, std::string_view token,
                            const timeutil::Time& now, std::string_view remote,
                            std::string_view version, std::string_view min_controller);
  // Whether the credential is the machine's current one; an unknown or
  // revoked machine is refused without error.
  Result<bool> Authenticate(std::string_view hostname, std::string_view credential);
  // Stops the machine's credential and audits it; "agent %q is not enrolled"
  // for an unknown hostname.
  Status Revoke(std::string_view hostname, std::string_view by, const timeutil::Time& now);
  // Moves on with every enrolment and revocation this process makes.
  uint64_t credentialsGeneration() const { return credentialsChanged_.load(); }
  // A text that changes with every enrolment and revocation, by any process
  // (one query over the machines).
  Result<std::string> CredentialsState();
  // Records a contact; an empty enforcement keeps the stored one. An unknown
  // hostname changes nothing.
  Status Seen(std::string_view hostname, const timeutil::Time& now, std::string_view remote,
              std::string_view version, std::string_view min_controller,
              std::string_view revision, std::string_view enforcement);
  Status SetClockSkew(std::string_view hostname, int64_t skew);

  // Enrolled machines (agents.cpp): every row by hostname in byte order, and
  // the one with exactly that hostname (none when not enrolled).
  Result<std::vector<store::Agent>> Agents();
  Result<std::optional<store::Agent>> Agent(std::string_view hostname);

  // Agent samples and hit samples (samples.cpp).

  // Notes the machine's bans in force, then stores its sample; samples older
  // than 60 days are removed with the first sample of each hour.
  Status AddSample(std::string_view hostname, const timeutil::Time& at, int64_t hits,
                   int64_t bans, int64_t active, int64_t uptime);
  // Stores the cells that cells hands to emit, each under the minute of its
  // time, all or none. cells runs under the write lock and must not write to
  // the store.
  using HitEmit = std::function<void(const timeutil::Time& at, const HitCell& cell)>;
  Status AddHitSamples(std::string_view hostname, const std::function<void(const HitEmit&)>& cells);
  // Since when the machine's hit history reaches back, stored or pending, in
  // Unix seconds; 0 when it has none.
  int64_t HitSamplesSince(std::string_view hostname);

  // ---- Console people, tenants and queries (accounts.cpp, tokens.cpp,
  // owners.cpp, console_*.cpp) ----

  // Accounts. Names compare without regard to ASCII letter case unless said
  // otherwise; a missing account is no error for the readers.
  Result<std::optional<store::Account>> Account(std::string_view name);
  // Every account by stored name, in byte order.
  Result<std::vector<store::Account>> Accounts();
  // The sign-in material, the one-time-code secret decrypted; a sealed
  // secret without its key file is an error.
  Result<AccountCredentials> Credentials(std::string_view name);
  // The uniqueness check (any letter case) and the insert run in one
  // immediate transaction under the write lock.
  Status CreateAccount(std::string_view name, std::string_view password_hash,
                       std::string_view role, std::string_view owner, std::string_view by,
                       const timeutil::Time& now);
  // Renames the account and moves its sessions and preferences, in one
  // transaction with its audit row.
  Status RenameAccount(std::string_view from, std::string_view to, std::string_view by,
                       const timeutil::Time& now);
  Status SetPassword(std::string_view name, std::string_view hash);
  Status SetEmail(std::string_view name, std::string_view email);
  // Seals the secret with the state directory's key (made on first need)
  // and resets the last accepted step; an empty secret drops it.
  Status SetTOTP(std::string_view name, std::string_view secret);
  Status DisableAccount(std::string_view name, std::string_view by, const timeutil::Time& now);
  // Removes a disabled account with its preferences and sessions.
  Status PurgeAccount(std::string_view name, std::string_view by, const timeutil::Time& now);
  // Accepts step only when it is later than the last accepted one.
  Result<bool> UseTOTPStep(std::string_view name, int64_t step);
  // Refuses a role other than admin/operator/owner, an owner role without an
  // existing owner, and an admin role with one.
  Status checkRoleOwner(std::string_view role, std::string_view owner);
  // Assigns clause ("col = ?, ...") with values on the account named like
  // name; "no account named %q" when none. Not for the secret (SetTOTP).
  Status updateAccount(std::string_view name, std::string_view clause,
                       std::vector<sql::Arg> values);

  // Sessions: only the hash of an id is stored.
  Result<std::string> OpenSession(std::string_view account, std::string_view from,
                                  const timeutil::Time& now, const timeutil::Time& expires);
  // Invalid (no error) when unknown, expired, older than 30 days or of a
  // disabled account.
  Result<SessionInfo> SessionExpiry(std::string_view id, const timeutil::Time& now);
  Status TouchSession(std::string_view id, const timeutil::Time& expires);
  Status CloseSession(std::string_view id);
  // Closes the account's sessions (exact name) but keep's; empty keeps none.
  Status CloseOtherSessions(std::string_view account, std::string_view keep);

  // API tokens. A zero expiry never expires.
  Result<std::string> CreateAPIToken(std::string_view name, std::string_view role,
                                     std::string_view owner, std::string_view by,
                                     const timeutil::Time& now, const timeutil::Time& expires);
  // Unknown, revoked and expired tokens are not accepted, without error.
  // last_used is written when it is a minute old or more.
  Result<TokenAuth> AuthenticateAPI(std::string_view token, const timeutil::Time& now);
  Status RevokeAPIToken(std::string_view name, std::string_view by, const timeutil::Time& now);
  // Deletes a revoked or expired token.
  Status DeleteAPIToken(std::string_view name, std::string_view by, const timeutil::Time& now);
  Result<std::vector<APIToken>> APITokens();

  // Owners (tenants). An absent permissions map is stored as JSON null.
  Status CreateOwner(std::string_view name, std::string_view note,
                     const std::optional<std::map<std::string, std::string>>& perms,
                     std::string_view by, const timeutil::Time& at);
  // An absent note or map is left as it is.
  Status UpdateOwner(std::string_view name, const std::optional<std::string>& note,
                     const std::optional<std::map<std::string, std::string>>& perms,
                     std::string_view by, const timeutil::Time& at);
  // Refused while enabled accounts or unrevoked tokens belong to it; the
  // owner and its resources go in one write transaction.
  Status DeleteOwner(std::string_view name, std::string_view by, const timeutil::Time& at);
  Status AddOwnerResource(std::string_view owner, std::string_view kind, std::string_view value,
                          std::string_view by, const timeutil::Time& at);
  Status RemoveOwnerResource(std::string_view owner, std::string_view kind,
                             std::string_view value, std::string_view by,
                             const timeutil::Time& at);
  Result<std::optional<store::Owner>> Owner(std::string_view name);
  Result<std::vector<store::Owner>> Owners();
  // The owner of an account (any letter case) or a token (exact name); ''
  // when none or when there is no such credential.
  Result<std::string> OwnerOfAccount(std::string_view account);
  Result<std::string> OwnerOfToken(std::string_view token);
  // Runs q with name bound last; "no owner named %q" when no row changed.
  Status ownerExec(std::string_view name, std::string_view q, std::vector<sql::Arg> args);

  // Seals the clear one-time-code secrets of an older database.
  Status sealTOTPSecrets();

  // The console's sanction list (3 below: a page of at most 1000, 100 by
  // default, newest start first) and its count, remembered per filter for
  // one 8-second slot in a memo emptied past 200 entries.
  Result<std::vector<Sanction>> ListSanctions(const ListFilter& f, const timeutil::Time& now);
  Result<int64_t> CountSanctions(const ListFilter& f, const timeutil::Time& now);
  // For tests: counts that ran a query, callers waiting for another's count
  // now, and a hook run before each count's query.
  int64_t countsRun() const { return countsRun_.load(); }
  int countWaiters() const { return countWaiters_.load(); }
  std::function<void()> beforeCount;
  // Groups of the selection, most sanctions first, at most limit per list.
  Result<FacetLists> Facets(const ListFilter& f, const timeutil::Time& now, int limit);
  Result<std::vector<Facet>> CityFacets(const ListFilter& f, const timeutil::Time& now, int limit);
  Result<std::vector<Facet>> AgentFacets(const ListFilter& f, const timeutil::Time& now, int limit);
  Result<std::vector<Facet>> RuleFacets(const ListFilter& f, const timeutil::Time& now, int limit);
  // Distinct sanctions per value of the evidence field.
  Result<std::vector<Facet>> FieldFacets(const ListFilter& f, std::string_view field,
                                         const timeutil::Time& now, int limit);
  // The earliest start of the selection; zero when it is empty.
  Result<timeutil::Time> EarliestStart(const ListFilter& f, const timeutil::Time& now);

  // Windows of buckets: n = (until - since) / step + 1, at most 2000; a step
  // under a second counts as one second.
  // Sanctions started per bucket (Since becomes since).
  Result<std::vector<Bucket>> Series(ListFilter f, const timeutil::Time& since,
                                     timeutil::Duration step, const timeutil::Time& until);
  // Distinct values in force at each bucket's start; a plain filter reads
  // the fleet samples. Remembered 30 s (600 s beside partial samples) per
  // filter, start and step, in a memo emptied past 200 entries.
  Result<std::vector<int64_t>> InForceSeries(ListFilter f, const timeutil::Time& since,
                                             timeutil::Duration step, const timeutil::Time& until);
  // Hits below the threshold per bucket, from the stored minutes and the
  // in-memory flow, for the filter's machines, origins, regime and exempt flag.
  Result<std::vector<int64_t>> HitSeries(const ListFilter& f, const timeutil::Time& since,
                                         timeutil::Duration step, const timeutil::Time& until);
  // Hit increases and bans in force per bucket from the agents' counters,
  // for agent (empty: all), narrowed to scope when it is not empty (a
  // tenant's machines; only the empty name matches none).
  Result<std::vector<Sample>> Samples(std::string_view agent, const timeutil::Time& since,
                                      timeutil::Duration step, const timeutil::Time& until,
                                      const std::vector<std::string>& scope = {});

  // Streams of sanctions, 500 at a time: evidence and targets are loaded per
  // batch, then the callback gets each sanction of it; the first error (the
  // store's or the callback's) ends the stream and is returned.
  using SanctionFn = std::function<Status(Sanction)>;
  Status streamSanctions(const Condition& c, int limit, bool by_address, bool evidence,
                         bool targets, const SanctionFn& fn);
  // Fills Evidence (lines with "src_port" when known) and Targets (distinct,
  // ascending) of a batch, one query each.
  Status evidenceFor(std::vector<Sanction>& batch);
  Status targetsFor(std::vector<Sanction>& batch);
  // A network report's counts and its sanctions.
  Result<store::ReportCounts> AbuseReportCounts(const ReportFilter& f);
  Status AbuseReportSanctions(const ReportFilter& f, bool by_address, bool evidence, bool targets,
                              const SanctionFn& fn);
  // Exports and summaries of a list filter's selection.
  Result<store::ExportCounts> ExportCounts(const ListFilter& f, const timeutil::Time& now);
  Status ExportSanctions(const ListFilter& f, const timeutil::Time& now, int limit, bool grouped,
                         bool evidence, const SanctionFn& fn);
  Result<Tallies> Tally(const ListFilter& f, int top, const timeutil::Time& now);
  // Per field name, its values by distinct sanctions (an empty list for a
  // name no sanction carries).
  Result<std::map<std::string, std::vector<Facet>>> FieldTallies(
      const ListFilter& f, const std::vector<std::string>& names, int top,
      const timeutil::Time& now);
  Result<int64_t> DistinctValues(const ListFilter& f, const timeutil::Time& now);
  // Hands the lines of about wanted sanctions spread over the total
  // selected (ids that are multiples of a step); returns how many were picked.
  using LinesFn = std::function<void(uint64_t id, const std::vector<std::string>& lines)>;
  Result<int64_t> SampleLines(const ListFilter& f, const timeutil::Time& now, int64_t total,
                              int64_t wanted, const LinesFn& fn);

  // Repeat offenders (reader pool). Candidates: values with at least bans
  // counted sanctions (enforced, the agents' own rules) since since, or
  // sanctions on at least machines machines; by value.
  Result<std::vector<RecidivistBans>> RecidivismCandidates(const timeutil::Time& since, int bans,
                                                           int machines);
  Result<store::RecidivismLedger> RecidivismLedger(const timeutil::Time& orders_since,
                                                   const timeutil::Time& lifts_since,
                                                   const timeutil::Time& now);
  // Orders in force at now, by id.
  Result<std::vector<Order>> ActiveOrders(const timeutil::Time& now);
  // Cancels the orders not cancelled yet, all in one write transaction.
  Status CancelOrders(const std::vector<uint64_t>& ids, const timeutil::Time& at);
  // Whether value was lifted on agent strictly after since.
  Result<bool> LiftedSince(std::string_view agent, std::string_view value,
                           const timeutil::Time& since);
  // The rule of value's active ban on agent that ends last; '' when none.
  Result<std::string> ActiveRuleOn(std::string_view agent, std::string_view value,
                                   const timeutil::Time& now);

  // The repeat-offender pass and the move of its orders to the sharing, at
  // fleet scale (repeat_offenders.cpp).
  // The orders in force at now (no lines), the pass's latest order per value
  // and machine created at or after orders_since, and the latest lift not
  // made by the pass per value and machine created at or after lifts_since.
  Result<store::RecidivismBook> RecidivismBook(const timeutil::Time& orders_since,
                                               const timeutil::Time& lifts_since,
                                               const timeutil::Time& now);
  // What AddOrders wrote before it stopped.
  struct OrdersWritten {
    size_t n = 0;  // orders written, from the front of the list
    Status err;    // the failure that stopped it
  };
  // Stores each order (Agent, Value, Seconds, By, Reason, ReportAs, Lines,
  // Except) as AddOrderWithLines would, created at at, at most 500 to a
  // transaction. A failure (an order for one machine with exceptions
  // included) stops there; the transactions before it stay.
  OrdersWritten AddOrders(const std::vector<Order>& orders, const timeutil::Time& at);
  // The fleet-wide orders in force at now, with their lines, by id.
  Result<std::vector<Order>> ActiveFleetOrders(const timeutil::Time& now);
  // Per machine holding a running ban (state active, ending after now) of
  // exactly value, the rule of the one that ends last; one query.
  Result<std::map<std::string, std::string>> ActiveRulesOf(std::string_view value,
                                                          const timeutil::Time& now);
  // The machines with a lift of exactly value created strictly after since.
  Result<std::vector<std::string>> LiftedAfter(std::string_view value, const timeutil::Time& since);

  // A connection for one console query: one of 8 read-only connections
  // kept for them (file temp storage), so that slow views neither take the
  // writers from ingest nor the readers from sign-in checks, and the rest
  // wait. Without that pool, a writer connection (8 at most at once) with
  // file temp storage while it is out.
  class ConsoleConn {
   public:
    ConsoleConn(ConsoleConn&& o) noexcept
        : store_(o.store_), lease_(std::move(o.lease_)), gated_(o.gated_) {
      o.store_ = nullptr;
    }
    ConsoleConn& operator=(ConsoleConn&&) = delete;
    ~ConsoleConn();
    sql::Conn* operator->() const { return &**lease_; }
    sql::Conn& operator*() const { return **lease_; }

   private:
    friend class Store;
    ConsoleConn(Store* s, sql::Lease lease, bool gated)
        : store_(s), lease_(std::move(lease)), gated_(gated) {}
    Store* store_;
    std::optional<sql::Lease> lease_;
    bool gated_;  // a writer connection under the gate
  };
  Result<ConsoleConn> consoleConn();

  // ---- end of console people, tenants and queries ----

  // --- Retention, contacts, owner reports, replies, requests, reputation,
  // preferences and templates (retention.cpp, contacts.cpp, ...). ---

  // Deletes by age: fleet resends older than 7 days always; then, each when
  // its duration is above 0, hit episodes, hit lines, evidence, samples and
  // ended sanctions, in chunks of a few thousand sanctions per statement,
  // resting after each chunk as long as it took so that other writers keep
  // their pace. Counters and sequences are untouched.
  PruneResult Prune(const timeutil::Time& now, timeutil::Duration evidence,
                    timeutil::Duration samples, timeutil::Duration sanctions,
                    timeutil::Duration hits, timeutil::Duration hit_lines);
  // Deletes the evidence fields of the sanctions started before now - age;
  // returns how many rows.
  Result<int64_t> PruneFields(const timeutil::Time& now, timeutil::Duration age);
  // Rebuilds the file to give freed pages back, with temporary files on disk.
  Status Vacuum();
  // Row counts of the nine largest tables and "bytes", the size of the file
  // at path and its write-ahead log (absent when neither exists).
  Result<std::map<std::string, int64_t>> Sizes(const std::string& path);

  // Public-page requests: single statements, no write lock.

  // Stores a request undecided (its ID and DecidedAt are ignored); returns
  // the new id.
  Result<uint64_t> AddRequest(const store::Request& r);
  // Decides a pending request once; else "no pending request with that id".
  Status DecideRequest(uint64_t id, std::string_view outcome, std::string_view by,
                       const timeutil::Time& at);
  // The request with that id, or none.
  Result<std::optional<store::Request>> Request(uint64_t id);
  // The latest requests (pending only when asked), at most limit (outside
  // 1..1000: 200).
  Result<std::vector<store::Request>> Requests(bool pending_only, int limit);
  // One page of the queue: the view's rows at or after since (pending ones
  // always), matching the search text, newest first; with the counts of
  // every view over the same filter. An unknown view is refused with
  // "view: one of all, pending, decided, self".
  Result<RequestPageResult> RequestPage(std::string_view view, const timeutil::Time& since,
                                        std::string_view search, int limit, int offset);
  Result<int64_t> PendingRequests();
  // The requests of kind that ip made at or after since.
  Result<int64_t> RequestsBy(std::string_view ip, std::string_view kind,
                             const timeutil::Time& since);
  // The requests selected by rest (a condition and order after FROM).
  Result<std::vector<store::Request>> queryRequests(std::string_view rest, sql::Args args);

  // The reputation cache (keys are addresses as the callers write them).

  // Stores the answer, replacing any earlier one for its address.
  Status SaveReputation(const store::Reputation& r);
  // The stored answer, or none.
  Result<std::optional<store::Reputation>> Reputation(std::string_view value);
  // The last alert of the address; Found false when there is none.
  Result<ReputationAlertState> ReputationAlert(std::string_view value);
  Status SetReputationAlert(std::string_view value, int score, const timeutil::Time& at);
  // Forgets the address's alert; none is no error.
  Status ClearReputationAlert(std::string_view value);

  // Account preferences, exemption-source state, reply templates.

  // The stored value; empty when there is none.
  Result<std::string> AccountPref(std::string_view account, std::string_view key);
  Status SetAccountPref(std::string_view account, std::string_view key, std::string_view value,
                        const timeutil::Time& at);
  // A good refresh: the change time moves only when changed, the failure is
  // cleared.
  Status SourceRefreshed(std::string_view name, int64_t entries, std::string_view hash,
                         bool changed, const timeutil::Time& at);
  // A failure; the last good refresh stays as it was.
  Status SourceFailed(std::string_view name, std::string_view error, const timeutil::Time& at);
  // Every source by name.
  Result<std::vector<SourceState>> Sources();
  // Every template by name (ignoring ASCII case), then id.
  Result<std::vector<Template>> Templates();
  // Creates (id 0) or replaces a template, name and body trimmed and with
  // line feeds for line ends; ErrNoTemplate when id names none.
  Result<Template> SaveTemplate(int64_t id, std::string_view name, std::string_view body,
                                std::string_view by, const timeutil::Time& at);
  // ErrNoTemplate when id names none.
  Status DeleteTemplate(int64_t id);

  // Network and block contacts (contacts.cpp). Reads on the reader pool;
  // desk addresses are stored trimmed and in lower case.

  // The row of addr's cell, or none.
  Result<std::optional<BlockContact>> BlockContactOf(const net::Addr& addr);
  // The narrowest hand-set range holding addr (latest start, then earliest
  // end), or none.
  Result<std::optional<BlockContact>> ManualBlockContactOf(const net::Addr& addr);
  // Upsert keyed by the range; bounce and tried list of a row stay.
  Status SetBlockContact(const BlockContact& c);
  // Sets the operator's desk for prefix, or removes it when email is empty
  // (a looked-up row of the same range stays).
  Status SetManualBlockContact(uint32_t asn, const net::Prefix& prefix, std::string_view email,
                               const timeutil::Time& now);
  Status SetBlockBounce(std::string_view block, std::string_view reason, const timeutil::Time& at);
  // Moves a block to a new desk, adding the old one to its tried list, in one
  // transaction; a missing block is the no-rows error.
  Status SwitchBlockContact(std::string_view block, std::string_view old_email,
                            std::string_view new_email, std::string_view source,
                            const timeutil::Time& now);
  // Every block of the AS, by family and first address.
  Result<std::vector<BlockContact>> BlockContacts(uint32_t asn);
  // Switches the AS's blocks at old_email (every block when empty); the
  // count switched and the first failure.
  SwitchResult SwitchNetworkDesks(uint32_t asn, std::string_view old_email,
                                  std::string_view new_email, std::string_view source,
                                  const timeutil::Time& now);
  // The latest bounce of a desk in either table. A failed read is an error,
  // which a sender must read as "not now".
  Result<DeskBounce> DeskBouncing(std::string_view email, const timeutil::Time& now);
  Result<std::optional<store::NetworkContact>> NetworkContact(uint32_t asn);
  Result<std::vector<store::NetworkContact>> NetworkContacts();
  // Upsert of a looked-up contact; bounce and tried list stay.
  Status SetNetworkContact(const store::NetworkContact& c);
  // As SwitchBlockContact for the AS's contact, made when missing.
  Status SwitchNetworkContact(uint32_t asn, std::string_view old_email,
                              std::string_view new_email, std::string_view source,
                              const timeutil::Time& now);
  Status SetNetworkBounce(uint32_t asn, std::string_view email, std::string_view reason,
                          const timeutil::Time& at);
  Result<std::optional<store::NetworkSetting>> NetworkSetting(uint32_t asn);
  // Every setting by AS number.
  Result<std::vector<store::NetworkSetting>> NetworkSettings();
  Result<std::vector<store::NetworkSetting>> queryNetworkSettings(std::string_view clause,
                                                                  sql::Args args);
  // Upsert, or deletion when reporting, format, contact and note are empty.
  Status SetNetworkSetting(const store::NetworkSetting& s);
  // The AS name of the newest sanction of the AS that has one; empty when
  // none or when the read fails.
  std::string NetworkName(uint32_t asn);
  // The newest sanctions of the AS, at most limit (outside 1..100: 10).
  Result<std::vector<Sanction>> LatestOfNetwork(uint32_t asn, int limit);

  // The owner-report log and the desks (owner_reports.cpp). Reads on the
  // reader pool; recipients and desk addresses trimmed and lowered.

  // Stores a report (its ID ignored); returns the new id.
  Result<uint64_t> AddOwnerReport(const OwnerReport& r);
  Status MarkOwnerReportBounced(uint64_t id, std::string_view detail);
  // Reserves the rows of one mail before it is sent: in one write
  // transaction the checks are made again and, unless one refuses, every
  // row is inserted with outcome "sent" and detail kDelivering, its ID set.
  // Mail is sent at most once this way: a refused or crashed send leaves no
  // second row to send from.
  Result<OwnerReservation> ReserveOwnerReports(std::vector<OwnerReport>& rows,
                                               const OwnerReportChecks& checks);
  // After delivery: the reserved rows keep "sent" with detail (empty for an
  // address report), or become "failed" with the delivery error.
  Status SettleOwnerReports(const std::vector<uint64_t>& ids, bool sent, std::string_view detail);
  // Rows still delivering (the process stopped during a send) become "sent"
  // with detail: the mail may have gone out, and must not go again.
  Result<int64_t> SettleUndelivered(std::string_view detail);
  // Reports with outcome "sent" since then, of the AS (0: of all). Cheap
  // from a UTC midnight (per-day counts), a count of the rows otherwise.
  Result<int64_t> OwnerReportsSent(uint32_t asn, const timeutil::Time& since);
  Result<bool> OwnerReportedSince(std::string_view value, const timeutil::Time& since);
  // Whether value was reported to recipient, whatever the outcome.
  Result<bool> OwnerReportedTo(std::string_view value, std::string_view recipient);
  Result<int64_t> OwnerReportsBounced();
  // Sent reports per AS.
  Result<std::map<uint32_t, int64_t>> OwnerReportsByNetwork();
  // The reports that clause (following "FROM owner_reports ") selects.
  Result<std::vector<OwnerReport>> queryOwnerReports(std::string_view clause, sql::Args args);
  // Single look-ups: the newest matching report, or none.
  Result<std::optional<OwnerReport>> OwnerReportByID(uint64_t id);
  Result<std::optional<OwnerReport>> OwnerReportByMessageID(std::string_view message_id);
  Result<std::optional<OwnerReport>> OwnerReportByReportID(std::string_view report_id);
  // The report whose id begins with tag (ignoring case; wildcards are text).
  Result<std::optional<OwnerReport>> OwnerReportByTag(std::string_view tag);
  Result<std::optional<OwnerReport>> LatestOwnerReportTo(std::string_view recipient,
                                                         const timeutil::Time& since);
  Result<std::optional<OwnerReport>> LatestOwnerReportOfValue(std::string_view value,
                                                              const timeutil::Time& since);
  // The newest report to an address at domain, else at its parentDomain or
  // one of that domain's subdomains.
  Result<std::optional<OwnerReport>> LatestOwnerReportToDomain(std::string_view domain,
                                                               const timeutil::Time& since);
  // The report to an address at domain when there is exactly one.
  Result<std::optional<OwnerReport>> OnlyOwnerReportToDomain(std::string_view domain,
                                                             const timeutil::Time& since);
  // The newest reports of the AS (0: of all); a limit outside 1..1000 is 50.
  Result<std::vector<OwnerReport>> OwnerReports(uint32_t asn, int limit);
  // The enforced sanctions after id with an AS, not manual nor fleet copies,
  // by id, at most limit (below 1: 200).
  Result<std::vector<Sanction>> EnforcedAfter(uint64_t id, int limit);
  // Lists the desk; a listed desk keeps its first time and via. An empty
  // address is refused with "no address".
  Status UnsubscribeDesk(std::string_view email, std::string_view via, const timeutil::Time& at);
  // When the desk unsubscribed, or none. A failed read is an error, which a
  // sender must read as "not now".
  Result<std::optional<timeutil::Time>> DeskUnsubscribed(std::string_view email);
  Status ResubscribeDesk(std::string_view email);
  // Every listed desk, latest first.
  Result<std::vector<DeskUnsubscribe>> DeskUnsubscribes();
  // Counts one delay notice in one upsert (a pause above FailingFor restarts
  // the streak); the reason is cut to 300 bytes on a character boundary.
  Status NoteDeskDelay(std::string_view email, std::string_view reason, const timeutil::Time& at);
  // The desk's streak and whether it fails now; a failed read is an error.
  Result<DeskFailingState> DeskIsFailing(std::string_view email, const timeutil::Time& now);
  // The failing desks, longest streak first, each with its networks.
  Result<std::vector<DeskFailing>> FailingDesks(const timeutil::Time& now);
  Status AckDeskDelays(std::string_view email, const timeutil::Time& at);
  Status ClearDeskDelays(std::string_view email);

  // Desk replies and attachments (replies.cpp). Reads on the reader pool.

  // Stores the reply unless one with its Message-ID or mailbox UID is
  // there; the sender is stored in lower case.
  Result<AddedReply> AddReply(const ReportReply& r);
  // One row per file at its list position with its real length; the first
  // failure stops, the files before it stay.
  Status AddReplyFiles(uint64_t reply_id, const std::vector<store::ReplyFile>& files);
  // The attachments of the replies without their bytes, by position.
  Result<std::map<uint64_t, std::vector<store::ReplyFile>>> ReplyFilesFor(
      const std::vector<uint64_t>& ids);
  // One attachment with its bytes, or none.
  Result<std::optional<store::ReplyFile>> ReplyFile(uint64_t reply_id, int64_t n);
  Result<std::optional<ReportReply>> Reply(uint64_t id);
  // The replies tied to the report, oldest first.
  Result<std::vector<ReportReply>> RepliesOfReport(uint64_t report_id);
  // The thread with a correspondent: its mails and our copies addressed to
  // it, at or after since, oldest first, at most limit (below 1: 100).
  Result<std::vector<ReportReply>> RepliesWith(std::string_view address,
                                               const timeutil::Time& since, int limit);
  Status SetReplyHandled(uint64_t id, std::string_view who, const timeutil::Time& at, bool handled);
  // Sets kind and machine-written by hand (pattern "manual").
  Status SetReplyKind(uint64_t id, std::string_view kind, bool machine);
  // Ties the reply to report by hand; "no such answer" for an unknown id.
  Status MoveReply(uint64_t id, const OwnerReport& report);
  // Marks the report's open replies handled; returns how many.
  Result<int64_t> MarkRepliesHandled(uint64_t report_id, std::string_view who,
                                     const timeutil::Time& at);
  // The latest sent report to the desk domain (or its parent) within window
  // before at that no answer is tied to yet, or none.
  Result<std::optional<OwnerReport>> ReportByTiming(std::string_view domain,
                                                    const timeutil::Time& at,
                                                    timeutil::Duration window);
  // Ties the untied automatic answers by timing, oldest first; returns how
  // many were tied.
  Result<int64_t> RetieByTiming(timeutil::Duration window);
  // The report an earlier reply with this ticket from the domain was tied
  // to; 0 for none.
  Result<uint64_t> ReportOfTicket(std::string_view domain, std::string_view ticket);
  // Whether text is a canned answer of sender (the same cannedKey as one of
  // its 50 latest replies, leave_out aside). Only for an authenticated
  // sender are those replies marked machine-written.
  Result<CannedResult> CannedFrom(std::string_view sender, std::string_view text,
                                  uint64_t leave_out, bool authenticated);
  // The replies that clause (following "FROM report_replies ") selects.
  Result<std::vector<ReportReply>> queryReplies(std::string_view clause, sql::Args args);

  // The desk's listings and counts (desk_listings.cpp). Reads on the reader
  // pool; the two markings are single statements on the writer pool.

  // The matching replies, newest first.
  Result<std::vector<ReportReply>> Replies(const ReplyFilter& f);
  // Marks handled the replies still to read that match the filter apart
  // from its kind, limit and paging; returns how many.
  Result<int64_t> MarkRepliesHandledWhere(ReplyFilter f, std::string_view who,
                                          const timeutil::Time& at);
  Result<int64_t> MarkAllRepliesHandled(std::string_view who, const timeutil::Time& at);
  // The number of matching reports; paging fields are ignored.
  Result<int64_t> OwnerReportsCount(OwnerReportFilter f);
  // The matching reports, newest first.
  Result<std::vector<OwnerReport>> OwnerReportsList(const OwnerReportFilter& f);
  // Totals of the log; any failed read is returned.
  Result<store::OwnerReportStats> OwnerReportStats(const timeutil::Time& day_start);
  Result<ReplyKindCounts> ReplyCounts();
  // Replies per kind from one network.
  Result<std::map<std::string, int64_t>> ReplyKindsByASN(uint32_t asn);
  // Per network (AS 0 left out), its replies and its latest one.
  Result<std::map<uint32_t, NetworkResponse>> ResponsesByNetwork();
  // Per report id among ids that has replies, their summary.
  Result<std::map<uint64_t, ReplySummary>> ReplySummaries(const std::vector<uint64_t>& ids);

  // The geolocation hook; set once before the store serves concurrent users.
  std::function<std::optional<Origin>(std::string_view addr)> Resolve;

  // Internal to the store's operations.

  // Takes the write lock and begins an immediate transaction; on failure the
  // lock is released and the error returned unchanged. Never call it while
  // holding a WriteTx (the lock does not nest).
  Result<WriteTx> beginWrite();
  // Analyses, one write transaction each, the indexed tables that have no
  // planner statistics or whose size has doubled or halved since; stop is
  // asked between tables. Returns how many were analysed.
  Result<int> refreshStatistics(const std::function<bool()>& stop = {});
  // The indexed tables of more than a handful of rows that have no planner
  // statistics at all (read without the write lock; no table is counted).
  Result<std::vector<std::string>> tablesWithoutStatistics();
  // Waits, for a few seconds at most, until the tables found without
  // statistics at open have them; at once when none lacked them. Writes
  // whose plan depends on them call it before taking the write lock.
  void awaitFirstStatistics();
  // The writer pool.
  sql::Pool& db() { return *db_; }
  // Connections handed out by the writer pool and the write lock's own.
  uint64_t checkouts() const { return db_->checkouts() + (w1_ ? w1_->checkouts() : 0); }
  // The reader pool, or the writer pool when there is none.
  sql::Pool& reader() { return r_ ? *r_ : *db_; }
  bool hasReader() const { return r_ != nullptr; }
  // Writes every pending hit minute earlier than cut in one write
  // transaction; the rows are out of memory even when the write fails.
  // On failure the rows go back to memory, to be written by a later flush.
  Status flushHitMinutesBefore(int64_t cut);
  hitFlow& flow() { return *flow_; }
  // Writes every pending minute before now's.
  Status flushHitMinutes(const timeutil::Time& now);
  // The machine's earliest pending minute, Unix seconds; 0 when none.
  int64_t pendingSince(std::string_view host);
  struct FineSeries {
    std::vector<int64_t> counts;
    int64_t started = 0;  // Unix seconds from which the per-second flow is whole
  };
  // The held per-second hits of the cells matching f, n buckets of step from
  // since, each rounded to the nearest whole count. Holds the flow's mutex
  // only to take its blocks, not while it adds them up.
  FineSeries fineSeries(const ListFilter& f, const timeutil::Time& since, timeutil::Duration step,
                        int n);
  // Adds the pending minutes at or after since of the cells matching f to
  // their step-long buckets of series.
  void pendingSeries(const ListFilter& f, const timeutil::Time& since, timeutil::Duration step,
                     std::vector<int64_t>& series);

  struct TableHead {
    uint64_t id = 0;
    bool known = false;
  };
  // The highest column (id, or the resend queue's seq) of table, read at
  // most once a second.
  TableHead tableHead(head& h, std::string_view table, std::string_view column = "id");
  head& ordersHead() { return ordersHead_; }
  head& liftsHead() { return liftsHead_; }
  head& sanctionsHead() { return sanctionsHead_; }
  head& resendHead() { return resendHead_; }
  // Per-machine memos of the sanctions cursor, the resend cursor and the
  // sharing state.
  std::optional<uint64_t> sanctionsCursorOf(std::string_view host);
  void setSanctionsCursorMemo(std::string_view host, uint64_t cursor);
  std::optional<uint64_t> resendCursorOf(std::string_view host);
  void setResendCursorMemo(std::string_view host, uint64_t cursor);
  std::optional<sharedSyncMemo> sharedSyncOf(std::string_view host);
  void setSharedSyncMemo(std::string_view host, const sharedSyncMemo& memo);

  // The clock of the memos' freshness (table heads, hit counts); tests set
  // it before use.
  void setClock(std::function<timeutil::Time()> clock) { clock_ = std::move(clock); }

 private:
  Store() = default;
  Status migrate();
  Result<bool> uniqueOnPair(sql::Conn& c);
  Result<bool> hasColumn(sql::Conn& c, std::string_view table, std::string_view column);
  // Opens the readers, and the console's own pool with their settings.
  void warmReaders(const sql::Options& r);
  void StartOptimizer(const Options& options);
  void StopOptimizer();

  std::unique_ptr<sql::Pool> db_;
  std::unique_ptr<sql::Pool> r_;
  // The one connection of the write lock's transactions: nothing else
  // commits on it, so its page cache outlives its transactions as long as
  // no other connection commits.
  std::unique_ptr<sql::Pool> w1_;
  std::mutex writeMu_;
  // Batches waiting for the next ingest transaction; one caller at a time
  // writes them (recordMu_ is never held while writing).
  struct recordJob;
  std::mutex recordMu_;
  std::condition_variable recordDone_;
  std::vector<recordJob*> recordQueue_;
  bool recordLeading_ = false;
  void recordGroup();
  // Queues jobs (one or two of the same caller) and waits until every one
  // is written.
  void recordWait(std::initializer_list<recordJob*> jobs);
  Status noteIn(WriteTx& tx, std::string_view host, const SyncNotes& notes, const timeutil::Time& now);
  struct recordSteps;
  struct untallied;
  Status recordIn(WriteTx& tx, recordJob& job, recordSteps& steps, untallied& pending);
  Status tallyCopies(WriteTx& tx, untallied& pending);
  // Memos: each map belongs to its own mutex alone. A memo's mutex may be
  // taken while writeMu_ is held, never the reverse.
  counters cnt_;
  std::mutex countMu_;
  std::map<std::string, countEntry> countMemo_;
  std::map<std::string, std::shared_ptr<countFlight>> countFlights_;  // guarded by countMu_
  std::condition_variable countDone_;                                 // with countMu_
  std::atomic<int64_t> countsRun_{0};
  std::atomic<int> countWaiters_{0};
  std::mutex inForceMu_;
  std::map<std::string, inForceMemo> inForce_;
  head ordersHead_, liftsHead_, sanctionsHead_, resendHead_;
  std::mutex cursorMu_;
  std::map<std::string, uint64_t> cursors_;
  std::map<std::string, uint64_t> resendCursors_;
  std::map<std::string, sharedSyncMemo> sharedSyncs_;
  std::mutex hitCountMu_;
  std::map<std::string, hitCountEntry> hitCounts_;
  std::unique_ptr<hitFlow> flow_;
  std::atomic<bool> counters_ok_{false};
  std::atomic<uint64_t> credentialsChanged_{0};
  std::function<timeutil::Time()> clock_ = [] { return timeutil::Time::Now(); };

  // The commit hook; commitMu_ is taken under writeMu_, never the reverse.
  std::mutex commitMu_;
  std::function<void(const SanctionsCommit&)> onCommit_;
  const void* commitOwner_ = nullptr;
  bool hasCommitHook();
  void committed(const SanctionsCommit& c);
  // Stored sharing maps by signature, the last few used, so that a pack
  // set's map is encoded, stored and decoded once.
  struct sharedBase {
    std::shared_ptr<const SharingMap> map;
    std::string sig;
  };
  std::mutex basesMu_;
  std::vector<sharedBase> bases_;  // most recent last
  // The signature of base, storing it first when it is new here.
  Result<std::string> keepBase(const std::shared_ptr<const SharingMap>& base);
  Status hitsIn(WriteTx& tx, std::string_view agent, const std::vector<HitRecord>& live,
                const std::vector<HitRecord>& gone, const timeutil::Time& now);
  // Writes the record (its map kept first) and, when given, the state.
  Status noteShared(std::string_view host, std::optional<SyncNotes::shared> state, const SharedRef& ref);
  // The stored map of sig, null when there is none.
  Result<std::shared_ptr<const SharingMap>> loadBase(const std::string& sig);
  void rememberBase(std::shared_ptr<const SharingMap> map, const std::string& sig);

  // Console people and queries.
  std::string totpKeyPath() const;
  // The key sealing one-time-code secrets; made (exclusively) when create
  // is set and no sealed secret exists, else a missing file is an error.
  Result<std::vector<uint8_t>> totpKey(bool create);
  Status updateAccountRow(std::string_view name, std::string_view clause,
                          std::vector<sql::Arg> values);
  std::mutex totpKeyMu_;
  std::vector<uint8_t> totpKey_;  // empty until read
  std::counting_semaphore<> consoleGate_{8};
  std::unique_ptr<sql::Pool> console_;
  Result<std::vector<Facet>> facetQuery(const ListFilter& f, const timeutil::Time& now,
                                        std::string_view select, std::string_view extra,
                                        std::string_view group, std::string_view order, int limit,
                                        bool labelled);

  Status analyse(const std::string& table);

  std::mutex optimizer_mu_;
  std::condition_variable optimizer_cv_;
  bool optimizer_stop_ = false;
  // Tables found without statistics at open, analysed first by the optimizer.
  std::vector<std::string> unanalysed_;  // guarded by optimizer_mu_
  bool first_statistics_done_ = true;     // guarded by optimizer_mu_
  std::thread optimizer_;

  // The write-ahead log: writers never checkpoint it, the optimiser does.
  std::shared_ptr<sql::Turns> turns_;  // the writers' queue, when there is one
  int logPages_ = 16384;
  // Whether a commit past logPages_ is to wake the optimiser; it does once,
  // and the optimiser watches again when the log is back within its bound.
  std::atomic<bool> logWatched_{true};
  std::atomic<int> logFrames_{0};  // the log's length at this process's last commit
  bool logFull_ = false;  // guarded by optimizer_mu_
  static int logCommitted(void* store, sqlite3* db, const char* name, int pages);
  struct logCheckpoint {
    std::unique_ptr<sql::Conn> conn;
    int held_at = -1;  // frames copied when a reader last kept the log from starting over
    int refusals = 0;  // in a row
    std::chrono::steady_clock::time_point retry_at;
  };
  void checkpointLog(logCheckpoint& cp);
};

// text with every backslash, "%" and "_" preceded by a backslash, for a LIKE
// pattern that declares ESCAPE '\'.
std::string like(std::string_view text);

}  // namespace mw::store
