// Records read back from the counter tables: breakdown rows, per-day rows,
// the networks browser's rows, and the fleet series.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mw::json {
class Writer;
}

namespace mw::store {

// One row of a breakdown; lists of facets come largest count first.
struct Facet {
  std::string Key;
  std::string Label;  // may be empty
  int64_t N = 0;
};

// One key's counts over a window of UTC days.
struct DailyRow {
  std::string Key;
  std::string Label;
  int64_t N = 0;               // total over the window
  std::vector<int64_t> Days;   // one count per day, oldest first; last is today
  // {"key", "label" (left out when empty), "n", "days"}
  void WriteJSON(json::Writer& w) const;
};

// One key's counts over every day kept (or the last days asked for).
struct BrowseRow {
  std::string Key;
  std::string Label;
  int64_t N = 0;
  int64_t First = 0;  // first day number with a count
  int64_t Last = 0;   // last day number with a count
  int64_t Days = 0;   // number of days with a count
  // {"key", "label" (left out when empty), "n", "first", "last", "days"}
  void WriteJSON(json::Writer& w) const;
};

// The addresses banned per bucket, from the fleet's minute samples.
struct FleetSeriesResult {
  std::vector<int64_t> Series;  // -1 before the first sample in the window
  bool Covered = false;         // the samples reach back to the window's start
};

}  // namespace mw::store
