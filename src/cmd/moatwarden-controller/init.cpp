// The init command. It may run as root on directories that other users can
// write: files are created only where nothing stands and owners change
// without following links.
#include "cmd/moatwarden-controller/init.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>

#include "base/format.h"
#include "cmd/moatwarden-controller/owner.h"
#include "cmd/moatwarden-controller/run.h"
#include "config/library.h"
#include "files/files.h"
#include "flag/flag.h"
#include "shipped/shipped.h"

namespace mw::cmd {

namespace {

// Written to disk as it stands, and also parsed by StarterTest, which relies on the layout. Inside
// listen, a line starting with "  #   " (three spaces after the sign) is taken as an example
// setting, and prose has one space there. The opt-ins are found by "# sources: " and "# geoip: ".
// Each example has to read as valid settings once uncommented.
constexpr std::string_view kStarter =
    R"(# Moatwarden controller — every key: /usr/share/doc/moatwarden-controller/CONFIG.md

listen:
  # The agents' port faces the protected machines, so it cannot be a
  # loopback address. It carries TLS of its own: a certificate that the
  # controller signs and whose fingerprint the join token pins, so it needs
  # neither a proxy nor an operator certificate. No host before the colon
  # means every address, IPv4 and IPv6; naming one binds that single
  # address; 0.0.0.0 means IPv4 only, so an agent that resolves the
  # controller's name to its IPv6 address would be refused.
  agents: ":17453"
  # The programme interface and the web console face people, never agents:
  # on loopback behind a reverse proxy is the usual arrangement, the one the
  # documentation describes.
  api: 127.0.0.1:17454
  #
  # Alternatives: uncomment one and adapt it.
  #
  # No proxy, on a machine that runs nothing else: a certificate chain and
  # key from an ACME client's live directory (renewing them is yours; the
  # files are read again on a reload).
  #   api: ":443"
  #   api_tls:
  #     cert: /etc/letsencrypt/live/controller.example.org/fullchain.pem
  #     key: /etc/letsencrypt/live/controller.example.org/privkey.pem
  #
  # A single address out of several (an IPv6 literal in square brackets):
  #   agents: "[2001:db8::42]:17453"
  #   api: "203.0.113.7:443"
  #
  # Another port for the agents, when the protected machines may only reach
  # 443 outbound:
  #   agents: ":443"

# What a machine runs when no declaration has been written for it: the
# packs shipped with the controller, given to every machine that enrols.
packs: [openssh, bind, mariadb, postfix-dovecot, web-essentials]

# What a machine does with them until you say otherwise: "test" decides
# exactly as production and bans nothing. Arming is a person's act, so a
# machine never arms itself by enrolling; "on" gives the opposite to every
# machine that joins.
agent_state: test

# Opt in when you want them:
# exemption sources, fetched as their publishers publish them,
# sources: [googlebot, bingbot, applebot, cloudflare]
# and geolocation from DB-IP lite, monthly.
# geoip: {source: dbip}
)";

// An empty dir gives the bare name, relative to the working directory, and "etc/" and "etc" both
// lead to "etc/agents".
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

// The library's message does not carry the errno: its text does.
bool permissionRefused(const Error& e) {
  // Both spellings are tried because messages come with either the system's text, as in "mkdir
  // /x/packs: Permission denied", or the one from files::ErrnoText. The match is on the end of the
  // message, so the same words inside a path do not count.
  for (int code : {EACCES, EPERM, EROFS}) {
    std::string_view m = e.message();
    std::string sys = std::strerror(code);
    std::string low = files::ErrnoText(code);
    if (m.ends_with(": " + sys) || m.ends_with(": " + low)) return true;
  }
  return false;
}

// "6 packs, 29 parsers, ...": the library's files per top folder.
std::string libraryKinds() {
  // The map sorts the kinds by name, so the line reads the same on each run.
  std::map<std::string, int> kinds;
  // A folder without a slash counts under its whole name, since substr then takes everything. With
  // folders rules/a holding 3 files and rules/b holding 4, the entry is "7 rules".
  for (const auto& [folder, n] : shipped::Count()) kinds[folder.substr(0, folder.find('/'))] += n;
  std::string out;
  for (const auto& [kind, n] : kinds) {
    if (!out.empty()) out += ", ";
    out += Sprintf("%d %s", n, kind);
  }
  return out;
}

}  // namespace

std::string_view StarterText() { return kStarter; }

// False means that something already stood at controller.yaml, which is not an error. In that case
// agents/ is not created either.
Result<bool> writeStarter(const std::string& dir) {
  std::string file = join(dir, "controller.yaml");
  struct stat st;
  // lstat looks at the entry itself, so a link counts as present even when its target does not
  // exist, and nothing is written through it.
  if (::lstat(file.c_str(), &st) == 0) return false;
  // agents/ comes before the file. If it fails, controller.yaml is still absent and the next run
  // tries both again; in the other order the file would make later runs return early without
  // agents/.
  if (Status s = files::MkdirAll(join(dir, "agents"), 0755); !s) return Fail(std::move(s.error()));
  if (Status s = files::WriteNew(file, kStarter, 0640); !s) return Fail(std::move(s.error()));
  return true;
}

