// Retention spans and database maintenance, the process vitals, the release
// check, slow-page notes from the web console and the reputation lookup.
#include <utility>

#include "agent/config/scalars.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "config/patch.h"
#include "log/log.h"
#include "net/url.h"
#include "reputation/reputation.h"
#include "store/store.h"
#include "store/upkeep.h"
#include "text/text.h"
#include "updates/updates.h"
#include "vitals/vitals.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr timeutil::Duration kDay = std::chrono::hours(24);
constexpr int kBad = http::kStatusBadRequest;

// The five spans of the retention section as the console shows them.
struct retentionOut {
  std::string evidence, samples, hits, hit_lines, sanctions;
  bool d_evidence = false, d_samples = false, d_hits = false, d_hit_lines = false, d_sanctions = false;
  bool withDefaulted = true;

  // Apart from WriteJSON because the maintenance reply writes the same five members into its own
  // object, without the defaulted part.
  void fields(json::Writer& w) const {
    w.Field("evidence", evidence);
    w.Field("samples", samples);
    w.Field("hits", hits);
    w.Field("hit_lines", hit_lines);
    w.Field("sanctions", sanctions);
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    fields(w);
    if (withDefaulted) {
      w.Key("defaulted").BeginObject();
      w.Field("evidence", d_evidence);
      w.Field("samples", d_samples);
      w.Field("hits", d_hits);
      w.Field("hit_lines", d_hit_lines);
      w.Field("sanctions", d_sanctions);
      w.EndObject();
    }
    w.EndObject();
  }
};

// Zero and negative spans both count as not set.
timeutil::Duration orDefault(timeutil::Duration d, timeutil::Duration dflt) {
  return d > timeutil::Duration::zero() ? d : dflt;
}

// What the console shows is the effective span, with a flag beside it telling whether it came from
// the defaults. A null fleet reads as an empty section, so every span is then a default.
retentionOut retentionOf(const config::Fleet* f) {
  const config::Retention r = f ? f->Controller.Retention : config::Retention{};
  const auto zero = timeutil::Duration::zero();
  retentionOut o;
  o.evidence = agent::config::FormatDuration(orDefault(r.Evidence, 90 * kDay));
  o.samples = agent::config::FormatDuration(orDefault(r.Samples, 60 * kDay));
  // Settled first because hit_lines falls back to it and not to a number of its own: with hits at
  // 10 days and hit_lines unset both show 10 days, with neither set both show 30.
  const timeutil::Duration hits = orDefault(r.Hits, 30 * kDay);
  o.hits = agent::config::FormatDuration(hits);
  o.hit_lines = agent::config::FormatDuration(orDefault(r.HitLines, hits));
  // Sanctions have no default span; unset means they are kept, and the word stands in for a
  // duration.
  o.sanctions = r.Sanctions > zero ? agent::config::FormatDuration(r.Sanctions) : "kept";
  // The flags look at the configured value, not at the result, so evidence set to exactly 90 days
  // is not shown as defaulted.
  o.d_evidence = r.Evidence <= zero;
  o.d_samples = r.Samples <= zero;
  o.d_hits = r.Hits <= zero;
  o.d_hit_lines = r.HitLines <= zero;
  o.d_sanctions = r.Sanctions <= zero;
  return o;
}

// Optional members, so that handleRetention can tell a key that was not sent (left alone) from one
// sent empty (back to the default).
struct retentionIn {
  static constexpr std::string_view kJSONName = "api.retentionIn";
  json::Optional<std::string> evidence, samples, sanctions, hits, hit_lines;
  void DecodeJSON(json::Fields& f) {
    f.Field("evidence", evidence);
    f.Field("samples", samples);
    f.Field("sanctions", sanctions);
    f.Field("hits", hits);
    f.Field("hit_lines", hit_lines);
  }
};

struct pruneIn {
  static constexpr std::string_view kJSONName = "api.pruneIn";
  json::Optional<std::string> evidence_older_than, samples_older_than, sanctions_older_than, hits_older_than,
      hit_lines_older_than, fields_older_than;
  void DecodeJSON(json::Fields& f) {
    f.Field("evidence_older_than", evidence_older_than);
    f.Field("samples_older_than", samples_older_than);
    f.Field("sanctions_older_than", sanctions_older_than);
    f.Field("hits_older_than", hits_older_than);
    f.Field("hit_lines_older_than", hit_lines_older_than);
    f.Field("fields_older_than", fields_older_than);
  }
};

