// The console's machine views (the fleet summary, the machine list and one
// machine), with resync and revoke of one machine.
#include "api/machines.h"

#include <algorithm>

#include "agent/config/config.h"
#include "agent/geoip/resolver.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lists/lists.h"
#include "net/addr.h"
#include "store/store.h"
#include "transport/server.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;
using namespace std::chrono_literals;

// A difference between the revision a machine runs and the one it should
// run is only in transit for this long after a reload.
constexpr timeutil::Duration kPendingAfterReload = 120s;
// Passed by the fleet and list views both to memoHitFor and to okMemoFor, so the two calls agree
// on the age. The single-machine view uses neither and builds its answer on each request.
constexpr timeutil::Duration kViewsMemo = 1s;

// A zero here can also mean that a source gave nothing: handleFleet fails only when the active
// addresses cannot be counted and leaves the other figures at their defaults.
struct fleetOut {
  int64_t banned_addresses = 0, banned_sanctions = 0;
  int64_t exempted = 0, list_blocks = 0;
  uint64_t list_blocks_v4 = 0, list_blocks_v6 = 0;
  int64_t servers = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("banned_addresses", banned_addresses)
        .Field("banned_sanctions", banned_sanctions)
        .Field("exempted", exempted)
        .Field("list_blocks", list_blocks)
        .Field("list_blocks_v4", list_blocks_v4)
        .Field("list_blocks_v6", list_blocks_v6)
        .Field("servers", servers)
        .EndObject();
  }
};

// The answer to resync and revoke; status carries a sentence for a person to read, not a code.
struct statusOut {
  std::string agent, status;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("agent", agent).Field("status", status).EndObject(); }
};

// The place of a machine's last address: only a public address is looked
// up, and only in databases that are loaded.
void placeOf(const agent::geoip::Resolver* geo, std::string_view last_addr, agentOut& out) {
  if (geo == nullptr || last_addr.empty() || !geo->Ready()) return;
  auto parsed = net::ParseAddr(last_addr);
  if (!parsed) return;
  const net::Addr a = parsed->Unmap();
  if (!a.IsGlobalUnicast() || a.IsPrivate() || a.IsLoopback()) return;
  agent::geoip::Location loc = geo->LookupAddr(a);
  out.country = loc.Country;
  out.city = loc.City;
  // The region is added only where it tells more than the city: Munich in Bavaria gives "Munich,
  // Bavaria", while Berlin in Berlin stays "Berlin". A region without a city is dropped.
  if (!loc.Region.empty() && !loc.City.empty() && loc.Region != loc.City) out.city += ", " + loc.Region;
  // Both coordinates at zero count as no position.
  if (loc.Lat != 0 || loc.Lon != 0) {
    out.lat = loc.Lat;
    out.lon = loc.Lon;
  }
}

}  // namespace

void agentRep::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("score", score)
      .Field("reports", reports)
      .Field("checked_at", checked_at)
      .Field("address", address)
      .Field("of", of)
      .EndObject();
}

std::optional<agentRep> worstOf(const std::vector<ownAddress>& own) {
  const ownAddress* worst = nullptr;
  for (const ownAddress& a : own) {
    if (a.CheckedAt.IsZero()) continue;
    // Strict comparisons keep the earlier address on a full tie. With ratings of 40 from 3
    // reports, 40 from 5 reports and one address never checked, the second wins and of is 3.
    if (worst == nullptr || a.Score > worst->Score || (a.Score == worst->Score && a.Reports > worst->Reports)) {
      worst = &a;
    }
  }
  if (worst == nullptr) return std::nullopt;
  return agentRep{worst->Score, worst->Reports, worst->CheckedAt, worst->Value, static_cast<int>(own.size())};
}

