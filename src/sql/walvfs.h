// SQLite's operating-system layer with the write-ahead log's writes
// gathered into one per commit.
#pragma once

namespace mw::sql {

// The name to open connections with; nullptr when it could not be set up
// (the default layer is then used).
const char* GatheredLogVfs();

}  // namespace mw::sql
