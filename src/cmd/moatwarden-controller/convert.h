// The -convert step of the command line: an older tree rewritten into a new
// directory, then loaded to tell the operator whether it is accepted.
#pragma once

#include <iosfwd>
#include <string>

namespace mw::cmd {

// Converts the 0.0.x tree at `source` into `destination`, prints the notes,
// the count of files written and the outcome to err, and loads the new tree
// (never the source). Returns 0 when the new tree loads, 1 otherwise.
int cmdConvert(const std::string& source, const std::string& destination, std::ostream& err);

}  // namespace mw::cmd
