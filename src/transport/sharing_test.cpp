#include <gtest/gtest.h>

#include "moatwarden/v1/agent.pb.h"
#include "transport/server.h"
#include "transport/sync_testing.h"

namespace mw::transport {
namespace {

namespace pb = moatwarden::v1;
using testing::SyncTest;

store::SharingMap Map(std::initializer_list<std::pair<std::string, std::vector<std::string>>> m) {
  store::SharingMap out;
  for (const auto& [origin, rules] : m) {
    for (const auto& r : rules) out[origin][r] = true;
  }
  return out;
}

TEST(SharedSig, LinesOfOriginsAndRulesInByteOrder) {
  // a: r2 and r1, b: r1 -> "a\n r1\n r2\nb\n r1\n"
  EXPECT_EQ(Server::sharedSig(Map({{"b", {"r1"}}, {"a", {"r2", "r1"}}})), "13983f66b9ce3930");
  EXPECT_EQ(Server::sharedSig({}), "");
}

TEST(OrderExcepts, Table) {
  struct Case {
    std::vector<std::string> except;
    std::string host, group;
    bool excepted;
  } cases[] = {
      {{"group:web"}, "h", "web", true},
      {{"group:web"}, "h", "web/eu", true},
      {{"group:web"}, "h", "webmail", false},
      {{"group:web"}, "h", "", false},
      {{"group:web/eu"}, "h", "web", false},
      {{"web"}, "h", "web", false},  // a host name, not a group
      {{"web1"}, "web1", "", true},
      {{"web1"}, "web10", "", false},
      {{"group:"}, "h", "web", false},
      {{"group"}, "group", "", true},
      {{"x", "group:mail", "h"}, "h", "web", true},
      {{}, "h", "web", false},
  };
  for (const Case& c : cases) {
    std::string all;
    for (const auto& e : c.except) all += e + ",";
    EXPECT_EQ(Server::orderExcepts(c.except, c.host, c.group), c.excepted) << all << " " << c.host << " " << c.group;
  }
}

TEST_F(SyncTest, SharingTable) {
  // other (undeclared) takes the controller's web pack.
  auto f = srv_->Fleet();
  struct Case {
    std::string host;
    store::SharingMap want;
  } cases[] = {
      {"web1", Map({{"web2", {"http", "scan"}}, {"other", {"http", "scan"}}})},
      {"other", Map({{"web1", {"http", "scan"}}, {"web2", {"http", "scan"}}})},
      {"mail1", {}},  // no one else uses mail
  };
  for (const Case& c : cases) {
    auto got = srv_->sharedWith(f, c.host);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.host;
  }

  // Revoked machines and those that do not offer send nothing; a machine
  // without packs gets nothing; a pack the library lacks adds nothing.
  ASSERT_TRUE(store_->Revoke("other", "test", now_));
  Publish([&](config::Fleet& f) {
    Decl(f, "web2").Fleet.Offer = false;
    Decl(f, "mail1").Packs.Items = {{"web", "", ""}, {"ghost", "", ""}};
  });
  f = srv_->Fleet();
  EXPECT_EQ(*srv_->sharedWith(f, "web1"), Map({{"mail1", {"http", "scan"}}}));
  Publish([&](config::Fleet& f) { Decl(f, "web1").Packs.Items.clear(); });
  EXPECT_EQ(*srv_->sharedWith(srv_->Fleet(), "web1"), store::SharingMap{});
}

TEST_F(SyncTest, SharingCacheAgeAndReload) {
  auto f = srv_->Fleet();
  auto first = srv_->sharedFor(f, "web1", now_);
  ASSERT_TRUE(first);
  EnrolHost("web3");  // undeclared: takes web, so it shares with web1
  auto cached = srv_->sharedFor(f, "web1", now_.Add(29 * timeutil::kSecond));
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)->allowed.count("web3"), 0u);
  auto renewed = srv_->sharedFor(f, "web1", now_.Add(30 * timeutil::kSecond));
  EXPECT_EQ((*renewed)->allowed.count("web3"), 1u);
  EXPECT_NE((*renewed)->sig, (*first)->sig);

  EnrolHost("web4");
  Publish([](config::Fleet&) {});
  auto reloaded = srv_->sharedFor(srv_->Fleet(), "web1", now_.Add(31 * timeutil::kSecond));
  EXPECT_EQ((*reloaded)->allowed.count("web4"), 1u);
}

TEST_F(SyncTest, SharedWithHonoursEnforce) {
  EXPECT_FALSE(srv_->SharedWith("web1").empty());
  Publish([&](config::Fleet& f) { Decl(f, "web1").Fleet.Enforce = false; });
  EXPECT_TRUE(srv_->SharedWith("web1").empty());
}

TEST_F(SyncTest, AnyoneEnforcesAnswersForThirtySeconds) {
  EXPECT_TRUE(srv_->anyoneEnforces());
  Publish([&](config::Fleet& f) {
    for (auto& a : f.Agents) a->Fleet.Enforce = false;
    f.Agents.push_back(std::make_shared<config::Agent>(Decl(f, "web1")));
    f.Agents.back()->Name = "other";
  });
  EXPECT_TRUE(srv_->anyoneEnforces());  // remembered
  now_ = now_.Add(30 * timeutil::kSecond);
  EXPECT_FALSE(srv_->anyoneEnforces());
}

