// The engines' work on demand: mailbox checks and purges against
// dovecot-imapd on loopback, and rebuilds of the registries' index from a
// dump server over HTTPS, one at a time, in tasks the service joins.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/desk_testing.h"
#include "bounces/dovecot_testing.h"
#include "bounces/poller.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/testutil.h"
#include "rirdb/rirdb.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using bounces::testing::Dovecot;
using nlohmann::json;

// Exceptions are off, so a body that is not JSON gives a discarded value here instead of a throw.
json Body(const http::ResponseWriter& w) { return json::parse(w.body(), nullptr, false); }

// One mail server for the whole test process, started by the first caller and shared by the later
// ones. The result is null when it could not start, and that failure is kept too: no later test
// tries again.
Dovecot* Mailbox() {
  static std::string why;
  static std::unique_ptr<Dovecot> d = Dovecot::Start(why);
  return d.get();
}

// A delivery failure of a stored report, as an MTA writes it.
std::string DSN(const std::string& message_id, const std::string& uuid, int n) {
  // Three parts: a text for people, the delivery status (failed, 5.1.1), and the headers of the
  // returned report. The last part carries the report's Message-ID and UUID, which tie the failure
  // to its row. The number and the process id keep the mail's own Message-ID distinct.
  return "From: Mail Delivery System <MAILER-DAEMON@mx.isp.example>\r\nTo: abuse@example.org\r\n"
         "Subject: Undelivered Mail Returned to Sender\r\nMessage-ID: <dsn-" + std::to_string(n) + "-" +
         std::to_string(getpid()) +
         "@mx.isp.example>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain\r\n\r\nThe message could not be delivered.\r\n\r\n"
         "--B\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.isp.example\r\n\r\n"
         "Final-Recipient: rfc822; abuse@isp.example\r\nAction: failed\r\nStatus: 5.1.1\r\n"
         "Diagnostic-Code: smtp; 550 5.1.1 <abuse@isp.example>... User unknown\r\n\r\n"
         "--B\r\nContent-Type: text/rfc822-headers\r\n\r\nFrom: abuse@example.org\r\nTo: abuse@isp.example\r\n"
         "Subject: Abuse report\r\nMessage-ID: " + message_id + "\r\nX-Moatwarden: owner-report\r\n"
         "X-Moatwarden-Report: " + uuid + "\r\n\r\n--B--\r\n";
}

// A person's answer. Text in extra goes among the headers, so it must be whole lines ending in CR
// LF. The same arguments give the same text within one process, which Purges relies on to find a
// mail again.
std::string Mail(const std::string& from, const std::string& extra, int n) {
  return "From: " + from + "\r\nSubject: Re: report\r\n" + extra + "Message-ID: <m" + std::to_string(n) + "-" +
         std::to_string(getpid()) + "@isp.example>\r\n\r\nAbout the report " + std::to_string(n) + ".\r\n";
}

// An automatic acknowledgement, as the desks' ticket systems send them.
std::string Ack(int n) {
  // The Auto-Submitted header marks the mail as written by a machine; it counts as an answer but
  // not as one to read.
  return "From: noreply@isp.example\r\nSubject: Ticket received\r\nAuto-Submitted: auto-replied\r\nMessage-ID: <a" +
         std::to_string(n) + "-" + std::to_string(getpid()) + "@isp.example>\r\n\r\nThank you for your report " +
         std::to_string(n) + ".\r\n";
}

class DeskEnginesTest : public testing::DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    d_ = Mailbox();
    // The skip returns from SetUp and the test body does not run, so nothing below needs a null
    // check.
    if (d_ == nullptr) GTEST_SKIP() << "no dovecot";
    // The server outlives each test, so every test reads a folder of its own: D1, D2 and so on.
    // Mail seeded by one test would otherwise change the counts of the next.
    folder_ = "D" + std::to_string(++folders_);
    d_->MakeFolder(folder_);
    m_.IMAP = d_->TLSAddr();
    m_.User = Dovecot::User();
    m_.Password = Dovecot::Password();
    m_.Folder = folder_;
    dialer_.CAFile = d_->ca().ca_file;
    dialer_.Connect = 5s;
    dialer_.Quiet = 10s;
    poller_.Store = store_.get();
    // The clock and the settings are read through lambdas at the time of the call, so a test can
    // move now_ or edit m_ between two requests without building the poller again.
    poller_.Now = [this] { return now_; };
    poller_.Settings = [this] { return m_; };
    poller_.Open = [this](const Context& ctx, const bounces::Mailbox& m) { return OpenIMAP(ctx, m, dialer_); };
    s_.bouncer = &poller_;
  }
  std::string LastAudit(const std::string& action) {
    std::string row;
    (void)store_->db().QueryRow("SELECT detail FROM audit WHERE action = ? ORDER BY id DESC LIMIT 1", {action}, row);
    return row;
  }

  // Static, because each test gets a new fixture object and the folder number must go on counting
  // across them.
  static inline int folders_ = 0;
  Dovecot* d_ = nullptr;
  std::string folder_;
  bounces::Mailbox m_;
  bounces::Dialer dialer_;
  bounces::Poller poller_;
};

