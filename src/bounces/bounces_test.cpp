// Bounces and delay notices: the DSN and prose fixtures through Parse and
// ParseDelay, then settling, delays and ties over a real store with the
// real owner-report sender resending.
#include "bounces/bounces.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "bounces/dovecot_testing.h"
#include "contacts/contacts_testing.h"
#include "bounces/poller.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "mail/mail_testing.h"
#include "ownerreport/ownerreport_testing.h"
#include "store/store.h"

namespace mw::bounces {
namespace {

using timeutil::kMinute;

// The fixture tables check that the text is not empty before they parse it: an empty text would
// otherwise pass for a message that is rightly no bounce.
std::string Fixture(const std::string& name) {
  return mail::testing::ReadFile(std::string(MOAT_TESTDATA) + "/" + name);
}

// The UUID expected from the fixtures' returned headers. Its first 8 hex digits, 7f3e2a10, are the
// tag expected in the rows below.
const std::string kUUID = "7f3e2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// Every message goes through both Parse and ParseDelay, and the two flags say which of them must
// accept it. No row sets both, as a notice is either a failure or a delay.
TEST(Parse, Fixtures) {
  struct Case {
    std::string file;
    bool bounce, delay;
    // The rows fill Bounce by position: Recipient, Status, Reason, MessageID, Report, Tag,
    // ReportingMTA. A field added or moved in Bounce shifts the values here, so the rows must
    // change with it.
    Bounce want;
  } cases[] = {
      {"rfc3464-failed.eml", true, false,
       {"desk@isp.example", "5.1.1", "550 5.1.1 <desk@isp.example>... User unknown",
        "<report-1@example.org>", kUUID, "7f3e2a10", "mx.isp.example"}},
      {"rfc3464-delayed.eml", false, true,
       {"desk@isp.example", "4.4.7", "451 4.4.7 try again later", "<report-1@example.org>", kUUID, "",
        "mx.isp.example"}},
      // No Action field: a bounce, by the report's Message-ID.
      {"rfc3464-noaction.eml", true, false,
       {"abuse@example.org", "5.2.2", "", "<report-1@example.org>", "", "", "relay.example"}},
      {"prose-qmail.eml", true, false,
       // The prose status stands at a line's start only.
       {"desk@isp.example", "", "", "<report-1@example.org>", "", "7f3e2a10", ""}},
      {"prose-recipient.eml", true, false,
       {"desk@isp.example", "5.1.1", "The email account that you tried to reach does not exist", "", "",
        "", ""}},
      {"prose-noclue.eml", false, false, {}},
      {"not-a-bounce.eml", false, false, {}},
  };
  for (const auto& c : cases) {
    std::string raw = Fixture(c.file);
    ASSERT_FALSE(raw.empty()) << c.file;
    auto b = Parse(raw);
    auto d = ParseDelay(raw);
    EXPECT_EQ(b.has_value(), c.bounce) << c.file;
    EXPECT_EQ(d.has_value(), c.delay) << c.file;
    // Takes the result of whichever reader accepted the message. When the flags above did not
    // match, the fields are still compared, so one run shows all the differences.
    const std::optional<Bounce>& got = b ? b : d;
    if (!got) continue;
    EXPECT_EQ(got->Recipient, c.want.Recipient) << c.file;
    EXPECT_EQ(got->Status, c.want.Status) << c.file;
    EXPECT_EQ(got->Reason, c.want.Reason) << c.file;
    EXPECT_EQ(got->MessageID, c.want.MessageID) << c.file;
    EXPECT_EQ(got->Report, c.want.Report) << c.file;
    EXPECT_EQ(got->Tag, c.want.Tag) << c.file;
    EXPECT_EQ(got->ReportingMTA, c.want.ReportingMTA) << c.file;
  }
}

// Compares what must hold for both mail systems: the class of the status by its first digit, the
// end of the reason and the presence of a Message-ID, not the exact wording.
TEST(Parse, MTAFixtures) {
  // DSNs written by postfix and exim4 (testdata/make-mta-fixtures).
  for (const char* f : {"postfix-failed.eml", "exim-failed.eml"}) {
    std::string raw = Fixture(f);
    ASSERT_FALSE(raw.empty()) << f;
    auto b = Parse(raw);
    ASSERT_TRUE(b) << f;
    EXPECT_EQ(b->Recipient, "refuse-550@desk.test") << f;  // not postfix's X-Postfix-Sender
    EXPECT_TRUE(b->Status.starts_with("5.")) << f;
    // A folded Diagnostic-Code is read whole.
    EXPECT_TRUE(b->Reason.ends_with("User unknown in virtual mailbox table")) << f << ": " << b->Reason;
    EXPECT_FALSE(b->MessageID.empty()) << f;
    EXPECT_EQ(b->Report, kUUID) << f;
    EXPECT_FALSE(ParseDelay(raw)) << f;
  }
  // The temporary refusals: a status of class 4, accepted by ParseDelay and turned down by Parse,
  // the mirror image of the loop above.
  for (const char* f : {"postfix-delayed.eml", "exim-delayed.eml"}) {
    std::string raw = Fixture(f);
    ASSERT_FALSE(raw.empty()) << f;
    auto d = ParseDelay(raw);
    ASSERT_TRUE(d) << f;
    EXPECT_EQ(d->Recipient, "refuse-450@desk.test") << f;
    EXPECT_TRUE(d->Status.starts_with("4.")) << f;
    EXPECT_FALSE(Parse(raw)) << f;
  }
}

TEST(Bounces, Helpers) {
  EXPECT_EQ(valueShapes("203.0.113.7"), (std::vector<std::string>{"203.0.113.7", "203.0.113.7/32"}));
  EXPECT_EQ(valueShapes("2001:db8::1"), (std::vector<std::string>{"2001:db8::1", "2001:db8::1/128"}));
  EXPECT_EQ(valueShapes("198.51.100.0/24"), (std::vector<std::string>{"198.51.100.0/24"}));
  // The sender is empty here, so the subject alone has to decide; in the next line the subject
  // says nothing and the sender decides, here written in upper case.
  EXPECT_TRUE(looksLikeBounce("Échec de la remise", ""));
  EXPECT_TRUE(looksLikeBounce("x", "MAILER-DAEMON@x.example"));
  EXPECT_FALSE(looksLikeBounce("Re: your report", "desk@isp.example"));
  auto b = Parse(Fixture("rfc3464-failed.eml"));
  // The tied report carries just the value, which the stored reply is expected to take over as its
  // own.
  store::OwnerReport tied{.Value = "203.0.113.7/32"};
  replies::Reply r = replyOfBounce(Fixture("rfc3464-failed.eml"), *b, &tied, ownerreport::testing::kNow);
  EXPECT_EQ(r.Kind, "bounce");
  EXPECT_TRUE(r.Auto);
  EXPECT_EQ(r.MessageID, "<dsn-1@mx.isp.example>");
  EXPECT_EQ(r.From, "mailer-daemon@mx.isp.example");
  EXPECT_EQ(r.Subject, "Undelivered Mail Returned to Sender");
  // Built as recipient, colon, status, reason. The code 5.1.1 shows twice because the diagnostic
  // text repeats it.
  EXPECT_EQ(r.Text, "desk@isp.example: 5.1.1 550 5.1.1 <desk@isp.example>... User unknown");
  EXPECT_EQ(r.Value, "203.0.113.7/32");
  EXPECT_EQ(r.Date, timeutil::Time::Date(2026, 12, 8, 14, 5, 0, 0));
}

// A mailbox held in memory: what the poller's pass sees of a folder.
class MemorySource : public Source {
 public:
  // The number that tells whether stored UIDs still mean the same messages. Changing it, as
  // ValidityChangeReadsFromTheStart does, makes the poller read the folder from its beginning.
  uint32_t validity = 7;
  // Keyed by UID. The map's ascending order is what lets After hand messages out in UID order, on
  // which the resume point depends.
  std::map<uint32_t, std::string> mail;
  // The UIDs the poller marked as seen. A message that waits for a person must stay out of this
  // set.
  std::set<uint32_t> seen;
  int fail_after = -1;  // After fails once this many messages were handed out
  uint32_t Validity() const override { return validity; }
  // Hands out the messages above last, at most 200 in one call, so a larger folder would need
  // further calls starting from the last UID handled.
  Status After(const Context&, uint32_t last, const std::function<void(Message)>& each) override {
    int n = 0;
    for (auto& [uid, raw] : mail) {
      if (uid <= last) continue;
      if (n == 200) break;
      // The error comes after n messages have already gone to the callback, and it disarms itself
      // so that the next call succeeds. With fail_after at 2, two messages are handed out and the
      // third brings the failure; if there is no third, no failure is raised.
      if (fail_after >= 0 && n == fail_after) {
        fail_after = -1;
        return Fail("imap: fetch: connection reset");
      }
      each({uid, raw});
      ++n;
    }
    return {};
  }
  // The rest of the interface succeeds without doing anything, as these tests look only at reading
  // and marking.
  Status Append(const Context&, std::string_view, std::string_view) override { return {}; }
  Status Close() override { return {}; }
  Status Create(const Context&, std::string_view) override { return {}; }
  Result<bool> Idle(const Context&, timeutil::Duration) override { return false; }
  Result<int64_t> Purge(const Context&, std::string_view, const timeutil::Time&, bool) override {
    return 0;
  }
  Status Seen(const Context&, uint32_t uid) override {
    seen.insert(uid);
    return {};
  }
};

// Joins the store and sender of SenderTest to a Poller. A typical test bans a value, runs
// sender_.Pass to send the report, takes it from Reports(), whose first entry is the newest, puts
// a notice about it into a MemorySource and runs Pass. The store, the log and the captured mails
// then show what the poller did.
class SettleTest : public ownerreport::testing::SenderTest {
 protected:
  void SetUp() override {
    // Goes first, because the pointer to store_ is taken right below.
    SenderTest::SetUp();
    log_ = log::Logger(std::make_shared<log::Output>(sink_));
    // A bare pointer: a test that replaces store_ must set it again, as KillChild does.
    poller_.Store = store_.get();
    poller_.Log = &log_;
    // The clock and the settings are read through the fixture at the time of the call, so a test
    // may change now_ or mailbox_ between passes without setting up the poller again.
    poller_.Now = [this] { return now_; };
    poller_.Settings = [this] { return mailbox_; };
    // Counts the call before anything can fail, so resent_ holds attempts and not successes. The
    // sanction is looked up anew from the report's SanctionID, and a store error and a missing
    // sanction end in the same failure.
    poller_.Resend = [this](const Context& ctx, const store::OwnerReport& r) -> Status {
      ++resent_;
      auto s = store_->SanctionByID(r.SanctionID);
      if (!s || !*s) return Fail("the sanction is gone");
      auto sent = sender_.Retry(ctx, **s);
      if (!sent) return Fail(sent.error());
      return {};
    };
    mailbox_.IMAP = "imap.example.org";
    mailbox_.User = "abuse@example.org";
    mailbox_.Read = true;
    // Our own address. It must not be taken as a desk, even when a lookup offers it.
    mailbox_.Self = {"abuse@example.org"};
  }
  // A desk the lookup found for the network (no hand-set desk), cached for
  // the cell of value.
  void FoundDesk(const std::string& value, const std::string& email) {
    // Written without a contact, so that the desk SenderTest sets by hand gives way to the one
    // found by lookup.
    ASSERT_TRUE(store_->SetNetworkSetting({.ASN = ownerreport::testing::kASN, .UpdatedAt = now_}));
    auto a = *net::ParseAddr(value);
    auto [lo, hi] = store::CellOf(a);
    // The desk is stored for the address cell and, below, for the whole network, since a switch is
    // expected to change both entries.
    ASSERT_TRUE(store_->SetBlockContact({.Lo = lo, .Hi = hi, .ASN = ownerreport::testing::kASN,
                                         .Email = email, .Source = "abusix", .Sample = value,
                                         .CheckedAt = now_}));
    ASSERT_TRUE(store_->SetNetworkContact({.ASN = ownerreport::testing::kASN, .Email = email,
                                           .Source = "abusix", .Sample = value, .CheckedAt = now_}));
  }
  // A DSN saying the desk refused the report.
  std::string DSN(const store::OwnerReport& r, const std::string& rcpt, const std::string& action = "failed") {
    // The counter gives every notice a Message-ID of its own; a repeated one would be dropped as
    // stored already. The last part holds headers of the returned mail, which offer two ways to
    // tie the notice to r: the report UUID and the Message-ID. The action selects the status,
    // 5.1.1 for failed and 4.4.1 otherwise, while the diagnostic text stays the same.
    return "From: MAILER-DAEMON@mx.isp.example\r\nSubject: Undelivered Mail\r\nMessage-ID: <dsn-" +
           std::to_string(++dsn_) +
           "@mx.isp.example>\r\nContent-Type: multipart/report; report-type=delivery-status; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.isp.example\r\n\r\n"
           "Final-Recipient: rfc822; " + rcpt + "\r\nAction: " + action + "\r\nStatus: " +
           (action == "failed" ? "5.1.1" : "4.4.1") +
           "\r\nDiagnostic-Code: smtp; 550 no such user\r\n\r\n--b\r\nContent-Type: text/rfc822-headers\r\n\r\n"
           "Message-ID: " + r.MessageID + "\r\nX-Moatwarden-Report: " + r.ReportID + "\r\n\r\n--b--\r\n";
  }
  // Hands the source straight to pollWith, so no mailbox is opened. A failed pass fails the test
  // but gives zero counts, which lets the caller go on; a test that expects a failure has to call
  // pollWith itself.
  Counts Pass(MemorySource& src) {
    auto c = poller_.pollWith({}, src, mailbox_);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : Counts{};
  }

  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger log_;
  Poller poller_;
  Mailbox mailbox_;
  int resent_ = 0;
  int dsn_ = 0;
};

TEST_F(SettleTest, SwitchesToAnAlternateAndResendsOnce) {
  FoundDesk("203.0.113.7", "desk@isp.example");
  Ban("203.0.113.7/32");
  sender_.Pass({});
  store::OwnerReport first = Reports().at(0);
  ASSERT_EQ(first.Recipient, "desk@isp.example");
  std::vector<std::string> asked;
  // The list tries the filter: the first entry is the bounced desk in other letter case, the
  // second is our own address, so the third is the first one fit to take over.
  poller_.Alternates = [&](const Context&, std::string_view a) -> Result<std::vector<std::string>> {
    asked.emplace_back(a);
    return std::vector<std::string>{"Desk@ISP.example", "abuse@example.org", "noc@isp.example"};
  };
  MemorySource src;
  src.mail[1] = DSN(first, "desk@isp.example");
  Counts c = Pass(src);
  EXPECT_EQ(c.Bounces, 1);
  EXPECT_EQ(asked, std::vector<std::string>{"203.0.113.7"});
  EXPECT_TRUE(src.seen.count(1));
  // The cell's entry now has the new desk and remembers the old one under Tried, so that a later
  // switch can pass over it.
  auto block = **store_->BlockContactOf(*net::ParseAddr("203.0.113.7"));
  EXPECT_EQ(block.Email, "noc@isp.example");
  EXPECT_EQ(block.Tried, std::vector<std::string>{"desk@isp.example"});
  EXPECT_EQ((**store_->NetworkContact(ownerreport::testing::kASN)).Email, "noc@isp.example");
  EXPECT_EQ((**store_->OwnerReportByID(first.ID)).Outcome, "bounced");
  // The first report and its resend, the second one to the new desk.
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].settings.To, std::vector<std::string>{"noc@isp.example"});
  // The resend is a report of its own with its own ID. Its By value of bounce is how the poller
  // can tell it from a first report.
  store::OwnerReport again = Reports().at(0);
  EXPECT_EQ(again.By, "bounce");
  EXPECT_NE(sink_->Text().find("bounces: a desk bounces, the next address takes over"), std::string::npos);
  // The resent report bounces too: marked, never sent a third time.
  src.mail[2] = DSN(again, "noc@isp.example");
  // The first notice is still in the folder, but the stored UID is past it, so this pass handles
  // the second alone.
  Pass(src);
  EXPECT_EQ((**store_->OwnerReportByID(again.ID)).Outcome, "bounced");
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(resent_, 1);
  // The bounces are kept in the reports' threads.
  EXPECT_EQ(store_->RepliesOfReport(first.ID)->size(), 1u);
  EXPECT_EQ(store_->RepliesOfReport(again.ID)->at(0).Kind, "bounce");
}

