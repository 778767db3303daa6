// The administration commands that read or change the store: status, the
// store look-up commands (agents, why, unban), token, api-token and account. Each takes the
// loaded configuration and the words after its command word, writes results
// to out and errors, usage and advice to err, and returns the exit status:
// 0 done, 1 failed, 2 usage.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "timeutil/duration.h"

namespace mw::config {
struct Fleet;
}
namespace mw::flag {
class FlagSet;
}
namespace mw::store {
class Store;
}

namespace mw::cmd {

int cmdStatus(const config::Fleet& fleet, std::ostream& out, std::ostream& err);

// The console's address as a browser reaches it: https:// when listen.api_tls
// names a pair, else http://, then listen.api and "/".
std::string consoleURL(const config::Fleet& fleet);
int cmdAgents(const config::Fleet& fleet, std::ostream& out, std::ostream& err);
int cmdWhy(const config::Fleet& fleet, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err);
int cmdUnban(const config::Fleet& fleet, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err);
int cmdToken(const config::Fleet& fleet, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err);
int cmdAPIToken(const config::Fleet& fleet, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err);
int cmdAccount(const config::Fleet& fleet, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err);

// Longest password line read, line feed excluded.
inline constexpr size_t kMaxPasswordLine = 4096;

// A new password: on a terminal (in_fd) asked twice with echo off, the
// prompts on err, the terminal restored however the prompt ends (a signal
// included: it is restored, then the signal takes its course); otherwise
// one line read from in_fd. Longer lines than kMaxPasswordLine are refused.
Result<std::string> askPassword(int in_fd, std::ostream& err);

// The author an administration command records: "console:" and USER.
std::string commandActor();

// Closes the store on every way out of a command.
struct Closing {
  store::Store& s;
  ~Closing();
};

// Creates the state directory (0700, parents included) and opens
// controller.db in it. The caller closes the store.
Result<std::unique_ptr<store::Store>> openStore(const config::Fleet& fleet);

// The positional words of args with flags allowed before, between and after
// them; a lone "--" makes the next word positional.
Result<std::vector<std::string>> parseMixed(flag::FlagSet& fs, std::vector<std::string> args);

// "42s", "5m", "3h", "2d": the largest whole unit, truncated toward zero,
// hours up to 48; a negative span stays in seconds.
std::string ago(timeutil::Duration d);

// The stored value texts an operator's word names: first the store's own
// form (an address alone, unmapped, in its canonical text; a range as its
// network), then, for one address, its one-address range ("/32", "/128"),
// which bans ordered from the controller carry. Words that are neither fail.
Result<std::vector<std::string>> valueKeys(std::string_view word);

// Text from a machine made safe for a terminal: control characters and
// invalid bytes written as escapes (\x1b, \u0085), the rest unchanged.
std::string printable(std::string_view s);

}  // namespace mw::cmd
