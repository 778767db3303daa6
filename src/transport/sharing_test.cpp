#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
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

// A long queue goes in transactions of 10,000 in the order found; a failure
// keeps what was queued before it and counts it.
TEST_F(SyncTest, RepairQueuesInRunsOfTenThousand) {
  const int64_t t = now_.Unix();
  ASSERT_TRUE(store_->db().Exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 25000) "
      "INSERT INTO sanctions (id, agent, agent_id, value, rule, start_at, end_at, enforced, received_at) "
      "SELECT i, 'web2', i, '10.9.' || (i / 250) || '.' || (i % 250), 'http', ? + i, ?, 1, ? FROM k",
      {t - 30000, t + 3600, t}));
  ASSERT_TRUE(store_->db().ExecScript(
      "CREATE TRIGGER full BEFORE INSERT ON fleet_resend WHEN NEW.sanction_id = 15000 "
      "BEGIN SELECT RAISE(ABORT, 'queue full'); END"));
  auto failed = srv_->RepairSharing(now_);
  ASSERT_FALSE(failed.err);
  EXPECT_NE(failed.err.error().message().find("queue full"), std::string::npos);
  EXPECT_EQ(failed.queued, 10'000);
  EXPECT_EQ(Count("SELECT count(*) FROM fleet_resend"), 10'000);
  ASSERT_TRUE(store_->db().ExecScript("DROP TRIGGER full; DELETE FROM fleet_resend"));
  auto r = srv_->RepairSharing(now_);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.queued, 25'000);
  EXPECT_EQ(r.missing["web1"], 25'000);
  // Each sanction once, in start order, after the positions used before.
  EXPECT_EQ(Count("SELECT count(*) FROM fleet_resend WHERE seq = sanction_id + 10000"), 25'000);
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
    // What the repair queues: each machine's missing copies in the list's
    // order, each sanction where it is first seen.
    std::vector<uint64_t> queue;
    std::set<uint64_t> seen;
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
        for (uint64_t id : *m) {
          if (seen.insert(id).second) queue.push_back(id);
        }
      }
    }
    const int64_t before = Count("SELECT coalesce(max(seq), 0) FROM fleet_resend");
    auto r = srv_->RepairSharing(now_);
    ASSERT_TRUE(r.err) << r.err.error().message();
    EXPECT_EQ(r.missing, missing) << when;
    EXPECT_EQ(r.queued, static_cast<int64_t>(queue.size())) << when;
    std::vector<uint64_t> queued;
    auto rows = store_->db().Query("SELECT sanction_id FROM fleet_resend WHERE seq > ? ORDER BY seq", {before});
    ASSERT_TRUE(rows);
    ASSERT_TRUE(rows->Each([&](sql::Rows& row) { queued.push_back(static_cast<uint64_t>(row.Int(0))); }));
    EXPECT_EQ(queued, queue) << when;
  }
};

