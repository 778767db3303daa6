// The sanctions list: one page of the filter's selection with its count,
// as a whole answer or as a delta against the caller's previous one.
#include "agent/geoip/resolver.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/views.h"
#include "config/fleet.h"
#include "json/writer.h"
#include "net/addr.h"
#include "net/url.h"
#include "store/list_filter.h"
#include "store/store.h"
#include "store/upkeep.h"
#include "transport/server.h"

namespace mw::api {

void evidenceOut::WriteJSON(json::Writer& w) const {
  w.BeginObject().Field("at", at).Field("raw", raw).FieldOmitEmpty("fields", fields).EndObject();
}

// Zero times and empty optional fields are left out, so a reader must take a missing key as
// "none"; id, value, state, hits and the two flags are written even when zero or false.
void sanctionOut::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", id).Field("value", value).Field("agent", agent).Field("rule", rule);
  w.FieldOmitEmpty("targets", targets).FieldOmitEmpty("threshold", threshold);
  w.FieldOmitEmpty("need", need).FieldOmitEmpty("prior", prior).FieldOmitEmpty("ports", ports);
  w.Field("start", start).Field("end", end);
  if (!last_hit.IsZero()) w.Field("last_hit", last_hit);
  w.Field("active", active).Field("enforced", enforced).Field("state", state);
  w.FieldOmitEmpty("lifted_by", lifted_by).FieldOmitEmpty("lift_reason", lift_reason);
  w.Field("hits", hits);
  w.FieldOmitEmpty("report_state", report_state).FieldOmitEmpty("report_by", report_by);
  w.FieldOmitEmpty("report_pending", report_pending);
  if (!report_at.IsZero()) w.Field("report_at", report_at);
  w.FieldOmitEmpty("report_score", report_score).FieldOmitEmpty("country", country);
  w.FieldOmitEmpty("asn", asn).FieldOmitEmpty("as_name", as_name).FieldOmitEmpty("city", city);
  w.FieldOmitEmpty("lat", lat).FieldOmitEmpty("lon", lon);
  w.FieldOmitEmpty("evidence", evidence).FieldOmitEmpty("reported_values", reported_values);
  w.FieldOmitEmpty("facts", facts);
  w.EndObject();
}

namespace {

// A zero time passes through untouched, so that IsZero still holds when the row is written and the
// key is left out. Any other is cut down: 12:00:05.9 at +02:00 becomes 10:00:05 UTC.
timeutil::Time wholeUTC(const timeutil::Time& t) { return t.IsZero() ? t : t.UTC().Truncate(timeutil::kSecond); }

// A range wider than one address.
bool isRange(std::string_view value) {
  if (value.find('/') == std::string_view::npos) return false;
  auto p = net::ParsePrefix(value);
  return p && !p->IsSingleIP();
}

}  // namespace

// For a caller that keeps its record: the copy is what the moving overload below empties.
sanctionOut sanctionOutOf(const store::Sanction& s, const timeutil::Time& now) {
  return sanctionOutOf(store::Sanction(s), now);
}

// Takes the record's texts over, so the order of statements matters: a field must be read before
// it is moved out of s, and from o afterwards.
sanctionOut sanctionOutOf(store::Sanction&& s, const timeutil::Time& now) {
  sanctionOut o;
  o.id = s.ID;
  // Stricter than the state text: a record in state "active" that is not enforced, or whose end is
  // exactly now, gives false. It stands before State is moved away below.
  o.active = s.State == "active" && s.Enforced && s.End > now;
  o.value = std::move(s.Value);
  o.agent = std::move(s.Agent);
  o.rule = std::move(s.Rule);
  o.threshold = std::move(s.Threshold);
  o.need = s.Need;
  o.prior = s.Prior;
  o.ports = std::move(s.Ports);
  o.start = wholeUTC(s.Start);
  o.end = wholeUTC(s.End);
  o.last_hit = wholeUTC(s.LastHit);
  o.enforced = s.Enforced;
  o.state = std::move(s.State);
  o.lifted_by = std::move(s.LiftedBy);
  o.lift_reason = std::move(s.LiftReason);
  o.hits = s.Hits;
  o.report_state = std::move(s.ReportState);
  o.report_by = std::move(s.ReportBy);
  o.report_at = wholeUTC(s.ReportAt);
  o.report_score = s.ReportScore;
  o.country = std::move(s.Country);
  o.asn = s.ASN;
  o.as_name = std::move(s.ASName);
  o.city = std::move(s.City);
  // Reads the evidence while its lines are still whole, since the loop below moves their text out.
  // The value is tested through o because s.Value is already moved. A single address gets no
  // reported values, nor does a record whose evidence was not loaded.
  if (!s.Evidence.empty() && isRange(o.value)) o.reported_values = store::AddressesIn(s.Evidence);
  o.evidence.reserve(s.Evidence.size());
  for (auto& line : s.Evidence) {
    o.evidence.push_back({line.At.IsZero() ? line.At : line.At.Truncate(timeutil::kSecond), std::move(line.Raw),
                          std::move(line.Fields)});
  }
  return o;
}

std::string Server::geoSourceNow() const {
  if (agents != nullptr) return agents->Fleet()->Controller.GeoIP.Source;
  return geoSource;
}

