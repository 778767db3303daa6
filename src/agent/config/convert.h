// Rewriting a configuration tree of the 0.0.x releases into a new tree in
// the current format. The source tree is only read, never changed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/config/problems.h"
#include "base/error.h"

namespace mw::agent::config {

// What one conversion did.
struct Conversion {
  std::vector<std::string> Written;  // files written under the destination, in order
  std::vector<std::string> Notes;    // what was dropped, moved or left as written, in order met
  Errors errs;                       // every file that failed, in order met (no lines)
  std::map<std::string, std::vector<uint16_t>> portsByLog;  // ports taken off parsers, sorted
  int droppedPorts = 0;                                     // parsers that lost a ports key
  std::vector<std::string> emptyPacks;                      // pack folders without a rule
};

// Converts the tree at `source` into a new tree at `destination` (created
// with its parents). Refuses, writing nothing, when both name the same
// directory (as texts or as device and inode), when the source cannot be
// examined, and when the destination cannot be made a real directory.
// Otherwise returns the Conversion; a failed file is in its `errs` and the
// rest goes on. Symbolic links are never followed: a link in the source is
// an error of its own, and files are written under a temporary name and
// renamed into place inside real directories only.
Result<Conversion> Convert(const std::string& source, const std::string& destination);

}  // namespace mw::agent::config
