// The sender over a real store, clock injected: the pass and its waits,
// the refusals of send (each storing nothing), the message it writes, and
// the limits held under concurrent sends.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "log/log_testing.h"
#include "mail/gmime_testing.h"
#include "ownerreport/ownerreport.h"
#include "ownerreport/ownerreport_testing.h"

namespace mw::ownerreport {
namespace {

using testing::kASN;
using testing::SenderTest;
using timeutil::kHour;
using timeutil::kMinute;
using timeutil::kSecond;

// The second pass sends nothing because the first moved the stored cursor past both sanctions,
// including the manual one it did not report.
TEST_F(SenderTest, PassReportsNewSanctionsOnce) {
  Ban("203.0.113.7/32");
  Ban("203.0.113.8/32", kMinute, kASN, "manual");  // never considered
  sender_.Pass({});
  ASSERT_EQ(Sent().size(), 1u);
  auto r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Outcome, "sent");
  EXPECT_EQ(r[0].Detail, "");
  EXPECT_EQ(r[0].Agent, "web1");  // the host name, not the display name
  EXPECT_EQ(r[0].Format, "xarf");
  // The stored cursor and the in-memory counter are written together and must agree after a pass.
  EXPECT_EQ(*store_->Meta("owner_reports_cursor"), std::to_string(sender_.Considered.load()));
  sender_.Pass({});
  EXPECT_EQ(Sent().size(), 1u);
}

// The bans are 5 s and 1 s old at first. After 10 s they are 15 s and 11 s, so only the first goes
// out; after 4 s more they are 19 s and 15 s, and an age equal to the delay is old enough.
TEST_F(SenderTest, DelayDefersThePass) {
  fleet_->Controller.OwnerReports.Delay = "";  // 15 s
  store::Sanction young = Ban("203.0.113.7/32", 5 * kSecond);
  Ban("203.0.113.8/32", 1 * kSecond);
  sender_.Pass({});
  EXPECT_TRUE(Sent().empty());
  // The pass stopped at the first young sanction, so the cursor must still lie below its id.
  EXPECT_LT(sender_.Considered.load(), young.ID);
  now_ = now_.Add(10 * kSecond);
  sender_.Pass({});
  EXPECT_EQ(Sent().size(), 1u);  // the second is still young
  now_ = now_.Add(4 * kSecond);
  sender_.Pass({});
  EXPECT_EQ(Sent().size(), 2u);
}

// The agent has an attribution log and the ban carries evidence without a source port, so the pass
// holds it at 20 s. At 45 s the age is no longer below the limit and the report goes out without
// the port.
TEST_F(SenderTest, WaitsForTheSourcePortOfAnAttributionLog) {
  agent::config::LogInput in;
  in.Attribution = "$remote_addr $remote_port";
  fleet_->Agents[0]->LogInputs.push_back(in);
  store::Sanction s = Ban("203.0.113.7/32", 20 * kSecond, kASN, "ssh-auth", 2);
  sender_.Pass({});
  EXPECT_TRUE(Sent().empty());
  now_ = now_.Add(25 * kSecond);  // 45 s after the ban
  sender_.Pass({});
  EXPECT_EQ(Sent().size(), 1u);
  // No evidence: no wait.
  Ban("203.0.113.9/32", 5 * kSecond);
  sender_.Pass({});
  EXPECT_EQ(Sent().size(), 2u);
  (void)s;
}

// The pass made while reports are off has to run, since it is what carries the cursor over the
// ban. The later pass then finds nothing new.
TEST_F(SenderTest, SwitchedOffSkipsWhatArrivedMeanwhile) {
  fleet_->Controller.OwnerReports.Enabled = "off";
  store::Sanction s = Ban("203.0.113.7/32");
  sender_.Pass({});
  EXPECT_EQ(sender_.Considered.load(), s.ID);
  fleet_->Controller.OwnerReports.Enabled = "on";
  sender_.Pass({});
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SenderTest, NetworkSettingsAndRuleSelection) {
  ASSERT_TRUE(
      store_->SetNetworkSetting({.ASN = 64501, .Reporting = "off", .Contact = "d@n1.example"}));
  ASSERT_TRUE(
      store_->SetNetworkSetting({.ASN = 64502, .Reporting = "on", .Contact = "d@n2.example"}));
  // With the default off, each ban below meets a different rule: 64501 is off by its own setting,
  // 64502 is on despite the default, and kASN has no setting and follows the default.
  fleet_->Controller.OwnerReports.Default = "off";
  Ban("198.51.100.1/32", kMinute, 64501);
  Ban("198.51.100.2/32", kMinute, 64502);
  Ban("198.51.100.3/32", kMinute, kASN);
  // The fourth ban is in the network that is switched on, so only the rule pattern can keep it
  // back. That leaves one mail, for 198.51.100.2.
  fleet_->Controller.OwnerReports.Rules.Except = {"web-*"};
  Ban("198.51.100.4/32", kMinute, 64502, "web-scan");
  sender_.Pass({});
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].settings.To, std::vector<std::string>{"d@n2.example"});
  // The operator's send ignores both.
  auto r = sender_.Report({}, Ban("198.51.100.5/32", kMinute, 64501, "web-scan"), "alice");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->By, "alice");
}