TEST_F(SyncTest, RepairQueuesEachMissingSanctionOnce) {
  auto wake = srv_->wakeChan();
  auto none = srv_->RepairSharing(now_);
  ASSERT_TRUE(none.err) << none.err.error().message();
  EXPECT_EQ(none.queued, 0);
  EXPECT_FALSE(wake.Closed());

  // web2's ban is shared with web1 and other, which hold no copy of it.
  Record("web2", {Ban(1, "198.51.100.1")});
  auto r = srv_->RepairSharing(now_);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.queued, 1);
  EXPECT_EQ(r.missing["web1"], 1);
  EXPECT_EQ(r.missing["other"], 1);
  EXPECT_EQ(r.missing["mail1"], 0);
  EXPECT_EQ(r.missing.count("web2"), 1u);
  EXPECT_TRUE(wake.Closed());
}

// Backlog: a machine whose sharing grows is replayed its new origins'
// history in batches.
TEST_F(SyncTest, BacklogReplaysInBatchesThenCatchesUp) {
  Publish([&](config::Fleet& f) { Decl(f, "web1").FleetBatch = 2; });
  std::vector<store::Sanction> bans;
  for (int i = 1; i <= 5; ++i) bans.push_back(Ban(static_cast<uint64_t>(i), "198.51.100." + std::to_string(i)));
  bans.push_back(Ban(6, "198.51.100.6", "private"));  // never shared
  auto lifted = Ban(7, "198.51.100.7");
  lifted.State = "lifted";
  bans.push_back(lifted);
  bans.push_back(Ban(8, "198.51.100.8", "http", -10));  // already over
  Record("web2", bans);

  // Far ahead of the feed so that only the backlog serves.
  auto req = Request("web1", false);
  req.set_fleet_cursor(1'000'000);
  std::vector<std::string> got;
  int syncs = 0;
  while (syncs < 10) {
    ++syncs;
    auto r = Sync("web1", req);
    auto v = FleetValues(r);
    EXPECT_LE(v.size(), 2u);
    got.insert(got.end(), v.begin(), v.end());
    if (lines_->Text().find("sharing caught up") != std::string::npos) break;
  }
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i) want.push_back("198.51.100." + std::to_string(i));
  EXPECT_EQ(got, want);
  EXPECT_NE(lines_->Text().find("whole=true"), std::string::npos) << lines_->Text();
  auto state = store_->SharedSync("web1");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Backlog, 0u);
  EXPECT_EQ(state->Signature, (*srv_->sharedFor(srv_->Fleet(), "web1", now_))->sig);
  // In step: nothing more.
  EXPECT_TRUE(FleetValues(Sync("web1", req)).empty());
}

TEST_F(SyncTest, BacklogOnlyNewOriginsAndShrinks) {
  Record("web2", {Ban(1, "198.51.100.1")});
  Record("other", {Ban(1, "198.51.100.2")});
  auto req = Request("web1", false);
  req.set_fleet_cursor(1'000'000);
  EXPECT_EQ(FleetValues(Sync("web1", req)).size(), 2u);  // first: the whole sharing

  // mail1 joins the web pack: only its history is replayed.
  Record("mail1", {Ban(1, "198.51.100.3")});
  Publish([&](config::Fleet& f) { Decl(f, "mail1").Packs.Items = {{"web", "", ""}}; });
  EXPECT_EQ(FleetValues(Sync("web1", req)), std::vector<std::string>{"198.51.100.3"});
  EXPECT_TRUE(FleetValues(Sync("web1", req)).empty());

  // Shrinking needs no replay; the smaller sharing goes on record.
  Publish([&](config::Fleet& f) {
    Decl(f, "mail1").Packs.Items = {{"web", "", ""}};
    Decl(f, "web2").Fleet.Offer = false;
  });
  EXPECT_TRUE(FleetValues(Sync("web1", req)).empty());
  auto rec = store_->SharedMap("web1");
  ASSERT_TRUE(rec && rec->Map);
  EXPECT_EQ(rec->Map->count("web2"), 0u);
  EXPECT_EQ(rec->Map->count("mail1"), 1u);

  // Empty, then growing again: everything it then shares is replayed.
  lines_->text.clear();
  Publish([&](config::Fleet& f) {
    for (auto& a : f.Agents) a->Fleet.Offer = false;
    f.Controller.Packs.Items.clear();
  });
  EXPECT_TRUE(FleetValues(Sync("web1", req)).empty());
  EXPECT_EQ(lines_->Text().find("sharing caught up"), std::string::npos);
  Publish([](config::Fleet&) {});  // web2 and other again
  EXPECT_EQ(FleetValues(Sync("web1", req)).size(), 2u);
}

TEST_F(SyncTest, BacklogRestartsWhenTheSharingChangesMidway) {
  Publish([&](config::Fleet& f) { Decl(f, "web1").FleetBatch = 1; });
  Record("web2", {Ban(1, "198.51.100.1"), Ban(2, "198.51.100.2")});
  auto req = Request("web1", false);
  req.set_fleet_cursor(1'000'000);
  EXPECT_EQ(FleetValues(Sync("web1", req)), std::vector<std::string>{"198.51.100.1"});
  // A new origin before the backlog is done: start over at 0.
  Record("mail1", {Ban(1, "198.51.100.3")});
  Publish([&](config::Fleet& f) {
    Decl(f, "web1").FleetBatch = 1;
    Decl(f, "mail1").Packs.Items = {{"web", "", ""}};
  });
  EXPECT_EQ(FleetValues(Sync("web1", req)), std::vector<std::string>{"198.51.100.1"});
}

}  // namespace
}  // namespace mw::transport
