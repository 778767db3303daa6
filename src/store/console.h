// Records of the console's views over sanctions and hits: facet lists,
// series, exports, tallies and the repeat-offender passes' rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "store/counters.h"
#include "timeutil/time.h"

namespace mw::store {

// The country and network facets of a selection.
struct FacetLists {
  std::vector<Facet> countries;
  std::vector<Facet> networks;
};

// One bucket of the sanction series: sanctions that started in it.
struct Bucket {
  timeutil::Time At;
  int64_t Enforced = 0;
  int64_t Recorded = 0;  // not enforced
  int64_t Active = 0;    // enforced, active and ending after the window
  int64_t Past = 0;      // Enforced - Active
};

// One bucket of the agents' own counters.
struct Sample {
  timeutil::Time At;
  int64_t Hits = 0;
  int64_t Active = 0;  // bans in force, each agent's latest report carried on
};

}  // namespace mw::store
