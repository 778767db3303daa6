/*
 * Wires the registries index, the contact lookup, the report sender and the reputation client over
 * one store, and hands their recurring work to the job runner. startAbuse comes first and fills
 * the engines; startOwnCheck later reads them just to learn whether a reputation client was made.
 * The rebuild job and the contact resolver hold references to the same index, so the engines, the
 * store and the logger have to outlive the jobs. How long a rebuild pauses is worked out by small
 * functions that take the times as arguments, which lets tests run them without a clock.
 */
#include "cmd/moatwarden-controller/abuse.h"

#include <algorithm>

#include "agent/config/config.h"
#include "api/server.h"
#include "base/context.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "config/fleet.h"
#include "contacts/contacts.h"
#include "log/log.h"
#include "reporting/reporter.h"
#include "reputation/reputation.h"
#include "rirdb/rirdb.h"
#include "store/store.h"

namespace mw::cmd {

namespace {

using namespace std::chrono_literals;

constexpr timeutil::Duration kHour = std::chrono::hours(1);
constexpr timeutil::Duration kWeek = std::chrono::hours(24 * 7);

// When the index was last built: this process's last run, else the newest
// build recorded in the index file (the epoch when there is none).
timeutil::Time lastBuild(const rirdb::DB& db) {
  // Zero means no run in this process yet, so the answer comes from the index file.
  if (int64_t run = db.LastRun.load(); run != 0) return timeutil::Time::Unix(run);
  timeutil::Time newest = timeutil::Time::Unix(0);
  auto [status, loaded] = db.Status();
  // The epoch makes the age larger than a week's span, so an index that could not be loaded counts
  // as due at once.
  if (!loaded) return newest;
  for (const auto& [name, s] : status) newest = std::max(newest, s.BuiltAt);
  return newest;
}

}  // namespace

// Defined here because the header only forward-declares the engine types, and unique_ptr needs the
// complete type to delete its object.
AbuseEngines::AbuseEngines() = default;
AbuseEngines::~AbuseEngines() = default;

std::vector<net::Addr> addressesOf(const std::vector<std::string>& values) {
  std::vector<net::Addr> out;
  for (std::string_view v : values) {
    if (v.ends_with("/32")) {
      v.remove_suffix(3);
    } else if (v.ends_with("/128")) {
      v.remove_suffix(4);
    }
    if (auto a = net::ParseAddr(v)) {
      out.push_back(*a);
    } else if (auto p = net::ParsePrefix(v)) {
      out.push_back(p->addr());
    }
  }
  return out;
}

timeutil::Duration registriesSpan(std::string_view every) {
  auto span = config::ParseSpan(every);
  // "30m" parses but lies under the hour and "soon" does not parse; both give 168 h, while "1h" is
  // kept.
  return span && *span >= kHour ? *span : kWeek;
}

timeutil::Duration registriesWait(const timeutil::Time& last, timeutil::Duration span, const timeutil::Time& now) {
  const timeutil::Duration until = last.Add(span).Sub(now);
  // The added minute puts the next look after the due time: due in 30 min gives 31 min. An overdue
  // build has a negative remainder, raised to zero, and so waits 1 min.
  if (until < kHour) return std::max(until, timeutil::Duration::zero()) + timeutil::Duration(1min);
  return kHour;
}

void startAbuse(AbuseEngines& e, const std::shared_ptr<const config::Fleet>& fleet,
                std::function<std::shared_ptr<const config::Fleet>()> current, store::Store& store,
                const log::Logger& log, vitals::Counters* counters, JobRunner& jobs) {
  const config::Controller& c = fleet->Controller;

  e.registries = std::make_unique<rirdb::DB>();
  rirdb::DB& db = *e.registries;
  db.Dir = c.State + "/registries";
  db.Log = &log;
  // A failed open is logged and start-up goes on.
  if (auto st = db.Open(); !st) log.Warn("registries: open", {{"err", st.error()}});

  e.contacts = std::make_unique<contacts::Resolver>();
  contacts::Resolver& r = *e.contacts;
  r.Store = &store;
  r.Log = &log;
  r.Registry = [&db](const net::Addr& a) { return db.LookupBlock(a); };
  r.MoreSamples = [&store](uint32_t asn) {
    auto latest = store.LatestOfNetwork(asn, 8);
    // A failed store query yields no samples instead of an error.
    if (!latest) return std::vector<net::Addr>{};
    std::vector<std::string> values;
    for (const auto& s : *latest) values.push_back(s.Value);
    return addressesOf(values);
  };

  e.reporter = reporting::Reporter::New(&store, &log);
  e.reporter->Vitals = counters;
  e.reporter->Reload(fleet);
  auto names = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& n : list) out += (out.empty() ? "" : ",") + n;
    return out;
  };
  if (e.reporter->Configured()) {
    const auto& limit = fleet->Defaults->Secrets.AbuseIPDB.DailyLimit;
    log.Info("reporting offenders on the machines' behalf",
             {{"agents", names(e.reporter->Agents())},
              {"allowance", limit.Auto ? std::string("auto") : std::to_string(limit.N)}});
  } else {
    std::vector<std::string> asking;
    for (const auto& a : fleet->Agents) {
      if (a && a->Reporting == "controller") asking.push_back(a->Name);
    }
    if (!asking.empty()) {
      log.Warn("machines say reporting: controller but secrets.yaml holds no abuseipdb key — nothing is reported "
               "for them",
               {{"agents", names(asking)}});
    }
  }
  // The job captures its own shared pointer, which keeps the reporter alive while Run is going.
  std::shared_ptr<reporting::Reporter> reporter = e.reporter;
  jobs.Once("abuseipdb reports", 0s, [reporter](std::stop_token stop) { reporter->Run(stop); });

  if (fleet->Defaults && !fleet->Defaults->Secrets.AbuseIPDB.Key.empty()) {
    e.reputation = std::make_unique<reputation::Client>();
    e.reputation->Key = fleet->Defaults->Secrets.AbuseIPDB.Key;
    log.Info("reputation: AbuseIPDB checks enabled (secrets.yaml)");
  }

  // The registries rebuild: when the schedule says so, then an hour later,
  // or a minute after the next build falls due within that hour.
  jobs.Paced("registries rebuild", 0s, [&db, &log, current](std::stop_token stop) -> timeutil::Duration {
    // Read anew on each pass, so a changed schedule counts from the next look without a restart.
    const auto snapshot = current();
    if (!snapshot) return kHour;
    const auto& owner = snapshot->Controller.OwnerReports;
    const timeutil::Duration span = registriesSpan(owner.RegistriesEvery);
    if (owner.RegistriesOn()) {
      if (timeutil::Time::Now().Sub(lastBuild(db)) >= span) {
        // An error while stopping is expected from the interrupted build and is not logged.
        if (auto st = db.Build(Context(stop), rirdb::Names(), false); !st && !stop.stop_requested()) {
          log.Warn("registries: build", {{"err", st.error()}});
        }
      }
      // The build time is read again here, since a build may just have moved it.
      return registriesWait(lastBuild(db), span, timeutil::Time::Now());
    }
    // With the registries off the job still looks hourly, to notice when they are turned on.
    return kHour;
  });
}

void startOwnCheck(const AbuseEngines& e, api::Server& console, const log::Logger& log, JobRunner& jobs) {
  if (!e.reputation) return;
  api::Server* con = &console;
  // The pause is one minute longer than the 24 h span passed to the check.
  jobs.After("own addresses", 60s, std::chrono::hours(24) + 60s, [con, &log](std::stop_token stop) {
    api::OwnCheck got = con->CheckOwnAddresses(Context(stop), std::chrono::hours(24));
    if (!got.Err && !stop.stop_requested()) {
      log.Warn("reputation: checking the fleet's own addresses", {{"err", got.Err.error()}});
    }
  });
}

}  // namespace mw::cmd
