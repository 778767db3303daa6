// The rule library the controller carries inside its program: the packs,
// parsers, policies, report presets and rules every configuration tree is
// laid over, written out by `init` and listed by the console.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "embed/embed.h"

namespace mw::shipped {

// The first line of every shipped file, and of the files generated in the
// library's format (a converted pack, a bundle's logs.yaml).
inline constexpr std::string_view kLicenceLine = "# SPDX-License-Identifier: CC0-1.0";

// The embedded tree: packs/, parsers/, policies/, reports/ and rules/, each
// file byte for byte.
const embed::Tree& Library();

struct WriteResult {
  int written = 0;  // files created
  int kept = 0;     // paths where something already stood, left alone
  Status status;    // the first failure, which ended the walk
};

// Writes the library under dir: directories (parents included) with mode
// 0750, each file with mode 0640 unless something already exists at its
// path, whatever it is. Both modes are subject to the umask. Stops at the
// first directory or file that cannot be written; the counts are those
// reached by then.
WriteResult Write(const std::string& dir);

// The number of files in each folder of the library ("rules" -> 23).
std::map<std::string, int> Count();

// The entity names the library ships in folder ("rules", "packs",
// "parsers", "policies", "reports"): from each file, the rest of the first
// line that begins with the folder's name key, trimmed. Empty for a folder
// the library does not hold.
std::set<std::string> Names(std::string_view folder);

}  // namespace mw::shipped
