// The agent-link server: the one object that answers agents on the agent
// port (enrolment, sync, stream, geo files), holds the live configuration
// snapshot for the whole process, and keeps the per-agent state the
// exchanges share. Handlers see messages only through its .cpp files, so
// this header stays free of protobuf.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "config/assemble.h"
#include "config/fleet.h"
#include "http/handler.h"
#include "http/mux.h"
#include "http/signal.h"
#include "log/log.h"
#include "store/hits.h"
#include "store/store.h"
#include "timeutil/time.h"
#include "transport/attempts.h"
#include "transport/feed.h"
#include "transport/runner.h"
#include "transport/syncmap.h"
#include "transport/wake.h"
#include "transport/watched.h"
#include "version/version.h"
#include "vitals/vitals.h"

namespace google::protobuf {
class Message;
}
namespace moatwarden::v1 {
class Verdict;
class Sanction;
class SyncRequest;
class SyncResponse;
}  // namespace moatwarden::v1

namespace mw::transport {

namespace pb = ::moatwarden::v1;

struct SyncAnswer;  // transport/answer.h

// Status values of a verdict, as the wire's Verdict.Status numbers them.
enum class VerdictStatus {
  kUnspecified = 0,
  kOK = 1,
  kAgentTooOld = 2,
  kControllerTooOld = 3,
  kUnknownAgent = 4,
};

// A version verdict: whether an agent and this controller work together.
struct Verdict {
  VerdictStatus status = VerdictStatus::kUnspecified;
  std::string message;  // why not; empty for kOK
};

// One machine's cached bundle, valid for one snapshot and one agent version.
// Past the cache's byte budget an entry keeps only the revision (bundle
// null), which still spares the assembly for an agent already on it.
struct bundleEntry {
  std::shared_ptr<const config::Fleet> fleet;  // compared by identity
  version::Version version;
  std::shared_ptr<const config::Bundle> bundle;
  std::string revision;
  size_t bytes = 0;  // counted against the budget; 0 without a bundle
};

// The bundle cache's default byte budget.
inline constexpr size_t kBundleBudget = size_t{256} << 20;

// The last hash of one served geo file, valid while the file at path keeps
// its modification time and size.
struct geoEdition {
  std::string path;
  std::chrono::system_clock::time_point modTime;
  int64_t size = 0;
  std::string hash;
};

// How far back an agent's hit samples reach, and when that was read.
struct heldSinceEntry {
  int64_t at = 0;
  timeutil::Time when;
};

// What every machine using one set of packs receives: each offering
// machine's host name -> its rules shared under those packs, with the lines
// their signatures hash. Immutable once built; receivers share it.
struct packSharing {
  store::SharingMap origins;
  std::string lines;                                    // every origin's lines, in byte order
  std::map<std::string, std::pair<size_t, size_t>, std::less<>> spans;  // origin -> its lines
  std::string sig;                                      // of every origin
};

// One pack set's sharing as last worked out, valid for one snapshot and 30 s.
struct packEntry {
  std::shared_ptr<const config::Fleet> fleet;  // compared by identity
  timeutil::Time at;
  std::shared_ptr<const packSharing> map;  // kept while its content stays the same
};

// One receiver's sharing: its pack set's map with its own name left out,
// valid for one snapshot and 30 s from when the map was worked out.
struct sharedEntry {
  std::shared_ptr<const config::Fleet> fleet;  // compared by identity
  timeutil::Time at;
  std::shared_ptr<const packSharing> map;  // never null
  std::string self;
  std::string sig;  // of the map without self
  // The sharing as a map of its own, without self.
  store::SharingMap allowed() const;
  // The map with self among the origins, for the store's feeds, which leave
  // the receiver's own sanctions out themselves.
  const store::SharingMap& origins() const { return map->origins; }
};

// What one stream turn asks with: the stream's query, then the cursors the
// previous turn's reply carried.
struct TurnRequest {
  std::string agent_version;
  std::string min_controller;
  std::string config_revision;
  uint64_t fleet_cursor = 0;
  uint64_t lift_cursor = 0;
  uint64_t order_cursor = 0;
};

// One stream turn's answer: the encoded SyncResponse, whether the stream
// goes on after it (encoded and its verdict OK), the request of the next
// turn, and whether it brought anything new.
struct TurnReply {
  std::string frame;
  bool more = false;
  TurnRequest next;
  bool news = false;  // it carried a bundle, fleet bans, lifts or orders
};

// What a fleet repair found and did.
struct RepairResult {
  std::map<std::string, int64_t> missing;  // machine -> copies it misses
  int64_t queued = 0;                      // distinct sanctions queued
  Status err;                              // the store failure that stopped it
};

class Server {
 public:
  using Clock = std::function<timeutil::Time()>;
  using Assembler = std::function<Result<config::Bundle>(
      const config::Fleet&, const config::Agent&, const version::Version&)>;

