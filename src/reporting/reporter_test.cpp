// Reporting on the machines' behalf over a real store and the AbuseIPDB
// fixture: what Reload takes from a snapshot, what Owed and Renewed offer
// for each kind of ban, what is recorded, withdrawals, wakes, and a day's
// limit that holds across reports in flight and a reporter rebuilt over
// the same store.
#include "reporting/reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/config/config.h"
#include "agent/report/abuseipdb_testing.h"
#include "config/fleet.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "vitals/vitals.h"

namespace mw::reporting {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;
namespace ac = agent::config;
namespace rep = agent::report;

constexpr int64_t kT = 1'800'000'000;
const Time kNow = Time::Unix(kT).UTC();

rep::testing::Fixture& F() {
  static rep::testing::Fixture* f = new rep::testing::Fixture();
  return *f;
}

struct Ban {
  std::string agent = "web1";
  std::string value = "203.0.113.7/32";
  std::string rule = "ssh-auth";
  int64_t start = 0;  // seconds after kT
  std::vector<std::string> lines{};
  std::map<std::string, std::string> fields{};
  std::string report_state{};
  std::string report_by{};
  int64_t report_at = 0;
  int64_t last_hit = 0;
  int enforced = 1;
};

// A snapshot in code: declarations, presets, rules, the key.
struct Tree {
  std::vector<std::pair<std::string, std::string>> machines = {{"web1", "controller"}, {"web2", "controller"},
                                                               {"db1", "agent"}};
  std::string key = "k";
  std::optional<bool> enabled;
  int64_t limit = 1000;
  bool auto_limit = false;
  ac::RenewSpan renew;
  config::RuleSelect rules;
  std::optional<std::string> endpoint;  // none: the fixture's

  std::shared_ptr<const config::Fleet> Build() const {
    auto f = std::make_shared<config::Fleet>();
    for (const auto& [name, reporting] : machines) {
      auto a = std::make_shared<config::Agent>();
      a->Name = name;
      a->Reporting = reporting;
      f->Agents.push_back(a);
    }
    auto lib = std::make_shared<ac::Config>();
    auto preset = [&](std::string name, std::vector<std::string> cats, std::string says, std::string brief,
                      std::vector<std::string> include, std::string when = "always") {
      auto p = std::make_shared<ac::ReportPreset>();
      p->Name = std::move(name);
      p->Categories = std::move(cats);
      p->Says = std::move(says);
      p->Brief = std::move(brief);
      p->Include = std::move(include);
      p->When = std::move(when);
      lib->Reports.push_back(p);
    };
    preset("default", {"hacking"}, "Repeated abusive requests", "", {});
    preset("ssh-brute-force", {"brute-force", "ssh", "nonsense"}, "SSH password guessing", "SSH brute force",
           {"user"});
    preset("again", {"port-scan"}, "Scanned again", "", {}, "repeat-only");
    preset("manual-scan", {"port-scan"}, "Scanning by hand", "", {"port"});
    auto rule = [&](std::string name, std::string report) {
      auto r = std::make_shared<ac::Rule>();
      r->Name = std::move(name);
      r->Report = std::move(report);
      lib->Rules.push_back(r);
    };
    rule("ssh-auth", "ssh-brute-force");
    rule("web-probe", "");
    rule("lost", "no-such-preset");
    rule("scan", "again");
    rule("unticked", "ssh-brute-force");
    lib->Secrets.AbuseIPDB.Key = key;
    lib->Secrets.AbuseIPDB.Enabled = enabled;
    lib->Secrets.AbuseIPDB.DailyLimit.N = limit;
    lib->Secrets.AbuseIPDB.DailyLimit.Auto = auto_limit;
    lib->Agent.Reporting.Renew = renew;
    lib->Agent.Reporting.Endpoint = endpoint ? *endpoint : F().ReportURL();
    f->Defaults = lib;
    f->Controller.AbuseIPDB.Rules = rules;
    return f;
  }
};

class ReporterTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
    F().Reset();
    F().Always({200, {}, R"({"data":{"abuseConfidenceScore":77}})"});
    Make();
  }
  void Make() {
    r_ = Reporter::New(store_.get(), &log_);
    r_->HTTP = F().Client();
    r_->Now = [this] { return now_; };
    r_->Vitals = &vitals_;
  }
  uint64_t Add(const Ban& b) {
    auto w = store_->db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, asn, hits, "
        "report_state, report_by, report_at, last_hit, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'active', 64500, "
        "1, ?, ?, ?, ?, ?)",
        {b.agent, ++n_, b.value, b.rule, kT + b.start, kT + b.start + 86400 * 30, b.enforced, b.report_state,
         b.report_by, b.report_at ? kT + b.report_at : 0, b.last_hit ? kT + b.last_hit : 0, kT});
    EXPECT_TRUE(w) << w.error().message();
    const uint64_t id = static_cast<uint64_t>(w->last_id);
    for (const auto& l : b.lines) {
      EXPECT_TRUE(store_->db().Exec("INSERT INTO evidence (sanction_id, at, raw) VALUES (?, ?, ?)", {id, kT, l}));
    }
    for (const auto& [k, v] : b.fields) {
      EXPECT_TRUE(
          store_->db().Exec("INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, ?, ?)", {id, k, v}));
    }
    return id;
  }
  std::vector<rep::Owed> Owed(uint64_t after = 0) {
    auto got = r_->Owed(after, 200);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<rep::Owed>{};
  }
  std::pair<std::string, std::string> StateOf(uint64_t id) {
    std::string state, detail;
    EXPECT_TRUE(
        store_->db().QueryRow("SELECT report_state, report_detail FROM sanctions WHERE id = ?", {id}, state, detail));
    return {state, detail};
  }
  int64_t Sent() { return Count("SELECT count(*) FROM sanctions WHERE report_state = 'sent'"); }

  Time now_ = kNow;
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger log_{std::make_shared<log::Output>(sink_)};
  vitals::Counters vitals_;
  std::shared_ptr<Reporter> r_;
  int64_t n_ = 0;
};

