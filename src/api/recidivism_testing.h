// The fixture of the repeat-offender tests: a store on a temporary file
// with an injected clock, a configuration tree written per test and loaded
// over the shipped library, the real agent link over both, and a console.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/recidivism.h"
#include "api/server.h"
#include "config/assemble_testing.h"
#include "config/load.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "transport/server.h"
#include "version/version.h"

namespace mw::api::testing {

namespace fs = std::filesystem;
using timeutil::Time;

inline const Time kPassAt = Time::Unix(1'800'000'000).UTC();
inline constexpr int64_t kDaySeconds = 86400;

class RecidivismFleet : public store::testing::TempDirTest {
 protected:
  static void SetUpTestSuite() { config::testing::UseShippedCopy(); }

  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
    conf_ = dir_ + "/conf";
    auto token = store_->CreateJoinToken(now_, now_.Add(1000 * timeutil::kHour), 100000, "t");
    ASSERT_TRUE(token) << token.error().message();
    join_ = token->token;
  }
  void TearDown() override {
    link_.reset();  // before the store it reads
    TempDirTest::TearDown();
  }

  // Writes controller.yaml and one declaration per (host, body), loads the
  // tree and puts it in service, building the link and console on first use.
  void Tree(const std::string& controller, const std::map<std::string, std::string>& decls) {
    fs::remove_all(conf_);
    config::testing::WriteText(fs::path(conf_) / "controller.yaml",
                               "agent_state: on\n" + controller);
    fs::create_directories(fs::path(conf_) / "agents");
    for (const auto& [host, body] : decls) {
      config::testing::WriteText(fs::path(conf_) / "agents" / (host + ".yaml"),
                                 "agent: " + host + "\n" + body);
    }
    auto fleet = config::Load(conf_);
    ASSERT_TRUE(fleet) << fleet.error().message();
    if (!link_) {
      auto v = version::Parse("0.1.0");
      link_ = transport::Server::New(*store_, *fleet, *v, *v, logger_);
      link_->setNow([this] { return now_; });
      s_.store = store_.get();
      s_.agents = link_.get();
      s_.configDir = conf_;
      s_.log = &logger_;
      s_.now = [this] { return now_; };
    } else {
      link_->Reload(*fleet);
    }
  }
  void Enrol(const std::vector<std::string>& hosts) {
    for (const auto& h : hosts) {
      auto e = store_->Enrol(h, join_, now_, "203.0.113.1", "0.4.1", "0.3.0");
      ASSERT_TRUE(e) << h << ": " << e.error().message();
    }
    if (link_) link_->forgetHosts();
  }
  void Revoke(const std::string& host) {
    ASSERT_TRUE(store_->Revoke(host, "t", now_));
    if (link_) link_->forgetHosts();
  }
  // A sanction as an agent stored it, started ago seconds before now.
  void Ban(const std::string& agent, const std::string& value, const std::string& rule,
           int64_t ago = 3600, int enforced = 1, int64_t lasts = 7 * kDaySeconds) {
    auto w = store_->db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, "
        "hits, received_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'active', 1, ?)",
        {agent, ++agentIDs_, value, rule, now_.Unix() - ago, now_.Unix() - ago + lasts, enforced,
         now_.Unix()});
    ASSERT_TRUE(w) << w.error().message();
  }
  uint64_t Order(const std::string& agent, const std::string& value, int64_t seconds,
                 const std::string& by, int64_t ago, const std::vector<std::string>& except = {}) {
    auto id = store_->AddOrderWithLines(agent, value, seconds, by, "by hand", "", {}, except,
                                        now_.Add(-std::chrono::seconds(ago)));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  void Lift(const std::string& agent, const std::string& value, const std::string& by,
            int64_t ago) {
    ASSERT_TRUE(store_->db().Exec(
        "INSERT INTO lifts (agent, value, by, reason, created_at) VALUES (?, ?, ?, '', ?)",
        {agent, value, by, now_.Unix() - ago}));
  }
  // The orders created at t by who, in id order: "agent value seconds reason".
  std::vector<std::string> OrdersAt(const Time& t, const std::string& by = "recidivism") {
    std::vector<std::string> out;
    auto r = store_->db().Query(
        "SELECT agent || ' ' || value || ' ' || seconds || ' ' || reason FROM orders WHERE "
        "created_at = ? AND by = ? "
        "ORDER BY id",
        {t.Unix(), by});
    EXPECT_TRUE(r);
    if (r) (void)r->Each([&](sql::Rows& x) { out.push_back(x.Text(0)); });
    return out;
  }
  // The audit entries at t by who with action: "target: detail".
  std::vector<std::string> AuditAt(const Time& t, const std::string& who,
                                   const std::string& action) {
    std::vector<std::string> out;
    auto r = store_->db().Query(
        "SELECT target || ': ' || detail FROM audit WHERE at = ? AND who = ? AND action = ? ORDER "
        "BY id",
        {t.Unix(), who, action});
    EXPECT_TRUE(r);
    if (r) (void)r->Each([&](sql::Rows& x) { out.push_back(x.Text(0)); });
    return out;
  }

  Time now_ = kPassAt;
  std::string conf_, join_;
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger_{std::make_shared<log::Output>(sink_)};
  std::unique_ptr<transport::Server> link_;
  Server s_;
  uint64_t agentIDs_ = 0;
};

}  // namespace mw::api::testing
