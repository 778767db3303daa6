// The lists engine: every configured list that blocks somewhere resolved to
// a set of prefixes and published as a set file (lists/<name>.set in the
// state directory) that bundle assembly ships to the agents; published
// blocklists fetched and checked; offending subnets computed from the
// fleet's sanctions; list orders withdrawn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/geoip/resolver.h"
#include "base/error.h"
#include "lists/compact.h"
#include "log/log.h"
#include "net/addr.h"
#include "sources/fetch.h"
#include "store/fleet.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::config {
struct Fleet;
struct List;
}  // namespace mw::config
namespace mw::json {
class Writer;
class Fields;
}  // namespace mw::json
namespace mw::store {
class Store;
}

namespace mw::lists {

// The result of the last complete pass for one list; the zero value (zero
// time) for a list no pass has covered.
struct ListStatus {
  int64_t Entries = 0;  // prefixes resolved (a published list: held entries)
  int64_t Orders = 0;   // standing list orders left after the pass
  std::string Error;    // why the list could not be resolved or published
  timeutil::Time At;
  // {"entries", "orders", "error" (left out when empty), "at"}.
  void WriteJSON(json::Writer& w) const;
};

// The held state of a set file, also its state file <name>.set.json.
struct FeedState {
  int64_t Entries = 0;
  std::string Hash;  // 16 hex digits of the SHA-256 of the whole set file
  timeutil::Time FetchedAt;
  timeutil::Time ChangedAt;
  std::string Error;  // of the last failed fetch, cleared by a success
  timeutil::Time FailedAt;
  void WriteJSON(json::Writer& w) const;
  void DecodeJSON(json::Fields& f);
};

// One offending subnet: a holder prefix with its attackers.
struct OffenderSubnet {
  net::Prefix Prefix;
  uint32_t ASN = 0;
  std::string ASName;
  int64_t Attackers = 0;  // distinct attacking units (IPv4 addresses, IPv6 /64s)
  double Share = 0;       // Attackers × 100 / the prefix's size in units
};

struct OffenderStats {
  int64_t Attackers = 0;  // distinct units counted
  int64_t Covered = 0;    // sum of Attackers over Subnets
  int64_t Networks = 0;   // distinct AS numbers among Subnets
  std::vector<OffenderSubnet> Subnets;  // most attackers first, then by address
  bool Sampled = false;                 // the store's answer was cut at its limit
};

// Caps of a list.
inline constexpr int64_t kMaxListPrefixes = 100000;  // resolved lists and offenders
inline constexpr size_t kMaxFeedEntries = 1000000;   // published lists
inline constexpr int64_t kFeedCap = 64 << 20;        // bytes fetched per URL

// The lists engine; one per process. Fields are set at start, before any
// call; thread-safe after. Lock order: the pass lock, then the memo lock or
// the feed lock (never both); a list's write lock before the feed lock.
class Applier {
 public:
  store::Store* Store = nullptr;
  // The configuration in force; absent or null: none.
  std::function<std::shared_ptr<const config::Fleet>()> Fleet;
  agent::geoip::Resolver* Geo = nullptr;  // may be absent
  log::Logger Log;
  std::string State;  // the state directory; set files in its lists/
  // How published lists are fetched; absent: FetchBounded with kFeedCap.
  sources::Fetcher Fetch;
  // A held set file changed: bundles must be assembled again.
  std::function<void()> OnFeedChange;
  // New offending subnets of a list.
  std::function<void(const config::List&, const std::vector<store::ListPart>&)> OnPartsEntered;
  // The holder of an address; absent: the geo resolver's.
  std::function<agent::geoip::Holding(const net::Addr&)> Locate;
  // Starts a task that may outlive its caller and ends with the service
  // (the hooks, passes asked for by reloads and the console); absent: the
  // task runs at once on the caller's thread.
  std::function<void(std::string name, std::function<void(std::stop_token)> task)> Spawn;
  // The clock; the system's when absent.
  std::function<timeutil::Time()> Now;

  Applier() = default;
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  // ---- passes ----

  // One pass over every list: resolve, publish, keep the offenders' parts,
  // withdraw the list orders that no failing list keeps. The reason shows
  // in the log line "list orders withdrawn". A stop during withdrawal ends
  // the pass early; the hooks still hear of what was done.
  void Apply(std::stop_token stop, std::string_view reason);
  // A pass on a task of its own (Spawn). Asked for while one waits or runs,
  // it folds into one following pass.
  void ApplyLater(std::string reason);
  // The list's result from the last complete pass; waits for a pass in
  // progress.
  ListStatus StatusOf(std::string_view list);
  // The list's prefixes as they resolve now: canonical, without exact
  // duplicates, sorted (a published list: its held set as it is). Errors:
  // "no ASN database loaded yet", "no country database loaded yet", "AS%d
  // has %d prefixes, more than the %d a list may hold", "%s has %d
  // prefixes, more than the %d a list may hold", "not fetched yet", the
  // offenders', "%q is not an address or a prefix", the resolver's.
  Result<std::vector<net::Prefix>> Entries(const config::List& l);
  // Turns every fleet-wide lift into one lift per machine; logs the outcome.
  void Repair();

  // ---- offending subnets ----

  // The offending subnets of an offenders list at now; not memoised.
  // Errors: "not an offenders list", "no store", "no ASN database loaded
  // yet", the store's, "%d offending prefixes, more than the %d a list may
  // hold".
  Result<OffenderStats> Offenders(const config::List& l, const timeutil::Time& now);
  // The list's entries as held now: an offenders list's held set file when
  // one is held; else Entries.
  Result<std::vector<net::Prefix>> Held(const config::List& l);

  // ---- set files ----

