// The enrolled machines as the agents table holds them.
#include "store/store.h"

namespace mw::store {

Result<std::vector<store::Agent>> Store::Agents() {
  auto rows = db_->Query(
      "SELECT hostname, enrolled_at, enrolled_from, last_seen, last_addr, agent_version, "
      "min_controller, config_revision, enforcement, sanctions_cursor, revoked, clock_skew "
      "FROM agents ORDER BY hostname");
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
    if (seen != 0) a.LastSeen = timeutil::Time::Unix(seen);
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::optional<store::Agent>> Store::Agent(std::string_view hostname) {
  auto all = Agents();
  if (!all) return Fail(std::move(all.error()));
  for (store::Agent& a : *all) {
    if (a.Hostname == hostname) return std::optional<store::Agent>(std::move(a));
  }
  return std::optional<store::Agent>();
}

}  // namespace mw::store
