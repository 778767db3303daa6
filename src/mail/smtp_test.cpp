/*
 * Runs Send and SendMessage against live SMTP listeners and checks both the error text the caller
 * gets and what the server recorded. The SMTP tests share one fixture, started once for the suite
 * and cleared before each test, and they build their Settings, Dialer and message with the class's
 * static helpers. Where several cases run in one test, the tests that read recorded messages clear
 * the fixture again so that an earlier delivery is not counted. The StartTLS test scripts its own
 * one-connection server on a thread instead, and the last two tests check address and mode parsing
 * without a network.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "mail/conn.h"
#include "mail/mail.h"
#include "mail/mail_testing.h"

namespace mw::mail {
namespace {

using testing::SMTPFixture;

// A fixed date for Compose, so that a test message does not depend on the clock; Send takes the
// current time instead.
const timeutil::Time kDate = timeutil::Time::Date(2026, 12, 8, 14, 3, 9, 0);

class SMTP : public ::testing::Test {
 protected:
  // release() passes ownership to the static pointer, and TearDownTestSuite deletes it after the
  // last test.
  static void SetUpTestSuite() {
    std::string why;
    fixture_ = SMTPFixture::Start(MOAT_SMTP_FIXTURE, why).release();
    // The reason is kept just when the start failed, which is the one case in which SetUp
    // dereferences why_.
    if (fixture_ == nullptr) why_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the Clear below is not reached with a null fixture and the
    // test body does not run.
    if (fixture_ == nullptr) GTEST_SKIP() << *why_;
    fixture_->Clear();
  }

  // From carries a display name on purpose: a delivery test can then show that the envelope sender
  // is the bare address.
  static Settings to(const std::string& listener, std::string security,
                     std::vector<std::string> rcpt = {"desk@example.net"}) {
    Settings s;
    s.Host = fixture_->Addr(listener);
    s.From = "Abuse Desk <abuse@example.org>";
    s.To = std::move(rcpt);
    s.Security = std::move(security);
    return s;
  }
  // Adds the fixture's CA to a default Dialer. Without it a TLS session ends in a certificate
  // error, as the "untrusted certificate" case expects.
  static Dialer trusting() {
    Dialer d;
    d.CAFile = fixture_->ca().ca_file;
    return d;
  }
  static std::string message(const Settings& s, std::string body = "hello\n") {
    return Compose(s, "Abuse report about 203.0.113.7", body, {{"X-Moatwarden", "owner-report"}},
                   {}, kDate);
  }

  static SMTPFixture* fixture_;
  static std::string* why_;
};
SMTPFixture* SMTP::fixture_ = nullptr;
std::string* SMTP::why_ = nullptr;

TEST_F(SMTP, DeliversInEachSecurityMode) {
  struct Case {
    std::string listener, security;
    // user says whether the client logs in; tls, auth and eightbit are what the server must have
    // seen as a result.
    bool user, tls, auth, eightbit;
  } cases[] = {
      {"starttls", "starttls", true, true, true, true},
      {"starttls", "", true, true, true, true},  // a port other than 465: STARTTLS
      {"tls", "tls", true, true, true, true},
      {"plain", "none", false, false, false, true},
      {"plain", "none", true, false, true, true},  // credentials in the clear to 127.0.0.1 only
      {"helo", "none", false, false, false, false},
      {"no8bit", "none", false, false, false, false},
      {"v6", "starttls", false, true, false, true},
  };
  for (const auto& c : cases) {
    // Without this the WaitFor(1) below could be met by the previous case's message, and at(0)
    // would return that one.
    fixture_->Clear();
    if (fixture_->Port(c.listener) == 0) continue;  // no IPv6 loopback
    Settings s = to(c.listener, c.security);
    if (c.user) {
      s.User = "mailer";
      s.Password = "secret";
    }
    // The body has lines that begin with a dot. A line of a single dot ends DATA in SMTP, so
    // dotStuffed doubles leading dots and the receiver takes the extra one away.
    std::string m = message(s, "Café\n.\n..\n.x\nend\n");
    auto st = SendMessage(s, m, trusting());
    // ASSERT evaluates the streamed text just on failure, so st.error() is not called on a
    // successful status.
    ASSERT_TRUE(st) << c.listener << " " << c.security << ": " << st.error().message();
    ASSERT_TRUE(fixture_->WaitFor(1)) << c.listener;
    auto got = fixture_->Messages().at(0);
    // Equality with m shows that line ends and leading dots came through unchanged, with no extra
    // line break added at the end.
    EXPECT_EQ(got.raw, m) << c.listener;
    EXPECT_EQ(got.mail_from, "abuse@example.org");
    EXPECT_EQ(got.rcpt_tos, std::vector<std::string>{"desk@example.net"});
    EXPECT_EQ(got.tls, c.tls) << c.listener;
    EXPECT_EQ(got.auth, c.auth) << c.listener;
    // The option must be declared exactly when the EHLO reply offered it. After a fallback to HELO
    // the client knows of no extensions, so the helo listener expects none.
    bool declared = std::find(got.mail_options.begin(), got.mail_options.end(), "BODY=8BITMIME") !=
                    got.mail_options.end();
    EXPECT_EQ(declared, c.eightbit) << c.listener;
  }
}

TEST_F(SMTP, Refusals) {
  // An empty from or to keeps the default that to() set. An empty user means that no AUTH is sent.
  struct Case {
    std::string name, listener, security, from, user, password;
    std::vector<std::string> to, bcc;
    Dialer dialer;
    std::string error;  // a prefix of the error
  } cases[] = {
      {"no STARTTLS",
       "plain",
       "starttls",
       "",
       "",
       "",
       {},
       {},
       trusting(),
       "mail: the server offers no STARTTLS — set security: none to send in the clear, or use "
       "port 465"},
      {"EHLO refused, STARTTLS wanted",
       "helo",
       "",
       "",
       "",
       "",
       {},
       {},
       trusting(),
       "mail: the server offers no STARTTLS"},
      {"wrong password",
       "starttls",
       "",
       "",
       "mailer",
       "wrong",
       {},
       {},
       trusting(),
       "mail: authentication: 535 "},
      {"AUTH required", "authreq", "", "", "", "", {}, {}, trusting(), "mail: from: 530 "},
      {"MAIL refused",
       "starttls",
       "",
       "refuse-mail-550@example.org",
       "",
       "",
       {},
       {},
       trusting(),
       "mail: from: 550 5.7.1 sender refuse-mail-550@example.org refused"},
      {"MAIL refused for now",
       "starttls",
       "",
       "refuse-mail-451@example.org",
       "",
       "",
       {},
       {},
       trusting(),
       "mail: from: 451 "},
      {"Bcc refused after the To",
       "starttls",
       "",
       "",
       "",
       "",
       {},
       {" refuse-550@example.net"},
       trusting(),
       "mail: to  refuse-550@example.net: 550 5.1.1 recipient"},
      {"DATA refused",
       "starttls",
       "",
       "",
       "",
       "",
       {"refuse-data-554@example.net"},
       {},
       trusting(),
       "mail: 554 5.3.0 no data accepted"},
      {"end of data refused",
       "starttls",
       "",
       "",
       "",
       "",
       {"refuse-end-552@example.net"},
       {},
       trusting(),
       "mail: 552 5.6.0 message refused"},
      {"untrusted certificate",
       "tls",
       "tls",
       "",
       "",
       "",
       {},
       {},
       Dialer{},
       "mail: tls: certificate: "},
      {"certificate for another name",
       "wrongname",
       "tls",
       "",
       "",
       "",
       {},
       {},
       trusting(),
       "mail: tls: certificate: IP address mismatch"},
      {"certificate for another host name",
       "wrongname",
       "tls",
       "",
       "",
       "",
       {},
       {},
       trusting(),
       "mail: tls: certificate: hostname mismatch"},
      {"credentials in the clear",
       "plain",
       "none",
       "",
       "mailer",
       "secret",
       {},
       {},
       trusting(),
       "mail: authentication: unencrypted connection"},
  };
  for (auto& c : cases) {
    fixture_->Clear();
    Settings s = to(c.listener, c.security);
    // This override and the next find their row by its name, so a row renamed in the table must be
    // renamed here too.
    if (c.name == "credentials in the clear") {
      // Loopback, but not by one of the names credentials may go to in the clear.
      s.Host = "127.1:" + std::to_string(fixture_->Port("plain"));
    }
    if (c.name == "certificate for another host name") {
      // localhost leads to the same listener as the numeric address, but the certificate is then
      // checked against a host name. That gives "hostname mismatch" where the previous row gets
      // "IP address mismatch".
      s.Host = "localhost:" + std::to_string(fixture_->Port("wrongname"));
    }
    if (!c.from.empty()) s.From = c.from;
    if (!c.to.empty()) s.To = c.to;
    s.Bcc = c.bcc;
    s.User = c.user;
    s.Password = c.password;
    auto st = SendMessage(s, message(s), c.dialer);
    ASSERT_FALSE(st) << c.name;
    // A message shorter than the expected prefix makes substr return all of it, so the comparison
    // fails instead of throwing.
    EXPECT_EQ(st.error().message().substr(0, c.error.size()), c.error)
        << c.name << ": " << st.error().message();
    // This holds for the late refusals too: in "end of data refused" the whole message was sent
    // before the server said no.
    EXPECT_TRUE(fixture_->Messages().empty()) << c.name;
  }
}

TEST_F(SMTP, HeaderSafetyRefusesBeforeConnecting) {
  // The From rows take different paths through usableFrom. "a@b, c@d" does not end in ">" and goes
  // whole to PlainAddress; "Name <a@b> <c@d>" is split at its last "<", which leaves an unquoted
  // "<" in the name. The quoted comma in "Desk, Abuse" is allowed, so that row gets as far as its
  // To address.
  struct Case {
    std::string from;
    std::vector<std::string> to, bcc;
    std::string error;
  } cases[] = {
      {"abuse@example.org\r\nBcc: x@y", {"d@example.net"}, {}, "mail: from: not a plain address"},
      {"a@b, c@d", {"d@example.net"}, {}, "mail: from: not a plain address"},
      {"Name <a@b> <c@d>", {"d@example.net"}, {}, "mail: from: not a plain address"},
      {"\"Desk, Abuse\" <abuse@example.org>",
       {"d@example.net\r\nBcc: v@x"},
       {},
       "mail: to d@example.net\r\nBcc: v@x: not a plain address"},
      {"abuse@example.org", {"a@b.c, d@e.f"}, {}, "mail: to a@b.c, d@e.f: not a plain address"},
      {"abuse@example.org", {"a b@c.d"}, {}, "mail: to a b@c.d: not a plain address"},
      {"abuse@example.org",
       {"d@example.net"},
       {"<x@y.z>"},
       "mail: to <x@y.z>: not a plain address"},
      {"abuse@example.org",
       {"Desk <d@example.net>"},
       {},
       "mail: to Desk <d@example.net>: not a plain address"},
  };
  for (const auto& c : cases) {
    Settings s = to("plain", "none");
    s.From = c.from;
    s.To = c.to;
    s.Bcc = c.bcc;
    auto st = SendMessage(s, message(s), trusting());
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_TRUE(fixture_->Messages().empty());
  Settings none;
  // Empty Settings are refused by the Configured check, which runs before the address checks and
  // so decides the text.
  EXPECT_EQ(SendMessage(none, "x").error().message(), "mail: not configured (host, from, to)");
}

TEST_F(SMTP, SessionDeadline) {
  Settings s = to("starttls", "", {"hold-5@example.net"});
  Dialer d = trusting();
  // The limit starts once the connection is up and is set once for the whole session, so it covers
  // the greeting, STARTTLS and the wait for the last reply. The time measured here includes
  // connecting as well, hence the wide bound below.
  d.Session = std::chrono::milliseconds(400);
  auto start = std::chrono::steady_clock::now();
  auto st = SendMessage(s, message(s), d);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mail: i/o timeout");
  EXPECT_LT(took, std::chrono::seconds(4));
}

// A stop ends a held exchange within a slice, over TLS too; a stop before
// the start sends nothing.
TEST_F(SMTP, AStopEndsTheExchange) {
  for (const char* security : {"none", "starttls"}) {
    // security is a const char*, so it is turned into a string to compare the text and not the
    // pointers.
    Settings s = to(std::string(security) == "none" ? "plain" : "starttls", security, {"hold-30@example.net"});
    Dialer d = trusting();
    // Declared before the jthread, whose destructor joins first; the thread can therefore not use
    // a destroyed stop source.
    std::stop_source stop;
    d.Stop = stop.get_token();
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto st = SendMessage(s, message(s), d);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st) << security;
    EXPECT_EQ(st.error().message(), "mail: stopped") << security;
    // The stop comes at about 300 ms, which leaves some 600 ms for the client to notice it and
    // return.
    EXPECT_LT(took, std::chrono::milliseconds(900)) << security;
  }
  std::stop_source early;
  // SendMessage looks at the token after checking the addresses and before it dials, so this call
  // opens no connection.
  early.request_stop();
  Dialer d;
  d.Stop = early.get_token();
  Settings s = to("plain", "none");
  fixture_->Clear();
  EXPECT_EQ(Send(s, "s", "b\n", d).error().message(), "mail: stopped");
  // A message sent by mistake would need a moment to be recorded; checking at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fixture_->Messages().empty());
}

// The first RCPT of a refuse-first address is refused, the next accepted:
// what the retries of the console's mail queue are tested against.
TEST_F(SMTP, TheFixtureRefusesOnce) {
  Settings s = to("plain", "none", {"refuse-first-451@example.net"});
  // The default Dialer will do here, since the plain listener with mode none presents no
  // certificate to verify.
  auto first = SendMessage(s, message(s));
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("451"), std::string::npos) << first.error().message();
  EXPECT_TRUE(SendMessage(s, message(s)));
}

TEST_F(SMTP, ConnectionFailures) {
  Settings s = to("plain", "none");
  // The test relies on nothing listening on port 1 of the loopback address.
  s.Host = "127.0.0.1:1";
  auto st = SendMessage(s, "x\r\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mail: dial tcp 127.0.0.1:1: connect: Connection refused");
}

TEST_F(SMTP, SendComposesAPlainMessage) {
  Settings s = to("plain", "none");
  s.Unsubscribe = "https://page.example/unsubscribe?t=1";
  ASSERT_TRUE(Send(s, "Über", "a body\n"));
  ASSERT_TRUE(fixture_->WaitFor(1));
  std::string raw = fixture_->Messages().at(0).raw;
  // "Ü" is the bytes C3 9C in UTF-8, hence =C3=9C in the encoded subject.
  EXPECT_NE(raw.find("Subject: =?utf-8?q?=C3=9Cber?=\r\n"), std::string::npos);
  EXPECT_NE(raw.find("List-Unsubscribe: <https://page.example/unsubscribe?t=1>\r\n"),
            std::string::npos);
  EXPECT_NE(raw.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
}

// A server that answers STARTTLS and, in the same packet, a reply that a
// client must not take as coming over TLS.
TEST(StartTLS, RefusesBytesSentAheadOfTheHandshake) {
  // Port 0 is left in the address, so the system picks a free one; getsockname reads it back for
  // s.Host.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 1), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([l] {
    int c = accept(l, nullptr, nullptr);
    auto say = [c](std::string_view s) { (void)!write(c, s.data(), s.size()); };
    // Returns at a line feed or when the client closes, so the thread does not hang on a client
    // that gives up.
    auto hear = [c] {
      std::string line;
      char ch;
      while (read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      return line;
    };
    say("220 hi\r\n");
    hear();
    say("250-x\r\n250 STARTTLS\r\n");
    hear();
    // All three lines go out in one write, so that the last two can already be in the client's
    // hands when it has read the 220 and turns to the handshake.
    say("220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n");
    hear();
    close(c);
  });
  Settings s;
  s.Host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  s.From = "abuse@example.org";
  s.To = {"desk@example.net"};
  Dialer d;
  // Bounds the client's side of the session, so that the join below is reached even if the early
  // bytes are not refused.
  d.Session = std::chrono::milliseconds(2000);
  auto st = SendMessage(s, "x\r\n", d);
  // The join comes before the assertions: an ASSERT that returned with the thread still joinable
  // would end the whole program.
  server.join();
  close(l);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "mail: starttls: tls: the server sent data ahead of the handshake");
}

TEST(SecurityMode, ByPort) {
  // The port matters just while the mode is empty: 465 gives tls and any other port starttls. A
  // mode that is given is trimmed and lowercased, whatever the port.
  EXPECT_EQ(securityMode("", "465"), "tls");
  EXPECT_EQ(securityMode("", "587"), "starttls");
  EXPECT_EQ(securityMode("", "25"), "starttls");
  EXPECT_EQ(securityMode("none", "25"), "none");
  EXPECT_EQ(securityMode(" TLS ", "25"), "tls");
}

TEST(SplitHostPort, Forms) {
  // Bare IPv6 text with several colons is taken as a host without a port, and "host:" stays whole.
  // net::SplitHostPort is stricter and refuses "2001:db8::1" for too many colons.
  struct Case {
    std::string in, host, port;
  } cases[] = {{"mail.example.org", "mail.example.org", "587"},
               {"mail.example.org:465", "mail.example.org", "465"},
               {"[2001:db8::1]:25", "2001:db8::1", "25"},
               {"2001:db8::1", "2001:db8::1", "587"},
               {"[::1]", "::1", "587"},
               {"host:", "host:", "587"}};
  for (const auto& c : cases) {
    std::string h, p;
    splitHostPort(c.in, "587", h, p);
    EXPECT_EQ(h, c.host) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
}

}  // namespace
}  // namespace mw::mail
