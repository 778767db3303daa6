#include "cmd/moatwarden-controller/mailbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "bounces/poller.h"
#include "cmd/moatwarden-controller/cmd_testing.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "config/fleet.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"

namespace mw::cmd {
namespace {

// The poller reads the mailbox settings of the snapshot in force, the
// reply patterns of the configuration directory at every call, and sends a
// bounced report again only while its sanction exists.
TEST(MailboxWiring, SettingsPatternsAndResend) {
  testing::TempTree t;
  auto st = store::Store::Open(t / "controller.db");
  ASSERT_TRUE(st) << st.error().message();
  log::Logger logger(std::make_shared<log::Output>(std::make_shared<log::testing::CaptureSink>()));
  std::shared_ptr<const config::Fleet> current;
  auto poller = makeMailbox(**st, logger, [&] { return current; }, t.path(), nullptr);
  EXPECT_FALSE(poller->Settings().Account());
  auto f = std::make_shared<config::Fleet>();
  f->Controller.Mail.IMAP = "imap.example.org";
  f->Controller.Mail.IMAPUser = "box";
  f->Controller.OwnerReports.Bounces = "on";
  current = f;
  EXPECT_TRUE(poller->Settings().Account());
  EXPECT_TRUE(poller->Settings().Read);
  EXPECT_FALSE(poller->Alternates);
  EXPECT_EQ(poller->Patterns()->Patterns.size(), 35u);
  std::ofstream(t / "reply-patterns.yaml") << "- name: mine\n  body: x\n  kind: human\n";
  EXPECT_EQ(poller->Patterns()->Patterns.front().Name, "mine");

  auto sender = std::make_shared<ownerreport::Sender>();
  sender->Store = st->get();
  JobRunner jobs(RealClock(), &logger);
  startMailbox(poller, sender, **st, jobs);
  ASSERT_TRUE(poller->Resend);
  auto r = poller->Resend({}, store::OwnerReport{.SanctionID = 424242});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the sanction is gone");
  poller->Wake();
  jobs.Stop();
}

}  // namespace
}  // namespace mw::cmd
