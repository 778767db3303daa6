// The fleet's own addresses and their standing on AbuseIPDB: which public
// addresses the enrolled machines use, what the reputation cache says of
// them, and the alert mail of a rise above the threshold.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
}
namespace mw::store {
struct Agent;
}

namespace mw::api {

// One of the fleet's own addresses.
struct ownAddress {
  std::string Value;
  std::vector<std::string> Agents;  // the machines using it, sorted
  int Score = 0;                    // stored, 0 when never checked
  int Reports = 0;
  timeutil::Time LastReported;  // zero: none
  timeutil::Time CheckedAt;     // zero: never checked
  timeutil::Time AlertedAt;     // zero: no alert standing
  int AlertedScore = 0;
  std::string Error;  // why this run's check of it failed
  // Keys value, agents, score, reports, last_reported, checked_at,
  // alerted_at, alerted_score, error; the last five left out when empty.
  void WriteJSON(json::Writer& w) const;
};

// The public addresses of the machines that are not revoked: each one's
// last address and the "addresses" of its enforcement summary, trimmed and
// kept when they read as bare global unicast addresses that are not
// private (a mapped IPv4 address as IPv4). Sorted by first machine, then
// address.
std::vector<ownAddress> collectOwn(const std::vector<store::Agent>& machines);

// The plain-text alert mail of an address that rose above the threshold,
// its times in at's zone; console_url, when set, adds a link to the page.
std::string ownReputationMail(const ownAddress& a, int threshold, const timeutil::Time& at,
                              std::string_view console_url);
// The subject of that mail.
std::string ownReputationSubject(const ownAddress& a);

// An own-address run: the list and its first error.
struct OwnCheck {
  std::vector<ownAddress> List;
  Status Err;
};

}  // namespace mw::api
