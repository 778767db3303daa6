// Records of the store's retention, maintenance and reporting operations.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/error.h"

namespace mw::store {

// What a prune removed per table, and the failure that stopped it (the
// steps before it stay done).
struct PruneResult {
  std::map<std::string, int64_t> Removed;
  Status Err;
};

}  // namespace mw::store
