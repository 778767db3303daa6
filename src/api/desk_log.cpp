// The report log: its filtered pages with totals, the badge's count, and
// one report with its mail, thread, network and sanctions.
#include <chrono>

#include "api/desk.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "http/forms.h"
#include "json/writer.h"
#include "log/log.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"
#include "text/text.h"
#include "timeutil/duration.h"

namespace mw::api {

using namespace std::chrono_literals;
using http::Request;
using http::ResponseWriter;

namespace {

// Serves both as the unit for the days parameter and as the step that the current time is cut down
// to for the statistics query.
constexpr timeutil::Duration kDay = 24h;
// Passed to the memo lookup and to the memo write in handleOwnerReportsCount, so both work with
// one lifetime.
constexpr timeutil::Duration kCountMemo = 10s;

// A step's time in Go's notation, rounded to the millisecond.
std::string stepTime(std::chrono::steady_clock::duration d) {
  // Rounds to the nearest millisecond, with ties going to the even one: 1.5 ms becomes 2 ms, and
  // 2.5 ms also becomes 2 ms.
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return timeutil::DurationString(std::chrono::duration_cast<timeutil::Duration>(ms));
}

// Borrows the rows, statistics and names by pointer, so the handler's locals must stay alive until
// the body has been written.
struct logPageOut {
  const std::vector<ownerReportOut>* reports;
  int64_t total;
  const store::OwnerReportStats* stats;
  const std::map<std::string, std::string>* names;
  int64_t now;
  // True when the request carried a nonzero after or a positive changed_since, so the client can
  // tell a partial update from an ordinary page.
  bool delta;
  int64_t to_read;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("reports", *reports).Field("total", total).Field("stats", *stats);
    w.Field("names", *names).Field("now", now).Field("delta", delta).Field("to_read", to_read).EndObject();
  }
};

struct countOut {
  int64_t to_read;
  bool enabled;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("to_read", to_read).Field("enabled", enabled).EndObject();
  }
};

// The full form of a sanction, with its evidence lines. It only borrows the sanction, and the
// lines are empty unless the caller has loaded Evidence first.
struct sanctionOut {
  const store::Sanction* s;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("id", s->ID).Field("rule", s->Rule).Field("agent", s->Agent).Field("start", s->Start);
    w.Field("end", s->End).Field("hits", s->Hits).Field("enforced", s->Enforced).Field("state", s->State);
    w.Field("country", s->Country).Field("asn", s->ASN).Field("as_name", s->ASName).Field("threshold", s->Threshold);
    w.Key("lines").BeginArray();
    for (const auto& l : s->Evidence) w.BeginObject().Field("at", l.At).Field("raw", l.Raw).EndObject();
    w.EndArray().EndObject();
  }
};

// The short form used in the list of sanctions on one value: no network fields and no evidence,
// but a "this" flag on the sanction that the shown report belongs to.
struct sanctionBrief {
  const store::Sanction* s;
  bool self;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("id", s->ID).Field("rule", s->Rule).Field("agent", s->Agent).Field("start", s->Start);
    w.Field("end", s->End).Field("hits", s->Hits).Field("enforced", s->Enforced).Field("state", s->State);
    w.Field("this", self).EndObject();
  }
};

// An unset optional leaves its key out of the JSON altogether instead of writing null. The handler
// relies on this: a lookup that fails just leaves its field unset. The thread is the exception,
// being written even when empty.
struct detailOut {
  ownerReportOut report;
  std::string from;
  std::optional<std::string> answer_subject;
  std::optional<ownerreport::Forwarded> quoted;
  std::optional<std::string> subject, text, text_error;
  std::vector<replyOut> thread;
  std::string as_name;
  std::optional<contactObject> contact;
  std::optional<store::NetworkSetting> setting;
  std::optional<store::Sanction> sanction;
  std::optional<std::vector<store::Sanction>> sanctions;
  // Set together with sanctions and compared with each ID in that list to work out the "this"
  // flag.
  uint64_t this_id = 0;
  std::optional<std::vector<ownerReportOut>> reports;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("report", report).Field("from", from);
    if (answer_subject) w.Field("answer_subject", *answer_subject);
    if (quoted) w.Key("answer_quotes").BeginObject().Field("from", quoted->From).Field("at", quoted->At).EndObject();
    if (subject) w.Field("subject", *subject);
    if (text) w.Field("text", *text);
    if (text_error) w.Field("text_error", *text_error);
    w.Field("thread", thread);
    if (!as_name.empty()) w.Field("as_name", as_name);
    if (contact) w.Field("contact", *contact);
    if (setting) {
      w.Key("setting").BeginObject().Field("reporting", setting->Reporting).Field("format", setting->Format);
      w.EndObject();
    }
    if (sanction) w.Field("sanction", sanctionOut{&*sanction});
    if (sanctions) {
      w.Key("sanctions").BeginArray();
      for (const auto& s : *sanctions) w.Write(sanctionBrief{&s, s.ID == this_id});
      w.EndArray();
    }
    if (reports) w.Field("reports", *reports);
    w.EndObject();
  }
};

}  // namespace

