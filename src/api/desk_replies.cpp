// The desk's replies: the filtered list with its counters, the operator's
// corrections of one reply, acknowledgements in bulk, re-tying by timing,
// attachment downloads and the thread with one correspondent.
#include <chrono>
#include <set>

#include "api/desk.h"
#include "api/reply.h"
#include "api/server.h"
#include "http/forms.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

using namespace std::chrono_literals;
using http::Request;
using http::ResponseWriter;

namespace {

// Answers the console's requests about replies to abuse reports: a filtered page with counters,
// corrections to one reply, bulk acknowledgement, re-tying by time, file download and a
// correspondent's thread. Each handler checks its input first and leaves through fail on the first
// refusal, then calls the store and writes its result. The three that change replies also write
// audit rows and call forgetBrowse, so that memoised network answers do not outlive the change.
// The list and thread output structs borrow pointers to the handler's locals and must be written
// before it returns.
constexpr timeutil::Duration kRetieWindow = 180s;
// Ninety days back from now; a mail 91 days old is left out of the thread.
constexpr timeutil::Duration kThreadSpan = 90 * 24h;
constexpr int kThreadMails = 100;

struct threadCount {
  int64_t n, ours, to_read;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("n", n).Field("ours", ours).Field("to_read", to_read).EndObject();
  }
};

// Nothing here is owned, and WriteJSON dereferences every pointer without a check, so the handler
// must supply a live object for each one, even when a store call failed.
struct repliesListOut {
  const std::vector<replyOut>* replies;
  const std::map<std::string, int64_t>* by_kind;
  int64_t to_read;
  const store::OwnerReportStats* stats;
  const std::map<std::string, threadCount>* threads;
  const std::map<std::string, std::string>* names;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("replies", *replies).Field("by_kind", *by_kind).Field("to_read", to_read);
    w.Field("stats", *stats).Field("threads", *threads).Field("names", *names).EndObject();
  }
};

// Optional members separate a field that was left out from one sent as false or empty;
// handleReplySet acts on presence, not on the value.
struct replySetIn {
  static constexpr std::string_view kJSONName = "api.replySetIn";
  json::Optional<bool> handled;
  json::Optional<std::string> kind;
  json::Optional<bool> automatic;
  json::Optional<std::string> report;
  void DecodeJSON(json::Fields& f) {
    f.Field("handled", handled);
    f.Field("kind", kind);
    f.Field("auto", automatic);
    f.Field("report", report);
  }
};

// q and asn narrow the set to acknowledge, but all must be true in either case. With both left at
// their defaults, every reply is addressed.
struct acknowledgeIn {
  static constexpr std::string_view kJSONName = "api.acknowledgeIn";
  bool all = false;
  std::string q;
  uint32_t asn = 0;
  void DecodeJSON(json::Fields& f) {
    f.Field("all", all);
    f.Field("q", q);
    f.Field("asn", asn);
  }
};

// key is only a view. The handlers pass string literals, which outlive the answer.
struct countAnswer {
  std::string_view key;
  int64_t n;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field(key, n).EndObject(); }
};

struct threadOut {
  std::string with;
  const std::vector<replyOut>* replies;
  std::string from;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("with", with).Field("replies", *replies).Field("from", from).EndObject();
  }
};

}  // namespace

