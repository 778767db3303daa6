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

}  // namespace mw::store
