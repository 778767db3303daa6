// One AS seen through its announced prefixes: where the fleet's sanctions
// and the addresses being counted now fall, how large each prefix is and
// which lists already cover it.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "agent/config/scalars.h"
#include "agent/geoip/resolver.h"
#include "api/list_match.h"
#include "api/networks.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/views.h"
#include "json/writer.h"
#include "net/addr.h"
#include "net/url.h"
#include "store/store.h"
#include "transport/server.h"
#include "transport/watched.h"

namespace mw::api {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNoASNDatabase = "no ASN database is loaded (geoip in controller.yaml)";
constexpr std::string_view kBadSince = "since: a duration (30d), an RFC 3339 time, or all";
// How far back the holder search looks from the first prefix past an
// address.
constexpr int kHolderBack = 8;

// The sums of one prefix (or of the whole AS, or of the address asked
// about). Distinct addresses are told apart once for the whole AS: a value
// has one holder, so it is new to its prefix when it is new to the AS.
struct acc {
  int64_t sanctions = 0, hits = 0, active = 0, addresses = 0;
  int64_t cHits = 0, cAddresses = 0;

  void sanction(const store::NetworkRow& row, bool fresh) {
    ++sanctions;
    hits += row.Hits;
    if (row.Active) ++active;
    if (fresh) ++addresses;
  }
  void counting(const transport::Watched& e, bool fresh) {
    cHits += e.Count;
    if (fresh) ++cAddresses;
  }
};

struct prefixActivity {
  std::string prefix;
  int64_t sanctions = 0, addresses = 0, hits = 0, banned_now = 0, counting_addresses = 0, counting_hits = 0;
  std::vector<coverOut> blocked;
  double size = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("prefix", prefix).Field("sanctions", sanctions).Field("addresses", addresses);
    w.Field("hits", hits).Field("banned_now", banned_now).Field("counting_addresses", counting_addresses);
    w.Field("counting_hits", counting_hits).FieldOmitEmpty("blocked", blocked).FieldOmitEmpty("size", size);
    w.EndObject();
  }
};

prefixActivity rowOf(std::string prefix, const acc& a) {
  prefixActivity o;
  o.prefix = std::move(prefix);
  o.sanctions = a.sanctions;
  o.addresses = a.addresses;
  o.hits = a.hits;
  o.banned_now = a.active;
  o.counting_addresses = a.cAddresses;
  o.counting_hits = a.cHits;
  return o;
}

struct networkActivityOut {
  uint32_t asn = 0;
  std::string name;
  timeutil::Time since;  // zero: everything
  int64_t sanctions = 0, addresses = 0, hits = 0, banned_now = 0;
  bool sampled = false;
  std::vector<prefixActivity> prefixes;
  int64_t quiet_prefixes = 0, counting_addresses = 0, counting_hits = 0;
  std::optional<prefixActivity> containing, address;
  double total_size = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("asn", asn).Field("name", name);
    if (!since.IsZero()) w.Field("since", since.UTC());
    w.Field("sanctions", sanctions).Field("addresses", addresses).Field("hits", hits);
    w.Field("banned_now", banned_now).FieldOmitEmpty("sampled", sampled).Field("prefixes", prefixes);
    w.Field("quiet_prefixes", quiet_prefixes).Field("counting_addresses", counting_addresses);
    w.Field("counting_hits", counting_hits);
    if (containing) w.Field("containing", *containing);
    if (address) w.Field("address", *address);
    w.FieldOmitEmpty("total_size", total_size).EndObject();
  }
};

std::string_view stripSuffix(std::string_view s, std::string_view tail) {
  return s.ends_with(tail) ? s.substr(0, s.size() - tail.size()) : s;
}

}  // namespace

prefixHolders::prefixHolders(const std::vector<net::Prefix>& announced) {
  for (const auto& p : announced) (p.addr().Is4() ? v4_ : v6_).push_back(p);
  // Prefixes that start at one address go shortest first, so the look back
  // meets the innermost first.
  auto byStart = [](const net::Prefix& a, const net::Prefix& b) {
    if (int c = a.addr().Compare(b.addr()); c != 0) return c < 0;
    return a.Bits() < b.Bits();
  };
  std::sort(v4_.begin(), v4_.end(), byStart);
  std::sort(v6_.begin(), v6_.end(), byStart);
}