// The same switch end to end: the next desk from RDAP through the contact
// resolver, both reports delivered by the real sender to aiosmtpd.
TEST_F(SettleTest, SwitchThroughRDAPAndSMTP) {
  std::string why;
  // When the SMTP fixture cannot start, the test is skipped and why says what went wrong.
  auto smtp = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, why);
  if (!smtp) GTEST_SKIP() << why;
  contacts::testing::RDAPFixture rdap;
  // The abuse contact is the desk that bounces and the technical one is written partly in upper
  // case. The second must take over, and in lower case, as the recipient check below expects.
  rdap.Set("203.0.113.7",
           {200, contacts::testing::rdapJSON("203.0.113.0", "203.0.113.255",
                                             {{"\"abuse\"", {"\"desk@isp.example\""}},
                                              {"\"technical\"", {"\"NOC@isp.example\""}}})});
  resolver_.RDAPBase = rdap.Base() + "/";
  resolver_.HTTP = rdap.Client();
  // The poller passes the address as text, while the resolver takes a parsed one; text that does
  // not parse becomes a failed lookup.
  poller_.Alternates = [this](const Context& ctx, std::string_view text) -> Result<std::vector<std::string>> {
    auto a = net::ParseAddr(text);
    if (!a) return Fail(a.error());
    return resolver_.Alternates(ctx, *a);
  };
  smtp_.Host = smtp->Addr("starttls");
  mail::Dialer dialer;
  dialer.CAFile = smtp->ca().ca_file;
  // The dialer is copied into the callback here, so its CA file has to be set before this line to
  // have an effect.
  sender_.Deliver = [dialer](const mail::Settings& s, std::string_view m) {
    return mail::SendMessage(s, m, dialer);
  };
  FoundDesk("203.0.113.7", "desk@isp.example");
  Ban("203.0.113.7/32");
  sender_.Pass({});
  // Waits for delivery before the notice is written, so the two messages arrive in a known order.
  ASSERT_TRUE(smtp->WaitFor(1));
  store::OwnerReport first = Reports().at(0);
  MemorySource src;
  src.mail[1] = DSN(first, "desk@isp.example");
  EXPECT_EQ(Pass(src).Bounces, 1);
  ASSERT_TRUE(smtp->WaitFor(2));
  auto got = smtp->Messages();
  EXPECT_EQ(got[0].rcpt_tos, std::vector<std::string>{"desk@isp.example"});
  EXPECT_EQ(got[1].rcpt_tos, std::vector<std::string>{"noc@isp.example"});
  EXPECT_NE(got[1].raw.find("X-Moatwarden-Report: " + Reports().at(0).ReportID), std::string::npos);
  // The first desk came from the stored contact, so the lookup for the next address is the single
  // question put to RDAP.
  EXPECT_EQ(rdap.Asked(), 1);
}

