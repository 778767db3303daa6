#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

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
  srv_->forgetHosts();  // a revocation shows once the host list is renewed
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
  EXPECT_EQ((*cached)->allowed().count("web3"), 0u);
  auto renewed = srv_->sharedFor(f, "web1", now_.Add(30 * timeutil::kSecond));
  EXPECT_EQ((*renewed)->allowed().count("web3"), 1u);
  EXPECT_NE((*renewed)->sig, (*first)->sig);

  EnrolHost("web4");
  Publish([](config::Fleet&) {});
  auto reloaded = srv_->sharedFor(srv_->Fleet(), "web1", now_.Add(31 * timeutil::kSecond));
  EXPECT_EQ((*reloaded)->allowed().count("web4"), 1u);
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
  EXPECT_TRUE(wake.WaitFor(std::chrono::seconds(1)));  // wakes are coalesced: within 250 ms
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

// The sharing one receiver gets, worked out for it alone from the rules:
// an enrolled, unrevoked, offering origin other than the receiver gives it
// each shared rule of a pack both use.
store::SharingMap ReferenceSharing(const std::shared_ptr<const config::Fleet>& f,
                                   const std::vector<std::string>& live, const std::string& receiver) {
  auto packsOf = [&](const std::string& host) {
    std::set<std::string> out;
    auto decl = Server::declarationIn(f, host);
    for (const auto& p : decl->Packs.Items) out.insert(p.Name);
    return out;
  };
  auto shared = [&](const std::string& rule) {
    for (const auto& r : f->Defaults->Rules) {
      if (r->Name == rule) return r->Shared();
    }
    return true;
  };
  store::SharingMap out;
  const auto mine = packsOf(receiver);
  for (const std::string& origin : live) {
    if (origin == receiver) continue;
    if (!Server::declarationIn(f, origin)->Fleet.Offers()) continue;
    for (const std::string& pack : packsOf(origin)) {
      if (!mine.count(pack)) continue;
      for (const auto& p : f->Defaults->Packs) {
        if (p->Name != pack) continue;
        for (const auto& rule : p->Rules) {
          if (shared(rule)) out[origin][rule] = true;
        }
      }
    }
  }
  return out;
}

class SharedMapsTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    for (const char* h : {"both", "quiet", "deaf", "gone", "stray"}) EnrolHost(h);
    ASSERT_TRUE(store_->Revoke("gone", "test", now_));
    Mixed({});
  }
  // The fixture plus: both uses web and mail, quiet (web) offers nothing,
  // deaf (mail) takes nothing, gone (web) is revoked, ghost (web) is
  // declared but never enrolled; stray is undeclared.
  void Mixed(const std::function<void(config::Fleet&)>& more) {
    Publish([&](config::Fleet& f) {
      auto add = [&](std::string name, std::vector<std::string> packs) -> config::Agent& {
        auto a = std::make_shared<config::Agent>(Decl(f, "web1"));
        a->Name = std::move(name);
        a->Packs.Items.clear();
        for (auto& p : packs) a->Packs.Items.push_back({std::move(p), "", ""});
        f.Agents.push_back(a);
        return *a;
      };
      add("both", {"web", "mail"});
      add("quiet", {"web"}).Fleet.Offer = false;
      add("deaf", {"mail"}).Fleet.Enforce = false;
      add("gone", {"web"});
      add("ghost", {"web"});
      if (more) more(f);
    });
  }
  std::vector<std::string> Live() {
    std::vector<std::string> out;
    auto agents = store_->Agents();
    EXPECT_TRUE(agents);
    for (const auto& a : *agents) {
      if (!a.Revoked) out.push_back(a.Hostname);
    }
    return out;
  }
  static std::vector<uint64_t> IDs(const std::vector<store::Sanction>& list) {
    std::vector<uint64_t> out;
    for (const auto& s : list) out.push_back(s.ID);
    return out;
  }
  // Every receiver's shared answers against the ones worked out for it alone.
  void Compare(const std::string& when) {
    auto f = srv_->Fleet();
    auto live = Live();
    std::map<std::string, int64_t> missing;
    std::vector<std::string> hosts{"ghost"};
    auto agents = store_->Agents();
    ASSERT_TRUE(agents);
    for (const auto& a : *agents) hosts.push_back(a.Hostname);
    for (const std::string& h : hosts) {
      SCOPED_TRACE(when + ": " + h);
      const store::SharingMap want = ReferenceSharing(f, live, h);
      auto e = srv_->sharedFor(f, h, now_);
      ASSERT_TRUE(e);
      EXPECT_EQ((*e)->allowed(), want);
      EXPECT_EQ((*e)->sig, Server::sharedSig(want));
      auto fresh = srv_->sharedWith(f, h);
      ASSERT_TRUE(fresh);
      EXPECT_EQ(*fresh, want);
      bool enforces = Server::declarationIn(f, h)->Fleet.Enforces();
      EXPECT_EQ(srv_->SharedWith(h), enforces ? want : store::SharingMap{});
      // The feeds given the map with the receiver among its origins answer
      // as with its own sharing.
      auto feed = store_->FleetSince(h, 0, (*e)->origins(), now_, 0);
      auto own = store_->FleetSince(h, 0, want, now_, 0);
      ASSERT_TRUE(feed && own);
      EXPECT_EQ(IDs(feed->Sanctions), IDs(own->Sanctions));
      EXPECT_EQ(feed->Cursor, own->Cursor);
      auto resent = store_->ResendsSince(h, 0, (*e)->origins(), now_, 0);
      auto own_resent = store_->ResendsSince(h, 0, want, now_, 0);
      ASSERT_TRUE(resent && own_resent);
      EXPECT_EQ(IDs(resent->Sanctions), IDs(own_resent->Sanctions));
      if (enforces && std::find(live.begin(), live.end(), h) != live.end()) {
        auto m = store_->MissingCopies(h, want, now_);
        ASSERT_TRUE(m);
        missing[h] = static_cast<int64_t>(m->size());
      }
    }
    auto r = srv_->RepairSharing(now_);
    ASSERT_TRUE(r.err) << r.err.error().message();
    EXPECT_EQ(r.missing, missing) << when;
  }
};

