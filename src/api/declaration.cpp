// A machine's declaration as the console shows it, and its edit: chosen
// keys of agents/<host>.yaml changed through the file's node tree under
// the configuration lock, reloaded, and put back when the loader refuses.
#include <algorithm>

#include "agent/config/scalars.h"
#include "api/machines.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "config/patch.h"
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// Shows one machine's declaration and edits it. A read gathers the host's settings into
// declarationOut; an edit decodes declarationIn, checks what a caller who is not an admin may
// change, turns it into a patch and hands that to reloadOrRevert. Optional fields carry the
// difference between a key not sent and one sent empty from the body to the patch. After a
// successful edit the audit call comes first, then the reply is built by the same method as a
// plain read.
std::string joinedThresholds(const agent::config::Thresholds& t) {
  std::vector<std::string> parts;
  parts.reserve(t.Any.size());
  for (const auto& one : t.Any) parts.push_back(one.String());
  return text::Join(parts, ", ");
}

// An absent field stays absent in the patch. A field added to declarationIn has to be copied here
// too, or the edit is accepted without it.
config::DeclarationPatch patchOf(const declarationIn& in) {
  config::DeclarationPatch p;
  p.Description = in.description;
  p.Name = in.name;
  p.Group = in.group;
  p.Level = in.level;
  p.State = in.state;
  p.Lift = in.lift;
  p.Reporting = in.reporting;
  p.SyncEvery = in.sync_every;
  p.FleetBatch = in.fleet_batch;
  p.Offer = in.offer;
  p.Enforce = in.enforce;
  // The list is handed over as a whole: an empty list that was sent gives a set but empty value,
  // which is not the same as no packs key.
  if (in.packs) {
    std::vector<config::PackUse> packs;
    for (const auto& u : *in.packs) packs.push_back({u.name, u.state, u.level});
    p.Packs = std::move(packs);
  }
  p.Logs = in.logs;
  if (in.rules) {
    for (const auto& [rule, ov] : *in.rules) {
      // A rule named with no override becomes an empty entry, distinct from a rule not named at
      // all: for ssh, Rules["ssh"] is set to nullopt.
      if (!ov) {
        p.Rules[rule] = std::nullopt;
        continue;
      }
      p.Rules[rule] = config::RuleOverridePatch{ov->level, ov->threshold, ov->state, ov->ban};
    }
  }
  return p;
}

}  // namespace

void packUseOut::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("name", name).FieldOmitEmpty("state", state).FieldOmitEmpty("level", level).EndObject();
}

void packUseOut::DecodeJSON(json::Fields& f) {
  f.Field("name", name);
  f.Field("state", state);
  f.Field("level", level);
}

void ruleOverrideOut::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .FieldOmitEmpty("level", level)
      .FieldOmitEmpty("threshold", threshold)
      .FieldOmitEmpty("state", state)
      .FieldOmitEmpty("ban", ban)
      .EndObject();
}

// level, state, lift, reporting, offer, enforce and packs are written even when empty, so a host
// without a declaration still shows them; the other settings vanish when empty.
void declarationOut::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("agent", agent)
      .Field("declared", declared)
      .FieldOmitEmpty("name", name)
      .FieldOmitEmpty("description", description)
      .FieldOmitEmpty("group", group)
      .Field("level", level)
      .Field("state", state)
      .Field("lift", lift)
      .Field("reporting", reporting)
      .FieldOmitEmpty("sync_every", sync_every)
      .FieldOmitEmpty("fleet_batch", fleet_batch)
      .Field("offer", offer)
      .Field("enforce", enforce)
      .Field("packs", packs)
      .FieldOmitEmpty("rules", rules)
      .FieldOmitEmpty("logs", logs)
      .FieldOmitEmpty("exemptions", exemptions)
      .EndObject();
}

void ruleOverrideIn::DecodeJSON(json::Fields& f) {
  f.Field("level", level);
  f.Field("threshold", threshold);
  f.Field("state", state);
  f.Field("ban", ban);
}

void ruleOverrideIn::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("level", level).Field("threshold", threshold).Field("state", state).Field("ban", ban);
  w.EndObject();
}

// A key not sent leaves its field unset, which is what patchOf and ownerDeclarationPatch test for.
void declarationIn::DecodeJSON(json::Fields& f) {
  f.Field("description", description);
  f.Field("name", name);
  f.Field("group", group);
  f.Field("level", level);
  f.Field("state", state);
  f.Field("lift", lift);
  f.Field("reporting", reporting);
  f.Field("sync_every", sync_every);
  f.Field("fleet_batch", fleet_batch);
  f.Field("offer", offer);
  f.Field("enforce", enforce);
  f.Field("packs", packs);
  f.Field("logs", logs);
  f.Field("rules", rules);
}

void declarationIn::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("description", description)
      .Field("name", name)
      .Field("group", group)
      .Field("level", level)
      .Field("state", state)
      .Field("lift", lift)
      .Field("reporting", reporting)
      .Field("sync_every", sync_every)
      .Field("fleet_batch", fleet_batch)
      .Field("offer", offer)
      .Field("enforce", enforce)
      .Field("packs", packs)
      .Field("logs", logs)
      .Field("rules", rules)
      .EndObject();
}

