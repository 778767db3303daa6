/*
 * Connects the owner-report sender to the store, the abuse engines and the console, and picks the
 * mail account it sends from. The sender gets callbacks rather than values for whatever can
 * change, so each report sees the configuration in force when it is sent. All of them are set
 * before the loop is handed to the job runner.
 */
#include "cmd/moatwarden-controller/ownerreports.h"

#include "api/server.h"
#include "cmd/moatwarden-controller/abuse.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "config/fleet.h"
#include "log/log.h"
#include "ownerreport/ownerreport.h"
#include "reporting/reporter.h"
#include "xarf/xarf.h"

namespace mw::cmd {

mail::Settings ownerReportSMTP(const config::Controller& c, const std::vector<std::string>& to) {
  mail::Settings s;
  const config::OwnerReports& o = c.OwnerReports;
  if (o.OwnAccount()) {
    s.Host = o.Account.SMTP;
    s.User = o.Account.User;
    s.Password = o.Account.Password;
    s.Security = o.Account.Security;
    s.From = o.Account.From;
    if (s.From.empty() && s.User.find('@') != std::string::npos) s.From = s.User;
  } else {
    s.Host = c.Mail.SMTP;
    s.User = c.Mail.User;
    s.Password = c.Mail.Password;
    s.Security = c.Mail.Security;
  }
  s.To = to;
  return s;
}

std::shared_ptr<ownerreport::Sender> startOwnerReports(
    store::Store& store, const log::Logger& log,
    std::function<std::shared_ptr<const config::Fleet>()> current, const AbuseEngines& abuse,
    api::Server& console, JobRunner& jobs,
    std::function<Status(const mw::Context&, std::string_view)> keep) {
  auto sender = std::make_shared<ownerreport::Sender>();
  sender->Keep = std::move(keep);
  sender->Store = &store;
  sender->Log = &log;
  sender->Fleet = current;
  sender->Contacts = abuse.contacts.get();
  if (std::shared_ptr<reporting::Reporter> r = abuse.reporter) {
    // The callback shares ownership of the reporter and asks it anew each time, so a reload shows
    // without rewiring.
    sender->AbuseOn = [r] { return r->Configured(); };
  }
  api::Server* con = &console;
  sender->Context = [con](int lines, const timeutil::Time& now) {
    return con->XARFContext(lines, now);
  };
  sender->UnsubscribeURL = [con](std::string_view email) { return con->DeskUnsubscribeURL(email); };
  sender->SMTP = [current](const std::vector<std::string>& to) {
    auto f = current();
    // Without a snapshot there is no account to choose, so the settings stay empty.
    if (!f) return mail::Settings{};
    return ownerReportSMTP(f->Controller, to);
  };
  // The delay is zero, so the loop may start at once. The job holds its own reference to the
  // sender, which therefore outlives a caller that drops the returned one.
  jobs.Once("owner reports", JobRunner::Duration::zero(),
            [sender](std::stop_token stop) { sender->Run(stop); });
  return sender;
}

}  // namespace mw::cmd