// Without root, or with a root-owned directory and no service account, nothing is done and that
// counts as success with an empty name. Otherwise the name is returned even if the walk fails, so
// the status has to be checked on its own.
std::pair<std::string, Status> giveToServiceUser(const std::string& dir) {
  if (::geteuid() != 0) return {"", {}};
  int uid = -1, gid = -1;
  std::string name;
  struct stat st;
  // An owner other than root is kept. The walk still runs in that case, because entries that init
  // has just created as root must go to that owner too.
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid != 0) {
    uid = static_cast<int>(st.st_uid);
    gid = static_cast<int>(st.st_gid);
    const passwd* pw = ::getpwuid(st.st_uid);
    // A uid without a passwd entry is reported by its number.
    name = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
  } else {
    const passwd* pw = ::getpwnam(kServiceUser);
    if (pw == nullptr) return {"", {}};
    uid = static_cast<int>(pw->pw_uid);
    gid = static_cast<int>(pw->pw_gid);
    name = pw->pw_name;
  }
  return {name, chownTree(dir, uid, gid)};
}

// Each step that fails returns 1 at once, so later steps do not run. The order matters: the
// configuration directory comes before the library, and the change of owner comes last so that it
// covers the files written just before.
int cmdInit(const std::string& dir, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  flag::FlagSet fs("init");
  fs.SetOutput(err);
  bool* quiet = fs.Bool("q", false, "say nothing unless something goes wrong");
  // A bad flag and -h both end here, before anything on disk is touched.
  if (!fs.Parse(args)) return 2;

  if (Status s = files::MkdirAll(dir, 0755); !s) {
    err << Sprintf("init: %v\n", s.error());
    return 1;
  }

  const std::string lib = config::LibraryDir();
  shipped::WriteResult wrote = shipped::Write(lib);
  if (!wrote.status) {
    err << Sprintf("init: the rule library cannot be written to %s: %v\n", lib,
                   wrote.status.error());
    // The hint to run as root is given just for refusals of permission; it would not help with,
    // say, a file standing where a folder belongs.
    if (permissionRefused(wrote.status.error())) {
      err << Sprintf("      that directory belongs to root — run: %s\n",
                     asRoot(TypedCommandLine()));
    }
    err << "      nothing was written; the configuration is untouched.\n";
    return 1;
  }
  if (Status s = groupToServiceUser(lib); !s) {
    err << Sprintf("init: giving %s to the %s group: %v\n", lib, kServiceUser, s.error());
    return 1;
  }
  Result<bool> starter = writeStarter(dir);
  // Two levels: an empty Result is a failure, while a false inside it means the file was already
  // there and is used further down for the report.
  if (!starter) {
    err << Sprintf("init: writing controller.yaml: %v\n", starter.error());
    return 1;
  }
  auto [owner, given] = giveToServiceUser(dir);
  if (!given) {
    err << Sprintf("init: giving %s to %s: %v\n", dir, kServiceUser, given.error());
    return 1;
  }
  // Failures have already been reported and returned above, so -q silences the results alone.
  if (*quiet) return 0;

  if (!owner.empty()) out << Sprintf("owner\t\t%s — the user the service runs as\n", owner);
  if (*starter) {
    out << "controller.yaml\twritten (agents on 0.0.0.0:17453, the API on loopback for your "
           "proxy)\n";
  } else {
    out << "controller.yaml\talready there, left alone\n";
  }
  // Nothing written means the library was complete, as when a package installed it. With 2 files
  // written and 77 kept the middle branch reports both numbers; with none kept the last one lists
  // the kinds.
  if (wrote.written == 0) {
    out << Sprintf("library: %s, provided by the package in %s\n", libraryKinds(), lib);
  } else if (wrote.kept > 0) {
    out << Sprintf("library: %d new file(s) in %s, %d already there\n", wrote.written, lib,
                   wrote.kept);
  } else {
    out << Sprintf("library: %s written to %s\n", libraryKinds(), lib);
  }
  out << Sprintf("         yours go in %s — a file there, under the same name, replaces ours\n",
                 dir);
  // The next steps are shown when library files were added, so a repeated run on a complete
  // library stays short.
  if (wrote.written > 0) {
    out << "\nGive a machine its packs in its declaration, under agents/, or from the\n"
           "console: Servers → the machine → Rules. Then: systemctl reload moatwarden-controller\n";
  }
  return 0;
}

}  // namespace mw::cmd
