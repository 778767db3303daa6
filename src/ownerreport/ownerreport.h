// The owner-report sender: mails a report about each banned address, and
// about each newly blocked subnet, to the abuse desk of the network that
// holds it. A background pass walks new sanctions in id order; the console
// sends one now (Report) and the mailbox reader resends after a bounce
// (Retry). Every report is reserved in the store before its mail goes out,
// so that no path mails the same report twice, across kills included.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/fleet.h"
#include "log/log.h"
#include "mail/mail.h"
#include "net/addr.h"
#include "store/desk.h"
#include "store/fleet.h"
#include "store/records.h"
#include "timeutil/time.h"
#include "xarf/xarf.h"

namespace mw::contacts {
class Resolver;
}
namespace mw::store {
class Store;
}

namespace mw::ownerreport {

// The built-in texts, used when the owner_reports settings leave theirs
// blank.
extern const std::string_view DefaultTemplate;
extern const std::string_view DefaultSubject;
extern const std::string_view DefaultSubnetTemplate;
extern const std::string_view DefaultSubnetSubject;

// What stored rows become when the process stopped while their mail was
// being delivered.
inline constexpr std::string_view kUnconfirmed =
    "delivery not confirmed — the controller stopped during the send";

// Whether a network gets owner reports, in which format, and why.
struct Decision {
  bool On = false;
  std::string Format;  // "text", "xarf", or the network's own setting as stored
  std::string Why;
};

// A pure function of the settings and the network's setting (or none).
Decision Decide(const config::OwnerReports& block, const store::NetworkSetting* ns);

// Placeholder values: name to text.
using Values = std::map<std::string, std::string>;

// The template with every {name} replaced; lines whose placeholders all gave
// nothing are dropped, trailing spaces cut, runs of empty lines made one,
// the whole trimmed and ended by one line feed.
std::string Render(std::string_view tmpl, const Values& values);

// The rendered subject on one line ("Abuse report about " and the ip when it
// renders empty), with " [MW-" and the report id's first 8 characters "]"
// unless the subject holds "[MW-" already or the id is shorter than 8.
std::string Subject(std::string_view tmpl, const Values& values, std::string_view report_id);

// The values of one address report.
Values Vars(const config::Identity& who, const store::Sanction& s, const xarf::Document* doc,
            const store::NetworkContact& contact, int lines, bool xarf,
            const std::map<std::string, std::string>& rule_texts, std::string history,
            std::string abuseipdb);

// The sentence naming where the desk's address comes from; empty for a
// source that needs none (manual).
std::string acknowledgement(std::string_view source);

// A span in words: "hour", "%d hours", "24 hours" or "%d days".
std::string spanWords(timeutil::Duration d);

// The latest ban of one address inside a blocked subnet, and how often the
// address was banned in the window.
struct SubnetBan {
  store::Sanction Sanction;
  int64_t Bans = 1;
};

// One blocked subnet's account in a subnet report.
std::string subnetAccount(const store::ListPart& part, const std::vector<SubnetBan>& bans,
                          int64_t more, int lines, const timeutil::Time& now);

// What the operator wrote: HTML from the editor, plain text used when the
// HTML holds nothing readable, and a subject taken as it stands when set.
struct Words {
  std::string HTML;
  std::string Text;
  std::string Subject;
};

// The plain text and the sanitised HTML of the words ("" when the HTML
// holds nothing readable; the text trimmed then stands alone).
std::pair<std::string, std::string> Settle(const Words& w);

// A message as quoted or forwarded.
struct Forwarded {
  std::string From, To, Subject, Text;
  timeutil::Time At;
};

// How an answer to a report is threaded.
struct Thread {
  std::string Subject;
  std::string InReplyTo;
  std::vector<std::string> References;
  std::optional<Forwarded> Quoted;
};

// A Message-ID fit for our headers: angle brackets around text without
// white space, control characters or brackets, one "@" inside, at most 250
// bytes.
bool WellFormedMessageID(std::string_view id);

// A rendered report not yet sent.
struct Previewed {
  std::string Subject, Body, Recipient;
};

class Sender {
 public:
  store::Store* Store = nullptr;
  const log::Logger* Log = nullptr;  // none: nothing is logged
  std::function<std::shared_ptr<const config::Fleet>()> Fleet;
  // The outbound account for these recipients.
  std::function<mail::Settings(const std::vector<std::string>& to)> SMTP;
  contacts::Resolver* Contacts = nullptr;
  std::function<xarf::Context(int lines, const timeutil::Time& now)> Context;
  // None: mail::SendMessage.
  std::function<Status(const mail::Settings&, std::string_view message)> Deliver;
  std::function<bool()> AbuseOn;
  // Files a copy of a sent message in the mailbox; may be absent.
  std::function<Status(const mw::Context& ctx, std::string_view message)> Keep;
  // The desk's one-click unsubscribe link; may be absent, "" means none.
  std::function<std::string(std::string_view email)> UnsubscribeURL;
  std::function<timeutil::Time()> Now;  // none: the system clock

  // The sanction id the pass last moved past.
  std::atomic<uint64_t> Considered{0};

