// Sending one owner report: the limits, the desk, the refusals, the texts,
// the X-ARF attachment, and the row reserved before the mail goes out.
#include "base/format.h"
#include "contacts/contacts.h"
#include "log/log.h"
#include "ownerreport/internal.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::ownerreport {

// The conversion comes first because the date can differ: 01:30 on the 8th at +02:00 is 23:30 UTC
// on the 7th, so the result is midnight of the 7th.
timeutil::Time dayStart(const timeutil::Time& now) {
  timeutil::Time t = now.UTC();
  return timeutil::Time::Date(t.Year(), static_cast<int>(t.Month()), t.Day(), 0, 0, 0, 0);
}

// Gives the same words as the early checks in send, so the caller can't tell which of the two
// refused. An accepted reservation gives an empty string.
std::string refusal(const store::OwnerReservation& r, int64_t daily, int64_t per_network,
                    std::string_view recipient) {
  switch (r.Refused) {
    case store::ReportRefusal::kReportedToday:
      return "already reported within a day";
    case store::ReportRefusal::kDailyLimit:
      return Sprintf("daily limit reached (%d)", daily);
    case store::ReportRefusal::kNetworkLimit:
      return Sprintf("this network's daily limit reached (%d)", per_network);
    case store::ReportRefusal::kAlreadySentTo:
      return Sprintf("already sent to %s", recipient);
    case store::ReportRefusal::kNone:
      break;
  }
  return "";
}

Result<mail::Settings> mailSettings(const Sender& s, const std::string& desk,
                                    const config::Identity& who,
                                    const config::OwnerReports& block) {
  // Without an SMTP hook the settings stay empty and the host check below reports that mail is not
  // set up.
  mail::Settings m = s.SMTP ? s.SMTP({desk}) : mail::Settings{};
  if (m.From.empty()) m.From = who.Contact;
  if (m.Host.empty() || m.From.empty() || m.To.empty()) {
    return Fail("mail is not set up (Settings → General → Mail)");
  }
  std::string copy(text::TrimSpace(block.CopyTo));
  // The comparison ignores case, so a copy address equal to the desk doesn't bring it the mail
  // twice. Without a usable copy address the account's own Bcc stands.
  if (!copy.empty() && !text::EqualFold(copy, desk)) m.Bcc = {copy};
  return m;
}

// A single address may be stored with a full-length suffix, which is cut first. A /24 keeps its
// suffix, fails as an address and gives its first address with the host bits cleared. Text that is
// neither gives a default Addr.
net::Addr lookupAddress(std::string_view value) {
  std::string_view bare = value;
  if (bare.ends_with("/32")) {
    bare.remove_suffix(3);
  } else if (bare.ends_with("/128")) {
    bare.remove_suffix(4);
  }
  if (auto a = net::ParseAddr(bare)) return *a;
  if (auto p = net::ParsePrefix(value)) return p->Masked().addr();
  return net::Addr();
}

Status deskRefusal(store::Store& st, const std::string& desk, const timeutil::Time& now) {
  // A record that cannot be read says "not now", never "go ahead".
  auto unsub = st.DeskUnsubscribed(desk);
  if (!unsub) {
    return Fail(Sprintf("cannot tell whether %s unsubscribed: %s", desk, unsub.error().message()));
  }
  // Two layers: the outer one says the read worked, the inner one holds a date only if the desk
  // unsubscribed.
  if (*unsub) {
    return Fail(Sprintf("%s asked on %s to receive no more reports", desk,
                        (*unsub)->UTC().Format("2006-01-02")));
  }
  auto failing = st.DeskIsFailing(desk, now);
  if (!failing) {
    return Fail(
        Sprintf("cannot tell whether %s takes our mail: %s", desk, failing.error().message()));
  }
  if (failing->Failing) {
    const store::DeskFailing& d = failing->Desk;
    return Fail(Sprintf("%s is not taking our mail (%d delayed since %s: %s)", desk, d.Count,
                        d.Since.UTC().Format("2006-01-02"), d.Reason));
  }
  return {};
}

bool identityComplete(const config::Identity& who) {
  return !who.Org.empty() && !who.Contact.empty() && !who.Domain.empty();
}

