// Watched lists: the addresses each agent is counting toward a threshold, as
// the agent link keeps them per machine, with the entries that recently left
// a list, their saved JSON form and the merges of whole lists and deltas.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
class Fields;
}  // namespace mw::json

namespace mw::transport {

// One step toward one threshold of a watched entry's rule.
struct Progress {
  std::string Threshold;
  int64_t Count = 0;
  int64_t Need = 0;
  void WriteJSON(json::Writer& w) const;
  void DecodeJSON(json::Fields& f);
};

// One address an agent watches. Entries of one machine are told apart by
// (Rule, Value). A view walks every entry of every machine: aligned to a
// cache line, an entry keeps what each walk reads (Exempt, Last) in one
// line.
struct alignas(64) Watched {
  std::string Agent;
  std::string Rule;
  std::string Threshold;
  std::string Value;
  int64_t Count = 0;
  int64_t Need = 0;
  timeutil::Time First;
  // Read for every entry of a walk, beside Last that the merge reads.
  std::string Exempt;
  timeutil::Time Last;
  timeutil::Time Seen;
  std::vector<store::EvidenceLine> Lines;
  std::vector<transport::Progress> Progress;
  std::string Country;
  uint32_t ASN = 0;
  std::string ASName;
  timeutil::Time GoneAt;  // zero while on the list
  std::string GoneReason;
  uint64_t GoneSeq = 0;  // departure number, so the hits history writes each once; never stored
  bool Test = false;  // set by the console's views, never stored

  // Go's encoding/json form: field names as keys, RFC 3339 times with
  // fractions, empty lists null, Exempt and GoneReason omitted when empty,
  // Test never written.
  void WriteJSON(json::Writer& w) const;
};

// One machine's watched state, replaced whole on every merge.
struct watchedSnapshot {
  timeutil::Time at;             // when the list was received or saved
  std::vector<Watched> list;     // the current entries
  std::vector<Watched> gone;     // departed entries, in the order they left
  bool live = false;             // a list came from the agent since start
  uint64_t seq = nextSeq();      // tells snapshots apart, never reused
  static uint64_t nextSeq() {
    static std::atomic<uint64_t> n{0};
    return ++n;
  }
};

// Limits of what a machine's watched state holds.
inline constexpr size_t kWatchedLines = 20;
inline constexpr size_t kWatchedProgress = 8;
inline constexpr size_t kWatchedGone = 2000;
// Departures not yet in the hits history outlive the cap and the fade, up to
// this many per machine (a store that stays down must not grow memory
// without end).
inline constexpr size_t kWatchedGoneUnwritten = 50000;
inline constexpr size_t kWatchedEntries = 10000;
inline constexpr size_t kWatchedTextBytes = 8 << 20;

// The evidence merge: previous lines plus the new ones not already there
// (same time and raw text), oldest first, the newest 20 kept.
std::vector<store::EvidenceLine> mergeLines(const std::vector<store::EvidenceLine>& prev,
                                            const std::vector<store::EvidenceLine>& add);

// Merge by Last of lists each ordered latest first: visit gets the entries
// latest first and returns false to stop. Returns false when stopped.
bool mergeByLast(const std::vector<const std::vector<Watched>*>& lists,
                 const std::function<bool(const Watched&)>& visit);

// The JSON text of a list, as saved in the store.
std::string watchedJSON(const std::vector<Watched>& list);
// A saved text read back leniently (unknown keys ignored).
Result<std::vector<Watched>> parseWatched(std::string_view text);

}  // namespace mw::transport