  // A server holding `fleet` (never null) for the controller `version`,
  // serving agents of `min_agent` and newer. Routes protobuf's own log lines
  // to `log` at debug level.
  static std::unique_ptr<Server> New(store::Store& store, std::shared_ptr<const config::Fleet> fleet,
                                     version::Version version, version::Version min_agent,
                                     log::Logger log);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The handler of the agent port: enrolment, sync, stream and geo files.
  // Each route has a head stage that runs before its body is read.
  http::Handler Handler();
  // The router behind Handler, for callers that run head stages themselves.
  http::Mux Routes();

  // Installs a new snapshot, empties the bundle cache, stamps the reload
  // time and wakes every stream.
  void Reload(std::shared_ptr<const config::Fleet> fleet);
  // The live snapshot; never null.
  std::shared_ptr<const config::Fleet> Fleet() const;
  // The time of the last Reload in the local zone; the zero time before one.
  timeutil::Time ReloadedAt() const;

  // Wakes every waiting stream.
  void Wake();
  // Wakes the streams of these machines only.
  void WakeHosts(const std::vector<std::string>& hosts);
  // Wakes the streams whose sharing holds origin: it has a new ban for them.
  void WakeOrigin(const std::string& origin);
  // Agent streams open now.
  int StreamCount() const { return streams_.load(); }

  // The agent port certificate's fingerprint; empty when none.
  std::string Fingerprint() const;
  void SetFingerprint(std::string fingerprint);

  const version::Version& Version() const { return version_; }
  const version::Version& MinAgent() const { return minAgent_; }

  // The machine's declaration in the live snapshot, or a fresh default one
  // for a machine without a declaration file. Never null.
  std::shared_ptr<const config::Agent> Declaration(std::string_view hostname) const;
  // The machine's bundle for an agent of version v, from the cache when it
  // was assembled from the live snapshot for that very version.
  Result<std::shared_ptr<const config::Bundle>> Bundle(std::string_view hostname,
                                                       const version::Version& v);

  // Watched lists.
  // Loads every machine's saved list (not live until the agent sends a whole
  // one); a failed read restores nothing, an unreadable text is skipped.
  void RestoreWatched();
  // Visits the live entries of the machines whose snapshot is at most
  // max_age old (every machine, or only host), latest hit first; then, with
  // with_gone, the entries that left a list within the hour, latest
  // departure first. visit returns false to stop.
  void SeqWatched(std::string_view host, timeutil::Duration max_age, const timeutil::Time& now, bool with_gone,
                  const std::function<bool(const Watched&)>& visit) const;
  // The same entries as one list.
  std::vector<Watched> WatchedAll(std::string_view host, timeutil::Duration max_age, const timeutil::Time& now,
                                  bool with_gone) const;
  // WatchedAll with departed entries.
  std::vector<Watched> WatchedGone(std::string_view host, timeutil::Duration max_age,
                                   const timeutil::Time& now) const;
  // The lines of every entry still on a list that has some, keyed by host,
  // NUL, value, NUL, rule.
  std::map<std::string, std::vector<store::EvidenceLine>> OpenHitLines() const;

