// List operations that need the whole snapshot: deleting a list's file as a
// revertible change. (The checks are methods of Fleet.)
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/change.h"
#include "config/fleet.h"

namespace mw::config {

// The change that removes the file of the first list named `name`,
// carried out when `apply`. Errors: "no list named %q", a read failure of
// the file, or the removal's failure (when applying).
Result<Change> DeleteList(const Fleet& fleet, std::string_view name, bool apply);

}  // namespace mw::config
