// POST /v1/addresses/check: where each address lies, which lists block or
// exempt it and which bans the fleet holds or held for it. Reads only.
#include "api/check.h"

#include <set>
#include <tuple>
#include <unordered_set>

#include "agent/geoip/resolver.h"
#include "api/reply.h"
#include "api/server.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// At most this many sanctions are read per stored form of an address.
constexpr int kBansPerForm = 20;

// Either key may be missing and a body may use both. Another key is refused by the decoder, so a
// misspelt "address" fails instead of checking nothing.
struct checkIn {
  static constexpr std::string_view kJSONName = "api.checkIn";
  std::vector<std::string> addresses;
  std::string text;
  void DecodeJSON(json::Fields& f) {
    f.Field("addresses", addresses);
    f.Field("text", text);
  }
};

// checked is counted from results, so it tells the rows sent after the cut at kCheckMax, refused
// ones included, not the entries received.
struct checkOut {
  std::vector<checkRow> results;
  bool truncated = false;
  std::vector<std::string> unchecked;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("checked", static_cast<int64_t>(results.size()))
        .Field("results", results)
        .Field("truncated", truncated)
        .FieldOmitEmpty("unchecked", unchecked)
        .EndObject();
  }
};

bool pasteSeparator(char c) { return c == '"' || c == ',' || c == ';' || c == '\''; }

}  // namespace

void banBrief::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("agent", agent)
      .Field("rule", rule)
      .Field("state", state)
      .Field("start", start)
      .Field("end", end)
      .EndObject();
}

void checkRow::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("address", address)
      .FieldOmitEmpty("error", error)
      .FieldOmitEmpty("asn", asn)
      .FieldOmitEmpty("as_name", as_name)
      .FieldOmitEmpty("country", country)
      .FieldOmitEmpty("banned", banned)
      .FieldOmitEmpty("covered", covered)
      .EndObject();
}

std::expected<net::Addr, checkError> checkAddr(std::string_view entry) {
  net::Addr a;
  if (auto p = net::ParsePrefix(entry)) {
    if (!p->IsSingleIP()) return std::unexpected(checkError{"a single address, not a range"});
    a = p->addr();
  } else if (auto parsed = net::ParseAddr(entry)) {
    a = *parsed;
  } else {
    return std::unexpected(checkError{"not an address"});
  }
  if (a.Is4In6()) a = a.Unmap();
  return a;
}

std::vector<std::string> checkEntries(const std::vector<std::string>& addresses, std::string_view text) {
  std::vector<std::string> out;
  // Holds views into addresses and text, which outlive it; views into out could dangle when its
  // strings move on growth.
  std::unordered_set<std::string_view> seen;
  auto add = [&](std::string_view entry) {
    entry = text::TrimSpace(entry);
    if (entry.empty() || seen.contains(entry)) return;
    seen.insert(entry);
    out.emplace_back(entry);
  };
  for (const std::string& a : addresses) add(a);
  for (std::string_view field : text::Fields(text)) {
    size_t start = 0;
    // Runs one step past the end so that the last piece is closed without a separator after it. In
    // a,,b the second comma finds i equal to start and adds nothing.
    for (size_t i = 0; i <= field.size(); ++i) {
      if (i == field.size() || pasteSeparator(field[i])) {
        if (i > start) add(field.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return out;
}

std::vector<banBrief> Server::bansFor(const net::Addr& addr) {
  std::vector<banBrief> out;
  // A ban stored under both forms is one ban when agent, rule and start agree; state and end play
  // no part, so the first copy read stays.
  std::set<std::tuple<std::string, std::string, int64_t>> seen;
  const std::string bare = addr.String();
  for (const std::string& form : {bare + (addr.Is4() ? "/32" : "/128"), bare}) {
    auto found = store->SanctionsForValue(form, kBansPerForm);
    if (!found) continue;
    for (const store::Sanction& s : *found) {
      if (!seen.emplace(s.Agent, s.Rule, s.Start.UnixNano()).second) continue;
      out.push_back({s.Agent, s.Rule, s.State, s.Start, s.End});
    }
  }
  return out;
}

void Server::handleCheckAddresses(ResponseWriter& w, Request& r, const principal&) {
  checkIn in;
  if (!readJSON(w, r, in)) return;
  std::vector<std::string> entries = checkEntries(in.addresses, in.text);
  if (entries.empty()) return fail(w, http::kStatusBadRequest, "no address to check");
  checkOut out;
  // The cut comes after repeats are dropped, so they do not use up the limit: 1500 distinct
  // entries give 1000 rows.
  if (entries.size() > kCheckMax) {
    entries.resize(kCheckMax);
    out.truncated = true;
  }
  listMatchers lists = matchers();
  out.unchecked = std::move(lists.problems);
  // Asked once for all rows; without a ready resolver the origin fields keep their empty defaults
  // and WriteJSON leaves them out.
  const bool located = geo != nullptr && geo->Ready();
  out.results.reserve(entries.size());
  for (std::string& entry : entries) {
    checkRow row;
    row.address = std::move(entry);
    auto a = checkAddr(row.address);
    if (!a) {
      row.error = a.error().message();
      out.results.push_back(std::move(row));
      continue;
    }
    if (located) {
      agent::geoip::Location loc = geo->LookupAddr(*a);
      row.asn = loc.ASN;
      row.as_name = std::move(loc.ASName);
      row.country = std::move(loc.Country);
    }
    for (const listMatcher& m : lists.lists) {
      if (auto covering = m.covers(*a)) row.covered.push_back(m.out(*covering));
    }
    row.banned = bansFor(*a);
    out.results.push_back(std::move(row));
  }
  ok(w, out);
}

}  // namespace mw::api
