// The -convert step: Convert, then Load of what it wrote.
#include "cmd/moatwarden-controller/convert.h"

#include <ostream>

#include "agent/config/convert.h"
#include "base/format.h"
#include "cmd/moatwarden-controller/run.h"
#include "config/load.h"

namespace mw::cmd {

// Turns a source configuration into a tree under destination and returns 0 only if that conversion
// reports no errors and the result also loads; each failure returns 1, and all output goes to err.
int cmdConvert(const std::string& source, const std::string& destination, std::ostream& err) {
  Result<agent::config::Conversion> c = agent::config::Convert(source, destination);
  if (!c) {
    err << Sprintf("%s: convert: %v\n", kProgram, c.error());
    return 1;
  }
  for (const std::string& n : c->Notes) err << "note: " << n << "\n";
  err << Sprintf("%d files written under %s\n", static_cast<int>(c->Written.size()), destination);
  // A Conversion can arrive with errors inside it, so notes and the file count are printed before
  // this stops the run.
  if (!c->errs.empty()) {
    err << Sprintf("%s: convert: %v\n", kProgram, c->errs.ToError());
    return 1;
  }
  // The loaded fleet is used for nothing but this check; a failure leaves the written files in
  // place for editing.
  Result<std::shared_ptr<const config::Fleet>> fleet = config::Load(destination);
  if (!fleet) {
    err << Sprintf("%s: the converted tree does not load yet — read and fix:\n%v\n", kProgram,
                   fleet.error());
    return 1;
  }
  err << "converted tree loads: move it into place when ready, then -t\n";
  return 0;
}

}  // namespace mw::cmd
