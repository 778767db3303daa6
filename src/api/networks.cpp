// The network picker's search over the AS index and one AS's announced
// prefixes with the size of its address space.
#include <charconv>

#include "agent/geoip/resolver.h"
#include "api/networks.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/views.h"
#include "json/writer.h"
#include "net/addr.h"
#include "net/url.h"

namespace mw::api {

namespace {

// Two handlers answer from one AS index: a search returns short records, a single AS returns its
// prefixes with counts and address totals. Both refuse when no database is ready, and the search
// also turns callers away until indexing has ended. The detail handler fetches the AS once, then
// derives totals and text from that same prefix list. Sums stop at the largest uint64_t.
constexpr std::string_view kNoASNDatabase = "no ASN database is loaded (geoip in controller.yaml)";

// The test runs before the addition, since a + b could already have wrapped to a small number.
uint64_t addSat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// 2 to the power n; past 63 bits the largest count there is.
uint64_t pow2Sat(int n) { return n >= 64 ? UINT64_MAX : uint64_t{1} << n; }

// Borrows an AS from the search result, so a hit must be written before that result is destroyed.
struct searchHit {
  const agent::geoip::AS* as;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("asn", as->ASN).Field("name", as->Name).Field("prefixes", int64_t{as->Prefixes});
    w.Field("ipv4_prefixes", int64_t{as->V4}).Field("ipv6_prefixes", int64_t{as->V6}).EndObject();
  }
};

struct networkDetail {
  uint32_t asn = 0;
  prefixCounts totals;
  std::string name;
  int64_t count = 0;
  std::vector<std::string> prefixes;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("asn", asn).Field("ipv4_addresses", totals.ipv4_addresses);
    w.Field("ipv4_prefixes", totals.ipv4_prefixes).Field("ipv6_networks", totals.ipv6_networks);
    w.Field("ipv6_prefixes", totals.ipv6_prefixes).Field("name", name).Field("prefix_count", count);
    w.Field("prefixes", prefixes).EndObject();
  }
};

}  // namespace

prefixCounts prefixTotals(const std::vector<net::Prefix>& prefixes) {
  prefixCounts c;
  for (const auto& p : prefixes) {
    // The length check keeps the shift count from going negative; a /24 adds 2^(32-24) = 256
    // addresses.
    if (p.addr().Is4() && p.Bits() <= 32) {
      ++c.ipv4_prefixes;
      c.ipv4_addresses = addSat(c.ipv4_addresses, pow2Sat(32 - p.Bits()));
    } else {
      ++c.ipv6_prefixes;
      // A /48 adds 2^16 = 65536 networks, a /64 or longer adds 1, and a /0 takes the sum to its
      // ceiling at once.
      c.ipv6_networks = addSat(c.ipv6_networks, p.Bits() < 64 ? pow2Sat(64 - p.Bits()) : 1);
    }
  }
  return c;
}

void Server::handleNetworkSearch(http::ResponseWriter& w, http::Request& r, const principal&) {
  if (geo == nullptr || !geo->Ready()) return fail(w, http::kStatusNotFound, kNoASNDatabase);
  if (!geo->Indexed()) return fail(w, http::kStatusServiceUnavailable, "the networks are being indexed — a moment");
  const net::Values q = net::QueryValues(r.raw_query);
  const int limit = intWithin(q.Get("limit"), 1, 100, 12);
  auto found = geo->Search(q.Get("q"), limit);
  std::vector<searchHit> out;
  out.reserve(found.size());
  // Each element must be taken by reference: the address of a loop copy would dangle by the time
  // ok writes.
  for (const auto& as : found) out.push_back({&as});
  ok(w, out);
}

void Server::handleNetwork(http::ResponseWriter& w, http::Request& r, const principal&) {
  uint32_t asn = 0;
  if (!parseASN(r.PathValue("asn"), asn)) return fail(w, http::kStatusBadRequest, "an AS is a number: AS3215 or 3215");
  if (geo == nullptr || !geo->Ready()) return fail(w, http::kStatusNotFound, kNoASNDatabase);
  auto n = geo->Network(asn, 0);
  if (!n) return fail(w, http::kStatusInternalServerError, n.error().message());
  networkDetail d;
  d.asn = asn;
  d.name = n->Name;
  d.count = n->Count;
  d.totals = prefixTotals(n->Prefixes);
  d.prefixes.reserve(n->Prefixes.size());
  for (const auto& p : n->Prefixes) d.prefixes.push_back(p.String());
  ok(w, d);
}

}  // namespace mw::api