TEST_F(SettleTest, HandSetDeskNeverSwitches) {
  // SenderTest's desk is the network setting's contact.
  Ban("203.0.113.8/32");
  sender_.Pass({});
  store::OwnerReport r = Reports().at(0);
  int asked = 0;
  // Offers a usable address on purpose: if the poller did ask, the desk would have something to
  // switch to, so a count of zero shows that a desk set by hand is not even looked up.
  poller_.Alternates = [&](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    ++asked;
    return std::vector<std::string>{"other@isp.example"};
  };
  MemorySource src;
  src.mail[1] = DSN(r, "desk@isp.example");
  Pass(src);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(resent_, 0);
  // The address stays as set and the bounce is recorded beside it, which is how the trouble with
  // the desk becomes visible.
  auto nc = **store_->NetworkContact(ownerreport::testing::kASN);
  EXPECT_EQ(nc.Email, "desk@isp.example");
  EXPECT_FALSE(nc.BouncedAt.IsZero());
  EXPECT_NE(sink_->Text().find("bounces: a desk bounces\" asn=64500"), std::string::npos) << sink_->Text();
  // A second bounce within 30 days only marks its report.
  now_ = now_.Add(timeutil::kHour * 25);
  Ban("203.0.113.9/32");
  sender_.Pass({});
  // The ban of another address a day later gives a new report to the same desk, and the ID check
  // makes sure the second notice is not about the first report.
  store::OwnerReport r2 = Reports().at(0);
  ASSERT_NE(r2.ID, r.ID);
  src.mail[2] = DSN(r2, "desk@isp.example");
  Pass(src);
  EXPECT_EQ((**store_->OwnerReportByID(r2.ID)).Outcome, "bounced");
  EXPECT_EQ(resent_, 0);
}

