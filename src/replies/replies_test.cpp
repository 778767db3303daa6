// Reply classification: fixture mails as a table, charsets, the pattern
// files and the set in force, the text's cuts, and mails built to hurt.
#include "replies/replies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "log/log_testing.h"
#include "replies/mime.h"

namespace mw::replies {
namespace {

// Compiled on first use and shared by the tests below, which only read it; loading anew for each
// case would compile all the expressions again.
const Set& Shipped() {
  static const Set s = *Load(ShippedYAML());
  return s;
}

// A mail from headers (one per line, "\n" turned into CR LF) and a body.
std::string Mail(std::string headers, std::string_view body) {
  std::string out;
  // Only the headers are converted. A body is copied as it stands, so multipart bodies below spell
  // out their own CR LF.
  for (char c : headers) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  // Adds the end of the last header line and the blank line, so callers leave the final newline
  // off the headers. With one there, the body would start with an extra CR LF.
  return out + "\r\n\r\n" + std::string(body);
}

TEST(Load, Errors) {
  // One row for each refusal in compile, with the full message. The row with only a ticket shows
  // that a valid ticket expression does not make a pattern usable. The last row has two faults in
  // one pattern, '[' and kind nope, and expects the first to be named; the good pattern before it
  // does not save the file.
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"- name: x\n  body: '('\n  kind: ack\n", "pattern x: missing ): ("},
      {"- body: a\n  kind: ack\n", "a pattern has no name"},
      {"- name: x\n  ticket: '(a)'\n  kind: ack\n", "pattern x: nothing to match (from, subject or body)"},
      {"- name: x\n  body: a\n  kind: spam\n",
       "pattern x: kind \"spam\" (ack, ticket, resolved, refusal, info, human, bounce)"},
      // The first bad pattern refuses the file, compile errors before the others.
      {"- name: ok\n  body: a\n  kind: ack\n- name: x\n  body: '['\n  kind: nope\n",
       "pattern x: missing ]: ["},
  };
  for (const auto& c : cases) {
    auto s = Load(c.yaml);
    ASSERT_FALSE(s) << c.yaml;
    EXPECT_EQ(s.error().message(), c.error) << c.yaml;
  }
  // One input fails in the YAML parser, the other parses but is a mapping where a sequence is
  // wanted. Both must carry the "patterns: " prefix; the rest of the text belongs to the YAML
  // library and is not pinned.
  auto bad = Load("- name: [unclosed\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("patterns: ")) << bad.error().message();
  auto wrong = Load("name: not a list\n");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("patterns: ")) << wrong.error().message();
  // An empty file is a valid set with no patterns, which InForce relies on to fall back to the
  // shipped set.
  EXPECT_TRUE(Load("")->Patterns.empty());
}

TEST(Load, ShippedSetInOrder) {
  // The first match decides, so order is behaviour: ack-generic stands last because its wide
  // wording would otherwise take mails from the patterns above it. Adding a shipped pattern means
  // updating this list, the 35 and 36 counts below and the index 19 of "acted".
  std::vector<std::string> names;
  for (const Pattern& p : Shipped().Patterns) names.push_back(p.Name + ":" + p.Kind);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "ovh-form:refusal", "ovh-resolved:resolved", "ovh-ticket:ticket",
                       "aws-ticket:ticket", "google-cloud-ack:ticket", "hetzner-ack:ticket",
                       "hetzner-case:ticket", "leaseweb-ack:ack", "cogent-ack:ack",
                       "verizon-ticket:ticket", "att-ack:ack", "comcast-ack:ack",
                       "digitalocean-ack:ack", "pfcloud-portal:ticket", "cloudzy-resolved:resolved",
                       "delivery-delayed:bounce", "helpdesk-agent:human", "form-only:refusal",
                       "closed-no-action:resolved", "acted:resolved", "more-info:info",
                       "case-resolved:resolved", "lws-accepted:resolved", "acted-fr:resolved",
                       "acted-pt:resolved", "ack-pt:ack", "ack-fr:ack", "portal-invite:ack",
                       "ticket-survey:ack", "subject-ref:ticket", "ticket-generic:ticket",
                       "ticket-in-body:ticket", "mailing-list-autoresponse:ack", "canned-ack:ack",
                       "ack-generic:ack"}));
  for (const Pattern& p : Shipped().Patterns) EXPECT_FALSE(p.Note.empty()) << p.Name;
}