// Runs cheap refusals, desk lookup, composing, reservation, delivery and settling, in that order.
// A failure before the reservation leaves no row. With force the limits and desk refusals are
// skipped; with retry the once-a-day rule gives way to "not twice to one desk", which holds under
// force too.
Result<store::OwnerReport> Sender::send(const mw::Context& ctx, const config::OwnerReports& block,
                                        store::Sanction s, std::string_view by, bool force,
                                        bool retry) {
  // One reading of the clock serves the limits, the row, the Message-ID and the mail, so they
  // can't fall on different days.
  timeutil::Time now = this->now().UTC();
  // Limits below 1 mean the defaults of 200 and 20, not "no limit" and not "none allowed".
  int64_t daily = block.DailyLimit < 1 ? 200 : block.DailyLimit;
  int64_t per_network = block.PerNetwork < 1 ? 20 : block.PerNetwork;
  int lines = linesOf(block);
  timeutil::Time day = dayStart(now);

  // Filled now because s is moved into prepare further down and must not be read after that.
  store::OwnerReport rec{.SanctionID = s.ID,
                         .ASN = s.ASN,
                         .Value = s.Value,
                         .Agent = s.Agent,
                         .Rule = s.Rule,
                         .Format = block.FormatOr(),
                         .SentAt = now,
                         .By = std::string(by)};
  // The network's own format wins when set; if its setting can't be read, the general format
  // stays.
  if (auto ns = Store->NetworkSetting(s.ASN); ns && *ns && !(*ns)->Format.empty()) {
    rec.Format = (*ns)->Format;
  }
  // Early refusals spare a lookup; the reservation below decides.
  if (!force) {
    // A retry follows an earlier report of the same value, which this check would otherwise find
    // and refuse.
    if (!retry) {
      auto r = Store->OwnerReportedSince(s.Value, now.Add(-24 * timeutil::kHour));
      if (r && *r) return Fail("already reported within a day");
    }
    // Network 0 stands for all networks together. With a limit of 200, the 200th report passes at
    // a count of 199 and the next is refused. A failed read counts as 0 here and is left to the
    // reservation.
    auto all = Store->OwnerReportsSent(0, day);
    if ((all ? *all : 0) >= daily) return Fail(Sprintf("daily limit reached (%d)", daily));
    auto mine = Store->OwnerReportsSent(s.ASN, day);
    if ((mine ? *mine : 0) >= per_network) {
      return Fail(Sprintf("this network's daily limit reached (%d)", per_network));
    }
  }

  net::Addr addr = lookupAddress(s.Value);
  contacts::Answer found = Contacts != nullptr
                               ? Contacts->ForAddress(ctx, s.ASN, addr, false)
                               : contacts::Answer{{}, Fail("no abuse contact known")};
  const store::NetworkContact& contact = found.Contact;
  // Err is a status that tests true on success, so this branch handles a lookup that worked but
  // gave a placeholder address. A contact set by hand is exempt and used as it stands.
  if (found.Err && !contact.Email.empty() && contact.Source != "manual" &&
      contacts::Placeholder(contact.Email)) {
    return Fail(
        Sprintf("the registry publishes no abuse contact for this network (%s)", contact.Email));
  }
  if (!found.Err) return Fail(found.Err.error());
  if (contact.Email.empty()) return Fail("no abuse contact known");
  const std::string desk = contact.Email;
  rec.Recipient = desk;

  if (!force) {
    if (Status st = deskRefusal(*Store, desk, now); !st) return Fail(st.error());
  }
  if (retry) {
    // Looks for this value at this desk before the texts are built; a failed read passes, as the
    // reservation checks the same again.
    if (auto r = Store->OwnerReportedTo(s.Value, desk); r && *r) {
      return Fail(Sprintf("already sent to %s", desk));
    }
  }

  prepared p = prepare(std::move(s), lines, now);
  // Checked only here because the identity comes with the context that prepare builds.
  if (!identityComplete(p.xc.Who)) {
    return Fail("the reporter identity is incomplete (Settings → Abuse reports)");
  }
  // Anything except "text" counts as X-ARF, including a value stored for the network that is
  // neither known name.
  bool as_xarf = rec.Format != "text";
  Values v = Vars(p.xc.Who, p.s, p.doc ? &*p.doc : nullptr, contact, lines, as_xarf,
                  block.RuleTexts, History(p.s), AbuseScore(p.s));
  // Has to be set before the subject and body are rendered, or a template using it would find no
  // value.
  v["date_rfc"] = rfc1123(now);
  std::string report_id = p.doc ? xarf::Text(*p.doc, "report_id") : "";
  std::string subject = Subject(block.SubjectOr(), v, report_id);
  // A template of white space only counts as blank and gets the built-in text.
  std::string body =
      Render(text::TrimSpace(block.Template).empty() ? DefaultTemplate : block.Template, v);

  auto settings = mailSettings(*this, desk, p.xc.Who, block);
  if (!settings) return Fail(settings.error());
  // Made here instead of during composing, so that the header and the stored row carry the same
  // id.
  std::string message_id = mail::messageID(settings->From, now);
  mail::Headers headers{{"X-ARF", "PLAIN"},
                        {"X-XARF", "PLAIN"},
                        {"X-Moatwarden", "owner-report"},
                        {"Reply-To", settings->From},
                        {"Message-ID", message_id}};
  // Takes the headers by reference and returns the body, so it must run before the message is
  // composed.
  body = unsubscribable(headers, std::move(body), desk);
  if (!report_id.empty()) headers["X-Moatwarden-Report"] = report_id;
  // Both ids go in before rec is copied into rows; set later, they would be missing from the
  // stored row.
  rec.MessageID = message_id;
  rec.ReportID = report_id;
  std::vector<mail::Attachment> attachments;
  if (as_xarf && p.doc)
    attachments.push_back({"xarf.json", "application/json", xarf::Encode(*p.doc)});
  // Composing comes before the reservation, so that only the delivery stands between a reserved
  // row and its outcome.
  std::string message = mail::Compose(*settings, subject, body, headers, attachments, now);

  std::vector<store::OwnerReport> rows{rec};
  // Force passes 0 for both limits to lift them. A retry that is not forced still counts against
  // both.
  store::OwnerReportChecks checks{.OnceADay = !force && !retry,
                                  .Daily = force ? 0 : daily,
                                  .PerNetwork = force ? 0 : per_network,
                                  .NotTwiceTo = retry,
                                  .DayStart = day,
                                  .Now = now};
  // This decides, since another path may have reported the value or used the last place after the
  // early checks. The row exists before the mail leaves, so a stop in between leaves a trace that
  // Run settles at the next start instead of a second mail.
  auto reserved = Store->ReserveOwnerReports(rows, checks);
  if (!reserved) return Fail(Error::Wrap("store: " + reserved.error().message(), reserved.error()));
  if (reserved->Refused != store::ReportRefusal::kNone) {
    return Fail(refusal(*reserved, daily, per_network, desk));
  }
  // The store writes the new ID into rows, not into rec, and settling needs it.
  rec.ID = rows.front().ID;

  // The row stays with the error as its reason, and the caller gets the same error.
  if (auto d = deliver(*settings, message); !d) {
    (void)Store->SettleOwnerReports({rec.ID}, false, d.error().message());
    return Fail(d.error());
  }
  // The mail is already out, so a failed write is logged only; returning an error would tell the
  // caller that nothing was sent.
  if (auto st = Store->SettleOwnerReports({rec.ID}, true, ""); !st && Log) {
    Log->Warn("owner report: delivery not recorded", {{"err", st.error().message()}});
  }
  rec.Outcome = "sent";
  // The mailbox copy is the exact message delivered. Failing to file it does not undo the send, so
  // that too is only a warning.
  if (Keep) {
    if (auto k = Keep(ctx, message); !k && Log) {
      Log->Warn("owner report: copy not kept in the mailbox", {{"err", k.error().message()}});
    }
  }
  if (Log) {
    Log->Info("owner report sent", {{"value", rec.Value},
                                    {"asn", rec.ASN},
                                    {"to", desk},
                                    {"format", rec.Format},
                                    {"by", rec.By}});
  }
  return rec;
}

}  // namespace mw::ownerreport
