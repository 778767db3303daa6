// A sender over a real store with its clock injected, desks set by hand
// (so no outside lookup runs) and deliveries captured. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "contacts/contacts.h"
#include "mail/gmime_testing.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace mw::ownerreport::testing {

using timeutil::Time;

// Start of the injected clock. At 14:00 there is room for bans and reports earlier on the same UTC
// day, which the daily limits count from midnight.
inline const Time kNow = Time::Date(2026, 12, 8, 14, 0, 0, 0);
// The network Ban uses by default and the one SetUp gives a desk. A test passes another number to
// Ban to get a network without one.
inline constexpr uint32_t kASN = 64500;

// One mail handed to Deliver: the settings show the recipients and blind copy, the message is the
// composed text.
struct Delivery {
  mail::Settings settings;
  std::string message;
};

// Tests change now_, fleet_, smtp_ and fail_ directly. The hooks capture this and read those
// members at call time, so a change takes effect on the next call without rebuilding the sender.
class SenderTest : public store::testing::TempDirTest {
 protected:
  // The store has to be open before the rest, because the resolver and the sender keep plain
  // pointers to it.
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
    sent_.clear();
    fail_.clear();
    origins_.clear();
    // Both hosts exist in the store, but only web1 gets a display name in the fleet below, so a
    // test can also use a machine without one.
    for (const char* h : {"web1", "web2"}) {
      ASSERT_TRUE(store_->db().Exec(
          "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)", {h}));
    }
    fleet_ = std::make_shared<config::Fleet>();
    auto& o = fleet_->Controller.OwnerReports;
    o.Enabled = "on";
    o.Default = "on";
    o.Delay = "0";
    // All three identity parts are filled, since send fails when one is empty.
    fleet_->Controller.Reporter = {"Example Hosting", "abuse@example.org", "example.org"};
    auto web1 = std::make_shared<config::Agent>();
    web1->Name = "web1";
    web1->Display = "Web One";
    fleet_->Agents.push_back(web1);
    // The AS of each value as Ban gives it.
    store_->Resolve = [this](std::string_view v) -> std::optional<store::Origin> {
      std::lock_guard lock(mu_);
      auto it = origins_.find(std::string(v));
      if (it == origins_.end()) return std::nullopt;
      return store::Origin{.Country = "NL", .ASN = it->second, .ASName = "Example ISP", .City = ""};
    };
    resolver_.Store = store_.get();
    // Nothing outside is ever asked: a desk not set by hand is not found.
    resolver_.RDAPBase = "http://127.0.0.1:9";
    // An empty answer is a success, so a lookup finds nothing instead of reporting an error.
    resolver_.LookupTXT = [](const Context&, const std::string&) {
      return Result<std::vector<std::string>>(std::vector<std::string>{});
    };
    resolver_.Now = [this] { return now_; };
    SetDesk(kASN, "desk@isp.example");
    sender_.Store = store_.get();
    sender_.Contacts = &resolver_;
    sender_.Fleet = [this] { return std::shared_ptr<const config::Fleet>(fleet_); };
    sender_.Now = [this] { return now_; };
    sender_.Context = [this](int lines, const Time& now) {
      xarf::Context c;
      c.Who = fleet_->Controller.Reporter;
      c.Category = [](std::string_view) { return std::string("ssh"); };
      c.Lines = lines;
      c.Now = now;
      return c;
    };
    // Works on a copy, so the recipients of one mail don't stay behind in smtp_ for the next.
    sender_.SMTP = [this](const std::vector<std::string>& to) {
      mail::Settings s = smtp_;
      s.To = to;
      return s;
    };
    smtp_.Host = "127.0.0.1:25";
    // While fail_ holds text, deliveries fail with that text and are not captured, so Sent lists
    // successful mails only.
    sender_.Deliver = [this](const mail::Settings& s, std::string_view m) -> Status {
      std::lock_guard lock(mu_);
      if (!fail_.empty()) return Fail(fail_);
      sent_.push_back({s, std::string(m)});
      return {};
    };
  }

  void SetDesk(uint32_t asn, const std::string& email) {
    // Format stays empty, so the network keeps the format of the owner_reports settings. A failed
    // assertion leaves this helper only, not the calling test.
    ASSERT_TRUE(store_->SetNetworkSetting({.ASN = asn, .Contact = email, .UpdatedAt = now_}));
  }

  // One enforced ban of web1, started `ago` before now, recorded.
  store::Sanction Ban(const std::string& value, timeutil::Duration ago = timeutil::kMinute,
                      uint32_t asn = kASN, std::string rule = "ssh-auth", int lines = 0,
                      std::string agent = "web1") {
    store::Sanction s;
    s.AgentID = ++agent_id_;
    s.Value = value;
    s.Rule = std::move(rule);
    s.Threshold = "5/1m";
    // With the default ago the ban runs from 13:59 to 15:00, so it has begun and is still active
    // at kNow.
    s.Start = now_.Add(-ago);
    s.End = now_.Add(timeutil::kHour);
    s.Enforced = true;
    s.State = "active";
    s.ASN = asn;
    s.ASName = "Example ISP";
    s.Hits = 14;
    s.Ports = {22};
    // Evidence lines are one second apart and end one second before the ban: three lines fall 3, 2
    // and 1 seconds before Start.
    for (int i = 0; i < lines; ++i) {
      s.Evidence.push_back({s.Start.Add(-timeutil::kSecond * (lines - i)),
                            "Failed password for root from " + s.Value.substr(0, s.Value.find('/')),
                            {}});
    }
    {
      // The lock ends with this block, before Record. The Resolve hook takes the same mutex, which
      // is not recursive, so holding it across a call that resolves would deadlock.
      std::lock_guard lock(mu_);
      origins_[value] = asn;
    }
    auto r = store_->Record(agent, {s}, now_);
    EXPECT_TRUE(r) << r.error().message();
    // Reads the row back because callers need it as stored, with its ID.
    auto all = store_->SanctionsForValue(value, 100);
    for (const auto& got : *all) {
      // Start and agent pick the row, so two bans of one value need a different ago or agent to be
      // told apart.
      if (got.Start == s.Start && got.Agent == agent) return got;
    }
    ADD_FAILURE() << "sanction not stored";
    return s;
  }

  std::vector<Delivery> Sent() {
    // Returns a copy made under the lock, as a delivery may come from another thread during the
    // test.
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<store::OwnerReport> Reports() { return *store_->OwnerReports(0, 1000); }

  std::shared_ptr<config::Fleet> fleet_;
  Time now_ = kNow;
  contacts::Resolver resolver_;
  Sender sender_;
  mail::Settings smtp_;
  // Guards sent_, fail_ and origins_ inside the hooks and helpers.
  std::mutex mu_;
  std::vector<Delivery> sent_;
  std::string fail_;
  uint64_t agent_id_ = 0;
  std::map<std::string, uint32_t> origins_;
};

}  // namespace mw::ownerreport::testing
