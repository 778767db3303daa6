// Desk replies: stored once, attachments, threads, ties by timing and
// ticket, canned answers.
#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace mw::store {
namespace {

using timeutil::Time;
constexpr int64_t kT = 1'800'000'000;

// Each helper adds or looks up through the store's own calls, reports a failure to the test and
// returns a plain id, so the tests can compare ids directly.
class RepliesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
  }
  // The outcome defaults to "sent" because ReportByTiming considers no other.
  uint64_t Report(std::string recipient, int64_t at, std::string outcome = "sent") {
    auto id = store_->AddOwnerReport(OwnerReport{.ASN = 7,
                                                 .Value = "192.0.2.1",
                                                 .Recipient = std::move(recipient),
                                                 .Format = "text",
                                                 .SentAt = Time::Unix(at),
                                                 .Outcome = std::move(outcome)});
    EXPECT_TRUE(id);
    return *id;
  }
  uint64_t Reply(ReportReply r) {
    auto a = store_->AddReply(r);
    EXPECT_TRUE(a) << a.error().message();
    return a->ID;
  }
  // Turns "no report" into 0 and fixes the window at 180 seconds; the limits in the timing cases
  // are worked out from that number.
  uint64_t Timing(std::string_view domain, int64_t at) {
    auto r = store_->ReportByTiming(domain, Time::Unix(at), std::chrono::seconds(180));
    EXPECT_TRUE(r) << r.error().message();
    return r && *r ? (*r)->ID : 0;
  }
};

TEST_F(RepliesTest, StoredOncePerMail) {
  ReportReply r{.ReceivedAt = Time::Unix(kT),
                .UID = 5,
                .Validity = 1,
                .MessageID = "<m1>",
                .From = "Desk@ISP.example",
                .Kind = "ack"};
  auto first = store_->AddReply(r);
  ASSERT_TRUE(first && first->Added);
  struct Case {
    uint32_t uid;
    std::string msgid;
    bool added;
  } cases[] = {
      {5, "", false}, {9, "<m1>", false}, {0, "", true}, {0, "", true}, {5, "<m2>", false}};
  for (const Case& c : cases) {
    r.UID = c.uid;
    r.MessageID = c.msgid;
    auto a = store_->AddReply(r);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Added, c.added) << c.uid << c.msgid;
    if (!c.added) {
      EXPECT_EQ(a->ID, first->ID);
    }
  }
  // The address comes back in lowercase, the form AddReply stores.
  EXPECT_EQ((*store_->Reply(first->ID))->From, "desk@isp.example");
  EXPECT_FALSE(*store_->Reply(999));
}

TEST_F(RepliesTest, AttachmentsTakeTheirListPositionAndRealSize) {
  uint64_t id = Reply({.Kind = "human"});
  // N is 3 and 7 and Size is left unset on purpose: the stored values must come from the position
  // in the list, 0 and 1, and from the data, 2 and 3 bytes.
  std::vector<store::ReplyFile> files{
      {.N = 3, .Name = "a.txt", .Type = "text/plain", .Data = {1, 2}},
      {.N = 7, .Name = "b.bin", .Type = "x", .Data = {9, 9, 9}}};
  ASSERT_TRUE(store_->AddReplyFiles(id, files));
  // The unknown id must neither fail the query nor disturb the entry of the real one.
  auto all = store_->ReplyFilesFor({id, 12345});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->at(id).size(), 2u);
  EXPECT_EQ(all->at(id)[1].N, 1);
  EXPECT_EQ(all->at(id)[1].Size, 3);
  // The listing leaves the data out; only the single fetch below brings it.
  EXPECT_TRUE(all->at(id)[1].Data.empty());
  auto one = store_->ReplyFile(id, 1);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->Data, (std::vector<uint8_t>{9, 9, 9}));
  // 7 was the caller's own N, which was never stored.
  EXPECT_FALSE(*store_->ReplyFile(id, 7));
  // An empty list asks nothing, not even of a closed store.
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(store_->ReplyFilesFor({})->empty());
  store_.reset();
}

TEST_F(RepliesTest, TimingWindowAndTies) {
  const int64_t noon = kT;
  struct Case {
    int64_t sent;
    bool fits;
  } cases[] = {{noon - 180, true}, {noon - 181, false}, {noon + 1, false}, {noon, true}};
  for (const Case& c : cases) {
    uint64_t id = Report("abuse@isp.example", c.sent);
    EXPECT_EQ(Timing("isp.example", noon) == id, c.fits) << c.sent;
    // Removes the report so that the next case is judged on its own report alone.
    ASSERT_TRUE(store_->db().Exec("DELETE FROM owner_reports WHERE id = ?", {id}));
  }
  // The newer report has an ack and is passed over. The older one has only a bounce and a mail of
  // our own, which do not count as answers, so it is the one found.
  uint64_t acked = Report("abuse@isp.example", noon - 10);
  Reply({.Kind = "ack", .ReportID = acked});
  uint64_t bounced = Report("abuse@isp.example", noon - 20);
  Reply({.Kind = "bounce", .ReportID = bounced});
  Reply({.Kind = "ours", .ReportID = bounced});
  EXPECT_EQ(Timing("isp.example", noon), bounced);
  EXPECT_EQ(Timing("mx.isp.example", noon), bounced);  // a subdomain's mail
  // The end of a name is not enough: badisp.example ends in "isp.example" but is another domain.
  // In the next line the percent sign must not work as a wildcard.
  EXPECT_EQ(Timing("badisp.example", noon), 0u);
  EXPECT_EQ(Timing("%.example", noon), 0u);
  EXPECT_EQ(Timing("", noon), 0u);
  uint64_t uk = Report("abuse@isp.co.uk", noon - 5);
  // This report is newer than the one wanted, so it would win if the search widened mail.isp.co.uk
  // as far as co.uk.
  Report("abuse@other.co.uk", noon - 1);
  EXPECT_EQ(Timing("mail.isp.co.uk", noon), uk);
  Report("abuse@failed.example", noon - 1, "failed");
  EXPECT_EQ(Timing("failed.example", noon), 0u);
}

