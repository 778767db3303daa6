// The dry run of a list before it exists: what a published list fetches
// now, what an AS, a country or fixed prefixes resolve to, and which
// subnets an offenders list's criteria select today.
#include <chrono>
#include <cmath>

#include "agent/config/scalars.h"
#include "agent/geoip/resolver.h"
#include "api/lists_console.h"
#include "api/lists_stop.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lists/lists.h"
#include "text/text.h"
#include "timeutil/duration.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

namespace {

// Caps both sampleOf overloads. The reply's count is taken from the full result, so a preview with
// 50 samples can still report thousands of entries.
constexpr size_t kSample = 50;
// Caps the rows of an offenders preview; the totals are summed over every selected subnet, past
// this cut too.
constexpr size_t kOffenderSample = 5000;

// An exact, case-sensitive match over the fleet's lists. The empty fleet used when no
// configuration is loaded answers false.
bool exists(const config::Fleet& f, std::string_view name) {
  for (const auto& l : f.Lists) {
    if (l->Name == name) return true;
  }
  return false;
}

std::vector<std::string> sampleOf(const std::vector<net::Prefix>& ps) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ps.size() && i < kSample; ++i) out.push_back(ps[i].String());
  return out;
}

std::vector<std::string> sampleOf(const std::vector<lists::Net>& ns) {
  std::vector<std::string> out;
  // emplace_back adds an empty string and returns a reference to it, so the entry is written
  // straight into its place in the vector.
  for (size_t i = 0; i < ns.size() && i < kSample; ++i) ns[i].AppendText(out.emplace_back());
  return out;
}

struct publishedPreview {
  int64_t count = 0;
  std::vector<std::string> sample;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("kind", "url").Field("what", "published").Field("count", count).Field("sample", sample);
    w.EndObject();
  }
};

// The answer for an AS, a country or fixed prefixes. count is the sum of count4 and count6; the
// address totals use a different unit for each family, so they can't be added together.
struct resolvedPreview {
  std::string kind, what, label, name;
  int64_t count = 0;
  // IPv4 addresses: a /24 adds 256.
  uint64_t addresses = 0;
  int64_t count4 = 0, count6 = 0;
  // Counted in /64 networks, not addresses: a /48 adds 2^16 = 65536, and a /64 or anything longer
  // adds 1.
  uint64_t addresses6 = 0;
  std::vector<std::string> sample;
  bool exists = false;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("kind", kind)
        .Field("what", what)
        .Field("label", label)
        .Field("name", name)
        .Field("count", count)
        .Field("addresses", addresses)
        .Field("count4", count4)
        .Field("count6", count6)
        .Field("addresses6", addresses6)
        .Field("sample", sample)
        .Field("exists", exists)
        .EndObject();
  }
};

// One row of an offenders sample. The AS fields are left out of the JSON when zero or empty, which
// is how a list aimed at one AS avoids repeating it on each row.
struct subnetOut {
  std::string prefix;
  uint32_t asn = 0;
  std::string asName;
  int64_t attackers = 0;
  double share = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("prefix", prefix).FieldOmitEmpty("asn", asn).FieldOmitEmpty("as_name", asName);
    w.Field("attackers", attackers).Field("share", share).EndObject();
  }
};

// The answer for an offenders list. blockedAddresses and networkAddresses count IPv4 addresses and
// can be compared with each other; IPv6 shows up as a number of subnets in blockedV6.
struct offendersPreview {
  std::string what, label, name;
  bool exists = false;
  std::string window;
  int64_t count = 0, networks = 0, attackers = 0, covered = 0;
  bool sampled = false;
  uint64_t blockedAddresses = 0;
  int64_t blockedV6 = 0;
  uint64_t networkAddresses = 0;
  std::vector<subnetOut> sample;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("kind", "offenders")
        .Field("what", what)
        .Field("label", label)
        .Field("name", name)
        .Field("exists", exists)
        .Field("window", window)
        .Field("count", count)
        .Field("networks", networks)
        .Field("attackers", attackers)
        .Field("covered", covered)
        .Field("sampled", sampled)
        .Field("blocked_addresses", blockedAddresses)
        .Field("blocked_v6_subnets", blockedV6)
        .Field("network_addresses", networkAddresses)
        .Field("sample", sample)
        .EndObject();
  }
};

