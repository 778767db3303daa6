// Notices to console accounts: the accounts a configuration list subscribes
// to a kind of event, mailed one by one through the console's mail queue
// within an hourly allowance, each with its own unsubscribe link; the mail
// settings and console links other mail builds on; the body of the notice
// of a self-unblock.
#include <set>

#include "api/public.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "log/log.h"
#include "net/url.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

// A notice passes a chain of gates: mail configured, room in the hour's allowance, a subscriber
// list for its kind, at least one usable account. Only then is its text taken and one job per
// recipient queued. The allowance counts notices rather than mails and has its own mutex. Settings
// and links are read from the live configuration at each call, so a reload takes effect with the
// next mail. The self-unblock notice is put together from the store, and a section without data is
// left out.
constexpr int64_t kNoticesPerHour = 30;
constexpr size_t kEvidenceBytes = 200;
constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";

// The list of account names subscribed to kind; none for another kind.
const std::vector<std::string>* subscribed(const config::Fleet& f, std::string_view kind) {
  if (kind == "request") return &f.Controller.Public.NotifyRequests;
  if (kind == "unblock") return &f.Controller.Public.NotifyUnblocks;
  if (kind == "reputation") return &f.Controller.Reputation.Notify;
  return nullptr;
}

}  // namespace

// The logger is handed over once, before the first job; call_once makes simultaneous first callers
// wait for it.
bool Server::queueMail(mailQueue::job j) {
  std::call_once(mailsOnce_, [this] { mails.log = log; });
  return mails.Add(std::move(j));
}

// The first of the pair says whether this notice may go, the second how many the previous window
// dropped. That count can be nonzero only in the call that opens a new window, so it is reported
// once.
std::pair<bool, int64_t> Server::allowNotify(const timeutil::Time& at) {
  std::lock_guard lock(notifyMu);
  int64_t closed = 0;
  // The window runs from the notice that opened it, not from the clock hour: opened at 10:20, it
  // still holds at 11:19 and gives way at 11:20.
  if (at.Sub(notifySince) >= timeutil::kHour) {
    closed = notifyDropped;
    notifySince = at;
    notifySent = 0;
    notifyDropped = 0;
  }
  if (notifySent < kNoticesPerHour) {
    ++notifySent;
    return {true, closed};
  }
  ++notifyDropped;
  return {false, closed};
}

// Keeps the order and repeats of names. An account that is unknown, unreadable, disabled or
// without an @ in its address is skipped, so one bad entry does not stop the others.
std::vector<recipient> Server::recipients(const std::vector<std::string>& names) {
  std::vector<recipient> out;
  for (const auto& name : names) {
    auto a = store->Account(name);
    if (!a || !*a || (*a)->Disabled) continue;
    if ((*a)->Email.find('@') == std::string::npos) continue;
    out.push_back({(*a)->Name, (*a)->Email});
  }
  return out;
}

mail::Settings Server::mailSettings(const std::vector<std::string>& to) {
  mail::Settings s;
  s.To = to;
  auto f = liveFleet();
  if (!f) return s;
  const config::Mail& m = f->Controller.Mail;
  s.Host = m.SMTP;
  s.User = m.User;
  s.Password = m.Password;
  s.From = m.From;
  s.Security = m.Security;
  return s;
}

std::string Server::consoleLink(std::string_view path) {
  auto f = liveFleet();
  if (!f) return "";
  // base is a view into the configuration, so f must be held until the string is built.
  std::string_view base = text::TrimRight(text::TrimSpace(f->Controller.ConsoleURL), "/");
  if (base.empty()) return "";
  return std::string(base) + std::string(path);
}

void Server::notify(std::string_view kind, std::string_view subject, std::string_view body) {
  notifyWith(kind, subject, [body] { return std::string(body); });
}