void agentOut::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("hostname", hostname).Field("name", name).FieldOmitEmpty("group", group);
  w.Field("enrolled_at", enrolled_at);
  if (!last_seen.IsZero()) w.Field("last_seen", last_seen);
  w.FieldOmitEmpty("last_addr", last_addr)
      .Field("agent_version", agent_version)
      .FieldOmitEmpty("min_controller", min_controller)
      .FieldOmitEmpty("revoked", revoked)
      .Field("config_revision", config_revision)
      .FieldOmitEmpty("pending", pending)
      .FieldOmitEmpty("current", current)
      .FieldOmitEmpty("want_revision", want_revision);
  // Written into the reply as it stands, so it must already be valid JSON; agentOutOf sets it only
  // after a successful parse.
  if (!enforcement.empty()) w.Key("enforcement").Raw(enforcement);
  w.Field("active_bans", active_bans)
      .Field("declared", declared)
      .Field("level", level)
      .Field("state", state)
      .Field("offer_fleet", offer_fleet)
      .Field("enforce_fleet", enforce_fleet)
      .Field("lift", lift)
      .Field("reporting", reporting)
      .FieldOmitEmpty("differs_from_defaults", differs_from_defaults)
      .FieldOmitEmpty("problem", problem)
      .FieldOmitEmpty("country", country)
      .FieldOmitEmpty("city", city)
      .FieldOmitEmpty("lat", lat)
      .FieldOmitEmpty("lon", lon)
      .Field("clock_skew", clock_skew)
      .FieldOmitEmpty("reputation", reputation)
      .FieldOmitEmpty("addresses", addresses)
      .EndObject();
}

// Without a loaded fleet the hostname itself serves as the name.
std::string Server::displayName(std::string_view host) const {
  auto f = liveFleet();
  return f ? f->DisplayName(host) : std::string(host);
}

// Builds the record for both the list and the single-machine view. The caller passes active_bans
// in, which lets the list count once for all its machines. With full set, the record also gets the
// address list and the differences from the defaults.
agentOut Server::agentOutOf(const store::Agent& a, int64_t active_bans, bool full) {
  agentOut out;
  const auto f = liveFleet();
  out.declared = f && f->declaration(a.Hostname) != nullptr;
  out.name = f ? f->DisplayName(a.Hostname) : a.Hostname;
  // This lookup is separate from declared above, which asks only for an entry under this hostname.
  // When it yields nothing, the strings stay empty and both fleet switches stay true.
  if (auto decl = declarationOf(a.Hostname)) {
    out.group = decl->Group;
    out.level = decl->Level;
    out.state = config::Word(decl->State);
    out.offer_fleet = decl->Fleet.Offers();
    out.enforce_fleet = decl->Fleet.Enforces();
    out.lift = decl->Lift;
    out.reporting = decl->Reporting;
  }

  out.hostname = a.Hostname;
  out.enrolled_at = a.EnrolledAt;
  out.last_seen = a.LastSeen;
  out.last_addr = a.LastAddr;
  out.agent_version = a.AgentVersion;
  out.min_controller = a.MinController;
  out.revoked = a.Revoked;
  out.config_revision = a.ConfigRevision;
  out.clock_skew = a.ClockSkew;
  out.active_bans = active_bans;
  // Parsed only as a check. Text that does not parse is left out, since WriteJSON copies it raw
  // and it would spoil the whole reply.
  if (!a.Enforcement.empty() && json::Parse(a.Enforcement)) out.enforcement = a.Enforcement;

  if (agents != nullptr) {
    // A version that is no number is a development build, which no minimum
    // holds back.
    version::Version v;
    if (auto parsed = version::Parse(a.AgentVersion)) {
      v = *parsed;
    } else {
      v.Dev = true;
    }
    // A failed bundle does not fail the view: its message becomes problem, and current and
    // want_revision stay unset.
    auto bundle = agents->Bundle(a.Hostname, v);
    if (!bundle) {
      out.problem = bundle.error().message();
    } else {
      out.want_revision = (*bundle)->Revision;
      bool current = out.want_revision == a.ConfigRevision;
      // The grace period is measured against the last contact, not the present time. After a
      // reload at 12:00:00, a machine last seen at 12:01:30 with the old revision is current and
      // pending; one seen at 12:02:01 with it is not current. A machine silent since before the
      // reload stays pending until it is heard from. One that reported no revision is never
      // pending.
      if (!current && !a.ConfigRevision.empty() &&
          !(a.LastSeen > agents->ReloadedAt().Add(kPendingAfterReload))) {
        current = true;
        out.pending = true;
      }
      out.current = current;
      if (full) out.differs_from_defaults = (*bundle)->Rewritten;
    }
  }

  placeOf(geo, a.LastAddr, out);

  // A revoked machine is shown without reputation or addresses.
  if (!a.Revoked) {
    std::vector<ownAddress> own = collectOwn({a});
    if (full) {
      withReputation(own);
    } else {
      // The list shows only the worst rating: no alerts are read.
      for (ownAddress& o : own) {
        // Both a failed read and an address without a stored rating leave the entry untouched;
        // worstOf passes over entries whose check time is zero.
        if (auto r = store->Reputation(o.Value); r && *r) {
          o.Score = (*r)->Score;
          o.Reports = (*r)->Reports;
          o.CheckedAt = (*r)->CheckedAt;
        }
      }
    }
    // Must run before the move below, which empties own.
    out.reputation = worstOf(own);
    if (full) out.addresses = std::move(own);
  }
  return out;
}