// Judges the request as a whole: one key the caller may not change refuses everything, so an edit
// is not applied in part. A request that sets nothing passes.
Status ownerDeclarationPatch(const declarationIn& in, const principal& p) {
  // Presence counts, not value: sending the current name unchanged is refused too. A new field of
  // declarationIn stays closed to owners only if it is named here.
  const bool other = in.description || in.name || in.group || in.level || in.state || in.lift || in.reporting ||
                     in.packs || in.logs || in.sync_every || in.fleet_batch;
  if (other) return Fail("only rule settings (rules) and fleet sharing (offer, enforce) are an owner's to change");
  if ((in.offer || in.enforce) && !p.can("fleet", "write")) {
    return Fail("your permissions do not cover that (fleet: write needed)");
  }
  if (in.rules && !in.rules->empty()) {
    std::string need = "switch";
    for (const auto& [rule, ov] : *in.rules) {
      // Changing just a rule's state needs switch. A level, threshold or ban, or an entry with no
      // override, needs write, and one such rule raises the need for all: ssh with a state and
      // postfix with a level together ask for write.
      if (!ov || ov->level || ov->threshold || ov->ban) need = "write";
    }
    if (!p.can("rules", need)) return Fail("your permissions do not cover that (rules: " + need + " needed)");
  }
  return {};
}

declarationOut Server::declarationOutOf(const std::string& host) const {
  declarationOut out;
  out.agent = host;
  const auto f = liveFleet();
  // Looked up in the live fleet, apart from declarationOf below, because sync_every and
  // fleet_batch are shown only for a declared host.
  out.declared = f && f->declaration(host) != nullptr;
  const auto decl = declarationOf(host);
  if (!decl) return out;
  out.name = decl->Display;
  out.description = decl->Description;
  out.group = decl->Group;
  out.level = decl->Level;
  out.state = config::Word(decl->State);
  out.lift = decl->Lift;
  out.reporting = decl->Reporting;
  out.logs = decl->LogInputs;
  if (out.declared) {
    // Zero or less leaves the text empty, and WriteJSON then drops the key.
    if (decl->SyncEvery.count() > 0) out.sync_every = agent::config::FormatDuration(decl->SyncEvery);
    if (decl->FleetBatch > 0) out.fleet_batch = std::to_string(decl->FleetBatch);
  }
  out.offer = decl->Fleet.Offers();
  out.enforce = decl->Fleet.Enforces();
  for (const auto& u : decl->Packs.Items) out.packs.push_back({u.Name, std::string(config::Word(u.State)), u.Level});
  for (const auto& e : decl->Exemptions) {
    exemptionOut x;
    x.ip = e.IP;
    x.range = e.Range;
    x.asn = e.ASN;
    x.country = e.Country;
    x.until = e.Until;
    x.note = e.Note;
    x.source = "machine";
    x.agent = host;
    x.removable = true;
    out.exemptions.push_back(std::move(x));
  }
  for (const auto& [rule, ov] : decl->Rules) {
    out.rules[rule] = ruleOverrideOut{ov.Level, joinedThresholds(ov.Thresholds), std::string(config::Word(ov.State)),
                                      ov.Ban};
  }
  return out;
}

void Server::handleDeclaration(ResponseWriter& w, Request& r, const principal& p) {
  const std::string host = r.PathValue("host");
  // A host out of the caller's reach gets a 404, not a 403, so the reply does not tell whether it
  // exists.
  if (!p.allowedAgent(host)) return fail(w, http::kStatusNotFound, "no such agent enrolled");
  ok(w, declarationOutOf(host));
}

void Server::handlePatchDeclaration(ResponseWriter& w, Request& r, const principal& p) {
  const std::string host = r.PathValue("host");
  declarationIn in;
  if (!readJSON(w, r, in)) return;
  if (!p.admin()) {
    // Reach is tested before rights, so such a host gives a 404 whichever keys the body holds.
    if (!p.allowedAgent(host)) return fail(w, http::kStatusNotFound, "no such agent enrolled");
    if (auto st = ownerDeclarationPatch(in, p); !st) return fail(w, http::kStatusForbidden, st.error().message());
  }
  // The host is checked before any path is made from it.
  auto path = config::DeclarationPath(configDir, host);
  if (!path) return fail(w, http::kStatusBadRequest, path.error().message());
  if (configDir.empty()) return fail(w, http::kStatusServiceUnavailable, "no configuration directory");
  const config::DeclarationPatch patch = patchOf(in);
  const std::string& file = *path;
  // When this returns false the request has already been answered, so nothing more may be written.
  // The patch is made from the previous text passed in, not from a copy read earlier by this
  // handler.
  if (!reloadOrRevert(w, file, [&](const std::optional<std::string>& previous) {
        return config::PatchDeclaration(file, host, previous, patch);
      })) {
    return;
  }
  (void)store->Audit(now(), p.Name, "declare", host, summarise(in));
  // Built from the configuration after the reload, so it shows what the loader made of the edit
  // and not an echo of the request.
  ok(w, declarationOutOf(host));
}

}  // namespace mw::api