TEST_F(ReporterTest, ReloadTakesTheMachinesAndTheKey) {
  r_->Reload(Tree{}.Build());
  EXPECT_TRUE(r_->Configured());
  EXPECT_EQ(r_->Agents(), (std::vector<std::string>{"web1", "web2"}));
  EXPECT_TRUE(r_->ReportsFor("web2"));
  EXPECT_FALSE(r_->ReportsFor("db1"));
  Add({.agent = "web1"});
  Add({.agent = "web2", .value = "203.0.113.8/32"});
  Add({.agent = "db1", .value = "203.0.113.9/32"});
  auto owed = Owed();
  ASSERT_EQ(owed.size(), 2u);
  EXPECT_EQ(owed[0].IP.String(), "203.0.113.7");
  EXPECT_EQ(owed[1].IP.String(), "203.0.113.8");
  EXPECT_EQ(r_->Considered(), 2u);
  EXPECT_EQ(vitals_.ReportPasses.load(), 1);

  struct Case {
    std::string name;
    Tree tree;
  } off[] = {
      {"no key", [] { Tree t; t.key = ""; return t; }()},
      {"switched off", [] { Tree t; t.enabled = false; return t; }()},
      {"no machine", [] { Tree t; t.machines = {{"db1", "agent"}}; return t; }()},
  };
  for (const Case& c : off) {
    r_->Reload(c.tree.Build());
    EXPECT_FALSE(r_->Configured()) << c.name;
    EXPECT_TRUE(Owed().empty()) << c.name;
  }
  r_->Reload(nullptr);
  EXPECT_FALSE(r_->Configured()) << "an absent snapshot changes nothing";
  Tree t;
  t.enabled = false;
  r_->Reload(t.Build());
  EXPECT_EQ(r_->Allowance(kNow).Limit, 0);
  t.enabled = true;
  t.auto_limit = true;
  r_->Reload(t.Build());
  EXPECT_TRUE(r_->Allowance(kNow).Auto);
  EXPECT_EQ(r_->Allowance(kNow).ResetAt, Time::Date(2027, 1, 16, 0, 0, 0, 0));
}

