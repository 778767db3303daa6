// Answers and forwards from the desk through a real owner-report sender to
// the aiosmtpd fixture, read back as delivered; the marks and audit rows
// they leave; the marking of a report's thread without a sender.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/desk_mail_testing.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Exceptions are switched off, so a body that is not JSON gives a discarded value and a failed
// expectation instead of a throw.
json Body(const http::ResponseWriter& w) { return json::parse(w.body(), nullptr, false); }

// The header block of a raw message, folded lines joined, by name.
std::map<std::string, std::string> Headers(const std::string& raw) {
  // Without a blank line find returns npos, and the whole message is taken as the header block.
  std::string head = raw.substr(0, raw.find("\r\n\r\n"));
  // Each pass replaces a line break and the one space or tab after it, three bytes, with a single
  // space, until no folded line is left: "a\r\n b" becomes "a b".
  for (size_t at; (at = head.find("\r\n ")) != std::string::npos || (at = head.find("\r\n\t")) != std::string::npos;) {
    head.replace(at, 3, " ");
  }
  std::map<std::string, std::string> out;
  size_t at = 0;
  // The last line has no line break, so e becomes head.size() and at moves two past it, which ends
  // the loop.
  while (at <= head.size()) {
    size_t e = head.find("\r\n", at);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(at, e - at);
    // A line without ": " is skipped, and when a header occurs twice the later value wins.
    if (auto colon = line.find(": "); colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
    at = e + 2;
  }
  return out;
}

using testing::DeskMailTest;

// Follows one answer all the way through: the JSON returned, the mail as delivered, the marks on
// the thread, the audit row and the dropped memos.
TEST_F(DeskMailTest, AnswerAReport) {
  // Without the SMTP fixture nothing can be delivered, so the tests that send are skipped with the
  // reason.
  if (smtp_ == nullptr) GTEST_SKIP() << why_;
  const uint64_t ban = Ban("192.0.2.1/32", "web1", 300, 64500, 1);
  const uint64_t id = Report("192.0.2.1/32", 64500, "0f3a9c21-1234", "sent", 60, ban);
  const uint64_t r1 = Reply(id, "human", false, "desk@isp.example", "We looked.", 50);
  Reply(id, "ack", true, "desk@isp.example", "Ticket opened", 40);
  Reply(id, "human", false, "desk@isp.example", "Please send logs", 30);
  // One memo key has the browse prefix and one does not, to show at the end that only the first is
  // dropped.
  s_.stats["browse|asn|30"] = Server::statsMemo{now_, "{}"};
  s_.stats["30|50"] = Server::statsMemo{now_, "{}"};

  // "é" sits across byte 80 of the text after "To: ".
  const std::string words = std::string(60, 'w') + "é and the rest";
  auto w = Call("handleOwnerReportReply", "POST", "/v1/owner-reports/1/reply", json{{"text", words}}.dump(),
                {{"id", std::to_string(id)}}, Admin("alice"));
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = Body(w);
  EXPECT_EQ(got["kind"], "ours");
  EXPECT_EQ(got["pattern"], "alice");
  EXPECT_EQ(got["from"], "abuse@example.org");
  EXPECT_EQ(got["report_id"], id);
  // rfind with position 0 is a prefix test: the stored text must begin with the recipient line and
  // the words, whatever follows them.
  EXPECT_EQ(got["text"].get<std::string>().rfind("To: abuse@isp.example\n\n" + words, 0), 0u);

  auto m = Delivered(1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rcpt_tos, std::vector<std::string>{"abuse@isp.example"});
  auto h = Headers(m[0].raw);
  EXPECT_EQ(h["X-Moatwarden"], "owner-reply");
  EXPECT_EQ(h["X-Moatwarden-Report"], "0f3a9c21-1234");
  EXPECT_EQ(h["Reply-To"], "abuse@example.org");
  EXPECT_EQ(h["In-Reply-To"], "<m3@isp.example>");
  EXPECT_NE(h["References"].find("<r1@example.org>"), std::string::npos);
  EXPECT_NE(h["References"].find("<m3@isp.example>"), std::string::npos);
  // The quoted text is that of the third Reply call, not of the earlier human answer or the ack.
  EXPECT_NE(m[0].raw.find("> Please send logs"), std::string::npos);

  // The whole thread is handled by the caller, the answer included.
  EXPECT_EQ(Count("SELECT count(*) FROM report_replies WHERE report_id = " + std::to_string(id) +
                  " AND (handled_at = 0 OR handled_by <> 'alice')"),
            0);
  // The count above would also be zero if no row matched at all, so this checks that a known row
  // exists and is marked.
  EXPECT_EQ(Count("SELECT count(*) FROM report_replies WHERE id = " + std::to_string(r1) + " AND handled_at > 0"), 1);
  // The audit detail: "to ", then 80 bytes at most, cut before the "é".
  std::string detail;
  ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE action = 'owner-reply'", {}, detail));
  // The address is 17 bytes, the two newlines make 19 and the 60 letters 79, so the two-byte "é"
  // fills bytes 80 and 81. A cut at 80 would split it, which is why 79 bytes are expected.
  const std::string full = "abuse@isp.example\n\n" + words;
  EXPECT_EQ(detail, "to " + full.substr(0, 79));
  // 83 is the three bytes of "to " plus the 80-byte limit; this detail comes to 82.
  EXPECT_LE(detail.size(), 83u);
  std::string target;
  ASSERT_TRUE(store_->db().QueryRow("SELECT target FROM audit WHERE action = 'owner-reply'", {}, target));
  EXPECT_EQ(target, "192.0.2.1/32");
  // Browse answers dropped, statistics kept.
  EXPECT_FALSE(s_.stats.contains("browse|asn|30"));
  EXPECT_TRUE(s_.stats.contains("30|50"));
}

// A forward is mailed and audited but leaves every answer open, and the two refused calls before
// it must leave no mail and no audit row.
TEST_F(DeskMailTest, ForwardMarksNothing) {
  if (smtp_ == nullptr) GTEST_SKIP() << why_;
  const uint64_t ban = Ban("192.0.2.2/32", "web1", 300, 64500, 1);
  const uint64_t id = Report("192.0.2.2/32", 64500, "", "sent", 60, ban);
  const uint64_t other = Report("192.0.2.3/32");
  const uint64_t mine = Reply(id, "human", false, "desk@isp.example", "Is it you?", 30);
  // Belongs to the other report, so naming it under this report's path has to give 404 although
  // the answer exists.
  const uint64_t foreign = Reply(other, "human");
  const std::string path = std::to_string(id);

  auto miss = Call("handleOwnerReportForward", "POST", "/x", json{{"to", "noc@example.net"}, {"reply", foreign}}.dump(),
                   {{"id", path}});
  EXPECT_EQ(miss.status(), 404);
  EXPECT_EQ(Body(miss)["error"], "no such answer in this thread");
  // Unlike an answer, a forward has no default recipient, so an empty body is refused.
  auto noTo = Call("handleOwnerReportForward", "POST", "/x", "{}", {{"id", path}});
  EXPECT_EQ(noTo.status(), 400);
  EXPECT_EQ(Body(noTo)["error"], "the recipient is not an address");

  auto w = Call("handleOwnerReportForward", "POST", "/x",
                json{{"to", "NOC@Example.net"}, {"reply", mine}, {"text", "Have a look"}}.dump(), {{"id", path}});
  ASSERT_EQ(w.status(), 200) << w.body();
  auto m = Delivered(1);
  ASSERT_EQ(m.size(), 1u);
  // The address was given in mixed case and is delivered in lower case.
  EXPECT_EQ(m[0].rcpt_tos, std::vector<std::string>{"noc@example.net"});
  auto h = Headers(m[0].raw);
  EXPECT_EQ(h["X-Moatwarden"], "owner-forward");
  EXPECT_NE(m[0].raw.find("Is it you?"), std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM report_replies WHERE handled_at > 0"), 0);
  EXPECT_EQ(Audits("owner-forward"), 1);
  EXPECT_EQ(Audits("owner-reply"), 0);
}

// Answers first a message without a report, then one inside a thread, to compare how far the
// handled mark spreads.
TEST_F(DeskMailTest, AnswerOneReply) {
  if (smtp_ == nullptr) GTEST_SKIP() << why_;
  const uint64_t id = Report("192.0.2.4/32");
  const uint64_t tied = Reply(id, "human", false, "desk@isp.example", "tied", 40);
  const uint64_t sibling = Reply(id, "human", false, "desk@isp.example", "sibling", 30);
  const uint64_t loose = Reply(0, "human", false, "someone@else.example", "loose", 20, 64501, "");
  // Has the same sender and network as loose and, like it, no report. It would be marked too if
  // report 0 were treated as a thread.
  const uint64_t bystander = Reply(0, "human", false, "someone@else.example", "other", 10, 64501, "");

  auto w = Call("handleReplyAnswer", "POST", "/x", json{{"text", "Noted."}}.dump(), {{"id", std::to_string(loose)}});
  ASSERT_EQ(w.status(), 200) << w.body();
  auto m = Delivered(1);
  EXPECT_EQ(m[0].rcpt_tos, std::vector<std::string>{"someone@else.example"});
  auto handled = [&](uint64_t r) {
    return Count("SELECT count(*) FROM report_replies WHERE id = " + std::to_string(r) + " AND handled_at > 0") == 1;
  };
  EXPECT_TRUE(handled(loose));
  EXPECT_FALSE(handled(bystander));
  EXPECT_FALSE(handled(tied));

  w = Call("handleReplyAnswer", "POST", "/x", json{{"text", "Thanks."}}.dump(), {{"id", std::to_string(tied)}});
  ASSERT_EQ(w.status(), 200) << w.body();
  m = Delivered(2);
  // An answer inside a thread goes to the report's abuse address, while the loose one above went
  // back to its own sender.
  EXPECT_EQ(m[1].rcpt_tos, std::vector<std::string>{"abuse@isp.example"});
  EXPECT_TRUE(handled(tied));
  // The sibling was not named in the request; it is marked because the whole thread is settled
  // along with the answered message.
  EXPECT_TRUE(handled(sibling));
  // Two owner-reply rows exist by now, so the descending order picks the one from the second call.
  std::string detail, target;
  ASSERT_TRUE(store_->db().QueryRow("SELECT target, detail FROM audit WHERE action = 'owner-reply' ORDER BY id DESC",
                                    {}, target, detail));
  // The audit target is the sender of the answered message, not the address the mail went to.
  EXPECT_EQ(target, "desk@isp.example");
  EXPECT_EQ(detail, "answer " + std::to_string(tied));
}

// Needs no SMTP fixture, since every mail request here is refused before anything is delivered.
TEST_F(DeskMailTest, RefusalsInOrder) {
  const uint64_t id = Report("192.0.2.5/32");
  const std::string path = std::to_string(id);
  // Some cases carry two faults to show which check comes first: id "x" with the broken body "{"
  // must report the id. Words made up of blanks count as nothing to say.
  struct {
    std::string handler, id, body;
    int status;
    std::string error;
  } cases[] = {
      {"handleOwnerReportReply", "0", "{}", 400, "a report's id"},
      {"handleOwnerReportReply", "x", "{", 400, "a report's id"},
      {"handleOwnerReportReply", path, "{\"cc\":\"x\"}", 400, "malformed request: json: unknown field \"cc\""},
      {"handleOwnerReportReply", "999", "{}", 404, "no such report"},
      {"handleOwnerReportReply", path, "{\"text\":\"  \",\"html\":\"\"}", 400, "nothing to say"},
      {"handleReplyAnswer", "0", "{}", 400, "an answer's id"},
      {"handleReplyForward", "999", "{}", 404, "no such answer"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.handler, "POST", "/x", c.body, {{"id", c.id}});
    EXPECT_EQ(w.status(), c.status) << c.handler << " " << c.id << ": " << w.body();
    EXPECT_EQ(Body(w)["error"], c.error) << c.handler << " " << c.id;
  }
  // Refused requests must leave no trace, neither an audit row nor a stored answer.
  EXPECT_EQ(Count("SELECT count(*) FROM audit"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM report_replies"), 0);

  // Without a sender every mail route answers 503 first; /handled still works.
  s_.owners = nullptr;
  // The id and the body are both invalid here, so the 503 proves that the sender is checked before
  // either.
  for (const char* h : {"handleOwnerReportReply", "handleOwnerReportForward", "handleReplyAnswer", "handleReplyForward"}) {
    auto w = Call(h, "POST", "/x", "{", {{"id", "0"}});
    EXPECT_EQ(w.status(), 503) << h;
    EXPECT_EQ(Body(w)["error"], "owner reports are not wired") << h;
  }
  Reply(id, "human");
  Reply(id, "ack", true);
  s_.stats["browse|asn|30"] = Server::statsMemo{now_, "{}"};
  auto w = Call("handleOwnerReportHandled", "POST", "/x", "", {{"id", path}});
  EXPECT_EQ(Body(w), json::parse(R"({"handled":2})"));
  EXPECT_FALSE(s_.stats.contains("browse|asn|30"));
  std::string target, detail;
  ASSERT_TRUE(store_->db().QueryRow("SELECT target, detail FROM audit WHERE action = 'reply-handled'", {}, target,
                                    detail));
  EXPECT_EQ(target, "report " + path);
  EXPECT_EQ(detail, "2 answer(s)");
  // Both answers are already marked, so the second call finds nothing to change and returns 0.
  w = Call("handleOwnerReportHandled", "POST", "/x", "", {{"id", path}});
  EXPECT_EQ(Body(w), json::parse(R"({"handled":0})"));
  // No report 777 exists, and the result is still a count of 0, not an error.
  w = Call("handleOwnerReportHandled", "POST", "/x", "", {{"id", "777"}});
  EXPECT_EQ(Body(w), json::parse(R"({"handled":0})"));
  // Three calls have succeeded by now, but only the first changed anything, so there is one audit
  // row.
  EXPECT_EQ(Audits("reply-handled"), 1);
  w = Call("handleOwnerReportHandled", "POST", "/x", "", {{"id", "0"}});
  EXPECT_EQ(Body(w)["error"], "a report's id");
}

// The report's page with a sender: the mail as received, how an answer
// would be threaded; a pruned sanction is told in text_error.
TEST_F(DeskMailTest, DetailWithSender) {
  const uint64_t ban = Ban("192.0.2.6/32", "web1", 300, 64500, 1);
  const uint64_t id = Report("192.0.2.6/32", 64500, "0f3a9c21-5678", "sent", 60, ban);
  Reply(id, "human", false, "desk@isp.example", "What is this?", 30);
  auto w = Call("handleOwnerReportGet", "GET", "/x", "", {{"id", std::to_string(id)}});
  auto j = Body(w);
  EXPECT_EQ(j["answer_subject"], "Re: report");
  EXPECT_EQ(j["answer_quotes"]["from"], "desk@isp.example");
  // The tag in the subject is the part of the report's identifier before the dash: "0f3a9c21-5678"
  // gives "[MW-0f3a9c21]".
  EXPECT_NE(j["subject"].get<std::string>().find("[MW-0f3a9c21]"), std::string::npos);
  EXPECT_NE(j["text"].get<std::string>().find("192.0.2.6"), std::string::npos);

  // The sanction id 99999 matches no row, so the mail cannot be rebuilt and the error text takes
  // its place.
  const uint64_t gone = Report("192.0.2.7/32", 64500, "", "sent", 60, 99999);
  j = Body(Call("handleOwnerReportGet", "GET", "/x", "", {{"id", std::to_string(gone)}}));
  EXPECT_EQ(j["text_error"], "the sanction of this report is gone");
  // The keys must be absent, not null, because unset optionals are not written.
  for (const char* k : {"subject", "text", "sanction"}) EXPECT_FALSE(j.contains(k)) << k;
  // Both lists come from lookups by value, not through the missing sanction, so they are present
  // even when empty.
  EXPECT_TRUE(j.contains("sanctions"));
  EXPECT_TRUE(j.contains("reports"));
  // Threading does not need the sanction, so an answer to this report still gets its subject.
  EXPECT_EQ(j["answer_subject"].get<std::string>().rfind("Re: ", 0), 0u);

  // A subnet report shows what was stored, sanction or not.
  const uint64_t subnet = Report("198.51.100.0/24", 64500, "", "sent", 60, 0, "subnet");
  // This report has sanction id 0, yet there is no text_error, because the subnet branch never
  // asks the sender for the mail.
  j = Body(Call("handleOwnerReportGet", "GET", "/x", "", {{"id", std::to_string(subnet)}}));
  EXPECT_EQ(j["subject"], "Abuse report about 198.51.100.0/24");
  EXPECT_EQ(j["text"], "stored body of 198.51.100.0/24");
  EXPECT_FALSE(j.contains("text_error"));
}

}  // namespace
}  // namespace mw::api