// Gives each test an empty config directory and a logger whose lines can be read back from sink_.
// The sink is made by its member initialiser, before SetUp hands it to the log output.
class InForceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs side by side from sharing a directory, and so
    // from reading each other's pattern file.
    dir_ = std::filesystem::temp_directory_path() /
           ("replies-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto out = std::make_shared<log::Output>(sink_);
    log_ = log::Logger(out);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // InForce reads it. Opening it also truncates what an earlier Write left.
  void Write(const std::string& s) { std::ofstream(dir_ / "reply-patterns.yaml") << s; }
  std::filesystem::path dir_;
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger log_;
};

TEST_F(InForceTest, OperatorPatternsFirst) {
  EXPECT_EQ(InForce(dir_.string(), &log_)->Patterns.size(), 35u);  // no file
  Write("- name: acted\n  body: we fixed it\n  kind: resolved\n"
        "- name: mine\n  from: '@desk\\.example$'\n  kind: human\n");
  Set s = *InForce(dir_.string(), &log_);
  // Two operator patterns plus 35 shipped, less the shipped "acted" that the operator's own
  // replaces: 36. The operator's two come first in file order, then the shipped ones from
  // "ovh-form" on.
  ASSERT_EQ(s.Patterns.size(), 36u);
  EXPECT_EQ(s.Patterns[0].Name, "acted");
  EXPECT_EQ(s.Patterns[0].Body, "we fixed it");
  EXPECT_EQ(s.Patterns[1].Name, "mine");
  EXPECT_EQ(s.Patterns[2].Name, "ovh-form");
  // Counted over the whole set, since a shipped "acted" left further down would not show in the
  // checks of the first three places.
  int acted = 0;
  for (const Pattern& p : s.Patterns) acted += p.Name == "acted";
  EXPECT_EQ(acted, 1);
  // The operator's acted is tried before every shipped pattern.
  auto r = Classify(s, Mail("From: noreply@ovh.net\nSubject: x", "we fixed it\n"), {});
  EXPECT_EQ(r->Pattern, "acted");
  // An operator file that is there but empty leaves the shipped set as it is.
  Write("");
  EXPECT_EQ(InForce(dir_.string(), &log_)->Patterns.size(), 35u);
  // Covers all three InForce calls above: neither an absent file, a good one nor an empty one is
  // worth a log line.
  EXPECT_EQ(sink_->Text(), "");
}

TEST_F(InForceTest, BrokenFileKeepsTheShippedSet) {
  Write("- name: x\n  body: '('\n  kind: ack\n");
  Set s = *InForce(dir_.string(), &log_);
  EXPECT_EQ(s.Patterns.size(), 35u);
  // "acted" back at its shipped place, the twentieth, shows that nothing of the refused file was
  // merged in.
  EXPECT_EQ(s.Patterns[19].Name, "acted");
  EXPECT_NE(sink_->Text().find("level=WARN msg=\"reply patterns: reply-patterns.yaml is not read\" "
                               "err=\"pattern x: missing ): (\""),
            std::string::npos)
      << sink_->Text();
}

// The last three members have default initialisers so that rows can leave them out. A row that
// does still checks them, against the empty string: no report id, tag or value may turn up by
// accident.
struct Expect {
  std::string kind, pattern, ticket;
  bool machine = false;
  std::string report_id{}, tag{}, value{};
};

