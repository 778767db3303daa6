// Subnet reports: when an offenders list starts blocking prefixes, each
// affected desk gets one mail naming its subnets, with an account of their
// banned addresses.
#include <algorithm>
#include <map>

#include "agent/config/scalars.h"
#include "base/format.h"
#include "contacts/contacts.h"
#include "log/log.h"
#include "ownerreport/internal.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::ownerreport {
namespace {

// One blocked prefix with the contact found for it and its banned addresses; more counts the
// addresses left out beyond the first 100.
struct item {
  store::ListPart part;
  store::NetworkContact contact;
  std::vector<SubnetBan> bans;
  int64_t more = 0;
};

// Everything that goes into one mail. Keying on the lower-case address puts prefixes whose
// contacts differ only in letter case into the same mail.
struct deskItems {
  std::string address;  // lower case
  std::vector<item> items;
};

}  // namespace

// Folds the sanctions of a prefix into one entry per banned value with a count of its bans, newest
// first, and returns how many entries were cut. A failed read gives an empty list, and the caller
// then skips the prefix.
std::pair<std::vector<SubnetBan>, int64_t> Sender::subnetBans(uint32_t asn,
                                                              const net::Prefix& prefix,
                                                              const timeutil::Time& since,
                                                              const timeutil::Time&) {
  auto found = Store->SanctionsInPrefix(asn, prefix, since, 2000);
  if (!found) return {};
  std::vector<SubnetBan> out;
  std::map<std::string, size_t> at;
  for (store::Sanction& s : found->Sanctions) {
    if (!s.Enforced || s.Rule.starts_with("fleet:")) continue;
    // A repeated value only raises the count of the entry it already has: three bans of one
    // address give one entry with Bans at 3.
    if (auto it = at.find(s.Value); it != at.end()) {
      ++out[it->second].Bans;
      continue;
    }
    // The value is copied into the index before the sanction is moved into the list, since the
    // move may leave it empty.
    at.emplace(s.Value, out.size());
    out.push_back({std::move(s), 1});
  }
  std::stable_sort(out.begin(), out.end(), [](const SubnetBan& a, const SubnetBan& b) {
    return a.Sanction.Start > b.Sanction.Start;
  });
  int64_t more = 0;
  // With 130 addresses the newest 100 stay and more becomes 30.
  if (out.size() > 100) {
    more = static_cast<int64_t>(out.size() - 100);
    out.resize(100);
  }
  // Evidence is loaded for the five newest entries only. This has to follow the sort and the cut,
  // because the results are written back by position.
  std::vector<store::Sanction> head;
  for (size_t i = 0; i < out.size() && i < 5; ++i) head.push_back(out[i].Sanction);
  if (Store->WithEvidence(head)) {
    for (size_t i = 0; i < head.size(); ++i) out[i].Sanction.Evidence = std::move(head[i].Evidence);
  }
  return {std::move(out), more};
}

