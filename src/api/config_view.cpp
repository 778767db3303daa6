// The configuration in force as a summary, its reload from the console, and
// a validation of the directory that puts nothing in force.
#include <utility>

#include "agent/config/config.h"
#include "agent/config/problems.h"
#include "agent/config/scalars.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/settings.h"
#include "config/fleet.h"
#include "config/assemble.h"
#include "config/load.h"
#include "reporting/reporter.h"
#include "store/store.h"
#include "version/version.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

// Builds the summary of a fleet configuration and serves it three ways: for the one in force,
// after a reload, and for the directory loaded only to be judged. All three go through
// configOutOf, which copies counts and settings out of a fleet snapshot and adds the revision of
// each agent and the report counts. Those two are remembered on the server under revMu, the first
// by snapshot and the second by age. A reload runs under configMu, which is let go before the
// summary is built.
void writeIdentity(json::Writer& w, const config::Identity& id) {
  w.BeginObject();
  w.Field("org", id.Org);
  w.Field("contact", id.Contact);
  w.Field("domain", id.Domain);
  w.EndObject();
}

// reports_for, reports_sent, console_url and notes appear only when filled. revisions is written
// in either case, as {} when there is no map, so a reader can rely on the key.
void configOut::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("root", root);
  w.Field("parsers", parsers);
  w.Field("rules", rules);
  w.Field("policies", policies);
  w.Field("report_presets", report_presets);
  w.Field("exemptions", exemptions);
  w.Field("trust", trust);
  w.Field("declared_agents", declared_agents);
  w.Field("level", level);
  w.Field("reporting", reporting);
  if (!reports_for.empty()) w.Field("reports_for", reports_for);
  if (!reports_sent.empty()) w.Field("reports_sent", reports_sent);
  w.Field("lift", lift);
  w.Field("sources_refresh", sources_refresh);
  w.Field("console_session", console_session);
  if (!console_url.empty()) w.Field("console_url", console_url);
  w.Key("reporter");
  writeIdentity(w, reporter);
  w.Key("reporter_effective");
  writeIdentity(w, reporter_effective);
  w.Key("revisions");
  if (revisions) {
    w.Write(*revisions);
  } else {
    w.BeginObject().EndObject();
  }
  if (!notes.empty()) w.Field("notes", notes);
  w.EndObject();
}

std::shared_ptr<const std::map<std::string, std::string>> Server::revisionsOf(
    const std::shared_ptr<const config::Fleet>& f) {
  std::lock_guard lock(revMu);
  // Compares the pointer, not the content. revFleet keeps its snapshot alive, so a new fleet
  // cannot turn up at the same address and be taken for the old one.
  if (revs && revFleet == f) return revs;
  auto out = std::make_shared<std::map<std::string, std::string>>();
  // The development placeholder passes every version gate.
  const version::Version dev{.Dev = true};
  for (const auto& a : f->Agents) {
    auto b = f->Assemble(*a, dev);
    (*out)[a->Name] = b ? b->Revision : "error: " + b.error().message();
  }
  revFleet = f;
  // The map is replaced, not changed, once it is published, so callers holding the old one can
  // read it without revMu.
  revs = std::move(out);
  return revs;
}

std::optional<std::map<std::string, int64_t>> Server::reportCountsCached() {
  std::lock_guard lock(revMu);
  const timeutil::Time t = memoClock();
  // Counts 59 seconds old are reused; at 60 the store is asked again. The lock is held across the
  // query, so two reads do not overlap.
  if (repCounts && t.Sub(repCountsAt) < std::chrono::seconds(60)) return repCounts;
  auto got = store->ReportCounts();
  // A failing store keeps the last good counts, and the next call asks again.
  if (!got) return repCounts;
  repCounts = std::move(*got);
  repCountsAt = t;
  return repCounts;
}