// For a prune an empty text is the same as no key at all, unlike in a retention change, where it
// resets the span.
bool given(const json::Optional<std::string>& v) { return v.present() && !v.value().empty(); }

// A prune span: "all" or "now" is one second, else a duration.
Result<timeutil::Duration> pruneSpan(const std::string& text) {
  // A positive span, because zero is already what handlePrune passes for sanctions when the
  // request names no span.
  if (text == "all" || text == "now") return std::chrono::seconds(1);
  auto d = agent::config::ParseDuration(text);
  if (!d) return Fail(d.error());
  return timeutil::Duration(*d);
}

// A map as Go prints it: map[k:v k:v], keys ascending.
template <class M>
std::string goMap(const M& m) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : m) {
    // Has to be decided at compile time: std::to_string does not take a string, so the other
    // branch would not compile for text values.
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      parts.push_back(k + ":" + v);
    } else {
      parts.push_back(k + ":" + std::to_string(v));
    }
  }
  return "map[" + text::Join(parts, " ") + "]";
}

struct maintenanceOut {
  std::map<std::string, int64_t> sizes;
  retentionOut retention;
  std::string store;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("sizes", sizes);
    w.Key("retention").BeginObject();
    retention.fields(w);
    w.EndObject();
    w.Field("store", store);
    w.EndObject();
  }
};

struct reputationOut {
  // Borrowed from the caller of writeReputation, so it must outlive the writing of the reply.
  const std::optional<store::Reputation>* rec;
  int64_t left, limit;
  bool enabled;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Key("reputation");
    if (*rec) {
      const store::Reputation& r = **rec;
      w.BeginObject();
      w.Field("Value", r.Value);
      w.Field("Score", int64_t{r.Score});
      w.Field("Reports", int64_t{r.Reports});
      w.Field("Users", int64_t{r.Users});
      w.Field("LastReported", timeutil::FormatRFC3339Nano(r.LastReported));
      w.Field("ISP", r.ISP);
      w.Field("Usage", r.Usage);
      w.Field("Domain", r.Domain);
      w.Field("Country", r.Country);
      w.Field("Tor", r.Tor);
      w.Field("Whitelisted", r.Whitelisted);
      w.Field("CheckedAt", timeutil::FormatRFC3339Nano(r.CheckedAt));
      w.EndObject();
    } else {
      // An address without a record is no error: the member is null and the remaining checks are
      // still told.
      w.Null();
    }
    w.Field("checks_left", left);
    w.Field("checks_limit", limit);
    w.Field("enabled", enabled);
    w.EndObject();
  }
};

// Slow-page notes: each text member cut to this many bytes, at most this
// many timing members, and one log line per caller a second.
constexpr size_t kSlowText = 200;
constexpr size_t kSlowTimings = 16;
// Bounds the table of last log times, which otherwise would gain an entry for every caller's name.
constexpr size_t kSlowCallers = 10'000;

struct slowIn {
  static constexpr std::string_view kJSONName = "api.slowIn";
  std::string page, what;
  // Held as raw JSON values; handleUISlow looks at their types itself and drops what is not a
  // number.
  json::Value ms, timing;
  void DecodeJSON(json::Fields& f) {
    f.Field("page", page);
    f.Field("what", what);
    f.Field("ms", ms);
    f.Field("timing", timing);
  }
};

std::string cut(std::string_view s) { return std::string(text::CutBytes(s, kSlowText)); }

}  // namespace

// ---- GET and PATCH /v1/retention ----

