#include "cmd/moatwarden-controller/ownerreports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "agent/config/config.h"
#include "api/server.h"
#include "cmd/moatwarden-controller/abuse.h"
#include "cmd/moatwarden-controller/cmd_testing.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "config/fleet.h"
#include "contacts/contacts.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "mail/mail_testing.h"
#include "ownerreport/ownerreport.h"
#include "reporting/reporter.h"
#include "store/store.h"

extern char** environ;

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
  c.OwnerReports.Account = {.SMTP = "reports.example.org:465",
                            .User = "abuse@example.org",
                            .Password = "q",
                            .Security = "tls"};
  s = ownerReportSMTP(c, {});
  EXPECT_EQ(s.Host, "reports.example.org:465");
  EXPECT_EQ(s.From, "abuse@example.org");  // the user, an address
  EXPECT_EQ(s.Security, "tls");
  c.OwnerReports.Account.User = "abuse";
  EXPECT_EQ(ownerReportSMTP(c, {}).From, "");
  c.OwnerReports.Account.From = "Abuse <abuse@example.org>";
  EXPECT_EQ(ownerReportSMTP(c, {}).From, "Abuse <abuse@example.org>");
}

// The built program mails a report; the desk's server holds its final
// answer while the program is killed. After the restart the report is
// settled as sent, unconfirmed, and the next pass does not mail it again.
TEST(OwnerReportsProgram, AKillDuringTheSendNeverMailsTwice) {
  std::string why;
  auto smtp = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, why);
  if (!smtp) GTEST_SKIP() << why;
  testing::TempTree t;
  const std::string conf = t / "conf", state = t / "state";
  std::filesystem::copy(std::string(MOAT_TESTDATA) + "/valid", conf,
                        std::filesystem::copy_options::recursive);
  std::string text = testing::ReadFile(conf + "/controller.yaml");
  text = std::regex_replace(text, std::regex("\nstate: [^\n]*"), "\nstate: " + state);
  text = std::regex_replace(text, std::regex("agents: \"[^\"]*\""),
                            "agents: \"127.0.0.1:" + std::to_string(testing::FreePort()) + "\"");
  text = std::regex_replace(text, std::regex("api: [^\n]*"),
                            "api: 127.0.0.1:" + std::to_string(testing::FreePort()));
  text +=
      "tls: {off: true}\nupdates: \"off\"\n"
      "reporter: {org: Example Hosting, contact: abuse@example.org, domain: example.org}\n"
      "mail: {smtp: \"" +
      smtp->Addr("plain") +
      "\", from: abuse@example.org, security: none}\n"
      "owner_reports: {enabled: \"on\", default: \"on\", delay: \"0\", format: text}\n";
  testing::WriteFile(conf + "/controller.yaml", text);

  // The store as the service will find it: one ban of a network whose desk
  // is set by hand, so that no outside lookup is made.
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const timeutil::Time now = timeutil::Time::Now();
  {
    auto st = store::Store::Open(state + "/controller.db");
    ASSERT_TRUE(st) << st.error().message();
    store::Store& db = **st;
    ASSERT_TRUE(db.db().Exec(
        "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES ('web1', 'h', 1)"));
    db.Resolve = [](std::string_view) {
      return std::optional<store::Origin>(store::Origin{.Country = "NL", .ASN = 64500});
    };
    store::Sanction s;
    s.AgentID = 1;
    s.Value = "203.0.113.7/32";
    s.Rule = "ssh-auth";
    s.Threshold = "5/1m";
    s.Start = now.Add(-timeutil::kMinute);
    s.End = now.Add(timeutil::kHour);
    s.Enforced = true;
    s.State = "active";
    ASSERT_TRUE(db.Record("web1", {s}, now));
    ASSERT_TRUE(db.SetNetworkSetting({.ASN = 64500, .Contact = "hold-30@desk.example"}));
  }

  const std::string log = t / "log";
  pid_t pid = -1;
  auto start = [&] {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {MOAT_PROGRAM, "-config", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, MOAT_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  };
  auto logShows = [&](const std::string& what) {
    for (int i = 0; i < 400; ++i) {
      if (testing::ReadFile(log).find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  start();
  ASSERT_TRUE(smtp->WaitFor(1, std::chrono::seconds(20))) << testing::ReadFile(log);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  start();
  EXPECT_TRUE(logShows("owner reports: delivery not confirmed before the last stop"))
      << testing::ReadFile(log);
  EXPECT_TRUE(logShows("already reported within a day")) << testing::ReadFile(log);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(smtp->Messages().size(), 1u);
  auto st = store::Store::Open(state + "/controller.db");
  ASSERT_TRUE(st);
  auto rows = (*st)->OwnerReports(0, 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Outcome, "sent");
  EXPECT_EQ(rows->front().Detail, ownerreport::kUnconfirmed);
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
  auto sender = startOwnerReports(**st, logger, [] { return std::shared_ptr<const config::Fleet>(); }, e, console, jobs);
  EXPECT_EQ(sender->Contacts, e.contacts.get());
  ASSERT_TRUE(sender->AbuseOn);
  EXPECT_FALSE(sender->AbuseOn());

  auto fleet = std::make_shared<config::Fleet>();
  auto lib = std::make_shared<agent::config::Config>();
  lib->Secrets.AbuseIPDB.Key = "k";
  fleet->Defaults = lib;
  auto web1 = std::make_shared<config::Agent>();
  web1->Name = "web1";
  web1->Reporting = "controller";
  fleet->Agents.push_back(web1);
  e.reporter->Reload(fleet);
  EXPECT_TRUE(sender->AbuseOn());
  jobs.Stop();
}

}  // namespace
}  // namespace mw::cmd
