// The lists engine's private records, shared by its source files.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "lists/lists.h"
#include "sources/parse.h"

namespace mw::lists {

// A set file as held in memory; never changed once made, so readers keep
// it past the feed lock.
struct Applier::heldSet {
  PrefixList prefixes;
  std::string file;
};

// One list's held record.
struct Applier::feed {
  // Serialises the publications, state writes and the drop of this list,
  // so its files on disk and the held set never part.
  std::mutex write;
  // Guarded by the applier's feed lock:
  FeedState state;
  std::shared_ptr<const heldSet> held;  // null: no set file held
  std::string urls;                     // at the last fetch, joined by " "
};

// One offenders computation kept for a list.
struct Applier::memo {
  std::string sig;
  timeutil::Time at;
  OffenderStats st;
};

// Times as the state and status files show them: the process's zone, the
// zero time as UTC.
inline timeutil::Time shown(const timeutil::Time& t) { return t.IsZero() ? t : t.Local(); }

// What n spans (sources::Span); longer IPv6 prefixes count as `longer`.
inline uint64_t span(const Net& n, uint64_t longer) { return sources::Span(n.v6, n.bits, longer); }
using sources::AddSaturating;

}  // namespace mw::lists