// Exact names; the 400 reply in handleListPreview spells out the same four, so a new format must
// be added in both places.
bool knownFormat(std::string_view f) {
  return f == "lines" || f == "cidr-lines" || f == "json-prefixes" || f == "ips-anywhere";
}

// Saturates at n = 64, which ::/0 reaches through 64 - 0, because shifting a 64-bit value by its
// full width is undefined.
uint64_t pow2(int n) { return n >= 64 ? UINT64_MAX : uint64_t{1} << n; }

}  // namespace

// Picks one of three paths by which fields were sent: offenders first, then a published list, then
// whatever Entries resolves from the AS, country or prefixes. Nothing is written on any of them;
// the scratch list lives for this request.
void Server::handleListPreview(ResponseWriter& w, Request& r, const principal&) {
  listIn in;
  if (!readJSON(w, r, in)) return;
  config::List scratch;
  if (in.asn.present()) scratch.ASN = in.asn.value();
  if (in.country.present()) scratch.Country = in.country.value();
  if (in.prefixes.present()) scratch.Prefixes = in.prefixes.value();
  if (!Lists) return fail(w, http::kStatusServiceUnavailable, "lists are not running");
  // f keeps the configuration alive while fleet refers to it; with none loaded, the empty fleet
  // stands in, so the preview still works.
  auto f = liveFleet();
  const config::Fleet empty;
  const config::Fleet& fleet = f ? *f : empty;
  if (in.offenders.present()) {
    // scratch keeps the AS set above, which narrows the offenders to that network and changes the
    // shape of the reply.
    scratch.Offenders = in.offenders.value().v;
    return previewOffenders(w, std::move(scratch), fleet);
  }
  if (in.preset.present() || in.url.present() || in.urls.present()) {
    std::vector<std::string> urls;
    std::string format = "lines";
    if (in.preset.present()) {
      const lists::Preset* row = nullptr;
      for (const auto& p : presets()) {
        if (p.Name == in.preset.value()) row = &p;
      }
      if (!row) return fail(w, http::kStatusNotFound, "no such catalogue entry");
      // The catalogue row supplies the base; url and urls below add to its addresses instead of
      // replacing them, and a non-empty format overrides its format.
      urls = row->URLs;
      format = row->Format;
    }
    if (in.url.present() && !text::TrimSpace(in.url.value()).empty()) {
      urls.emplace_back(text::TrimSpace(in.url.value()));
    }
    if (in.urls.present()) urls.insert(urls.end(), in.urls.value().begin(), in.urls.value().end());
    if (in.format.present() && !in.format.value().empty()) format = in.format.value();
    for (const auto& u : urls) {
      // Tests the raw text, preset addresses included. Entries of urls are not trimmed, so one
      // with a leading space or an upper-case scheme is refused.
      if (!u.starts_with("https://")) {
        return fail(w, http::kStatusBadRequest, "a published list is fetched over https only");
      }
    }
    if (!knownFormat(format)) {
      return fail(w, http::kStatusBadRequest, "format: lines, cidr-lines, json-prefixes or ips-anywhere");
    }
    // The fetch waits on publishers: a few at a time, off the request's
    // worker, cancelled when the client goes away, 120 s at most.
    w.Defer(outsideSteps, [this, urls, format, done = r.done](ResponseWriter& out) {
      // The closure holds copies of the addresses, format and done signal, since it runs after
      // this handler has returned. gone is declared before bound because bound listens to its
      // token, so bound is destroyed first.
      requestStop gone(done);
      boundedStop bound(gone.ctx().stop(), std::chrono::seconds(120));
      // Compact: a million entries held in full form would take more than
      // twice the room.
      auto got = lists::FetchNets(bound.token(), urls, format, Lists->Fetch);
      // A failed fetch is the publisher's side, hence 502 where bad input gets 400.
      if (!got) return fail(out, http::kStatusBadGateway, got.error().message());
      ok(out, publishedPreview{static_cast<int64_t>(got->size()), sampleOf(*got)});
    });
    return;
  }
  // Resolves the scratch list without it being part of the fleet; an error here is answered as bad
  // input.
  auto entries = Lists->Entries(scratch);
  if (!entries) return fail(w, http::kStatusBadRequest, entries.error().message());
  resolvedPreview v;
  for (const auto& p : *entries) {
    if (p.addr().Is4()) {
      ++v.count4;
      v.addresses += pow2(32 - p.Bits());
    } else {
      ++v.count6;
      v.addresses6 += p.Bits() < 64 ? pow2(64 - p.Bits()) : 1;
    }
  }
  v.kind = scratch.Kind();
  v.what = scratch.What();
  // The same helper names a new list in handleCreateList when the body gives no name, so exists
  // warns of a clash before the list is created.
  v.name = lists::SuggestName(v.kind, scratch.ASN, scratch.Country);
  v.exists = exists(fleet, v.name);
  // The label is a courtesy: without a ready geo database it stays empty and the preview still
  // succeeds.
  if (v.kind == "asn" && geo && geo->Ready()) {
    if (auto n = geo->Network(scratch.ASN, 1)) v.label = n->Name;
  }
  v.count = static_cast<int64_t>(entries->size());
  v.sample = sampleOf(*entries);
  ok(w, v);
}

