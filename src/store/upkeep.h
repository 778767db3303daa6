// Records of the store's retention and maintenance, the public page's
// requests, the reputation cache, console settings and the abuse desk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
}

namespace mw::store {

// What a prune removed per table, and the failure that stopped it (the
// steps before it stay done).
struct PruneResult {
  std::map<std::string, int64_t> Removed;
  Status Err;
};

// The public addresses that the evidence lines begin with, in the order of
// the lines where each first stands; at most 8.
std::vector<std::string> AddressesIn(const std::vector<EvidenceLine>& lines);

// The condition on table requests of a request view ("", "pending",
// "decided", "self"); none for any other name.
std::optional<std::string_view> requestView(std::string_view view);

// One row of the public page's requests.
struct Request {
  uint64_t ID = 0;
  timeutil::Time At{};
  std::string IP{};
  std::string Value{};
  std::string Kind;  // "unblock" (done at once), or what the visitor asks for
  std::string Note{};
  std::string Email{};
  std::string UA{};
  std::string Outcome{};  // "pending" while it waits
  std::string By{};
  timeutil::Time DecidedAt{};  // zero while undecided
  // Keys id, at, ip, value, kind, note, email, ua, outcome, by, decided_at;
  // note, email, ua and by left out when empty.
  void WriteJSON(json::Writer& w) const;
};

// One page of the request queue.
struct RequestPageResult {
  std::vector<Request> Requests;
  int64_t Total = 0;                      // rows of the view asked for
  std::map<std::string, int64_t> Counts;  // "all", "pending", "decided", "self"
};

// What the reputation provider last said about an address.
struct Reputation {
  std::string Value{};
  int Score = 0;
  int Reports = 0;
  int Users = 0;
  timeutil::Time LastReported{};  // zero when never
  std::string ISP{};
  std::string Usage{};
  std::string Domain{};
  std::string Country{};
  bool Tor = false;
  bool Whitelisted = false;
  timeutil::Time CheckedAt{};
};

// The last alert raised for one of the fleet's own addresses.
struct ReputationAlertState {
  int Score = 0;
  timeutil::Time At;
  bool Found = false;
};

// The refresh state of one published exemption source.
struct SourceState {
  std::string Name;
  timeutil::Time RefreshedAt;  // zero when never
  int64_t Entries = 0;
  std::string Hash;
  timeutil::Time ChangedAt;  // zero when never
  std::string LastError;     // empty after a good refresh
  timeutil::Time FailedAt;   // zero when no failure since the last good refresh
};

// A reply template of the abuse desk.
struct Template {
  int64_t ID = 0;
  std::string Name;
  std::string Body;
  timeutil::Time UpdatedAt;
  std::string UpdatedBy;
  // Keys id, name, body, updated_at, updated_by (left out when empty).
  void WriteJSON(json::Writer& w) const;
};

// The template to change or delete does not exist ("no such template").
extern const ErrorKind ErrNoTemplate;

}  // namespace mw::store