void Server::handleRetention(ResponseWriter& w, Request& r, const principal& p) {
  if (r.method == "GET") {
    auto f = liveFleet();
    return ok(w, retentionOf(f.get()));
  }
  retentionIn in;
  // Nothing is written here on failure, so the error reply is left to readJSON, which gets w for
  // it. patchControllerFile below is used in the same way.
  if (!readJSON(w, r, in)) return;
  std::map<std::string, std::string> recorded;
  const std::pair<const char*, const json::Optional<std::string>*> keys[] = {
      {"evidence", &in.evidence}, {"samples", &in.samples}, {"hits", &in.hits}, {"hit_lines", &in.hit_lines},
      {"sanctions", &in.sanctions}};
  // All values are checked before anything is written: one bad span refuses the whole request, and
  // the order of keys decides which error is told.
  for (const auto& [key, v] : keys) {
    if (!v->present()) continue;
    const std::string k = key;
    std::string t = text::ToLower(text::TrimSpace(v->value()));
    if (t.empty() || t == "default") {
      // An empty entry is a change too: it clears the setting, and it keeps recorded from being
      // empty, so a request that just resets a span passes the check below.
      recorded[k] = "";
      continue;
    }
    if (t == "kept" || t == "forever") {
      // The other four spans always end somewhere, so keeping for ever can be asked for sanctions
      // alone. It is recorded as empty because an unset sanctions span already means kept.
      if (k != "sanctions") return fail(w, kBad, k + " needs a duration like 30d");
      recorded[k] = "";
      continue;
    }
    auto d = agent::config::ParseDuration(t);
    if (!d) return fail(w, kBad, k + ": " + d.error().message());
    // Also turns away zero and negative spans, which orDefault would silently read as not set. 30m
    // is refused, 1h passes.
    if (*d < timeutil::kHour) return fail(w, kBad, k + ": at least 1h");
    // The checked text is recorded, not the parsed duration, so the file keeps the unit the caller
    // chose, in lower case.
    recorded[k] = t;
  }
  if (recorded.empty()) return fail(w, kBad, "nothing to change");
  config::ControllerPatch patch;
  patch.Retention = recorded;
  if (!patchControllerFile(w, patch)) return;
  (void)store->Audit(now(), p.Name, "retention", "", goMap(recorded));
  // The answer comes from the live fleet and not from the request, so it also shows the spans that
  // were not sent, with their defaults.
  auto f = liveFleet();
  ok(w, retentionOf(f.get()));
}

// ---- GET /v1/maintenance, POST /v1/maintenance/prune and vacuum ----

void Server::handleMaintenance(ResponseWriter& w, Request&, const principal&) {
  auto sizes = store->Sizes(storePath);
  if (!sizes) return fail(w, http::kStatusInternalServerError, sizes.error().message());
  auto f = liveFleet();
  maintenanceOut o{std::move(*sizes), retentionOf(f.get()), storePath};
  ok(w, o);
}

void Server::handlePrune(ResponseWriter& w, Request& r, const principal& p) {
  pruneIn in;
  if (!readJSON(w, r, in)) return;
  auto f = liveFleet();
  const config::Retention ret = f ? f->Controller.Retention : config::Retention{};
  struct span {
    const char* name;
    // Points into the request object of handlePrune. The deferred task works on copies of these
    // rows after that object may be gone, so it must read got and leave this pointer alone.
    const json::Optional<std::string>* in;
    timeutil::Duration dflt;
    timeutil::Duration got{};
  };
  const timeutil::Duration hits = orDefault(ret.Hits, 30 * kDay);
  // The task picks these rows by index, so their order is part of the contract with the call of
  // Prune below.
  span spans[] = {
      {"evidence_older_than", &in.evidence_older_than, orDefault(ret.Evidence, 90 * kDay)},
      {"samples_older_than", &in.samples_older_than, orDefault(ret.Samples, 60 * kDay)},
      {"hits_older_than", &in.hits_older_than, hits},
      {"hit_lines_older_than", &in.hit_lines_older_than, orDefault(ret.HitLines, hits)},
      {"sanctions_older_than", &in.sanctions_older_than, timeutil::Duration::zero()},
  };
  for (span& s : spans) {
    // A span the request does not name falls back to the configured retention, or to its default.
    // Evidence unset in both places is thus pruned at 90 days.
    s.got = s.dflt;
    if (!given(*s.in)) continue;
    auto d = pruneSpan(s.in->value());
    // Still before the Defer, so a bad span in this group is refused with nothing removed.
    if (!d) return fail(w, kBad, std::string(s.name) + ": " + d.error().message());
    s.got = *d;
  }
  // Copied out as text, since the task outlives the request object.
  std::optional<std::string> fields;
  if (given(in.fields_older_than)) fields = in.fields_older_than.value();
  // A prune of a large store takes a while: one at a time (vacuum
  // included), waiting without a worker.
  w.Defer(maintenanceSlot, [this, spans = std::vector<span>(std::begin(spans), std::end(spans)), fields,
                            who = p.Name](ResponseWriter& out) {
    const timeutil::Time t = now();
    // Prune takes sanctions third, while their row is the last one, hence the index 4 between 1
    // and 2.
    store::PruneResult got = store->Prune(t, spans[0].got, spans[1].got, spans[4].got, spans[2].got, spans[3].got);
    // Err is a Status, true when all went well, so the negation here means failure.
    if (!got.Err) return fail(out, http::kStatusInternalServerError, got.Err.error().message());
    std::map<std::string, int64_t> removed = std::move(got.Removed);
    for (const char* always : {"hits", "evidence", "evidence_fields", "agent_samples", "hit_samples"}) {
      // try_emplace leaves a count that is already there, so the reply and the audit entry name
      // these five even when nothing was removed.
      removed.try_emplace(always, 0);
    }
    if (fields) {
      // Read only now: the removals above stand whatever this says.
      auto d = pruneSpan(*fields);
      // At this point the reply is a 400 although the first removals are done, and the audit entry
      // below is not written.
      if (!d) return fail(out, kBad, "fields_older_than: " + d.error().message());
      auto n = store->PruneFields(t, *d);
      if (!n) return fail(out, http::kStatusInternalServerError, n.error().message());
      // Added to what Prune may already have counted under the same name.
      removed["evidence_fields"] += *n;
    }
    (void)store->Audit(now(), who, "prune", "store", goMap(removed));
    ok(out, std::map<std::string, std::map<std::string, int64_t>>{{"removed", removed}});
  });
}