TEST_F(SettleTest, HandSetBlockDeskNeverSwitches) {
  FoundDesk("203.0.113.7", "lookup@isp.example");
  ASSERT_TRUE(store_->SetManualBlockContact(ownerreport::testing::kASN, *net::ParsePrefix("203.0.113.0/25"),
                                            "desk@isp.example", now_));
  Ban("203.0.113.7/32");
  sender_.Pass({});
  store::OwnerReport r = Reports().at(0);
  ASSERT_EQ(r.Recipient, "desk@isp.example");
  int asked = 0;
  poller_.Alternates = [&](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    ++asked;
    return std::vector<std::string>{"other@isp.example"};
  };
  MemorySource src;
  src.mail[1] = DSN(r, "desk@isp.example");
  Pass(src);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(resent_, 0);
  // The bounce must land on the hand-set entry of the block, not on the looked-up contact that
  // also covers this address.
  auto manual = **store_->ManualBlockContactOf(*net::ParseAddr("203.0.113.7"));
  EXPECT_EQ(manual.Email, "desk@isp.example");
  EXPECT_FALSE(manual.BouncedAt.IsZero());  // its bounce recorded
}

TEST_F(SettleTest, BounceToOurOwnAddressTiesByMessageID) {
  Ban("203.0.113.7/32");
  sender_.Pass({});
  store::OwnerReport r = Reports().at(0);
  MemorySource src;
  // With our own address as the failed recipient, the notice names no desk, so what is left to tie
  // it is the returned mail itself.
  std::string dsn = DSN(r, "abuse@example.org");
  // Without the report header: the Message-ID ties it.
  dsn.erase(dsn.find("X-Moatwarden-Report"), dsn.find("\r\n\r\n--b--") - dsn.find("X-Moatwarden-Report"));
  src.mail[1] = dsn;
  Pass(src);
  EXPECT_EQ((**store_->OwnerReportByID(r.ID)).Outcome, "bounced");
  // Our own address in the notice must not replace the desk on record.
  EXPECT_EQ((**store_->NetworkContact(ownerreport::testing::kASN)).Email, "desk@isp.example");
}

