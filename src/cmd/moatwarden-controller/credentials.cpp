// The console's credentials from the command line: api-token mints or
// revokes a bearer token, account creates or changes a console account, and
// askPassword reads the new password.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "api/people.h"
#include "auth/auth.h"
#include "base/format.h"
#include "cmd/moatwarden-controller/commands.h"
#include "cmd/moatwarden-controller/run.h"
#include "config/fleet.h"
#include "flag/flag.h"
#include "store/people.h"
#include "store/store.h"

namespace mw::cmd {

namespace {

// The terminal state a signal handler puts back before the signal ends the
// process, so an interrupted prompt never leaves the shell without echo.
volatile sig_atomic_t g_armed = 0;
int g_tty = -1;
termios g_saved{};

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreAndDie(int sig) {
  if (g_armed) {
    ::tcsetattr(g_tty, TCSANOW, &g_saved);
    (void)!::write(STDERR_FILENO, "\n", 1);
  }
  // The handler was installed with SA_RESETHAND: raised again, the signal
  // takes its default course once this handler returns.
  ::raise(sig);
}

Error tooLong() {
  return Errorf("a password line holds at most %d bytes — bcrypt reads 72 at most",
                static_cast<int>(kMaxPasswordLine));
}

// One line from fd without its line feed, at most kMaxPasswordLine bytes.
// eof tells whether the input ended before a line feed.
Result<std::string> readLine(int fd, bool& eof) {
  std::string line;
  eof = false;
  while (true) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::strerror(errno)));
    }
    if (n == 0) {
      eof = true;
      return line;
    }
    if (c == '\n') return line;
    if (line.size() == kMaxPasswordLine) return Fail(tooLong());
    line.push_back(c);
  }
}

// One line from the terminal with echo off, then a line end on err.
Result<std::string> readHidden(int fd, std::ostream& err) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return Fail(Error(std::strerror(errno)));
  struct sigaction previous[std::size(kPromptSignals)] = {};
  bool installed[std::size(kPromptSignals)] = {};
  g_tty = fd;
  g_saved = old;
  g_armed = 1;
  for (size_t i = 0; i < std::size(kPromptSignals); i++) {
    struct sigaction now {};
    if (::sigaction(kPromptSignals[i], nullptr, &previous[i]) != 0) continue;
    // A signal the caller ignores (nohup) stays ignored.
    if (previous[i].sa_handler == SIG_IGN) continue;
    now.sa_handler = restoreAndDie;
    now.sa_flags = SA_RESETHAND;
    sigemptyset(&now.sa_mask);
    for (int s : kPromptSignals) sigaddset(&now.sa_mask, s);
    installed[i] = ::sigaction(kPromptSignals[i], &now, nullptr) == 0;
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  Result<std::string> line = Fail(Error("the terminal's echo could not be switched off"));
  if (::tcsetattr(fd, TCSANOW, &quiet) == 0) {
    bool eof = false;
    line = readLine(fd, eof);
    if (line && eof && line->empty()) line = Fail(Error("EOF"));
  }
  ::tcsetattr(fd, TCSANOW, &old);
  g_armed = 0;
  for (size_t i = 0; i < std::size(kPromptSignals); i++) {
    if (installed[i]) ::sigaction(kPromptSignals[i], &previous[i], nullptr);
  }
  err << "\n" << std::flush;
  return line;
}

// Ends every console session of the account named like name (in any letter
// case); sessions carry the stored spelling.
Status endSessions(store::Store& st, std::string_view name) {
  auto account = st.Account(name);
  if (!account) return Fail(std::move(account.error()));
  if (!*account) return {};
  return st.CloseOtherSessions((*account)->Name, "");
}

}  // namespace

Result<std::string> askPassword(int in_fd, std::ostream& err) {
  if (::isatty(in_fd)) {
    err << Sprintf(
        "At least %d characters — accounts are never locked out, so length is what stands "
        "between yours and a guesser.\n",
        auth::kMinPassword);
    err << "Password: " << std::flush;
    auto first = readHidden(in_fd, err);
    if (!first) return first;
    err << "Again: " << std::flush;
    auto second = readHidden(in_fd, err);
    if (!second) return second;
    if (*first != *second) return Fail(Error("the two passwords differ"));
    return first;
  }
  bool eof = false;
  auto line = readLine(in_fd, eof);
  if (!line) return Fail(Errorf("reading the password from stdin: %w", line.error()));
  if (eof && line->empty()) return Fail(Error("reading the password from stdin: EOF"));
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
  return line;
}

std::string consoleURL(const config::Fleet& fleet) {
  const auto& l = fleet.Controller.Listen;
  bool tls = !l.APITLS.Cert.empty() && !l.APITLS.Key.empty();
  return (tls ? "https://" : "http://") + l.API + "/";
}

