/*
 * Checks the exact bytes the composers write and then what a mail reader makes of them. Most
 * message tests start from the sender and recipients of desk and the fixed time kDate, and compare
 * whole texts only after normal has replaced the random Message-ID and boundary. Read parses a
 * finished message back into headers and decoded parts, which shows that an encoding can be
 * undone. The helpers for subjects, folding, quoted-printable, line ends and addresses are mostly
 * tested through tables of input and expected output, with sizes chosen right at the limits.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "mail/encode.h"
#include "mail/gmime_testing.h"
#include "mail/mail.h"

namespace mw::mail {
namespace {

using testing::Read;

// A fixed time keeps the Date header constant, and kTop spells it out, so the two have to change
// together.
const timeutil::Time kDate = timeutil::Time::Date(2026, 12, 8, 14, 3, 9, 0);

// From has a display name so that tests cover taking the domain out of the brackets, and two
// recipients show how To is joined.
Settings desk() {
  Settings s;
  s.Host = "127.0.0.1:25";
  s.From = "Abuse Desk <abuse@example.org>";
  s.To = {"desk@example.net", "noc@example.net"};
  return s;
}

// The random parts of a message replaced by fixed words.
std::string normal(std::string m) {
  m = std::regex_replace(m, std::regex("Message-ID: <[^>\r\n]*>"), "Message-ID: <ID>");
  std::smatch b;
  // The pattern wants exactly 60 hex digits, the output of randomHex(30). A boundary of another
  // length would stay in the text and fail the golden comparisons.
  if (std::regex_search(m, b, std::regex("boundary=([0-9a-f]{60})"))) {
    std::string boundary = b[1];
    // The loop ends because each replacement removes one occurrence and "B" cannot contain the 60
    // digits.
    size_t at;
    while ((at = m.find(boundary)) != std::string::npos) m.replace(at, boundary.size(), "B");
  }
  return m;
}

// The longest CR LF line of a text.
size_t longestLine(std::string_view m) {
  size_t most = 0, at = 0;
  while (at < m.size()) {
    size_t e = m.find("\r\n", at);
    // A last line without CR LF still counts, up to the end of the text.
    if (e == std::string_view::npos) e = m.size();
    most = std::max(most, e - at);
    at = e + 2;
  }
  return most;
}

// The headers that Message and Compose begin with, after normal. ComposeAlternative writes no
// Auto-Submitted, so its output does not start this way.
constexpr std::string_view kTop =
    "From: Abuse Desk <abuse@example.org>\r\n"
    "To: desk@example.net, noc@example.net\r\n"
    "Subject: Abuse report about 203.0.113.7\r\n"
    "Date: Tue, 08 Dec 2026 14:03:09 +0000\r\n"
    "Message-ID: <ID>\r\n"
    "Auto-Submitted: auto-generated\r\n"
    "X-Auto-Response-Suppress: All\r\n";

TEST(Message, GoldenBytes) {
  Settings s = desk();
  // The spaces around the link have to be trimmed, or its test for spaces would drop the headers.
  s.Unsubscribe = " https://page.example/unsubscribe?t=abc ";
  // The body has one case each of a non-ASCII character, an equals sign and a space before a line
  // end, and all three must come out escaped.
  std::string m = Message(s, "Abuse report about 203.0.113.7", "Café = open \nline two\n", kDate);
  EXPECT_EQ(normal(m), std::string(kTop) +
                           "List-Unsubscribe: <https://page.example/unsubscribe?t=abc>\r\n"
                           "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
                           "MIME-Version: 1.0\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: quoted-printable\r\n"
                           "X-Mailer: moatwarden-controller\r\n"
                           "\r\n"
                           "Caf=C3=A9 =3D open=20\r\nline two\r\n");
  auto r = Read(m);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.parts.size(), 1u);
  // Decoding restores the text and the trailing space, but the line ends stay CR LF.
  EXPECT_EQ(r.parts[0].content, "Café = open \r\nline two\r\n");
  EXPECT_EQ(r.to, (std::vector<std::string>{"desk@example.net", "noc@example.net"}));
}

TEST(Message, UnusableUnsubscribeLinksAreLeftOut) {
  // In turn: empty, blank, a space inside, angle brackets, and a line break that would start a Bcc
  // header.
  for (std::string link : {"", "  ", "https://x/a b", "https://x/<a>", "https://x/\r\nBcc: x@y"}) {
    Settings s = desk();
    s.Unsubscribe = link;
    std::string m = Message(s, "s", "b", kDate);
    // The search also matches List-Unsubscribe-Post, so this one check covers both headers.
    EXPECT_EQ(m.find("List-Unsubscribe"), std::string::npos) << link;
  }
}

TEST(Compose, WithoutExtrasIsMessage) {
  Settings s = desk();
  s.Unsubscribe = "https://page.example/u";
  // Unsubscribe is set so that the comparison also shows its headers surviving the way through
  // Compose.
  EXPECT_EQ(normal(Compose(s, "Abuse report about 203.0.113.7", "x\n", {}, {}, kDate)),
            normal(Message(s, "Abuse report about 203.0.113.7", "x\n", kDate)));
}

TEST(Compose, OneHeaderGoesEightBitWithoutUnsubscribe) {
  Settings s = desk();
  s.Unsubscribe = "https://page.example/u";
  // One extra header is enough to leave the path through Message: the body goes out as 8-bit and
  // the link set above appears nowhere.
  std::string m = Compose(s, "Abuse report about 203.0.113.7", "Café\nline\n",
                          {{"X-Moatwarden", "owner-report"}}, {}, kDate);
  EXPECT_EQ(normal(m), std::string(kTop) +
                           "X-Moatwarden: owner-report\r\n"
                           "MIME-Version: 1.0\r\n"
                           "X-Mailer: moatwarden-controller\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n"
                           "\r\n"
                           "Café\r\nline\r\n");
}

TEST(Compose, HeaderOrderAndUnusableHeaders) {
  // Given out of order on purpose, because the output follows the sorted order of the names.
  // Capitals sort before small letters by byte value, which puts x-lower last.
  Headers h{{"X-ARF", "PLAIN"},
            {"Reply-To", "abuse@example.org"},
            {"In-Reply-To", "<a@b>"},
            {"Bad Name", "x"},
            {"Bad:Name", "x"},
            {"X-Injected", "a\r\nBcc: victim@example.com"},
            {"X-Lf", "a\nb"},
            {"Message-ID", "<given@example.org>"},
            {"x-lower", "after capitals"}};
  std::string m = Compose(desk(), "s", "b", h, {}, kDate);
  size_t in = m.find("In-Reply-To: <a@b>\r\n");
  // The value is part of the search, since "Reply-To:" alone would also match inside In-Reply-To.
  size_t reply = m.find("Reply-To: abuse@example.org\r\n");
  size_t arf = m.find("X-ARF: PLAIN\r\n");
  size_t lower = m.find("x-lower: after capitals\r\n");
  ASSERT_NE(in, std::string::npos);
  EXPECT_LT(in, reply);
  EXPECT_LT(reply, arf);
  EXPECT_LT(arf, lower);
  // Neither the names nor the values of dropped headers may remain, so "victim" is looked for as
  // well.
  for (std::string gone : {"Bad", "X-Injected", "victim", "X-Lf"}) {
    EXPECT_EQ(m.find(gone), std::string::npos) << gone;
  }
  // The given id must sit at the first Message-ID in the text, and the next check finds no second
  // one, so it replaced the generated id and was not added to it.
  EXPECT_EQ(m.find("Message-ID: <given@example.org>\r\n"), m.find("Message-ID:"));
  EXPECT_EQ(m.find("Message-ID:", m.find("Message-ID:") + 1), std::string::npos);
  auto r = Read(m);
  EXPECT_EQ(r.message_id, "given@example.org");
}

TEST(Compose, AttachmentsGoldenBytes) {
  // 100 bytes make 34 Base64 groups, or 136 characters, which fill one line of 76 and one of 60.
  // The last group holds a single byte and so ends in two equals signs.
  std::string data(100, 'j');
  std::string m =
      Compose(desk(), "Abuse report about 203.0.113.7", "see attached", {{"X-ARF", "PLAIN"}},
              {{"xarf.json", "application/json", "{}\n"}, {"a\"b\\c\x01.bin", "", data}}, kDate);
  std::string b64 =
      "ampqampqampqampqampqampqampqampqampqampqampqampqampqampqampqampqampqampqampq\r\n"
      "ampqampqampqampqampqampqampqampqampqampqampqampqampqampqag==\r\n";
  // The body "see attached" has no line end, and the CR LF after it belongs to the next delimiter.
  // The second attachment shows both fallbacks: underscores in the name and the octet-stream type.
  EXPECT_EQ(normal(m), std::string(kTop) +
                           "X-ARF: PLAIN\r\n"
                           "MIME-Version: 1.0\r\n"
                           "X-Mailer: moatwarden-controller\r\n"
                           "Content-Type: multipart/mixed; boundary=B\r\n"
                           "\r\n"
                           "--B\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "see attached"
                           "\r\n--B\r\n"
                           "Content-Disposition: attachment; filename=\"xarf.json\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n"
                           "Content-Type: application/json; name=\"xarf.json\"\r\n"
                           "\r\n"
                           "e30K\r\n"
                           "\r\n--B\r\n"
                           "Content-Disposition: attachment; filename=\"a_b_c_.bin\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n"
                           "Content-Type: application/octet-stream; name=\"a_b_c_.bin\"\r\n"
                           "\r\n" +
                           b64 + "\r\n--B--\r\n");
  auto r = Read(m);
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].content, "see attached");
  EXPECT_EQ(r.parts[1].filename, "xarf.json");
  // The final newline of the attachment survives because Base64 carries the bytes unchanged,
  // unlike a text part, where it would become CR LF.
  EXPECT_EQ(r.parts[1].content, "{}\n");
  EXPECT_EQ(r.parts[2].filename, "a_b_c_.bin");
  EXPECT_EQ(r.parts[2].type, "application/octet-stream");
  EXPECT_EQ(r.parts[2].content, data);
}

// Plain ASCII, tab included, stays as it is. Once a character needs encoding the whole subject is
// encoded, with spaces as underscores and real underscores, equals signs and question marks
// escaped.
TEST(Subject, Encoding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Abuse report about 203.0.113.7\tx", "Abuse report about 203.0.113.7\tx"},
      {"Über", "=?utf-8?q?=C3=9Cber?="},
      {"a_b=c?d é", "=?utf-8?q?a=5Fb=3Dc=3Fd_=C3=A9?="},
      // 63 bytes of content a word at most; a character is never split.
      {std::string(62, 'a') + "é", "=?utf-8?q?" + std::string(62, 'a') + "?= =?utf-8?q?=C3=A9?="},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeSubject(c.in), c.out) << c.in;
  std::string long_subject;
  // The curly apostrophe takes three bytes and é two, so possible word ends fall at many different
  // places within characters.
  for (int i = 0; i < 40; ++i) long_subject += "Rapport d’abus numéro ";
  std::string enc = encodeSubject(long_subject);
  size_t start = 0;
  while (start < enc.size()) {
    size_t sp = enc.find(' ', start);
    if (sp == std::string::npos) sp = enc.size();
    // 75 is the length of a full word: 10 bytes of opening, 63 of content and 2 of closing.
    EXPECT_LE(sp - start, 75u);
    start = sp + 1;
  }
  std::string m = Message(desk(), long_subject, "b", kDate);
  auto r = Read(m);
  // The reader has to join the encoded words without the spaces between them to get the subject
  // back.
  EXPECT_EQ(r.subject, long_subject);
  EXPECT_LE(longestLine(m.substr(0, m.find("\r\n\r\n"))), 998u);
}

TEST(Subject, LineBreaksBecomeSpaces) {
  std::string m = Message(desk(), "hello\r\nBcc: victim@example.com\nX", "b", kDate);
  // CR and LF each become a space, hence two spaces before "Bcc" and one before "X".
  EXPECT_NE(m.find("Subject: hello  Bcc: victim@example.com X\r\n"), std::string::npos);
  auto r = Read(m);
  EXPECT_EQ(r.headers.count("Bcc"), 0u);
}

// The sizes lie on both sides of the limit. Where a space was replaced by the break, the lengths
// add up to one less than the line had.
TEST(Fold, Table) {
  std::string e2 = "\xc3\xa9";  // é
  struct Case {
    const char* name;
    std::string in;
    std::vector<size_t> lines;  // expected line lengths
  } cases[] = {
      {"998 kept", std::string(998, 'a'), {998}},
      {"999 without spaces cut at 998", std::string(999, 'a'), {998, 1}},
      {"cut moved off a character", std::string(997, 'a') + e2 + "b", {997, 3}},
      {"space at 997 dropped", std::string(997, 'a') + " " + std::string(10, 'b'), {997, 10}},
      {"space past 997 not used", std::string(998, 'a') + " b", {998, 2}},
      {"short lines kept", "x\n" + std::string(1000, 'a'), {1, 998, 2}},
  };
  for (const auto& c : cases) {
    std::string out = fold(c.in);
    std::vector<size_t> got;
    size_t at = 0;
    while (true) {
      size_t nl = out.find('\n', at);
      // The piece after the last break is recorded too, even when it is empty.
      got.push_back((nl == std::string::npos ? out.size() : nl) - at);
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    EXPECT_EQ(got, c.lines) << c.name;
  }
  // Text that is not UTF-8 still ends: continuation bytes cut every 998.
  std::string junk(2000, '\x80');
  std::string out = fold(junk);
  // With no lead byte to back up to, the cut stays at 998, giving 998, 998 and 4 bytes.
  EXPECT_EQ(out, junk.substr(0, 998) + "\n" + junk.substr(998, 998) + "\n" + junk.substr(1996));
  // Folding is what the 8-bit body carries.
  std::string m = Compose(desk(), "s", std::string(1500, 'z'), {{"X-A", "1"}}, {}, kDate);
  // 1500 letters without a space split into 998 and 502, and the break is already CR LF in the
  // message.
  EXPECT_NE(m.find(std::string(998, 'z') + "\r\n" + std::string(502, 'z')), std::string::npos);
}

// An encoded line holds 75 characters and the "=" of the soft break, 76 in all. After 74 letters
// the three characters of "=C3" no longer fit, so the break comes before them. White space is
// escaped only at the end of a line or of the text.
TEST(QuotedPrintable, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a=b", "a=3Db"},
      {"end \nnext", "end=20\r\nnext"},
      {"tab\t\r\nnext", "tab=09\r\nnext"},
      {"trailing ", "trailing=20"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      {std::string(74, 'x') + "é", std::string(74, 'x') + "=\r\n=C3=A9"},
      {"\x01", "=01"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotedPrintable(c.in), c.out) << c.in;
}

TEST(MessageID, Forms) {
  // The 16 characters are ten random bytes in Base32, whose alphabet is A to Z and 2 to 7. The
  // form without random bytes would not match.
  std::regex form(R"(<(\d+)\.[A-Z2-7]{16}@([^>]*)>)");
  struct Case {
    std::string from, domain;
  } cases[] = {{"Abuse Desk <abuse@example.org>", "example.org"},
               {"abuse@Example.ORG", "Example.ORG"},
               {"nobody", "localhost"}};
  for (const auto& c : cases) {
    std::string id = messageID(c.from, kDate);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_EQ(m[1].str(), std::to_string(kDate.UnixNano()));
    EXPECT_EQ(m[2].str(), c.domain);
  }
  // Sender and time are the same, so only the random part can make the two differ.
  EXPECT_NE(messageID("a@b", kDate), messageID("a@b", kDate));
}

TEST(Alternative, BlankHTMLIsCompose) {
  // The given id keeps the headers from being empty, so Compose does not hand over to Message
  // here.
  Headers h{{"Message-ID", "<x@y>"}};
  EXPECT_EQ(normal(ComposeAlternative(desk(), "s", "text", "  \n ", h, kDate)),
            normal(Compose(desk(), "s", "text", h, {}, kDate)));
}

TEST(Alternative, PartsAndLongLines) {
  // A line of 1207 bytes without a space: it passes the limit and must be encoded, while the short
  // text part stays 8-bit.
  std::string html = "<p>" + std::string(1200, 'h') + "</p>";
  std::string text = "short text\n" + std::string(1100, 't');
  std::string m = ComposeAlternative(desk(), "s", "short\nplain", html,
                                     {{"X-Moatwarden", "owner-reply"}}, kDate);
  EXPECT_EQ(m.find("Auto-Submitted"), std::string::npos);
  EXPECT_LE(longestLine(m), 998u);
  auto r = Read(m);
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(r.parts[0].encoding, "8bit");
  EXPECT_EQ(r.parts[0].content, "short\r\nplain");
  EXPECT_EQ(r.parts[1].type, "text/html");
  EXPECT_EQ(r.parts[1].encoding, "quoted-printable");
  EXPECT_EQ(r.parts[1].content, html);
  // The reverse case, with the long line in the text part, shows that each part chooses its
  // encoding by itself.
  auto r2 = Read(ComposeAlternative(desk(), "s", text, "<p>x</p>", {}, kDate));
  ASSERT_EQ(r2.parts.size(), 2u);
  EXPECT_EQ(r2.parts[0].encoding, "quoted-printable");
  EXPECT_EQ(r2.parts[0].content, "short text\r\n" + std::string(1100, 't'));
  EXPECT_EQ(r2.parts[1].encoding, "8bit");
}

TEST(Headers, LongLinesFoldAtSpaces) {
  std::string refs;
  // Sixty ids of 58 characters and the spaces between them make 3539, so the header needs at least
  // four lines.
  for (int i = 0; i < 60; ++i) refs += (i ? " " : "") + messageID("a@reports.example.org", kDate);
  Settings s = desk();
  for (int i = 0; i < 80; ++i) s.To.push_back("recipient" + std::to_string(i) + "@example.net");
  std::string m = Compose(s, "s", "b", {{"References", refs}}, {}, kDate);
  EXPECT_LE(longestLine(m.substr(0, m.find("\r\n\r\n"))), 998u);
  auto r = Read(m);
  // The 80 added recipients and the two from desk must all survive the folding of To.
  EXPECT_EQ(r.to.size(), 82u);
  std::string got = r.headers["References"];
  std::string squeezed;
  for (char c : got) {
    if (c != '\r' && c != '\n') squeezed += c;
  }
  // Folding may change the white space at a break but not the ids, so runs of white space are
  // reduced to one space before comparing.
  EXPECT_EQ(std::regex_replace(squeezed, std::regex("\\s+"), " "), refs);
}

TEST(Crlf, Table) {
  // An LF gains a CR, an existing pair is not doubled, and a CR at the end stays alone.
  EXPECT_EQ(crlf("a\nb\r\nc\r"), "a\r\nb\r\nc\r");
  EXPECT_EQ(crlf("\n\n"), "\r\n\r\n");
}

TEST(PlainAddress, Table) {
  for (std::string ok : {"desk@example.net", "a.b+c@x.y"}) EXPECT_TRUE(PlainAddress(ok)) << ok;
  // The last one has 255 bytes, one more than allowed, and is otherwise well formed.
  for (std::string bad : std::vector<std::string>{"", "desk", "@x", "x@", "a@b@c", "a b@c", "a,b@c",
                                                  "<a@b>", "a@b\r\nRCPT TO:<c@d>", "a;b@c",
                                                  "\"a\"@b", std::string(250, 'a') + "@b.cd"}) {
    EXPECT_FALSE(PlainAddress(bad)) << bad;
  }
  EXPECT_EQ(fromAddress("Abuse Desk <abuse@example.org>"), "abuse@example.org");
  EXPECT_EQ(fromAddress(" abuse@example.org "), "abuse@example.org");
}

}  // namespace
}  // namespace mw::mail
