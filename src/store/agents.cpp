// The enrolled machines as the agents table holds them.
#include "store/store.h"

namespace mw::store {

namespace {

// The columns stand in the order that Scan in scanAgents reads them, so a change to one list needs
// the same change in the other. The trailing space lets callers append a WHERE or ORDER BY clause
// directly.
constexpr std::string_view kAgentColumns =
    "SELECT hostname, enrolled_at, enrolled_from, last_seen, last_addr, agent_version, "
    "min_controller, config_revision, enforcement, sanctions_cursor, revoked, clock_skew "
    "FROM agents ";

// Takes the query's Result whole, so that callers pass Query's return straight in and a failed
// query comes out as this function's own error.
Result<std::vector<store::Agent>> scanAgents(Result<sql::Rows> rows) {
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<store::Agent> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    store::Agent a;
    int64_t enrolled = 0, seen = 0;
    rows->Scan(a.Hostname, enrolled, a.EnrolledFrom, seen, a.LastAddr, a.AgentVersion,
               a.MinController, a.ConfigRevision, a.Enforcement, a.SanctionsCursor, a.Revoked,
               a.ClockSkew);
    a.EnrolledAt = timeutil::Time::Unix(enrolled);
    // A stored 0 means never seen: LastSeen then keeps its zero value instead of becoming the
    // first second of 1970.
    if (seen != 0) a.LastSeen = timeutil::Time::Unix(seen);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<std::vector<store::Agent>> Store::Agents() {
  return scanAgents(db_->Query(std::string(kAgentColumns) + "ORDER BY hostname"));
}

// One row by its key: every enrolment asks, so it must not read the table.
Result<std::optional<store::Agent>> Store::Agent(std::string_view hostname) {
  auto found = scanAgents(db_->Query(std::string(kAgentColumns) + "WHERE hostname = ?", {hostname}));
  if (!found) return Fail(std::move(found.error()));
  // An unknown hostname is a success holding an empty optional; only a failed read is an error.
  if (found->empty()) return std::optional<store::Agent>();
  return std::optional<store::Agent>(std::move(found->front()));
}

}  // namespace mw::store