TEST(Classify, Table) {
  // Shared by the row that has it in an X-Moatwarden-Report header, where it becomes the report
  // id, and the row that has it only in loose text, where it must not.
  const std::string uuid = "0d9c3f1e-5b7a-4c2d-9e8f-1a2b3c4d5e6f";
  // Rows to read in pairs: the same thank-you is "ack" from a machine and "human" from a person,
  // though ack-generic matched both times. With no match at all, a machine's mail is "unknown" and
  // a person's "human". The helpdesk row goes the other way: its pattern outweighs the
  // Auto-Submitted header, so the mail counts as written by a person.
  struct Case {
    const char* name;
    std::string mail;
    Expect want;
  } cases[] = {
      {"auto-submitted acknowledgement stays ack",
       Mail("From: Abuse Desk <Abuse@ISP.example>\nSubject: Re: Abuse report about 203.0.113.7 - "
            "today [MW-0D9C3F1E]\nAuto-Submitted: auto-replied",
            "Thank you for your report. We will investigate.\n"),
       {"ack", "ack-generic", "", true, "", "0d9c3f1e", "203.0.113.7"}},
      {"the same words from a person",
       Mail("From: Jane <jane@isp.example>\nSubject: Re: your mail",
            "Thank you for your report. We will investigate.\n"),
       {"human", "ack-generic", "", false}},
      {"nothing matched, machine", Mail("From: x@isp.example\nSubject: hello\nPrecedence: bulk", "Hi.\n"),
       {"unknown", "", "", true}},
      {"nothing matched, person", Mail("From: x@isp.example\nSubject: hello", "Hi.\n"),
       {"human", "", "", false}},
      {"helpdesk agent is a person whatever the headers",
       Mail("From: support@helpdesk.example\nSubject: update\nAuto-Submitted: auto-generated",
            "Your request number 48213 has been answered by our staff.\n"),
       {"human", "helpdesk-agent", "48213", false}},
      {"report header in the mail",
       Mail("From: robot@isp.example\nSubject: received\nAuto-Submitted: auto-generated\nX-Moatwarden-Report: " + uuid,
            "Source IP: 198.51.100.0/24\n"),
       {"unknown", "", "", true, uuid, "", "198.51.100.0/24"}},
      {"a uuid without X-Moatwarden anywhere is no report id",
       Mail("From: person@isp.example\nSubject: ref " + uuid, "see " + uuid + "\n"),
       {"human", "", "", false}},
      {"ticket in the subject", Mail("From: abuse@isp.example\nSubject: [Ticket#2026120810000123] your report",
                                     "We have received your report.\n"),
       {"ticket", "subject-ref", "2026120810000123", true}},
      {"value that is no address", Mail("From: p@isp.example\nSubject: Abuse report about 1.2.3.4.5", "x\n"),
       {"human", "", "", false}},
      {"aws case", Mail("From: no-reply-aws@amazon.com\nSubject: Your AWS Abuse Report [12345ABC]", "x\n"),
       {"ticket", "aws-ticket", "12345ABC", true}},
      {"ovh refuses", Mail("From: noreply@ovh.net\nSubject: abuse", "Our system cannot automatically identify the customer.\n"),
       {"refusal", "ovh-form", "", true}},
      {"acted-pt call number in the second group",
       Mail("From: p@isp.example.br\nSubject: Chamado 1234567 resolvido", "O cliente foi suspenso.\n"),
       {"resolved", "acted-pt", "1234567", false}},
      {"form only", Mail("From: p@isp.example\nSubject: Re: report", "Please use our web form at https://x.example/abuse to report it.\n"),
       {"refusal", "form-only", "", false}},
      {"asks for logs", Mail("From: p@isp.example\nSubject: Re: report", "Could you please provide the full logs with timestamps?\n"),
       {"info", "more-info", "", false}},
      {"delay warning", Mail("From: MAILER-DAEMON@mx.example\nSubject: Delayed Mail (still being retried)", "This is a warning message only. Delivery has been delayed.\n"),
       {"bounce", "delivery-delayed", "", true}},
  };
  // No own addresses are passed, so no row is dropped as our own mail. Every field of Expect is
  // compared, and the row's name is printed with a failure.
  for (const auto& c : cases) {
    auto r = Classify(Shipped(), c.mail, {});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->Kind, c.want.kind) << c.name;
    EXPECT_EQ(r->Pattern, c.want.pattern) << c.name;
    EXPECT_EQ(r->Ticket, c.want.ticket) << c.name;
    EXPECT_EQ(r->Auto, c.want.machine) << c.name;
    EXPECT_EQ(r->ReportID, c.want.report_id) << c.name;
    EXPECT_EQ(r->Tag, c.want.tag) << c.name;
    EXPECT_EQ(r->Value, c.want.value) << c.name;
  }
}