TEST_F(DeskEnginesTest, NotWired) {
  // Undoes the wiring of SetUp, so each handler meets a missing engine.
  s_.bouncer = nullptr;
  struct {
    std::string handler, error;
  } cases[] = {
      {"handleBouncesCheck", "bounces are not wired"},
      {"handleMailboxPurge", "the mailbox is not wired"},
      {"handleRegistriesRefresh", "the registries' copy is not wired"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.handler, "POST", "/x");
    EXPECT_EQ(w.status(), 503) << c.handler;
    EXPECT_EQ(Body(w)["error"], c.error) << c.handler;
  }
  // An index without a task the service would join is not started.
  rirdb::DB db;
  // The index is now present but s_.spawn is still empty; the handler needs both, and refuses
  // before it audits.
  s_.registries = &db;
  EXPECT_EQ(Call("handleRegistriesRefresh", "POST", "/x").status(), 503);
  EXPECT_EQ(Audits("registries-refresh"), 0);
}

TEST_F(DeskEnginesTest, CheckCountsAndAudits) {
  const uint64_t a = Report("192.0.2.1/32", 64500, "7f3e2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6");
  const uint64_t b = Report("192.0.2.2/32", 64500, "8a4f3b21-1b2c-4d5e-8f90-a1b2c3d4e5f6");
  auto ra = store_->OwnerReportByID(a), rb = store_->OwnerReportByID(b);
  // Each result has two layers, the read itself and the row it may not have found; both are
  // checked before the double dereference below.
  ASSERT_TRUE(ra && *ra && rb && *rb);
  d_->Seed(folder_, DSN((*ra)->MessageID, (*ra)->ReportID, 1));
  d_->Seed(folder_, DSN((*rb)->MessageID, (*rb)->ReportID, 2));
  d_->Seed(folder_, Mail("Jane <jane@isp.example>", "", 3));
  d_->Seed(folder_, Ack(4));
  d_->Seed(folder_, Ack(5));
  // Plants a remembered browse answer, so that its absence after the check shows the handler
  // dropped it.
  s_.stats["browse|asn|30"] = Server::statsMemo{now_, "{}"};

  auto w = Call("handleBouncesCheck", "POST", "/v1/owner-reports/bounces/check");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Two failures, and three answers: one from a person and two automatic. Only the person's is
  // left to read. The matched field repeats the bounces.
  EXPECT_EQ(Body(w), json::parse(R"({"matched":2,"bounces":2,"replies":3,"to_read":1})"));
  EXPECT_EQ(LastAudit("mailbox-check"), "2 bounces, 3 answers, 1 to read");
  EXPECT_EQ(poller_.LastCheck.load(), now_.Unix());
  EXPECT_EQ(poller_.LastError(), "");
  EXPECT_FALSE(s_.stats.contains("browse|asn|30"));
  // The next check reads on from there.
  w = Call("handleBouncesCheck", "POST", "/v1/owner-reports/bounces/check");
  // All five mails were taken by the first check. This empty one succeeds and is audited too,
  // which is why two audit rows are expected further down.
  EXPECT_EQ(Body(w), json::parse(R"({"matched":0,"bounces":0,"replies":0,"to_read":0})"));

  // No IMAP account: 502, the check and its failure recorded, no audit.
  m_.User.clear();
  // A minute later, so the LastCheck of the failed check differs from that of the earlier ones.
  now_ = now_.Add(timeutil::kMinute);
  w = Call("handleBouncesCheck", "POST", "/v1/owner-reports/bounces/check");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(Body(w)["error"], "no IMAP account set (Settings → General → Mail)");
  EXPECT_EQ(poller_.LastCheck.load(), now_.Unix());
  EXPECT_EQ(poller_.LastError(), "no IMAP account set (Settings → General → Mail)");
  EXPECT_EQ(Audits("mailbox-check"), 2);
  // A wrong password is the mailbox's own error.
  m_.User = Dovecot::User();
  m_.Password = "wrong";
  w = Call("handleBouncesCheck", "POST", "/v1/owner-reports/bounces/check");
  EXPECT_EQ(w.status(), 502);
  // The handler records the poll's error before it answers, so the body and the poller hold the
  // same text.
  EXPECT_EQ(Body(w)["error"], poller_.LastError());
  EXPECT_FALSE(poller_.LastError().empty());
}

