// The poller against dovecot: passes of at most 200, seen and unseen mail,
// UIDVALIDITY, IDLE ended by new mail and by Wake, pauses while the server
// is down, purges, the sent folder, STARTTLS and TLS; hostile mail.
#include "bounces/poller.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "bounces/dovecot_testing.h"
#include "config/fleet.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace mw::bounces {
namespace {

using namespace std::chrono_literals;
using testing::Dovecot;

// One server per program (and one with the "INBOX." namespace), stopped
// when the program ends.
Dovecot* Server(bool prefix = false) {
  // Function-local statics start a server on the first call that needs it, so a run that never
  // asks for the prefixed one never starts it. A null from a failed start is kept as well: later
  // calls return it again without another attempt.
  static std::string why;
  static std::unique_ptr<Dovecot> plain = Dovecot::Start(why);
  if (!prefix) return plain.get();
  static std::unique_ptr<Dovecot> inbox = Dovecot::Start(why, {.inboxPrefix = true});
  return inbox.get();
}

// Without an Auto-Submitted header the message counts as one to be read. The same i gives the same
// bytes throughout one process, so a test can find a seeded message by building it again.
std::string Human(int i, const std::string& extra = "") {
  return "From: Jane <jane@isp.example>\r\nSubject: Re: report " + std::to_string(i) +
         "\r\nMessage-ID: <h" + std::to_string(i) + "-" + std::to_string(getpid()) +
         "@isp.example>\r\n" + extra + "\r\nWe had a look, " + std::to_string(i) + ".\r\n";
}

// The Auto-Submitted header is what makes a pass treat this as an automatic answer and mark it
// seen.
std::string Ack(int i) {
  return "From: noreply@isp.example\r\nSubject: Ticket received\r\nAuto-Submitted: auto-replied\r\n"
         "Message-ID: <a" + std::to_string(i) + "-" + std::to_string(getpid()) +
         "@isp.example>\r\n\r\nThank you for your report " + std::to_string(i) + ".\r\n";
}

class PollerTest : public store::testing::TempDirTest {
 protected:
  // The skip returns from here at once, so without dovecot neither the store nor the poller is set
  // up.
  void SetUp() override {
    TempDirTest::SetUp();
    d_ = Server();
    if (d_ == nullptr) GTEST_SKIP() << "no dovecot";
    OpenStore();
    // The counter runs through the whole program. The server is shared, so a folder name used
    // twice would show one test the mail of another.
    folder_ = "T" + std::to_string(++folders_);
    d_->MakeFolder(folder_);
    log_ = log::Logger(std::make_shared<log::Output>(sink_));
    m_.IMAP = d_->TLSAddr();
    m_.User = Dovecot::User();
    m_.Password = Dovecot::Password();
    m_.Folder = folder_;
    m_.Read = true;
    // Far longer than the waits in these tests, so a second pass within seconds comes from a wake
    // or new mail and not from the timer.
    m_.Every = 10min;
    p_.Store = store_.get();
    p_.Log = &log_;
    // The loop calls this on its own thread while the test changes m_ through Set, so the copy is
    // made under the same lock.
    p_.Settings = [this] {
      std::lock_guard l(mu_);
      return m_;
    };
    dialer_.CAFile = d_->ca().ca_file;
    dialer_.Connect = 5s;
    dialer_.Quiet = 10s;
    // Counted before the connection is tried, so failed attempts show in the number too.
    p_.Open = [this](const Context& ctx, const Mailbox& m) {
      ++opened_;
      return OpenIMAP(ctx, m, dialer_);
    };
  }
  void Set(const std::function<void(Mailbox&)>& f) {
    std::lock_guard l(mu_);
    f(m_);
  }
  // Goes past p_, so opened_ does not count this connection. A failure is recorded but does not
  // end the test; the caller has to check for null.
  std::unique_ptr<Source> Open() {
    auto s = OpenIMAP({}, m_, dialer_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  int64_t Replies() { return Count("SELECT COUNT(*) FROM report_replies"); }
  bool WaitFor(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One more look after the limit, for a condition that came true during the last sleep.
    return f();
  }

  static inline int folders_ = 0;
  Dovecot* d_ = nullptr;
  std::string folder_;
  std::mutex mu_;
  Mailbox m_;
  Dialer dialer_;
  Poller p_;
  // Atomic because the loop's thread counts while the test's thread reads.
  std::atomic<int> opened_{0};
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger log_;
};

TEST_F(PollerTest, PassesOfTwoHundred) {
  for (int i = 0; i < 450; ++i) d_->Seed(folder_, Ack(i));
  std::vector<int64_t> stored;
  // The passes share no connection, so the place to go on from has to come from the store. 450
  // messages give two full passes of 200, one of 50, and a fourth that finds nothing.
  for (int pass = 0; pass < 4; ++pass) {
    auto c = p_.Poll({});
    ASSERT_TRUE(c) << c.error().message();
    stored.push_back(c->Replies);
  }
  EXPECT_EQ(stored, (std::vector<int64_t>{200, 200, 50, 0}));
  EXPECT_EQ(Replies(), 450);
  EXPECT_EQ(*store_->Meta("mailbox.uid"), "450");
}

TEST_F(PollerTest, SeenAndUnseen) {
  d_->Seed(folder_, Ack(1));
  d_->Seed(folder_, Human(2));
  auto c = p_.Poll({});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Replies, 2);
  EXPECT_EQ(c->ToRead, 1);
  // The pass flags the automatic answer as seen on the server and leaves the human one unseen.
  EXPECT_EQ(d_->Find(folder_, Ack(1))->flags, "S");
  EXPECT_EQ(d_->Find(folder_, Human(2))->flags, "");  // waits to be read
  EXPECT_EQ(p_.Read.load(), 2);
}

TEST_F(PollerTest, ValidityChange) {
  d_->Seed(folder_, Human(10));
  d_->Seed(folder_, Human(11));
  ASSERT_TRUE(p_.Poll({}));
  std::string before = *store_->Meta("mailbox.validity");
  // A UID has meaning only together with its UIDVALIDITY, so the position saved by the first pass
  // is void after this.
  d_->Renumber(folder_);
  d_->Seed(folder_, Human(12));
  auto c = p_.Poll({});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE(*store_->Meta("mailbox.validity"), before);
  EXPECT_EQ(c->Replies, 1);  // the folder read again; the two known ones not stored twice
  EXPECT_EQ(Replies(), 3);
  // Three messages numbered afresh from 1 leave the position at 3.
  EXPECT_EQ(*store_->Meta("mailbox.uid"), "3");
}

TEST_F(PollerTest, SecurityByPort) {
  // A named security wins over the port, as the second and fourth checks show; the port decides
  // when the setting is empty.
  EXPECT_TRUE(startTLS("", "143"));
  EXPECT_TRUE(startTLS("starttls", "993"));
  EXPECT_FALSE(startTLS("", "993"));
  EXPECT_FALSE(startTLS("tls", "143"));
  Set([&](Mailbox& m) {
    m.IMAP = d_->PlainAddr();
    m.Security = "starttls";
  });
  d_->Seed(folder_, Human(20));
  auto c = p_.Poll({});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Replies, 1);
  // TLS from the first byte to the STARTTLS port fails; nothing goes in the clear.
  Set([&](Mailbox& m) { m.Security = "tls"; });
  auto bad = p_.Poll({});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("imap: ")) << bad.error().message();
  // A wrong password.
  Set([&](Mailbox& m) {
    m.IMAP = d_->TLSAddr();
    m.Security = "";
    m.Password = "wrong";
  });
  auto login = p_.Poll({});
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().message().starts_with("imap: login: ")) << login.error().message();
  // The error's text ends up in the log and on the console, so the password must not be in it.
  EXPECT_EQ(login.error().message().find("wrong"), std::string::npos);
  Set([&](Mailbox& m) {
    m.Password = Dovecot::Password();
    m.Folder = "Nowhere";
  });
  auto folder = p_.Poll({});
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().message().starts_with("imap: folder Nowhere: ")) << folder.error().message();
  // An empty User makes Account() false although IMAP is still set.
  Set([&](Mailbox& m) { m.User = ""; });
  EXPECT_EQ(p_.Poll({}).error().message(), "no IMAP account set (Settings → General → Mail)");
}

