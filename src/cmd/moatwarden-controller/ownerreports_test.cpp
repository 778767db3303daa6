/*
 * Checks which mail account owner reports go out through, and that the started sender is tied to
 * the abuse engines it was given. The first test changes one controller configuration step by step
 * and reads the resulting settings. The second builds the sender over a real store with no fleet
 * snapshot, then reloads the reporter and looks for the change through the sender's callback.
 */
#include "cmd/moatwarden-controller/ownerreports.h"

#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "api/server.h"
#include "cmd/moatwarden-controller/abuse.h"
#include "cmd/moatwarden-controller/cmd_testing.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "config/fleet.h"
#include "contacts/contacts.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "ownerreport/ownerreport.h"
#include "reporting/reporter.h"
#include "store/store.h"

namespace mw::cmd {
namespace {

TEST(OwnerReportSMTP, AccountOrMailBlock) {
  config::Controller c;
  c.Mail = {.SMTP = "smtp.example.org",
            .User = "u",
            .Password = "p",
            .From = "ops@example.org",
            .Security = "starttls"};
  mail::Settings s = ownerReportSMTP(c, {"desk@isp.example"});
  EXPECT_EQ(s.Host, "smtp.example.org");
  EXPECT_EQ(s.User, "u");
  EXPECT_EQ(s.From, "");  // the sender writes from the reporter's contact
  EXPECT_EQ(s.To, std::vector<std::string>{"desk@isp.example"});
  EXPECT_TRUE(s.Bcc.empty());
  EXPECT_TRUE(s.Unsubscribe.empty());
  // Naming an SMTP server here switches every field to this account. From is left out so that the
  // fallback to the user is what gets tested.
  c.OwnerReports.Account = {.SMTP = "reports.example.org:465",
                            .User = "abuse@example.org",
                            .Password = "q",
                            .Security = "tls"};
  s = ownerReportSMTP(c, {});
  EXPECT_EQ(s.Host, "reports.example.org:465");
  EXPECT_EQ(s.From, "abuse@example.org");  // the user, an address
  EXPECT_EQ(s.Security, "tls");
  c.OwnerReports.Account.User = "abuse";
  // "abuse" has no @ and cannot serve as an address, so nothing fills From.
  EXPECT_EQ(ownerReportSMTP(c, {}).From, "");
  c.OwnerReports.Account.From = "Abuse <abuse@example.org>";
  // A From that is set is taken as written, display name included.
  EXPECT_EQ(ownerReportSMTP(c, {}).From, "Abuse <abuse@example.org>");
}

// The sender finds desks through the service's contact resolver and reads
// whether AbuseIPDB reporting is live from the service's reporter, as it
// stands after each reload.
TEST(OwnerReportsWiring, TheAbuseEnginesContactsAndReporting) {
  testing::TempTree t;
  auto st = store::Store::Open(t / "controller.db");
  ASSERT_TRUE(st) << st.error().message();
  auto lines = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger(std::make_shared<log::Output>(lines));
  AbuseEngines e;
  e.contacts = std::make_unique<contacts::Resolver>();
  e.reporter = reporting::Reporter::New(st->get(), &logger);
  api::Server console;
  JobRunner jobs(RealClock(), &logger);
  // The snapshot callback returns null, the state before any configuration is loaded, and wiring
  // must work even then.
  auto sender = startOwnerReports(**st, logger, [] { return std::shared_ptr<const config::Fleet>(); }, e, console, jobs);
  EXPECT_EQ(sender->Contacts, e.contacts.get());
  ASSERT_TRUE(sender->AbuseOn);
  // The callback exists as soon as there is a reporter, but it answers no until a fleet has been
  // loaded.
  EXPECT_FALSE(sender->AbuseOn());

  auto fleet = std::make_shared<config::Fleet>();
  auto lib = std::make_shared<agent::config::Config>();
  lib->Secrets.AbuseIPDB.Key = "k";
  fleet->Defaults = lib;
  auto web1 = std::make_shared<config::Agent>();
  web1->Name = "web1";
  web1->Reporting = "controller";
  fleet->Agents.push_back(web1);
  // Only the reporter is reloaded and the sender is left alone, so a yes afterwards proves that
  // the callback reads the live state.
  e.reporter->Reload(fleet);
  EXPECT_TRUE(sender->AbuseOn());
  // The loop works on plain pointers to the store, the logger, the console and the resolver, so it
  // is stopped while these locals still exist.
  jobs.Stop();
}

}  // namespace
}  // namespace mw::cmd