configOut Server::configOutOf(const std::shared_ptr<const config::Fleet>& held) {
  const config::Fleet& f = *held;
  configOut o;
  o.root = f.Root;
  if (f.Defaults) {
    const auto& d = *f.Defaults;
    o.parsers = static_cast<int64_t>(d.Parsers.size());
    o.rules = static_cast<int64_t>(d.Rules.size());
    o.policies = static_cast<int64_t>(d.Policies.size());
    o.report_presets = static_cast<int64_t>(d.Reports.size());
    o.exemptions = static_cast<int64_t>(d.Exemptions.size());
    o.trust = static_cast<int64_t>(d.Trust.size());
  }
  o.declared_agents = static_cast<int64_t>(f.Agents.size());
  const config::Controller& c = f.Controller;
  o.level = c.Level;
  o.reporting = c.Reporting;
  o.lift = c.Lift;
  if (c.SourcesRefresh != timeutil::Duration::zero()) o.sources_refresh = agent::config::FormatDuration(c.SourcesRefresh);
  o.console_session = agent::config::FormatDuration(sessionTTL());
  o.console_url = c.ConsoleURL;
  o.reporter = c.Reporter;
  o.reporter_effective = c.ReporterIdentity();
  o.revisions = revisionsOf(held);
  for (const auto& n : f.Notes) o.notes.push_back(n.Level + ": " + n.File + ": " + n.Msg);
  // The reporter belongs to the running server, so these two describe it even when held was loaded
  // only for validation. Missing or empty counts leave reports_sent out of the reply.
  if (reporter != nullptr) {
    o.reports_for = reporter->Agents();
    if (auto counts = reportCountsCached(); counts && !counts->empty()) o.reports_sent = *counts;
  }
  return o;
}

void Server::handleConfig(ResponseWriter& w, Request&, const principal&) {
  // The shared pointer keeps this snapshot alive for the whole reply, even if a reload swaps in
  // another meanwhile.
  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration loaded");
  ok(w, configOutOf(f));
}

void Server::handleReload(ResponseWriter& w, Request&, const principal& p) {
  if (!reload) return fail(w, http::kStatusServiceUnavailable, "reload is not wired");
  Status st;
  {
    // The same lock as the console's edits: a reload never lands between
    // an edit's write and its own reload or revert.
    std::lock_guard lock(configMu);
    st = reload();
  }
  // A refused reload is answered before the audit call, so only reloads that took effect are
  // recorded.
  if (!st) {
    return fail(w, http::kStatusUnprocessableEntity,
                "configuration refused — the running one stays:\n" + st.error().message());
  }
  (void)store->Audit(now(), p.Name, "reload", configDir, "");
  // Read again after the reload, so the reply describes the snapshot now in force.
  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration loaded");
  ok(w, configOutOf(f));
}

namespace {

struct validOut {
  configOut config;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("valid", true);
    w.Field("config", config);
    w.EndObject();
  }
};

struct invalidOut {
  std::vector<std::string> errors;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("errors", errors);
    w.Field("valid", false);
    w.EndObject();
  }
};

}  // namespace

void Server::handleValidate(ResponseWriter& w, Request&, const principal&) {
  auto loaded = config::Load(configDir);
  if (loaded) {
    // Memoised like any summary: the next view of the snapshot in force
    // assembles again.
    validOut v;
    v.config = configOutOf(*loaded);
    return ok(w, v);
  }
  invalidOut out;
  // Loader errors carry a place and come out one per entry, as in rules.yaml:12: message; another
  // kind of failure becomes a single line.
  if (const auto* errs = loaded.error().As<agent::config::Errors>()) {
    for (const auto& e : *errs) out.errors.push_back(e.File + ":" + std::to_string(e.Line) + ": " + e.Msg);
  } else {
    out.errors.push_back(loaded.error().message());
  }
  // Written by hand because this 422 carries a list, not the single text that fail takes.
  // Marshalling comes before WriteHeader, while a failure can still be answered with a 500.
  auto body = json::Marshal(out);
  if (!body) return fail(w, http::kStatusInternalServerError, body.error().message());
  body->push_back('\n');
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(http::kStatusUnprocessableEntity);
  w.Write(*body);
}

}  // namespace mw::api