TEST_F(DeskEnginesTest, Purges) {
  // 40 days back by the real clock, not the fixture's now_: 40 × 86,400 = 3,456,000 seconds.
  const int64_t old = time(nullptr) - 40 * 86400;
  d_->Seed(folder_, Mail("jane@isp.example", "", 10), true, old);
  d_->Seed(folder_, Mail("jane@isp.example", "", 11), false, old);
  d_->Seed(folder_, Mail("jane@isp.example", "", 12), true);
  // No age: nothing deleted, still audited.
  auto w = Call("handleMailboxPurge", "POST", "/v1/owner-reports/purge");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w), json::parse(R"({"purged":0})"));
  EXPECT_EQ(LastAudit("mailbox-purge"), "0 mail(s) deleted");
  // With 30 days set, only mail 10 goes: it has both the flag and the 40-day age. Mail 11 is as
  // old but lacks the flag, and mail 12 has the flag but was given no old date.
  m_.PurgeAfter = 30 * 24h;
  w = Call("handleMailboxPurge", "POST", "/v1/owner-reports/purge");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w), json::parse(R"({"purged":1})"));
  EXPECT_EQ(LastAudit("mailbox-purge"), "1 mail(s) deleted");
  EXPECT_FALSE(d_->Find(folder_, Mail("jane@isp.example", "", 10)));
  EXPECT_TRUE(d_->Find(folder_, Mail("jane@isp.example", "", 11)));
  m_.Password = "wrong";
  w = Call("handleMailboxPurge", "POST", "/v1/owner-reports/purge");
  EXPECT_EQ(w.status(), 502);
  // The two purges that succeeded, the empty one included; the refused login adds none.
  EXPECT_EQ(Audits("mailbox-purge"), 2);
}

// The registries' download servers: every dump held until released (or
// for at most 20 s), then refused.
class DumpServer {
 public:
  DumpServer() {
    pem_ = http::testutil::SelfSigned();
    http::Mux mux;
    (void)mux.Handle("GET /{path...}", [this](http::ResponseWriter& w, http::Request&) {
      // A request is counted before it waits, so a test that sees the count knows a download is in
      // flight. Waiting gives the mutex up, which lets other requests in and lets Release set the
      // flag.
      std::unique_lock l(mu_);
      ++asked_;
      cv_.notify_all();
      cv_.wait_for(l, 20s, [&] { return released_; });
      // The lock is dropped before the answer is written, so one slow client does not hold up the
      // others.
      l.unlock();
      http::Error(w, "gone", 500);
    });
    http::ServerOptions o;
    // Port 0 lets the system pick a free one; Base reads the real address back from the server.
    o.addr = "127.0.0.1:0";
    o.tls = *http::TlsConfig::FromPem(pem_.cert, pem_.key);
    server_ = std::move(*http::Server::Listen(rt_, o, mux.AsHandler()));
    server_->Start();
  }
  ~DumpServer() {
    // Released first: a held request could otherwise wait up to 20 s, far beyond the one second
    // given to the shutdown.
    Release();
    server_->Shutdown(1s);
  }
  std::string Base() const { return "https://" + server_->Addr(); }
  rirdb::FetchFunc Fetch() const {
    http::ClientOptions o;
    // The server's self-signed certificate is given as the client's CA, so the TLS check can
    // succeed.
    o.ca_pem = pem_.cert;
    return rirdb::httpFetch(o);
  }
  // The count is never reset, so this answers at once after the first request; false means none
  // came within the limit.
  bool WaitAsked(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return asked_ > 0; });
  }
  void Release() {
    std::lock_guard l(mu_);
    // Stays set: later requests are refused without waiting.
    released_ = true;
    cv_.notify_all();
  }

 private:
  http::testutil::Pem pem_;
  // Declared before server_, which runs on it and must be destroyed first.
  http::Runtime rt_{http::Runtime::Options{1, 4}};
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0;
  bool released_ = false;
};