TEST_F(PollerTest, PollWithReadingOff) {
  Set([&](Mailbox& m) { m.Read = false; });
  d_->Seed(folder_, Human(30));
  auto c = p_.Poll({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Replies, 1);
  EXPECT_EQ(p_.LastCheck.load(), 0);  // Poll leaves the loop's state alone
}

TEST_F(PollerTest, IdleEndsOnNewMailAndOnWake) {
  auto src = Open();
  ASSERT_TRUE(src);
  auto other = Open();
  std::thread append([&] {
    // Gives the main thread time to enter Idle, so that the message arrives during the wait.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(other->Append({}, folder_, Human(40)));
  });
  auto t0 = std::chrono::steady_clock::now();
  auto changed = src->Idle({}, 20s);
  // Joined before the assertion: an ASSERT that returned with the thread still joinable would end
  // the whole program.
  append.join();
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  // Well under the 20 seconds asked for, so the new message ended the wait and not the time
  // running out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The loop: a wake ends its idle at once, and the pass after it reads.
  std::jthread run([&](std::stop_token st) { p_.Run(st); });
  ASSERT_TRUE(WaitFor([&] { return Replies() == 1; }));
  // Taken after the first pass, when the loop's connection is already counted.
  int opened = opened_;
  d_->Seed(folder_, Human(41));  // a file dropped in: no EXISTS for an idle session
  std::this_thread::sleep_for(300ms);
  p_.Wake();
  EXPECT_TRUE(WaitFor([&] { return Replies() == 2; }, 5s));
  EXPECT_EQ(opened_.load(), opened);  // the same connection
  run.request_stop();
}

// The test has a server of its own, since stopping the shared one would break the tests after it.
TEST_F(PollerTest, PausesWhileTheServerIsDown) {
  std::string why;
  auto own = Dovecot::Start(why);
  ASSERT_TRUE(own) << why;
  own->MakeFolder(folder_);
  Set([&](Mailbox& m) { m.IMAP = own->TLSAddr(); });
  // Set before the loop starts, because the Open function reads dialer_ without a lock.
  dialer_.CAFile = own->ca().ca_file;
  own->Seed(folder_, Human(50));
  // The jthread asks for the stop and joins when it goes out of scope, so a failed ASSERT does not
  // leave the loop running on a destroyed fixture.
  std::jthread run([&](std::stop_token st) { p_.Run(st); });
  ASSERT_TRUE(WaitFor([&] { return Replies() == 1; }));
  own->Stop();
  ASSERT_TRUE(WaitFor([&] { return !p_.LastError().empty(); }));
  EXPECT_NE(sink_->Text().find("level=WARN msg=mailbox"), std::string::npos);
  EXPECT_NE(sink_->Text().find("retry_in=5s"), std::string::npos);
  int opened = opened_;
  // One second lies inside the five-second pause, so an unchanged count means that no attempt was
  // made early.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(opened_.load(), opened);  // waits out its pause
  ASSERT_TRUE(own->Restart(why)) << why;
  own->Seed(folder_, Human(51));
  // Cuts the pause short instead of waiting for it to run out.
  p_.Wake();
  EXPECT_TRUE(WaitFor([&] { return Replies() == 2 && p_.LastError().empty(); }, 15s));
  run.request_stop();
}

TEST_F(PollerTest, PurgeOnceAnHour) {
  // 40 days old, against a limit of 30 set below.
  int64_t old = time(nullptr) - 40 * 86400;
  d_->Seed(folder_, Human(60), true, old);
  d_->Seed(folder_, Human(61), false, old);  // unseen: kept
  d_->Seed(folder_, Human(62), true);        // recent: kept
  Set([&](Mailbox& m) { m.PurgeAfter = 30 * 24h; });
  std::jthread run([&](std::stop_token st) { p_.Run(st); });
  ASSERT_TRUE(WaitFor([&] { return p_.Purged.load() == 1; }));
  EXPECT_FALSE(d_->Find(folder_, Human(60)));
  EXPECT_TRUE(d_->Find(folder_, Human(61)));
  int64_t first = p_.LastPurge.load();
  EXPECT_GT(first, 0);
  // Old and seen, so a second purge would take it and raise Purged to 2.
  d_->Seed(folder_, Human(63), true, old);
  p_.Wake();
  // The fourth reply shows that the pass after the wake has read the new message; the short sleep
  // then leaves time for a purge to show itself.
  ASSERT_TRUE(WaitFor([&] { return Replies() >= 4; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p_.LastPurge.load(), first);  // not within the hour
  EXPECT_EQ(p_.Purged.load(), 1);
  run.request_stop();
}

TEST_F(PollerTest, SentFolderFoundCreatedAndRemembered) {
  Set([&](Mailbox& m) { m.Keep = true; });
  ASSERT_TRUE(p_.Keep({}, Human(70)));
  // Neither Sent nor INBOX.Sent: Sent is created.
  ASSERT_TRUE(d_->Find("Sent", Human(70)));
  // The copy is filed as seen, so it does not turn up as unread mail.
  EXPECT_EQ(d_->Find("Sent", Human(70))->flags, "S");
  int opened = opened_;
  ASSERT_TRUE(p_.Keep({}, Human(71)));
  EXPECT_TRUE(d_->Find("Sent", Human(71)));
  EXPECT_EQ(opened_ - opened, 1);  // the name that worked is tried first
  // With Keep off the call succeeds and files nothing.
  Set([&](Mailbox& m) { m.Keep = false; });
  ASSERT_TRUE(p_.Keep({}, Human(72)));
  EXPECT_FALSE(d_->Find("Sent", Human(72)));
}

TEST_F(PollerTest, SentFolderUnderInbox) {
  Dovecot* d = Server(true);
  ASSERT_TRUE(d);
  d->MakeFolder("Sent");  // known to this server as INBOX.Sent only
  Poller p;
  p.Store = store_.get();
  // A local copy, captured by reference below, so the later change of PurgeAfter is seen at the
  // next call of Settings. No loop runs here, so it needs no lock.
  Mailbox m = m_;
  m.IMAP = d->TLSAddr();
  m.Folder = "INBOX";
  m.Keep = true;
  p.Settings = [&] { return m; };
  Dialer dl = dialer_;
  dl.CAFile = d->ca().ca_file;
  std::vector<std::string> appended;
  p.Open = [&](const Context& ctx, const Mailbox& mb) { return OpenIMAP(ctx, mb, dl); };
  ASSERT_TRUE(p.Keep({}, Human(80)));
  EXPECT_TRUE(d->Find("Sent", Human(80)));
  // Remembered: purging looks there.
  m.PurgeAfter = 24h;
  d->Seed("INBOX.Sent", Human(81), true, time(nullptr) - 3 * 86400);
  auto n = p.PurgeNow({});
  ASSERT_TRUE(n) << n.error().message();
  // The message of three days ago is past the 24 hours; the copy filed a moment ago is not.
  EXPECT_EQ(*n, 1);
}

TEST_F(PollerTest, HostileMail) {
  std::string big = "From: p@isp.example\r\nSubject: big\r\nMessage-ID: <big@isp.example>\r\n\r\n";
  // 50 MiB, above both the 16 MiB read of one message and the 32 MiB held at once.
  big += std::string(50 << 20, 'x');
  d_->Seed(folder_, big);
  std::string deep = "From: p@isp.example\r\nSubject: deep\r\nContent-Type: multipart/mixed; boundary=d0\r\n\r\n";
  // Each part opens another multipart inside itself and none is closed, 20,000 levels deep, so a
  // parser that recursed without a limit would run out of stack.
  for (int i = 0; i < 20000; ++i) {
    deep += "--d" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=d" + std::to_string(i + 1) + "\r\n\r\n";
  }
  d_->Seed(folder_, deep);
  std::string many = "From: p@isp.example\r\nSubject: many\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n";
  // 100,000 attachments in one message, of which at most ten may reach the store.
  for (int i = 0; i < 100000; ++i) many += "--m\r\nContent-Disposition: attachment\r\n\r\nx\r\n";
  d_->Seed(folder_, many);
  d_->Seed(folder_, "From: p@isp.example\r\nSubject: " + std::string(10 << 20, 'h') + "\r\n\r\nbody\r\n");
  // The length is given because a string made from the bare literal would stop at the first NUL.
  d_->Seed(folder_, std::string("From: p@isp.example\r\nSubject: n\0ul\r\n\r\nte\0xt\r\n", 44));
  d_->Seed(folder_, "From: p@isp.example\r\nSubject: b64\r\nContent-Type: text/html\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n!!@@##\r\n");
  auto c = p_.Poll({});
  ASSERT_TRUE(c) << c.error().message();
  // All six are stored, so no single message stops the pass or keeps the ones behind it from being
  // read.
  EXPECT_EQ(c->Replies, 6);
  EXPECT_EQ(Count("SELECT MAX(LENGTH(text)) FROM report_replies") <= 4010, true);
  EXPECT_LE(Count("SELECT MAX(LENGTH(html)) FROM report_replies"), 512 * 1024);
  EXPECT_LE(Count("SELECT COUNT(*) FROM reply_files"), 10);
}

TEST(FromConfig, Spans) {
  struct Case {
    std::string every;
    // Spans that are too short, zero, unreadable or empty fall back to ten minutes; 5s is accepted
    // as it stands, while 2s is not.
    timeutil::Duration want;
  } cases[] = {{"2s", 10min}, {"0", 10min}, {"soon", 10min}, {"", 10min}, {"1h", 1h}, {"5s", 5s}};
  for (const auto& c : cases) {
    config::Controller ctl;
    ctl.OwnerReports.Every = c.every;
    EXPECT_EQ(FromConfig(ctl).Every, c.want) << c.every;
  }
  config::Controller ctl;
  ctl.Mail.IMAP = "mail.example.org";
  ctl.Mail.IMAPUser = "box@example.org";
  ctl.Mail.From = "Abuse Desk <abuse@example.org>";
  ctl.OwnerReports.Account.IMAP = "own.example.org";  // no user: not the account
  ctl.OwnerReports.Bounces = "on";
  // Unlike "on" for Bounces in the line above, "yes" does not switch the setting on.
  ctl.OwnerReports.KeepSent = "yes";
  ctl.OwnerReports.Purge = "30d";
  Mailbox m = FromConfig(ctl);
  EXPECT_EQ(m.IMAP, "mail.example.org");
  EXPECT_TRUE(m.Read);
  EXPECT_FALSE(m.Keep);
  EXPECT_EQ(m.PurgeAfter, 30 * 24h);
  // The places are fixed: the sender's address comes first, without its display name, and the
  // mailbox user last. Settings left empty may take up a place, since isSelf skips them.
  ASSERT_EQ(m.Self.size(), 5u);
  EXPECT_EQ(m.Self[0], "abuse@example.org");
  EXPECT_EQ(m.Self[4], "box@example.org");
}

}  // namespace
}  // namespace mw::bounces