  // Hits history (hits.cpp).
  // Every interval until stop, writes each machine's recent live episodes
  // and its departures not yet written to the store's hits history.
  void PersistHits(std::stop_token stop, timeutil::Duration interval);
  // One pass of PersistHits at now; previous is the time of the pass before.
  void persistHitsPass(const timeutil::Time& previous, const timeutil::Time& now, timeutil::Duration interval);
  // Whether a rule runs as a test on a machine, for one pass: flags are
  // worked out per machine on first use under the snapshot of the call.
  using TestFunc = std::function<bool(const std::string& host, const std::string& rule)>;
  TestFunc testOn() const;
  // The store's records of watched entries, in order.
  static std::vector<store::HitRecord> hitRecords(const std::vector<Watched>& list, const TestFunc& test);
  // The highest departure number of the machine in the hits history.
  uint64_t hitsWritten(std::string_view host) const;

  // Fleet sharing.
  // Whose sanctions the machine receives, for which rules; empty when its
  // declaration does not take fleet sanctions or the store cannot list the
  // machines.
  store::SharingMap SharedWith(std::string_view host);
  // Finds the copies each taking machine misses and queues the sanctions
  // concerned for resending once each; wakes the streams when it queued any.
  // Stops at the first store failure, queueing nothing.
  RepairResult RepairSharing(const timeutil::Time& now);

  // Hooks that start-up sets after New, before serving.
  // The country and AS database paths served to agents; an empty path means
  // that kind is not offered. Unset: none are served.
  std::function<std::pair<std::string, std::string>()> GeoFiles;
  // Told of every batch of sanctions recorded from a sync.
  std::function<void(const std::string& agent, const std::vector<store::Sanction>& sanctions)> OnSanctions;
  // Process counters; null counts nothing.
  vitals::Vitals* Vitals = nullptr;

  // For tests: the clock of every business timestamp, and the assembler
  // behind the bundle cache (Fleet::Assemble by default).
  void setNow(Clock now) { now_ = std::move(now); }
  void setAssembler(Assembler a) { assemble_ = std::move(a); }

  // The verdict on an agent of that version text needing a controller of
  // min_controller (ignored unless it parses).
  Verdict verdict(std::string_view agent_version, std::string_view min_controller) const;
  // The default declaration of an undeclared machine under snapshot f.
  static std::shared_ptr<const config::Agent> defaultDeclaration(const config::Fleet& f,
                                                                 std::string_view hostname);
  // The bundle cache's lookup-or-assemble under a given snapshot.
  Result<std::shared_ptr<const config::Bundle>> bundle(const std::shared_ptr<const config::Fleet>& f,
                                                       const config::Agent& decl,
                                                       const version::Version& v);
  // As bundle, but answers null without assembling when the agent already
  // runs `have` and the cache knows that revision for this snapshot and
  // version (a revision-only entry counts). An agent found on its bundle's
  // revision needs the files no more: its entry keeps only the revision, so
  // that a fleet's bundles are not all held once every agent has its own.
  Result<std::shared_ptr<const config::Bundle>> bundleUnless(const std::shared_ptr<const config::Fleet>& f,
                                                             const config::Agent& decl,
                                                             const version::Version& v, std::string_view have);
  // For tests: the byte budget of whole bundles in the cache.
  void setBundleBudget(size_t bytes) { bundleBudget_.store(bytes); }
  // Bytes of whole bundles held now.
  size_t bundleBytes() const;

  // The current wake signal: take it before looking, wait on it after.
  // Only wakes of every stream close it.
  http::Signal wakeChan() const { return wake_.Current(); }
  // A stream's own wake-up, which aimed wakes reach: joined while the
  // stream is open, left when it ends.
  std::shared_ptr<http::Broadcast> joinWakes(const std::string& host);
  void leaveWakes(const std::string& host);

  // Geo file hashes for the sync reply: (country, ASN); empty without files.
  std::pair<std::string, std::string> geoHashes();
  // The cached or fresh SHA-256 (hex) of one file; empty when unreadable.
  std::string geoHash(std::string_view kind, const std::string& path);

