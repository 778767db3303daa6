#include "cmd/moatwarden-controller/run.h"

#include <ostream>

#include "base/format.h"
#include "version/build.h"

namespace mw::cmd {

namespace {

void PrintVersion(std::ostream& out) {
  out << Sprintf("%s %s\n", kProgram, version::BuildText());
  out << Sprintf("  commit  %s\n", version::BuildCommit());
  out << Sprintf("  built   %s\n", version::BuildTime());
  out << Sprintf("  %-7s %s\n", version::Toolchain().substr(0, version::Toolchain().find(' ')),
                 std::string(version::Toolchain().substr(version::Toolchain().find(' ') + 1)) +
                     " " + std::string(version::Platform()));
}

void PrintUsage(std::ostream& err) {
  err << "Usage of " << kProgram << ":\n"
      << "  -version\n    \tprint version information and exit\n";
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  for (const std::string& a : args) {
    if (a == "-version" || a == "--version") {
      PrintVersion(out);
      return 0;
    }
    if (a == "-h" || a == "-help" || a == "--help") {
      PrintUsage(err);
      return 2;
    }
    if (!a.starts_with('-')) break;
    err << Sprintf("flag provided but not defined: %s\n", a);
    PrintUsage(err);
    return 2;
  }
  err << Sprintf("%s: nothing to run yet — try -version\n", kProgram);
  return 2;
}

}  // namespace mw::cmd