TEST(Classify, Headers) {
  // The subject is folded over two lines and the second part comes after an encoded word; the fold
  // and its two spaces must end up as one space. Message-ID has blanks around it and References a
  // stray word, to be trimmed and dropped.
  std::string mail = Mail(
      "From: =?utf-8?q?Service_d=C3=A9sk?= <Desk@Sub.ISP.example>\n"
      "Subject: =?iso-8859-1?q?R=E9ponse?=\n  folded\n"
      "Message-ID:  <a1@isp.example> \n"
      "In-Reply-To: <ours@example.org>\n"
      "References: <root@example.org>\n <ours@example.org> junk\n"
      "Date: Tue, 8 Dec 2026 15:03:00 +0100",
      "hello\n");
  // The list of own addresses holds an empty entry and a padded one. Neither may match this
  // sender, while further down the padded entry does match once the blanks and letter case are put
  // aside.
  auto r = Classify(Shipped(), mail, {"", " abuse@example.org "});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->From, "desk@sub.isp.example");
  EXPECT_EQ(r->FromDomain, "sub.isp.example");
  EXPECT_EQ(r->Subject, "Réponse folded");
  EXPECT_EQ(r->MessageID, "<a1@isp.example>");
  // In-Reply-To comes first, then References in their order. The token found in both is listed
  // twice: duplicates are kept, and "junk" is left out for having no angle brackets.
  EXPECT_EQ(r->InReplyTo,
            (std::vector<std::string>{"<ours@example.org>", "<root@example.org>", "<ours@example.org>"}));
  // 15:03 at +0100 is 14:03 UTC.
  EXPECT_EQ(r->Date, timeutil::Time::Date(2026, 12, 8, 14, 3, 0, 0));
  // Our own address in another letter case gives none.
  EXPECT_FALSE(Classify(Shipped(), Mail("From: ABUSE@example.org\nSubject: x", "y"), {" abuse@example.org "}));
  // The first line has no colon, so it is no header field and the bytes are not taken for a
  // message.
  EXPECT_FALSE(Classify(Shipped(), "no header here\r\n\r\nbody", {}));
  // A From that does not parse: the first address-like word of the raw header.
  EXPECT_EQ(Classify(Shipped(), Mail("From: broken <<Odd@Host.example", "x"), {})->From, "odd@host.example");
}

