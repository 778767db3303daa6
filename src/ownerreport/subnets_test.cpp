// Subnet reports over a real store: one mail per desk, the account of each
// subnet, the refusals, and a delivery through the aiosmtpd fixture.
#include <gtest/gtest.h>

#include "log/log_testing.h"
#include "mail/gmime_testing.h"
#include "mail/mail_testing.h"
#include "ownerreport/ownerreport.h"
#include "ownerreport/ownerreport_testing.h"
#include "text/text.h"

namespace mw::ownerreport {
namespace {

using testing::kASN;
using testing::SenderTest;
using timeutil::kHour;
using timeutil::kMinute;

// Each test hands list_ and some Part values to SubnetsBlocked. Only offenders lists lead to
// subnet reports, so list_ must carry an Offenders block; its 30d window becomes "30 days" in the
// mail.
class SubnetTest : public SenderTest {
 protected:
  // The base SetUp must run first, as it prepares the sender and store. One test below also calls
  // this by hand to start over, so state that has to be fresh belongs here.
  void SetUp() override {
    SenderTest::SetUp();
    list_.Name = "offenders";
    list_.Offenders = config::Offenders{.Within = "30d"};
  }
  // The block starts one minute before now_. A share of 0 leaves the percentage out of the account
  // of the subnet.
  store::ListPart Part(std::string prefix, uint32_t asn = kASN, double share = 0) {
    return {.List = "offenders",
            .Prefix = std::move(prefix),
            .ASN = asn,
            .ASName = "Example ISP",
            .Since = now_.Add(-kMinute),
            .Share = share};
  }
  config::List list_;
};

TEST_F(SubnetTest, OneMailPerDesk) {
  SetDesk(64501, "DESK@isp.example");
  SetDesk(64502, "other@isp2.example");
  Ban("198.51.100.7/32", kHour);
  Ban("198.51.101.9/32", kHour, 64501);
  Ban("203.0.113.5/32", kHour, 64502);
  sender_.SubnetsBlocked(list_, {Part("198.51.100.0/24"), Part("198.51.101.0/24", 64501),
                                 Part("203.0.113.0/24", 64502)});
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  auto first = mail::testing::Read(sent[0].message);
  // The subject names AS64500 although the second subnet is of AS64501: with several subnets in
  // one mail, the first one gives the network.
  EXPECT_TRUE(first.subject.starts_with(
      "Abuse report: 2 subnets of AS64500 blocked after repeated attacks - Tue, 08 Dec 2026"))
      << first.subject;
  EXPECT_EQ(first.headers["X-Moatwarden"], "subnet-report");
  // A subnet report is a single text part with no X-ARF document, unlike the report about one
  // address.
  EXPECT_EQ(first.headers.count("X-ARF"), 0u);
  ASSERT_EQ(first.parts.size(), 1u);
  std::string body = first.parts[0].content;
  EXPECT_NE(body.find("Network: AS64500 Example ISP\r\nSubnets blocked: 198.51.100.0/24, "
                      "198.51.101.0/24\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("over the last 30 days"), std::string::npos);
  auto rows = Reports();
  ASSERT_EQ(rows.size(), 3u);
  std::map<std::string, store::OwnerReport> by;
  for (auto& r : rows) by[r.Value] = r;
  // Each subnet gets its own row, but rows of the same mail share the message ID and the body. The
  // repeat check further down relies on these rows being per subnet.
  EXPECT_EQ(by["198.51.100.0/24"].MessageID, by["198.51.101.0/24"].MessageID);
  EXPECT_EQ(by["198.51.100.0/24"].Kind, "subnet");
  EXPECT_EQ(by["198.51.100.0/24"].Detail, "offenders");
  EXPECT_EQ(by["198.51.100.0/24"].Rule, "offenders");
  EXPECT_EQ(by["198.51.100.0/24"].Body, by["198.51.101.0/24"].Body);
  EXPECT_NE(by["198.51.100.0/24"].MessageID, by["203.0.113.0/24"].MessageID);
  EXPECT_EQ(first.headers["X-Moatwarden-Report"], by["198.51.100.0/24"].ReportID);
  auto second = mail::testing::Read(sent[1].message);
  EXPECT_NE(second.subject.find("203.0.113.0/24 blocked"), std::string::npos);
  // A second hook the same day mails nothing again.
  sender_.SubnetsBlocked(list_, {Part("198.51.100.0/24")});
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(SubnetTest, TheAccountOfASubnet) {
  // Addresses .0 to .129 are banned once each, from 1 hour back to 3 hours 9 minutes back. The two
  // older bans of .0 that follow raise its count to 3 without adding an address.
  for (int i = 0; i < 130; ++i) Ban("198.51.100." + std::to_string(i) + "/32", kHour + i * kMinute);
  Ban("198.51.100.0/32", 3 * kHour);
  Ban("198.51.100.0/32", 4 * kHour);
  // This ban and the next are the newest in the subnet, so they would head the result if they were
  // not left out: one comes from a fleet: rule, the other is marked as not enforced.
  Ban("198.51.100.200/32", kMinute, kASN, "fleet:ssh-auth");
  store::Sanction off = Ban("198.51.100.201/32", kMinute);
  ASSERT_TRUE(store_->db().Exec("UPDATE sanctions SET enforced = 0 WHERE id = ?", {off.ID}));
  // The result is capped at 100 addresses and the rest comes back as a number: 130 distinct
  // addresses less 100 gives 30. Repeated bans of one address do not raise it.
  auto [bans, more] = sender_.subnetBans(kASN, *net::ParsePrefix("198.51.100.0/24"),
                                         now_.Add(-30 * 24 * kHour), now_);
  ASSERT_EQ(bans.size(), 100u);
  EXPECT_EQ(more, 30);
  // Addresses come newest first by their latest ban, so .0, banned an hour ago, leads.
  EXPECT_EQ(bans[0].Sanction.Value, "198.51.100.0/32");
  EXPECT_EQ(bans[0].Bans, 3);
  for (const auto& b : bans) {
    EXPECT_NE(b.Sanction.Value, "198.51.100.200/32");
    EXPECT_NE(b.Sanction.Value, "198.51.100.201/32");
  }
  store::ListPart part = Part("198.51.100.0/24", kASN, 50.8);
  // One evidence line has a time and a port and the other has neither, which covers both ways
  // subnetAccount lays out a line.
  bans[0].Sanction.Evidence = {{now_.Add(-kHour), "sshd: Failed password", {{"src_port", "5123"}}},
                               {{}, "no time here", {}}};
  std::string a = subnetAccount(part, bans, more, 3, now_);
  std::vector<std::string> lines;
  for (auto l : text::Split(a, "\n")) lines.emplace_back(l);
  EXPECT_EQ(lines[0],
            "Subnet 198.51.100.0/24 (AS64500 Example ISP) — blocked on 2026-12-08 13:59 UTC");
  EXPECT_EQ(lines[1],
            "130 distinct addresses of this subnet were banned by our servers between 2026-12-08 "
            "and 2026-12-08 UTC — 50.8 % of the subnet. The latest, UTC:");
  // The value is padded to 22 columns. The agent shows as web1, not by its display name, because
  // subnetAccount prints the name it is given and leaves the mapping to its caller.
  EXPECT_EQ(lines[2],
            "  2026-12-08 13:00:00  198.51.100.0            ssh-auth on web1 (14 events, banned 3 "
            "times)");
  EXPECT_EQ(lines[102], "  … and 30 more addresses.");
  EXPECT_EQ(lines[103], "Sample log lines (UTC, then as the server wrote them):");
  EXPECT_EQ(lines[104], "  2026-12-08T13:00:00Z  src port 5123  sshd: Failed password");
  EXPECT_EQ(lines[105], "  no time here");
}

TEST_F(SubnetTest, Refusals) {
  auto sink = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger(std::make_shared<log::Output>(sink));
  // The logger is a local of this test while sender_ belongs to the fixture, so the pointer is
  // cleared again before the test returns.
  sender_.Log = &logger;
  Ban("198.51.100.7/32", kHour);
  // Off in any letter case: no report, no log line.
  fleet_->Controller.OwnerReports.Subnets = "Off";
  sender_.SubnetsBlocked(list_, {Part("198.51.100.0/24")});
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(sink->Text(), "");
  // An empty value does not switch subnet reports off: the cases below get past this setting and
  // log reasons of their own.
  fleet_->Controller.OwnerReports.Subnets = "";
  // Not an offenders list: nothing.
  config::List plain;
  plain.Name = "plain";
  sender_.SubnetsBlocked(plain, {Part("198.51.100.0/24")});
  EXPECT_TRUE(Sent().empty());
  // Reporting "off" wins even though the same setting names a contact to write to.
  ASSERT_TRUE(
      store_->SetNetworkSetting({.ASN = 64503, .Reporting = "off", .Contact = "x@y.example"}));
  sender_.SubnetsBlocked(list_, {Part("192.0.2.0/24", 64503)});
  EXPECT_NE(sink->Text().find(
                "msg=\"subnet report not sent\" prefix=192.0.2.0/24 why=\"this network: off\""),
            std::string::npos)
      << sink->Text();
  // This refusal is logged for the list as a whole. Org is put back afterwards, or it would hide
  // the next case.
  fleet_->Controller.Reporter.Org = "";
  sender_.SubnetsBlocked(list_, {Part("198.51.100.0/24")});
  EXPECT_NE(sink->Text().find("list=offenders why=\"the reporter identity is incomplete"),
            std::string::npos);
  fleet_->Controller.Reporter.Org = "Example Hosting";
  ASSERT_TRUE(store_->UnsubscribeDesk("desk@isp.example", "link", now_.Add(-kHour)));
  sender_.SubnetsBlocked(list_, {Part("198.51.100.0/24")});
  EXPECT_NE(sink->Text().find("to=desk@isp.example why=\"the desk asked on 2026-12-08 to receive "
                              "no more reports\""),
            std::string::npos);
  // No refusal above may leave a mail or a stored report behind, since a stored row would count as
  // a report made.
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Reports().empty());
  sender_.Log = nullptr;
}

// A desk whose unsubscribe or delay record cannot be read gets nothing
// automatic, neither an address report nor a subnet report: "not now", never
// "go ahead". The operator's send asks neither record.
TEST_F(SubnetTest, UnreadableDeskRecordsSendNothing) {
  // report is the text expected in the log line of the address report, subnet the one in that of
  // the subnet report.
  struct Case {
    std::string table, report, subnet;
  } cases[] = {
      {"desk_unsubscribes", "why=\"cannot tell whether desk@isp.example unsubscribed: ",
       "to=desk@isp.example why=\"cannot tell whether the desk unsubscribed: "},
      {"desk_delays", "why=\"cannot tell whether desk@isp.example takes our mail: ",
       "to=desk@isp.example why=\"cannot tell whether the desk takes our mail: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // Running the fixture's cycle by hand gives each case a new store, so the table dropped for
    // one case is back for the next.
    TearDown();
    SetUp();
    auto sink = std::make_shared<log::testing::CaptureSink>();
    log::Logger logger(std::make_shared<log::Output>(sink));
    sender_.Log = &logger;
    Ban("198.51.100.7/32", kHour);
    // With the table gone the lookup fails outright, which must be told apart from a lookup that
    // finds no record.
    ASSERT_TRUE(store_->db().ExecScript("DROP TABLE " + c.table + ";"));
    sender_.Pass({});
    sender_.SubnetsBlocked(list_, {Part("198.51.100.0/24")});
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Reports().empty());
    const std::string log = sink->Text();
    EXPECT_NE(log.find("msg=\"owner report not sent\" value=198.51.100.7/32 asn=64500 " + c.report),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("msg=\"subnet report not sent\" list=offenders " + c.subnet),
              std::string::npos)
        << log;
    // The table is still missing here, yet the operator's report goes out and is the first mail of
    // the case.
    auto forced = sender_.Report({}, Ban("198.51.100.8/32"), "alice");
    EXPECT_TRUE(forced) << forced.error().message();
    EXPECT_EQ(Sent().size(), 1u);
    sender_.Log = nullptr;
  }
}

// Three desks are due a mail under a limit of 2. The third gets neither a mail nor a row, so
// nothing claims it was reported.
TEST_F(SubnetTest, DailyLimitHalfway) {
  fleet_->Controller.OwnerReports.DailyLimit = 2;
  SetDesk(64501, "a@n1.example");
  SetDesk(64502, "b@n2.example");
  SetDesk(64503, "c@n3.example");
  Ban("198.51.100.7/32", kHour, 64501);
  Ban("198.51.101.7/32", kHour, 64502);
  Ban("198.51.102.7/32", kHour, 64503);
  sender_.SubnetsBlocked(list_, {Part("198.51.100.0/24", 64501), Part("198.51.101.0/24", 64502),
                                 Part("198.51.102.0/24", 64503)});
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Reports().size(), 2u);
}

// Through a real SMTP server: the mail that arrives is the one composed.
TEST_F(SubnetTest, DeliveredThroughSMTP) {
  std::string why;
  auto fixture = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, why);
  // Without a working fixture the test is skipped with the reason, not failed.
  if (!fixture) GTEST_SKIP() << why;
  smtp_.Host = fixture->Addr("starttls");
  // The fixture's certificate comes from its own CA, which the dialer has to be told about for
  // STARTTLS to verify. Deliver captures d by reference, so d must outlive the sending.
  mail::Dialer d;
  d.CAFile = fixture->ca().ca_file;
  sender_.Deliver = [&](const mail::Settings& s, std::string_view m) {
    return mail::SendMessage(s, m, d);
  };
  std::string kept;
  sender_.Keep = [&](const Context&, std::string_view m) -> Status {
    kept = std::string(m);
    return {};
  };
  Ban("198.51.100.7/32", kHour);
  sender_.SubnetsBlocked(list_, {Part("198.51.100.0/24")});
  ASSERT_TRUE(fixture->WaitFor(1));
  auto got = fixture->Messages()[0];
  // The copy given to Keep and the message the server received must match byte for byte.
  EXPECT_EQ(got.raw, kept);
  EXPECT_EQ(got.rcpt_tos, std::vector<std::string>{"desk@isp.example"});
  EXPECT_EQ(got.mail_from, "abuse@example.org");
}

}  // namespace
}  // namespace mw::ownerreport