const net::Prefix* prefixHolders::holder(const net::Addr& a) const {
  const auto& list = a.Is4() ? v4_ : v6_;
  auto it = std::upper_bound(list.begin(), list.end(), a,
                             [](const net::Addr& x, const net::Prefix& p) { return x.Compare(p.addr()) < 0; });
  for (int back = 0; back < kHolderBack && it != list.begin(); ++back) {
    --it;
    if (it->Contains(a)) return &*it;
  }
  return nullptr;
}

double prefixSize(const net::Prefix& p) {
  if (p.addr().Is4()) return std::ldexp(1.0, 32 - p.Bits());
  if (p.Bits() < 64) return std::ldexp(1.0, 64 - p.Bits());
  return 1;
}

Result<sinceValue> sinceParam(std::string_view text, const timeutil::Time& now) {
  if (text.empty()) return sinceValue{now.Add(-720h), false};
  if (text == "all") return sinceValue{timeutil::Time(), true};
  if (auto d = agent::config::ParseDuration(text); d && *d > timeutil::Duration::zero()) {
    return sinceValue{now.Add(-*d), false};
  }
  auto t = timeutil::ParseRFC3339(text);
  if (!t) return Fail(t.error());
  return sinceValue{*t, false};
}

std::vector<coverOut> Server::coverOfNow(const net::Prefix& p) {
  auto ms = matchers();
  return coverOf(ms.lists, p);
}

void Server::networkActivity(http::ResponseWriter& w, const http::Request& r, uint32_t asn,
                             const net::Addr& addr) {
  if (geo == nullptr || !geo->Ready()) return fail(w, http::kStatusNotFound, kNoASNDatabase);
  const timeutil::Time t = now();
  const net::Values q = net::QueryValues(r.raw_query);
  auto since = sinceParam(q.Get("since"), t);
  if (!since) return fail(w, http::kStatusBadRequest, kBadSince);
  auto n = geo->Network(asn, 0);
  if (!n) return fail(w, http::kStatusInternalServerError, n.error().message());
  auto rows = store->SanctionsOfASN(asn, since->start, t);
  if (!rows) return fail(w, http::kStatusInternalServerError, rows.error().message());

  const prefixHolders idx(n->Prefixes);
  const bool asked = addr.IsValid();
  acc whole, mine;
  std::unordered_map<const net::Prefix*, acc> per;
  {
    // Views into rows, which outlive the set.
    std::unordered_set<std::string_view> seen;
    seen.reserve(rows->Rows.size());
    for (const auto& row : rows->Rows) {
      net::Prefix pre;
      if (row.Value.find('/') != std::string::npos) {
        auto p = net::ParsePrefix(row.Value);
        if (!p) continue;
        pre = *p;
      } else if (auto a = net::ParseAddr(row.Value)) {
        auto bare = a->WithZone("");
        pre = net::Prefix(bare, bare.BitLen());
      } else {
        continue;
      }
      const bool fresh = seen.insert(row.Value).second;
      whole.sanction(row, fresh);
      if (asked && pre.Contains(addr)) mine.sanction(row, fresh);
      if (const auto* h = idx.holder(pre.addr())) per[h].sanction(row, fresh);
    }
  }
  if (agents != nullptr) {
    const agent::geoip::Resolver* ready = geo;
    // Views into the walked entries, used only during the walk.
    std::unordered_set<std::string_view> seen;
    // The same entries WatchedGone would copy, visited in place.
    agents->SeqWatched("", 5min, t, true, [&](const transport::Watched& e) {
      if (!e.Exempt.empty()) return true;
      uint32_t as = e.ASN;
      if (e.Country.empty()) as = ready->Lookup(e.Value).ASN;
      if (as != asn) return true;
      auto a = net::ParseAddr(stripSuffix(stripSuffix(e.Value, "/32"), "/128"));
      if (!a) return true;
      const bool fresh = seen.insert(e.Value).second;
      whole.counting(e, fresh);
      if (asked && *a == addr) mine.counting(e, fresh);
      if (const auto* h = idx.holder(*a)) per[h].counting(e, fresh);
      return true;
    });
  }

  networkActivityOut out;
  out.asn = asn;
  out.name = n->Name;
  out.sanctions = whole.sanctions;
  out.addresses = whole.addresses;
  out.hits = whole.hits;
  out.banned_now = whole.active;
  out.counting_addresses = whole.cAddresses;
  out.counting_hits = whole.cHits;
  out.sampled = rows->Capped;
  for (const auto& p : n->Prefixes) out.total_size += prefixSize(p);
  if (!since->all) out.since = since->start;
  auto ms = matchers();
  out.prefixes.reserve(per.size());
  for (const auto& [p, a] : per) {
    auto row = rowOf(p->String(), a);
    row.size = prefixSize(*p);
    row.blocked = coverOf(ms.lists, *p);
    out.prefixes.push_back(std::move(row));
  }
  std::sort(out.prefixes.begin(), out.prefixes.end(), [](const prefixActivity& a, const prefixActivity& b) {
    if (a.addresses != b.addresses) return a.addresses > b.addresses;
    return a.prefix < b.prefix;
  });
  out.quiet_prefixes = n->Count - static_cast<int64_t>(out.prefixes.size());
  if (asked) {
    const net::Prefix one(addr, addr.BitLen());
    if (const auto* h = idx.holder(addr)) {
      auto it = per.find(h);
      if (it != per.end()) {
        out.containing = rowOf(h->String(), it->second);
        out.containing->size = prefixSize(*h);
      } else {
        out.containing = prefixActivity{};
        out.containing->prefix = h->String();
      }
      out.containing->blocked = coverOf(ms.lists, *h);
    }
    out.address = rowOf(addr.String(), mine);
    out.address->size = 1;
    out.address->blocked = coverOf(ms.lists, one);
  }
  ok(w, out);
}