TEST_F(ReporterTest, WhatEachBanOwes) {
  Tree t;
  t.rules.Except = {"unticked"};
  r_->Reload(t.Build());
  const uint64_t brute = Add({.fields = {{"user", "root"}}});
  const uint64_t dflt = Add({.value = "203.0.113.10/32", .rule = "web-probe"});
  const uint64_t lost = Add({.value = "203.0.113.11/32", .rule = "lost"});
  const uint64_t priv = Add({.value = "10.0.0.5/32"});
  const uint64_t junk = Add({.value = "junk"});
  const uint64_t range = Add({.value = "198.51.100.0/24",
                              .lines = {"198.51.100.4 x", "[198.51.100.5] y", "10.0.0.1 z", "198.51.100.4 again",
                                        "2001:db8::7 w"},
                              .last_hit = 600});
  const uint64_t bare = Add({.value = "198.51.101.0/24", .lines = {"no address"}});
  const uint64_t nopreset = Add({.value = "198.51.102.0/24", .rule = "lost", .lines = {"198.51.102.1 x"}});
  const uint64_t untick = Add({.value = "203.0.113.12/32", .rule = "unticked"});
  auto owed = Owed();
  std::map<uint64_t, std::vector<rep::Owed>> by;
  for (auto& e : owed) by[e.ID].push_back(e);

  ASSERT_EQ(by[brute].size(), 1u);
  EXPECT_EQ(by[brute][0].Comment, "SSH brute force | user: root");
  EXPECT_EQ(rep::IDs(by[brute][0].Categories), "18,22") << "a category that does not parse is left out";
  EXPECT_EQ(by[brute][0].At, kNow);
  EXPECT_FALSE(by[brute][0].Again);
  ASSERT_EQ(by[dflt].size(), 1u);
  EXPECT_EQ(by[dflt][0].Comment, "web-probe: Repeated abusive requests");
  ASSERT_EQ(by[lost].size(), 1u);
  EXPECT_TRUE(by[lost][0].Skip) << "a rule whose preset does not exist is never reported";
  ASSERT_EQ(by[untick].size(), 1u);
  EXPECT_TRUE(by[untick][0].Skip);
  ASSERT_EQ(by[range].size(), 3u) << "one entry per public address of the evidence";
  EXPECT_EQ(by[range][0].IP.String(), "198.51.100.4");
  EXPECT_EQ(by[range][1].IP.String(), "198.51.100.5");
  EXPECT_EQ(by[range][2].IP.String(), "2001:db8::7");
  EXPECT_EQ(by[range][2].RenewedAt, kNow.Add(600s));
  EXPECT_FALSE(by.contains(priv));
  EXPECT_EQ(StateOf(priv), std::make_pair(std::string("malformed"),
                                          std::string("address is not publicly routable — nothing to report")));
  EXPECT_EQ(StateOf(junk).second, "value is not an address");
  EXPECT_EQ(StateOf(bare).second, "a range with no address in its evidence — nothing to report");
  EXPECT_EQ(StateOf(nopreset).second, "no report preset for this rule");
  // Recorded bans leave the queue.
  auto again = Owed();
  EXPECT_EQ(again.size(), owed.size());
}

TEST_F(ReporterTest, RepeatOnlyAndManualBans) {
  r_->Reload(Tree{}.Build());
  const uint64_t first = Add({.value = "203.0.113.20/32", .rule = "scan", .start = 0});
  const uint64_t second = Add({.value = "203.0.113.20/32", .rule = "scan", .start = 60});
  const uint64_t other = Add({.agent = "web2", .value = "203.0.113.20/32", .rule = "scan", .start = 120});
  auto ids = store_->AddOrderWithLines("web1", "203.0.113.30/32", 0, "ann", "by hand", "manual-scan",
                                       {store::EvidenceLine{kNow, "raw", {{"port", "8080"}}}}, {}, kNow);
  ASSERT_TRUE(ids) << ids.error().message();
  const uint64_t manual = Add({.value = "203.0.113.30/32", .rule = "manual"});
  const uint64_t plain = Add({.value = "203.0.113.31/32", .rule = "manual"});
  const uint64_t told = Add({.value = "203.0.113.40/32", .rule = "manual"});
  Add({.value = "203.0.113.40/32", .rule = "ssh-auth", .report_state = "sent", .report_by = "controller"});
  ASSERT_TRUE(store_->AddOrderWithLines("", "203.0.113.40/32", 0, "ann", "", "manual-scan", {}, {}, kNow));
  std::map<uint64_t, rep::Owed> by;
  for (auto& e : Owed()) by[e.ID] = e;
  EXPECT_TRUE(by.at(first).Skip) << "nothing earlier of the same machine";
  EXPECT_FALSE(by.at(second).Skip);
  EXPECT_EQ(by.at(second).Comment, "Scanned again");
  EXPECT_TRUE(by.at(other).Skip) << "the earlier bans were another machine's";
  EXPECT_FALSE(by.at(manual).Skip);
  EXPECT_EQ(by.at(manual).Comment, "Scanning by hand | port: 8080");
  EXPECT_TRUE(by.at(plain).Skip) << "an order without report-as";
  EXPECT_TRUE(by.at(told).Skip) << "the controller already reported that value";
  // Compose gives the full says text, whatever the selection.
  auto s = store_->SanctionByID(second);
  ASSERT_TRUE(s && *s);
  auto c = r_->Compose(**s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Comment, "Scanned again");
}