TEST_F(SettleTest, DelaysMarkAFailingDeskOnce) {
  Ban("203.0.113.7/32");
  sender_.Pass({});
  store::OwnerReport r = Reports().at(0);
  MemorySource src;
  // Four delay notices, an hour apart. The third makes the desk count as failing, as the logged
  // delayed=3 shows, and the fourth is there to prove that the warning is not logged again.
  for (uint32_t i = 1; i <= 4; ++i) {
    src.mail[i] = DSN(r, "desk@isp.example", "delayed");
    now_ = now_.Add(timeutil::kHour);
    Pass(src);
    EXPECT_TRUE(src.seen.count(i));
  }
  EXPECT_TRUE(store_->DeskIsFailing("desk@isp.example", now_)->Failing);
  std::string logged = sink_->Text();
  size_t first = logged.find("bounces: a desk is not taking our mail");
  ASSERT_NE(first, std::string::npos);
  // Searches on from just behind the first match, so any second warning would be found.
  EXPECT_EQ(logged.find("bounces: a desk is not taking our mail", first + 1), std::string::npos);
  EXPECT_NE(logged.find("delayed=3"), std::string::npos);
  EXPECT_EQ((**store_->OwnerReportByID(r.ID)).Outcome, "sent");  // a delay is no bounce
  // A notice about an address that received nothing is not counted.
  src.mail[5] = DSN(r, "elsewhere@downstream.example", "delayed");
  Pass(src);
  EXPECT_NE(sink_->Text().find("a forward downstream of the desk, not counted"), std::string::npos);
  EXPECT_FALSE(store_->DeskIsFailing("elsewhere@downstream.example", now_)->Failing);
}

