// The caller of a guarded console route, and the wrappers that find it and
// decide whether it may use the route.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "store/people.h"

namespace mw::store {
struct ListFilter;
}

namespace mw::api {

struct principal {
  std::string Name;  // account name for a session, token name for a token
  std::string Role;
  bool Account = false;  // a console session rather than an API token
  // The tenant of an owner, loaded by owned and anyRole only.
  std::optional<store::Owner> Owner;

  // Admin roles: "admin", or its older word "operator".
  bool admin() const;
  // Whether the caller may act on area at level.
  bool can(std::string_view area, std::string_view level) const;
  // Narrows f to the caller's machines; false when f names a machine outside
  // them. A tenant without machines gets one empty name (matches nothing).
  bool scopeList(store::ListFilter& f) const;
  // The machines the caller may see; none means no limit.
  std::optional<std::set<std::string>> allowSet() const;
  std::optional<std::vector<std::string>> scopeAgents() const;
  // Whether the caller may see the machine named host.
  bool allowedAgent(std::string_view host) const;
};

// A handler of a guarded route.
using Guarded = std::function<void(http::ResponseWriter&, http::Request&, const principal&)>;

// The cross-origin headers of the public page's routes; OPTIONS is answered
// 204 here.
http::Handler cors(http::Handler h);

}  // namespace mw::api
