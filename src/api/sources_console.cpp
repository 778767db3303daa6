// The exemption-sources console: the catalogue with each source's state and
// scope; sources switched on and off, scoped, added and removed through
// controller.yaml under the configuration lock; refreshes by hand; a
// tenant's switch of an enabled source for its own machines.
#include <cerrno>
#include <chrono>
#include <set>

#include "agent/config/scalars.h"
#include "api/lists_console.h"
#include "api/lists_stop.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/change.h"
#include "config/fleet.h"
#include "config/patch.h"
#include "files/files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "sources/sources.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

// Returns true just when the name was not yet in the set. refreshSourcesSoon starts a task on true
// alone, so two quick edits that name the same source lead to one background fetch, not two.
bool refreshQueue::add(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.insert(name).second;
}

// Must follow every add that returned true, once its fetch has ended. A name left in the set would
// make each later add return false, and no background refresh of that source would start again.
void refreshQueue::done(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.erase(name);
}

namespace {

constexpr std::string_view kBadSourceName = "source name: letters, digits and dashes";

// One row of the answer to handleSources. Zero times and an empty error are left out of the JSON,
// while entries is written even when it is 0, so a source without stored state shows 0 entries and
// no refreshed_at.
struct sourceOut {
  std::string Format;
  bool Custom = false;
  std::string Name;
  bool Enabled = false;
  std::vector<std::string> URLs;
  std::string Note;
  timeutil::Time RefreshedAt;
  int64_t Entries = 0;
  timeutil::Time ChangedAt;
  std::string LastError;
  timeutil::Time FailedAt;
  scopeOut On;
  // The caller's machines, each with whether the source applies to it. It stays unset for the
  // admin, which drops the field altogether instead of writing an empty object.
  std::optional<std::map<std::string, bool>> Mine;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("format", Format).Field("custom", Custom).Field("name", Name).Field("enabled", Enabled);
    w.Field("urls", URLs).Field("note", Note);
    if (!RefreshedAt.IsZero()) w.Field("refreshed_at", RefreshedAt);
    w.Field("entries", Entries);
    if (!ChangedAt.IsZero()) w.Field("changed_at", ChangedAt);
    w.FieldOmitEmpty("last_error", LastError);
    if (!FailedAt.IsZero()) w.Field("failed_at", FailedAt);
    w.Field("on", On);
    if (Mine) w.Field("mine", *Mine);
    w.EndObject();
  }
};

// The outcome of one manual refresh.
struct one {
  std::string Name;
  int64_t Entries = 0;
  bool Changed = false;
  std::string Error;
  void WriteJSON(json::Writer& w) const {
    // A count of 0 is left out, while changed is always written. A failed refresh therefore reads
    // as name, changed false and error.
    w.BeginObject().Field("name", Name).FieldOmitEmpty("entries", Entries).Field("changed", Changed);
    w.FieldOmitEmpty("error", Error).EndObject();
  }
};

// PATCH /v1/sources.
struct sourcesPatch {
  static constexpr std::string_view kJSONName = "api.sourcesPatch";
  std::vector<std::string> enable, disable;
  // Absent and empty differ here: absent leaves the interval out of the patch, while an empty
  // string is handed to the patch without being parsed as a duration.
  json::Optional<std::string> refresh;
  std::map<std::string, std::optional<scopeOut>> on;
  void DecodeJSON(json::Fields& f) {
    f.Field("enable", enable);
    f.Field("disable", disable);
    f.Field("refresh", refresh);
    f.Field("on", on);
  }
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("enable", enable).Field("disable", disable);
    w.Field("refresh", refresh).Field("on", on).EndObject();
  }
};

// An empty servers list stands for all of the caller's machines. on starts as false, and false
// means switching the source off for them.
struct sourceOwnIn {
  static constexpr std::string_view kJSONName = "api.sourceOwnIn";
  std::string name;
  bool on = false;
  std::vector<std::string> servers;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("on", on);
    f.Field("servers", servers);
  }
};

// url and urls may both be given; the handler joins them, url first, and needs at least one of the
// two.
struct customIn {
  static constexpr std::string_view kJSONName = "api.customIn";
  std::string name, url;
  std::vector<std::string> urls;
  std::string format, note;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("url", url);
    f.Field("urls", urls);
    f.Field("format", format);
    f.Field("note", note);
  }
};

// Bridges the two optional types: the decoded map holds std::optional, while scope() takes
// json::Optional. A missing body is passed on as a value that is not present.
config::Scope scopeOf(const std::optional<scopeOut>& body) {
  json::Optional<scopeOut> o;
  if (body) o = *body;
  return scope(o);
}