class DeskRegistriesTest : public testing::DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    db_.Dir = dir_ + "/registries";
    // Both registries point at the same holding server, so a build stays at its downloads until a
    // test releases it.
    db_.RIPEServer = dumps_.Base();
    db_.AFRINICServer = dumps_.Base();
    db_.Fetch = dumps_.Fetch();
    s_.registries = &db_;
    // The service's jobs: each a thread that its stop asks to end.
    s_.spawn = [this](std::string, std::function<void(std::stop_token)> task) { tasks_.emplace_back(task); };
  }
  // The order matters: releasing lets a build still at its downloads end without using up its
  // grace. Clearing the tasks then asks each thread to stop and joins it, while the index and the
  // log it uses still exist.
  void TearDown() override {
    dumps_.Release();
    tasks_.clear();
    DeskTest::TearDown();
  }
  // Polls the Building flag every 20 ms; false when the build is still running at the limit.
  bool Idle(std::chrono::milliseconds limit = 15s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (!db_.Building.load()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Members are destroyed in reverse: the tasks first, then the index, then the server it
  // downloads from.
  DumpServer dumps_;
  rirdb::DB db_;
  std::vector<std::jthread> tasks_;  // joined before the index goes
};

TEST_F(DeskRegistriesTest, OneBuildAtATimeAndItsFailureLogged) {
  auto w = Call("handleRegistriesRefresh", "POST", "/v1/owner-reports/registries/refresh");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w), json::parse(R"({"started":true})"));
  // Without this wait the second request could come before the build has begun and would not be
  // refused.
  ASSERT_TRUE(dumps_.WaitAsked());
  EXPECT_TRUE(db_.Building.load());
  w = Call("handleRegistriesRefresh", "POST", "/v1/owner-reports/registries/refresh");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(Body(w)["error"], "a build is already running");
  // The request refused with 409 left no audit row.
  EXPECT_EQ(Audits("registries-refresh"), 1);
  std::string detail;
  ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE action = 'registries-refresh'", {}, detail));
  EXPECT_EQ(detail, "afrinic, ripe");

  dumps_.Release();
  ASSERT_TRUE(Idle());
  EXPECT_NE(db_.LastErr().find("HTTP 500"), std::string::npos) << db_.LastErr();
  // Idle tells only that the build has ended; its warning is logged after that, in the same task.
  // Joining makes sure the line is written before the log is read.
  for (auto& t : tasks_) t.join();
  const std::string logged = sink_->Text();
  EXPECT_NE(logged.find("msg=\"registries: build\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("HTTP 500"), std::string::npos) << logged;
}

// The service stopping during a rebuild: the task has its grace, then its
// downloads are cancelled, and it ends before the index goes; the index in
// place stays.
TEST_F(DeskRegistriesTest, TheStopCancelsARunningBuildAfterItsGrace) {
  std::filesystem::create_directories(db_.Dir);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // build starts.
  std::ofstream(db_.Dir + "/registries.db") << "the index in place";
  ASSERT_EQ(Call("handleRegistriesRefresh", "POST", "/x").status(), 200);
  ASSERT_TRUE(dumps_.WaitAsked());
  const auto stopped = std::chrono::steady_clock::now();
  for (auto& t : tasks_) t.request_stop();
  for (auto& t : tasks_) t.join();
  const auto took = std::chrono::steady_clock::now() - stopped;
  // The grace is 5 s, with half a second of slack. The upper limit of 15 s stays under the 20 s
  // for which the server holds a download, so the task ended by the cancel and not by an answer.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 15s);
  EXPECT_FALSE(db_.Building.load());
  EXPECT_NE(db_.LastErr().find("cancel"), std::string::npos) << db_.LastErr();
  std::ifstream in(db_.Dir + "/registries.db");
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A cancelled build must not touch the index in place: the file still holds the text written
  // above.
  EXPECT_EQ(kept, "the index in place");
}

}  // namespace
}  // namespace mw::api