TEST_F(SenderTest, RefusalsStoreNothing) {
  // Stores n reports already sent a minute ago, each with its own address, so they count towards a
  // limit without tripping the once-a-day check for 203.0.113.7.
  auto add = [&](int n, uint32_t asn) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(store_->AddOwnerReport({.ASN = asn,
                                          .Value = "192.0.2." + std::to_string(i) + "/32",
                                          .Recipient = "x@y.example",
                                          .SentAt = now_.Add(-kMinute),
                                          .Outcome = "sent"}));
    }
  };
  // Each setup creates exactly one reason to refuse, and error is the full text expected from
  // send, not a fragment.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  } cases[] = {
      {"reported within a day",
       [&] {
         ASSERT_TRUE(store_->AddOwnerReport({.ASN = kASN,
                                             .Value = "203.0.113.7/32",
                                             .Recipient = "desk@isp.example",
                                             .SentAt = now_.Add(-kHour),
                                             .Outcome = "sent"}));
       },
       "already reported within a day"},
      {"network limit", [&] { add(20, kASN); }, "this network's daily limit reached (20)"},
      {"daily limit", [&] { add(200, 64999); }, "daily limit reached (200)"},
      {"unsubscribed",
       [&] { ASSERT_TRUE(store_->UnsubscribeDesk("Desk@isp.example", "link", now_.Add(-kHour))); },
       "desk@isp.example asked on 2026-12-08 to receive no more reports"},
      {"failing",
       [&] {
         // Three delays, 3, 2 and 1 hours back; the expected message repeats both their count and
         // the last reason given.
         for (int i = 3; i > 0; --i) {
           ASSERT_TRUE(
               store_->NoteDeskDelay("desk@isp.example", "mailbox full", now_.Add(-i * kHour)));
         }
       },
       "desk@isp.example is not taking our mail (3 delayed since 2026-12-08: mailbox full)"},
      {"identity", [&] { fleet_->Controller.Reporter.Domain = ""; },
       "the reporter identity is incomplete (Settings → Abuse reports)"},
      {"mail", [&] { smtp_.Host = ""; }, "mail is not set up (Settings → General → Mail)"},
  };
  for (auto& c : cases) {
    // The fixture is rebuilt for each case, or the rows and settings of one would decide the
    // refusal seen in the next.
    TearDown();
    SetUp();
    auto sink = std::make_shared<log::testing::CaptureSink>();
    log::Logger logger(std::make_shared<log::Output>(sink));
    sender_.Log = &logger;
    c.setup();
    // Counted after setup, because several setups store reports of their own.
    size_t before = Reports().size();
    // The automatic pass refuses with the reason in its log line.
    Ban("203.0.113.7/32");
    sender_.Pass({});
    EXPECT_TRUE(Sent().empty()) << c.name;
    EXPECT_EQ(Reports().size(), before) << c.name;
    EXPECT_NE(sink->Text().find("msg=\"owner report not sent\""), std::string::npos) << c.name;
    EXPECT_NE(sink->Text().find(c.error), std::string::npos) << c.name << ": " << sink->Text();
    // The operator's send passes the limits and the desk's refusals.
    bool forced = c.name != "identity" && c.name != "mail";
    auto r = sender_.Report({}, Ban("203.0.113.7/32"), "alice");
    EXPECT_EQ(bool(r), forced) << c.name << ": " << (r ? "" : r.error().message());
    if (!r) {
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(Reports().size(), before) << c.name;
    }
    // The logger is local to the loop body, so the sender must let go of its pointer before the
    // next round destroys it.
    sender_.Log = nullptr;
  }
}

