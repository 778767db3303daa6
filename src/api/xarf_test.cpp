// The console's X-ARF context: machine addresses from their last
// connections, rule areas from the library, machines found by host name and
// by display name.
#include "xarf/xarf.h"

#include <gtest/gtest.h>

#include "agent/config/config.h"
#include "api/server.h"
#include "config/fleet.h"
#include "store/store_testing.h"

namespace mw::api {
namespace {

// Builds a Server by hand from a store and an in-memory fleet, with no reporter. A test adds its
// machines and rules first and calls xarfContextOf last, since that call copies them into the
// context's tables.
class XARFContextTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    s_.store = &OpenStore();
    fleet_ = std::make_shared<config::Fleet>();
    fleet_->Controller.Reporter = {"Example Hosting", "abuse@example.org", "example.org"};
    // Reads fleet_ when called, so machines and Defaults added after SetUp are in the fleet handed
    // out.
    s_.fleet = [this] { return std::shared_ptr<const config::Fleet>(fleet_); };
  }
  // Puts one machine on both sides: the store row holds the last address, enforcement summary and
  // revoked flag, the fleet entry the display name. alsoByDisplay joins the two by host name.
  void Machine(const std::string& host, const std::string& last, const std::string& display = "",
               const std::string& enforcement = "", bool revoked = false) {
    ASSERT_TRUE(
        s_.store->db().Exec("INSERT INTO agents (hostname, credential_hash, enrolled_at, "
                            "last_addr, enforcement, revoked) VALUES (?, 'h', 1, ?, ?, ?)",
                            {host, last, enforcement, revoked}));
    auto a = std::make_shared<config::Agent>();
    a->Name = host;
    a->Display = display;
    fleet_->Agents.push_back(a);
  }
  Server s_;
  std::shared_ptr<config::Fleet> fleet_;
};

TEST_F(XARFContextTest, MachineAddresses) {
  Machine("web1", "198.51.100.7:51234");
  // A bare private address gets no entry, so its lookup answers an empty text.
  Machine("web2", "10.0.0.5");
  Machine("web3", "[::ffff:192.0.2.1]:443");
  Machine("web4", "203.0.113.9");
  Machine("web5", "garbage");
  // A display name that is another machine's host name: the host wins.
  Machine("mail1", "192.0.2.50:25", "Mail One");
  Machine("mail2", "192.0.2.51:25", "web1");
  xarf::Context c = s_.xarfContextOf(3, timeutil::Time::Unix(1'800'000'000));
  struct Case {
    std::string machine, ip;
  } cases[] = {{"web1", "198.51.100.7"},   {"web2", ""},   {"web3", "192.0.2.1"},
               {"web4", "203.0.113.9"},    {"web5", ""},   {"mail1", "192.0.2.50"},
               {"Mail One", "192.0.2.50"}, {"unknown", ""}};
  for (const auto& k : cases) EXPECT_EQ(c.AgentIP(k.machine), k.ip) << k.machine;
  EXPECT_EQ(c.Who.Org, "Example Hosting");
  EXPECT_EQ(c.Lines, 3);
  // Without a reporter this function stays empty, so a caller has to test it before calling.
  EXPECT_FALSE(c.Compose);
}

// The fleet's own addresses of each machine, by host and by display name:
// its last address and those its enforcement summary names, public ones
// only, a revoked machine's left out.
TEST_F(XARFContextTest, OwnAddresses) {
  Machine("web1", "198.51.100.7:51234", "", R"({"addresses":["198.51.100.7","203.0.113.20","10.0.0.1"]})");
  Machine("web2", "203.0.113.20", "Web Two");
  Machine("old", "192.0.2.99", "", R"({"addresses":["192.0.2.98"]})", true);
  Machine("web3", "10.0.0.5");
  xarf::Context c = s_.xarfContextOf(3, timeutil::Time::Unix(1'800'000'000));
  using L = std::vector<std::string>;
  struct Case {
    std::string machine;
    L addrs;
  } cases[] = {{"web1", {"198.51.100.7", "203.0.113.20"}},
               {"web2", {"203.0.113.20"}},
               {"Web Two", {"203.0.113.20"}},
               {"old", {}},
               {"web3", {}},
               {"unknown", {}}};
  ASSERT_TRUE(c.AgentAddrs);
  for (const auto& k : cases) EXPECT_EQ(c.AgentAddrs(k.machine), k.addrs) << k.machine;
}

// An area is the rule's Category, else its Log, else the category of the parser in its first Match
// entry.
TEST_F(XARFContextTest, RuleAreas) {
  auto lib = std::make_shared<agent::config::Config>();
  auto parser = std::make_shared<agent::config::Parser>();
  parser->Name = "sshd";
  parser->Category = "ssh";
  lib->Parsers.push_back(parser);
  auto r1 = std::make_shared<agent::config::Rule>();
  r1->Name = "ssh-auth";
  r1->Match.push_back(agent::config::MatchEntry{.Parser = "sshd"});
  auto r2 = std::make_shared<agent::config::Rule>();
  r2->Name = "panel";
  r2->Category = "panel";
  // The parser alone would give ssh; the rule's own category is asked first.
  r2->Match.push_back(agent::config::MatchEntry{.Parser = "sshd"});
  auto r3 = std::make_shared<agent::config::Rule>();
  r3->Name = "web";
  r3->Log = "web";
  lib->Rules = {r1, r2, r3};
  fleet_->Defaults = lib;
  xarf::Context c = s_.xarfContextOf(0, timeutil::Time());
  EXPECT_EQ(c.Category("ssh-auth"), "ssh");
  EXPECT_EQ(c.Category("panel"), "panel");
  EXPECT_EQ(c.Category("web"), "web");
  EXPECT_EQ(c.Category("nope"), "");
}

}  // namespace
}  // namespace mw::api
