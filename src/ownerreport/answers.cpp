// The operator's answers and forwards: one mail from the owner-report
// account, threaded into the report's conversation, quoting what it
// answers, with a sanitised HTML part when the operator wrote HTML; a copy
// goes to the sent folder and the mail is kept as one of ours in the thread.
#include "base/format.h"
#include "log/log.h"
#include "ownerreport/html.h"
#include "ownerreport/internal.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"
#include "text/html.h"
#include "text/text.h"

namespace mw::ownerreport {
namespace {

// Builds the operator's answers and forwards and hands them all to one sending step. Answer takes
// subject, reply headers and quote from Threading, while AnswerReply takes them from the single
// reply when no report can be loaded for it; both then meet in answer, which joins words and
// quote. Forward builds its own body from ForwardOf. Both paths end in send1, which checks the
// recipient and the mail settings, composes, delivers, keeps a copy and stores the row, in that
// order, so a failed delivery leaves neither copy nor row.
std::string reSubject(std::string_view s) {
  // The test ignores letter case: "RE: your report" comes back unchanged, "Ticket 123" becomes
  // "Re: Ticket 123".
  if (text::ToLower(s.substr(0, std::min<size_t>(3, s.size()))) == "re:") return std::string(s);
  return "Re: " + std::string(s);
}

bool startsFold(std::string_view s, std::string_view head) {
  return s.size() >= head.size() && text::EqualFold(s.substr(0, head.size()), head);
}

}  // namespace

bool WellFormedMessageID(std::string_view id) {
  // Five characters is the shortest possible id: one on each side of the @, inside angle brackets.
  if (id.size() < 5 || id.size() > 250 || id.front() != '<' || id.back() != '>') return false;
  std::string_view inner = id.substr(1, id.size() - 2);
  size_t at = inner.find('@');
  // Exactly one @ with something on both sides; the second search starts just past the first hit.
  if (at == std::string_view::npos || at == 0 || at + 1 == inner.size() ||
      inner.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  for (char ch : inner) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test for control
    // characters and space; the cast keeps them at 128 to 255.
    unsigned char c = static_cast<unsigned char>(ch);
    // With spaces and line breaks refused, an accepted id can neither end its header line nor
    // split in two inside References.
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>') return false;
  }
  return true;
}

// HTML wins over Text when Sanitize leaves something, and the plain text is then rendered from the
// sanitised HTML, so both parts say the same. An empty second value means a plain-text mail.
std::pair<std::string, std::string> Settle(const Words& w) {
  std::string html = Sanitize(w.HTML);
  if (!html.empty()) return {PlainOf(html), html};
  return {std::string(text::TrimSpace(w.Text)), ""};
}

std::string Sender::from() const {
  // Only From is read here, so the settings are asked for with no recipient. The fleet's contact
  // is the fallback, as in send1, so quotes name the same sender as the mail.
  mail::Settings s = SMTP ? SMTP({}) : mail::Settings{};
  if (!s.From.empty()) return s.From;
  auto fleet = Fleet ? Fleet() : nullptr;
  return fleet ? fleet->Controller.ReporterIdentity().Contact : "";
}

std::pair<std::string, std::string> Sender::quoted(const std::optional<Forwarded>& m) const {
  if (!m || text::TrimSpace(m->Text).empty()) return {"", ""};
  std::string head =
      "On " + m->At.UTC().Format("Mon, 2 Jan 2006 at 15:04") + " UTC, " + m->From + " wrote:";
  // CRLF is folded first, or each quoted line would keep a stray carriage return before its
  // newline.
  std::string body(text::TrimSpace(text::ReplaceAll(m->Text, "\r\n", "\n")));
  std::string q;
  for (auto line : text::Split(body, "\n")) {
    // A line that is already quoted gets a bare ">", so "> a" becomes ">> a" while "a" becomes ">
    // a".
    q += line.starts_with(">") ? ">" : "> ";
    q.append(line).append("\n");
  }
  while (!q.empty() && q.back() == '\n') q.pop_back();
  // The separators in front belong to the quote, so the caller can append it blindly and an empty
  // pair adds nothing.
  return {"\n\n" + head + "\n" + q,
          "\n<p>" + text::EscapeHTML(head) + "</p>\n<blockquote>" + TextHTML(body) + "</blockquote>"};
}

Result<Forwarded> Sender::ForwardOf(const mw::Context& ctx, const store::OwnerReport* report,
                                    const store::ReportReply* reply) {
  // A reply takes precedence when both pointers are set; with neither the call fails.
  if (reply != nullptr) {
    Forwarded f{reply->From, "", reply->Subject, reply->Text, reply->ReceivedAt};
    if (reply->Kind == "ours") {
      size_t cut = reply->Text.find("\n\n");
      if (cut != std::string::npos && reply->Text.starts_with("To: ")) {
        f.To = reply->Text.substr(4, cut - 4);
        f.Text = reply->Text.substr(cut + 2);
      }
    } else {
      f.To = from();
    }
    return f;
  }
  if (report != nullptr) {
    auto t = Text(ctx, *report);
    if (!t) return Fail(t.error());
    return Forwarded{from(), report->Recipient, t->first, t->second, report->SentAt};
  }
  return Fail("nothing to forward");
}

Thread Sender::Threading(const mw::Context& ctx, const store::OwnerReport& r) {
  std::string subject, body;
  if (auto t = Text(ctx, r)) {
    subject = t->first;
    body = t->second;
  } else {
    // The thread survives a report whose text can't be produced: it gets this subject, and the
    // empty body makes quoted() leave the quote out.
    subject = "Abuse report about " + xarf::BareValue(r.Value);
  }
  Thread th;
  th.Subject = "Re: " + subject;
  th.InReplyTo = r.MessageID;
  th.Quoted = Forwarded{from(), r.Recipient, subject, body, r.SentAt};
  if (!r.MessageID.empty()) th.References.push_back(r.MessageID);
  auto replies = Store->RepliesOfReport(r.ID);
  // When the replies can't be read, the answer still threads onto the report itself.
  if (!replies) return th;
  for (const store::ReportReply& rep : *replies) {
    // A desk's Message-ID goes into our headers only in the form ids have.
    if (rep.MessageID.empty() || !WellFormedMessageID(rep.MessageID)) continue;
    // A bounce adds no reference and never supplies the quote or subject.
    if (rep.Kind == "bounce") continue;
    th.References.push_back(rep.MessageID);
    // Each later id overwrites the last, so In-Reply-To ends at the final accepted reply while
    // References keeps them all in the store's order.
    th.InReplyTo = rep.MessageID;
    // Our own mails lengthen the chain, but the quote and subject stay with the desk's last word,
    // or with the report if there is none.
    if (rep.Kind == "ours") continue;
    if (auto f = ForwardOf(ctx, nullptr, &rep)) th.Quoted = *f;
    if (!rep.Subject.empty()) th.Subject = reSubject(rep.Subject);
  }
  return th;
}

Result<store::ReportReply> Sender::Answer(const mw::Context& ctx, const store::OwnerReport& r,
                                          std::string_view to, const Words& w,
                                          std::string_view by) {
  std::string recipient = text::ToLower(text::TrimSpace(to));
  if (recipient.empty()) recipient = r.Recipient;
  Thread th = Threading(ctx, r);
  // Only the ties to report and network are set here; send1 fills in the rest once the mail is
  // out.
  store::ReportReply rec{.ReportID = r.ID, .ASN = r.ASN, .Value = r.Value};
  return answer(ctx, recipient, th.Subject, w, th.InReplyTo, th.References, th.Quoted, by, rec,
                r.ReportID);
}

Result<store::ReportReply> Sender::AnswerReply(const mw::Context& ctx,
                                               const store::ReportReply& rep, std::string_view to,
                                               const Words& w, std::string_view by) {
  // A tied reply is answered within its report's whole thread, so the quote may come from a later
  // reply than this one. If the report can't be loaded, the reply is handled as a loose one below.
  if (rep.ReportID != 0) {
    if (auto r = Store->OwnerReportByID(rep.ReportID); r && *r) {
      return Answer(ctx, **r, to, w, by);
    }
  }
  std::string recipient = text::ToLower(text::TrimSpace(to));
  if (recipient.empty()) recipient = rep.From;
  std::string subject = reSubject(rep.Subject.empty() ? "Your mail" : rep.Subject);
  // An ill-formed id leaves this and the references empty, and answer then sets neither header.
  std::string in_reply_to = WellFormedMessageID(rep.MessageID) ? rep.MessageID : "";
  std::vector<std::string> refs;
  if (!in_reply_to.empty()) refs.push_back(in_reply_to);
  std::optional<Forwarded> q;
  if (auto f = ForwardOf(ctx, nullptr, &rep)) q = *f;
  store::ReportReply rec{.ASN = rep.ASN, .Value = rep.Value};
  return answer(ctx, recipient, subject, w, in_reply_to, refs, q, by, rec, "");
}

Result<store::ReportReply> Sender::answer(const mw::Context& ctx, const std::string& to,
                                          std::string subject, const Words& w,
                                          const std::string& in_reply_to,
                                          const std::vector<std::string>& refs,
                                          const std::optional<Forwarded>& q, std::string_view by,
                                          store::ReportReply rec, const std::string& report_uuid) {
  auto [plain, html] = Settle(w);
  // Checked before the quote is joined on, so a quote alone is never sent as an answer.
  if (plain.empty()) return Fail("nothing to say");
  if (std::string_view own = text::TrimSpace(w.Subject); !own.empty()) subject = std::string(own);
  auto [quote_text, quote_html] = quoted(q);
  std::string body = plain + quote_text;
  // Stays empty for a plain answer, which makes send1 compose a single text part.
  std::string body_html = html.empty() ? "" : html + quote_html;
  mail::Headers h{{"X-Moatwarden", "owner-reply"}};
  if (!in_reply_to.empty()) h["In-Reply-To"] = in_reply_to;
  if (!refs.empty()) h["References"] = text::Join(refs, " ");
  return send1(ctx, to, subject, body, body_html, std::move(h), by, std::move(rec), report_uuid);
}

Result<store::ReportReply> Sender::Forward(const mw::Context& ctx, const store::OwnerReport* report,
                                           const store::ReportReply* reply, std::string_view to,
                                           const Words& w, std::string_view by) {
  std::string recipient = text::ToLower(text::TrimSpace(to));
  auto m = ForwardOf(ctx, report, reply);
  if (!m) return Fail(m.error());
  std::string subject(text::TrimSpace(w.Subject));
  if (subject.empty()) {
    subject = m->Subject.empty() ? "Abuse report" : m->Subject;
    // "FW: abuse" is kept, "Re: x" becomes "Fwd: Re: x".
    if (!startsFold(subject, "fwd:") && !startsFold(subject, "fw:")) subject = "Fwd: " + subject;
  }
  auto [plain, html] = Settle(w);
  std::string block = "---------- Forwarded message ----------\nFrom: " + m->From +
                      "\nDate: " + m->At.UTC().Format("Mon, 02 Jan 2006 15:04:05 -0700") +
                      "\nSubject: " + m->Subject + "\nTo: " + m->To + "\n\n";
  std::string forwarded = block + std::string(text::TrimSpace(m->Text));
  // Unlike an answer, a forward may carry no words; trimming then removes the blank lines left in
  // front of the block.
  std::string body(text::TrimSpace(plain + "\n\n" + forwarded));
  std::string body_html = html.empty() ? "" : html + "\n<hr>\n" + TextHTML(forwarded);
  store::ReportReply rec;
  std::string report_uuid;
  // If both are given, the message comes from the reply but the row's ties from the report. A
  // reply forwarded alone passes on ASN and Value without a ReportID.
  if (report != nullptr) {
    rec.ReportID = report->ID;
    rec.ASN = report->ASN;
    rec.Value = report->Value;
    report_uuid = report->ReportID;
  } else if (reply != nullptr) {
    rec.ASN = reply->ASN;
    rec.Value = reply->Value;
  }
  return send1(ctx, recipient, subject, body, body_html, {{"X-Moatwarden", "owner-forward"}}, by,
               std::move(rec), report_uuid);
}

Result<store::ReportReply> Sender::send1(const mw::Context& ctx, const std::string& to,
                                         const std::string& subject, const std::string& body,
                                         const std::string& html, mail::Headers headers,
                                         std::string_view by, store::ReportReply rec,
                                         const std::string& report_uuid) {
  // One instant serves the Message-ID, the composed mail and the stored row.
  timeutil::Time now = this->now().UTC();
  if (!mail::PlainAddress(to)) return Fail("the recipient is not an address");
  mail::Settings s = SMTP ? SMTP({to}) : mail::Settings{};
  if (s.From.empty()) {
    if (auto fleet = Fleet ? Fleet() : nullptr)
      s.From = fleet->Controller.ReporterIdentity().Contact;
  }
  if (s.Host.empty() || s.From.empty() || s.To.empty()) {
    return Fail("mail is not set up (Settings → General → Mail)");
  }
  std::string message_id = mail::messageID(s.From, now);
  // Set after the caller's headers so that it replaces any of the same name. The row stores the
  // same id, which lets a later Threading refer to this mail.
  headers["Message-ID"] = message_id;
  headers["Reply-To"] = s.From;
  if (!report_uuid.empty()) headers["X-Moatwarden-Report"] = report_uuid;
  std::string message =
      html.empty()
          ? mail::Compose(s, subject, body + "\n", headers, {}, now)
          : mail::ComposeAlternative(s, subject, body + "\n",
                                     "<html><body>\n" + html + "\n</body></html>\n", headers, now);
  if (auto d = deliver(s, message); !d) return Fail(d.error());
  if (Keep) {
    // The mail has already gone out, so a failed copy is only logged.
    if (auto k = Keep(ctx, message); !k && Log) {
      Log->Warn("owner reply: copy not kept in the mailbox", {{"err", k.error().message()}});
    }
  }
  rec.ReceivedAt = now;
  rec.MessageID = message_id;
  rec.From = s.From;
  rec.Subject = subject;
  rec.Kind = "ours";
  rec.Pattern = std::string(by);
  // ForwardOf takes this "To: " head apart again, so the two must change together.
  rec.Text = "To: " + to + "\n\n" + body;
  rec.Auto = true;
  auto added = Store->AddReply(rec);
  // Logged before the store's result is looked at, so the log shows the send even when the row
  // could not be added.
  if (Log) Log->Info("owner reply sent", {{"report", rec.ReportID}, {"to", to}, {"by", by}});
  if (!added) return Fail(added.error());
  rec.ID = added->ID;
  return rec;
}

}  // namespace mw::ownerreport
