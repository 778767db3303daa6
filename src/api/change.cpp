// The language routes' shared steps around a Change of the tree.
#include "api/change.h"

#include "api/reply.h"
#include "api/server.h"
#include "config/edit_language.h"
#include "config/fleet.h"
#include "net/url.h"

namespace mw::api {

// Reads the dry-run switch, turns a change into its answer, and runs a change step followed by a
// reload, putting the file back when the loader refuses.
bool preview(const http::Request& r) { return net::QueryValues(r.raw_query).Get("preview") == "1"; }

changeOut changeOutOf(const config::Change& c, const config::Fleet& fleet) {
  return changeOut{config::shownPath(fleet, c.Path), c.Before.value_or(""), c.After.value_or("")};
}

// True means the change stands and the caller still has to answer; on false the answer is already
// written. configMu is held throughout, so no other holder can change the tree between write and
// revert.
bool Server::reloadOrRevertChange(http::ResponseWriter& w, const ChangeStep& step) {
  std::lock_guard lock(configMu);
  std::shared_ptr<const config::Fleet> in_force = liveFleet();
  if (!in_force) {
    fail(w, http::kStatusServiceUnavailable, "no configuration is loaded");
    return false;
  }
  auto change = step(*in_force);
  if (!change) {
    int code = http::kStatusBadRequest;
    if (const auto* s = change.error().As<EditStatus>()) code = s->code;
    if (change.error().Is(config::kChangedOnDisk)) code = http::kStatusConflict;
    fail(w, code, change.error().message());
    return false;
  }
  Status loaded = reload ? reload() : Fail("no reload action");
  if (loaded) return true;

  revertRefused(w, *change, loaded, true);
  return false;
}

}  // namespace mw::api
