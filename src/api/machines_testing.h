// The fixture of the machine views' tests: the fleet operations' store,
// tree and agent link, with the tree grown to two packs, a named machine
// with a rule override, geo databases for the fixture's addresses, and
// calls that answer parsed JSON.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/fleetops_testing.h"
#include "api/machines.h"
#include "api/views_testing.h"

namespace mw::api::testing {

class MachinesTest : public FleetOpsTest {
 protected:
  void SetUp() override {
    FleetOpsTest::SetUp();
    config::testing::WriteText(fs::path(conf_) / "controller.yaml", "agent_state: on\npacks: [openssh]\n");
    config::testing::WriteText(fs::path(conf_) / "agents/web1.yaml",
                               "agent: web1\nname: Web one\ngroup: web\npacks: [openssh, web-essentials]\n"
                               "rules:\n  ssh: {level: strict}\n");
    Status loaded = s_.reload();
    ASSERT_TRUE(loaded) << loaded.error().message();
    geo_ = MakeGeo(dir_);
    s_.geo = geo_.get();
  }

  void TearDown() override {
    tasks_.clear();  // joins every task before the store goes
    FleetOpsTest::TearDown();
  }

  // Runs a handler of the machine views after the guard admitted p.
  http::ResponseWriter Run(std::string_view handler, std::string method, std::string target, std::string body,
                           const principal& p, std::map<std::string, std::string> path = {}) {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    for (auto& [k, v] : path) r->SetPathValue(k, v);
    http::ResponseWriter w;
    auto h = s_.machinesHandler(handler);
    EXPECT_TRUE(h) << handler;
    if (h) h(w, *r, p);
    return w;
  }

  static nlohmann::json Parsed(const http::ResponseWriter& w) {
    auto j = nlohmann::json::parse(w.body(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.body();
    return j;
  }

  // Enrols host with the fixture's token (at now_).
  std::string Enrol(const std::string& host, const std::string& version = "0.4.1") {
    auto token = store_->CreateJoinToken(now_, now_.Add(timeutil::kHour), 1, "t");
    EXPECT_TRUE(token);
    auto cred = store_->Enrol(host, token->token, now_, "203.0.113.1", version, "");
    EXPECT_TRUE(cred) << host << ": " << cred.error().message();
    return cred ? *cred : "";
  }

  // Tasks the console starts run on threads the fixture joins.
  void RunTasksOnThreads() {
    s_.spawn = [this](std::string, std::function<void(std::stop_token)> task) {
      tasks_.emplace_back([task = std::move(task)](std::stop_token stop) { task(stop); });
    };
  }
  void JoinTasks() { tasks_.clear(); }

  std::unique_ptr<agent::geoip::Resolver> geo_;
  std::vector<std::jthread> tasks_;
};

}  // namespace mw::api::testing
