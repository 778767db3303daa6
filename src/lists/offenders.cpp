// Offending subnets: the holder prefixes from which too many of the fleet's
// recent attackers came, and their five-minute memo.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "agent/config/scalars.h"
#include "base/format.h"
#include "config/fleet.h"
#include "lists/internal.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::lists {

namespace {

using namespace std::chrono_literals;

// An age of exactly five minutes is too old: a memo taken at 12:00 answers until just before
// 12:05.
constexpr timeutil::Duration kMemoFor = 5min;

// A text passes when include is empty or holds it, and exclude does not.
std::function<bool(std::string_view)> filterOf(const std::vector<std::string>& include,
                                               const std::vector<std::string>& exclude) {
  // Entries are trimmed and uppercased, so " fr " matches "FR". The text under test is compared as
  // given, so callers must pass it uppercased.
  auto set = [](const std::vector<std::string>& v) {
    std::set<std::string, std::less<>> out;
    for (const std::string& s : v) out.insert(text::ToUpper(text::TrimSpace(s)));
    return out;
  };
  // The closure owns both sets and does not depend on the config it was built from. Exclusion wins
  // when a text is in both.
  return [in = set(include), ex = set(exclude)](std::string_view s) {
    return (in.empty() || in.contains(s)) && !ex.contains(s);
  };
}

std::vector<std::string> uints(const std::vector<uint32_t>& v) {
  std::vector<std::string> out;
  for (uint32_t n : v) out.push_back(std::to_string(n));
  return out;
}

// The divisor of the share, in the units attackers are counted in: 256 for an IPv4 /24, 65536 for
// an IPv6 /48, which is counted in /64s.
double subnetSize(const net::Prefix& p) {
  return static_cast<double>(sources::Span(p.addr().Is6(), p.Bits(), 1));
}

std::string joinTexts(const std::vector<std::string>& v) {
  std::vector<std::string_view> views(v.begin(), v.end());
  return "[" + text::Join(views, " ") + "]";
}

// Any change of the AS number or of a criterion changes it.
std::string signature(const config::List& l) {
  // l.Offenders must be set here; heldOffenders checks it before it asks for a signature.
  const config::Offenders& o = *l.Offenders;
  return Sprintf("%d|{Within:%s Addresses:%d Share:%d Countries:%s ExceptCountries:%s ASNs:%s ExceptASNs:%s}", l.ASN,
                 o.Within, o.Addresses, o.Share, joinTexts(o.Countries), joinTexts(o.ExceptCountries),
                 joinTexts(uints(o.ASNs)), joinTexts(uints(o.ExceptASNs)));
}

// What one holder prefix has gathered. Units are a set, so an address banned on two servers counts
// once.
struct part {
  uint32_t asn = 0;
  std::string name;
  std::unordered_set<uint64_t> units;
};

}  // namespace

// Locate, when set, replaces the database. With neither at hand the answer is an empty Holding.
agent::geoip::Holding Applier::locate(const net::Addr& a) {
  if (Locate) return Locate(a);
  if (!Geo || !Geo->Ready()) return {};
  return Geo->Holder(a);
}