TEST(Classify, Charsets) {
  // Bytes in a charset and the UTF-8 they must become. The first literal is split after \x93
  // because the letters of "caf" are hex digits and would be read as part of the escape. The last
  // rows are about labels that are unknown, wrong or missing.
  struct Case {
    const char* charset;
    std::string bytes, want;
  } cases[] = {
      {"windows-1252", "\x93" "caf\xe9\x94", "“café”"},
      {"KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
      {"Shift_JIS", "\x93\xfa\x96\x7b\x8c\xea", "日本語"},
      {"ISO-2022-JP", "\x1b$BF|K\\8l\x1b(B", "日本語"},
      {"iso-8859-1", "caf\xe9", "café"},
      {"utf-8", "caf\xc3\xa9", "café"},
      {"x-unknown", "caf\xe9", "café"},    // unknown: Latin-1
      {"utf-8", "caf\xe9", "café"},        // not UTF-8 after all: Latin-1
      {"", "caf\xc3\xa9", "café"},
      {"us-ascii", "caf\xe9", "café"},
  };
  for (const auto& c : cases) {
    // Tried twice: on the converter alone, then through a whole mail, where the label comes from
    // Content-Type. An empty charset is written as a quoted empty string so that the header stays
    // well formed.
    EXPECT_EQ(toUTF8(c.bytes, c.charset), c.want) << c.charset;
    std::string mail = Mail(std::string("From: p@isp.example\nSubject: x\nContent-Type: text/plain; charset=") +
                                (*c.charset ? c.charset : "\"\""),
                            c.bytes + "\n");
    EXPECT_EQ(Classify(Shipped(), mail, {})->Text, c.want) << c.charset;
  }
  // Encoded words in any charset.
  EXPECT_EQ(DecodeHeader("=?koi8-r?b?8NLJ18XU?= =?windows-1252?q?=93x=94?="), "Привет“x”");
}

TEST(Classify, TextOfHTMLAndParts) {
  // A multipart inside a multipart: the inner one has only HTML, the outer one adds a PDF and a
  // forwarded message. "Regards=" ends in a quoted-printable soft break, which joins the closing
  // tag to the same line.
  std::string mail = Mail(
      "From: p@isp.example\nSubject: x\nContent-Type: multipart/mixed; boundary=\"b1\"",
      "preamble\r\n--b1\r\nContent-Type: multipart/alternative; boundary=b2\r\n\r\n"
      "--b2\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "<p>We <b>blocked</b>&nbsp;it.</p><script>x()</script><br>Regards=\r\n</p>\r\n--b2--\r\n"
      "--b1\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjT/AA==\r\n"
      "--b1\r\nContent-Type: message/rfc822\r\n\r\nFrom: a@b.example\r\nSubject: our report\r\n\r\nSource IP: 192.0.2.1\r\n"
      "--b1--\r\n");
  auto r = Classify(Shipped(), mail, {});
  ASSERT_TRUE(r);
  // Text made from the HTML, as there is no plain part. The end of the paragraph and the br give
  // one line end each, hence the empty line; the script goes with its content.
  EXPECT_EQ(r->Text, "We blocked it.\n\nRegards");
  EXPECT_NE(r->HTML.find("<b>blocked</b>"), std::string::npos);
  // The PDF and the forwarded message, in the order of the mail. The HTML part is the reply itself
  // and does not count as a file.
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[0].Name, "r.pdf");
  EXPECT_EQ(r->Files[0].Type, "application/pdf");
  // The length is given because the data ends in a NUL, which a plain literal would lose: 8
  // characters of "%PDF-1.4" and 2 bytes make 10.
  EXPECT_EQ(r->Files[0].Data, std::string("%PDF-1.4\xff\x00", 10));  // bytes kept as they are
  EXPECT_EQ(r->Files[1].Name, "forwarded.eml");
  // The reply's own text names no address, so the value has to come from the forwarded report.
  EXPECT_EQ(r->Value, "192.0.2.1");  // from the attached text
}

TEST(Classify, SpamWrapper) {
  // The desk's real answer, packed by a filter that puts its own sender and a ***SPAM*** subject
  // around it. Sender, kind and value must all come from the inner mail.
  std::string inner = "From: Desk <desk@isp.example>\r\nSubject: Re: Abuse report about 203.0.113.7\r\n\r\nWe acted: the server has been suspended.\r\n";
  std::string wrapped = Mail("From: filter@isp.example\nSubject: ***SPAM*** Re: report\n"
                             "Content-Type: multipart/mixed; boundary=w",
                             "--w\r\nContent-Type: text/plain\r\n\r\nSpam report\r\n--w\r\n"
                             "Content-Type: message/rfc822\r\n\r\n" + inner + "--w--\r\n");
  auto r = Classify(Shipped(), wrapped, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Wrapped);
  EXPECT_EQ(r->From, "desk@isp.example");
  EXPECT_EQ(r->Kind, "resolved");
  EXPECT_EQ(r->Value, "203.0.113.7");
  // Marked as spam but with no message inside: there is nothing to unwrap, so the filter's address
  // stays the sender.
  std::string plain = Mail("From: filter@isp.example\nSubject: [SPAM] hello\nContent-Type: multipart/mixed; boundary=w",
                           "--w\r\nContent-Type: text/plain\r\n\r\nhi\r\n--w--\r\n");
  auto p = Classify(Shipped(), plain, {});
  EXPECT_FALSE(p->Wrapped);
  EXPECT_EQ(p->From, "filter@isp.example");
}