TEST_F(RepliesTest, RetieTouchesOnlyUntiedMachineAnswers) {
  uint64_t r1 = Report("abuse@isp.example", kT - 100);
  uint64_t r2 = Report("abuse@isp.example", kT - 50);
  struct Row {
    std::string kind;
    bool automatic;
    uint64_t report;
    // Only the two ticket and ack rows marked automatic can be tied here. Human, unknown and
    // bounce are ruled out by kind and the second ack by its auto flag; the info row qualifies but
    // comes too late.
    bool tied;
  } rows[] = {{"ticket", true, 0, true},   {"ack", true, 0, true},     {"human", true, 0, false},
              {"unknown", true, 0, false}, {"bounce", true, 0, false}, {"ack", false, 0, false},
              {"info", true, 0, false}};
  std::vector<uint64_t> ids;
  for (const Row& r : rows) {
    ids.push_back(Reply({.ReceivedAt = Time::Unix(kT),
                         .From = "noreply@isp.example",
                         .Kind = r.kind,
                         .ReportID = r.report,
                         .Auto = r.automatic}));
  }
  // All replies have the same time, so they are taken in id order. The first gets r2, the newest
  // report, sent 50 seconds before; that report now has an answer, so the second gets r1, sent 100
  // seconds before.
  auto n = store_->RetieByTiming(std::chrono::seconds(180));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);  // the last answer finds no report left
  EXPECT_EQ((*store_->Reply(ids[0]))->ReportID, r2);
  EXPECT_EQ((*store_->Reply(ids[0]))->Tie, "timing");
  EXPECT_EQ((*store_->Reply(ids[1]))->ReportID, r1);
  for (size_t i = 2; i < ids.size(); ++i) EXPECT_EQ((*store_->Reply(ids[i]))->ReportID, 0u) << i;
}

TEST_F(RepliesTest, TicketsAndMoves) {
  uint64_t rep = Report("abuse@isp.example", kT);
  // The sender is on a subdomain, so the cases below also show that a search from the parent
  // domain or from a sister host reaches it.
  Reply({.From = "desk@mail.isp.example", .Ticket = "T-1", .ReportID = rep});
  struct Case {
    std::string domain, ticket;
    uint64_t want;
  } cases[] = {{"isp.example", "T-1", rep},
               {"other.isp.example", " T-1 ", rep},
               {"badisp.example", "T-1", 0},
               {"isp.example", "T-2", 0},
               {"", "T-1", 0},
               {"isp.example", "", 0},
               {"%", "T-1", 0}};
  for (const Case& c : cases) {
    auto got = store_->ReportOfTicket(c.domain, c.ticket);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.domain << "/" << c.ticket;
  }
  uint64_t loose = Reply({.Kind = "human"});
  auto report = store_->OwnerReportByID(rep);
  ASSERT_TRUE(store_->MoveReply(loose, **report));
  EXPECT_EQ((*store_->Reply(loose))->Tie, "moved");
  // The reply that carried the ticket and the one just moved.
  EXPECT_EQ(store_->RepliesOfReport(rep)->size(), 2u);
  auto bad = store_->MoveReply(9999, **report);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no such answer");
  // Both replies are still open, so the first call changes two rows and the second finds none
  // left.
  EXPECT_EQ(*store_->MarkRepliesHandled(rep, "ann", Time::Unix(kT)), 2);
  EXPECT_EQ(*store_->MarkRepliesHandled(rep, "ann", Time::Unix(kT)), 0);
  // The empty name and time are fine here, as they are not used when the mark is taken back.
  ASSERT_TRUE(store_->SetReplyHandled(loose, "", {}, false));
  EXPECT_TRUE((*store_->Reply(loose))->HandledAt.IsZero());
  ASSERT_TRUE(store_->SetReplyKind(loose, "refusal", true));
  EXPECT_EQ((*store_->Reply(loose))->Pattern, "manual");
}

