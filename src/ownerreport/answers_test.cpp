// Answers and forwards over a real store: threading after the report's
// replies, quotes, the stored "ours" rows, and what desk text can and
// cannot put into our headers. Messages are read back with GMime.
#include <gtest/gtest.h>

#include "mail/gmime_testing.h"
#include "mail/mail_testing.h"
#include "ownerreport/ownerreport.h"
#include "ownerreport/ownerreport_testing.h"

namespace mw::ownerreport {
namespace {

using testing::SenderTest;
using timeutil::kMinute;

// Drives the sender over a stored report and replies of chosen kinds, then checks both the
// composed mail and the returned row. SetUp bans an address and runs one pass to get the report,
// Reply adds rows that follow one another in time, and Last parses the newest message sent. The
// cases cover threading, loose replies, refusals, forwards and hostile desk text, and the final
// one sends through a real SMTP server when the fixture starts.
class AnswerTest : public SenderTest {
 protected:
  void SetUp() override {
    SenderTest::SetUp();
    Ban("203.0.113.7/32");
    // The pass must come before the reports are read, as at(0) throws on an empty list.
    sender_.Pass({});
    report_ = Reports().at(0);
  }
  // With tied false the row gets ReportID 0, which AnswerReply treats as a reply without a report.
  store::ReportReply Reply(std::string kind, std::string id, std::string subject = "",
                           std::string text = "a desk's words", bool tied = true) {
    store::ReportReply r{.ReceivedAt = now_,
                         .MessageID = std::move(id),
                         .From = "desk@isp.example",
                         .Subject = std::move(subject),
                         .Kind = std::move(kind),
                         .ReportID = tied ? report_.ID : 0,
                         .ASN = 64501,
                         .Value = "198.51.100.9",
                         .Text = std::move(text)};
    // The clock moves on after each row, so replies a minute apart have a clear order and the mail
    // sent next is later than all of them.
    now_ = now_.Add(kMinute);
    auto added = store_->AddReply(r);
    EXPECT_TRUE(added);
    r.ID = added->ID;
    return r;
  }
  mail::testing::ReadMessage Last() { return mail::testing::Read(Sent().back().message); }
  store::OwnerReport report_;
};

TEST_F(AnswerTest, ThreadsAfterTheDesksLastWord) {
  Reply("ack", "<ack@isp.example>", "Ticket 123");
  Reply("ours", "<ours@example.org>", "Re: x", "To: desk@isp.example\n\nour words");
  // The bounce sits between two accepted replies, so its absence from References shows that it was
  // skipped and not merely cut off at the end.
  Reply("bounce", "<bounce@mta.example>");
  Reply("human", "<human@isp.example>", "RE: your report", "We blocked it.\nRegards");
  Thread th = sender_.Threading({}, report_);
  // The desk's subject already starts with "RE:", so no second prefix is added.
  EXPECT_EQ(th.Subject, "RE: your report");
  EXPECT_EQ(th.InReplyTo, "<human@isp.example>");
  EXPECT_EQ(th.References, (std::vector<std::string>{report_.MessageID, "<ack@isp.example>",
                                                     "<ours@example.org>", "<human@isp.example>"}));
  // The blank recipient falls back to the report's own desk address.
  auto r = sender_.Answer({}, report_, "", {.HTML = "<p>Thank <b>you</b></p>"}, "alice");
  ASSERT_TRUE(r) << r.error().message();
  auto m = Last();
  EXPECT_EQ(m.subject, "RE: your report");
  EXPECT_EQ(m.headers["In-Reply-To"], "<human@isp.example>");
  EXPECT_EQ(m.headers["X-Moatwarden"], "owner-reply");
  EXPECT_EQ(m.headers["X-Moatwarden-Report"], report_.ReportID);
  ASSERT_EQ(m.parts.size(), 2u);
  // The report went out at 14:00 and the four replies are stamped 14:00, 14:01, 14:02 and 14:03,
  // so the quote of the fourth says 14:03.
  EXPECT_TRUE(
      m.parts[0].content.starts_with("Thank you\r\n\r\nOn Tue, 8 Dec 2026 at 14:03 UTC, "
                                     "desk@isp.example wrote:\r\n> We blocked it.\r\n> Regards"))
      << m.parts[0].content;
  // A single newline in the desk's text stays within one paragraph as a line break; only a blank
  // line would start another.
  EXPECT_NE(
      m.parts[1].content.find("<blockquote><p>We blocked it.<br>\r\nRegards</p></blockquote>"),
      std::string::npos)
      << m.parts[1].content;
  EXPECT_EQ(r->Kind, "ours");
  EXPECT_EQ(r->Pattern, "alice");
  EXPECT_EQ(r->ReportID, report_.ID);
  EXPECT_TRUE(r->Auto);
  EXPECT_TRUE(r->Text.starts_with("To: desk@isp.example\n\nThank you\n\nOn "));
}

TEST_F(AnswerTest, OurOwnAnswerOnlyQuotesTheReport) {
  // With nothing but our own mail after the report, the reply headers move on to that mail while
  // the quote and subject stay with the report.
  Reply("ours", "<ours@example.org>", "Re: x", "To: desk@isp.example\n\nour words");
  // The recipient is given with spaces and capitals to show that it is trimmed and lowercased
  // before use.
  auto r = sender_.Answer({}, report_, "  NOC@ISP.example ", {.Text = "Any news?"}, "bob");
  ASSERT_TRUE(r);
  auto m = Last();
  EXPECT_EQ(m.to, std::vector<std::string>{"noc@isp.example"});
  EXPECT_EQ(m.headers["In-Reply-To"], "<ours@example.org>");
  EXPECT_TRUE(m.subject.starts_with("Re: Abuse report about 203.0.113.7"));
  ASSERT_EQ(m.parts.size(), 1u);  // a plain answer carries its quote in the text
  EXPECT_NE(m.parts[0].content.find("> Source IP: 203.0.113.7"), std::string::npos);
  EXPECT_EQ(m.headers["Auto-Submitted"], "auto-generated");
}

TEST_F(AnswerTest, AnswerReply) {
  store::ReportReply tied = Reply("human", "<h1@isp.example>", "Re: x");
  // The reply is tied, so the call goes through Answer and the row takes the report's ID.
  auto a = sender_.AnswerReply({}, tied, "", {.Text = "ok"}, "alice");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ReportID, report_.ID);
  EXPECT_EQ(Last().headers["X-Moatwarden-Report"], report_.ReportID);
  store::ReportReply loose = Reply("human", "<h2@other.example>", "", "hello", false);
  auto b = sender_.AnswerReply({}, loose, "", {.Text = "ok"}, "alice");
  ASSERT_TRUE(b);
  auto m = Last();
  EXPECT_EQ(m.subject, "Re: Your mail");
  EXPECT_EQ(m.headers["In-Reply-To"], "<h2@other.example>");
  EXPECT_EQ(m.headers.count("X-Moatwarden-Report"), 0u);
  EXPECT_EQ(b->ReportID, 0u);
  // The network number comes from the reply itself, since there is no report to take it from.
  EXPECT_EQ(b->ASN, 64501u);
}

TEST_F(AnswerTest, Refusals) {
  // Compared again at the end, so a case that fails only after sending would be noticed.
  size_t sent = Sent().size();
  struct Case {
    std::string name;
    std::function<Result<store::ReportReply>()> call;
    std::string error;
  } cases[] = {
      {"empty paragraph", [&] { return sender_.Answer({}, report_, "", {.HTML = "<p></p>"}, "a"); },
       "nothing to say"},
      {"own subject",
       [&] {
         // A non-breaking space doesn't count as readable, and a subject of its own can't rescue
         // the answer because the words are checked first.
         return sender_.Answer({}, report_, "", {.HTML = "<p>&nbsp;</p>", .Subject = "x"}, "a");
       },
       "nothing to say"},
      {"nothing to forward",
       [&] { return sender_.Forward({}, nullptr, nullptr, "a@b.example", {}, "a"); },
       "nothing to forward"},
      {"empty forward recipient",
       [&] { return sender_.Forward({}, &report_, nullptr, " ", {}, "a"); },
       "the recipient is not an address"},
      {"two addresses",
       [&] { return sender_.Answer({}, report_, "a@b.example, c@d.example", {.Text = "x"}, "a"); },
       "the recipient is not an address"},
  };
  for (auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(Sent().size(), sent);
}

TEST_F(AnswerTest, Forwards) {
  store::ReportReply ours =
      Reply("ours", "<ours@example.org>", "Re: x", "To: desk@isp.example\n\nour words");
  // The stored text starts with our old "To: " head, which must move into the forwarded block's
  // own To line and leave just "our words" below it.
  auto f = sender_.Forward({}, nullptr, &ours, "Colleague@Example.org", {.Text = "FYI"}, "alice");
  ASSERT_TRUE(f) << f.error().message();
  auto m = Last();
  EXPECT_EQ(m.subject, "Fwd: Re: x");
  EXPECT_EQ(m.headers["X-Moatwarden"], "owner-forward");
  // A forward starts a conversation of its own, so no reply header ties it to the old one.
  EXPECT_EQ(m.headers.count("In-Reply-To"), 0u);
  EXPECT_NE(m.parts[0].content.find("\r\nTo: desk@isp.example\r\n\r\nour words"), std::string::npos)
      << m.parts[0].content;
  // Nothing may follow the forwarded words after a blank line.
  EXPECT_EQ(m.parts[0].content.find("To: desk@isp.example\r\n\r\nour words\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(f->ReportID, 0u);
  EXPECT_EQ(f->ASN, 64501u);
  EXPECT_EQ(f->Value, "198.51.100.9");
  // The new row names the colleague, not the desk, and its address is lowercased.
  EXPECT_TRUE(f->Text.starts_with("To: colleague@example.org\n\nFYI\n\n---------- Forwarded"));
  store::ReportReply fw = Reply("human", "<fw@isp.example>", "FW: abuse");
  // Sent with no words at all, which a forward allows, and an existing "FW:" counts as a forward
  // mark.
  ASSERT_TRUE(sender_.Forward({}, nullptr, &fw, "c@example.org", {}, "alice"));
  EXPECT_EQ(Last().subject, "FW: abuse");
  store::ReportReply none = Reply("human", "<n@isp.example>", "");
  ASSERT_TRUE(sender_.Forward({}, nullptr, &none, "c@example.org", {}, "alice"));
  EXPECT_EQ(Last().subject, "Fwd: Abuse report");
  // A report forwarded: rendered again, from us to its desk.
  auto rep = sender_.Forward({}, &report_, nullptr, "c@example.org", {.HTML = "<p>see</p>"}, "a");
  ASSERT_TRUE(rep);
  auto mr = Last();
  ASSERT_EQ(mr.parts.size(), 2u);
  EXPECT_NE(mr.parts[0].content.find("From: abuse@example.org\r\nDate: Tue, 08 Dec 2026 14:00:00 "
                                     "+0000\r\n"),
            std::string::npos)
      << mr.parts[0].content;
  // The rule between the operator's words and the forwarded block exists only in the HTML part.
  EXPECT_NE(mr.parts[1].content.find("<hr>"), std::string::npos);
  EXPECT_EQ(rep->ReportID, report_.ID);
  EXPECT_EQ(mr.headers["X-Moatwarden-Report"], report_.ReportID);
}

TEST_F(AnswerTest, DeskTextInjectsNothing) {
  // Far above the 250 characters an id may have.
  std::string huge = "<" + std::string(5000, 'a') + "@isp.example>";
  // The id rules out the whole reply, so its subject, line break included, isn't taken over
  // either.
  Reply("human", huge, "Re: hello\r\nBcc: victim@example.com");
  // Two @ signs make this id ill-formed although each half looks ordinary.
  Reply("human", "<two@ids@isp.example>", "Re: again");
  auto r = sender_.Answer({}, report_, "", {.Text = "ok"}, "alice");
  ASSERT_TRUE(r);
  std::string raw = Sent().back().message;
  // The headers end at the first blank line; the search stops there because body text may hold
  // such words harmlessly.
  std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  EXPECT_EQ(head.find("Bcc:"), std::string::npos);
  EXPECT_EQ(head.find(std::string(100, 'a')), std::string::npos);
  EXPECT_EQ(head.find("two@ids"), std::string::npos);
  auto m = mail::testing::Read(raw);
  // Both replies were skipped, so the answer still hangs on the report's own id.
  EXPECT_EQ(m.headers["In-Reply-To"], report_.MessageID);
  EXPECT_EQ(Sent().back().settings.Bcc.size(), 0u);
}

// Through aiosmtpd: what arrives is what was composed, References folded.
TEST_F(AnswerTest, DeliveredThroughSMTP) {
  std::string why;
  auto fixture = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, why);
  if (!fixture) GTEST_SKIP() << why;
  // Each id is 42 or 43 characters long, so sixty of them with spaces come to over 2600, far more
  // than one header line may hold.
  for (int i = 0; i < 60; ++i) {
    Reply("human", "<reply-" + std::to_string(i) + "-" + std::string(20, 'x') + "@isp.example>",
          "Re: x");
  }
  smtp_.Host = fixture->Addr("starttls");
  mail::Dialer d;
  // The client must trust the fixture's own certificate authority for its STARTTLS certificate to
  // verify.
  d.CAFile = fixture->ca().ca_file;
  std::string kept;
  sender_.Deliver = [&](const mail::Settings& s, std::string_view m) {
    return mail::SendMessage(s, m, d);
  };
  sender_.Keep = [&](const Context&, std::string_view m) -> Status {
    kept = std::string(m);
    return {};
  };
  auto r = sender_.Answer({}, report_, "", {.HTML = "<p>done</p>"}, "alice");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(fixture->WaitFor(1));
  std::string raw = fixture->Messages()[0].raw;
  // The copy given to Keep is byte for byte what the server received.
  EXPECT_EQ(raw, kept);
  size_t at = 0, most = 0;
  while (at < raw.size()) {
    size_t e = raw.find("\r\n", at);
    // A last line without CRLF is measured to the end of the text, and stepping two past it ends
    // the loop.
    if (e == std::string::npos) e = raw.size();
    most = std::max(most, e - at);
    at = e + 2;
  }
  // Mail lines may have at most 998 characters without their CRLF.
  EXPECT_LE(most, 998u);
  auto m = mail::testing::Read(raw);
  // The newest id is near the end of the list, so finding it shows that folding didn't cut the
  // header short.
  EXPECT_NE(m.headers["References"].find("<reply-59-"), std::string::npos);
}

}  // namespace
}  // namespace mw::ownerreport