TEST(Classify, Files) {
  // Twelve small files against a limit of ten. They are kept in mail order, so the last one stored
  // is f9.txt and the two after it are dropped.
  std::string body;
  for (int i = 0; i < 12; ++i) {
    body += "--f\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=f" +
            std::to_string(i) + ".txt\r\n\r\nfile " + std::to_string(i) + "\r\n";
  }
  body += "--f--\r\n";
  auto r = Classify(Shipped(), Mail("From: p@isp.example\nSubject: x\nContent-Type: multipart/mixed; boundary=f", body), {});
  ASSERT_EQ(r->Files.size(), 10u);  // the 11th is not stored
  EXPECT_EQ(r->Files[9].Name, "f9.txt");
  // Three files of 2.9 MiB: the third would pass 8 MiB.
  std::string big(3 * 1024 * 1024 - 100 * 1024, 'a');
  // One file is 3,043,328 bytes. Two make about 5.8 MiB and fit, a third would make 8.7 MiB. Each
  // is below 3 MiB, so it is the total that refuses the third. They have no filename and get the
  // name "attachment".
  std::string b2;
  for (int i = 0; i < 3; ++i) {
    b2 += "--f\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\n" + big + "\r\n";
  }
  b2 += "--f--\r\n";
  auto r2 = Classify(Shipped(), Mail("From: p@isp.example\nSubject: x\nContent-Type: multipart/mixed; boundary=f", b2), {});
  ASSERT_EQ(r2->Files.size(), 2u);
  EXPECT_EQ(r2->Files[0].Name, "attachment");
  // A base64 file over 3 MiB is not kept cut short, whatever its length.
  for (size_t extra : {0, 1, 2, 3}) {
    // Four base64 characters make three bytes, so 4 MiB of them decode to exactly 3 MiB, and even
    // that is refused. An extra of 1, 2 or 3 leaves the last group incomplete, so the size check
    // may not depend on a clean end.
    std::string enc;
    while (enc.size() < (4u << 20) + extra) enc += "QUJD";
    enc.resize((4u << 20) + extra);
    std::string b3 = "--f\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=big.pdf\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" + enc + "\r\n--f--\r\n";
    auto r3 = Classify(Shipped(), Mail("From: p@isp.example\nSubject: x\nContent-Type: multipart/mixed; boundary=f", b3), {});
    EXPECT_TRUE(r3->Files.empty()) << extra;
  }
}