void Server::handleNetworkActivity(http::ResponseWriter& w, http::Request& r, const principal&) {
  uint32_t asn = 0;
  if (!parseASN(r.PathValue("asn"), asn)) return fail(w, http::kStatusBadRequest, "an AS is a number: AS3215 or 3215");
  net::Addr addr;
  if (std::string typed = net::QueryValues(r.raw_query).Get("addr"); !typed.empty()) {
    auto a = net::ParseAddr(typed);
    if (!a) return fail(w, http::kStatusBadRequest, "addr is an address");
    addr = *a;
  }
  networkActivity(w, r, asn, addr);
}

void Server::handleAddressNetwork(http::ResponseWriter& w, http::Request& r, const principal&) {
  auto a = net::ParseAddr(r.PathValue("addr"));
  if (!a) return fail(w, http::kStatusBadRequest, "an address");
  const net::Addr addr = a->Unmap();
  if (geo == nullptr || !geo->Ready()) return fail(w, http::kStatusNotFound, kNoASNDatabase);
  const uint32_t asn = geo->LookupAddr(addr).ASN;
  if (asn == 0) return fail(w, http::kStatusNotFound, "no network known for this address");
  networkActivity(w, r, asn, addr);
}

void Server::handlePrefixSanctions(http::ResponseWriter& w, http::Request& r, const principal&) {
  const std::string asText = r.PathValue("asn");
  uint32_t asn = 0;
  {
    auto [end, ec] = std::from_chars(asText.data(), asText.data() + asText.size(), asn);
    if (asText.empty() || ec != std::errc() || end != asText.data() + asText.size() ||
        asText.find_first_not_of("0123456789") != std::string::npos) {
      return fail(w, http::kStatusBadRequest, "an AS number");
    }
  }
  const net::Values q = net::QueryValues(r.raw_query);
  auto p = net::ParsePrefix(q.Get("p"));
  if (!p) return fail(w, http::kStatusBadRequest, "p: a prefix, as 203.0.113.0/24");
  const net::Prefix prefix = p->Masked();
  const timeutil::Time t = now();
  auto since = sinceParam(q.Get("since"), t);
  if (!since) return fail(w, http::kStatusBadRequest, kBadSince);
  const int limit = intWithin(q.Get("limit"), 1, 1000, 200);
  auto got = store->SanctionsInPrefix(asn, prefix, since->start, limit);
  if (!got) return fail(w, http::kStatusInternalServerError, got.error().message());
  struct answer {
    std::vector<coverOut> blocked;
    std::string prefix;
    bool sampled;
    std::vector<sanctionOut> sanctions;
    void WriteJSON(json::Writer& w) const {
      w.BeginObject().Key("blocked");
      if (blocked.empty()) {
        w.Null();
      } else {
        w.Write(blocked);
      }
      w.Field("prefix", prefix).Field("sampled", sampled).Field("sanctions", sanctions).EndObject();
    }
  };
  answer out{coverOfNow(prefix), prefix.String(), got->Capped, {}};
  out.sanctions.reserve(got->Sanctions.size());
  for (auto& s : got->Sanctions) out.sanctions.push_back(sanctionOutOf(std::move(s), t));
  ok(w, out);
}

}  // namespace mw::api