// Bad values of outcome, response, kind, asn, days and period are refused with 400, while limit,
// offset, before, after and changed_since quietly fall back to defaults. Once the filter is built,
// only a failed page query fails the request; a failed total, statistics or reply count is shown
// as zero.
void Server::handleOwnerReportsList(ResponseWriter& w, Request& r, const principal&) {
  const net::Values q = http::Query(r);
  store::OwnerReportFilter f;
  f.Q = q.Get("q");
  f.ASNs = asnsNamed(*this, f.Q);

  f.Outcome = q.Get("outcome");
  if (!f.Outcome.empty() && f.Outcome != "sent" && f.Outcome != "failed" && f.Outcome != "bounced") {
    return fail(w, http::kStatusBadRequest, "outcome: sent, failed or bounced");
  }
  f.Response = q.Get("response");
  // This parameter takes the three states and also any reply kind, whereas kind below takes reply
  // kinds only.
  if (!f.Response.empty() && f.Response != "toread" && f.Response != "answered" && f.Response != "silent" &&
      !isReplyKind(f.Response)) {
    return fail(w, http::kStatusBadRequest,
                "response: toread, answered, silent, or a kind (" + replyKindsText() + ")");
  }
  f.Kind = q.Get("kind");
  if (!f.Kind.empty() && !isReplyKind(f.Kind)) {
    return fail(w, http::kStatusBadRequest, "kind: " + replyKindsText());
  }
  if (std::string a = q.Get("asn"); !a.empty()) {
    // Upper-casing first lets one prefix test cover every spelling: "as64500" becomes "AS64500",
    // then "64500", and is parsed as 64500.
    a = text::ToUpper(a);
    if (a.starts_with("AS")) a.erase(0, 2);
    auto n = parseU32(a);
    if (!n) return fail(w, http::kStatusBadRequest, "asn: a number");
    f.ASN = *n;
  }

  // Read once, so that the time window, the day of the statistics and the "now" in the answer all
  // rest on the same instant.
  const timeutil::Time t = now().UTC();
  if (std::string d = q.Get("days"); !d.empty()) {
    auto n = parseI64(d);
    if (!n || *n < 0 || *n > 3650) return fail(w, http::kStatusBadRequest, "days: 0 (all) to 3650");
    // With days=0 Since keeps its default, which means no lower bound; days=30 puts it 30 times 24
    // hours before t.
    if (*n > 0) f.Since = t.Add(-kDay * *n);
  }
  // Handled after days, so it wins when both are given: days=30 with period=24h looks back 24
  // hours, and period=all removes the bound that days had set.
  if (std::string period = q.Get("period"); !period.empty()) {
    if (period == "all") {
      f.Since = timeutil::Time();
    } else {
      auto span = config::ParseSpan(period);
      // A zero or negative span would put Since at or after the present, so it is refused like an
      // unreadable one.
      if (!span || *span <= timeutil::Duration::zero()) {
        return fail(w, http::kStatusBadRequest, "period: a duration (24h, 7d) or all");
      }
      f.Since = t.Add(-*span);
    }
  }

  auto limit = parseI64(q.Get("limit"));
  // An out-of-range limit is replaced, not clamped: 500 stays 500, but 501 and 0 both give 100.
  f.Limit = limit && *limit >= 1 && *limit <= 500 ? static_cast<int>(*limit) : 100;
  if (auto off = parseI64(q.Get("offset")); off && *off > 0) {
    // Capped before the cast, so that a huge offset cannot overflow the int.
    f.Offset = static_cast<int>(std::min<int64_t>(*off, INT32_MAX));
  }
  // Zero stands for "not given" in both cursors, and an unreadable value is treated the same way.
  f.Before = parseU64(q.Get("before")).value_or(0);
  f.After = parseU64(q.Get("after")).value_or(0);
  bool changed = false;
  if (auto cs = parseI64(q.Get("changed_since")); cs && *cs > 0) {
    f.ChangedSince = timeutil::Time::Unix(*cs);
    changed = true;
  }

  auto t0 = stepClock();
  auto page = store->OwnerReportsList(f);
  if (!page) return fail(w, http::kStatusInternalServerError, page.error().message());
  auto t1 = stepClock();
  auto total = store->OwnerReportsCount(f);
  auto t2 = stepClock();
  auto stats = store->OwnerReportStats(t.Truncate(kDay));
  auto t3 = stepClock();
  auto reports = ownerReportsOut(*this, *page);
  auto t4 = stepClock();
  auto names = asNames(*this, *page);
  auto t5 = stepClock();
  // The threshold applies to the five steps together, and the warning then gives each one's share.
  // The reply count below runs after the last reading, so its time is not included.
  if (t5 - t0 > 1s && log != nullptr) {
    log->Warn("api: slow listing", {{"path", r.target},
                                    {"list", stepTime(t1 - t0)},
                                    {"count", stepTime(t2 - t1)},
                                    {"stats", stepTime(t3 - t2)},
                                    {"replies", stepTime(t4 - t3)},
                                    {"names", stepTime(t5 - t4)}});
  }
  auto counts = store->ReplyCounts();
  // A local copy gives the output struct something to point at whether or not the query succeeded;
  // on failure it holds default values.
  const store::OwnerReportStats sums = stats ? *stats : store::OwnerReportStats{};
  ok(w, logPageOut{&reports, total ? *total : 0, &sums, &names, t.Unix(), f.After > 0 || changed,
                counts ? counts->ToRead : 0});
}

