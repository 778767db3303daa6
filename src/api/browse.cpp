// The network browser: networks, countries or cities by their sanctions
// over the last days, with what the desk knows of each network; whole
// answers held a minute in the statistics memo.
#include "api/desk.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "http/forms.h"
#include "json/writer.h"
#include "store/counters.h"
#include "store/store.h"

namespace mw::api {

namespace {

// Answers the network browser: it checks the kind and the days, looks for a finished body in the
// statistics memo, and otherwise builds one from the store and keeps it. The memo is shared with
// other statistics, so the keys here carry a prefix, by which forgetBrowse drops these answers and
// no others. For networks the body also carries desk settings, contacts, counts of reports and
// responses, and two switches of the live fleet.
constexpr std::string_view kBrowsePrefix = "browse|";

// Borrows a row of the settings list, so it has to be written while that list is alive.
struct deskSetting {
  const store::NetworkSetting* s;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("reporting", s->Reporting).Field("format", s->Format).Field("contact", s->Contact);
    w.Field("note", s->Note).EndObject();
  }
};

// Borrows its contact too; `bouncing` is worked out by the caller, as it depends on the time of
// the request.
struct deskBrief {
  const store::NetworkContact* c;
  bool bouncing;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("email", c->Email).Field("source", c->Source).Field("bouncing", bouncing).EndObject();
  }
};

}  // namespace

// Takes statsMu itself. The next browse request then misses the memo and reads the store again.
void Server::forgetBrowse() {
  std::lock_guard lock(statsMu);
  std::erase_if(stats, [](const auto& kv) { return kv.first.starts_with(kBrowsePrefix); });
}

void Server::handleNetworksBrowse(http::ResponseWriter& w, http::Request& r, const principal&) {
  const net::Values q = http::Query(r);
  std::string kind = q.Get("kind");
  if (kind.empty()) kind = "asn";
  if (kind != "asn" && kind != "country" && kind != "city") {
    return fail(w, http::kStatusBadRequest, "kind: asn, country or city");
  }
  int64_t days = 30;
  if (std::string d = q.Get("days"); !d.empty()) {
    auto n = parseI64(d);
    // The bound also keeps the later cast to int from losing anything.
    if (!n || *n < 0 || *n > 3650) return fail(w, http::kStatusBadRequest, "days: 0 (all) to 3650");
    days = *n;
  }
  // Built from the resolved values, so a request without parameters and one for kind=asn&days=30
  // share "browse|asn|30".
  const std::string key = std::string(kBrowsePrefix) + kind + "|" + std::to_string(days);
  if (auto hit = statsLookup(key)) return okRaw(w, std::move(*hit));

  // One instant serves both the window of days and the bouncing test, so the parts of an answer
  // agree.
  const timeutil::Time t = now();
  auto rows = store->Browse(kind, static_cast<int>(days), t);
  if (!rows) return fail(w, http::kStatusInternalServerError, rows.error().message());

  json::Writer out;
  out.BeginObject().Field("kind", kind).Field("days", days).Field("rows", *rows);
  if (kind == "asn") {
    out.Key("settings").BeginObject();
    // Unlike the rows, the desk's lists are optional: one that can't be read leaves its object
    // empty and the answer goes on.
    if (auto list = store->NetworkSettings()) {
      for (const auto& s : *list) out.Field(std::to_string(s.ASN), deskSetting{&s});
    }
    out.EndObject().Key("contacts").BeginObject();
    if (auto list = store->NetworkContacts()) {
      // Keyed by network, so the names come out in numeric order and without duplicates; of
      // several contacts for one network the last in the list stays.
      std::map<uint32_t, const store::NetworkContact*> by;
      for (const auto& c : *list) by[c.ASN] = &c;
      for (const auto& [asn, c] : by) out.Field(std::to_string(asn), deskBrief{c, c->Bouncing(t)});
    }
    out.EndObject().Key("sent").BeginObject();
    if (auto sent = store->OwnerReportsByNetwork()) {
      for (const auto& [asn, n] : *sent) out.Field(std::to_string(asn), n);
    }
    out.EndObject().Key("responses").BeginObject();
    if (auto resp = store->ResponsesByNetwork()) {
      for (const auto& [asn, n] : *resp) out.Field(std::to_string(asn), n);
    }
    out.EndObject();
    auto f = liveFleet();
    // Without a loaded fleet both switches read false.
    out.Field("master", f && f->Controller.OwnerReports.Enabled == "on");
    out.Field("default", f && f->Controller.OwnerReports.Default == "on");
  }
  out.EndObject();
  auto body = std::move(out).Finish();
  if (!body) return fail(w, http::kStatusInternalServerError, body.error().message());
  // The memo holds at most kStatsEntries answers of every kind together,
  // stale ones dropped at each store: a thousand distinct days asked in a
  // row never grow it.
  statsKeep(key, *body);
  okRaw(w, std::move(*body));
}

}  // namespace mw::api