  // Merges a sync's watched list (whole or delta) and departures into the
  // machine's snapshot. True when the agent must send its whole list: a
  // delta arrived for a list this process has not received.
  bool applyWatched(const std::string& host, const pb::SyncRequest& req, const timeutil::Time& now);
  // The machine's list to save (with the sync's notes), on the first call
  // since start and then at most every 120 s; none between.
  std::optional<std::string> watchedToSave(const std::string& host, const timeutil::Time& now);

  // The sync exchange. The two slots of POST syncs.
  http::Semaphore& syncSlots();
  // The two slots of stream turns, apart from the POST syncs' so that a
  // queue of POSTs never holds the streams back.
  http::Semaphore& turnSlots();
  // "POST /v1/agent/sync", after agentHead: answers on the worker pool once
  // a sync slot is free.
  void handleSync(http::ResponseWriter& w, http::Request& r);
  // One exchange of agent with req from remote (host part); stream marks a
  // stream turn, which records nothing from the agent. The caller holds a
  // sync slot (a turn slot for a stream turn).
  // queued, when set, is when the request began to wait for its slot.
  // slot, when set, is the slot held: lent to the next sync while this one
  // writes what it brought to the store, and taken back (before syncs that
  // wait at low priority) to assemble the answer.
  SyncAnswer sync(const std::string& agent, std::string_view remote, const pb::SyncRequest& req, bool stream,
                  std::chrono::steady_clock::time_point queued = {}, http::Semaphore* slot = nullptr);
  // Syncs that may lend their slot at once while they write to the store:
  // each keeps its request in memory, and may hold a store connection while
  // it waits for the store's lock.
  static constexpr int kSlotsLent = 8;
  // Admission: at most queue syncs wait for a slot, each at most deadline;
  // past the bound a sync gets 429 with Retry-After. For tests and settings.
  void setSyncQueue(int queue, std::chrono::steady_clock::duration deadline) {
    syncQueue_.store(queue);
    syncDeadline_.store(deadline);
  }
  // Syncs waiting for a slot now.
  int syncsWaiting() const { return syncWaiting_.load(); }
  // A stream turn: sync with nothing inbound, encoded, with the cursors of
  // its reply carried into the next request. The caller holds a turn slot.
  TurnReply syncTurn(const std::string& agent, std::string_view remote, const TurnRequest& in);
  // The outbound half of a reply whose verdict is OK (settings, bundle or its
  // withholding, fleet sanctions and resends, lifts, orders), from one
  // snapshot, at now.
  void assembleReply(const std::string& agent, const pb::SyncRequest& req, const version::Version& agent_version,
                     const timeutil::Time& now, SyncAnswer& resp);
  // Waits until every OnSanctions call queued so far has returned (tests).
  void drainSanctionHooks() { hooks_.Drain(); }

  // The machine's sharing worked out afresh; an error when the machines
  // cannot be listed.
  Result<store::SharingMap> sharedWith(const std::shared_ptr<const config::Fleet>& f, std::string_view host);
  // 16 hex digits of the SHA-256 of the sharing's lines; empty for none.
  static std::string sharedSig(const store::SharingMap& sharing);
  // The cached sharing and signature (30 s per snapshot). A failed listing
  // is returned and not cached.
  Result<std::shared_ptr<const sharedEntry>> sharedFor(const std::shared_ptr<const config::Fleet>& f,
                                                       std::string_view host, const timeutil::Time& now);
  // The map of the machine's pack set that its sharing is drawn from, with
  // the machine itself among the origins when it offers: one per pack set,
  // shared by every machine on it, from the cache sharedFor draws on (30 s
  // per snapshot), without a receiver's signature. A failed listing is
  // returned and not cached.
  Result<std::shared_ptr<const packSharing>> packSharingFor(const std::shared_ptr<const config::Fleet>& f,
                                                            std::string_view host, const timeutil::Time& now);
  // Whether any enrolled machine takes fleet sanctions (30 s memo).
  bool anyoneEnforces();
  // Puts the sharing on record as the baseline when the machine has none.
  void noteSharing(const std::string& host, const sharedEntry& sharing);
  // One batch of the newly shared pairs' history into resp's fleet list,
  // moving the machine's sharing state on.
  void serveBacklog(SyncAnswer& resp, const std::string& host, const config::Agent& decl,
                    const sharedEntry& sharing, const std::string& served_sig, uint64_t position,
                    const timeutil::Time& now);
  // The fleet feed of FleetSince, from the tail when it holds the cursor.
  // kept, when set, holds origins (FeedTail::Since).
  Result<TailPage> fleetFeed(std::string_view host, uint64_t cursor, const store::SharingMap& origins,
                             const timeutil::Time& now, int limit,
                             const std::shared_ptr<const store::SharingMap>& kept = nullptr);
  FeedTail& feedTail() { return *tail_; }
  // The pairs of the current sharing that the record lacks (the whole
  // sharing without one), worked out and counted once per pair of maps.
  struct newPairs {
    std::shared_ptr<const store::SharingMap> pairs;
    size_t n = 0;  // its pairs, of every origin
  };
  newPairs newlyShared(const sharedEntry& now, const store::SharedRef& record);
  // The machine's declaration in snapshot f, or the default one.
  static std::shared_ptr<const config::Agent> declarationIn(const std::shared_ptr<const config::Fleet>& f,
                                                            std::string_view host);