  // Reads every <state>/lists/*.set into memory (unreadable ones are
  // skipped, refetched or republished later).
  void LoadFeeds();
  // The held set file's bytes; none when no file is held. Waits only for
  // the feed lock, which is never held over a disk write or a copy.
  std::optional<std::string> FeedFile(std::string_view list);
  // The held state; false when nothing is held for the list.
  std::pair<FeedState, bool> FeedStatus(std::string_view list);
  // Publishes a resolved list's set; true when the held file changed.
  Result<bool> PublishResolved(std::string_view list, const std::vector<net::Prefix>& prefixes);
  // Forgets the list's held set and removes its two files.
  void DropFeed(std::string_view list);
  // Distinct prefixes in the union of the held sets of the lists that block
  // somewhere; memoised by the sets' hashes.
  int64_t BlockedByFeeds();
  // That union's IPv4 addresses and IPv6 /64 networks.
  std::pair<uint64_t, uint64_t> BlockedAddresses();

  // ---- published lists ----

  // Fetches one url list now and publishes it; true when the held file
  // changed. Does not call OnFeedChange. Error: "list %s: %w".
  Result<bool> RefreshFeed(std::stop_token stop, const config::List& l);
  // One poll: every url list that is due fetched, the held sets of lists
  // no longer configured dropped; true when a held file changed.
  bool refreshDue(std::stop_token stop);
  // refreshDue, then OnFeedChange when a file changed: the published-list
  // job's pass, every 60 s.
  void PollFeeds(std::stop_token stop);

 private:
  struct heldSet;
  struct feed;
  struct memo;
  timeutil::Time now() const { return Now ? Now() : timeutil::Time::Now(); }
  std::string listsDir() const { return State + "/lists"; }
  void spawn(std::string name, std::function<void(std::stop_token)> task);
  Result<std::vector<net::Prefix>> feedEntries(std::string_view list);
  // Entries of a list of any kind but url, as compact prefixes.
  Result<std::vector<Net>> resolve(const config::List& l);
  Result<OffenderStats> heldOffenders(const config::List& l, const timeutil::Time& now);
  agent::geoip::Holding locate(const net::Addr& a);
  // The list's record, made when missing, with its write lock held.
  std::pair<std::shared_ptr<feed>, std::unique_lock<std::mutex>> writable(std::string_view list);
  // Writes and swaps in a new set; the caller holds rec's write lock.
  Result<bool> publish(std::string_view list, feed& rec, PrefixList prefixes, const timeutil::Time& at);
  void writeMeta(std::string_view list, const FeedState& st);

  std::mutex mu_;  // the pass lock; guards status_
  std::map<std::string, ListStatus, std::less<>> status_;

  std::mutex omu_;  // guards offMemo_
  std::map<std::string, std::shared_ptr<const memo>, std::less<>> offMemo_;

  std::mutex fmu_;  // guards feeds_ and the union fields
  std::map<std::string, std::shared_ptr<feed>, std::less<>> feeds_;
  std::string unionSig_;
  int64_t unionCount_ = 0;
  uint64_t unionV4_ = 0, unionV6_ = 0;

  std::mutex later_;  // guards the two below
  bool passQueued_ = false;   // a pass on Spawn waits or runs
  std::string laterReason_;   // empty: no further pass asked for
};

// One ready-made published list of the catalogue (kind url).
struct Preset {
  std::string Name, Description;
  std::vector<std::string> URLs;
  std::string Format, Refresh, Attribution;
  std::string URL;   // the publisher's page; may be empty
  std::string Note;  // may be empty
  // {"name", "description", "urls", "format", "refresh", "attribution",
  // "url" and "note" (each left out when empty)}.
  void WriteJSON(json::Writer& w) const;
};

// The catalogue: the aggregated malicious-address lists, then, when the
// build names the product's list server, its two lists.
const std::vector<Preset>& Presets();
// The catalogue with the product's list server at base (scheme and host,
// no trailing "/"; empty: its rows left out).
std::vector<Preset> PresetsAt(std::string_view base);

// The name proposed for a new list of that kind.
std::string SuggestName(std::string_view kind, uint32_t asn, std::string_view country);

// Fetches and parses every URL in order (format blank: "lines"), then
// checks the whole with saneFeed. fetch absent: FetchBounded with kFeedCap.
// Errors: "fetching %s: %w", "%s: %w", saneFeed's.
Result<std::vector<net::Prefix>> Fetch(std::stop_token stop, const std::vector<std::string>& urls,
                                       std::string_view format, const sources::Fetcher& fetch);
// Fetch answering the prefixes compact; the full form of a large list is
// never held.
Result<std::vector<Net>> FetchNets(std::stop_token stop, const std::vector<std::string>& urls,
                                   std::string_view format, const sources::Fetcher& fetch);
// Checks a fetched blocklist: at most 1,000,000 entries, public ranges only,
// none wider than /8 or /20, at most 2^28 IPv4 addresses and 2^48 IPv6 /64s;
// answers it canonical, sorted, without duplicates or contained prefixes.
// Errors: "no entries — refusing an empty list", "%d entries — more than
// %d, refusing", "%s crosses the IPv4-mapped space", "%s is not a public
// address — refusing the whole list", "%s is wider than a blocklist ever is
// — refusing the whole list", "the list covers more of the internet than a
// blocklist ever does — refusing the whole list".
Result<std::vector<Net>> saneFeed(const std::vector<net::Prefix>& prefixes);

// The set file of a list: "# moatwarden list NAME entries=N sha256=HEX\n"
// (HEX the body's digest), then one canonical prefix per line.
std::string renderSetFile(std::string_view list, const PrefixList& prefixes);
// The prefixes of a set file; fails "no header" or with a prefix's error.
// The header's counts are not checked.
Result<PrefixList> parseSetFile(std::string_view data);

}  // namespace mw::lists
