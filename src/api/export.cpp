// The sanctions export: the console's sanction filter narrowed to the
// caller, its window and its description, the file's name, the rows
// streamed from the store with each machine's display name, and the audit
// entry once the file has ended.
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

namespace {

// "label" for one item, "labels" for several, then the items.
std::string counted(std::string_view one, std::string_view many, const std::vector<std::string>& items) {
  // Callers test for an empty list first, as one would give the plural label and a trailing space.
  return std::string(items.size() == 1 ? one : many) + " " + text::Join(items, ", ");
}

}  // namespace

// The start falls back from the filter's bound to the earliest counted sanction, then to now, so
// an export matching nothing gets the empty window (now, now) instead of a zero time.
std::pair<timeutil::Time, timeutil::Time> windowOf(const store::ListFilter& f, const store::ExportCounts& counts,
                                                   const timeutil::Time& now) {
  timeutil::Time since = f.Since;
  if (since.IsZero()) since = counts.First;
  if (since.IsZero()) since = now;
  timeutil::Time until = f.Until.IsZero() ? now : f.Until;
  return {since, until};
}

// Phrases come in a fixed order whatever order the filter was filled in. An unfiltered export
// returns an empty list, which the audit entry words as "everything on record".
std::vector<std::string> describeSelection(const store::ListFilter& f) {
  std::vector<std::string> out;
  if (!f.Agent.empty()) out.push_back("server " + f.Agent);
  if (!f.Rules.empty()) out.push_back(counted("rule", "rules", f.Rules));
  if (!f.Rule.empty()) out.push_back("rules containing “" + f.Rule + "”");
  for (const auto& [key, values] : f.Fields) {
    if (values.empty()) continue;
    if (key == "target") {
      out.push_back(counted("target", "targets", values));
    } else if (key == "user") {
      out.push_back(counted("username", "usernames", values));
    } else {
      out.push_back(counted(key, key, values));
    }
  }
  if (!f.Field.empty() && !f.FieldValue.empty()) out.push_back(f.Field + " " + f.FieldValue);
  if (!f.Country.empty()) {
    // Blank parts drop out: "de, ,fr" gives "countries DE, FR", and " , " gives no phrase at all.
    auto codes = csv(text::ToUpper(f.Country));
    if (!codes.empty()) out.push_back(counted("country", "countries", codes));
  }
  // The single ASN and the list share one phrase, so 3215 plus {64500} reads "networks AS3215,
  // AS64500".
  std::vector<std::string> asns;
  if (f.ASN != 0) asns.push_back("AS" + std::to_string(f.ASN));
  for (uint32_t a : f.ASNs) asns.push_back("AS" + std::to_string(a));
  if (!asns.empty()) out.push_back(counted("network", "networks", asns));
  if (auto q = text::TrimSpace(f.Query); !q.empty()) out.push_back("search “" + std::string(q) + "”");
  if (f.Regime == "prod") out.push_back("enforced bans only");
  if (f.Regime == "test") out.push_back("decided in test only");
  if (auto st = text::TrimSpace(f.State); !st.empty() && st != "all") out.push_back("state " + std::string(st));
  std::vector<std::string> aside;
  for (const auto& r : f.ExcludeRules) aside.push_back("rule " + r);
  for (const auto& c : f.ExcludeCountries) aside.push_back("country " + c);
  for (uint32_t a : f.ExcludeASNs) aside.push_back("AS" + std::to_string(a));
  if (auto it = f.ExcludeFields.find("user"); it != f.ExcludeFields.end()) {
    for (const auto& v : it->second) aside.push_back("username " + v);
  }
  if (auto it = f.ExcludeFields.find("target"); it != f.ExcludeFields.end()) {
    for (const auto& v : it->second) aside.push_back("target " + v);
  }
  if (!aside.empty()) out.push_back("set aside: " + text::Join(aside, ", "));
  if (f.Copies == "include") out.push_back("the fleet's copies included");
  return out;
}

