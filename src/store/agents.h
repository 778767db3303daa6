// Records of the fleet's membership: join tokens and enrolled machines, and
// the refusals of enrolment that callers tell apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "timeutil/time.h"

namespace mw::store {

// No valid join token has the presented token's hash.
extern const ErrorKind ErrJoinTokenRefused;
// A machine of that name is enrolled, not revoked, and was seen within 120 s.
extern const ErrorKind ErrAgentActive;

// One join token as listed; the token text itself is never stored.
struct JoinToken {
  int64_t ID = 0;
  timeutil::Time CreatedAt;
  std::string CreatedBy;
  timeutil::Time ExpiresAt;  // the first moment it admits no one
  int64_t UsesLeft = 0;
  std::string LastUsed;  // hostname of the last machine enrolled with it
};

// One enrolled machine as the agents table holds it.
struct Agent {
  std::string Hostname;
  timeutil::Time EnrolledAt;
  std::string EnrolledFrom;
  timeutil::Time LastSeen;  // zero when never
  std::string LastAddr;
  std::string AgentVersion;
  std::string MinController;
  std::string ConfigRevision;
  std::string Enforcement;  // the last enforcement summary, as JSON text
  uint64_t SanctionsCursor = 0;
  bool Revoked = false;
  int64_t ClockSkew = 0;  // seconds the agent's clock was ahead
};

// What one contact writes of its machine's state beside its bans, each part
// when set.
struct SyncNotes {
  struct seen {
    std::string Remote, Version, MinController, Revision;
    std::string Enforcement;  // empty keeps the stored one
  };
  struct sample {
    int64_t Hits = 0, Bans = 0, Active = 0, Uptime = 0;
  };
  std::optional<seen> Seen;
  std::optional<int64_t> ClockSkew;
  std::optional<sample> Sample;
  std::optional<std::string> Watched;  // the watched list's snapshot, JSON
  // The sharing last served and a backlog replay's position (0: none).
  struct shared {
    std::string Signature;
    uint64_t Backlog = 0;
  };
  // The sharing on record: the stored map's signature (empty: none), the
  // origin it leaves out, and the signature a replay heads for.
  struct onRecord {
    std::string Base, Less, Target;
  };
  std::optional<shared> Shared;
  std::optional<onRecord> OnRecord;
  bool empty() const { return !Seen && !ClockSkew && !Sample && !Watched && !Shared && !OnRecord; }
};

}  // namespace mw::store
