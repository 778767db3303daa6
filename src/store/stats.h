// The planner's statistics: what the store runs besides its periodic pass.
#pragma once

#include "sql/sql.h"

namespace mw::store {

// The planner's cheap pass at open ("PRAGMA optimize"); every connection of
// the file sees what it changed.
void OptimizeAtOpen(sql::Pool& db);

}  // namespace mw::store
