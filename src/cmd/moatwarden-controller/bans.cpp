// The commands that look into the store for an operator: agents, why and unban.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>

#include "base/format.h"
#include "base/utf8.h"
#include "cmd/moatwarden-controller/commands.h"
#include "cmd/moatwarden-controller/run.h"
#include "config/fleet.h"
#include "files/files.h"
#include "flag/flag.h"
#include "net/addr.h"
#include "store/store.h"
#include "version/build.h"

namespace mw::cmd {

namespace {

// An unset variable and an empty one give the same result.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const char* yes(bool b) { return b ? "yes" : "no"; }

// "name (5/10m)" and, when the machine said how many hits this ban needed,
// whether it came early (a repeat offender) or late (a trusted network).
std::string ruleText(const store::Sanction& s) {
  // Rule and threshold come from a machine, so both pass through printable before they reach the
  // terminal.
  std::string t = printable(s.Rule);
  if (s.Threshold.empty()) return t;
  t += " (" + printable(s.Threshold) + ")";
  auto slash = s.Threshold.find('/');
  // Without a positive need, or without a count before the slash, there is nothing to compare and
  // the plain text stands.
  if (s.Need <= 0 || slash == std::string::npos || slash == 0) return t;
  int64_t n = 0;
  std::string_view count(s.Threshold.data(), slash);
  auto r = std::from_chars(count.data(), count.data() + count.size(), n);
  // from_chars stops at the first character that is no digit, so the end pointer must be checked
  // too: "5x/10m" would otherwise count as 5.
  if (r.ec != std::errc() || r.ptr != count.data() + count.size()) return t;
  // The window keeps its slash, ready to follow a number: "5/10m" gives "/10m".
  std::string window = printable(s.Threshold.substr(slash));
  // With threshold "5/10m", need 2 and prior 3 the text ends in "repeat offender: 2/10m after 3
  // earlier ban(s)"; a need of 8 goes on to the "trusted network: 8/10m" form below.
  if (s.Need < n) {
    return t + Sprintf(" repeat offender: %d%s after %d earlier ban(s)", s.Need, window, s.Prior);
  }
  return t + Sprintf(" trusted network: %d%s", s.Need, window);
}

// The store, or null after saying why it could not be opened.
std::unique_ptr<store::Store> openOrSay(const config::Fleet& fleet, std::ostream& err) {
  auto st = openStore(fleet);
  if (st) return std::move(*st);
  err << Sprintf("%s: %v\n", kProgram, st.error());
  return nullptr;
}

// A ban whose end equals now is already over, and a detect-only record never counts, whatever its
// state.
bool inForce(const store::Sanction& s, const timeutil::Time& now) {
  return s.State == "active" && s.Enforced && s.End > now;
}

// At most limit sanctions stored under any of keys, newest start first
// (ties by the higher id first).
Result<std::vector<store::Sanction>> sanctionsFor(store::Store& st,
                                                  const std::vector<std::string>& keys, int limit) {
  std::vector<store::Sanction> all;
  for (const std::string& k : keys) {
    // Each key is asked for the full limit, because the newest sanctions may all be stored under
    // one of them; the surplus is cut after the merge.
    auto some = st.SanctionsForValue(k, limit);
    if (!some) return Fail(std::move(some.error()));
    std::move(some->begin(), some->end(), std::back_inserter(all));
  }
  // The lists of the keys are simply joined, so they need one common order before the cut, or
  // newer entries could be dropped for older ones.
  std::sort(all.begin(), all.end(), [](const store::Sanction& a, const store::Sanction& b) {
    return a.Start != b.Start ? a.Start > b.Start : a.ID > b.ID;
  });
  if (all.size() > static_cast<size_t>(limit)) all.resize(static_cast<size_t>(limit));
  return all;
}

}  // namespace

// A destructor has no way to report a failed close, so the result is dropped.
Closing::~Closing() { (void)s.Close(); }

std::string commandActor() { return "console:" + envOr("USER"); }

Result<std::unique_ptr<store::Store>> openStore(const config::Fleet& fleet) {
  const std::string& state = fleet.Controller.State;
  // The directory has to exist before the database file can be created in it.
  if (Status s = files::MkdirAll(state, 0700); !s) return Fail(s.error());
  return store::Store::Open(state + "/controller.db");
}

Result<std::vector<std::string>> parseMixed(flag::FlagSet& fs, std::vector<std::string> args) {
  std::vector<std::string> positional;
  while (true) {
    // Parse stops at the first word that is no flag. That word is taken and the rest parsed again:
    // for "a -agent x b" the first round takes a, the second reads the flag and takes b, the third
    // finds nothing left.
    if (Status s = fs.Parse(args); !s) return Fail(s.error());
    const std::vector<std::string>& left = fs.Args();
    if (left.empty()) return positional;
    positional.push_back(left.front());
    args.assign(left.begin() + 1, left.end());
  }
}

std::string ago(timeutil::Duration d) {
  using namespace std::chrono;
  // Negative spans are below a minute too and end here, so -2h reads "-7200s".
  if (d < minutes(1)) return Sprintf("%ds", duration_cast<seconds>(d).count());
  if (d < hours(1)) return Sprintf("%dm", duration_cast<minutes>(d).count());
  if (d < hours(48)) return Sprintf("%dh", duration_cast<hours>(d).count());
  // Whole days are cut from whole hours: 50 h gives 2d.
  return Sprintf("%dd", duration_cast<hours>(d).count() / 24);
}

Result<std::vector<std::string>> valueKeys(std::string_view word) {
  // Agents report one address bare, bans ordered from the controller carry
  // it as a one-address range: an operator means both.
  std::optional<net::Addr> one;
  if (word.find('/') != std::string_view::npos) {
    auto p = net::ParsePrefix(word);
    if (!p) return Fail(Errorf("%q is not an address or a range", word));
    if (!p->IsSingleIP()) return std::vector<std::string>{p->Masked().String()};
    // Unmapping turns an IPv4-mapped IPv6 address into plain IPv4, which also decides between
    // "/32" and "/128" below.
    one = p->addr().Unmap();
  } else {
    auto a = net::ParseAddrNoZone(word);
    if (!a) return Fail(Errorf("%q is not an address or a range", word));
    one = a->Unmap();
  }
  std::string bare = one->String();
  // The bare form must stay first: the commands print the front key, and unban records it for a
  // named machine with nothing in force.
  return std::vector<std::string>{bare, bare + (one->Is4() ? "/32" : "/128")};
}

std::string printable(std::string_view s) { return Printable(s); }

int cmdAgents(const config::Fleet& fleet, std::ostream& out, std::ostream& err) {
  std::unique_ptr<store::Store> st = openOrSay(fleet, err);
  if (!st) return 1;
  // Declared after the pointer, so it is destroyed first and closes the store while the object
  // still exists.
  Closing closing{*st};
  auto agents = st->Agents();
  if (!agents) {
    err << Sprintf("%s: %v\n", kProgram, agents.error());
    return 1;
  }
  timeutil::Time now = timeutil::Time::Now();
  std::map<std::string, int64_t> active;
  if (auto a = st->ActiveCount(now); a) {
    active = std::move(*a);
  } else {
    // The column stays; 0 everywhere would read as "nothing in force".
    err << Sprintf("%s: bans in force unknown: %v\n", kProgram, a.error());
  }
  out << Sprintf("controller %s — %d enrolled\n", version::BuildText(), agents->size());
  for (const store::Agent& a : *agents) {
    std::string seen = a.LastSeen.IsZero()
                           ? "never"
                           : ago(now.Sub(a.LastSeen)) + " ago from " + printable(a.LastAddr);
    std::string decl = "no declaration (defaults)";
    if (const config::Agent* d = fleet.declaration(a.Hostname)) {
      decl = Sprintf("level %s, offer %s, enforce %s, lift %s, reporting %s", d->Level,
                     yes(d->Fleet.Offers()), yes(d->Fleet.Enforces()), d->Lift, d->Reporting);
    }
    // Looked up with find because a machine without bans in force has no entry; it shows 0.
    auto it = active.find(a.Hostname);
    out << Sprintf("%s%s\tagent %s\tseen %s\trevision %s\tactive %d\t%s\n", printable(a.Hostname),
                   a.Revoked ? " REVOKED" : "",
                   a.AgentVersion.empty() ? "-" : printable(a.AgentVersion), seen,
                   a.ConfigRevision.empty() ? "-" : printable(a.ConfigRevision),
                   it == active.end() ? 0 : it->second, decl);
  }
  return 0;
}

int cmdWhy(const config::Fleet& fleet, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err) {
  // A wrong number of words and an unreadable word both end in the usage text with status 2,
  // before the store is touched.
  Result<std::vector<std::string>> key = args.size() == 1 ? valueKeys(args[0]) : Fail(Error("usage"));
  if (!key) {
    err << Sprintf("usage: %s why <address|range>\n", kProgram);
    return 2;
  }
  std::unique_ptr<store::Store> st = openOrSay(fleet, err);
  if (!st) return 1;
  Closing closing{*st};
  auto list = sanctionsFor(*st, *key, 100);
  if (!list) {
    err << Sprintf("%s: %v\n", kProgram, list.error());
    return 1;
  }
  // No record is an answer, not a failure, hence status 0.
  if (list->empty()) {
    out << Sprintf("%s: no sanction on record across the fleet\n", key->front());
    return 0;
  }
  timeutil::Time now = timeutil::Time::Now();
  for (const store::Sanction& s : *list) {
    // The detect-only test comes before the state, since such a record can still be in state
    // "active" and would otherwise read as a ban.
    std::string status = inForce(s, now)        ? "ACTIVE, " + ago(s.End.Sub(now)) + " left"
                         : !s.Enforced          ? "recorded, not enforced (detect-only)"
                                                : printable(s.State);
    out << Sprintf("%s\ton %s\trule %s\tsince %s\tuntil %s\t%s\thits %d\n", printable(s.Value),
                   printable(s.Agent), ruleText(s), timeutil::FormatRFC3339(s.Start.UTC()),
                   timeutil::FormatRFC3339(s.End.UTC()), status, s.Hits);
  }
  return 0;
}

int cmdUnban(const config::Fleet& fleet, const std::vector<std::string>& args, std::ostream& out,
             std::ostream& err) {
  flag::FlagSet fs("unban");
  fs.SetOutput(err);
  std::string* agent = fs.String("agent", "", "lift on this machine only (default: wherever it is active)");
  std::string* reason = fs.String("reason", "", "why, for the audit trail");
  bool* withdraw = fs.Bool("withdraw-report", false,
                           "also withdraw what the machine reported about it (AbuseIPDB)");
  auto words = parseMixed(fs, args);
  // The flag set has already written its message to err.
  if (!words) return 2;
  Result<std::vector<std::string>> key = words->size() == 1 ? valueKeys((*words)[0]) : Fail(Error("usage"));
  if (!key) {
    err << Sprintf("usage: %s unban <address|range> [-agent HOST] [-reason WHY]\n", kProgram);
    return 2;
  }
  std::unique_ptr<store::Store> st = openOrSay(fleet, err);
  if (!st) return 1;
  Closing closing{*st};
  // Taken once, so that the choice of targets and the recorded lifts share one moment.
  timeutil::Time now = timeutil::Time::Now();
  // Each lift names the value as its machine holds it.
  std::vector<std::pair<std::string, std::string>> targets;
  auto list = sanctionsFor(*st, *key, 1000);
  if (!list) {
    err << Sprintf("%s: %v\n", kProgram, list.error());
    return 1;
  }
  for (const store::Sanction& s : *list) {
    if (!inForce(s, now) || (!agent->empty() && s.Agent != *agent)) continue;
    std::pair<std::string, std::string> t{s.Agent, s.Value};
    // Several rules may have banned the same value on one machine; one lift per machine and stored
    // value is enough.
    if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(std::move(t));
  }
  // A machine named by the operator gets a lift even with nothing in force there, under the key's
  // first form.
  if (targets.empty() && !agent->empty()) targets.emplace_back(*agent, key->front());
  if (targets.empty()) {
    out << Sprintf(
        "%s: not active anywhere on record — name a machine with -agent to lift it there "
        "regardless\n",
        key->front());
    return 0;
  }
  std::string actor = commandActor();
  for (const auto& [m, value] : targets) {
    // The first failure ends the command; lifts recorded before it stay recorded.
    if (auto r = st->AddLift(m, value, actor, *reason, *withdraw, now); !r) {
      err << Sprintf("%s: %s: %v\n", kProgram, printable(m), r.error());
      return 1;
    }
    out << Sprintf("%s\tlift recorded for %s — applied at its next sync\n", printable(value),
                   printable(m));
  }
  return 0;
}

}  // namespace mw::cmd