// A retry for the same sanction is refused while the desk is unchanged, since that desk already
// has the report. Once the contact moves to another address the same call goes through.
TEST_F(SenderTest, RetryGoesOncePerDesk) {
  store::Sanction s = Ban("203.0.113.7/32");
  sender_.Pass({});
  ASSERT_EQ(Sent().size(), 1u);
  auto again = sender_.Retry({}, s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already sent to desk@isp.example");
  SetDesk(kASN, "other@isp.example");
  auto moved = sender_.Retry({}, s);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->By, "bounce");
  EXPECT_EQ(Sent().size(), 2u);
}

// The failed attempt leaves a row with the transport's error, yet a new ban of the same address is
// reported at once: only delivered reports count for the once-a-day rule.
TEST_F(SenderTest, FailedDeliveryIsStoredAndDoesNotCount) {
  fail_ = "mail: 451 try later";
  Ban("203.0.113.7/32");
  sender_.Pass({});
  auto r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Outcome, "failed");
  EXPECT_EQ(r[0].Detail, "mail: 451 try later");
  fail_ = "";
  Ban("203.0.113.7/32", kSecond);
  sender_.Pass({});
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(SenderTest, TheMessageItWrites) {
  ASSERT_TRUE(store_->SetNetworkSetting({.ASN = kASN, .Contact = "desk@isp.example"}));
  // The spaces around the address must be gone by the time it reaches Bcc.
  fleet_->Controller.OwnerReports.CopyTo = " noc@example.org ";
  // Puts the first four letters of the desk's address in the link, so the "t=desk" expected below
  // shows that the hook was given the right recipient.
  sender_.UnsubscribeURL = [](std::string_view desk) {
    return "https://page.example/unsubscribe?t=" + std::string(desk.substr(0, 4));
  };
  Ban("203.0.113.7/32", kMinute, kASN, "ssh-auth", 2);
  sender_.Pass({});
  ASSERT_EQ(Sent().size(), 1u);
  auto sent = Sent()[0];
  EXPECT_EQ(sent.settings.From, "abuse@example.org");
  EXPECT_EQ(sent.settings.Bcc, std::vector<std::string>{"noc@example.org"});
  auto m = mail::testing::Read(sent.message);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.headers["X-ARF"], "PLAIN");
  EXPECT_EQ(m.headers["X-XARF"], "PLAIN");
  EXPECT_EQ(m.headers["X-Moatwarden"], "owner-report");
  EXPECT_EQ(m.headers["Reply-To"], "abuse@example.org");
  EXPECT_EQ(m.headers["List-Unsubscribe"], "<https://page.example/unsubscribe?t=desk>");
  EXPECT_EQ(m.headers["List-Unsubscribe-Post"], "List-Unsubscribe=One-Click");
  auto r = Reports();
  ASSERT_EQ(r.size(), 1u);
  // The report id ties the mail to its row: whole in the header and in the attachment, its first
  // eight characters in the subject tag.
  EXPECT_EQ(m.headers["X-Moatwarden-Report"], r[0].ReportID);
  EXPECT_EQ("<" + m.message_id + ">", r[0].MessageID);
  EXPECT_NE(m.subject.find("[MW-" + r[0].ReportID.substr(0, 8) + "]"), std::string::npos);
  // The text comes first and the XARF document second.
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_TRUE(m.parts[0].content.ends_with(
      "-- \r\nTo receive no more of these reports at desk@isp.example: "
      "https://page.example/unsubscribe?t=desk\r\n"));
  EXPECT_EQ(m.parts[1].filename, "xarf.json");
  EXPECT_NE(m.parts[1].content.find("\"report_id\": \"" + r[0].ReportID + "\""), std::string::npos);
  // Text re-renders the same subject, tag and all.
  auto t = sender_.Text({}, r[0]);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->first, m.subject);

  // A text network: no attachment, the X-ARF headers all the same; a copy
  // to the desk itself in other letters is no copy; a link with a space
  // goes nowhere.
  ASSERT_TRUE(
      store_->SetNetworkSetting({.ASN = kASN, .Format = "text", .Contact = "desk@isp.example"}));
  fleet_->Controller.OwnerReports.CopyTo = "DESK@isp.example";
  sender_.UnsubscribeURL = [](std::string_view) { return std::string("https://x/a b"); };
  auto r2 = sender_.Report({}, Ban("203.0.113.8/32"), "bob");
  ASSERT_TRUE(r2);
  auto m2 = mail::testing::Read(Sent().back().message);
  EXPECT_EQ(m2.parts.size(), 1u);
  EXPECT_EQ(m2.headers["X-ARF"], "PLAIN");
  EXPECT_EQ(m2.headers.count("List-Unsubscribe"), 0u);
  EXPECT_TRUE(Sent().back().settings.Bcc.empty());
  EXPECT_EQ(r2->Format, "text");
}