Result<OffenderStats> Applier::Offenders(const config::List& l, const timeutil::Time& now) {
  if (!l.Offenders) return Fail("not an offenders list");
  if (!Store) return Fail("no store");
  if (!Locate && (!Geo || !Geo->Ready())) return Fail("no ASN database loaded yet");
  const config::Offenders& c = *l.Offenders;
  timeutil::Duration within = 168h;
  // A window that does not parse, or is zero or negative, leaves the default of 168 hours: "soon"
  // means seven days.
  if (auto d = agent::config::ParseDuration(c.Within); d && *d > timeutil::Duration(0)) within = *d;
  const timeutil::Time start = now.Add(-within);
  // AS number 0 stands for the whole fleet; otherwise the store selects the sanctions of that one
  // network.
  auto rows = l.ASN != 0 ? Store->SanctionsOfASN(l.ASN, start, now) : Store->ConvictedSince(start);
  if (!rows) return Fail(rows.error());

  OffenderStats st;
  st.Sampled = rows->Capped;
  const auto countryOK = filterOf(c.Countries, c.ExceptCountries);
  const auto asnOK = filterOf(uints(c.ASNs), uints(c.ExceptASNs));
  std::unordered_set<uint64_t> attackers4, attackers6;
  std::map<Net, part> parts;
  for (const store::NetworkRow& r : rows->Rows) {
    if (!r.Enforced) continue;
    net::Prefix value;
    if (auto p = net::ParsePrefix(r.Value)) {
      value = *p;
    } else if (auto a = net::ParseAddr(r.Value)) {
      value = net::Prefix(*a, a->BitLen());
    } else {
      continue;
    }
    const bool v6 = value.addr().Is6();
    if (v6 ? value.Bits() < 64 : !value.IsSingleIP()) continue;
    // The unit: the IPv4 address, or the /64 that holds the IPv6 one.
    const uint64_t unit = v6 ? value.addr().Hi() : (value.addr().Lo() & 0xffffffffu);
    // Country and AS filters apply to fleet-wide lists only.
    if (l.ASN == 0 && !countryOK(text::ToUpper(r.Country))) continue;
    const agent::geoip::Holding h = locate(value.addr());
    if (h.found && !h.prefix.IsValid()) continue;
    // With an AS number the attacker is counted before the holder is checked, so an address that
    // has since moved to another network adds to Attackers but to no subnet. Without one, only
    // attackers that pass the filters count.
    if (l.ASN != 0) {
      (v6 ? attackers6 : attackers4).insert(unit);
      if (!h.found || h.asn != l.ASN) continue;
    } else {
      if (!h.found || !asnOK(std::to_string(h.asn))) continue;
      (v6 ? attackers6 : attackers4).insert(unit);
    }
    auto [it, fresh] = parts.try_emplace(Net::Of(h.prefix));
    if (fresh) {
      it->second.asn = h.asn;
      it->second.name = h.name;
    }
    it->second.units.insert(unit);
  }
  st.Attackers = static_cast<int64_t>(attackers4.size() + attackers6.size());

  std::set<uint32_t> networks;
  for (const auto& [holder, p] : parts) {
    const int64_t n = static_cast<int64_t>(p.units.size());
    const net::Prefix prefix = holder.Prefix();
    // Three attackers in a /24 give 100 * 3 / 256, about 1.17 percent; two in a /30 give 50.
    const double share = 100.0 * static_cast<double>(n) / subnetSize(prefix);
    // Either criterion is enough, and one set to 0 is off. With both at 0 no subnet offends.
    const bool offending = (c.Addresses > 0 && n >= c.Addresses) || (c.Share > 0 && share >= static_cast<double>(c.Share));
    if (!offending) continue;
    st.Subnets.push_back(OffenderSubnet{prefix, p.asn, p.name, n, share});
    st.Covered += n;
    networks.insert(p.asn);
  }
  st.Networks = static_cast<int64_t>(networks.size());
  // Too many prefixes fail the whole computation; the list is not cut short.
  if (static_cast<int64_t>(st.Subnets.size()) > kMaxListPrefixes) {
    return Fail(Errorf("%d offending prefixes, more than the %d a list may hold", st.Subnets.size(), kMaxListPrefixes));
  }
  // Parts are walked in address order, so a stable sort by attackers keeps
  // equal ones lowest address first.
  std::stable_sort(st.Subnets.begin(), st.Subnets.end(),
                   [](const OffenderSubnet& a, const OffenderSubnet& b) { return a.Attackers > b.Attackers; });
  return st;
}

Result<OffenderStats> Applier::heldOffenders(const config::List& l, const timeutil::Time& now) {
  if (!l.Offenders) return Fail("not an offenders list");
  const std::string sig = signature(l);
  // The shared pointer keeps the memo alive after the lock is released, even if another call
  // replaces the map entry meanwhile.
  std::shared_ptr<const memo> m;
  {
    std::lock_guard lock(omu_);
    if (auto it = offMemo_.find(l.Name); it != offMemo_.end()) m = it->second;
  }
  if (m && m->sig == sig && now.Sub(m->at) < kMemoFor) return m->st;
  // Computed without omu_, so a slow store query does not block other lists. Two callers may
  // compute the same list at once; the later one to store wins. A failure is returned and not
  // remembered, so the next call tries again.
  auto st = Offenders(l, now);
  if (!st) return st;
  auto fresh = std::make_shared<const memo>(memo{sig, now, *st});
  std::lock_guard lock(omu_);
  offMemo_[l.Name] = std::move(fresh);
  return st;
}

Result<std::vector<net::Prefix>> Applier::Held(const config::List& l) {
  // The published set answers first, so callers see what was last applied; Entries computes the
  // list only when no set can be read.
  if (l.Kind() == "offenders") {
    if (auto held = feedEntries(l.Name)) return held;
  }
  return Entries(l);
}

}  // namespace mw::lists