TEST(Clean, Table) {
  // 5000 bytes with a single line end at 2000: cutting there would throw away half of the text
  // allowed, so the cut is expected at 4000.
  std::string longer(5000, 'x');
  longer[2000] = '\n';
  // The two separator rows differ by one leading newline: a mail that starts with the separator is
  // kept whole, while one with a blank line before it is cut to nothing. In the quoting row the
  // greeting right above "On ... wrote:" goes too.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"quoted lines go", "Done.\n> your report\n>> older\nBye", "Done.\nBye"},
      {"separator at the start stays whole", "-----Original Message-----\nfrom the report",
       "-----Original Message-----\nfrom the report"},
      {"separator after a blank line: empty", "\n-----Original Message-----\nfrom the report", ""},
      {"answer before the quoting line",
       "We blocked it.\n\nDear abuse team,\nOn Tue, 8 Dec 2026 at 14:03, Abuse wrote:\nquoted", "We blocked it."},
      {"folds", "a  \t b\n\n\n\nc  \n", "a b\n\nc"},
      {"cut at 4000 when the last line end is early", longer, longer.substr(0, 4000) + "\n…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.name;
  // Here the line end at 3500 is close enough to the limit, so the text stops at a whole line and
  // loses the last 500 bytes allowed.
  std::string late(5000, 'y');
  late[3500] = '\n';
  EXPECT_EQ(clean(late), late.substr(0, 3500) + "\n…");
  // Never inside a character.
  std::string wide;
  while (wide.size() < 4100) wide += "é";
  // "é" takes two bytes in UTF-8. The newline and "…" added at the cut take 1 + 3 = 4, so what
  // stands before them must be an even number of bytes, or a character was split.
  std::string cut = clean(wide);
  EXPECT_TRUE(cut.ends_with("\n…"));
  EXPECT_LE(cut.size(), 4000u + 4);
  EXPECT_EQ((cut.size() - 4) % 2, 0u);
}

TEST(StripHTML, Table) {
  // Both br and a closing p end a line. The style element goes with its content and leaves a space
  // in its place, and named and numeric entities are decoded.
  EXPECT_EQ(stripHTML("a<br/>b</p>c<style>x{}</style>&amp;&#233;&nbsp;d"), "a\nb\nc &é d");
}

// Mails built to cost: within the caps, in bounded time and memory.
TEST(Classify, Hostile) {
  // 5000 multiparts one inside the other, none of them closed: part i is marked by boundary d<i>
  // and announces d<i+1>. A reader that went down without a limit would use up the stack.
  std::string deep = "From: p@isp.example\r\nSubject: deep\r\nContent-Type: multipart/mixed; boundary=d0\r\n\r\n";
  for (int i = 0; i < 5000; ++i) {
    deep += "--d" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=d" +
            std::to_string(i + 1) + "\r\n\r\n";
  }
  deep += "hello\r\n";
  EXPECT_TRUE(Classify(Shipped(), deep, {}));
  // 100,000 parts with neither headers nor body. They must be got through without being stored as
  // files.
  std::string many = "From: p@isp.example\r\nSubject: many\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n";
  for (int i = 0; i < 100000; ++i) many += "--m\r\n\r\n";
  many += "--m--\r\n";
  auto r = Classify(Shipped(), many, {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Files.empty());
  // The lengths are passed so that the NUL bytes get into the header and the body; a string made
  // from the bare literal would stop at the first.
  std::string nul = Mail(std::string("From: p@isp.example\nSubject: a\0b", 33), std::string("te\0xt\n", 6));
  EXPECT_TRUE(Classify(Shipped(), nul, {}));
  // A body that is not the base64 it claims to be is shown as it came, so that the operator can
  // still read it.
  auto b64 = Classify(Shipped(), Mail("From: p@isp.example\nSubject: x\nContent-Transfer-Encoding: base64", "!!!not base64\n"), {});
  EXPECT_EQ(b64->Text, "!!!not base64");
  // A subject of 10 MiB, which must not keep the body behind it from being found.
  std::string huge = "From: p@isp.example\r\nSubject: " + std::string(10 << 20, 'h') + "\r\n\r\nx";
  auto h = Classify(Shipped(), huge, {});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Text, "x");
  // 200,000 header lines before the subject: whatever limit there is on headers may not lose a
  // wanted field that comes late.
  std::string fields = "From: p@isp.example\r\n";
  for (int i = 0; i < 200000; ++i) fields += "X-A: b\r\n";
  fields += "Subject: kept\r\n\r\nbody";
  EXPECT_EQ(Classify(Shipped(), fields, {})->Subject, "kept");
}

TEST(Mime, EachPartBudget) {
  // 1500 parts against a budget of 1000. The walk ends quietly at the budget and still returns
  // true, because false is for a body in which the boundary does not occur.
  std::string body;
  for (int i = 0; i < 1500; ++i) body += "--x\r\n\r\npart\r\n";
  Budget b;
  int seen = 0;
  EXPECT_TRUE(EachPart(body, "x", 100, b, [&](const Entity& e) {
    EXPECT_EQ(e.Body, "part");
    ++seen;
    return true;
  }));
  EXPECT_EQ(seen, 1000);
  // A Budget of its own for each walk, so that what the first one used up cannot decide the result
  // of the next.
  Budget b2;
  EXPECT_FALSE(EachPart("no boundary here", "x", 100, b2, [](const Entity&) { return true; }));
  Budget b3;
  std::vector<std::string> got;
  // "--xy" only begins like the boundary and so stays in the part's body. The line end before a
  // real boundary belongs to the boundary, not to the body, and text after the closing "--x--" is
  // ignored.
  EXPECT_TRUE(EachPart("--x\r\nA: 1\r\n\r\none\r\n--xy\r\nstill one\r\n--x--\r\nafter", "x", 100, b3,
                       [&](const Entity& e) {
                         got.emplace_back(e.Body);
                         return true;
                       }));
  EXPECT_EQ(got, std::vector<std::string>{"one\r\n--xy\r\nstill one"});
}

}  // namespace
}  // namespace mw::replies