void Server::handleVacuum(ResponseWriter& w, Request&, const principal& p) {
  // Shares the slot with the prune, so the two do not run at once. The caller's name is copied
  // because the task may run after the handler has returned.
  w.Defer(maintenanceSlot, [this, who = p.Name](ResponseWriter& out) {
    if (Status st = store->Vacuum(); !st) return fail(out, http::kStatusInternalServerError, st.error().message());
    (void)store->Audit(now(), who, "vacuum", "store", "");
    ok(out, std::map<std::string, std::string>{{"status", "vacuumed"}});
  });
}

// ---- GET /v1/vitals and /v1/updates ----

void Server::handleVitals(ResponseWriter& w, Request&, const principal&) {
  // Vitals are optional for the server; without them the route answers as if it did not exist.
  if (processVitals == nullptr) return fail(w, http::kStatusNotFound, "no vitals");
  ok(w, processVitals->Last());
}

namespace {

struct updatesOut {
  bool enabled = false;
  std::string running;
  std::optional<updates::Latest> controller, agent;
  std::string error;
  static void release(json::Writer& w, const updates::Latest& l, bool newer) {
    w.BeginObject();
    w.Field("latest", l.release.Tag);
    w.Field("url", l.release.URL);
    w.Field("prerelease", l.release.Pre);
    w.Field("published_at", timeutil::FormatRFC3339(l.release.At));
    w.Field("checked_at", timeutil::FormatRFC3339(l.release.Checked));
    // Told for the controller alone: the agent's release is looked up with an empty running
    // version, so there is nothing to compare it with.
    if (newer) w.Field("newer", l.newer);
    w.EndObject();
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("enabled", enabled);
    w.Field("running", running);
    if (controller) {
      w.Key("controller");
      release(w, *controller, true);
    }
    if (agent) {
      w.Key("agent");
      release(w, *agent, false);
    }
    if (!error.empty()) w.Field("error", error);
    w.EndObject();
  }
};

}  // namespace

void Server::handleUpdates(ResponseWriter& w, Request&, const principal&) {
  updatesOut o;
  // Without a checker the reply is still a 200, with enabled false, an empty running version and
  // no releases.
  o.enabled = updates != nullptr;
  if (updates != nullptr) {
    o.running = runningVersion;
    // A release not known yet leaves its member out instead of sending empty fields.
    if (auto l = updates->Latest(updates::kControllerRepo, runningVersion); l.known) o.controller = l;
    if (auto l = updates->Latest(updates::kAgentRepo, ""); l.known) o.agent = l;
    o.error = updates->Error();
  }
  ok(w, o);
}

// ---- POST /v1/ui/slow ----