  // Whether an attempt from the remote host is allowed (counts it).
  bool allowAttempt(std::string_view remote_host);

  // Whether text is a host name: dot-separated labels of ASCII letters,
  // digits and dashes, none empty or starting or ending with a dash, at most
  // 253 bytes in all.
  static bool validHostname(std::string_view text);

  // Framing of protobuf bodies. readProto decodes r's body into m, or
  // answers 413 (over max_bytes) or 400 and returns false. writeStatus
  // answers status with m encoded, or 500 "encoding response".
  bool readProto(http::ResponseWriter& w, const http::Request& r, google::protobuf::Message& m,
                 size_t max_bytes) const;
  void writeStatus(http::ResponseWriter& w, int status, const google::protobuf::Message& m) const;
  // The same for a message already encoded.
  void writeEncoded(http::ResponseWriter& w, int status, std::string_view bytes) const;
  // readProto over a body already taken out of its request.
  bool decodeProto(http::ResponseWriter& w, std::string_view body, google::protobuf::Message& m,
                   size_t max_bytes) const;

  // Checks the agent's name and bearer credential. Returns the host name,
  // or nothing when it has answered (401, 429, 500).
  std::optional<std::string> authenticate(http::ResponseWriter& w, const http::Request& r);

  // The head stage of the sync, stream and geo routes: authenticates before
  // any body byte is read, keeps the host name for the handler
  // (authenticatedAgent) and lets through a body of at most 32 MiB.
  std::optional<http::BodyLimit> agentHead(http::ResponseWriter& w, http::Request& r);
  // The host name agentHead authenticated; empty without one.
  static std::string_view authenticatedAgent(const http::Request& r);

  // The enrolment head stage: counts the attempt (429 when not allowed) and
  // lets through a body of at most 64 KiB, read within 10 s.
  std::optional<http::BodyLimit> enrolHead(http::ResponseWriter& w, http::Request& r);
  // Enrolment, after its head stage.
  void handleEnrol(http::ResponseWriter& w, http::Request& r);

  // Geo files, after agentHead.
  void handleGeoIP(http::ResponseWriter& w, http::Request& r);
  // "GET /v1/agent/stream", after agentHead: a frame (4-byte big-endian
  // length, encoded SyncResponse) at once, on every wake and at least every
  // 30 s, until a refusing verdict, a failed write or the request's end. The
  // credential is checked again at every turn.
  void handleStream(http::ResponseWriter& w, http::Request& r);
  // The enrolled machines that are not revoked: a list at most 10 s old,
  // or read now with fresh (and kept). forgetHosts drops it.
  Result<std::shared_ptr<const std::vector<std::string>>> enrolledHosts(bool fresh = false);
  void forgetHosts();
  // Whether credential is host's: from a table of credentials already
  // checked, emptied at once by an enrolment or revocation in this process
  // and, at most a second late, by one in another (one query for all).
  Result<bool> credentialOK(const std::string& host, std::string_view credential);
  // The unknown-agent reply of a refused credential.
  pb::SyncResponse unknownAgentReply(std::string_view name) const;