// Takes scratch by value because it fills in a name: validation gets a named list, and the reply
// reuses that name.
void Server::previewOffenders(ResponseWriter& w, config::List scratch, const config::Fleet& fleet) {
  scratch.Name = lists::SuggestName("offenders", scratch.ASN, "");
  if (auto bad = fleet.ValidateListForAPI(scratch); !bad.empty()) return fail(w, http::kStatusBadRequest, bad);
  auto got = Lists->Offenders(scratch, now());
  if (!got) return fail(w, http::kStatusBadRequest, got.error().message());
  offendersPreview v;
  // With one AS chosen, every row would carry the same number and name, so they are blanked here
  // and dropped by subnetOut.
  const bool named = scratch.ASN != 0;
  double v4 = 0;
  for (size_t i = 0; i < got->Subnets.size(); ++i) {
    const auto& s = got->Subnets[i];
    if (i < kOffenderSample) {
      v.sample.push_back({s.Prefix.String(), named ? 0 : s.ASN, named ? "" : s.ASName, s.Attackers, round2(s.Share)});
    }
    if (s.Prefix.addr().Is4()) {
      // Summed as a double: ldexp(1.0, 32 - 24) is 256, and whole numbers stay exact up to 2^53,
      // well above the whole IPv4 space of 2^32.
      v4 += std::ldexp(1.0, 32 - s.Prefix.Bits());
    } else {
      ++v.blockedV6;
    }
  }
  v.blockedAddresses = static_cast<uint64_t>(v4);
  // Gives the size of the chosen network next to what would be blocked in it; without geo data
  // both the label and the size keep their defaults.
  if (named && geo && geo->Ready()) {
    if (auto n = geo->Network(scratch.ASN, 0)) {
      v.label = n->Name;
      for (const auto& p : n->Prefixes) {
        if (p.addr().Is4()) v.networkAddresses += pow2(32 - p.Bits());
      }
    }
  }
  // Seven days is what the reply shows when the criteria's window is empty, can't be parsed, or is
  // not positive.
  timeutil::Duration window = 7 * 24 * timeutil::kHour;
  if (auto d = agent::config::ParseDuration(scratch.Offenders->Within); d && *d > timeutil::Duration::zero()) {
    window = *d;
  }
  v.window = timeutil::DurationString(window);
  v.what = scratch.What();
  v.name = scratch.Name;
  v.exists = exists(fleet, v.name);
  // The full number of subnets, which can exceed the rows in sample.
  v.count = static_cast<int64_t>(got->Subnets.size());
  v.networks = got->Networks;
  v.attackers = got->Attackers;
  v.covered = got->Covered;
  v.sampled = got->Sampled;
  ok(w, v);
}

}  // namespace mw::api
