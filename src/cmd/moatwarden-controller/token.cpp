// The token command: a join token for enrolling a machine, pinned to the
// agent port's self-signed certificate when the controller uses its own.
#include <cstdlib>
#include <ostream>

#include "base/format.h"
#include "cmd/moatwarden-controller/commands.h"
#include "cmd/moatwarden-controller/run.h"
#include "cmd/moatwarden-controller/tls.h"
#include "config/fleet.h"
#include "flag/flag.h"
#include "store/store.h"

namespace mw::cmd {

namespace {

// sudo puts the invoking user in SUDO_USER, so that name wins over USER. An empty SUDO_USER counts
// as unset, and with neither variable the creator is "".
std::string creator() {
  if (const char* s = std::getenv("SUDO_USER"); s && *s) return s;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

}  // namespace

// Returns 2 for bad arguments and 1 when the store fails. The bare token is all that goes to out,
// so a script can capture it; messages go to err.
int cmdToken(const config::Fleet& fleet, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  flag::FlagSet fs("token");
  fs.SetOutput(err);
  int64_t* uses = fs.Int("uses", 1, "how many machines may enrol with it");
  timeutil::Duration* expires =
      fs.Duration("expires", std::chrono::hours(1), "how long it stays valid");
  if (!fs.Parse(args)) return 2;
  // A token that is dead when made would be announced as valid.
  if (expires->count() <= 0) {
    err << Sprintf("%s: token: -expires must be above zero, not %s\n", kProgram,
                   timeutil::DurationString(*expires));
    return 2;
  }
  // Clamps to 1..INT32_MAX so that the cast to int below keeps the value: 0 and -3 become 1. The
  // closing message prints this number, not the one typed.
  const int64_t held = *uses < 1 ? 1 : std::min<int64_t>(*uses, INT32_MAX);

  auto st = openStore(fleet);
  if (!st) {
    err << Sprintf("%s: %v\n", kProgram, st.error());
    return 1;
  }
  timeutil::Time now = timeutil::Time::Now();
  auto minted = (*st)->CreateJoinToken(now, now.Add(*expires), static_cast<int>(held), creator());
  (void)(*st)->Close();
  if (!minted) {
    err << Sprintf("%s: %v\n", kProgram, minted.error());
    return 1;
  }
  std::string token = minted->token;
  // The token is already stored by now, so a certificate problem is reported but the token is
  // still printed, without a pin, and the command returns 0.
  if (!fleet.Controller.TLS.Off) {
    Result<TlsMaterial> m = tlsMaterial(fleet);
    if (!m) {
      err << Sprintf("%s: the token carries no certificate fingerprint: %v\n", kProgram, m.error());
    } else if (!m->Fingerprint.empty() && fleet.Controller.TLS.Cert.empty()) {
      // An operator's certificate is never pinned; the suffix is added for the self-signed one,
      // giving "<token>@<fingerprint>".
      token += "@" + m->Fingerprint;
    }
  }
  out << token << "\n";
  err << Sprintf("valid %s, %d use(s). On the machine to enrol:\n  moat enrol %s\n",
                 timeutil::DurationString(*expires), held, token);
  return 0;
}

}  // namespace mw::cmd