void Server::handleReplies(ResponseWriter& w, Request& r, const principal&) {
  const net::Values q = http::Query(r);
  store::ReplyFilter f;
  f.Kind = q.Get("kind");
  // "toread" is a filter value of this list only. It is not a reply kind, so handleReplySet
  // refuses it.
  if (!f.Kind.empty() && f.Kind != "toread" && !isReplyKind(f.Kind)) {
    return fail(w, http::kStatusBadRequest, "kind: " + replyKindsText() + " or toread");
  }
  f.Q = q.Get("q");
  f.ASNs = asnsNamed(*this, f.Q);
  f.Open = q.Get("open") == "1";
  // Upper-casing first lets "as3215", "AS3215" and "3215" all end as 3215. A bare "AS" is cut to
  // an empty string, which parseU32 refuses, giving a 400.
  if (std::string a = text::ToUpper(q.Get("asn")); !a.empty()) {
    if (a.size() > 1 && a.starts_with("AS")) a.erase(0, 2);
    auto n = parseU32(a);
    if (!n) return fail(w, http::kStatusBadRequest, "asn: a number");
    f.ASN = *n;
  }
  // An unreadable report number becomes 0, which filters nothing, whereas a malformed asn is
  // refused.
  f.Report = parseU64(q.Get("report")).value_or(0);
  auto limit = parseI64(q.Get("limit"));
  // A limit outside 1 to 500 falls back to 100 instead of being clamped: 501 yields 100, not 500.
  f.Limit = limit && *limit >= 1 && *limit <= 500 ? static_cast<int>(*limit) : 100;
  f.Before = parseU64(q.Get("before")).value_or(0);

  auto list = store->Replies(f);
  if (!list) return fail(w, http::kStatusInternalServerError, list.error().message());
  // Only the list itself is essential. If the counters or statistics fail, the page still goes out
  // with zeros in their place.
  auto counts = store->ReplyCounts();
  auto stats = store->OwnerReportStats(now().UTC().Truncate(24h));

  std::vector<replyOut> out = repliesOut(*list, true);
  withFiles(*this, out);

  std::vector<uint64_t> tied;
  std::set<uint64_t> seen;
  // ReportID 0 marks a reply tied to no report. The set keeps one entry per report, so two replies
  // to the same report ask for one summary.
  for (const auto& x : *list) {
    if (x.ReportID != 0 && seen.insert(x.ReportID).second) tied.push_back(x.ReportID);
  }
  std::map<std::string, threadCount> threads;
  if (!tied.empty()) {
    // A failed summary leaves threads empty and does not fail the request.
    if (auto sums = store->ReplySummaries(tied)) {
      for (const auto& [id, s] : *sums) threads[std::to_string(id)] = threadCount{s.N, s.Ours, s.ToRead};
    }
  }
  std::map<std::string, std::string> names;
  for (const auto& x : *list) {
    if (x.ASN == 0) continue;
    std::string key = std::to_string(x.ASN);
    // The name is looked up once per network on the page, however many replies share it.
    if (!names.contains(key)) names[key] = networkName(*this, x.ASN);
  }
  const std::map<std::string, int64_t> no_kinds;
  const store::OwnerReportStats sums = stats ? *stats : store::OwnerReportStats{};
  ok(w, repliesListOut{&out, counts ? &counts->Kinds : &no_kinds, counts ? counts->ToRead : 0, &sums, &threads,
                       &names});
}

void Server::handleReplySet(ResponseWriter& w, Request& r, const principal& p) {
  auto id = deskID(r.PathValue("id"));
  if (!id) return fail(w, http::kStatusBadRequest, "an answer's id");
  replySetIn in;
  if (!readJSON(w, r, in)) return;
  auto found = store->Reply(*id);
  if (!found || !*found) return fail(w, http::kStatusNotFound, "no such answer");
  // Copied before any change, so the audit rows below can give the old report and the old kind.
  const store::ReportReply reply = **found;
  const timeutil::Time t = now();
  // Each step stands on its own: a later refusal keeps what earlier steps
  // stored and audited.
  if (in.report.present()) {
    auto to = reportByReference(*this, in.report.value());
    if (!to) return fail(w, http::kStatusBadRequest, "report: no report with that tag (MW-xxxxxxxx) or number");
    if (Status st = store->MoveReply(*id, *to); !st) {
      return fail(w, http::kStatusInternalServerError, st.error().message());
    }
    // The tag comes from the report's textual ReportID, while the store moves by its numeric ID:
    // "1a2b3c4d-9999" gives MW-1a2b3c4d.
    std::string tag = ticketTag(to->ReportID);
    (void)store->Audit(t, p.Name, "reply-move", std::to_string(*id),
                       "report " + std::to_string(reply.ReportID) + " → " + std::to_string(to->ID) + " (" + tag +
                           ")");
  }
  if (in.kind.present()) {
    const std::string& kind = in.kind.value();
    if (!isReplyKind(kind)) return fail(w, http::kStatusBadRequest, "kind: " + replyKindsText());
    // An explicit auto wins; otherwise "human" clears the flag and any other kind keeps it, so an
    // automatic "ack" changed to "ticket" stays automatic. An auto sent without a kind is not
    // looked at.
    bool machine = in.automatic.present() ? in.automatic.value() : (kind == "human" ? false : reply.Auto);
    if (Status st = store->SetReplyKind(*id, kind, machine); !st) {
      return fail(w, http::kStatusInternalServerError, st.error().message());
    }
    (void)store->Audit(t, p.Name, "reply-kind", std::to_string(*id), reply.Kind + " → " + kind);
  }
  if (in.handled.present()) {
    const bool handled = in.handled.value();
    if (Status st = store->SetReplyHandled(*id, p.Name, t, handled); !st) {
      return fail(w, http::kStatusInternalServerError, st.error().message());
    }
    (void)store->Audit(t, p.Name, "reply-handled", std::to_string(*id), handled ? "handled" : "to read again");
  }
  // Reached even when the body named no field, so an empty correction also drops the browse
  // answers.
  forgetBrowse();
  // Read back so that the answer shows what the store now holds, not what was asked for.
  auto again = store->Reply(*id);
  if (!again) return fail(w, http::kStatusInternalServerError, again.error().message());
  if (!*again) return fail(w, http::kStatusNotFound, "no such answer");
  ok(w, replyOutOf(**again, true));
}