  // The controller's version text: "dev" or major.minor.patch.
  std::string versionText() const { return version_.String(); }
  timeutil::Time now() const { return now_(); }
  store::Store& store() { return *store_; }
  const log::Logger& logger() const { return log_; }

 private:
  Server(store::Store& store, std::shared_ptr<const config::Fleet> fleet, version::Version version,
         version::Version min_agent, log::Logger log);

  std::atomic<int64_t> reloadedAt_{0};  // Unix seconds; 0 before the first Reload
  store::Store* store_;
  log::Logger log_;
  std::once_flag syncOne_;
  std::unique_ptr<http::Semaphore> syncSem_;  // two sync slots, made on first use
  std::once_flag turnOne_;
  std::unique_ptr<http::Semaphore> turnSem_;  // two turn slots, made on first use
  std::atomic<std::shared_ptr<const config::Fleet>> fleet_;
  version::Version version_;
  version::Version minAgent_;
  Clock now_;
  Assembler assemble_;

  SyncMap<bundleEntry> bundles_;
  SyncMap<sharedEntry> shared_;
  SyncMap<packEntry> packs_;  // by packKey
  using packNames = std::set<std::string, std::less<>>;
  // The names of the packs a declaration uses.
  static packNames packsOf(const config::Agent& decl);
  // The names as one key, each prefixed with its length.
  static std::string packKey(const packNames& packs);
  // Every enrolled, offering machine with its rules shared under packs.
  Result<store::SharingMap> originsFor(const std::shared_ptr<const config::Fleet>& f, const packNames& packs);
  // The cached map of the declaration's pack set (30 s per snapshot); a
  // failed listing is returned and not cached.
  Result<std::shared_ptr<const packEntry>> packFor(const std::shared_ptr<const config::Fleet>& f,
                                                   const config::Agent& decl, const timeutil::Time& now);
  SyncMap<bool> noted_;
  SyncMap<watchedSnapshot> watched_;

  std::mutex persistMu_;  // guards the maps and memos below it
  std::map<std::string, timeutil::Time, std::less<>> lastFlow_;
  std::map<std::string, timeutil::Time, std::less<>> lastSample_;
  std::map<std::string, timeutil::Time, std::less<>> lastWatched_;
  std::map<std::string, heldSinceEntry, std::less<>> heldAt_;
  std::map<std::string, timeutil::Time, std::less<>> watchedWarned_;  // last "list cut" warning
  bool enforcers_ = false;
  timeutil::Time enforcersAt_;

  std::atomic<int32_t> streams_{0};
  // Admission of POST syncs.
  static constexpr int kRetryAfter = 5;  // seconds, and as much again of spread
  std::atomic<int> syncQueue_{512};
  std::atomic<std::chrono::steady_clock::duration> syncDeadline_{std::chrono::seconds(15)};
  std::atomic<int> syncWaiting_{0};
  // Syncs that lent their slot while they write to the store.
  std::atomic<int> syncLent_{0};
  struct syncTicket;
  std::shared_ptr<syncTicket> admitSync(http::ResponseWriter& w, const http::Request& r);
  void refuseSync(http::ResponseWriter& w);
  http::Broadcast wake_;  // wakeMu and wakeCh
  // Wakes are aimed: what is due gathers here until the coalescer fires.
  struct wakeTargets {
    bool all = false;
    std::set<std::string, std::less<>> hosts, origins;
  };
  std::mutex wakeMu_;  // guards pendingWake_
  wakeTargets pendingWake_;
  void fireWakes();
  // Each open stream's own wake-up, by host (a host may hold two streams for
  // a moment while it reconnects).
  struct streamWake {
    std::shared_ptr<http::Broadcast> wake;
    int open = 0;
  };
  std::mutex streamsMu_;  // guards streamWakes_
  std::map<std::string, streamWake, std::less<>> streamWakes_;
  WakeCoalescer wakes_{std::chrono::milliseconds(250), [this] { fireWakes(); }};

