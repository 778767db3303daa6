// The network report: what the fleet recorded against one AS over a
// window, for that network's abuse desk, narrowed to the caller's
// machines, counted, audited, then streamed through the report delivery.
#include "agent/geoip/resolver.h"
#include "api/networks.h"
#include "api/reply.h"
#include "api/report.h"
#include "api/server.h"
#include "api/views.h"
#include "log/log.h"
#include "net/url.h"
#include "store/store.h"
#include "text/text.h"
#include "xarf/xarf.h"

namespace mw::api {

void Server::handleNetworkReport(http::ResponseWriter& w, http::Request& r, const principal& p) {
  uint32_t asn = 0;
  if (!parseASN(r.PathValue("asn"), asn) || asn == 0) {
    return fail(w, http::kStatusBadRequest, "an AS is a number: AS3215 or 3215");
  }
  const timeutil::Time t = now();
  const net::Values q = net::QueryValues(r.raw_query);
  timeutil::Time since, until;
  if (std::string on = q.Get("on"); !on.empty()) {
    auto day = timeutil::Parse("2006-01-02", on);
    if (!day) return fail(w, http::kStatusBadRequest, "on is a day: 2026-09-13");
    since = day->UTC();
    until = since.Add(24 * timeutil::kHour);
  } else {
    auto s = sinceParam(q.Get("since"), t);
    if (!s) return fail(w, http::kStatusBadRequest, "since: a duration (48h, 7d), an RFC 3339 time, or all");
    since = s->start;
    if (std::string u = q.Get("until"); !u.empty()) {
      auto parsed = timeutil::ParseRFC3339(u);
      if (!parsed) return fail(w, http::kStatusBadRequest, "until is an RFC 3339 time");
      until = *parsed;
    }
  }
  std::string bad;
  reportOptions o = reportOptionsOf(r.raw_query, bad);
  if (!bad.empty()) return fail(w, http::kStatusBadRequest, bad);
  if (!p.can("logs", "read")) o.lines = 0;
  std::string address;
  if (auto typed = text::TrimSpace(q.Get("address")); !typed.empty()) {
    auto c = canonical(typed);
    if (!c) return fail(w, http::kStatusBadRequest, "address: " + c.error().message());
    address = *c;
  }
  std::optional<xarf::Context> ctx;
  if (o.format == "xarf") {
    ctx = xarfReady(w, t);
    if (!ctx) return;
  }
  store::ReportFilter f;
  f.ASN = asn;
  f.Since = since;
  f.Until = until;
  std::string regime = q.Get("regime");
  f.Enforced = regime.empty() || regime == "prod";
  if (auto scope = p.scopeAgents()) f.Agents = std::move(*scope);
  f.Limit = o.max;
  f.Copies = q.Get("copies") == "1";
  f.Value = address;
  auto counts = store->AbuseReportCounts(f);
  if (!counts) return fail(w, http::kStatusInternalServerError, counts.error().message());

  reportMeta m;
  m.ASN = asn;
  m.Since = since;
  m.Until = until.IsZero() ? t : until;
  m.Made = t;
  m.Lines = o.lines;
  m.Fields = o.fields;
  m.Count = counts->Sanctions;
  m.Address = counts->Addresses;
  m.Servers = counts->Agents;
  m.LeftTest = counts->LeftTest;
  m.LeftCopies = counts->LeftCopies;
  m.Enforced = f.Enforced;
  if (o.max > 0 && o.max < m.Count) {
    m.Capped = true;
    m.Count = o.max;
  }
  if (geo != nullptr && geo->Ready()) {
    if (auto n = geo->Network(asn, 0)) m.Name = n->Name;
  }
  if (o.format == "xarf" && !address.empty() && counts->Sanctions == 0) {
    return fail(w, http::kStatusNotFound, "no sanction of that address in the window");
  }
  std::string file = "moatwarden-AS" + std::to_string(asn) + "-" + compactStamp(m.Since) + "-" +
                     compactStamp(m.Until) + "." + o.format;
  if (o.format == "xarf") {
    file = address.empty() ? std::string(text::TrimSuffix(file, ".xarf")) + "-xarf.zip" : xarf::FileName(address);
  }
  (void)store->Audit(t, p.Name, "report-export", "AS" + std::to_string(asn),
                     o.format + ", " + std::to_string(m.Count) + " sanction(s), " + std::to_string(m.Address) +
                         " address(es), " + m.Since.UTC().Format(timeutil::kRFC3339) + " → " +
                         m.Until.UTC().Format(timeutil::kRFC3339));

  const bool lines = o.lines > 0, targets = o.fields.contains("target");
  rowSource src = [this, f, lines, targets](bool grouped, const rowSink& sink) {
    return store->AbuseReportSanctions(f, grouped, lines, targets,
                                       shownRows(sink, [this](std::string_view h) { return displayName(h); }));
  };
  reportDone done = [this, asn](const Status& cut, int64_t) {
    if (!cut && log) log->Warn("abuse report cut short", {{"asn", asn}, {"err", cut.error()}});
  };
  serveReport(w, r, file, o.format, m, ctx ? &*ctx : nullptr, !address.empty(), std::move(src), std::move(done));
}

}  // namespace mw::api
