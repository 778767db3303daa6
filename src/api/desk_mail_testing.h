// The owner-report desk's tests that mail: a real owner-report sender
// wired into the console, delivering to the aiosmtpd fixture on loopback.
// Tests only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/desk_testing.h"
#include "mail/mail_testing.h"
#include "ownerreport/ownerreport.h"
#include "xarf/xarf.h"

namespace mw::api::testing {

// Each test gets its own Sender, driven by the store, fleet and clock that DeskTest set up, while
// one SMTP fixture serves the suite through a static pointer. A null pointer means the fixture did
// not start, and SetUp then leaves the host as it is.
class DeskMailTest : public DeskTest {
 protected:
  static void SetUpTestSuite() { smtp_ = mail::testing::SMTPFixture::Start(MOAT_SMTP_FIXTURE, why_).release(); }
  static void TearDownTestSuite() {
    delete smtp_;
    smtp_ = nullptr;
  }

  void SetUp() override {
    DeskTest::SetUp();
    sender_.Store = store_.get();
    sender_.Fleet = [this] { return std::shared_ptr<const config::Fleet>(fleet_); };
    sender_.Now = [this] { return now_; };
    sender_.Context = [this](int lines, const timeutil::Time& at) {
      xarf::Context c;
      c.Who = fleet_->Controller.Reporter;
      c.Category = [](std::string_view) { return std::string("ssh"); };
      c.Lines = lines;
      c.Now = at;
      return c;
    };
    if (smtp_ != nullptr) {
      smtp_->Clear();
      host_ = smtp_->Addr("plain");
    }
    // The host is read when this callback runs, so a test may change host_ after SetUp.
    sender_.SMTP = [this](const std::vector<std::string>& to) {
      mail::Settings m;
      m.Host = host_;
      m.From = "abuse@example.org";
      m.Security = "none";
      m.To = to;
      return m;
    };
    s_.owners = &sender_;
  }

  // A missed wait is a non-fatal failure, so the shorter list still comes back. Needs a started
  // fixture.
  std::vector<mail::testing::Delivered> Delivered(size_t n) {
    EXPECT_TRUE(smtp_->WaitFor(n));
    return smtp_->Messages();
  }

  inline static mail::testing::SMTPFixture* smtp_ = nullptr;
  inline static std::string why_;
  std::string host_ = "127.0.0.1:9";
  ownerreport::Sender sender_;
};

}  // namespace mw::api::testing
