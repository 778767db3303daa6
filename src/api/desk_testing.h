// The fixture of the owner-report desk's tests: a store on a temporary
// file, a console over it with its clock injected and a configuration
// snapshot in memory, and helpers that store reports, replies and bans.
// Tests only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/desk.h"
#include "api/server.h"
#include "config/fleet.h"
#include "http/handler.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace mw::api::testing {

using timeutil::Time;

// 1,800,000,000 seconds after the epoch is 2027-01-15T08:00:00Z. The clock starts here instead of
// at the wall clock, so times in stored rows and answers can be compared as fixed text.
inline const Time kDeskNow = Time::Unix(1'800'000'000).UTC();

class DeskTest : public store::testing::TempDirTest {
 protected:
  // The base fixture goes first because the store is opened in what it prepares. The server is
  // wired last, since it takes a raw pointer to the opened store.
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
    // The machines are inserted by plain SQL, without an enrolment. web1 is the default agent of
    // Ban and the fixed one of Report.
    for (const char* h : {"web1", "web2"}) {
      ASSERT_TRUE(store_->db().Exec(
          "INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)", {h}));
    }
    fleet_ = std::make_shared<config::Fleet>();
    fleet_->Controller.Reporter = {"Example Hosting", "abuse@example.org", "example.org"};
    fleet_->Controller.OwnerReports.Enabled = "on";
    s_.store = store_.get();
    // The lambda reads fleet_ at each call and hands out the same object as const. A test may
    // therefore change a field of fleet_, or replace the pointer, and the next request sees it
    // without a reload.
    s_.fleet = [this] { return std::shared_ptr<const config::Fleet>(fleet_); };
    // Read through this at each call, so assigning now_ moves the server's clock in the middle of
    // a test.
    s_.now = [this] { return now_; };
    s_.log = &logger_;
    // The origin of each value as Ban gives it.
    store_->Resolve = [this](std::string_view v) -> std::optional<store::Origin> {
      auto it = origins_.find(std::string(v));
      if (it == origins_.end()) return std::nullopt;
      return store::Origin{.Country = "NL", .ASN = it->second, .ASName = "Example ISP", .City = ""};
    };
  }

  static principal Admin(std::string name = "root") { return principal{std::move(name), "admin", false, std::nullopt}; }

  // Runs the named desk handler as the admitted caller p.
  http::ResponseWriter Call(std::string_view handler, std::string method, std::string target, std::string body = "",
                            std::map<std::string, std::string> path = {}, const principal& p = Admin()) {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    // No router runs here, so the path values it would extract from the target have to be passed
    // in by the test.
    for (auto& [k, v] : path) r->SetPathValue(k, v);
    http::ResponseWriter w;
    auto h = s_.deskHandler(handler);
    EXPECT_TRUE(h) << handler;
    // An unknown handler name has already failed the test above; the check keeps an empty function
    // from being called, and the untouched writer is returned.
    if (h) h(w, *r, p);
    return w;
  }

  // A stored report; returns its id.
  uint64_t Report(const std::string& value, uint32_t asn = 64500, std::string uuid = "",
                  std::string outcome = "sent", int64_t ago = 60, uint64_t sanction = 0, std::string kind = "",
                  std::string recipient = "abuse@isp.example") {
    store::OwnerReport r;
    r.SanctionID = sanction;
    r.ASN = asn;
    r.Value = value;
    r.Agent = "web1";
    r.Rule = "ssh";
    r.Recipient = std::move(recipient);
    r.Format = "text";
    // ago counts seconds back from now_, so the default of 60 stores a report sent one minute ago.
    r.SentAt = now_.Add(-timeutil::kSecond * ago);
    r.MessageID = "<r" + std::to_string(++reports_) + "@example.org>";
    r.Outcome = std::move(outcome);
    // Adding the counter to 100000000000 keeps the last group at twelve digits: the first default
    // id ends in 100000000001, the second in 100000000002.
    r.ReportID = uuid.empty() ? "0f3a9c21-0000-4000-8000-" + std::to_string(100000000000 + reports_) : uuid;
    r.Kind = std::move(kind);
    r.Subject = "Abuse report about " + value;
    r.Body = "stored body of " + value;
    auto id = store_->AddOwnerReport(r);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }

  // A stored reply, tied to report (0: none); returns its id.
  uint64_t Reply(uint64_t report, std::string kind, bool machine = false, std::string from = "desk@isp.example",
                 std::string text = "thanks", int64_t ago = 30, uint32_t asn = 64500, std::string value = "") {
    store::ReportReply r;
    r.ReceivedAt = now_.Add(-timeutil::kSecond * ago);
    // Replies count separately from reports and use another prefix and domain, so their message
    // ids do not collide with those of Report.
    r.MessageID = "<m" + std::to_string(++replies_) + "@isp.example>";
    r.From = std::move(from);
    r.Subject = "Re: report";
    r.Kind = std::move(kind);
    r.ReportID = report;
    r.ASN = asn;
    r.Value = std::move(value);
    r.Text = std::move(text);
    r.Auto = machine;
    auto id = store_->AddReply(r);
    EXPECT_TRUE(id) << id.error().message();
    return id ? id->ID : 0;
  }

  // One enforced ban recorded by agent; returns its id.
  uint64_t Ban(const std::string& value, std::string agent = "web1", int64_t ago = 120, uint32_t asn = 64500,
               int lines = 0, std::string rule = "ssh") {
    store::Sanction s;
    // One counter serves every agent, so the number differs for each call and the lookup at the
    // end can tell this ban from earlier ones of the same value.
    s.AgentID = ++agentIDs_;
    s.Value = value;
    s.Rule = std::move(rule);
    s.Threshold = "5/1m";
    s.Start = now_.Add(-timeutil::kSecond * ago);
    // The end hangs on now_ and not on the start: a larger ago makes the ban longer but still
    // leaves it one hour to run.
    s.End = now_.Add(timeutil::kHour);
    s.Enforced = true;
    s.State = "active";
    s.ASN = asn;
    s.ASName = "Example ISP";
    s.Hits = 7;
    for (int i = 0; i < lines; ++i) {
      s.Evidence.push_back({s.Start.Add(-timeutil::kSecond * (lines - i)), "line " + std::to_string(i), {}});
    }
    // Set before Record, so that Resolve already knows the value should the store ask while
    // recording. A later Ban of the same value with another asn replaces the origin.
    origins_[value] = asn;
    auto r = store_->Record(agent, {s}, now_);
    EXPECT_TRUE(r) << r.error().message();
    // The row id is read back from the store: among up to 100 sanctions of the value, the one with
    // this call's agent and AgentID is the new one.
    auto all = store_->SanctionsForValue(value, 100);
    EXPECT_TRUE(all);
    for (const auto& got : *all) {
      if (got.AgentID == s.AgentID && got.Agent == agent) return got.ID;
    }
    ADD_FAILURE() << "sanction not stored";
    return 0;
  }

  int64_t Audits(const std::string& action) {
    return Count("SELECT count(*) FROM audit WHERE action = '" + action + "'");
  }

  Time now_ = kDeskNow;
  std::shared_ptr<config::Fleet> fleet_;
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  // Built from sink_, so it must stay declared after it; members are initialised in the order of
  // declaration.
  log::Logger logger_{std::make_shared<log::Output>(sink_)};
  Server s_;
  int64_t reports_ = 0, replies_ = 0;
  uint64_t agentIDs_ = 0;
  std::map<std::string, uint32_t> origins_;
};

}  // namespace mw::api::testing