std::string Reply(const std::string& from, const std::string& subject, const std::string& body,
                  const std::string& extra = "") {
  // Static, so the Message-IDs stay unique across all tests of the process. Callers must end each
  // header line in extra with CRLF, because the blank line before the body follows it directly.
  static int n = 0;
  return "From: " + from + "\r\nSubject: " + subject + "\r\nMessage-ID: <reply-" + std::to_string(++n) +
         "@isp.example>\r\n" + extra + "\r\n" + body;
}

TEST_F(SettleTest, RepliesTiedAndKept) {
  Ban("203.0.113.7/32");
  sender_.Pass({});
  store::OwnerReport r = Reports().at(0);
  // A later ban of a different address gives a second report, so that the replies below have two
  // to choose between.
  now_ = now_.Add(timeutil::kHour * 30);
  Ban("198.51.100.4/32");
  sender_.Pass({});
  store::OwnerReport other = Reports().at(0);
  ASSERT_NE(other.ID, r.ID);
  MemorySource src;
  std::string tag = r.ReportID.substr(0, 8);
  // The tag of one report and the UUID of another: the UUID wins.
  src.mail[1] = Reply("jane@isp.example", "Re: Abuse report about 203.0.113.7 [MW-" + tag + "]", "We will look.\n",
                      "X-Moatwarden-Report: " + other.ReportID + "\r\n");
  // Tied to the first report by In-Reply-To. The Auto-Submitted header marks it as
  // machine-written, so it is stored but does not wait for a reader.
  src.mail[2] = Reply("jane@isp.example", "Re: report", "The server has been suspended.\n",
                      "In-Reply-To: " + r.MessageID + "\r\nAuto-Submitted: auto-replied\r\n");
  // Carries no tag, UUID or In-Reply-To, so the address it mentions has to lead to the second
  // report.
  src.mail[3] = Reply("noc@isp.example", "about 198.51.100.4", "Please provide the logs with timestamps.\n",
                      "Content-Type: multipart/mixed; boundary=z\r\n");
  // Keeps the headers and their blank line, the 4 being the length of CRLF CRLF, and puts a
  // multipart body with a text and a CSV attachment in place of the plain one.
  src.mail[3] = src.mail[3].substr(0, src.mail[3].find("\r\n\r\n") + 4) +
                "--z\r\nContent-Type: text/plain\r\n\r\nPlease provide the logs with timestamps.\r\n\r\n"
                "Source IP: 198.51.100.4\r\n--z\r\n"
                "Content-Type: text/csv; name=log.csv\r\nContent-Disposition: attachment; filename=log.csv\r\n\r\n"
                "a,b\r\n--z--\r\n";
  Counts c = Pass(src);
  EXPECT_EQ(c.Replies, 3);
  // The first and third messages; the automatic one needs nobody.
  EXPECT_EQ(c.ToRead, 2);
  EXPECT_FALSE(src.seen.count(1));  // waits to be read: stays unseen
  EXPECT_TRUE(src.seen.count(2));   // machine-written: seen
  // The first message came here by its UUID and the third by the address in it, which leaves the
  // second for the other report.
  auto of = *store_->RepliesOfReport(other.ID);
  ASSERT_EQ(of.size(), 2u);
  EXPECT_EQ(of[0].Kind, "human");
  EXPECT_EQ(of[1].Kind, "info");
  auto files = *store_->ReplyFilesFor({of[1].ID});
  ASSERT_EQ(files[of[1].ID].size(), 1u);
  EXPECT_EQ(files[of[1].ID][0].Name, "log.csv");
  auto rr = *store_->RepliesOfReport(r.ID);
  ASSERT_EQ(rr.size(), 1u);
  EXPECT_EQ(rr[0].Kind, "resolved");
  EXPECT_EQ(rr[0].UID, 2u);
  EXPECT_EQ(rr[0].Validity, 7u);
  // The UID and the validity belong together: the next pass reads above UID 3 as long as the
  // folder still reports 7.
  EXPECT_EQ(*store_->Meta("mailbox.uid"), "3");
  EXPECT_EQ(*store_->Meta("mailbox.validity"), "7");
  // Read again (a pass cut short, a reset UID): nothing stored twice.
  (void)store_->SetMeta("mailbox.uid", "0");
  // Setting the UID back makes the pass read all three messages again, and their known Message-IDs
  // keep the count at 0.
  EXPECT_EQ(Pass(src).Replies, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM report_replies"), 3);
}

TEST_F(SettleTest, TiesByTimingAndDomain) {
  Ban("203.0.113.7/32");
  sender_.Pass({});
  store::OwnerReport r = Reports().at(0);
  MemorySource src;
  // Two minutes after the report went out. The sender's domain is not that of the desk, so the
  // closeness in time is what ties this reply.
  std::string date = "Date: " + r.SentAt.Add(2 * kMinute).Format("Mon, 02 Jan 2006 15:04:05 -0700") + "\r\n";
  src.mail[1] = Reply("robot@helpdesk.isp.example", "received", "This is an automated response.\n", date);
  Pass(src);
  auto t = *store_->RepliesOfReport(r.ID);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].Tie, "timing");
  // Four minutes later: no timing; the one report to that exact domain ties it.
  std::string late = "Date: " + r.SentAt.Add(4 * kMinute).Format("Mon, 02 Jan 2006 15:04:05 -0700") + "\r\n";
  src.mail[2] = Reply("robot@isp.example", "received", "This is an automated response.\n", late);
  src.mail[3] = Reply("robot@other.example", "received", "This is an automated response.\n", late);
  // Both are too late for timing. The sender at isp.example shares the exact domain of the one
  // report's desk and is tied; the one at other.example is not.
  Pass(src);
  auto t2 = *store_->RepliesOfReport(r.ID);
  ASSERT_EQ(t2.size(), 2u);
  EXPECT_EQ(t2[1].Tie, "");
  // The untied reply is kept as well, without a report, which the query accepts as either NULL or
  // 0.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM report_replies WHERE report_id IS NULL OR report_id = 0"), 1);
}