void Server::handleUISlow(ResponseWriter& w, Request& r, const principal& p) {
  slowIn in;
  if (!readJSON(w, r, in)) return;
  // Without a logger the note is dropped, yet the page gets the same answer: it is not told
  // whether a line was written.
  if (log != nullptr) {
    const timeutil::Time t = now();
    bool logNow = false;
    {
      std::lock_guard lock(slowMu);
      // The whole table goes once it holds 10,001 names. The cost is small: a caller forgotten
      // this way may log again within the same second.
      if (slowLogged.size() > kSlowCallers) slowLogged.clear();
      auto [it, fresh] = slowLogged.try_emplace(p.Name, t);
      // The time moves just when a line is written, so the second counts from the last logged
      // note: after one at 0.0 s, those at 0.4 and 0.9 s are dropped and one at 1.0 s is logged.
      if (fresh || t.Sub(it->second) >= std::chrono::seconds(1)) {
        it->second = t;
        logNow = true;
      }
    }
    if (logNow) {
      int64_t ms = 0;
      if (in.ms.IsNumber()) {
        double d = std::strtod(in.ms.text().c_str(), nullptr);
        // Converting a double outside the range of int64_t is undefined. 9e18 lies just below
        // 2^63, about 9.22e18; anything beyond it, and NaN, which fails both comparisons, is
        // logged as 0.
        if (d > -9e18 && d < 9e18) ms = static_cast<int64_t>(d);
      }
      // Only numeric members, and few of them: the line stays small
      // whatever the page sends.
      std::map<std::string, std::string> timing;
      for (const auto& [k, v] : in.timing.object()) {
        // Counts the members kept, not those looked at, so texts and objects in between do not use
        // up the sixteen.
        if (timing.size() >= kSlowTimings) break;
        if (v.IsNumber()) timing[cut(k)] = v.text();
      }
      log->Warn("ui: slow load", {{"who", p.Name},
                                  {"page", cut(in.page)},
                                  {"what", cut(in.what)},
                                  {"ms", ms},
                                  {"timing", goMap(timing)},
                                  {"agent", cut(r.header.Get("User-Agent"))}});
    }
  }
  ok(w, std::map<std::string, bool>{{"noted", true}});
}

// ---- GET /v1/reputation/{value} ----

void Server::writeReputation(ResponseWriter& w, const std::optional<store::Reputation>& rec) {
  // Asked for even when no reputation service is set: the pointer may be null here, and enabled
  // then says so.
  auto [left, limit] = reputation::Remaining(reputation);
  ok(w, reputationOut{&rec, left, limit, reputation != nullptr});
}

void Server::handleReputation(ResponseWriter& w, Request& r, const principal&) {
  auto c = canonical(r.PathValue("value"));
  if (!c) return fail(w, kBad, c.error().message());
  std::string value = *c;
  if (value.ends_with("/32")) {
    value.resize(value.size() - 3);
  } else if (value.ends_with("/128")) {
    value.resize(value.size() - 4);
  }
  const net::Values q = net::QueryValues(r.raw_query);
  // Reads the store and nothing else, so it needs no slot and spends no check; an address without
  // a record gives null.
  if (q.Get("cached") == "1") {
    auto got = store->Reputation(value);
    if (!got) return fail(w, http::kStatusInternalServerError, got.error().message());
    return writeReputation(w, *got);
  }
  // The age up to which a stored result will do: a day as a rule, zero when the caller insists on
  // a new check.
  const timeutil::Duration freshness = q.Get("fresh") == "1" ? timeutil::Duration::zero() : kDay;
  // A fresh check waits on AbuseIPDB: a few at a time, without a worker,
  // and ended when the caller goes away.
  w.Defer(reputationSlots, [this, value, freshness, done = r.done](ResponseWriter& out) {
    std::stop_source gone;
    // The callback refers to the local stop source, so it has to be forgotten below before that
    // goes out of scope. The check sits between the two lines with no return in the middle.
    uint64_t id = done.OnClose([&gone] { gone.request_stop(); });
    auto got = CheckReputation(Context(gone.get_token()), value, freshness);
    done.Forget(id);
    if (!got) {
      // No key means the feature is not set up here, hence 404; other failures count as the
      // upstream's and give 502.
      const int status = got.error().Is(reputation::ErrNoKey) ? http::kStatusNotFound : http::kStatusBadGateway;
      return fail(out, status, got.error().message());
    }
    writeReputation(out, std::optional<store::Reputation>(*got));
  });
}

}  // namespace mw::api