TEST_F(ReporterTest, SettleAndRenew) {
  Tree t;
  r_->Reload(t.Build());
  const uint64_t id = Add({});
  r_->sender().cursor = 0;
  r_->sender().pass({});
  EXPECT_EQ(StateOf(id).first, "sent");
  EXPECT_EQ(vitals_.ReportsSent.load(), 1);
  ASSERT_EQ(F().Requests().size(), 1u);
  EXPECT_NE(F().Requests()[0].body.find("comment=SSH+brute+force"), std::string::npos);
  std::string by;
  ASSERT_TRUE(store_->db().QueryRow("SELECT report_by FROM sanctions WHERE id = ?", {id}, by));
  EXPECT_EQ(by, "controller");
  // Outcomes other than accepted stay as they are, lowered.
  EXPECT_TRUE(r_->Settle(id, "Exhausted", "x", 0, kNow));
  EXPECT_EQ(StateOf(id).first, "exhausted");

  // Reported yesterday and hit a day and a minute after: offered again.
  const uint64_t old = Add({.value = "203.0.113.50/32", .report_state = "sent", .report_by = "controller",
                            .report_at = -86400, .last_hit = 60});
  auto renewed = r_->Renewed(kNow.Add(-1h), 50);
  ASSERT_TRUE(renewed);
  ASSERT_EQ(renewed->size(), 1u);
  EXPECT_EQ((*renewed)[0].ID, old);
  EXPECT_EQ((*renewed)[0].RenewedAt, kNow.Add(60s));
  t.renew.Never = true;
  r_->Reload(t.Build());
  EXPECT_TRUE(r_->Renewed(kNow.Add(-1h), 50)->empty());
}

TEST_F(ReporterTest, Withdraw) {
  r_->Reload(Tree{}.Build());
  F().Always({200, {}, R"({"data":{"numReportsDeleted":2}})"});
  auto none = r_->Withdraw({}, "203.0.113.99/32");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(F().Requests().empty());

  const uint64_t one = Add({.report_state = "sent", .report_by = "controller"});
  auto msg = r_->Withdraw({}, "203.0.113.7/32");
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(*msg, "withdrawn (2 report(s) removed)");
  ASSERT_EQ(F().Requests().size(), 1u);
  EXPECT_EQ(F().Requests()[0].query, "ipAddress=203.0.113.7");
  EXPECT_EQ(StateOf(one), std::make_pair(std::string("withdrawn"), *msg));

  Add({.value = "198.51.100.0/24", .lines = {"198.51.100.4 a", "198.51.100.5 b"}, .report_state = "sent",
       .report_by = "controller"});
  msg = r_->Withdraw({}, "198.51.100.0/24");
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "withdrawn (4 report(s) removed over 2 addresses)");

  Add({.value = "203.0.113.8/32", .report_state = "sent", .report_by = "controller"});
  F().Always({401, {}, R"({"errors":[{"detail":"Authentication failed."}]})"});
  auto refused = r_->Withdraw({}, "203.0.113.8/32");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "provider: Authentication failed.");
}

TEST(ReportEndpointTest, TheKeyGoesOverTLSOrStaysOnThisMachine) {
  struct Case {
    std::string endpoint;
    std::string why;  // empty: used as it is
  } cases[] = {
      {"", ""},
      {"https://relay.example/api/v2/report", ""},
      {"HTTPS://relay.example:8443/api/v2/report", ""},
      {"https://203.0.113.5/api/v2/report", ""},
      {"http://127.0.0.1:8080/api/v2/report", ""},
      {"http://127.3.4.5/api/v2/report", ""},
      {"http://[::1]:8080/api/v2/report", ""},
      {"http://[::ffff:127.0.0.1]/api/v2/report", ""},
      {"http://relay.example/api/v2/report", "in the clear"},
      {"http://localhost:8080/api/v2/report", "in the clear"},
      {"http://10.0.0.1/api/v2/report", "in the clear"},
      {"http://[::2]/api/v2/report", "in the clear"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"ftp://127.0.0.1/api/v2/report", "neither https nor http"},
      {"relay.example/api/v2/report", "neither https nor http"},
      {"https:///api/v2/report", "no host"},
  };
  for (const Case& c : cases) {
    auto got = ReportEndpoint(c.endpoint);
    if (c.why.empty()) {
      ASSERT_TRUE(got) << c.endpoint << ": " << got.error().message();
      EXPECT_EQ(*got, c.endpoint);
    } else {
      ASSERT_FALSE(got) << c.endpoint;
      EXPECT_NE(got.error().message().find(c.why), std::string::npos)
          << c.endpoint << ": " << got.error().message();
    }
  }
}