TEST_F(RepliesTest, ThreadWithACorrespondent) {
  Reply({.ReceivedAt = Time::Unix(kT), .From = "Desk@isp.example", .Kind = "human"});
  // The address stands in capitals in the text, so this reply is found only because LIKE ignores
  // the case of ASCII letters.
  Reply({.ReceivedAt = Time::Unix(kT + 1),
         .Kind = "ours",
         .Text = "To: DESK@isp.example\n\nhello",
         .Auto = true});
  // This and the next reply are near misses: one address goes on past the one searched for, the
  // other would match only if its underscore were a wildcard.
  Reply({.ReceivedAt = Time::Unix(kT + 2), .Kind = "ours", .Text = "To: desk@isp.examplex\n\n"});
  Reply({.ReceivedAt = Time::Unix(kT + 3), .Kind = "ours", .Text = "To: d_sk@isp.example\n\n"});
  auto thread = store_->RepliesWith(" desk@ISP.example", Time::Unix(kT), 0);
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->size(), 2u);
  // Finds just the mail written to d_sk; as a wildcard the underscore would also bring in the one
  // to desk.
  EXPECT_EQ(store_->RepliesWith("d_sk@isp.example", Time::Unix(kT), 0)->size(), 1u);
  EXPECT_EQ(store_->RepliesWith("d%@isp.example", Time::Unix(kT), 0)->size(), 0u);
  EXPECT_TRUE(store_->RepliesWith("  ", Time::Unix(kT), 0)->empty());
  // Stores 120 replies from one sender, more than the default limit, so the two checks below show
  // a limit of 0 becoming 100 and a larger one being kept.
  ASSERT_TRUE(store_->db().ExecScript(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
      "INSERT INTO report_replies (received_at, from_addr, kind) SELECT i, 'many@x', 'human' "
      "FROM n;"));
  EXPECT_EQ(store_->RepliesWith("many@x", {}, 0)->size(), 100u);
  EXPECT_EQ(store_->RepliesWith("many@x", {}, 110)->size(), 110u);
}

TEST(CannedKeyTest, Cases) {
  const std::string a =
      "Thank you for your report about 192.0.2.1 received 2026-12-15 10:00:01. Your ticket "
      "[mw-0a1b2c3d] has number 4471 and was read by abuse@isp.example; we will look into it.";
  // Differs from the first text in address family, date, time, marker, ticket number and mail
  // address, and in a double space and a line break. All of that must vanish from the key.
  const std::string b =
      "Thank  you for your report about 2001:db8::7 received 2027-01-02 23:59:59.\nYour ticket "
      "[mw-ffff] has number 98 and was read by noc@isp.example; we will look into it.";
  EXPECT_FALSE(cannedKey(a).empty());
  EXPECT_EQ(cannedKey(a), cannedKey(b));
  // 79 bytes give no key and 80 do, which pins the limit from both sides.
  EXPECT_EQ(cannedKey(std::string(79, 'x')), "");
  EXPECT_EQ(cannedKey(std::string(80, 'x')), std::string(80, 'x'));
  std::string long_text;
  // 200 words of four letters joined by single spaces make 999 bytes, which are cut to 400.
  for (int i = 0; i < 200; ++i) long_text += "word ";
  EXPECT_EQ(cannedKey(long_text).size(), 400u);
  // The tail of z only lifts the key over 80 bytes; the nine bytes compared are "ticket", a space,
  // the # and a space.
  EXPECT_EQ(cannedKey("ticket 12345 " + std::string(80, 'z')).substr(0, 9), "ticket # ");
}

TEST_F(RepliesTest, CannedFromMarksOnlyForAnAuthenticatedSender) {
  const std::string text =
      "Dear reporter, this is an automatic answer to ticket 1234; the case will be reviewed by "
      "our team within 3 days.";
  uint64_t person = Reply({.From = "desk@isp.example", .Kind = "human", .Text = text});
  // Has the same text but is a bounce, so it must not be compared or marked. That is why Marked is
  // 1 and not 2 further down.
  Reply({.From = "desk@isp.example", .Kind = "bounce", .Text = text});
  auto forged = store_->CannedFrom("Desk@isp.example", text, 0, false);
  ASSERT_TRUE(forged) << forged.error().message();
  EXPECT_TRUE(forged->Canned);
  EXPECT_EQ(forged->Marked, 0);
  EXPECT_FALSE((*store_->Reply(person))->Auto);

  auto real = store_->CannedFrom("desk@isp.example", text, 0, true);
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->Canned);
  EXPECT_EQ(real->Marked, 1);
  EXPECT_TRUE((*store_->Reply(person))->Auto);
  // With the person's reply left out only the bounce remains, and that is not compared.
  EXPECT_FALSE(store_->CannedFrom("desk@isp.example", text, person, true)->Canned);
  // Too short for a key, so the answer is "not canned" before any query.
  EXPECT_FALSE(store_->CannedFrom("desk@isp.example", "short", 0, true)->Canned);
  ASSERT_TRUE(store_->Close());
  // A failed query must come back as an error and not pass for "not canned".
  EXPECT_FALSE(store_->CannedFrom("desk@isp.example", text, 0, true));
  store_.reset();
}

}  // namespace
}  // namespace mw::store