void Server::handleSanctionsExport(http::ResponseWriter& w, http::Request& r, const principal& p) {
  store::ListFilter f;
  if (!listFilter(w, r, f)) return;
  if (!p.scopeList(f)) return fail(w, http::kStatusNotFound, "no such server in your scope");
  // Paging is cleared because an export isn't a page of the console's list; its cap is the
  // separate max option.
  f.Limit = 0;
  f.Offset = 0;
  std::string bad;
  reportOptions o = reportOptionsOf(r.raw_query, bad);
  if (!bad.empty()) return fail(w, http::kStatusBadRequest, bad);
  // This must come before m.Lines and the lines flag are read, so that neither the report's layout
  // nor the store query includes log lines for a caller without that permission.
  if (!p.can("logs", "read")) o.lines = 0;
  // One instant serves the counts, the rows, the window and the audit entry, so they agree however
  // long the stream takes.
  const timeutil::Time t = now();
  std::optional<xarf::Context> ctx;
  if (o.format == "xarf") {
    ctx = xarfReady(w, t);
    if (!ctx) return;
  }
  reportMeta m;
  m.Title = "Moatwarden export";
  m.Selection = describeSelection(f);
  m.Made = t;
  m.Lines = o.lines;
  m.Fields = o.fields;
  m.Enforced = f.Regime == "prod";
  m.Mixed = f.Regime.empty();
  std::string since_stamp;
  // These two formats skip the counting query, so without a lower bound the name says "all"
  // instead of the first sanction's time.
  if (o.format == "csv" || o.format == "list") {
    m.Since = f.Since;
    m.Until = f.Until.IsZero() ? t : f.Until;
    since_stamp = m.Since.IsZero() ? "all" : compactStamp(m.Since);
  } else {
    auto counts = store->ExportCounts(f, t);
    if (!counts) return fail(w, http::kStatusInternalServerError, counts.error().message());
    m.Count = counts->Sanctions;
    m.Address = counts->Addresses;
    m.Servers = counts->Agents;
    std::tie(m.Since, m.Until) = windowOf(f, *counts, t);
    // Only the sanction count is lowered to the cap; addresses and servers still describe the
    // whole window, as in "10 sanctions from 25 distinct addresses".
    if (o.max > 0 && o.max < m.Count) {
      m.Capped = true;
      m.Count = o.max;
    }
    since_stamp = compactStamp(m.Since);
  }
  std::string file = "moatwarden-export-" + since_stamp + "-" + compactStamp(m.Until) + "." + o.format;
  if (o.format == "xarf") file = std::string(text::TrimSuffix(file, ".xarf")) + "-xarf.zip";

  const int max = o.max;
  const bool lines = o.lines > 0;
  // The rows are read after this handler has returned, so the filter, time and options are
  // captured by value; only the server itself must outlive the stream.
  rowSource src = [this, f, t, max, lines](bool grouped, const rowSink& sink) {
    return store->ExportSanctions(f, t, max, grouped, lines,
                                  shownRows(sink, [this](std::string_view h) { return displayName(h); }));
  };
  // Runs once the stream has ended, even when cut short, so the audit entry records the rows
  // actually sent. The name is copied because p is a reference.
  reportDone done = [this, who = p.Name, format = o.format, since_stamp, until = m.Until, sel = m.Selection,
                     t](const Status& cut, int64_t rows) {
    std::string detail = format + ", " + std::to_string(rows) + " sanction(s) sent, " + since_stamp + " → " +
                         until.UTC().Format(timeutil::kRFC3339) + "; " + selectionText(sel);
    (void)store->Audit(t, who, "export", "sanctions", detail);
    if (!cut && log) log->Warn("export cut short", {{"rows", rows}, {"err", cut.error()}});
  };
  // ctx is a local, so the pointer passed here is valid only until this handler returns.
  serveReport(w, r, file, o.format, m, ctx ? &*ctx : nullptr, false, std::move(src), std::move(done));
}

}  // namespace mw::api