void Server::notifyWith(std::string_view kind, std::string_view subject, const std::function<std::string()>& body) {
  auto f = liveFleet();
  if (!f || f->Controller.Mail.SMTP.empty() || f->Controller.Mail.From.empty()) return;
  // Charged before the list is looked up, so a notice nobody subscribes to still uses one of the
  // 30.
  auto [allowed, dropped] = allowNotify(now());
  if (dropped > 0 && log != nullptr) {
    log->Warn("notifications suppressed in the hour past — the requests are in the console",
              {{"dropped", dropped}, {"cap", kNoticesPerHour}});
  }
  if (!allowed) return;
  f = liveFleet();
  const std::vector<std::string>* names = f ? subscribed(*f, kind) : nullptr;
  if (names == nullptr) return;
  const std::vector<recipient> to_all = recipients(*names);
  if (to_all.empty()) return;
  const std::string text = body();
  for (const recipient& to : to_all) {
    mailQueue::job j;
    // One job per account keeps the addresses from each other and lets each mail carry its own
    // unsubscribe link.
    j.settings = mailSettings({to.Email});
    j.settings.Unsubscribe = unsubscribeURL(kind, to.Account);
    j.subject = std::string(subject);
    j.body = text;
    // Delivery may fail after this call has returned, so kind is copied to a string rather than
    // kept as a view.
    j.failed = [logger = log, kind = std::string(kind), account = to.Account](const Error& err) {
      if (logger != nullptr) logger->Warn("notification not sent", {{"kind", kind}, {"to", account}, {"err", err}});
    };
    (void)queueMail(std::move(j));
  }
}

std::string Server::unblockMail(std::string_view value, int64_t machines, std::string_view email,
                                const timeutil::Time& at) {
  const std::string addr(bareAddress(value));
  auto shown = [&](const timeutil::Time& t) { return t.In(at.ZoneOffset(), at.ZoneName()).Format(kRFC1123); };
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };
  line(Sprintf("%s lifted its own ban from the public page, %s.", addr, shown(at)));
  line(Sprintf("It was in force on %d machine(s).", machines));
  if (!email.empty()) line(Sprintf("Who: %s (the address the visitor gave)", email));
  auto bans = store->SanctionsForValue(value, 5);
  if (bans && !bans->empty()) {
    // A copy of the newest ban alone, because WithEvidence works on a list and only this ban's log
    // lines are shown.
    std::vector<store::Sanction> newest{bans->front()};
    const store::Sanction& s = newest.front();
    if (!s.Country.empty() || !s.ASName.empty()) {
      line("");
      line("Where from: " + std::string(text::TrimSpace(s.Country + " · " + s.City + " · " + s.ASName)));
    }
    (void)store->WithEvidence(newest);
    line("");
    line("Banned by:");
    for (size_t i = 0; i < bans->size() && i < 3; ++i) {
      const store::Sanction& b = (*bans)[i];
      line(Sprintf("  %s%s on %s, %s", b.Rule, b.Threshold.empty() ? "" : " (" + b.Threshold + ")", b.Agent,
                   shown(b.Start)));
    }
    const auto& lines = newest.front().Evidence;
    if (!lines.empty()) {
      line("");
      line("What it asked for:");
      for (size_t i = 0; i < lines.size() && i < 3; ++i) {
        std::string_view raw = lines[i].Raw;
        std::string_view head = text::CutBytes(raw, kEvidenceBytes);
        line("  " + std::string(head) + (head.size() < raw.size() ? "…" : ""));
      }
      if (lines.size() > 3) line(Sprintf("  … %d more", lines.size() - 3));
    }
  }
  if (auto lifts = store->LiftsFor(value, 50)) {
    // One unblock may store several lifts at the same time, so distinct seconds are counted, not
    // rows: four rows in two seconds make 2.
    std::set<int64_t> seconds;
    for (const auto& l : *lifts) {
      if (l.By.starts_with("unblock:")) seconds.insert(l.CreatedAt.Unix());
    }
    if (seconds.size() > 1) {
      line("");
      line(Sprintf("It has unblocked itself %d times (this one included).", seconds.size()));
    }
  }
  if (std::string link = consoleLink("/address/" + net::PathEscape(addr)); !link.empty()) {
    line("");
    line("Its page: " + link);
  }
  line("");
  line("The rules keep watching; a new offence bans again.");
  return out;
}

}  // namespace mw::api