void Server::handleFleet(ResponseWriter& w, Request& r, const principal& p) {
  if (memoHitFor(w, r, p, kViewsMemo)) return;
  const timeutil::Time t = now();
  fleetOut out;
  auto addresses = store->ActiveAddresses(t);
  if (!addresses) return fail(w, http::kStatusInternalServerError, addresses.error().message());
  out.banned_addresses = *addresses;
  if (auto counts = store->ActiveCount(t)) {
    // With counts of 3 and 2 for two hosts, banned_sanctions is 5 and servers is 2. Servers is
    // thus the number of hosts in this map, not of enrolled machines.
    for (const auto& [host, n] : *counts) out.banned_sanctions += n;
    out.servers = static_cast<int64_t>(counts->size());
  }
  if (auto n = store->ListBlockCount()) out.list_blocks = *n;
  if (Lists != nullptr) {
    out.list_blocks += Lists->BlockedByFeeds();
    // These two come from Lists alone, while list_blocks also holds the store's count, so they
    // need not add up to it.
    std::tie(out.list_blocks_v4, out.list_blocks_v6) = Lists->BlockedAddresses();
  }
  if (auto f = liveFleet()) {
    // Assigned first, then the loop adds to it. Four default exemptions and allow lists of 10 and
    // 5 entries give 19; an entry on two lists counts twice.
    if (f->Defaults) out.exempted = static_cast<int64_t>(f->Defaults->Exemptions.size());
    if (Lists != nullptr) {
      for (const auto& l : f->Lists) {
        if (!l || l->Allow.Empty()) continue;
        // A list whose entries cannot be had adds nothing and does not fail the summary.
        if (auto entries = Lists->Entries(*l)) out.exempted += static_cast<int64_t>(entries->size());
      }
    }
  }
  okMemoFor(w, r, p, out, kViewsMemo);
}

void Server::handleAgents(ResponseWriter& w, Request& r, const principal& p) {
  if (memoHitFor(w, r, p, kViewsMemo)) return;
  const timeutil::Time t = now();
  auto machines = store->Agents();
  if (!machines) return fail(w, http::kStatusInternalServerError, machines.error().message());
  // If this count fails, the list is still served, with zero bans for each machine.
  auto counts = store->ActiveCount(t);
  std::vector<agentOut> out;
  out.reserve(machines->size());
  for (const store::Agent& a : *machines) {
    // The list differs between callers, so a memoised reply must not be shared across them; p goes
    // into both memo calls.
    if (!p.allowedAgent(a.Hostname)) continue;
    int64_t n = 0;
    if (counts) {
      if (auto it = counts->find(a.Hostname); it != counts->end()) n = it->second;
    }
    out.push_back(agentOutOf(a, n, false));
  }
  okMemoFor(w, r, p, out, kViewsMemo);
}

