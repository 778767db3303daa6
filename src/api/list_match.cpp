// The lists of the configuration in force compiled into matchers, and the
// coverage answers the console gives from them.
#include "api/list_match.h"

#include "api/server.h"
#include "config/fleet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lists/lists.h"
#include "store/store.h"

namespace mw::api {

namespace {

// A single address as the compact form of its full-length prefix.
lists::Net single(const net::Addr& a) { return lists::Net::Of(net::Prefix(a, a.BitLen())); }

}  // namespace

void scopeOut::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .FieldOmitEmpty("fleet", fleet)
      .FieldOmitEmpty("agents", agents)
      .FieldOmitEmpty("packs", packs)
      .FieldOmitEmpty("groups", groups)
      .FieldOmitEmpty("except", except)
      .EndObject();
}

void scopeOut::DecodeJSON(json::Fields& f) {
  f.Field("fleet", fleet);
  f.Field("agents", agents);
  f.Field("packs", packs);
  f.Field("groups", groups);
  f.Field("except", except);
}

std::optional<scopeOut> scopeOutOf(const config::Scope& s) {
  // A scope holding only except entries counts as empty here, so its exceptions are not shown
  // either.
  if (s.Empty()) return std::nullopt;
  return scopeOut{s.Fleet, s.Agents, s.Packs, s.Groups, s.Except};
}

void coverOut::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("list", list)
      .Field("kind", kind)
      .Field("role", role)
      .Field("prefix", prefix)
      .FieldOmitEmpty("scope", scope);
  if (!since.IsZero()) w.Field("since", since);
  w.FieldOmitEmpty("attackers", attackers).EndObject();
}

size_t listMatcher::netHash::operator()(const lists::Net& n) const noexcept {
  // The two halves multiplied apart and folded: neighbouring addresses,
  // which differ in their low bits, land in distant buckets.
  uint64_t x = (n.hi ^ (n.v6 ? 0x9e3779b97f4a7c15ULL : 0)) * 0xbf58476d1ce4e5b9ULL ^ n.lo * 0x94d049bb133111ebULL;
  // The low bits of a product depend only on the low bits of its factors, so the shift folds
  // higher bits down into them. The prefix length is left out of the hash, as exact holds only
  // full-length entries.
  return static_cast<size_t>(x ^ (x >> 29));
}

void listMatcher::add(const net::Prefix& p) {
  const lists::Net n = lists::Net::Of(p);
  if (p.IsSingleIP()) {
    exact.insert(n);
  } else {
    nets.push_back(n);
  }
}

std::optional<net::Prefix> listMatcher::covers(const net::Addr& addr) const {
  // A zoned address names a link of some machine: no list entry is one.
  if (!addr.IsValid() || !addr.Zone().empty()) return std::nullopt;
  const lists::Net a = single(addr);
  if (exact.contains(a)) return a.Prefix();
  for (const lists::Net& n : nets) {
    if (n.Holds(a)) return n.Prefix();
  }
  return std::nullopt;
}

std::optional<net::Prefix> listMatcher::coversPrefix(const net::Prefix& p) const {
  if (!p.IsValid() || !p.addr().Zone().empty()) return std::nullopt;
  const lists::Net q = lists::Net::Of(p);
  if (p.IsSingleIP() && exact.contains(q)) return q.Prefix();
  for (const lists::Net& n : nets) {
    if (n.bits <= q.bits && n.Holds(q)) return n.Prefix();
  }
  return std::nullopt;
}

coverOut listMatcher::out(const net::Prefix& covering) const {
  // Since and attackers start at zero; coverOf fills them in from parts.
  return coverOut{name, kind, role, covering.String(), scopeOutOf(scope), {}, 0};
}

listMatchers Server::matchers() {
  listMatchers out;
  if (Lists == nullptr) return out;
  auto f = liveFleet();
  if (!f) return out;
  std::optional<std::map<std::string, std::map<std::string, store::ListPart>>> standing;
  bool standingRead = false;
  for (const auto& l : f->Lists) {
    if (!l) continue;
    listMatcher m;
    // Block is tested first, so a list that sets both scopes is compiled once, as a block list
    // with its block scope.
    if (!l->Block.Empty()) {
      m.role = "block";
      m.scope = l->Block;
    } else if (!l->Allow.Empty()) {
      m.role = "exempt";
      m.scope = l->Allow;
    } else {
      // A list with neither scope set is passed over before its prefixes are asked for, and is not
      // reported as a problem.
      continue;
    }
    auto held = Lists->Held(*l);
    if (!held) {
      out.problems.push_back(l->Name + ": " + held.error().message());
      continue;
    }
    m.name = l->Name;
    m.kind = l->Kind();
    if (m.kind == "offenders" && store != nullptr) {
      // The flag is set before the read, so the store is asked at most once per call, even if that
      // read fails, and not at all without an offenders list.
      if (!standingRead) {
        standingRead = true;
        // Without them only since and attackers go missing.
        if (auto parts = store->StandingParts()) standing = std::move(*parts);
      }
      if (standing) {
        // The parts are moved out of the shared map, which relies on each list name coming up
        // once.
        if (auto it = standing->find(l->Name); it != standing->end()) m.parts = std::move(it->second);
      }
    }
    size_t singles = 0;
    for (const net::Prefix& p : *held) singles += p.IsSingleIP() ? 1 : 0;
    m.exact.reserve(singles);
    m.nets.reserve(held->size() - singles);
    for (const net::Prefix& p : *held) m.add(p);
    out.lists.push_back(std::move(m));
  }
  return out;
}

std::vector<coverOut> Server::coverOf(const std::vector<listMatcher>& ms, const net::Prefix& p) const {
  std::vector<coverOut> out;
  for (const listMatcher& m : ms) {
    auto covering = m.coversPrefix(p);
    if (!covering) continue;
    coverOut c = m.out(*covering);
    if (auto it = m.parts.find(c.prefix); it != m.parts.end()) {
      c.since = it->second.Since;
      c.attackers = it->second.Attackers;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace mw::api