void Server::handleRepliesAcknowledge(ResponseWriter& w, Request& r, const principal& p) {
  acknowledgeIn in;
  if (!readJSON(w, r, in)) return;
  // Required even with a filter, so neither an empty body nor {"asn":3215} alone can acknowledge
  // anything.
  if (!in.all) return fail(w, http::kStatusBadRequest, "all: true");
  const timeutil::Time t = now();
  const std::string_view trimmed = text::TrimSpace(in.q);
  Result<int64_t> n = int64_t{0};
  std::string target;
  // A q of blanks only counts as no filter and, with asn 0, takes the branch for all replies. The
  // filter itself gets q as typed; the trimmed form serves this test and the audit target.
  if (!trimmed.empty() || in.asn != 0) {
    store::ReplyFilter f;
    f.Q = in.q;
    f.ASN = in.asn;
    f.ASNs = asnsNamed(*this, in.q);
    n = store->MarkRepliesHandledWhere(f, p.Name, t);
    // With both filters given, both apply, but the audit target names only the network.
    target = in.asn != 0 ? "AS" + std::to_string(in.asn) : std::string(trimmed);
  } else {
    n = store->MarkAllRepliesHandled(p.Name, t);
    target = "all";
  }
  if (!n) return fail(w, http::kStatusInternalServerError, n.error().message());
  (void)store->Audit(t, p.Name, "reply-handled", target, std::to_string(*n) + " answer(s)");
  forgetBrowse();
  ok(w, countAnswer{"acknowledged", *n});
}

void Server::handleRepliesRetie(ResponseWriter& w, Request&, const principal& p) {
  auto n = store->RetieByTiming(kRetieWindow);
  if (!n) return fail(w, http::kStatusInternalServerError, n.error().message());
  (void)store->Audit(now(), p.Name, "replies-retie", "timing", std::to_string(*n) + " answer(s)");
  forgetBrowse();
  ok(w, countAnswer{"tied", *n});
}

void Server::handleReplyFile(ResponseWriter& w, Request& r, const principal&) {
  auto id = deskID(r.PathValue("id"));
  auto n = parseI64(r.PathValue("n"));
  // File numbers count from 0, so only negative or unreadable ones are refused here; one past the
  // last file ends in the 404 below.
  if (!id || !n || *n < 0) return fail(w, http::kStatusBadRequest, "an answer's id and a file's number");
  auto file = store->ReplyFile(*id, *n);
  if (!file || !*file) return fail(w, http::kStatusNotFound, "no such file");
  const store::ReplyFile& f = **file;
  w.header().Set("Content-Type", attachmentType(f.Type));
  // Together with the attachment disposition, this keeps a browser from guessing another type and
  // showing a mailed file as a page of the console.
  w.header().Set("X-Content-Type-Options", "nosniff");
  // The name comes from the mail and lands inside a quoted header value, so attachmentName must
  // drop quotes and line breaks.
  w.header().Set("Content-Disposition", "attachment; filename=\"" + attachmentName(f.Name) + "\"");
  w.header().Set("Cache-Control", "private, no-store");
  w.WriteHeader(http::kStatusOK);
  w.Write(std::string(f.Data.begin(), f.Data.end()));
}

void Server::handleReplyThread(ResponseWriter& w, Request& r, const principal&) {
  auto id = deskID(r.PathValue("id"));
  if (!id) return fail(w, http::kStatusBadRequest, "an answer's id");
  auto found = store->Reply(*id);
  if (!found || !*found) return fail(w, http::kStatusNotFound, "no such answer");
  // For a mail of ours this is its recipient, so opening either side of an exchange gives the same
  // thread.
  const std::string with = correspondentOf(**found);
  std::vector<replyOut> mails;
  // A failed lookup still answers 200, with an empty thread.
  if (auto list = store->RepliesWith(with, now().Add(-kThreadSpan), kThreadMails)) {
    mails = repliesOut(*list, true);
    withFiles(*this, mails);
  }
  ok(w, threadOut{with, &mails, reportFrom(*this)});
}

}  // namespace mw::api