// The on view of a sources_on entry: the entry when it names anything to
// cover, else the whole fleet.
scopeOut onView(const config::Scope* s) {
  // The members are filled by position, so this line depends on the order in which scopeOut
  // declares them.
  if (s && !s->Empty()) return scopeOut{s->Fleet, s->Agents, s->Packs, s->Groups, s->Except};
  scopeOut whole;
  whole.fleet = true;
  return whole;
}

// Under the configuration lock: controller.yaml with each patch applied in
// turn and written once, the files of the named sources taken away, then
// the reload. A refused reload puts controller.yaml and every removed file
// back: a source still enabled keeps its exemptions, which agents would
// otherwise lose until its next refresh. Answers every failure.
bool sourcesEdit(Server& s, ResponseWriter& w, const std::vector<config::ControllerPatch>& patches,
                 const std::vector<std::string>& removed) {
  const std::string path = config::ControllerPath(s.configDir);
  // Held until return, across the write, the reload and any putting back, so that no other holder
  // of this lock can edit the configuration between the steps and have its change undone by the
  // revert.
  std::lock_guard lock(s.configMu);
  // No value means that controller.yaml does not exist, which is different from an empty file.
  // ENOENT is therefore let through and the patches start from nothing; any other read error ends
  // the edit with a 500.
  std::optional<std::string> previous;
  if (auto bytes = files::ReadFile(path)) {
    previous = std::move(*bytes);
  } else if (files::Errno(bytes.error()) != ENOENT) {
    fail(w, http::kStatusInternalServerError, bytes.error().message());
    return false;
  }
  // Each patch works on the text the one before it produced, in memory. If the third of three is
  // refused, the answer is a 400 and the file on disk has not been touched.
  std::optional<std::string> next = previous;
  for (const auto& patch : patches) {
    auto patched = config::PatchController(path, next, patch);
    if (!patched) {
      fail(w, http::kStatusBadRequest, patched.error().message());
      return false;
    }
    next = std::move(*patched);
  }
  auto [change, wrote] = config::writeChange(path, previous, next, true);
  if (!wrote) {
    // A file that changed on disk since it was read is a conflict the caller can retry, hence 409;
    // other write failures are answered with 500.
    fail(w, wrote.error().Is(config::kChangedOnDisk) ? http::kStatusConflict : http::kStatusInternalServerError,
         wrote.error().message());
    return false;
  }
  // Holds just the removals that succeeded, since these are the ones to revert if the reload is
  // refused. A file that could not be removed is logged and does not stop the edit.
  std::vector<config::Change> gone;
  for (const auto& name : removed) {
    const std::string file = sources::sourcePath(s.configDir, name);
    auto bytes = files::ReadFile(file);
    if (!bytes) continue;  // a missing file is no error
    // Passing no new content is what makes this change a removal; the bytes just read go along as
    // the previous content.
    auto [c, st] = config::writeChange(file, std::move(*bytes), std::nullopt, true);
    if (st) {
      gone.push_back(std::move(c));
    } else if (s.log) {
      s.log->Warn("exemption source file not removed", {{"path", file}, {"err", st.error().message()}});
    }
  }
  // A server without a reload action counts as a refused reload, so the edit is taken back rather
  // than left on disk unloaded.
  Status loaded = s.reload ? s.reload() : Fail("no reload action");
  if (loaded) return true;
  // Every removed file is tried, even when one cannot be put back; that failure is logged, and the
  // answer still comes from the outcome for controller.yaml below.
  for (const auto& c : gone) {
    if (Status back = c.Revert(); !back && s.log) {
      s.log->Error("exemption source file not put back", {{"path", c.Path}, {"err", back.error().message()}});
    }
  }
  EditOutcome out = s.revertOutcome(change, loaded, false);
  fail(w, out.status, out.message);
  return false;
}