// A memo hit has already written the answer, so the handler must return at once. Otherwise the
// fresh answer is stored under the same request and principal. The enabled flag is true only when
// a live fleet exists and its setting is exactly "on".
void Server::handleOwnerReportsCount(ResponseWriter& w, Request& r, const principal& p) {
  if (memoHitFor(w, r, p, kCountMemo)) return;
  auto counts = store->ReplyCounts();
  auto f = liveFleet();
  okMemoFor(w, r, p, countOut{counts ? counts->ToRead : 0, f && f->Controller.OwnerReports.Enabled == "on"},
            kCountMemo);
}

// Only a bad id or a report that cannot be loaded ends the request. Every later lookup is optional
// and merely leaves its part of the page out, so a partial failure still shows the report.
void Server::handleOwnerReportGet(ResponseWriter& w, Request& r, const principal&) {
  auto id = deskID(r.PathValue("id"));
  if (!id) return fail(w, http::kStatusBadRequest, "a report's id");
  auto found = store->OwnerReportByID(*id);
  if (!found || !*found) return fail(w, http::kStatusNotFound, "no such report");
  // Refers into found, which therefore has to outlive every use of rep below.
  const store::OwnerReport& rep = **found;

  detailOut out;
  // Reuses the list conversion for a single report; front() needs the one row that goes in to come
  // back out.
  out.report = ownerReportsOut(*this, {rep}).front();
  out.from = reportFrom(*this);
  if (owners != nullptr) {
    deskContext rc(r.done);
    ownerreport::Thread th = owners->Threading(rc.ctx(), rep);
    out.answer_subject = th.Subject;
    out.quoted = th.Quoted;
    // A subnet report shows its stored subject and body. For other kinds the sender supplies the
    // mail, and its error goes into text_error in place of the subject and text.
    if (rep.Kind == "subnet") {
      out.subject = rep.Subject;
      out.text = rep.Body;
    } else if (auto mail = owners->Text(rc.ctx(), rep)) {
      out.subject = mail->first;
      out.text = mail->second;
    } else {
      out.text_error = mail.error().message();
    }
  }
  if (auto thread = store->RepliesOfReport(rep.ID)) {
    out.thread = repliesOut(*thread, true);
    withFiles(*this, out.thread);
  }
  out.as_name = networkName(*this, rep.ASN);
  if (auto c = store->NetworkContact(rep.ASN)) out.contact = contactOut(*this, *c);
  if (auto ns = store->NetworkSetting(rep.ASN); ns && *ns) out.setting = **ns;
  if (auto s = store->SanctionByID(rep.SanctionID); s && *s) {
    // WithEvidence works on a vector, hence the list of one. If it fails, the evidence is cleared
    // so that the sanction is still shown, without half-loaded lines.
    std::vector<store::Sanction> one{**s};
    if (!store->WithEvidence(one)) one.front().Evidence.clear();
    out.sanction = std::move(one.front());
  }
  if (auto list = store->SanctionsForValue(rep.Value, 30)) {
    out.sanctions = std::move(*list);
    out.this_id = rep.SanctionID;
  }
  store::OwnerReportFilter same;
  // Q is a search and can match more than this exact value, so the loop below keeps exact matches
  // only and drops the report being shown. The limit applies before that filtering, so fewer than
  // 50 may remain.
  same.Q = rep.Value;
  same.Limit = 50;
  if (auto list = store->OwnerReportsList(same)) {
    std::vector<store::OwnerReport> kept;
    for (auto& o : *list) {
      if (o.Value == rep.Value && o.ID != rep.ID) kept.push_back(std::move(o));
    }
    out.reports = ownerReportsOut(*this, kept);
  }
  ok(w, out);
}

}  // namespace mw::api