// Works in two steps: it first resolves a contact for each prefix and groups the prefixes by desk,
// then writes, reserves and sends one mail per desk. A problem with one prefix or desk skips it,
// while one that concerns all mails ends the run.
void Sender::SubnetsBlocked(const config::List& list, const std::vector<store::ListPart>& parts) {
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet || !list.Offenders || parts.empty()) return;
  const config::OwnerReports& block = fleet->Controller.OwnerReports;
  if (!block.On() || !block.SubnetsOn()) return;
  mw::Context ctx = mw::Context().WithTimeout(std::chrono::minutes(5));
  timeutil::Time now = this->now().UTC();
  timeutil::Duration window = 7 * 24 * timeutil::kHour;
  // A span that cannot be parsed, or is zero or negative, leaves the window at seven days.
  if (auto w = agent::config::ParseDuration(list.Offenders->Within);
      w && *w > timeutil::Duration::zero()) {
    window = *w;
  }

  std::vector<deskItems> desks;
  for (const store::ListPart& part : parts) {
    auto ns = Store->NetworkSetting(part.ASN);
    Decision d = Decide(block, ns && *ns ? &**ns : nullptr);
    if (!d.On) {
      logf("subnet report not sent", {{"prefix", part.Prefix}, {"why", d.Why}});
      continue;
    }
    // An early look that saves the contact lookup for prefixes reported in the last 24 hours. It
    // does not settle the matter, since another hook may be at work; the reservation below checks
    // again.
    if (auto r = Store->OwnerReportedSince(part.Prefix, now.Add(-24 * timeutil::kHour)); r && *r) {
      continue;
    }
    auto prefix = net::ParsePrefix(part.Prefix);
    if (!prefix) continue;
    // The lookup uses the first address of the prefix, with the host bits cleared.
    contacts::Answer found =
        Contacts != nullptr ? Contacts->ForAddress(ctx, part.ASN, prefix->Masked().addr(), false)
                            : contacts::Answer{{}, Fail("no abuse contact known")};
    std::string why;
    if (!found.Err) {
      why = found.Err.error().message();
    } else if (found.Contact.Email.empty()) {
      // A placeholder address from a registry is refused, but one entered by hand is used as it
      // is.
      why = "no abuse contact known";
    } else if (found.Contact.Source != "manual" && contacts::Placeholder(found.Contact.Email)) {
      why = Sprintf("the registry publishes no abuse contact for this network (%s)",
                    found.Contact.Email);
    }
    if (!why.empty()) {
      logf("subnet report not sent", {{"prefix", part.Prefix}, {"why", why}});
      continue;
    }
    auto [bans, more] = subnetBans(part.ASN, *prefix, now.Add(-window), now);
    // Without bans there is nothing to account for, so the prefix is left out without a log line.
    if (bans.empty()) continue;
    for (SubnetBan& b : bans) b.Sanction.Agent = machineName(b.Sanction.Agent);
    std::string key = text::ToLower(found.Contact.Email);
    auto it = std::find_if(desks.begin(), desks.end(),
                           [&](const deskItems& d) { return d.address == key; });
    if (it == desks.end()) it = desks.insert(desks.end(), deskItems{key, {}});
    it->items.push_back({part, found.Contact, std::move(bans), more});
  }

  // A limit below 1 means the default of 200, not "no mail at all".
  int64_t daily = block.DailyLimit < 1 ? 200 : block.DailyLimit;
  int lines = linesOf(block);
  timeutil::Time today = dayStart(now);
  xarf::Context xc = Context ? Context(lines, now) : xarf::Context{};
  if (!identityComplete(xc.Who)) {
    logf("subnet report not sent",
         {{"list", list.Name},
          {"why", "the reporter identity is incomplete (Settings → Abuse reports)"}});
    return;
  }
  std::string daily_words = Sprintf("daily limit reached (%d)", daily);

  for (deskItems& desk : desks) {
    // Asked again for each desk, as the mails sent in this loop use up the same limit. Once it is
    // reached no other desk can be served, hence the return.
    auto sent = Store->OwnerReportsSent(0, today);
    if ((sent ? *sent : 0) >= daily) {
      logf("subnet report not sent", {{"list", list.Name}, {"why", daily_words}});
      return;
    }
    const std::string address = desk.items.front().contact.Email;
    auto failing = Store->DeskIsFailing(address, now);
    // A failed read counts as a refusal: the desk gets no mail unless the store confirms that it
    // is taking it.
    if (!failing || failing->Failing) {
      std::string why =
          failing ? "the desk is not taking our mail"
                  : "cannot tell whether the desk takes our mail: " + failing.error().message();
      logf("subnet report not sent", {{"list", list.Name}, {"to", address}, {"why", why}});
      continue;
    }
    auto unsub = Store->DeskUnsubscribed(address);
    // The same holds here: an error is treated like an unsubscribed desk, only with a different
    // reason in the log.
    if (!unsub || *unsub) {
      std::string why =
          unsub ? Sprintf("the desk asked on %s to receive no more reports",
                          (*unsub)->UTC().Format("2006-01-02"))
                : "cannot tell whether the desk unsubscribed: " + unsub.error().message();
      logf("subnet report not sent", {{"list", list.Name}, {"to", address}, {"why", why}});
      continue;
    }
    auto settings = mailSettings(*this, address, xc.Who, block);
    if (!settings) {
      logf("subnet report not sent", {{"list", list.Name}, {"why", settings.error().message()}});
      return;
    }

    // Rendered again when an overlapping hook took some of the subnets
    // meanwhile: each subnet is mailed once.
    while (!desk.items.empty()) {
      std::vector<std::string> accounts, prefixes;
      for (const item& it : desk.items) {
        accounts.push_back(subnetAccount(it.part, it.bans, it.more, lines, now));
        prefixes.push_back(it.part.Prefix);
      }
      const item& first = desk.items.front();
      Values v;
      v["count"] = std::to_string(desk.items.size());
      v["prefixes"] = text::Join(prefixes, ", ");
      v["asn"] = std::to_string(first.part.ASN);
      v["as_name"] = first.part.ASName;
      v["date"] = now.Format("2006-01-02 15:04:05");
      v["date_rfc"] = rfc1123(now);
      v["window"] = spanWords(window);
      v["what"] = desk.items.size() == 1
                      ? first.part.Prefix
                      : Sprintf("%d subnets of AS%d", desk.items.size(), first.part.ASN);
      v["org"] = xc.Who.Org;
      v["domain"] = xc.Who.Domain;
      v["contact"] = xc.Who.Contact;
      v["subnets"] = text::Join(accounts, "\n\n");
      if (std::string ack = acknowledgement(first.contact.Source); !ack.empty()) {
        v["acknowledgement"] = ack;
      }
      // A new id for every rendering, so a mail written again for fewer subnets does not share one
      // with the draft that was dropped.
      std::string report_id = xarf::NewUUID();
      std::string subject = Subject(
          text::TrimSpace(block.SubnetSubject).empty() ? DefaultSubnetSubject : block.SubnetSubject,
          v, report_id);
      std::string body =
          Render(text::TrimSpace(block.SubnetTemplate).empty() ? DefaultSubnetTemplate
                                                               : block.SubnetTemplate,
                 v);
      std::string message_id = mail::messageID(settings->From, now);
      mail::Headers headers{{"X-Moatwarden", "subnet-report"},
                            {"Reply-To", settings->From},
                            {"X-Moatwarden-Report", report_id},
                            {"Message-ID", message_id}};
      // Done before Compose, so that the mail and the body stored in the rows are the same text.
      body = unsubscribable(headers, std::move(body), address);
      std::string message = mail::Compose(*settings, subject, body, headers, {}, now);

      // One row per subnet, all with the same message and report id, so a single mail can be
      // traced from each prefix it named.
      std::vector<store::OwnerReport> rows;
      for (const item& it : desk.items) {
        rows.push_back({.ASN = it.part.ASN,
                        .Value = it.part.Prefix,
                        .Rule = "offenders",
                        .Recipient = address,
                        .Format = "text",
                        .SentAt = now,
                        .MessageID = message_id,
                        .ReportID = report_id,
                        .Kind = "subnet",
                        .Subject = subject,
                        .Body = body});
      }
      // The rows are reserved before the mail leaves, which lets overlapping sends see them and
      // keeps the limit. If the process stops before they are settled, Run settles them at its
      // next start.
      auto reserved = Store->ReserveOwnerReports(
          rows, {.OnceADay = true, .Daily = daily, .DayStart = today, .Now = now});
      if (!reserved) {
        logf("subnet report failed",
             {{"list", list.Name}, {"to", address}, {"err", reserved.error().message()}});
        break;
      }
      if (reserved->Refused == store::ReportRefusal::kDailyLimit) {
        logf("subnet report not sent", {{"list", list.Name}, {"why", daily_words}});
        return;
      }
      if (reserved->Refused == store::ReportRefusal::kReportedToday) {
        // If the mail names A and B and another hook has reserved A, A is dropped and the mail is
        // written again for B alone. If both are taken the list is empty and nothing is sent.
        std::erase_if(desk.items, [&](const item& it) {
          return std::find(reserved->Values.begin(), reserved->Values.end(), it.part.Prefix) !=
                 reserved->Values.end();
        });
        continue;
      }
      // The reservation has filled in the row ids, which settling needs.
      std::vector<uint64_t> ids;
      for (const auto& r : rows) ids.push_back(r.ID);
      // A failed delivery is recorded with its error and not tried again here; the loop goes on to
      // the next desk.
      if (auto d = deliver(*settings, message); !d) {
        (void)Store->SettleOwnerReports(ids, false, d.error().message());
        logf("subnet report failed",
             {{"list", list.Name}, {"to", address}, {"err", d.error().message()}});
        break;
      }
      (void)Store->SettleOwnerReports(ids, true, list.Name);
      (void)Store->MarkPartsReported(list.Name, prefixes, now);
      // The mail has gone out and its rows are settled by now, so failing to keep a copy is only
      // logged.
      if (Keep) {
        if (auto k = Keep(ctx, message); !k && Log) {
          Log->Warn("subnet report: copy not kept in the mailbox", {{"err", k.error().message()}});
        }
      }
      logf("subnet report sent", {{"list", list.Name},
                                  {"subnets", text::Join(prefixes, ",")},
                                  {"asn", first.part.ASN},
                                  {"to", address}});
      break;
    }
  }
}

}  // namespace mw::ownerreport