TEST_F(SettleTest, ValidityChangeReadsFromTheStart) {
  MemorySource src;
  src.mail[1] = Reply("a@isp.example", "one", "hello\n");
  src.mail[2] = Reply("a@isp.example", "two", "hello\n");
  // A new installation reads from the stored UID.
  (void)store_->SetMeta("mailbox.uid", "1");
  // No validity has been stored so far, so there is nothing to contradict UID 1: the pass takes
  // UID 2 alone and records validity 7.
  EXPECT_EQ(Pass(src).Replies, 1);
  EXPECT_EQ(*store_->Meta("mailbox.validity"), "7");
  // Under a new validity the old UIDs say nothing, so the pass starts over. UID 1 now holds a
  // message not seen before, which is the one reply counted.
  src.validity = 8;
  src.mail[1] = Reply("a@isp.example", "renumbered", "hello\n");
  EXPECT_EQ(Pass(src).Replies, 1);  // UID 2's Message-ID is stored already
  EXPECT_EQ(*store_->Meta("mailbox.validity"), "8");
  EXPECT_EQ(*store_->Meta("mailbox.uid"), "2");
  // A failure mid-pass resumes after the last message handled.
  for (uint32_t i = 3; i <= 6; ++i) src.mail[i] = Reply("a@isp.example", "m", "hello\n");
  // UIDs 3 and 4 are handled and the error comes before 5. The stored UID must be 4, not 2 or 6,
  // so the next pass picks up exactly the two that are left.
  src.fail_after = 2;
  EXPECT_FALSE(poller_.pollWith({}, src, mailbox_));
  EXPECT_EQ(*store_->Meta("mailbox.uid"), "4");
  EXPECT_EQ(Pass(src).Replies, 2);
}

