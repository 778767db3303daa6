// The fixture of the tests of self-unblock, notices, visitor mail and
// unsubscribe links: the fleet operations' real tree, link and store, with
// controller.yaml's mail block pointing at the aiosmtpd fixture of the mail
// tests (started once per suite), a console account subscribed to unblock
// notices, and the console's routes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/fleetops_testing.h"
#include "api/public.h"
#include "api/route_testing.h"
#include "api/server.h"
#include "http/handler.h"
#include "http/testutil.h"
#include "mail/mail_testing.h"

namespace mw::api::testing {

class PublicMailTest : public FleetOpsTest {
 protected:
  static void SetUpTestSuite() {
    FleetOpsTest::SetUpTestSuite();
    smtp_ = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, why_).release();
  }
  static void TearDownTestSuite() {
    delete smtp_;
    smtp_ = nullptr;
  }

  void SetUp() override {
    FleetOpsTest::SetUp();
    if (smtp_ == nullptr) GTEST_SKIP() << why_;
    smtp_->Clear();
    ASSERT_TRUE(store_->CreateAccount("Ops", "x", "admin", "", "test", now_));
    ASSERT_TRUE(store_->SetEmail("Ops", "ops@example.org"));
    s_.mails.retryAfter = std::chrono::milliseconds(200);
    Configure("");
    handler_ = s_.Handler();
  }
  void TearDown() override {
    s_.mails.Stop();
    FleetOpsTest::TearDown();
  }

  // controller.yaml: mail to the fixture, the page on without a captcha,
  // page_url and console_url set, Ops told of self-unblocks; extra lines
  // (more keys of public: indented by two, or whole blocks) go at the end.
  std::string Controller(const std::string& public_extra = "", const std::string& extra = "") {
    return "agent_state: on\n"
           "console_url: https://console.example//\n"
           "mail:\n  smtp: \"" +
           smtp_->Addr("plain") +
           "\"\n  from: moatwarden@example.org\n  security: none\n"
           "public:\n  unblock: \"on\"\n  captcha: \"" +
           captcha_ +
           "\"\n  page_url: https://unblock.example/page\n"
           "  detect_secret: s3cret\n  notify_unblocks: [ops]\n" +
           public_extra + extra;
  }
  void Configure(const std::string& public_extra, const std::string& extra = "") {
    config::testing::WriteText(fs::path(conf_) / "controller.yaml", Controller(public_extra, extra));
    Status loaded = s_.reload();
    ASSERT_TRUE(loaded) << loaded.error().message();
  }

  // One request through the console's routes, deferred steps included.
  RouteAnswer Route(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& from = "192.0.2.7:40000",
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return ServeRoute(handler_, method, target, body, from, headers);
  }

  // The messages the fixture holds once n arrived (or the wait ran out).
  std::vector<mail::testing::Delivered> Mails(size_t n) {
    EXPECT_TRUE(smtp_->WaitFor(n)) << "waited for " << n << " message(s)";
    return smtp_->Messages();
  }
  // Lets the queue finish, then says what it delivered: for answers that
  // must have mailed nothing more.
  std::vector<mail::testing::Delivered> Settled() {
    for (int i = 0; i < 500 && s_.mails.Pending() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(s_.mails.Pending(), 0u);
    return smtp_->Messages();
  }

  // The entries of action in the audit trail, oldest first, as
  // "who|target|detail".
  std::vector<std::string> Audits(const std::string& action = "unblock") {
    std::vector<std::string> out;
    store::AuditFilter f;
    f.Action = action;
    auto rows = store_->AuditQuery(f);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it)
      out.push_back(it->Who + "|" + it->Target + "|" + it->Detail);
    return out;
  }

  std::string Log() const { return sink_->Text(); }
  size_t Lines(std::string_view what) const {
    const std::string text = Log();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string captcha_ = "off";  // public.captcha of Controller
  static inline mail::testing::SMTPFixture* smtp_ = nullptr;
  static inline std::string why_;
  http::Handler handler_;
};

// The value of header name in a raw message (continuation lines joined);
// "" when it has none.
inline std::string HeaderOf(const std::string& raw, const std::string& name) {
  const std::string head = "\r\n" + raw.substr(0, raw.find("\r\n\r\n"));
  const std::string key = "\r\n" + name + ": ";
  size_t at = head.find(key);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + key.size(); i < head.size(); ++i) {
    if (head.compare(i, 2, "\r\n") == 0) {
      if (i + 2 < head.size() && (head[i + 2] == ' ' || head[i + 2] == '\t')) {
        i += 1;
        continue;
      }
      break;
    }
    out += head[i];
  }
  return out;
}

// The body of a raw single-part message, quoted-printable undone and line
// ends made LF.
inline std::string BodyOf(const std::string& raw) {
  size_t at = raw.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  const std::string qp = raw.substr(at + 4);
  std::string out;
  auto hex = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i < qp.size(); ++i) {
    if (qp[i] == '=' && i + 2 < qp.size() && qp[i + 1] == '\r' && qp[i + 2] == '\n') {
      i += 2;
    } else if (qp[i] == '=' && i + 2 < qp.size()) {
      out += static_cast<char>(hex(qp[i + 1]) << 4 | hex(qp[i + 2]));
      i += 2;
    } else if (qp[i] == '\r' && i + 1 < qp.size() && qp[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else {
      out += qp[i];
    }
  }
  return out;
}

}  // namespace mw::api::testing
