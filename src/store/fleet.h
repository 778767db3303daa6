// The records of the fleet's traffic through the store: lifts, list orders,
// the pages of the cursor feeds, the sharing maps and what an ingest returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.h"
#include "timeutil/time.h"

namespace mw::store {

// An unban of one value on one machine; an empty agent is a fleet-wide lift,
// which no machine is served as such.
struct Lift {
  uint64_t ID = 0;
  std::string Agent{};
  std::string Value{};
  std::string By{};
  std::string Reason{};
  bool Withdraw = false;  // the machine also withdraws what it reported
  timeutil::Time CreatedAt{};
};

// A ban that a list placed as an order in an earlier arrangement.
struct ListOrder {
  std::string List;
  std::string Agent;  // empty: the whole fleet
  std::string Value;
  uint64_t OrderID = 0;
};

// A prefix that an offenders list blocks, from the pass that first named it
// until the first pass that no longer does.
struct ListPart {
  std::string List{};
  std::string Prefix{};  // CIDR notation
  uint32_t ASN = 0;    // 0: unknown
  std::string ASName{};
  timeutil::Time Since{};
  timeutil::Time Until{};  // zero while it stands
  int64_t Attackers = 0;
  double Share = 0;           // percentage of the prefix's addresses that attacked
  timeutil::Time ReportedAt{};  // zero: not reported
};

// What a pass over a list changed.
struct ListPartChanges {
  std::vector<ListPart> Entered{};  // in the given order
  std::vector<ListPart> Left{};
};

// For one receiving machine: origin hostname to rule name; a rule is taken
// only when its entry is true.
using RuleSet = std::map<std::string, bool, std::less<>>;
using SharingMap = std::map<std::string, RuleSet, std::less<>>;

// A page of a cursor feed and the cursor to ask from next.
struct OrderPage {
  std::vector<Order> Orders;
  uint64_t Cursor = 0;
};
struct LiftPage {
  std::vector<Lift> Lifts;
  uint64_t Cursor = 0;
};
struct FleetPage {
  std::vector<Sanction> Sanctions;
  uint64_t Cursor = 0;
  bool Done = false;  // the scan reached the head of the table
};
struct ResendPage {
  std::vector<Sanction> Sanctions;
  uint64_t Cursor = 0;
};

// The sharing last served to a machine and the position of a backlog replay
// (0: none under way).
struct SharedSyncState {
  std::string Signature;
  uint64_t Backlog = 0;
};

// The sharing on record for a machine and the signature a replay is heading
// for (empty: none).
struct SharedRecord {
  std::optional<SharingMap> Map;
  std::string Target;
};

// The sharing on record by reference: a map stored once for every machine
// naming it, less one origin (the machine itself, for a pack set's map).
// Base is null when nothing is on record.
struct SharedRef {
  std::shared_ptr<const SharingMap> Base;
  std::string Less;
  std::string Target;
};

// The copies that machines taking one sharing map miss, read once for all of
// them: each origin's running bans and those machines' own rows of the same
// values. Of answers for one machine without reading the store again.
class MissedCopies {
 public:
  // What Store::MissingCopies(host, origins, now) answers: the origins' bans
  // in map order, each origin's in start order then id. host must be one of
  // the machines the copies were read for.
  std::vector<uint64_t> Of(std::string_view host) const;

 private:
  friend class Store;
  struct ban {
    uint64_t id = 0;
    std::string value;
    int64_t start = 0;
    int64_t end = 0;
  };
  // A machine's rows of one value: the latest start among those lifted by a
  // person, the latest end among those enforced.
  struct held {
    std::optional<int64_t> lifted_start;
    std::optional<int64_t> enforced_end;
  };
  std::vector<std::pair<std::string, std::vector<ban>>> origins_;  // map order
  std::map<std::string, std::map<std::string, held, std::less<>>, std::less<>> held_;  // machine, value
};

// What one commit did to the sanctions, told to the store's commit hook while
// the write lock is still held, so that hooks see commits in order.
struct SanctionsCommit {
  uint64_t Head = 0;           // the highest sanction id after the commit
  std::vector<Sanction> Rows;  // own (non-copy) rows inserted or changed, as stored
  // Rows changed that are not listed: whatever a hook holds may be stale.
  bool Reset = false;
};

// Whether a row can be offered to the fleet at all: an enforced, running
// ban of the machine's own, not a copy it took from another.
bool feedRow(const Sanction& s);
// A commit that changed rows it does not list.
inline SanctionsCommit resetCommit() {
  SanctionsCommit c;
  c.Reset = true;
  return c;
}

// A machine's latest watched list, as the agent link encoded it.
struct WatchedSnapshot {
  timeutil::Time At;
  std::string JSON;
};

// A ban whose end its own machine moved earlier while the stored ban ran.
struct Shortened {
  std::string Value;
  std::string Rule;
  friend bool operator==(const Shortened&, const Shortened&) = default;
};

// What an ingest stored.
struct Recorded {
  uint64_t Cursor = 0;  // highest machine-side id now held for the machine
  std::vector<store::Shortened> Shortened;
  // Machine-side ids above 2^63-1, which the database cannot hold: those
  // sanctions were left out (the rest of the batch was stored). The caller
  // logs them.
  std::vector<uint64_t> Refused;
  // New rows that the fleet feed may offer (running, enforced, not copies).
  int64_t Offered = 0;
  // How the notes given with the batch fared; they are written apart from it.
  Status Notes;
};

// What a geolocation backfill did before it stopped.
struct BackfillResult {
  int64_t Filled = 0;
  Status Err;  // a database failure, or the stop request
};

// The stop request's error ("context canceled").
extern const ErrorKind kCanceled;

// The name of the controller's own system actor.
inline constexpr std::string_view kSystemActor = "moatwarden";

// The ports in decimal joined by ","; empty for every port.
std::string portsString(const std::vector<uint16_t>& ports);
// A line's field names with "src_port", "host" and "target" first (when
// present), then the others in ascending byte order.
std::vector<std::string> orderedFieldNames(const std::map<std::string, std::string>& fields);

}  // namespace mw::store
