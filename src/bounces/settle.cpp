// Bounces settled against the store (the report marked, the desk moved on
// or its bounce recorded, the report sent again once), delay notices
// counted per desk, and desk replies tied to their reports and recorded.
#include "base/format.h"
#include "bounces/poller.h"
#include "log/log.h"
#include "net/addr.h"
#include "replies/replies.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::bounces {
namespace {

using namespace std::chrono_literals;
constexpr timeutil::Duration kDay = 24h;

std::string bare(std::string_view value) {
  return std::string(value.substr(0, value.find('/')));
}

// A failed lookup and a missing row both come out as nothing, so the callers go on to their next
// key after a store error too.
template <class T>
std::optional<T> found(Result<std::optional<T>> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The limit counts bytes, not characters.
std::string cut300(std::string s) {
  if (s.size() <= 300) return s;
  return std::string(text::CutBytes(s, 300));
}

}  // namespace

bool Poller::isSelf(const Mailbox& m, std::string_view address) const {
  for (const std::string& s : m.Self) {
    std::string_view t = text::TrimSpace(s);
    // An empty entry is skipped before the comparison, since it would otherwise match an empty
    // address.
    if (!t.empty() && text::EqualFold(t, address)) return true;
  }
  return false;
}

// Gives back the report whenever one was found, also when the desk was neither switched nor newly
// recorded; nothing means that the bounce could not be tied.
std::optional<store::OwnerReport> Poller::settle(const Context& ctx, const Mailbox& m,
                                                 const Bounce& b) {
  timeutil::Time t = now().UTC();
  std::optional<store::OwnerReport> r;
  // The surest key comes first, and a weaker one is tried only while nothing is found. The
  // recipient comes last: it gives merely the latest report to that address within 14 days, and
  // one of our own addresses says nothing about a desk.
  if (!b.Report.empty()) r = found(Store->OwnerReportByReportID(b.Report));
  if (!r && !b.MessageID.empty()) r = found(Store->OwnerReportByMessageID(b.MessageID));
  if (!r && !b.Tag.empty()) r = found(Store->OwnerReportByTag(b.Tag));
  if (!r && !b.Recipient.empty() && !isSelf(m, b.Recipient)) {
    r = found(Store->LatestOwnerReportTo(b.Recipient, t.Add(-14 * kDay)));
  }
  if (!r) return std::nullopt;
  std::string said = cut300(std::string(text::TrimSpace(b.Status + " " + b.Reason)));
  (void)Store->MarkOwnerReportBounced(r->ID, said);
  // A notice may name no recipient, or one of our own addresses; the desk is then the address the
  // report went to.
  std::string bounced = b.Recipient.empty() || isSelf(m, b.Recipient) ? r->Recipient : b.Recipient;
  // A value that does not parse skips both block lookups, and the network's contact decides.
  auto addr = net::ParseAddr(bare(r->Value));
  // The desk the sender wrote to: a range the operator set holds the
  // address before the looked-up cell does.
  std::optional<store::BlockContact> block;
  if (addr) block = found(Store->ManualBlockContactOf(*addr));
  if (addr && !block) block = found(Store->BlockContactOf(*addr));
  auto network = found(Store->NetworkContact(r->ASN));
  std::string current;
  bool bouncing = false;
  std::vector<std::string> tried;
  // The address, its state and the tried list come from the same contact. The block's goes first,
  // and the network's counts only when there is no block.
  if (block) {
    current = block->Email;
    bouncing = block->Bouncing(t);
    tried = block->Tried;
  } else if (network) {
    current = network->Email;
    bouncing = network->Bouncing(t);
    tried = network->Tried;
  }
  // A late bounce of an address already replaced. If old@ bounced and new@ took over, another
  // notice for old@ must not switch new@ away; the report just goes out again.
  if (!current.empty() && !text::EqualFold(current, bounced) && !bouncing) {
    resend(ctx, *r, current);  // the desk has moved on already
    return r;
  }
  // The desk's bounce is already on record, so the report's own mark above is enough.
  if (bouncing) return r;
  std::string blockName = block ? block->Prefix() : "";
  if (std::string next = alternate(ctx, *r, bounced, tried, m); !next.empty()) {
    Status first;
    if (block) {
      // With a block, its switch alone decides whether the report goes out again; the network's
      // result is dropped.
      first = Store->SwitchBlockContact(block->Block, bounced, next, "rdap", t);
      (void)Store->SwitchNetworkContact(r->ASN, bounced, next, "rdap", t);
    } else {
      first = Store->SwitchNetworkContact(r->ASN, bounced, next, "rdap", t);
    }
    // The report is sent again only once the switch is stored. A failed switch falls through and
    // is recorded as a bounce, like a desk with no other address.
    if (first) {
      if (Log) {
        Log->Warn("bounces: a desk bounces, the next address takes over",
                  {{"asn", r->ASN}, {"block", blockName}, {"bounced", bounced}, {"now", next},
                   {"said", said}});
      }
      resend(ctx, *r, next);
      return r;
    }
  }
  if (block) (void)Store->SetBlockBounce(block->Block, said, t);
  (void)Store->SetNetworkBounce(r->ASN, bounced, said, t);
  if (Log) {
    Log->Warn("bounces: a desk bounces",
              {{"asn", r->ASN}, {"block", blockName}, {"to", bounced}, {"said", said}});
  }
  return r;
}

// The first usable address in lower case, or empty when the desk must stay as it is. With b@
// bounced and a@ tried, the list B@, A@, c@ gives c@.
std::string Poller::alternate(const Context& ctx, const store::OwnerReport& r,
                              std::string_view bounced, const std::vector<std::string>& tried,
                              const Mailbox& m) {
  if (!Alternates) return "";
  if (auto nc = found(Store->NetworkContact(r.ASN)); nc && nc->Source == "manual") return "";
  // A contact setting that holds an address also fixes the desk, so nothing found by lookup may
  // replace it.
  if (auto ns = found(Store->NetworkSetting(r.ASN));
      ns && ns->Contact.find('@') != std::string::npos) {
    return "";
  }
  // A block desk the operator set is never switched either.
  if (auto a = net::ParseAddr(bare(r.Value))) {
    if (found(Store->ManualBlockContactOf(*a))) return "";
  }
  auto addrs = Alternates(ctx, bare(r.Value));
  // A failed lookup counts as no alternative, and settle then records the bounce.
  if (!addrs) return "";
  for (const std::string& a : *addrs) {
    std::string l = text::ToLower(text::TrimSpace(a));
    if (l.empty() || l == text::ToLower(bounced) || isSelf(m, l)) continue;
    bool before = false;
    for (const std::string& t : tried) before = before || text::EqualFold(t, l);
    if (!before) return l;
  }
  return "";
}

// Resend is handed the report alone; the address in to serves the log line.
void Poller::resend(const Context& ctx, const store::OwnerReport& r, std::string_view to) {
  // A report sent again after a bounce is never sent a third time.
  if (!Resend || r.By == "bounce") return;
  // A failure is logged and goes no further: the bounce stays settled.
  if (auto s = Resend(ctx, r); !s && Log) {
    Log->Info("bounces: the report was not sent again",
              {{"asn", r.ASN}, {"to", to}, {"why", s.error()}});
  }
}

void Poller::delayed(const Mailbox& m, const Bounce& b) {
  timeutil::Time t = now().UTC();
  std::optional<store::OwnerReport> r;
  if (!b.Report.empty()) r = found(Store->OwnerReportByReportID(b.Report));
  if (!r && !b.MessageID.empty()) r = found(Store->OwnerReportByMessageID(b.MessageID));
  std::string desk = b.Recipient;
  // Without a usable recipient, the report found above supplies the desk; with neither there is
  // nothing to count.
  if (desk.empty() || isSelf(m, desk)) desk = r ? r->Recipient : "";
  if (desk.empty()) return;
  // The notice counts only against an address that got a report in the last 90 days. A failed
  // lookup ends here too.
  if (!found(Store->LatestOwnerReportTo(desk, t.Add(-90 * kDay)))) {
    if (Log) {
      Log->Info(
          "bounces: a delay notice about an address we never wrote to — a forward downstream of "
          "the desk, not counted",
          {{"to", desk}, {"mta", b.ReportingMTA}, {"report_to", r ? r->Recipient : ""}});
    }
    return;
  }
  std::string said(text::TrimSpace(b.Status + " " + b.Reason));
  if (!b.ReportingMTA.empty()) said = std::string(text::TrimSpace(said + " — notice from " + b.ReportingMTA));
  // The state before and after the count is compared, so the warning comes with the notice that
  // tips the desk over and not again with the ones after it.
  auto before = Store->DeskIsFailing(desk, t);
  if (!Store->NoteDeskDelay(desk, said, t)) return;
  auto after = Store->DeskIsFailing(desk, t);
  if (after && after->Failing && !(before && before->Failing) && Log) {
    Log->Warn("bounces: a desk is not taking our mail — no new report goes to it",
              {{"to", desk}, {"delayed", after->Desk.Count}, {"said", said}});
  }
}

// Goes from identifiers in the reply to guesses from its sender. The reply is not const because a
// match by time is noted in it, for record to store.
std::optional<store::OwnerReport> Poller::attach(replies::Reply& r, const timeutil::Time& now) {
  if (!r.ReportID.empty()) {
    if (auto o = found(Store->OwnerReportByReportID(r.ReportID))) return o;
  }
  if (!r.Tag.empty()) {
    if (auto o = found(Store->OwnerReportByTag(r.Tag))) return o;
  }
  for (const std::string& id : r.InReplyTo) {
    if (auto o = found(Store->OwnerReportByMessageID(id))) return o;
  }
  if (!r.Value.empty()) {
    for (const std::string& v : valueShapes(r.Value)) {
      if (auto o = found(Store->LatestOwnerReportOfValue(v, now.Add(-30 * kDay)))) return o;
    }
  }
  if (!r.Ticket.empty() && !r.FromDomain.empty()) {
    // An ID of 0 means that no report is known for the ticket.
    if (auto id = Store->ReportOfTicket(r.FromDomain, r.Ticket); id && *id != 0) {
      if (auto o = found(Store->OwnerReportByID(*id))) return o;
    }
  }
  // From here on only the sender's domain is left to go by, and bounces are kept out of that.
  if (r.Kind != "bounce" && !r.FromDomain.empty()) {
    if (r.Auto) {
      // An automatic answer comes soon after the report, so its date is matched within three
      // minutes; without a date the current time stands in.
      timeutil::Time at = r.Date.IsZero() ? now : r.Date;
      if (auto o = found(Store->ReportByTiming(r.FromDomain, at, 3min))) {
        r.Tie = "timing";
        return o;
      }
    }
    if (auto o = found(Store->OnlyOwnerReportToDomain(r.FromDomain, now.Add(-14 * kDay)))) return o;
  }
  return std::nullopt;
}

// True only for a reply newly stored; a failure and one already known both give false, so the
// caller counts neither.
bool Poller::record(uint32_t uid, uint32_t validity, const replies::Reply& r,
                    const store::OwnerReport* tied) {
  store::ReportReply rr;
  rr.ReceivedAt = (r.Date.IsZero() ? now() : r.Date).UTC();
  rr.UID = uid;
  rr.Validity = validity;
  rr.MessageID = r.MessageID;
  rr.From = r.From;
  rr.Subject = r.Subject;
  rr.Kind = r.Kind;
  rr.Pattern = r.Pattern;
  rr.Ticket = r.Ticket;
  rr.Text = r.Text;
  rr.HTML = r.HTML;
  rr.Auto = r.Auto;
  rr.Tie = r.Tie;
  // The value named in the reply itself wins over that of the report it is tied to.
  rr.Value = !r.Value.empty() || tied == nullptr ? r.Value : tied->Value;
  if (tied != nullptr) {
    rr.ReportID = tied->ID;
    rr.ASN = tied->ASN;
  } else if (r.Kind != "bounce" && !r.FromDomain.empty()) {
    // An untied reply still gets a network from the latest report to its domain in the 14 days
    // before it came. ReportID stays unset, because this is no tie.
    if (auto o = found(Store->LatestOwnerReportToDomain(r.FromDomain, rr.ReceivedAt.Add(-14 * kDay)))) {
      rr.ASN = o->ASN;
    }
  }
  auto added = Store->AddReply(rr);
  if (!added) {
    if (Log) Log->Warn("mailbox: record", {{"err", added.error()}});
    return false;
  }
  // A known reply ends here, so a folder read a second time neither stores its attachments twice
  // nor logs it again.
  if (!added->Added) return false;
  if (!r.Files.empty()) {
    std::vector<store::ReplyFile> files;
    for (const replies::File& f : r.Files) {
      store::ReplyFile rf;
      rf.Name = f.Name;
      rf.Type = f.Type;
      rf.Data.assign(f.Data.begin(), f.Data.end());
      rf.Size = static_cast<int64_t>(f.Data.size());
      files.push_back(std::move(rf));
    }
    // Attachments that cannot be stored are logged, but the reply stays and still counts as added.
    if (auto s = Store->AddReplyFiles(added->ID, files); !s && Log) {
      Log->Warn("mailbox: attachments not kept", {{"id", added->ID}, {"err", s.error()}});
    }
  }
  if (replies::WaitsToBeRead(r.Kind, r.Auto) && Log) {
    Log->Info("mailbox: an answer to read",
              {{"id", added->ID}, {"from", r.From}, {"kind", r.Kind}, {"subject", r.Subject}});
  }
  return true;
}

}  // namespace mw::bounces