  std::unique_ptr<FeedTail> tail_;
  // Newly shared pairs by (current map, recorded map), the last few.
  struct pairsMemo {
    std::shared_ptr<const packSharing> now;
    std::shared_ptr<const store::SharingMap> record;
    std::shared_ptr<const store::SharingMap> pairs;
    size_t n = 0;
  };
  std::mutex pairsMu_;
  std::vector<pairsMemo> pairs_;

  std::mutex geoMu_;  // guards geoCache_, held across each hash computation
  std::map<std::string, geoEdition, std::less<>> geoCache_;

  AttemptWindows attempts_;
  std::atomic<std::shared_ptr<const std::string>> fingerprint_;

  mutable std::mutex bundleMu_;  // guards bundleBytes_ and orders entry replacement with it
  size_t bundleBytes_ = 0;
  std::atomic<size_t> bundleBudget_{kBundleBudget};
  // Stores an entry for a fresh bundle, whole when it fits the budget.
  void keepBundle(const std::shared_ptr<const config::Fleet>& f, const std::string& name, const version::Version& v,
                  const std::shared_ptr<const config::Bundle>& b);
  // Replaces the entry `e` of name, when it is still the one stored, by one
  // that keeps only its revision.
  void keepRevisionOnly(const std::string& name, const std::shared_ptr<const bundleEntry>& e);
  void clearBundles();

  std::mutex credMu_;  // guards the credential table and its marks
  std::map<std::string, std::string, std::less<>> credOK_;  // host -> hash of the credential checked
  uint64_t credGen_ = 0;
  std::string credState_;
  std::chrono::steady_clock::time_point credCheckedAt_{};

  std::mutex hostsMu_;  // guards hosts_ and hostsAt_
  std::shared_ptr<const std::vector<std::string>> hosts_;
  timeutil::Time hostsAt_;

  std::atomic<uint64_t> goneSeq_{0};  // the last departure number given out
  mutable std::mutex hitsMu_;          // guards hitsWritten_ and hitsSnap_
  std::map<std::string, uint64_t, std::less<>> hitsWritten_;
  // Per machine, the watched snapshot whose live entries were last written
  // whole: while it stays, a pass has nothing of them to write again.
  std::map<std::string, uint64_t, std::less<>> hitsSnap_;
  uint64_t nextGoneSeq() { return ++goneSeq_; }
  // Cuts departures to the cap, dropping only written ones (oldest first)
  // unless the unwritten ones alone pass their own bound.
  void capGone(const std::string& host, std::vector<Watched>& gone, uint64_t written);

  // The steps of a sync after an OK verdict, the reply assembly included.
  void syncInbound(const std::string& agent, std::string_view remote, const pb::SyncRequest& req, bool stream,
                   const timeutil::Time& now, SyncAnswer& resp, http::Semaphore* slot);
  // The request's hit counts into the flow (this minute) and the samples
  // (earlier minutes).
  void recordHits(const std::string& agent, const pb::SyncRequest& req, const timeutil::Time& now);
  // The request's sanctions into the store, their acknowledgement, the
  // OnSanctions call and the lifts of fleet copies their origin ended early.
  void recordSanctions(const std::string& agent, const pb::SyncRequest& req, const timeutil::Time& now,
                       pb::SyncResponse& resp, const store::SyncNotes& notes);

  // Lifts the fleet's copies of the bans agent ended early, and wakes their
  // holders; runs after the sync, on hooks_.
  void liftCopies(const std::string& agent, const std::vector<store::Shortened>& shortened,
                  const timeutil::Time& now);

  // Runs OnSanctions, one call after another. Declared last so that it
  // stops before the rest of the server goes.
  OrderedRunner hooks_;

  // Keeps at most 10,000 entries and 8 MiB of text, those hit last; warns
  // once an hour per machine when it cuts.
  void boundWatched(const std::string& host, std::vector<Watched>& list, const timeutil::Time& now);

  friend class ServerTestPeer;
};

// Agent-supplied text as a log attribute: its first 256 bytes, cut on a
// character boundary (the logger quotes control characters).
std::string logText(std::string_view agent_text);

}  // namespace mw::transport
