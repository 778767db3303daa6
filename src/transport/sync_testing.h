// Test helpers of the sync exchange: a small fleet (two packs, three
// declarations and an undeclared machine), enrolled over a real store, and
// sanctions of its machines.
#pragma once

#include <string>
#include <vector>

#include "agent/config/config.h"
#include "transport/answer.h"
#include "transport/convert.h"
#include "transport/transport_testing.h"

namespace mw::transport::testing {

class SyncTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    srv_->setAssembler([this](const config::Fleet&, const config::Agent& a, const version::Version&)
                           -> Result<config::Bundle> {
      ++assembled_;
      if (!assembleErr_.empty()) return std::unexpected(Error(assembleErr_));
      config::Bundle b;
      b.Agent = a.Name;
      b.Revision = "rev-" + a.Name;
      b.Files = {{"agent.yaml", "agent: " + a.Name + "\n"}, {"rules/web.yaml", "rules: []\n"}};
      return b;
    });
    Publish([](config::Fleet&) {});
    token_ = Token(100);
    for (const char* h : {"web1", "web2", "mail1", "other"}) EnrolHost(h);
  }

  // Publishes the fixture fleet after edit has changed it: packs "web"
  // (http, scan, private — the last one not shared) and "mail" (smtp);
  // web1 (group web) and web2 (group web/eu) use web, mail1 (group webmail)
  // uses mail; any other machine takes the controller's packs (web).
  void Publish(const std::function<void(config::Fleet&)>& edit) {
    auto lib = std::make_shared<agent::config::Config>();
    auto rule = [&](std::string name, std::string share = "") {
      auto r = std::make_shared<agent::config::Rule>();
      r->Name = std::move(name);
      r->Share = std::move(share);
      lib->Rules.push_back(r);
    };
    rule("http");
    rule("scan");
    rule("private", "no");
    rule("smtp");
    auto pack = [&](std::string name, std::vector<std::string> rules) {
      auto p = std::make_shared<agent::config::Pack>();
      p->Name = std::move(name);
      p->Rules = std::move(rules);
      lib->Packs.push_back(p);
    };
    pack("web", {"http", "scan", "private"});
    pack("mail", {"smtp"});
    auto f = std::make_shared<config::Fleet>();
    f->Defaults = lib;
    f->Controller.Level = "normal";
    f->Controller.Packs.Items = {{"web", "", ""}};
    auto decl = [&](std::string name, std::string group, std::string pack) {
      auto a = std::make_shared<config::Agent>();
      a->Name = std::move(name);
      a->Group = std::move(group);
      a->State = "enforce";
      a->Level = "normal";
      a->Reporting = "off";
      a->Packs.Items = {{std::move(pack), "", ""}};
      f->Agents.push_back(a);
    };
    decl("web1", "web", "web");
    decl("web2", "web/eu", "web");
    decl("mail1", "webmail", "mail");
    edit(*f);
    srv_->Reload(f);
  }
  config::Agent& Decl(config::Fleet& f, std::string_view name) {
    for (auto& a : f.Agents) {
      if (a->Name == name) return *a;
    }
    ADD_FAILURE() << "no declaration " << name;
    return *f.Agents.front();
  }

  void EnrolHost(const std::string& host) {
    auto c = store_->Enrol(host, token_, now_, "192.0.2.7", "0.1.0", "");
    ASSERT_TRUE(c) << c.error().message();
    creds_[host] = *c;
    srv_->forgetHosts();  // as an enrolment through the handler does
  }

  // A running, enforced ban of host's, by the host's own id.
  store::Sanction Ban(uint64_t agent_id, std::string value, std::string rule = "http",
                      int64_t seconds = 3600) {
    store::Sanction s;
    s.AgentID = agent_id;
    s.Value = std::move(value);
    s.Rule = std::move(rule);
    s.Threshold = "5/1m";
    s.Start = now_.Add(-60 * timeutil::kSecond);
    s.End = now_.Add(seconds * timeutil::kSecond);
    s.Enforced = true;
    s.State = "active";
    return s;
  }
  void Record(const std::string& host, const std::vector<store::Sanction>& batch) {
    auto r = store_->Record(host, batch, now_);
    ASSERT_TRUE(r) << r.error().message();
  }

  pb::SyncRequest Request(const std::string& host, bool full = true) {
    pb::SyncRequest r;
    r.set_hostname(host);
    r.set_agent_version("0.1.0");
    if (full) r.mutable_enforcement()->set_state("enforce");
    return r;
  }
  // The reply as the agent reads it off the wire.
  pb::SyncResponse Sync(const std::string& host, const pb::SyncRequest& req) {
    std::string bytes;
    pb::SyncResponse out;
    if (!srv_->sync(host, "192.0.2.7", req, false).Encode(bytes) || !out.ParseFromString(bytes)) {
      ADD_FAILURE() << "the reply does not encode";
    }
    return out;
  }
  // The values of a reply's fleet list, in order.
  static std::vector<std::string> FleetValues(const pb::SyncResponse& r) {
    std::vector<std::string> out;
    for (const auto& s : r.fleet()) out.push_back(s.value());
    return out;
  }
  // POST sync through the handler with host's credential.
  http::ResponseWriter Post(const std::string& host, const pb::SyncRequest& req) {
    return Do("POST", "/v1/agent/sync", req.SerializeAsString(), "192.0.2.7:40000",
              {{"X-Moatwarden-Agent", host}, {"Authorization", "Bearer " + creds_[host]}});
  }
  int64_t Count(const std::string& sql) {
    int64_t n = -1;
    auto st = store_->db().QueryRow(sql, {}, n);
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }
  void Exec(const std::string& sql) {
    auto st = store_->db().Exec(sql);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string token_;
  std::map<std::string, std::string> creds_;
  int assembled_ = 0;
  std::string assembleErr_;
};

}  // namespace mw::transport::testing