  // Settles rows left delivering by an earlier process, then passes at once,
  // every 30 s, on Wake and at a deferred wake, until stop.
  void Run(std::stop_token stop);
  // Asks for a pass soon; never blocks; nothing before Run started.
  void Wake();
  // One pass over the sanctions after the cursor; returns at once while
  // another pass runs.
  void Pass(const mw::Context& ctx);
  // Sends the sanction's report now, whatever the selection, on/off
  // settings, limits and desk refusals say.
  Result<store::OwnerReport> Report(const mw::Context& ctx, store::Sanction s, std::string_view by);
  // Sends the report again after the desk that had it bounced: not twice
  // to one desk.
  Result<store::OwnerReport> Retry(const mw::Context& ctx, store::Sanction s);
  // A stored address report's subject and body, rendered again.
  Result<std::pair<std::string, std::string>> Text(const mw::Context& ctx,
                                                   const store::OwnerReport& report);
  // A report of the sanction as it would go now, with these templates
  // (blank: the configured ones, then the built-in ones).
  Result<Previewed> Preview(const mw::Context& ctx, store::Sanction s, std::string_view body,
                            std::string_view subject);
  // The values a report of the sanction would use now.
  Result<Values> PreviewVars(const mw::Context& ctx, store::Sanction s);
  // The lists applier's hook: tells each desk, in one mail, which of its
  // subnets the offenders list started blocking.
  void SubnetsBlocked(const config::List& list, const std::vector<store::ListPart>& parts);

  // Answers the report's desk (or to), threaded after the report's latest
  // reply, quoting the desk's last word; kept as one of ours.
  Result<store::ReportReply> Answer(const mw::Context& ctx, const store::OwnerReport& report,
                                    std::string_view to, const Words& w, std::string_view by);
  // The subject, In-Reply-To, References and quote an answer would have.
  Thread Threading(const mw::Context& ctx, const store::OwnerReport& report);
  // Answers one reply: as Answer of its report when it has one, else its
  // sender (or to) in reply to it alone.
  Result<store::ReportReply> AnswerReply(const mw::Context& ctx, const store::ReportReply& reply,
                                         std::string_view to, const Words& w, std::string_view by);
  // Forwards the reply (when given) or the report to to, with the
  // operator's note above it.
  Result<store::ReportReply> Forward(const mw::Context& ctx, const store::OwnerReport* report,
                                     const store::ReportReply* reply, std::string_view to,
                                     const Words& w, std::string_view by);
  // The message a forward carries: the reply, else the report rendered
  // again; "nothing to forward" without either.
  Result<Forwarded> ForwardOf(const mw::Context& ctx, const store::OwnerReport* report,
                              const store::ReportReply* reply);

  // The previous-bans paragraph of a sanction.
  std::string History(const store::Sanction& s);
  // The AbuseIPDB paragraph of a sanction.
  std::string AbuseScore(const store::Sanction& s);
  // The latest bans inside prefix, one per address, newest first, at most
  // 100, and how many addresses were left out.
  std::pair<std::vector<SubnetBan>, int64_t> subnetBans(uint32_t asn, const net::Prefix& prefix,
                                                        const timeutil::Time& since,
                                                        const timeutil::Time& now);

 private:
  timeutil::Time now() const;
  void later(timeutil::Duration d);
  void consider(const mw::Context& ctx, const config::OwnerReports& block,
                const store::Sanction& s);
  Result<store::OwnerReport> send(const mw::Context& ctx, const config::OwnerReports& block,
                                  store::Sanction s, std::string_view by, bool force, bool retry);
  std::string machineName(std::string_view name) const;
  std::vector<store::Sanction> named(std::vector<store::Sanction> list) const;
  bool awaitsPort(const config::Fleet& fleet, const store::Sanction& s);
  std::string unsubscribable(mail::Headers& headers, std::string body, std::string_view address);
  std::vector<std::string> attackers(store::Sanction s);
  Status deliver(const mail::Settings& s, std::string_view message);
  void logf(std::string_view msg, std::initializer_list<log::Attr> attrs);
  // Our sending address: the account's From, else the reporter's contact.
  std::string from() const;
  // The quote text and quote HTML of a message answered.
  std::pair<std::string, std::string> quoted(const std::optional<Forwarded>& m) const;
  Result<store::ReportReply> answer(const mw::Context& ctx, const std::string& to,
                                    std::string subject, const Words& w,
                                    const std::string& in_reply_to,
                                    const std::vector<std::string>& refs,
                                    const std::optional<Forwarded>& q, std::string_view by,
                                    store::ReportReply rec, const std::string& report_uuid);
  Result<store::ReportReply> send1(const mw::Context& ctx, const std::string& to,
                                   const std::string& subject, const std::string& body,
                                   const std::string& html, mail::Headers headers,
                                   std::string_view by, store::ReportReply rec,
                                   const std::string& report_uuid);
  // The sanction with its evidence (loaded when it has none) and display
  // name, its X-ARF context at that time and its document.
  struct prepared {
    store::Sanction s;
    xarf::Context xc;
    std::optional<xarf::Document> doc;
  };
  prepared prepare(store::Sanction s, int lines, const timeutil::Time& at);

  std::mutex mu_;  // over the wake state below
  std::condition_variable_any cv_;
  bool running_ = false;
  bool woken_ = false;  // one pending wake stands for any number
  std::atomic<bool> passing_{false};
  std::mutex laterMu_;  // over laterAt_; taken after mu_ where both are held
  // The pending deferred wake on the system's steady clock; none when unset.
  std::chrono::steady_clock::time_point laterAt_{};
};

}  // namespace mw::ownerreport