TEST_F(SharedMapsTest, AnswersAsWorkedOutPerReceiver) {
  // Bans of origins in each pack, one of them queued again.
  Record("web2", {Ban(1, "198.51.100.1")});
  Record("both", {Ban(1, "198.51.100.2", "smtp"), Ban(2, "198.51.100.3")});
  Record("quiet", {Ban(1, "198.51.100.4")});
  Record("gone", {Ban(1, "198.51.100.5")});
  ASSERT_TRUE(store_->QueueResend({1, 2}, now_));

  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"at first", [] {}},
      {"a machine enrolled", [&] { EnrolHost("late"); }},
      {"a machine revoked", [&] { ASSERT_TRUE(store_->Revoke("web2", "test", now_)); }},
      {"offer and enforce switched",
       [&] {
         Mixed([&](config::Fleet& f) {
           Decl(f, "quiet").Fleet.Offer = true;
           Decl(f, "web1").Fleet.Offer = false;
           Decl(f, "deaf").Fleet.Enforce = true;
         });
       }},
      {"a pack gained", [&] { Mixed([&](config::Fleet& f) { Decl(f, "mail1").Packs.Items.push_back({"web", "", ""}); }); }},
  };
  for (const Step& s : steps) {
    s.change();
    now_ = now_.Add(30 * timeutil::kSecond);
    Compare(s.what);
  }
}

TEST_F(SharedMapsTest, OneMapPerPackSetSignedAnewOnlyWhenItChanges) {
  auto f = srv_->Fleet();
  auto web1 = srv_->sharedFor(f, "web1", now_);
  auto web2 = srv_->sharedFor(f, "web2", now_);
  auto both = srv_->sharedFor(f, "both", now_);
  ASSERT_TRUE(web1 && web2 && both);
  EXPECT_EQ((*web1)->map, (*web2)->map);  // one pack, one map
  EXPECT_NE((*web1)->map, (*both)->map);
  EXPECT_NE((*web1)->sig, (*web2)->sig);  // each without its own name

  // Renewed with the same content: the same map and signature.
  auto later = srv_->sharedFor(f, "web1", now_.Add(30 * timeutil::kSecond));
  ASSERT_TRUE(later);
  EXPECT_NE(*later, *web1);
  EXPECT_EQ((*later)->map, (*web1)->map);
  EXPECT_EQ((*later)->sig, (*web1)->sig);
  // A reload that changes nothing of it keeps it too.
  Mixed({});
  auto reloaded = srv_->sharedFor(srv_->Fleet(), "web1", now_.Add(31 * timeutil::kSecond));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->map, (*web1)->map);

  // A new origin: a new map and signature.
  EnrolHost("late");
  auto grown = srv_->sharedFor(srv_->Fleet(), "web1", now_.Add(61 * timeutil::kSecond));
  ASSERT_TRUE(grown);
  EXPECT_NE((*grown)->map, (*web1)->map);
  EXPECT_EQ((*grown)->allowed().count("late"), 1u);
  EXPECT_EQ((*grown)->sig, Server::sharedSig((*grown)->allowed()));

  // A receiver alone in its map, and one that is not in it, sign as their
  // own sharing.
  auto mail = srv_->sharedFor(srv_->Fleet(), "deaf", now_.Add(61 * timeutil::kSecond));
  ASSERT_TRUE(mail);
  EXPECT_EQ((*mail)->sig, Server::sharedSig((*mail)->allowed()));
  auto ghost = srv_->sharedFor(srv_->Fleet(), "ghost", now_.Add(61 * timeutil::kSecond));
  ASSERT_TRUE(ghost);
  EXPECT_EQ((*ghost)->map, (*grown)->map);
  EXPECT_EQ((*ghost)->sig, Server::sharedSig((*ghost)->map->origins));
}

}  // namespace
}  // namespace mw::transport