TEST_F(SharedMapsTest, AnswersAsWorkedOutPerReceiver) {
  // Bans of origins in each pack, one of them queued again.
  Record("web2", {Ban(1, "198.51.100.1")});
  Record("both", {Ban(1, "198.51.100.2", "smtp"), Ban(2, "198.51.100.3")});
  Record("quiet", {Ban(1, "198.51.100.4")});
  Record("gone", {Ban(1, "198.51.100.5")});
  // Bans of either pack from machines of both, one of them held by web1 as
  // its own: the receivers of each pack set miss them in different orders.
  Record("mail1", {Ban(1, "198.51.100.6", "smtp"), Ban(2, "198.51.100.7", "smtp")});
  Record("web1", {Ban(1, "198.51.100.8"), Ban(2, "198.51.100.1")});
  Record("both", {Ban(3, "198.51.100.9", "smtp"), Ban(4, "198.51.100.10", "scan")});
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

// The fleet feed as the plain store reads it: every row after the cursor,
// filtered here, the page counting the rows kept.
struct PlainPage {
  std::vector<uint64_t> ids;
  uint64_t cursor = 0;
  friend bool operator==(const PlainPage&, const PlainPage&) = default;
};

std::ostream& operator<<(std::ostream& os, const PlainPage& p) {
  os << "cursor " << p.cursor << " ids";
  for (auto id : p.ids) os << ' ' << id;
  return os;
}

TEST_F(SharedMapsTest, FeedTailBacklogAndRecordAgreeWithPlainQueries) {
  std::mt19937 rng(20261216);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  const std::vector<std::string> origins{"web1", "web2", "mail1", "other", "both", "quiet", "deaf", "gone", "stray"};
  const std::vector<std::string> rules{"http", "scan", "private", "smtp", "nginx"};
  std::map<std::string, uint64_t> own;  // each machine's last id
  std::vector<std::pair<std::string, store::Sanction>> made;
  auto plain = [&](const std::string& host, uint64_t cursor, const store::SharingMap& want, int limit) {
    if (limit < 1) limit = 1000;
    auto rows = store_->db().Query(Sprintf("SELECT %s FROM sanctions WHERE id > ? ORDER BY id", store::kSanctionColumns),
                                   {cursor});
    EXPECT_TRUE(rows);
    auto all = store::scanSanctions(*rows);
    EXPECT_TRUE(all);
    PlainPage p;
    for (const auto& x : *all) {
      auto o = want.find(x.Agent);
      if (x.Agent == host || x.State != "active" || !x.Enforced || x.End.Unix() <= now_.Unix() ||
          o == want.end() || !o->second.contains(x.Rule)) {
        continue;
      }
      p.ids.push_back(x.ID);
      if (static_cast<int>(p.ids.size()) == limit) {
        p.cursor = x.ID;
        return p;
      }
    }
    p.cursor = std::max<uint64_t>(cursor, static_cast<uint64_t>(Count("SELECT coalesce(max(id), 0) FROM sanctions")));
    return p;
  };
  // The resend queue as the plain store reads it: every queued row after the
  // cursor with its sanction, filtered here, the page counting the rows
  // scanned.
  auto plainResends = [&](const std::string& host, uint64_t cursor, const store::SharingMap& want, int limit) {
    if (limit < 1) limit = 500;
    PlainPage p;
    const uint64_t head = static_cast<uint64_t>(Count("SELECT coalesce(max(seq), 0) FROM fleet_resend"));
    p.cursor = cursor;
    if (cursor >= head) return p;
    p.cursor = head;
    if (want.empty()) return p;
    struct Row {
      uint64_t seq, id;
      std::string agent, value, rule, state;
      int64_t start, end;
      bool enforced;
    };
    std::vector<Row> all;
    {
      auto rows = store_->db().Query(
          "SELECT r.seq, s.id, s.agent, s.value, s.rule, s.start_at, s.end_at, s.enforced, s.state "
          "FROM fleet_resend r JOIN sanctions s ON s.id = r.sanction_id WHERE r.seq > ? AND r.seq <= ? "
          "ORDER BY r.seq",
          {cursor, head});
      EXPECT_TRUE(rows);
      if (!rows) return p;
      EXPECT_TRUE(rows->Each([&](sql::Rows& r) {
        all.push_back({static_cast<uint64_t>(r.Int(0)), static_cast<uint64_t>(r.Int(1)), r.Text(2), r.Text(3),
                       r.Text(4), r.Text(8), r.Int(5), r.Int(6), r.Int(7) != 0});
      }));
    }
    std::set<uint64_t> taken;
    int scanned = 0;
    for (const Row& x : all) {
      ++scanned;
      int64_t lifted = 0;
      EXPECT_TRUE(store_->db().QueryRow(
          "SELECT count(*) FROM sanctions WHERE agent = ? AND value = ? AND state = 'lifted' "
          "AND lifted_by <> 'moatwarden' AND start_at >= ?",
          {host, x.value, x.start - 5}, lifted));
      const bool lifted_here = lifted > 0;
      auto o = want.find(x.agent);
      const bool shared = o != want.end() && o->second.contains(x.rule) && o->second.at(x.rule);
      if (!taken.contains(x.id) && !lifted_here && x.agent != host && x.enforced && x.state == "active" &&
          x.end > now_.Unix() && shared) {
        taken.insert(x.id);
        p.ids.push_back(x.id);
      }
      if (scanned == limit) {
        p.cursor = x.seq;
        break;
      }
    }
    return p;
  };
  auto asPlain = [](const auto& ids, uint64_t cursor) {
    PlainPage p;
    p.cursor = cursor;
    for (const auto& x : ids) {
      if constexpr (requires { x.ID; }) {
        p.ids.push_back(x.ID);
      } else {
        p.ids.push_back(x->id);
      }
    }
    return p;
  };
  std::vector<std::string> hosts{"ghost"};
  auto enrolled = store_->Agents();
  ASSERT_TRUE(enrolled);
  for (const auto& a : *enrolled) hosts.push_back(a.Hostname);

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // New bans, some of them tests or short.
    for (int i = 0; i < 12; ++i) {
      std::string o = pick(origins);
      store::Sanction b = Ban(++own[o], "198.51." + std::to_string(round) + "." + std::to_string(i), pick(rules),
                              rng() % 4 == 0 ? 15 : 3600);
      b.Enforced = rng() % 5 != 0;
      Record(o, {b});
      made.emplace_back(o, b);
    }
    // Receivers report their copies back as their own.
    auto f = srv_->Fleet();
    for (const auto& h : {"web1", "web2", "both", "mail1"}) {
      auto e = srv_->sharedFor(f, h, now_);
      ASSERT_TRUE(e);
      auto page = srv_->fleetFeed(h, 0, (*e)->origins(), now_, 0);
      ASSERT_TRUE(page);
      std::vector<store::Sanction> copies;
      for (const auto& wire : page->Sanctions) {
        pb::Sanction parsed;
        ASSERT_TRUE(parsed.ParseFromString(wire->bytes));
        const pb::Sanction* w = &parsed;
        store::Sanction c = Ban(++own[h], w->value(), "fleet:" + w->origin_agent() + "/" + w->rule());
        c.Start = timeutil::Time::Unix(w->start_unix());
        copies.push_back(c);
      }
      if (!copies.empty()) Record(h, copies);
    }
    // Lifts at the origin, by the console and by the origin's own report.
    for (int i = 0; i < 3 && !made.empty(); ++i) {
      auto& [o, b] = made[rng() % made.size()];
      if (rng() % 2) {
        ASSERT_TRUE(store_->AddLift(o, b.Value, "alice", "test", false, now_));
      } else {
        store::Sanction l = b;
        l.State = "lifted";
        l.End = now_;
        Record(o, {l});
      }
    }
    // Fleet repair queues some again: copies, lifted, expiring and twice
    // queued ones among them.
    {
      const int64_t top = Count("SELECT max(id) FROM sanctions");
      std::vector<uint64_t> again;
      for (int i = 0; i < 8; ++i) again.push_back(1 + rng() % static_cast<uint64_t>(top));
      again.push_back(again.front());
      ASSERT_TRUE(store_->QueueResend(again, now_));
    }
    now_ = now_.Add(20 * timeutil::kSecond);  // the short ones expire

    const uint64_t head = static_cast<uint64_t>(Count("SELECT max(id) FROM sanctions"));
    ASSERT_EQ(srv_->feedTail().Head(), head);
    f = srv_->Fleet();
    auto live = Live();
    for (const auto& h : hosts) {
      const store::SharingMap want = ReferenceSharing(f, live, h);
      auto e = srv_->sharedFor(f, h, now_);
      ASSERT_TRUE(e);
      for (uint64_t cursor : {uint64_t{0}, head / 3, head / 2, head - 1, head, head + 4}) {
        for (int limit : {0, 2}) {
          SCOPED_TRACE(h + " from " + std::to_string(cursor) + " limit " + std::to_string(limit));
          PlainPage expect = plain(h, cursor, want, limit);
          auto stored = store_->FleetSince(h, cursor, (*e)->origins(), now_, limit);
          ASSERT_TRUE(stored) << stored.error().message();
          EXPECT_EQ(asPlain(stored->Sanctions, stored->Cursor), expect);
          auto held = srv_->feedTail().Since(h, cursor, (*e)->origins(), now_, limit);
          ASSERT_TRUE(held);  // the tail holds every commit of this process
          EXPECT_EQ(asPlain(held->Sanctions, held->Cursor), expect);
          EXPECT_EQ(held->Done, stored->Done);
          // Both forms convert to the same wire sanctions.
          for (size_t i = 0; i < held->Sanctions.size() && i < stored->Sanctions.size(); ++i) {
            pb::Sanction w;
            toProto(stored->Sanctions[i], &w);
            EXPECT_EQ(w.SerializeAsString(), held->Sanctions[i]->bytes);
          }
        }
      }
      const uint64_t queued = static_cast<uint64_t>(Count("SELECT coalesce(max(seq), 0) FROM fleet_resend"));
      for (uint64_t cursor : {uint64_t{0}, queued / 2, queued - 1, queued}) {
        for (int limit : {0, 3}) {
          SCOPED_TRACE(h + " resends from " + std::to_string(cursor) + " limit " + std::to_string(limit));
          auto resent = store_->ResendsSince(h, cursor, (*e)->origins(), now_, limit);
          ASSERT_TRUE(resent) << resent.error().message();
          EXPECT_EQ(asPlain(resent->Sanctions, resent->Cursor), plainResends(h, cursor, want, limit));
        }
      }
    }
    if (round == 3) {
      EnrolHost("late");
      Record("late", {Ban(1, "203.0.113.1"), Ban(2, "203.0.113.2", "smtp")});
      ASSERT_TRUE(store_->Revoke("web2", "test", now_));
      now_ = now_.Add(30 * timeutil::kSecond);
    }

    // The backlog of every machine that takes fleet sanctions, synced to
    // the heads so that the regular feed and the resends add nothing: it
    // replays exactly what the sharing adds to the record, and ends with the
    // sharing on record as worked out for the machine alone.
    live = Live();
    const uint64_t top = static_cast<uint64_t>(Count("SELECT max(id) FROM sanctions"));
    const uint64_t resend_top = static_cast<uint64_t>(Count("SELECT coalesce(max(seq), 0) FROM fleet_resend"));
    for (const auto& h : live) {
      if (!Server::declarationIn(f, h)->Fleet.Enforces()) continue;
      SCOPED_TRACE("backlog of " + h);
      ASSERT_TRUE(store_->SetResendCursor(h, resend_top));
      const store::SharingMap want = ReferenceSharing(f, live, h);
      auto before = store_->SharedMap(h);
      ASSERT_TRUE(before);
      store::SharingMap added;
      for (const auto& [o, rs] : want) {
        for (const auto& [r, on] : rs) {
          if (!before->Map || !before->Map->contains(o) || !before->Map->at(o).contains(r)) added[o][r] = true;
        }
      }
      PlainPage expect = plain(h, 0, added, 100000);
      std::vector<uint64_t> got;
      for (int i = 0; i < 20; ++i) {
        pb::SyncRequest req = Request(h, false);
        req.set_fleet_cursor(top);
        pb::SyncResponse r = Sync(h, req);
        for (const auto& w : r.fleet()) got.push_back(w.id());
        auto st = store_->SharedSync(h);
        ASSERT_TRUE(st);
        if (st->Backlog == 0) break;
      }
      std::sort(got.begin(), got.end());
      got.erase(std::unique(got.begin(), got.end()), got.end());
      EXPECT_EQ(got, expect.ids);
      auto rec = store_->SharedMap(h);
      ASSERT_TRUE(rec && rec->Map);
      EXPECT_EQ(*rec->Map, want);
      EXPECT_EQ(rec->Target, "");
    }
  }
  // Machines on one pack set name one stored map: one per pack set and
  // version still named (the revoked machine keeps its last).
  EXPECT_LE(Count("SELECT count(*) FROM shared_maps"), 5);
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