// A pass, a retry and subnet hooks at once, one report below the daily
// limit: one more goes out in all; the operator's forced send goes anyway.
TEST_F(SenderTest, ConcurrentSendsKeepTheDailyLimit) {
  // Four reports are stored against a limit of five, which leaves a single place for all the
  // threads to compete over.
  fleet_->Controller.OwnerReports.DailyLimit = 5;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(store_->AddOwnerReport({.ASN = 64999,
                                        .Value = "192.0.2." + std::to_string(i) + "/32",
                                        .Recipient = "x@y.example",
                                        .SentAt = now_.Add(-kMinute),
                                        .Outcome = "sent"}));
  }
  // Slow deliveries widen the window in which the sends overlap.
  sender_.Deliver = [this](const mail::Settings& s, std::string_view m) -> Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Deliveries may come from several threads at once, so the list of sent mails needs the lock.
    std::lock_guard lock(mu_);
    sent_.push_back({s, std::string(m)});
    return {};
  };
  for (int i = 0; i < 6; ++i) Ban("203.0.113." + std::to_string(i) + "/32");
  store::Sanction retried = Ban("198.51.100.77/32");
  config::List list;
  list.Name = "offenders";
  list.Offenders = config::Offenders{.Within = "7d"};
  std::vector<store::ListPart> a{
      {.List = "offenders", .Prefix = "198.51.100.0/24", .ASN = kASN, .Since = now_}};
  std::vector<store::ListPart> b{
      {.List = "offenders", .Prefix = "198.51.101.0/24", .ASN = kASN, .Since = now_}};
  Ban("198.51.101.5/32");
  // Holds all four threads until the last has started, so that they set off together.
  std::latch go(4);
  std::vector<std::thread> t;
  t.emplace_back([&] {
    go.arrive_and_wait();
    sender_.Pass({});
  });
  t.emplace_back([&] {
    go.arrive_and_wait();
    (void)sender_.Retry({}, retried);
  });
  t.emplace_back([&] {
    go.arrive_and_wait();
    sender_.SubnetsBlocked(list, a);
  });
  t.emplace_back([&] {
    go.arrive_and_wait();
    sender_.SubnetsBlocked(list, b);
  });
  for (auto& th : t) th.join();
  EXPECT_EQ(Sent().size(), 1u);
  // The four stored rows and the one that won make five. The losers must not have left rows that
  // count.
  EXPECT_EQ(*store_->OwnerReportsSent(0, now_.Add(-kHour)), 5);
  // The limit is now used up, so this send shows that the operator's path ignores it.
  auto forced = sender_.Report({}, Ban("203.0.113.200/32"), "alice");
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(SenderTest, RunSettlesRowsLeftDelivering) {
  // Reserving without settling leaves the row as a process stopped in the middle of a delivery
  // would.
  std::vector<store::OwnerReport> rows{
      {.ASN = kASN, .Value = "203.0.113.7/32", .Recipient = "desk@isp.example", .SentAt = now_}};
  ASSERT_TRUE(store_->ReserveOwnerReports(rows, {}));
  // With reporting off the passes in Run send nothing, so a change to the row can only come from
  // the settling at its start.
  fleet_->Controller.OwnerReports.Enabled = "off";
  std::stop_source stop;
  std::thread run([&] { sender_.Run(stop.get_token()); });
  // Polls for up to 200 times 10 ms, about 2 s, and ends early once the detail changes.
  for (int i = 0; i < 200 && (*store_->OwnerReportByID(rows[0].ID))->Detail != kUnconfirmed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.request_stop();
  run.join();
  auto r = *store_->OwnerReportByID(rows[0].ID);
  // An unconfirmed delivery is settled as sent, with the detail telling it apart from a confirmed
  // one.
  EXPECT_EQ(r->Outcome, "sent");
  EXPECT_EQ(r->Detail, kUnconfirmed);
}

TEST_F(SenderTest, WakesPassSoon) {
  std::stop_source stop;
  std::thread run([&] { sender_.Run(stop.get_token()); });
  // The first pass runs at once; a wake brings the next.
  Ban("203.0.113.7/32");
  // Wake does nothing until Run has marked itself running, and the ban may land before or after
  // the first pass, so the wake is repeated, for about 5 s at most.
  for (int i = 0; i < 500 && Sent().empty(); ++i) {
    sender_.Wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.request_stop();
  run.join();
  // However many wakes arrived, the cursor lets the ban be reported only once.
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace mw::ownerreport