TEST_F(ReporterTest, AnEndpointInTheClearIsNotUsed) {
  auto warnings = [this] {
    std::string text = sink_->Text();
    int n = 0;
    for (size_t at = 0; (at = text.find("endpoint not used", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  Tree t;
  t.endpoint = "http://ann:hunter2@relay.example/api/v2/report";
  r_->Reload(t.Build());
  r_->Reload(t.Build());
  EXPECT_EQ(warnings(), 2);  // one a reload
  const std::string text = sink_->Text();
  EXPECT_NE(text.find("relay.example/api/v2/report"), std::string::npos) << text;
  EXPECT_NE(text.find("in the clear"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_TRUE(r_->Configured());

  // An accepted endpoint warns of nothing, and the key goes there.
  r_->Reload(Tree{}.Build());
  EXPECT_EQ(warnings(), 2);
  Add({.report_state = "sent", .report_by = "controller"});
  F().Always({200, {}, R"({"data":{"numReportsDeleted":1}})"});
  ASSERT_TRUE(r_->Withdraw({}, "203.0.113.7/32"));
  ASSERT_EQ(F().Requests().size(), 1u);
  EXPECT_EQ(F().Requests()[0].key, "k");
}

TEST_F(ReporterTest, WakesAreSpacedHalfASecond) {
  r_->Reload(Tree{}.Build());
  std::stop_source stop;
  std::thread run([&] { r_->Run(stop.get_token()); });
  std::this_thread::sleep_for(50ms);  // Run has read where the store ends
  Add({});
  r_->Wake();
  std::this_thread::sleep_for(100ms);
  Add({.value = "203.0.113.8/32"});
  r_->Wake();  // within half a second: not passed on
  for (int i = 0; i < 100 && F().Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  run.join();
  // One pass ran, and it found the first ban only if it came before the
  // second; either way no second pass was woken.
  EXPECT_EQ(vitals_.ReportPasses.load(), 1);
}

TEST_F(ReporterTest, TheDayLimitHoldsInFlightAndAcrossARebuild) {
  Tree t;
  t.limit = 10;
  r_->Reload(t.Build());
  for (int i = 1; i <= 30; ++i) Add({.value = "203.0.113." + std::to_string(i) + "/32"});
  F().Delay(30ms);
  r_->sender().cursor = 0;
  r_->sender().pass({});
  EXPECT_EQ(Sent(), 10);
  EXPECT_EQ(F().Requests().size(), 10u);
  EXPECT_LE(F().Peak(), 8);

  // A reporter built again over the same store keeps the day.
  Make();
  r_->Reload(t.Build());
  EXPECT_EQ(r_->Today(kNow).Sent, 10);
  EXPECT_EQ(r_->Allowance(kNow).Remaining, 0);
  for (int i = 31; i <= 40; ++i) Add({.value = "203.0.113." + std::to_string(i) + "/32"});
  r_->sender().cursor = 30;
  r_->sender().pass({});
  EXPECT_EQ(Sent(), 10);
  // The next day the count starts again.
  now_ = Time::Date(2027, 1, 16, 0, 0, 1, 0);
  EXPECT_EQ(r_->Allowance(now_).Remaining, 10);
}

TEST_F(ReporterTest, AKilledPassLosesNoPlace) {
  // Half a day's places taken with answers outstanding when the process
  // died: a reporter over the same store counts them as used.
  Tree t;
  t.limit = 10;
  r_->Reload(t.Build());
  {
    std::lock_guard l(r_->sender().allowLock());
    // Five reports let go and never answered.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(r_->sender().Allowance->Allow(kNow));
  }
  Make();
  r_->Reload(t.Build());
  for (int i = 1; i <= 30; ++i) Add({.value = "203.0.113." + std::to_string(i) + "/32"});
  r_->sender().cursor = 0;
  r_->sender().pass({});
  EXPECT_EQ(Sent(), 5);
}

}  // namespace
}  // namespace mw::reporting
