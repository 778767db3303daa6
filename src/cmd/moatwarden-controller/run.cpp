// The global flags and the order in which a run checks, loads and dispatches.
#include "cmd/moatwarden-controller/run.h"

#include <mutex>
#include <ostream>

#include "base/format.h"
#include "cmd/moatwarden-controller/commands.h"
#include "cmd/moatwarden-controller/convert.h"
#include "cmd/moatwarden-controller/init.h"
#include "cmd/moatwarden-controller/owner.h"
#include "cmd/moatwarden-controller/serve.h"
#include "cmd/moatwarden-controller/summary.h"
#include "config/load.h"
#include "flag/flag.h"
#include "version/build.h"

namespace mw::cmd {

namespace {

// Parses the global flags, then works down a fixed sequence in which the first step that applies
// ends the run: convert, version, the caller check, init, the switch to the directory's owner, the
// load, the -t summary, and last the service or a command. The order is the contract: -convert
// wins over -version, and a refused tree is reported before an unknown command. Beside this, the
// typed name and arguments are kept under typed_mu so that advice can repeat the command line.
std::mutex typed_mu;
std::string invoked_as = kProgram;
std::vector<std::string> typed_args;

void PrintVersion(std::ostream& out) {
  out << Sprintf("%s %s\n", kProgram, version::BuildText());
  out << Sprintf("  commit  %s\n", version::BuildCommit());
  out << Sprintf("  built   %s\n", version::BuildTime());
  // The toolchain text is split at its first blank: "abc 1 2" prints abc in the padded column and
  // 1 2 after it. With no blank, find gives npos, and npos + 1 wraps to 0, so both places show the
  // whole text.
  out << Sprintf("  %-7s %s\n", version::Toolchain().substr(0, version::Toolchain().find(' ')),
                 std::string(version::Toolchain().substr(version::Toolchain().find(' ') + 1)) +
                     " " + std::string(version::Platform()));
}

}  // namespace

void SetInvokedAs(std::string argv0) {
  std::lock_guard lock(typed_mu);
  invoked_as = std::move(argv0);
}

std::string TypedCommandLine() {
  std::lock_guard lock(typed_mu);
  std::string line = invoked_as;
  for (const std::string& a : typed_args) line += " " + a;
  return line;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  {
    // Locked in a scope of its own so the mutex is free again before any command runs;
    // TypedCommandLine takes the same mutex and would otherwise block.
    std::lock_guard lock(typed_mu);
    typed_args = args;
  }
  flag::FlagSet fs(kProgram);
  fs.SetOutput(err);
  bool* show_version = fs.Bool("version", false, "print version information and exit");
  std::string* config =
      fs.String("config", "/etc/moatwarden/controller", "configuration directory");
  bool* check =
      fs.Bool("t", false, "validate the configuration, every agent's assembly included, and exit");
  std::string* convert = fs.String("convert", "",
                                   "rewrite the tree under -config, written in the 0.0.x format, "
                                   "into this new directory (the source is left alone) and exit");
  // A request for help also makes Parse return false, so -h exits with 2 like a bad flag.
  if (!fs.Parse(args)) return 2;

  // Before the caller check and the owner switch: the converter reads and
  // writes without following links, whoever runs it.
  if (!convert->empty()) return cmdConvert(*config, *convert, err);
  if (*show_version) {
    PrintVersion(out);
    return 0;
  }

  const std::vector<std::string>& words = fs.Args();
  const std::string command = words.empty() ? "" : words.front();
  // For "status -x more" the command is status and rest holds -x and more; the command reads its
  // own flags from rest.
  const std::vector<std::string> rest =
      words.empty() ? std::vector<std::string>{}
                    : std::vector<std::string>(words.begin() + 1, words.end());
  if (!words.empty()) {
    // Asked for any word, even an unknown one and even under -t, before the tree is read. A run
    // without a word skips this check and the owner switch.
    auto [user, allowed] = mayAdminister(*config);
    if (!allowed) {
      err << Sprintf(
          "%s: %s writes this controller's configuration — run it as root (%s), or as %s\n",
          kProgram, command, asRoot(std::string(kProgram) + " " + command), user);
      return 1;
    }
    // Handled before the switch and the load, so init keeps the caller's identity, needs no
    // loadable tree and runs even when -t is given.
    if (command == "init") return cmdInit(*config, rest, out, err);
    if (Status s = becomeOwnerOf(*config); !s) {
      err << Sprintf("%s: %v\n", kProgram, s.error());
      return 1;
    }
  }

  // The service takes its signals in its own loop; held from here, a reload
  // or a stop sent while the tree loads waits instead of killing the process.
  if (words.empty() && !*check) {
    blockServiceSignals();
    tuneMalloc();
  }
  Result<std::shared_ptr<const config::Fleet>> fleet = config::Load(*config);
  if (!fleet) {
    err << Sprintf("%s: configuration refused:\n%v\n", kProgram, fleet.error());
    return 1;
  }
  // Decided before dispatch, so a word after -t is never looked up: "-t nonsense" on a valid tree
  // exits with 0.
  if (*check) {
    summary(out, **fleet);
    return 0;
  }
  if (words.empty()) return serve(*config, *fleet);
  if (command == "token") return cmdToken(**fleet, rest, out, err);
  if (command == "agents") return cmdAgents(**fleet, out, err);
  if (command == "why") return cmdWhy(**fleet, rest, out, err);
  if (command == "unban") return cmdUnban(**fleet, rest, out, err);
  if (command == "status") return cmdStatus(**fleet, out, err);
  // api-token and account have no handler in this build yet.
  err << Sprintf(
      "%s: unknown command %q (commands: init, token, api-token, account, agents, why, unban, "
      "status)\n",
      kProgram, command);
  // Reached only with a tree that loaded; on a refused one the same word has already exited with
  // 1.
  return 2;
}

}  // namespace mw::cmd
