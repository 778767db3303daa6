// The fixture of the fleet operations' tests: a store on a temporary file,
// a configuration tree on disk loaded over the shipped library, the real
// agent link over both, and a console whose reload loads the tree again.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "api/fleetops.h"
#include "api/server.h"
#include "config/assemble_testing.h"
#include "config/load.h"
#include "files/files.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "transport/server.h"

namespace mw::api::testing {

namespace fs = std::filesystem;
using timeutil::Time;

inline const Time kNow = Time::Unix(1'800'000'000).UTC();

// Four declared machines (web1 of group web, eu1 of web/eu, mail1 of
// webmail, db1 keeping lifts to the administrator) and one undeclared
// (loose), all enrolled.
class FleetOpsTest : public store::testing::TempDirTest {
 protected:
  static void SetUpTestSuite() { config::testing::UseShippedCopy(); }

  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
    conf_ = dir_ + "/conf";
    config::testing::WriteText(fs::path(conf_) / "controller.yaml", "agent_state: on\n");
    config::testing::WriteText(fs::path(conf_) / "agents/web1.yaml", "agent: web1\ngroup: web\n");
    config::testing::WriteText(fs::path(conf_) / "agents/eu1.yaml", "agent: eu1\ngroup: web/eu\n");
    config::testing::WriteText(fs::path(conf_) / "agents/mail1.yaml", "agent: mail1\ngroup: webmail\n");
    config::testing::WriteText(fs::path(conf_) / "agents/db1.yaml", "agent: db1\nlift: admin\n");
    auto fleet = config::Load(conf_);
    ASSERT_TRUE(fleet) << fleet.error().message();
    auto v = version::Parse("0.1.0");
    link_ = transport::Server::New(*store_, *fleet, *v, *v, logger_);
    link_->setNow([this] { return now_; });
    s_.store = store_.get();
    s_.agents = link_.get();
    s_.configDir = conf_;
    s_.log = &logger_;
    s_.now = [this] { return now_; };
    s_.reload = [this]() -> Status {
      ++reloads_;
      if (refuse_ && refuse_()) return Fail("refused for the test");
      auto f = config::Load(conf_);
      if (!f) return Fail(f.error());
      link_->Reload(*f);
      return {};
    };
    auto token = store_->CreateJoinToken(now_, now_.Add(timeutil::kHour), 100, "t");
    ASSERT_TRUE(token) << token.error().message();
    for (const char* h : {"db1", "eu1", "loose", "mail1", "web1"}) {
      auto e = store_->Enrol(h, token->token, now_, "203.0.113.1", "0.4.1", "0.3.0");
      ASSERT_TRUE(e) << e.error().message();
    }
  }

  void TearDown() override {
    link_.reset();  // before the store it reads
    TempDirTest::TearDown();
  }

  static principal Admin() { return principal{"root", "admin", false, std::nullopt}; }
  // An owner of the given machines with every permission.
  static principal Owner(std::vector<std::string> machines) {
    store::Owner o;
    o.Name = "acme";
    for (auto& m : machines) o.Resources.push_back({"machine", std::move(m)});
    return principal{"olga", "owner", false, std::move(o)};
  }

  // Runs the named handler directly, after the guard that admitted p.
  http::ResponseWriter Call(std::string_view handler, std::string method, std::string target,
                            std::string body, const principal& p,
                            std::map<std::string, std::string> path = {}) {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    for (auto& [k, v] : path) r->SetPathValue(k, v);
    http::ResponseWriter w;
    auto h = s_.fleetHandler(handler);
    EXPECT_TRUE(h) << handler;
    if (h) h(w, *r, p);
    return w;
  }

  // A sanction as an agent stored it; returns its id.
  uint64_t Ban(const std::string& agent, const std::string& value, std::string rule = "ssh",
               int64_t start = -60, int64_t end = 3600, int enforced = 1, std::string state = "active",
               std::string country = "", uint32_t asn = 0) {
    auto w = store_->db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, country, asn, "
        "hits, received_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
        {agent, ++agentIDs_, value, rule, now_.Unix() + start, now_.Unix() + end, enforced, state, country, asn,
         now_.Unix()});
    EXPECT_TRUE(w) << w.error().message();
    return w ? static_cast<uint64_t>(w->last_id) : 0;
  }

  // Everything a refused request must leave as it was: the rows of orders,
  // lifts and the audit trail, and every file of the configuration tree.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    out["orders"] = std::to_string(Count("SELECT count(*) FROM orders"));
    out["lifts"] = std::to_string(Count("SELECT count(*) FROM lifts"));
    out["audit"] = std::to_string(Count("SELECT count(*) FROM audit"));
    out["lifted"] = std::to_string(Count("SELECT count(*) FROM sanctions WHERE state = 'lifted'"));
    for (const auto& e : fs::recursive_directory_iterator(conf_)) {
      if (!e.is_regular_file()) continue;
      auto bytes = files::ReadFile(e.path().string());
      out[e.path().string()] = bytes ? *bytes : "unreadable";
    }
    return out;
  }

  std::string Read(const std::string& rel) {
    auto b = files::ReadFile(conf_ + "/" + rel);
    return b ? *b : std::string("<none>");
  }

  Time now_ = kNow;
  std::string conf_;
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger_{std::make_shared<log::Output>(sink_)};
  std::unique_ptr<transport::Server> link_;
  Server s_;
  int reloads_ = 0;
  std::function<bool()> refuse_;
  uint64_t agentIDs_ = 0;
};

}  // namespace mw::api::testing