bool shipped(std::string_view name) {
  for (auto n : config::ShippedSourceNames()) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

// Returns at once and leaves the fetching to spawned tasks, one per name not already queued.
// Without sources or a spawn function it does nothing. Callers use it after sourcesEdit has
// succeeded, so that the fetch sees the loaded configuration.
void Server::refreshSourcesSoon(const std::vector<std::string>& names) {
  if (!sources || !spawn) return;
  for (const auto& name : names) {
    if (!sourceRefreshes.add(name)) continue;
    // name is copied because the task can outlive the caller's list. this is captured as a bare
    // pointer, so the Server has to outlive the tasks it spawns.
    spawn("exemption source refresh", [this, name](std::stop_token stop) {
      auto got = sources->Refresh(stop, name);
      // Comes before the result is looked at, so a failed refresh frees the name as well and can
      // be tried again.
      sourceRefreshes.done(name);
      if (!got && log && !stop.stop_requested()) {
        log->Warn("exemption source: refresh failed", {{"source", name}, {"err", got.error().message()}});
      }
    });
  }
}

void Server::handleSources(ResponseWriter& w, Request&, const principal& p) {
  auto states = store->Sources();
  if (!states) return fail(w, http::kStatusInternalServerError, states.error().message());
  std::map<std::string, const store::SourceState*> byName;
  // The map points into states, which must stay alive and unchanged until the last row is built.
  for (const auto& st : *states) byName[st.Name] = &st;
  auto f = liveFleet();
  // Stands in when no configuration is loaded: the catalogue is still listed, with nothing enabled
  // and no scopes.
  const config::Fleet empty;
  const config::Fleet& fleet = f ? *f : empty;
  const auto& c = fleet.Controller;
  std::set<std::string> enabled(c.Sources.begin(), c.Sources.end());
  const auto machines = callerMachines(p);
  std::set<std::string> mine(machines.begin(), machines.end());
  std::vector<sourceOut> out;
  // Whether a row is custom is told by its position alone: with 5 shipped sources, indexes 0 to 4
  // are shipped and 5 onwards custom. This needs Catalogue to put the shipped ones first.
  const size_t shippedCount = sources::Shipped().size();
  auto catalogue = sources::Catalogue(c);
  for (size_t i = 0; i < catalogue.size(); ++i) {
    const auto& src = catalogue[i];
    auto entry = c.SourcesOn.find(src.Name);
    const config::Scope* on = entry == c.SourcesOn.end() ? nullptr : &entry->second;
    // A source without a sources_on entry applies to every machine.
    auto applies = [&](const std::string& m) { return !on || fleet.Covers(*on, m); };
    // A tenant sees just the sources that apply to at least one of its machines. With no machines
    // none_of is true, so such a tenant gets an empty list.
    if (!p.admin() && std::none_of(machines.begin(), machines.end(), applies)) continue;
    sourceOut v;
    v.Custom = i >= shippedCount;
    v.Format = src.Format.empty() && v.Custom ? "lines" : src.Format;
    v.Name = src.Name;
    v.Enabled = enabled.contains(src.Name);
    v.URLs = src.URLs;
    v.Note = src.Note;
    v.On = onView(on);
    if (!p.admin()) {
      std::map<std::string, bool> m;
      for (const auto& host : machines) m[host] = applies(host);
      v.Mine = std::move(m);
      // The scope may name machines of other tenants; both lists are cut down to the caller's own
      // before they go out.
      std::erase_if(v.On.agents, [&](const std::string& a) { return !mine.contains(a); });
      std::erase_if(v.On.except, [&](const std::string& a) { return !mine.contains(a); });
    }
    if (auto st = byName.find(src.Name); st != byName.end()) {
      v.RefreshedAt = st->second->RefreshedAt;
      v.Entries = st->second->Entries;
      v.ChangedAt = st->second->ChangedAt;
      v.LastError = st->second->LastError;
      v.FailedAt = st->second->FailedAt;
    }
    out.push_back(std::move(v));
  }
  ok(w, out);
}

void Server::handlePatchSources(ResponseWriter& w, Request& r, const principal& p) {
  sourcesPatch in;
  if (!readJSON(w, r, in)) return;
  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration is loaded");
  // Slot 0 is kept for enable, disable and refresh and is filled in further down. Every scope gets
  // a patch of its own, as a patch carries one SourceOn: two entries in on make three patches,
  // applied in one write.
  std::vector<config::ControllerPatch> patches(1);
  for (const auto& [name, body] : in.on) {
    if (!config::ValidName(name)) return fail(w, http::kStatusBadRequest, kBadSourceName);
    config::Scope s = scopeOf(body);
    if (auto bad = f->ValidateScopeForAPI("source " + name, s); !bad.empty()) {
      return fail(w, http::kStatusBadRequest, bad);
    }
    config::ControllerPatch one;
    one.SourceOn = config::SourceScope{name, std::move(s)};
    patches.push_back(std::move(one));
  }
  if (in.refresh.present() && !in.refresh.value().empty()) {
    if (auto d = agent::config::ParseDuration(in.refresh.value()); !d) {
      return fail(w, http::kStatusBadRequest, "refresh: " + d.error().message());
    }
  }
  for (const auto* names : {&in.enable, &in.disable}) {
    for (const auto& n : *names) {
      if (!config::ValidName(n)) return fail(w, http::kStatusBadRequest, kBadSourceName);
    }
  }
  patches[0].EnableSources = in.enable;
  patches[0].DisableSources = in.disable;
  if (in.refresh.present()) patches[0].SourcesRefresh = in.refresh.value();
  // The disabled names double as the files to remove, so a disabled source loses its fetched list
  // together with its place in the configuration.
  if (!sourcesEdit(*this, w, patches, in.disable)) return;
  std::vector<std::string> targets = in.enable;
  targets.insert(targets.end(), in.disable.begin(), in.disable.end());
  (void)store->Audit(now(), p.Name, "sources", text::Join(targets, ","), summarise(in));
  refreshSourcesSoon(in.enable);
  ok(w, std::map<std::string, std::string>{{"status", "loaded"}, {"written", config::ControllerPath(configDir)}});
}

void Server::handleSourceOwn(ResponseWriter& w, Request& r, const principal& p) {
  if (p.admin()) {
    return fail(w, http::kStatusBadRequest, "the admin edits a source's scope directly (PATCH /v1/sources)");
  }
  sourceOwnIn in;
  if (!readJSON(w, r, in)) return;
  auto f = liveFleet();
  const auto& names = f ? f->Controller.Sources : std::vector<std::string>{};
  if (!f || std::find(names.begin(), names.end(), in.name) == names.end()) {
    return fail(w, http::kStatusNotFound, "no such whitelist is enabled by your provider");
  }
  auto machines = callerMachines(p);
  std::set<std::string> mine(machines.begin(), machines.end());
  mine.erase("");
  // Naming no servers means all of the caller's. Blank names are dropped here and from mine, so
  // they can neither be switched nor pass the ownership check.
  std::vector<std::string> servers = in.servers.empty() ? machines : in.servers;
  std::erase(servers, std::string());
  // A tenant without machines has nothing to switch: an empty name would
  // only enter the scope as an item the loader ignores.
  if (servers.empty()) return fail(w, http::kStatusForbidden, "no servers of yours to switch");
  // One foreign name refuses the whole request before anything is changed.
  for (const auto& s : servers) {
    if (!mine.contains(s)) return fail(w, http::kStatusForbidden, s + " is not one of your servers");
  }
  auto entry = f->Controller.SourcesOn.find(in.name);
  config::Scope current;
  if (entry != f->Controller.SourcesOn.end()) {
    current = entry->second;
  } else {
    // No entry means the whole fleet is covered. Starting from an empty scope instead would lose
    // that: switching off web1 must give fleet with except web1, leaving everyone else covered.
    current.Fleet = true;
  }
  std::set<std::string> agents(current.Agents.begin(), current.Agents.end());
  std::set<std::string> except(current.Except.begin(), current.Except.end());
  // The scope without its exceptions, to ask whether a machine would be covered once its own
  // exception is lifted. If a group covers web1 and except names it, switching on just removes the
  // exception; testing against current would also add web1 to agents.
  config::Scope covering = current;
  covering.Except.clear();
  for (const auto& s : servers) {
    if (in.on) {
      except.erase(s);
      if (!current.Fleet && !f->Covers(covering, s)) agents.insert(s);
    } else {
      // The exception is needed besides leaving agents, because the fleet flag, a pack or a group
      // may still cover the machine.
      except.insert(s);
      agents.erase(s);
    }
  }
  // Packs, groups and the fleet flag are carried over unchanged. The two lists come back from
  // sets, so they are sorted and free of duplicates.
  config::Scope next = current;
  next.Agents.assign(agents.begin(), agents.end());
  next.Except.assign(except.begin(), except.end());
  config::ControllerPatch patch;
  patch.SourceOn = config::SourceScope{in.name, next};
  if (!sourcesEdit(*this, w, {patch}, {})) return;
  (void)store->Audit(now(), p.Name, "sources", in.name,
                     Sprintf("%s on %s: %v", in.name, text::Join(servers, ","), in.on));
  struct answer {
    std::string name;
    bool on;
    std::vector<std::string> servers;
    void WriteJSON(json::Writer& w) const {
      w.BeginObject().Field("name", name).Field("on", on).Field("servers", servers).EndObject();
    }
  };
  ok(w, answer{in.name, in.on, servers});
}

void Server::handleAddCustomSource(ResponseWriter& w, Request& r, const principal& p) {
  customIn in;
  if (!readJSON(w, r, in)) return;
  const std::string name(text::TrimSpace(in.name));
  if (!config::ValidName(name)) return fail(w, http::kStatusBadRequest, "name: letters, digits and dashes");
  // Checked before the note is trimmed, so a trailing line break is refused too, not quietly
  // removed.
  if (in.note.find_first_of("\r\n") != std::string::npos) return fail(w, http::kStatusBadRequest, "note: one line");
  if (in.url.empty() && in.urls.empty()) return fail(w, http::kStatusBadRequest, "url is required");
  std::vector<std::string> all;
  if (!in.url.empty()) all.push_back(in.url);
  all.insert(all.end(), in.urls.begin(), in.urls.end());
  for (const auto& u : all) {
    if (!u.empty() && !u.starts_with("https://")) {
      return fail(w, http::kStatusBadRequest,
                  "url must be https:// — a list fetched in the clear could be rewritten on the way, and it "
                  "exempts addresses on every machine: " +
                      u);
    }
  }
  config::CustomSource c;
  c.Name = name;
  // The writer keeps urls alone when both are given: hand it url first,
  // then urls, as one list, so that no address is lost.
  if (in.urls.empty()) {
    c.URL = in.url;
  } else {
    // With url A and urls B, C this holds A, B, C, and URL stays empty.
    c.URLs = all;
  }
  c.Format = in.format;
  c.Note = std::string(text::TrimSpace(in.note));
  config::ControllerPatch patch;
  // Definition and enabling travel in one patch, so a refused reload takes both back together.
  patch.EnableSources = {name};
  patch.CustomSource = c;
  if (!sourcesEdit(*this, w, {patch}, {})) return;
  (void)store->Audit(now(), p.Name, "source-add", name, in.url);
  refreshSourcesSoon({name});
  ok(w, std::map<std::string, std::string>{{"status", "loaded, fetching"},
                                           {"written", config::ControllerPath(configDir)}});
}

void Server::handleRemoveCustomSource(ResponseWriter& w, Request& r, const principal& p) {
  const std::string name = r.PathValue("name");
  if (!config::ValidName(name)) return fail(w, http::kStatusBadRequest, "name: letters, digits and dashes");
  if (shipped(name)) return fail(w, http::kStatusBadRequest, name + " ships with the controller — disable it instead");
  auto f = liveFleet();
  bool known = false;
  if (f) {
    // Without a loaded configuration known stays false, and the answer is the same 404 as for an
    // unknown name.
    for (const auto& c : f->Controller.CustomSources) known = known || c.Name == name;
  }
  if (!known) return fail(w, http::kStatusNotFound, "no custom source named " + name);
  config::ControllerPatch patch;
  patch.DropCustomSource = name;
  if (!sourcesEdit(*this, w, {patch}, {name})) return;
  (void)store->Audit(now(), p.Name, "source-remove", name, "");
  ok(w, std::map<std::string, std::string>{{"removed", name}, {"status", "loaded"}});
}

void Server::handleRefreshSource(ResponseWriter& w, Request& r, const principal& p) {
  std::vector<std::string> names;
  const std::string name = r.PathValue("name");
  // The word all is taken as every enabled source, so a source of that name cannot be refreshed by
  // itself here.
  if (name == "all") {
    auto f = liveFleet();
    if (f) names = f->Controller.Sources;
    if (names.empty()) {
      return fail(w, http::kStatusBadRequest, "no sources are named in controller.yaml — name one to refresh it");
    }
  } else {
    names = {name};
  }
  if (!sources) return fail(w, http::kStatusServiceUnavailable, "exemption sources are not running");
  // The fetches wait on publishers: a few requests at a time, off the
  // request's worker, cancelled when the client goes away.
  w.Defer(outsideSteps, [this, names, done = r.done, who = p.Name](ResponseWriter& out) {
    // Turns the request's done signal into the stop token each Refresh gets. The lambda holds its
    // own copies of the names and the caller, as it may run after the handler has returned.
    requestStop gone(done);
    std::vector<one> got;
    for (const auto& n : names) {
      auto res = sources->Refresh(gone.ctx().stop(), n);
      if (!res) {
        // A failure becomes a row and the loop goes on, so one dead publisher does not keep the
        // others from being refreshed.
        got.push_back({n, 0, false, res.error().message()});
        continue;
      }
      (void)store->Audit(now(), who, "refresh-source", n, Sprintf("%d entries, changed %v", res->Entries, res->Changed));
      got.push_back({n, res->Entries, res->Changed, ""});
    }
    // Just a lone failed refresh is answered with 502. With three sources and one failure the rows
    // go out through ok, and the caller has to look at each error field.
    if (got.size() == 1 && !got[0].Error.empty()) {
      auto body = json::Marshal(got);
      out.header().Set("Content-Type", "application/json");
      out.WriteHeader(http::kStatusBadGateway);
      out.Write(body ? *body + "\n" : "[]\n");
      return;
    }
    ok(out, got);
  });
}

}  // namespace mw::api