int cmdAPIToken(const config::Fleet& fleet, const std::vector<std::string>& args,
                std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("api-token");
  fs.SetOutput(err);
  std::string* name = fs.String("name", "", "the token's name (who or what holds it)");
  timeutil::Duration* expires =
      fs.Duration("expires", timeutil::Duration(0), "how long it stays valid; 0 = never");
  bool* revoke = fs.Bool("revoke", false, "revoke the token of that name instead");
  if (!fs.Parse(args)) return 2;
  if (name->empty()) {
    err << Sprintf("usage: %s api-token -name NAME [-expires 720h] [-revoke]\n", kProgram);
    return 2;
  }
  // A typo such as -1h must not mint an admin credential that never ends.
  if (!*revoke && expires->count() < 0) {
    err << Sprintf("%s: api-token: -expires cannot be negative, not %s (0 = never)\n", kProgram,
                   timeutil::DurationString(*expires));
    return 2;
  }
  if (!*revoke) {
    if (std::string bad = api::tokenNameProblem(*name, "-name"); !bad.empty()) {
      err << Sprintf("%s: api-token: %s\n", kProgram, bad);
      return 2;
    }
  }
  auto st = openStore(fleet);
  if (!st) {
    err << Sprintf("%s: %v\n", kProgram, st.error());
    return 1;
  }
  Closing closing{**st};
  const std::string actor = commandActor();
  const timeutil::Time now = timeutil::Time::Now();
  if (*revoke) {
    if (Status s = (*st)->RevokeAPIToken(*name, actor, now); !s) {
      err << Sprintf("%s: %v\n", kProgram, s.error());
      return 1;
    }
    out << Sprintf("%s\trevoked\n", *name);
    return 0;
  }
  timeutil::Time until;
  if (expires->count() > 0) until = now.Add(*expires);
  auto token = (*st)->CreateAPIToken(*name, "admin", "", actor, now, until);
  if (!token) {
    err << Sprintf("%s: %v\n", kProgram, token.error());
    return 1;
  }
  out << *token << "\n";
  std::string url = consoleURL(fleet);
  url.pop_back();  // moat wants the base without the slash
  err << Sprintf("admin token %q — shown once. For moat:\n  export MOAT_CONTROLLER=%s MOAT_TOKEN=%s\n",
                 *name, url, *token);
  return 0;
}

int cmdAccount(const config::Fleet& fleet, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  flag::FlagSet fs("account");
  fs.SetOutput(err);
  std::string* name = fs.String("name", "", "the person's name");
  bool* totp = fs.Bool("totp", false, "enrol a one-time code (prints the secret and the otpauth URI)");
  bool* no_totp = fs.Bool("no-totp", false, "stop requiring the one-time code");
  bool* password = fs.Bool("password", false, "set a new password");
  bool* disable = fs.Bool("disable", false, "disable the account and end its sessions");
  if (!fs.Parse(args)) return 2;
  if (name->empty()) {
    err << Sprintf(
        "usage: %s account -name NAME [-password] [-totp | -no-totp] [-disable]\n"
        "  (with none of the flags: create it, asking for a password)\n",
        kProgram);
    return 2;
  }
  auto opened = openStore(fleet);
  if (!opened) {
    err << Sprintf("%s: %v\n", kProgram, opened.error());
    return 1;
  }
  store::Store& st = **opened;
  Closing closing{st};
  auto failed = [&](const Error& e) {
    err << Sprintf("%s: %v\n", kProgram, e);
    return 1;
  };
  // Sessions that outlive a disabling or a new password would keep whoever
  // holds a stolen one signed in; failing to end them is said, not fatal.
  auto closeSessions = [&] {
    if (Status s = endSessions(st, *name); !s) {
      err << Sprintf("%s: the account's console sessions could not be ended: %v\n", kProgram,
                     s.error());
    }
  };
  const std::string actor = commandActor();
  const timeutil::Time now = timeutil::Time::Now();

  if (*disable) {
    if (Status s = st.DisableAccount(*name, actor, now); !s) return failed(s.error());
    closeSessions();
    out << Sprintf("%s\tdisabled\n", *name);
    return 0;
  }
  if (*no_totp) {
    if (Status s = st.SetTOTP(*name, ""); !s) return failed(s.error());
    out << Sprintf("%s\tone-time codes no longer required\n", *name);
    return 0;
  }
  if (*totp) {
    auto secret = auth::NewTOTPSecret();
    if (!secret) return failed(secret.error());
    // Through the store's setter only, which seals the secret at rest.
    if (Status s = st.SetTOTP(*name, *secret); !s) return failed(s.error());
    out << Sprintf(
        "%s\tone-time code enrolled — add this to the authenticator app, it is not shown "
        "again:\n  secret %s\n  %s\n",
        *name, *secret, auth::TOTPURI(*secret, *name, "Moatwarden"));
    return 0;
  }
  // A name that reads as an agent's or hides characters is refused at
  // creation, as the console refuses it.
  if (!*password) {
    if (std::string bad = api::tokenNameProblem(*name, "-name"); !bad.empty()) {
      err << Sprintf("%s: account: %s\n", kProgram, bad);
      return 2;
    }
  }
  auto typed = askPassword(STDIN_FILENO, err);
  if (!typed) return failed(typed.error());
  auto hash = auth::HashPassword(*typed);
  if (!hash) return failed(hash.error());
  if (*password) {
    if (Status s = st.SetPassword(*name, *hash); !s) return failed(s.error());
    closeSessions();
    out << Sprintf("%s\tpassword changed\n", *name);
    return 0;
  }
  if (Status s = st.CreateAccount(*name, *hash, "admin", "", actor, now); !s) {
    return failed(s.error());
  }
  out << Sprintf("%s\tcreated (admin) — sign in at %s\n", *name, consoleURL(fleet));
  return 0;
}

}  // namespace mw::cmd