void Server::handleAgent(ResponseWriter& w, Request& r, const principal& p) {
  const std::string host = r.PathValue("host");
  // The status and text match those for an unknown host below, so the reply does not tell a
  // restricted caller that the machine exists.
  if (!p.allowedAgent(host)) return fail(w, http::kStatusNotFound, "no such agent enrolled");
  auto a = store->Agent(host);
  if (!a) return fail(w, http::kStatusInternalServerError, a.error().message());
  // The outer result tells whether the store could answer, the inner one whether the machine
  // exists; both must hold before the double dereference below.
  if (!*a) return fail(w, http::kStatusNotFound, "no such agent enrolled");
  int64_t n = 0;
  if (auto counts = store->ActiveCount(now())) {
    if (auto it = counts->find(host); it != counts->end()) n = it->second;
  }
  ok(w, agentOutOf(**a, n, true));
}

void Server::handleResync(ResponseWriter& w, Request& r, const principal& p) {
  const std::string host = r.PathValue("host");
  auto a = store->Agent(host);
  // A store that cannot say is a failure of the store, not an unknown host.
  if (!a) return fail(w, http::kStatusInternalServerError, a.error().message());
  if (!*a) return fail(w, http::kStatusNotFound, "no such agent enrolled: " + host);
  // The cursor is reset before the audit entry is written, so a failed reset leaves no entry.
  if (auto st = store->SetSanctionsCursor(host, 0); !st) {
    return fail(w, http::kStatusInternalServerError, st.error().message());
  }
  (void)store->Audit(now(), p.Name, "resync", host, "history asked for again");
  // Reached even when the audit entry could not be written, as its result is dropped.
  ok(w, statusOut{host, "the machine sends its history again from its next sync, a thousand sanctions a time"});
}

void Server::handleRevokeAgent(ResponseWriter& w, Request& r, const principal& p) {
  const std::string host = r.PathValue("host");
  Status revoked = store->Revoke(host, p.Name, now());
  std::optional<store::Agent> after;
  // On an error the row is read again to tell the cases apart: no row answers 404, and a row is
  // kept to see whether it is marked revoked all the same. If this read fails too, after stays
  // empty and the link is left alone.
  if (!revoked) {
    auto a = store->Agent(host);
    if (a && !*a) return fail(w, http::kStatusNotFound, revoked.error().message());
    if (a) after = std::move(*a);
  }
  // The link's host list would keep the machine for 10 s, and its open
  // stream would go on receiving until its next 30-s turn: the wake makes
  // that turn now, and the turn checks the credential again.
  if (agents != nullptr && (revoked || (after && after->Revoked))) {
    // The host list is dropped before the wake, so that the woken turn does not meet the old one.
    agents->forgetHosts();
    agents->Wake();
  }
  // A row found revoked in spite of the error has had its link woken above, but the caller still
  // gets the failure.
  if (!revoked) return fail(w, http::kStatusInternalServerError, revoked.error().message());
  ok(w, statusOut{host, "revoked — the machine must enrol again with a new join token"});
}

// Finds a handler by its name and binds it to this server; an unknown name gives nullptr, which
// the caller must check for. A new handler can be found only once it is in the table.
Guarded Server::machinesHandler(std::string_view name) {
  using Method = void (Server::*)(ResponseWriter&, Request&, const principal&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleFleet", &Server::handleFleet},
      {"handleAgents", &Server::handleAgents},
      {"handleAgent", &Server::handleAgent},
      {"handleResync", &Server::handleResync},
      {"handleRevokeAgent", &Server::handleRevokeAgent},
      {"handleDeclaration", &Server::handleDeclaration},
      {"handlePatchDeclaration", &Server::handlePatchDeclaration},
      {"handleJoinTokens", &Server::handleJoinTokens},
      {"handleJoinToken", &Server::handleJoinToken},
      {"handleRevokeJoinToken", &Server::handleRevokeJoinToken},
      {"handleFleetRepair", &Server::handleFleetRepair},
  };
  for (const auto& [n, m] : kHandlers) {
    if (n == name) {
      // The closure holds a bare this, so the server must outlive every handler given out.
      return [this, m](ResponseWriter& w, Request& r, const principal& p) { (this->*m)(w, r, p); };
    }
  }
  return nullptr;
}

}  // namespace mw::api