void Server::handleSanctions(http::ResponseWriter& w, http::Request& r, const principal& p) {
  store::ListFilter f;
  if (!listFilter(w, r, f)) return;
  if (!p.scopeList(f)) return fail(w, http::kStatusNotFound, "no such server in your scope");
  // One reading of the clock serves the page, the count and each row's active flag, so a ban that
  // ends during the request is not judged by two different times.
  const timeutil::Time t = now();
  auto page = store->ListSanctions(f, t);
  if (!page) return fail(w, http::kStatusInternalServerError, page.error().message());
  net::Values q = net::QueryValues(r.raw_query);
  // A caller who asks for evidence without the right to read logs still gets the page, only
  // without the lines and the reported values drawn from them.
  if (q.Get("evidence") == "1" && p.can("logs", "read")) {
    if (auto s = store->WithEvidence(*page); !s) {
      return fail(w, http::kStatusInternalServerError, s.error().message());
    }
  }
  // A failed count answers what the store returned with it: 0.
  auto counted = store->CountSanctions(f, t);
  int64_t total = counted ? *counted : 0;
  std::vector<uint64_t> ids;
  ids.reserve(page->size());
  for (const auto& s : *page) ids.push_back(s.ID);
  std::map<uint64_t, std::vector<std::string>> targets;
  // Targets are an extra: when this read fails the map stays empty and the rows go out without
  // them, whereas a failed page or evidence read ends the request with 500.
  if (auto got = store->Targets(ids)) targets = std::move(*got);
  const bool located = geo != nullptr && geo->Ready();

  // Each row is made from its record as it is written, taking the record's
  // texts over: a page is never held twice.
  const std::function<sanctionOut(store::Sanction&)> row = [&](store::Sanction& s) {
    const bool pending = reportPending(s);
    double lat = 0, lon = 0;
    if (located) {
      auto at = geo->Lookup(s.Value);
      if (at.Lat != 0 || at.Lon != 0) lat = at.Lat, lon = at.Lon;
    }
    auto it = targets.find(s.ID);
    sanctionOut o = sanctionOutOf(std::move(s), t);
    o.lat = lat, o.lon = lon;
    if (it != targets.end()) o.targets = std::move(it->second);
    o.report_pending = pending;
    return o;
  };

  std::string delta = q.Get("delta");
  if (delta.empty()) {
    // Holds references to the handler's page and row maker, so it must not outlive this call.
    // Although WriteJSON is const, writing moves the texts out of the page, and a second write
    // would give hollow rows.
    struct answer {
      int64_t total;
      std::vector<store::Sanction>& page;
      const std::function<sanctionOut(store::Sanction&)>& row;
      void WriteJSON(json::Writer& w) const {
        w.BeginObject().Field("total", total).Key("sanctions").BeginArray();
        for (auto& s : page) w.Write(row(s));
        w.EndArray().EndObject();
      }
    };
    return ok(w, answer{total, *page, row});
  }
  // Parallel lists: keys[i] is the id of the row encoded in bodies[i]. All rows are encoded before
  // anything is sent, so an encoding error can still be answered with a clean 500.
  std::vector<std::string> keys, bodies;
  keys.reserve(page->size());
  bodies.reserve(page->size());
  for (auto& s : *page) {
    auto body = json::Marshal(row(s));
    if (!body) return fail(w, http::kStatusInternalServerError, body.error().message());
    keys.push_back(std::to_string(s.ID));
    bodies.push_back(std::move(*body));
  }
  // No separate signing texts are given, so the row texts themselves are signed. The total goes in
  // as JSON text, 17 as "17", and joins every answer, even one where no row changed.
  deltaRows(w, r, p, "sanctions", keys, bodies, nullptr, {{"total", std::to_string(total)}});
}

Guarded Server::viewsHandler(std::string_view name) {
  using Method = void (Server::*)(http::ResponseWriter&, http::Request&, const principal&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleSanctions", &Server::handleSanctions},
      {"handleFacets", &Server::handleFacets},
      {"handleSeries", &Server::handleSeries},
      {"handleWatched", &Server::handleWatched},
      {"handleHits", &Server::handleHits},
      {"handleSanction", &Server::handleSanction},
      {"handleOffender", &Server::handleOffender},
      {"handleSanctionsExport", &Server::handleSanctionsExport},
      {"handleSanctionsSummary", &Server::handleSanctionsSummary},
      {"handleNetworkReport", &Server::handleNetworkReport},
      {"handleNetworkSearch", &Server::handleNetworkSearch},
      {"handleNetwork", &Server::handleNetwork},
      {"handleNetworkActivity", &Server::handleNetworkActivity},
      {"handleAddressNetwork", &Server::handleAddressNetwork},
      {"handlePrefixSanctions", &Server::handlePrefixSanctions},
      {"handleGeoIP", &Server::handleGeoIP},
      {"handleGeoIPSettings", &Server::handleGeoIPSettings},
      {"handleGeoIPRefresh", &Server::handleGeoIPRefresh},
      {"handleStats", &Server::handleStats},
  };
  for (const auto& [n, m] : kHandlers) {
    if (n == name) {
      // The closure keeps the bare Server pointer and the member pointer, so the Server must
      // outlive every handler handed out here.
      return [this, m](http::ResponseWriter& w, http::Request& r, const principal& p) { (this->*m)(w, r, p); };
    }
  }
  return nullptr;
}

}  // namespace mw::api
