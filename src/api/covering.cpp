// The bans that cover an address: those of the address itself and those of
// the networks around it that agents ban instead (/24 and /16, or /64, /56
// and /48), and the route that shows them before a lift.
#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include "api/fleetops.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "http/forms.h"
#include "net/addr.h"
#include "net/url.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// Turns one value into the list of values whose bans reach it, asks the store for each, and
// answers with the bans the caller may see. coveringValues sets the order, the value itself first
// and then wider networks, and activeSanctionsCovering keeps it. The handler picks the widest
// network ban and, through its text prefix, counts recent bans beneath it. A banOut only points at
// its sanction, so the vector of sanctions must stay unchanged until the reply is written.
struct banOut {
  const store::Sanction* s;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("value", s->Value).Field("agent", s->Agent).Field("rule", s->Rule).Field("end", s->End).EndObject();
  }
};

struct coveringOut {
  std::string value;
  std::vector<banOut> bans;
  std::string widest;
  int64_t siblings = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("value", value).Field("bans", bans).FieldOmitEmpty("widest", widest).Field("siblings", siblings).EndObject();
  }
};

// The text every value under the network begins with, as the store writes
// values: "10.1.2." for a /24, "2001:db8:1:" for a /48; empty where no text
// can tell (other lengths).
std::string textPrefix(const net::Prefix& p) {
  const net::Addr a = p.Masked().addr();
  if (a.Is4()) {
    auto b = a.As4();
    if (p.Bits() == 24) return Sprintf("%d.%d.%d.", b[0], b[1], b[2]);
    if (p.Bits() == 16) return Sprintf("%d.%d.", b[0], b[1]);
    return "";
  }
  // Only whole 16-bit groups can be spelt out: a /48 has three and a /64 four, while a /56 ends
  // inside a group and gives no text.
  if (p.Bits() == 0 || p.Bits() % 16 != 0) return "";
  auto b = a.As16();
  std::string out;
  for (int g = 0; g < p.Bits() / 16; ++g) {
    out += Sprintf("%x:", (b[2 * g] << 8) | b[2 * g + 1]);
  }
  return out;
}

}  // namespace

std::vector<std::string> coveringValues(std::string_view value) {
  std::vector<std::string> out{std::string(value)};
  auto p = net::ParsePrefix(value);
  if (!p) return out;
  net::Addr a = p->addr();
  int bits = p->Bits();
  if (a.Is4In6()) {
    a = a.Unmap();
    // The mapping takes up 96 of the 128 bits, so /128 becomes /32 and /120 becomes /24.
    bits = std::max(0, bits - 96);
  }
  static constexpr int kV4[] = {24, 16};
  static constexpr int kV6[] = {64, 56, 48};
  for (int len : a.Is4() ? std::span<const int>(kV4) : std::span<const int>(kV6)) {
    if (len < bits) out.push_back(net::Prefix(a, len).Masked().String());
  }
  return out;
}

Result<std::vector<store::Sanction>> Server::activeSanctionsCovering(std::string_view value,
                                                                     const timeutil::Time& now) {
  std::vector<store::Sanction> out;
  for (const auto& v : coveringValues(value)) {
    auto found = store->InForceForValue(v, now);
    // One failed lookup fails the whole call, since a partial answer would look like fewer bans.
    if (!found) return Fail(std::move(found.error()));
    for (auto& s : *found) out.push_back(std::move(s));
  }
  return out;
}

void Server::handleCovering(ResponseWriter& w, Request& r, const principal& p) {
  auto value = canonical(http::Query(r).Get("value"));
  if (!value) return fail(w, http::kStatusBadRequest, value.error().message());
  const timeutil::Time t = now();
  auto bans = activeSanctionsCovering(*value, t);
  if (!bans) return fail(w, http::kStatusInternalServerError, "covering");
  coveringOut out{*value, {}, "", 0};
  int best = std::numeric_limits<int>::max();
  std::optional<net::Prefix> widest;
  for (const auto& s : *bans) {
    // Skipped before the search for the widest, so a ban hidden from the caller is not named there
    // either.
    if (!p.allowedAgent(s.Agent)) continue;
    out.bans.push_back({&s});
    if (s.Value == *value) continue;
    auto pr = net::ParsePrefix(s.Value);
    // Fewer bits means wider: with a /24 and a /16, best ends at 16. On a tie the first one stays.
    if (pr && pr->Bits() < best) {
      best = pr->Bits();
      widest = *pr;
      out.widest = s.Value;
    }
  }
  if (widest) {
    // The count looks back 30 days and stays 0 where there is no text prefix, as for a /56.
    if (auto head = textPrefix(*widest); !head.empty()) {
      if (auto n = store->SanctionsUnder(head, t.Add(-30 * 24 * timeutil::kHour))) out.siblings = *n;
    }
  }
  ok(w, out);
}

}  // namespace mw::api
