// The write side of the lists console: lists created, changed and deleted
// as files of the configuration tree, each write reloaded (or reverted)
// under the configuration lock; a published list fetched now; a tenant's
// switch of a catalogue preset for its own machines.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <regex>
#include <set>
#include <thread>

#include "api/change.h"
#include "api/lists_console.h"
#include "api/lists_stop.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "config/lists.h"
#include "config/raw.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lists/lists.h"
#include "log/log.h"
#include "net/url.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

namespace {

// The result points into the fleet, so callers keep their shared pointer to it while they use the
// list.
const config::List* findList(const config::Fleet& f, std::string_view name) {
  for (const auto& l : f.Lists) {
    if (l->Name == name) return l.get();
  }
  return nullptr;
}

std::string nowStamp(const timeutil::Time& t) { return t.UTC().Format(timeutil::kRFC3339); }

// The result points into rows, which must outlive it; the callers pass the server's own catalogue.
const lists::Preset* presetRow(const std::vector<lists::Preset>& rows, std::string_view name) {
  for (const auto& row : rows) {
    if (row.Name == name) return &row;
  }
  return nullptr;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

}  // namespace

// Hands the work to the lists engine for later, so a write doesn't wait for it; without an engine
// it does nothing.
void Server::applyListsSoon(const std::string& reason) {
  if (Lists) Lists->ApplyLater(reason);
}

// The common end of create, patch and a tenant's switch. The caller must have validated l. A
// preview stops after showing the change; a real write goes through the reload, then the audit
// record, the apply and, for a published list, a first fetch. The reply describes the list as now
// in force.
void Server::writeList(ResponseWriter& w, Request& r, const config::Fleet& fleet, const config::List& l,
                       const principal& p) {
  // Rendered before the branch, so the preview and the write use the same text.
  auto text = config::ListYAML(l);
  if (!text) return fail(w, http::kStatusInternalServerError, text.error().message());
  // The list's name becomes a file name; handleCreateList restricts its characters, slashes
  // included, before getting here.
  const std::string rel = "lists/" + l.Name + ".yaml";
  if (preview(r)) {
    // The last argument tells a dry run from a write: false computes the change, true in the
    // reload below makes it.
    auto change = config::WriteFile(configDir, rel, *text, false);
    if (!change) return fail(w, http::kStatusBadRequest, change.error().message());
    changeOut out = changeOutOf(*change, fleet);
    if (!p.admin()) {
      // No other tenant's machine in either text.
      const config::List* present = findList(fleet, l.Name);
      // Cleared first, so a new list, or one that can't be rendered, shows an empty text instead
      // of the unredacted one.
      out.Before.clear();
      if (present) {
        if (auto before = config::ListYAML(redactedList(*present, p))) out.Before = *before;
      }
      if (auto after = config::ListYAML(redactedList(l, p))) out.After = *after;
    }
    return ok(w, out);
  }
  // The file is written inside the reload step, so a configuration that doesn't load with it is
  // put back.
  bool stands = reloadOrRevertChange(w, [&](const config::Fleet&) -> Result<config::Change> {
    return config::WriteFile(configDir, rel, *text, true);
  });
  // The reload step was given w and has already answered the failure. Returning here keeps a
  // reverted write out of the audit record and the apply.
  if (!stands) return;
  (void)store->Audit(now(), p.Name, "list", l.Name,
                     Sprintf("%s: block %s, exempt %s", l.What(), scopeWord(l.Block), scopeWord(l.Allow)));
  applyListsSoon("list " + l.Name + " written");
  // The first fetch may take minutes, so it runs in the background and the reply doesn't wait for
  // it; until it succeeds, the list has no fetched entries.
  if (l.Kind() == "url" && Lists && spawn) {
    lists::Applier* a = Lists;
    const log::Logger* lg = log;
    // The task outlives this call, and l is a reference into the caller's frame, so the closure
    // takes its own copy.
    config::List copy = l;
    spawn("published list first fetch", [a, lg, copy](std::stop_token stop) {
      boundedStop bound(stop, std::chrono::seconds(180));
      auto changed = a->RefreshFeed(bound.token(), copy);
      // The client can't be told from here: a failure is logged, and the list stays written.
      if (!changed) {
        if (lg) lg->Warn("published list: first fetch failed", {{"list", copy.Name}, {"err", changed.error().message()}});
        return;
      }
      // The callback is skipped when the fetch brought nothing new, which spares needless work.
      if (*changed && a->OnFeedChange) a->OnFeedChange();
    });
  }
  // Read again because the reload replaced the configuration; l itself serves if the list can't be
  // found there.
  auto in_force = liveFleet();
  const config::List* now_held = in_force ? findList(*in_force, l.Name) : nullptr;
  listOut v = listOutOf(now_held ? *now_held : l, in_force ? *in_force : fleet);
  if (!p.admin()) redactScopes(v, p);
  ok(w, v);
}

// Builds a list from the body in layers: the preset first, then the sent fields over it, then a
// name if none was given. The order matters, as later steps read what earlier ones set. Checks
// come last and the write goes through writeList.
void Server::handleCreateList(ResponseWriter& w, Request& r, const principal& p) {
  listIn in;
  if (!readJSON(w, r, in)) return;
  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration is loaded");
  config::List l;
  l.Created = nowStamp(now());
  l.By = p.Name;
  if (in.name.present()) l.Name = trimmed(in.name.value());
  if (in.asn.present()) l.ASN = in.asn.value();
  if (in.country.present()) l.Country = text::ToUpper(trimmed(in.country.value()));
  if (in.prefixes.present()) l.Prefixes = cleanPrefixes(in.prefixes.value());
  if (in.offenders.present()) l.Offenders = in.offenders.value().v;
  // The row fills in the name and description just where the body left them out; a format, refresh
  // or attribution sent in the body replaces the row's further down.
  if (in.preset.present() && !in.preset.value().empty()) {
    const lists::Preset* row = presetRow(presets(), in.preset.value());
    if (!row) return fail(w, http::kStatusNotFound, "no such catalogue entry");
    l.Preset = row->Name;
    l.URLs = row->URLs;
    l.Format = row->Format;
    l.Refresh = row->Refresh;
    l.Attribution = row->Attribution;
    if (l.Name.empty()) l.Name = row->Name;
    if (!in.description.present()) l.Description = row->Description;
  }
  if (in.url.present() && !text::TrimSpace(in.url.value()).empty()) l.URL = trimmed(in.url.value());
  // Added to the preset's addresses, not put in their place.
  if (in.urls.present()) l.URLs.insert(l.URLs.end(), in.urls.value().begin(), in.urls.value().end());
  if (in.format.present()) l.Format = trimmed(in.format.value());
  if (in.refresh.present()) l.Refresh = trimmed(in.refresh.value());
  if (in.attribution.present()) l.Attribution = trimmed(in.attribution.value());
  // A name is sought in this order: the body, the preset, the first address, then a suggestion.
  // The address step reads Sources().front(), which relies on a list of kind url having at least
  // one source.
  if (l.Name.empty() && l.Kind() == "url") l.Name = nameFromURL(l.Sources().front());
  if (l.Name.empty()) l.Name = lists::SuggestName(l.Kind(), l.ASN, l.Country);
  if (in.description.present()) l.Description = trimmed(in.description.value());
  l.Block = scope(in.block);
  // allow is read when exempt is missing from the body; if both are sent, exempt wins.
  l.Allow = scope(in.exempt.absent() ? in.allow : in.exempt);
  if (in.duration.present()) l.Duration = trimmed(in.duration.value());
  // One to 64 characters, starting with a letter or digit: "web.block-1" passes, ".web" and "Web"
  // don't. With no slash allowed, the name stays a plain file name under lists/. Static, so the
  // pattern is built once.
  static const std::regex kName("^[a-z0-9][a-z0-9._-]{0,63}$");
  if (!std::regex_match(l.Name, kName)) {
    return fail(w, http::kStatusBadRequest,
                "a list's name is lower-case letters, digits, dots, dashes and underscores");
  }
  // Without this check the write would replace the existing list's file.
  if (findList(*f, l.Name)) return fail(w, http::kStatusConflict, Sprintf("a list named %q exists", l.Name));
  l.File = "lists/" + l.Name + ".yaml";
  // An empty string means valid; any other text is the reason sent to the client.
  if (auto bad = f->ValidateListForAPI(l); !bad.empty()) return fail(w, http::kStatusBadRequest, bad);
  writeList(w, r, *f, l, p);
}

// Edits a copy, since the configuration in force is shared with other requests. Name, addresses,
// format, refresh and preset in the body are ignored: they stay as the list was created.
void Server::handlePatchList(ResponseWriter& w, Request& r, const principal& p) {
  listIn in;
  if (!readJSON(w, r, in)) return;
  auto f = liveFleet();
  const config::List* found = f ? findList(*f, r.PathValue("name")) : nullptr;
  if (!found) return fail(w, http::kStatusNotFound, "no such list");
  config::List l = *found;
  // Taken before the edits. Prefixes or criteria sent for a list of another kind are skipped
  // without an error, so a patch can't change what kind a list is.
  const std::string kind = l.Kind();
  if (in.description.present()) l.Description = trimmed(in.description.value());
  if (in.prefixes.present() && kind == "prefixes") l.Prefixes = cleanPrefixes(in.prefixes.value());
  if (in.offenders.present() && kind == "offenders") l.Offenders = in.offenders.value().v;
  if (in.block.present()) {
    l.Block = scope(in.block);
  } else if (net::QueryValues(r.raw_query).Get("block") == "none") {
    // ?block=none empties the scope, and is looked at only when the body has no block to set.
    l.Block = config::Scope{};
  }
  if (in.exempt.present() || in.allow.present()) {
    l.Allow = scope(in.exempt.present() ? in.exempt : in.allow);
    // The new exemption replaces both forms; leaving the legacy scope would keep machines exempt
    // that the client has just removed.
    l.AllowLegacy = config::Scope{};
  } else if (in.exempt.absent() && in.allow.absent() &&
             (net::QueryValues(r.raw_query).Get("exempt") == "none" ||
              net::QueryValues(r.raw_query).Get("allow") == "none")) {
    // Reached when the body mentions neither exempt nor allow and the query asks for none under
    // either name. Both forms are emptied for the same reason as above.
    l.Allow = config::Scope{};
    l.AllowLegacy = config::Scope{};
  }
  if (in.duration.present()) l.Duration = trimmed(in.duration.value());
  // Validates the whole edited list, not just the changed fields, before anything is written.
  if (auto bad = f->ValidateListForAPI(l); !bad.empty()) return fail(w, http::kStatusBadRequest, bad);
  writeList(w, r, *f, l, p);
}

// Mirrors writeList: a dry run for a preview, otherwise delete, reload, audit and apply.
void Server::handleDeleteList(ResponseWriter& w, Request& r, const principal& p) {
  const std::string name = r.PathValue("name");
  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration is loaded");
  if (preview(r)) {
    auto change = config::DeleteList(*f, name, false);
    if (!change) return fail(w, http::kStatusNotFound, change.error().message());
    return ok(w, changeOutOf(*change, *f));
  }
  // Uses the configuration handed in by the reload step and not f, which was read earlier and may
  // have been replaced since.
  bool stands = reloadOrRevertChange(w, [&](const config::Fleet& in_force) -> Result<config::Change> {
    auto change = config::DeleteList(in_force, name, true);
    // Wrapped with a status so that a missing list is answered with 404 by the reload step.
    if (!change) return Fail(Error(change.error().message()).WithDetail(EditStatus{http::kStatusNotFound}));
    return change;
  });
  if (!stands) return;
  (void)store->Audit(now(), p.Name, "list-delete", name, "");
  applyListsSoon("list " + name + " deleted");
  // Comes after the deletion stands: a reverted one must keep its fetched entries, as the list is
  // still in force.
  if (Lists) Lists->DropFeed(name);
  ok(w, std::map<std::string, std::string>{{"deleted", name}});
}

void Server::handleRefreshList(ResponseWriter& w, Request& r, const principal& p) {
  auto f = liveFleet();
  const config::List* found = f ? findList(*f, r.PathValue("name")) : nullptr;
  if (!found) return fail(w, http::kStatusNotFound, "no such list");
  // Other kinds have no publisher to ask, and without the lists engine nothing can fetch.
  if (found->Kind() != "url" || !Lists) {
    return fail(w, http::kStatusBadRequest, "only a published list (url:) is fetched");
  }
  // The fetch waits on a publisher: a few at a time, off the request's
  // worker, and cancelled when the client goes away.
  w.Defer(outsideSteps, [this, l = *found, done = r.done, who = p.Name](ResponseWriter& out) {
    // found and f are gone by the time this runs, so the closure carries its own copy of the list.
    // gone must outlive bound, which listens to its token; the declaration order ensures that.
    requestStop gone(done);
    boundedStop bound(gone.ctx().stop(), std::chrono::seconds(180));
    auto changed = Lists->RefreshFeed(bound.token(), l);
    if (!changed) return fail(out, http::kStatusBadGateway, changed.error().message());
    // Unchanged content triggers no callback, yet the refresh is still audited, as "unchanged".
    if (*changed && Lists->OnFeedChange) Lists->OnFeedChange();
    (void)store->Audit(now(), who, "list-refresh", l.Name, *changed ? "changed" : "unchanged");
    // The configuration may have been reloaded during the fetch; the reply shows the list as it is
    // now, or the copy if it has been deleted.
    auto in_force = liveFleet();
    const config::List* held = in_force ? findList(*in_force, l.Name) : nullptr;
    struct answer {
      listOut list;
      bool changed;
      void WriteJSON(json::Writer& w) const {
        w.BeginObject().Field("changed", changed).Field("list", list).EndObject();
      }
    };
    ok(out, answer{listOutOf(held ? *held : l, in_force ? *in_force : config::Fleet{}), *changed});
  });
}

namespace {

// POST /v1/lists/own.
struct listOwnIn {
  static constexpr std::string_view kJSONName = "api.listOwnIn";
  std::string preset;
  bool on = false;
  // Left empty, it means every machine of the caller.
  std::vector<std::string> servers;
  void DecodeJSON(json::Fields& f) {
    f.Field("preset", preset);
    f.Field("on", on);
    f.Field("servers", servers);
  }
};

}  // namespace

// Switches a catalogue preset for the caller's machines by editing the direct names in the list's
// block scope. The list is created on the first switch on, and it stays when the last machine is
// switched off.
void Server::handleListOwn(ResponseWriter& w, Request& r, const principal& p) {
  if (p.admin()) {
    return fail(w, http::kStatusBadRequest, "the admin edits a list's scope directly (PATCH /v1/lists/{name})");
  }
  listOwnIn in;
  if (!readJSON(w, r, in)) return;
  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration is loaded");
  std::vector<std::string> machines = callerMachines(p);
  if (!in.servers.empty()) {
    // Each server is checked against the caller's own before any is used, so one foreign name
    // refuses the whole request.
    std::set<std::string> mine(machines.begin(), machines.end());
    for (const auto& s : in.servers) {
      // The empty name only stands for "no machines": it is nobody's server.
      if (s.empty() || !mine.contains(s)) return fail(w, http::kStatusForbidden, s + " is not one of your servers");
    }
    machines = in.servers;
  }
  // Drops the placeholder of a caller without machines, which would otherwise be written into the
  // list. It must run before the empty checks below.
  std::erase(machines, std::string());
  const config::List* made = nullptr;
  for (const auto& l : f->Lists) {
    if (l->Preset == in.preset) {
      made = l.get();
      break;
    }
  }
  if (made) {
    if (machines.empty()) return fail(w, http::kStatusForbidden, "no servers of yours to switch");
    config::List l = *made;
    // A set makes the switch repeatable: adding a named machine or removing an absent one changes
    // nothing. Other tenants' names stay, and the result is sorted, so {b, a} plus c is written as
    // a, b, c.
    std::set<std::string> agents(l.Block.Agents.begin(), l.Block.Agents.end());
    for (const auto& m : machines) {
      if (in.on) {
        agents.insert(m);
      } else {
        agents.erase(m);
      }
    }
    l.Block.Agents.assign(agents.begin(), agents.end());
    if (auto bad = f->ValidateListForAPI(l); !bad.empty()) return fail(w, http::kStatusBadRequest, bad);
    return writeList(w, r, *f, l, p);
  }
  // With no list made from the preset there is nothing to switch off, so the reply says off
  // without writing a file or creating a list.
  if (!in.on) {
    struct off {
      std::string preset;
      void WriteJSON(json::Writer& w) const { w.BeginObject().Field("on", false).Field("preset", preset).EndObject(); }
    };
    return ok(w, off{in.preset});
  }
  const lists::Preset* row = presetRow(presets(), in.preset);
  if (!row) return fail(w, http::kStatusNotFound, "no such catalogue entry");
  // Reached when no list comes from this preset, so a list with its name is an unrelated one, and
  // writing would replace it.
  if (findList(*f, row->Name)) return fail(w, http::kStatusConflict, Sprintf("a list named %q exists", row->Name));
  if (machines.empty()) return fail(w, http::kStatusForbidden, "no servers of yours to switch");
  config::List l;
  l.Name = row->Name;
  l.Preset = row->Name;
  l.URLs = row->URLs;
  l.Format = row->Format;
  l.Refresh = row->Refresh;
  l.Attribution = row->Attribution;
  l.Description = row->Description;
  l.Created = nowStamp(now());
  l.By = p.Name;
  // The new list blocks on the chosen machines alone; the exempt scope stays empty.
  l.Block.Agents = machines;
  l.File = "lists/" + l.Name + ".yaml";
  if (auto bad = f->ValidateListForAPI(l); !bad.empty()) return fail(w, http::kStatusBadRequest, bad);
  writeList(w, r, *f, l, p);
}

}  // namespace mw::api