// A pass killed midway: the pass after it stores no reply twice and sends
// no report a third time (each bounced report goes out again once). The
// killed pass runs in a child: this program again, with the one test below
// that the environment switches on.
TEST_F(SettleTest, KilledMidPass) {
  std::string why;
  // Static, so the server lives on until the process ends instead of stopping with the test body.
  static std::unique_ptr<testing::Dovecot> d = testing::Dovecot::Start(why);
  if (!d) GTEST_SKIP() << why;
  // Room for 40 reports to one network and as many resends; lower limits could hold some back and
  // spoil the counts at the end.
  fleet_->Controller.OwnerReports.DailyLimit = 1000;
  fleet_->Controller.OwnerReports.PerNetwork = 1000;
  poller_.Alternates = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"noc@isp.example"};
  };
  FoundDesk("203.0.113.1", "desk@isp.example");
  constexpr int kReports = 40;
  for (int i = 1; i <= kReports; ++i) Ban("203.0.113." + std::to_string(i) + "/32");
  sender_.Pass({});
  auto reports = Reports();
  ASSERT_EQ(reports.size(), size_t(kReports));
  d->MakeFolder("killed");
  // 40 bounces and 20 plain replies, each with its own Message-ID, so a complete run stores 60
  // rows.
  for (const auto& r : reports) d->Seed("killed", DSN(r, "desk@isp.example"));
  for (int i = 0; i < 20; ++i) d->Seed("killed", Reply("jane@isp.example", "Re: x", "We looked.\n"));
  std::string self = "/proc/self/exe";
  // The filter keeps the child to KillChild alone. Without it the child would run this test as
  // well and start children of its own.
  std::vector<std::string> args{self, "--gtest_filter=SettleTest.KillChild"};
  // This is the child's whole environment. The store path also serves as the switch that makes
  // KillChild run.
  std::vector<std::string> env{"MOAT_KILL_STORE=" + path_, "MOAT_KILL_IMAP=" + d->TLSAddr(),
                               "MOAT_KILL_CA=" + d->ca().ca_file};
  // The pointers lead into the strings of args and env, so those must stay unchanged until the
  // spawn. Both lists end in a null pointer, as posix_spawn requires.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Watches the shared store until 12 of the 60 replies are in, with a limit of 30 seconds. The
  // child waits 20 ms before each resend, so 40 of them take at least 0.8 s and leave time to kill
  // it midway.
  while (Count("SELECT COUNT(*) FROM report_replies") < 12 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught, so no destructor or cleanup runs in the child, just as in a crash.
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
  // False when the child finished, failed or skipped by itself, in which case nothing was
  // interrupted and the rest would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(st)) << "the child ended before it was killed";
  int64_t before = Count("SELECT COUNT(*) FROM report_replies");
  // Shows that work was left over, so the passes below really have something to resume.
  ASSERT_LT(before, kReports + 20);
  mailbox_.IMAP = d->TLSAddr();
  mailbox_.User = testing::Dovecot::User();
  mailbox_.Password = testing::Dovecot::Password();
  mailbox_.Folder = "killed";
  bounces::Dialer dl;
  dl.CAFile = d->ca().ca_file;
  poller_.Open = [&](const Context& ctx, const Mailbox& m) { return OpenIMAP(ctx, m, dl); };
  // The repeats have to change nothing once all mail is handled, so they would expose a reply
  // stored or a report sent again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(poller_.Poll({}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM report_replies"), kReports + 20);
  // The same 60 as the plain count: no message is missing and none has two rows.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT message_id) FROM report_replies"), kReports + 20);
  // Every report bounced went out again once, to the next desk.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM owner_reports WHERE \"by\" = 'bounce'"), kReports);
  // 40 resends over 40 different values, so no value was resent twice and none was left out.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT value) FROM owner_reports WHERE \"by\" = 'bounce'"), kReports);
}

// The killed pass of KilledMidPass; skipped unless it starts it.
TEST_F(SettleTest, KillChild) {
  const char* path = std::getenv("MOAT_KILL_STORE");
  // An ordinary run of all tests passes through here and skips, as only the parent sets the
  // variable.
  if (path == nullptr) GTEST_SKIP() << "run by KilledMidPass";
  // The parent's raised limits live in its own memory, so the child has to raise them again.
  fleet_->Controller.OwnerReports.DailyLimit = 1000;
  fleet_->Controller.OwnerReports.PerNetwork = 1000;
  poller_.Alternates = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"noc@isp.example"};
  };
  // Closes the store that SetUp opened before its directory is removed and path_ turns to the
  // parent's store.
  store_.reset();
  // This process is killed, so its TearDown never runs: its own directory
  // goes now, as the parent's store is the one used from here on.
  std::filesystem::remove_all(dir_);
  path_ = path;
  OpenStore();
  // Sender, resolver and poller still point at the store closed above, so all three must be given
  // the new one before the poll.
  sender_.Store = store_.get();
  resolver_.Store = store_.get();
  poller_.Store = store_.get();
  mailbox_.IMAP = std::getenv("MOAT_KILL_IMAP");
  mailbox_.User = testing::Dovecot::User();
  mailbox_.Password = testing::Dovecot::Password();
  mailbox_.Folder = "killed";
  bounces::Dialer dl;
  dl.CAFile = std::getenv("MOAT_KILL_CA");
  poller_.Open = [&](const Context& ctx, const Mailbox& m) { return OpenIMAP(ctx, m, dl); };
  // A copy of the callback from SetUp, held by value in the slower one below. Calling
  // poller_.Resend from inside its own replacement would recurse without end.
  auto resend = poller_.Resend;
  // Slow enough to be killed within the pass.
  poller_.Resend = [resend](const Context& ctx, const store::OwnerReport& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return resend(ctx, r);
  };
  (void)poller_.Poll({});
  // Reached only when the poll returns before the kill; the parent then fails too, as the child
  // did not end by a signal.
  ADD_FAILURE() << "not killed";
}

}  // namespace
}  // namespace mw::bounces
