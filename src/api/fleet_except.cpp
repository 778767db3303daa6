// The check of a fleet-wide order's exception list; whether a list leaves a
// machine out is config::ExceptCovers, which the agent link applies too.
#include <set>

#include "api/fleetops.h"
#include "base/format.h"
#include "config/except.h"
#include "config/fleet.h"
#include "store/agents.h"

namespace mw::api {

Status validExcept(const std::vector<std::string>& except, const std::vector<store::Agent>& enrolled,
                   const config::Fleet* fleet) {
  std::set<std::string, std::less<>> groups, hosts;
  if (fleet != nullptr) {
    for (const auto& a : fleet->Agents) {
      if (!a) continue;
      // The group and each group above it: a/b/c gives a/b/c, a/b and a.
      std::string g = a->Group;
      while (!g.empty()) {
        groups.insert(g);
        auto slash = g.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        g.resize(slash);
      }
    }
  }
  for (const auto& a : enrolled) hosts.insert(a.Hostname);
  for (const auto& e : except) {
    std::string_view entry = e;
    if (entry.empty()) return Fail("an empty exception means nothing");
    if (entry.starts_with(config::kExceptGroup)) {
      std::string_view name = entry.substr(config::kExceptGroup.size());
      if (!groups.contains(name)) return Fail(Sprintf("except: no server carries the group %q", name));
    } else if (!hosts.contains(entry)) {
      return Fail(Sprintf("except: no server named %q is enrolled (a group is written group:<name>)", entry));
    }
  }
  return {};
}

}  // namespace mw::api
