// Answers and forwards to the abuse desks, through the owner-report sender,
// and the marking of a report's thread as handled.
#include "api/desk.h"
#include "api/reply.h"
#include "api/server.h"
#include "json/reader.h"
#include "json/writer.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr std::string_view kNotWired = "owner reports are not wired";

// The request body shared by the four mail routes. Fields that are absent stay empty or zero, and
// reply is read only when a report is forwarded.
struct wordsIn {
  static constexpr std::string_view kJSONName = "api.wordsIn";
  std::string to, text, html, subject;
  uint64_t reply = 0;
  void DecodeJSON(json::Fields& f) {
    f.Field("to", to);
    f.Field("text", text);
    f.Field("html", html);
    f.Field("subject", subject);
    f.Field("reply", reply);
  }
  // The order is html, text, subject, unlike the declaration order above. All three are strings,
  // so a swap would compile without complaint.
  ownerreport::Words words() const { return {html, text, subject}; }
};

struct handledOut {
  int64_t n;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("handled", n).EndObject(); }
};

}  // namespace

// Checks run in a fixed order: sender, id, body, then the report, and the tests pin which error
// wins. After a successful send the thread is marked (for an answer only), the audit row is
// written and the browse memos are dropped. The results of marking and auditing are ignored
// because the mail has already gone out.
void Server::ownerReportMail(ResponseWriter& w, Request& r, const principal& p, bool forward) {
  if (owners == nullptr) return fail(w, http::kStatusServiceUnavailable, kNotWired);
  auto id = deskID(r.PathValue("id"));
  if (!id) return fail(w, http::kStatusBadRequest, "a report's id");
  wordsIn in;
  if (!readJSON(w, r, in)) return;
  auto found = store->OwnerReportByID(*id);
  if (!found || !*found) return fail(w, http::kStatusNotFound, "no such report");
  const store::OwnerReport& rep = **found;
  deskContext rc(r.done);
  // A starting value only, since both branches below assign the real result.
  Result<store::ReportReply> sent = Fail("nothing sent");
  if (forward) {
    std::optional<store::ReportReply> message;
    if (in.reply != 0) {
      auto m = store->Reply(in.reply);
      // The answer must belong to the report in the path. One from another thread gets the same
      // 404 as one that does not exist.
      if (!m || !*m || (*m)->ReportID != rep.ID) {
        return fail(w, http::kStatusNotFound, "no such answer in this thread");
      }
      message = **m;
    }
    // The report and the quoted message are passed as pointers; a null message means that the
    // request named no answer.
    sent = owners->Forward(rc.ctx(), &rep, message ? &*message : nullptr, in.to, in.words(), p.Name);
  } else {
    sent = owners->Answer(rc.ctx(), rep, in.to, in.words(), p.Name);
  }
  // Returning here keeps a failed send from marking or auditing anything.
  if (!sent) return fail(w, http::kStatusBadRequest, sent.error().message());
  const timeutil::Time t = now();
  // Runs after the send so that the answer just stored in the thread is marked too. A forward
  // leaves the thread open, because the desk has not been answered.
  if (!forward) (void)store->MarkRepliesHandled(rep.ID, p.Name, t);
  (void)store->Audit(t, p.Name, forward ? "owner-forward" : "owner-reply", rep.Value, mailDetail(sent->Text));
  forgetBrowse();
  ok(w, replyOutOf(*sent, true));
}

// Like ownerReportMail, but starting from one received answer, which may belong to no report at
// all (ReportID 0).
void Server::replyMail(ResponseWriter& w, Request& r, const principal& p, bool forward) {
  if (owners == nullptr) return fail(w, http::kStatusServiceUnavailable, kNotWired);
  auto id = deskID(r.PathValue("id"));
  if (!id) return fail(w, http::kStatusBadRequest, "an answer's id");
  wordsIn in;
  if (!readJSON(w, r, in)) return;
  auto found = store->Reply(*id);
  if (!found || !*found) return fail(w, http::kStatusNotFound, "no such answer");
  const store::ReportReply& message = **found;
  deskContext rc(r.done);
  Result<store::ReportReply> sent = Fail("nothing sent");
  if (forward) {
    // Stays empty when the answer has no report or the report cannot be loaded; the forward then
    // goes ahead with the message alone.
    std::optional<store::OwnerReport> rep;
    if (message.ReportID != 0) {
      if (auto got = store->OwnerReportByID(message.ReportID); got && *got) rep = **got;
    }
    sent = owners->Forward(rc.ctx(), rep ? &*rep : nullptr, &message, in.to, in.words(), p.Name);
  } else {
    sent = owners->AnswerReply(rc.ctx(), message, in.to, in.words(), p.Name);
  }
  if (!sent) return fail(w, http::kStatusBadRequest, sent.error().message());
  const timeutil::Time t = now();
  if (!forward) {
    (void)store->SetReplyHandled(message.ID, p.Name, t, true);
    // Answering one message settles its whole thread. The zero check matters because unattached
    // answers all share ReportID 0 and are not one thread.
    if (message.ReportID != 0) (void)store->MarkRepliesHandled(message.ReportID, p.Name, t);
  }
  (void)store->Audit(t, p.Name, forward ? "owner-forward" : "owner-reply", message.From,
                     (forward ? "forward " : "answer ") + std::to_string(message.ID));
  forgetBrowse();
  ok(w, replyOutOf(*sent, true));
}

// The four handlers from here on differ only in their starting point, report or answer, and in the
// forward flag.
void Server::handleOwnerReportReply(ResponseWriter& w, Request& r, const principal& p) {
  ownerReportMail(w, r, p, false);
}
void Server::handleOwnerReportForward(ResponseWriter& w, Request& r, const principal& p) {
  ownerReportMail(w, r, p, true);
}
void Server::handleReplyAnswer(ResponseWriter& w, Request& r, const principal& p) { replyMail(w, r, p, false); }
void Server::handleReplyForward(ResponseWriter& w, Request& r, const principal& p) { replyMail(w, r, p, true); }

// Needs no sender, so it works where the mail routes answer 503. The report itself is not looked
// up: an unknown id marks nothing and returns 0 instead of 404. An audit row is written only when
// something changed, so repeated calls add none.
void Server::handleOwnerReportHandled(ResponseWriter& w, Request& r, const principal& p) {
  auto id = deskID(r.PathValue("id"));
  if (!id) return fail(w, http::kStatusBadRequest, "a report's id");
  const timeutil::Time t = now();
  auto n = store->MarkRepliesHandled(*id, p.Name, t);
  if (!n) return fail(w, http::kStatusInternalServerError, n.error().message());
  if (*n > 0) {
    (void)store->Audit(t, p.Name, "reply-handled", "report " + std::to_string(*id),
                       std::to_string(*n) + " answer(s)");
  }
  forgetBrowse();
  ok(w, handledOut{*n});
}

}  // namespace mw::api
