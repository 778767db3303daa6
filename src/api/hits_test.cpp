#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "api/views_testing.h"
#include "store/store_testing.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using timeutil::Time;

class HitsTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto& st = OpenStore();
    auto v = version::Parse("0.1.0");
    link_ = transport::Server::New(st, testing::MakeFleet({{"web1", "enforce"}, {"web2", "detect-only"}}), *v, *v,
                                   log::Logger());
    link_->setNow([this] { return now_; });
    s_.store = &st;
    s_.agents = link_.get();
    s_.now = [this] { return now_; };
    geo_ = testing::MakeGeo(dir_);
    s_.geo = geo_.get();
    auto join = st.CreateJoinToken(now_, now_.Add(1h), 10, "t");
    ASSERT_TRUE(join);
    for (const char* host : {"web1", "web2"}) {
      auto c = st.Enrol(host, join->token, now_, "203.0.113.1", "0.1.0", "");
      ASSERT_TRUE(c) << c.error().message();
      creds_[host] = *c;
    }
    admin_ = *st.CreateAPIToken("adm", "admin", "", "t", now_, Time());
    ASSERT_TRUE(st.CreateOwner("acme", "", std::map<std::string, std::string>{{"activity", "read"}}, "t", now_));
    ASSERT_TRUE(st.AddOwnerResource("acme", "machine", "web1", "t", now_));
    owner_ = *st.CreateAPIToken("acme-token", "owner", "acme", "t", now_, Time());
    ASSERT_TRUE(st.CreateOwner("empty", "", std::map<std::string, std::string>{{"activity", "read"}}, "t", now_));
    empty_ = *st.CreateAPIToken("empty-token", "owner", "empty", "t", now_, Time());
    h_ = s_.Handler();
  }
  void TearDown() override {
    link_.reset();
    TempDirTest::TearDown();
  }

  store::HitRecord rec(std::string value, std::string rule, int count, timeutil::Duration first,
                       timeutil::Duration last, std::string target = "", std::string exempt = "") {
    store::HitRecord h;
    h.Value = std::move(value);
    h.Rule = std::move(rule);
    h.Threshold = "5/10m";
    h.Count = count;
    h.Need = 5;
    h.First = now_.Add(-first);
    h.Last = now_.Add(-last);
    h.Target = std::move(target);
    h.Exempt = std::move(exempt);
    return h;
  }

  // Stored: on web1 a closed and then an open episode of 192.0.2.5 ssh, an
  // exempt one of 192.0.2.6; on web2 an open one of 198.51.100.7. Live: web1
  // counts 192.0.2.5 again, 192.0.2.9 on web (user root, target blog) and
  // an exempt 192.0.2.6; web2 counts 198.51.100.8.
  void Fixture() {
    auto closed = rec("192.0.2.5", "ssh", 5, 3h, 2h);
    closed.Reason = "banned";
    ASSERT_TRUE(store_->RecordHits("web1", {}, {closed}, now_.Add(-2h)));
    ASSERT_TRUE(store_->RecordHits("web1",
                                   {rec("192.0.2.5", "ssh", 3, 20min, 10min, "shop"),
                                    rec("192.0.2.6", "web", 1, 20min, 15min, "", "office")},
                                   {}, now_));
    ASSERT_TRUE(store_->RecordHits("web2", {rec("198.51.100.7", "ssh", 2, 30min, 12min)}, {}, now_));
    const int64_t t = now_.Unix();
    testing::SyncWatched(*link_, "web1", creds_["web1"],
                         {{"ssh", "192.0.2.5", 4, 5, t - 1200, t - 60, {}},
                          {"web", "192.0.2.9", 2, 5, t - 600, t - 120, {{"GET /x", {{"user", "root"}, {"target", "blog"}}}}},
                          {"ssh", "192.0.2.6", 1, 5, t - 600, t - 180, {}, "office"}});
    testing::SyncWatched(*link_, "web2", creds_["web2"], {{"ssh", "198.51.100.8", 1, 5, t - 60, t - 30, {}}});
  }

  http::ResponseWriter get(const std::string& target, const std::string& token = "") {
    auto r = http::NewRequest("GET", target);
    EXPECT_TRUE(r) << target;
    http::ResponseWriter w;
    r->remote_addr = "127.0.0.1:4000";
    r->header.Set("Authorization", "Bearer " + (token.empty() ? admin_ : token));
    h_(w, *r);
    return w;
  }
  json getJSON(const std::string& target, const std::string& token = "") {
    auto w = get(target, token);
    EXPECT_EQ(w.status(), 200) << target << ": " << w.body();
    return json::parse(w.body(), nullptr, false);
  }
  // Each row as "agent value rule count", with " gone" for a departed one.
  static std::vector<std::string> rows(const json& j) {
    std::vector<std::string> out;
    for (const auto& r : j["watched"]) {
      out.push_back(r["agent"].get<std::string>() + " " + r["value"].get<std::string>() + " " +
                    r["rule"].get<std::string>() + " " + std::to_string(r["count"].get<int64_t>()) +
                    (r.contains("gone_at") ? " gone" : ""));
    }
    return out;
  }

  Time now_ = Time::Unix(1'800'000'000).UTC();
  std::unique_ptr<transport::Server> link_;
  std::unique_ptr<agent::geoip::Resolver> geo_;
  std::map<std::string, std::string> creds_;
  std::string admin_, owner_, empty_;
  Server s_;
  http::Handler h_;
};

TEST_F(HitsTest, NothingToShow) {
  EXPECT_EQ(get("/v1/hits").body(),
            "{\n  \"total\": 0,\n  \"counting\": 0,\n  \"ended\": 0,\n  \"exempt\": 0,\n  \"watched\": []\n}\n");
  Fixture();
  auto j = getJSON("/v1/hits", empty_);
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["counting"], 0);
  EXPECT_EQ(j["watched"], json::array());
  auto w = get("/v1/hits?agent=web1", empty_);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"no such server in your scope\"}\n");
}

TEST_F(HitsTest, StoredAndLiveMergeAsTheQuerySays) {
  Fixture();
  const std::string until = now_.Add(-15min).Format(timeutil::kRFC3339);
  struct Case {
    std::string query;
    std::vector<std::string> want;
    int64_t total;
  };
  const std::vector<Case> cases = {
      // A live entry merged into its open episode: one row, the live count.
      {"", {"web2 198.51.100.8 ssh 1", "web1 192.0.2.5 ssh 4", "web1 192.0.2.9 web 2", "web2 198.51.100.7 ssh 2"}, 4},
      // With the closed episode listed too, the entry merges into the last
      // row of its key, the older closed one, which loses its gone_at.
      {"gone=1",
       {"web2 198.51.100.8 ssh 1", "web1 192.0.2.5 ssh 4", "web1 192.0.2.9 web 2", "web1 192.0.2.5 ssh 3",
        "web2 198.51.100.7 ssh 2"},
       5},
      // A valid until: only stored rows, in store order, open and closed.
      {"until=" + until, {"web1 192.0.2.5 ssh 3", "web2 198.51.100.7 ssh 2", "web1 192.0.2.5 ssh 5 gone"}, 3},
      // An invalid one bounds nothing, but still lists both kinds.
      {"until=yesterday",
       {"web2 198.51.100.8 ssh 1", "web1 192.0.2.5 ssh 4", "web1 192.0.2.9 web 2", "web1 192.0.2.5 ssh 3",
        "web2 198.51.100.7 ssh 2"},
       5},
      // value without exempt: the stored exempt episode, not the live one.
      {"value=192.0.2.6", {"web1 192.0.2.6 web 1"}, 1},
      {"value=192.0.2.6&exempt=only", {"web1 192.0.2.6 ssh 1", "web1 192.0.2.6 web 1"}, 2},
      // rule narrows the stored side only; rules both.
      {"rule=web", {"web2 198.51.100.8 ssh 1", "web1 192.0.2.5 ssh 4", "web1 192.0.2.9 web 2"}, 3},
      {"rules=ssh", {"web2 198.51.100.8 ssh 1", "web1 192.0.2.5 ssh 4", "web2 198.51.100.7 ssh 2"}, 3},
      // field user: the live side only; field target: both.
      {"field=user:root", {"web1 192.0.2.9 web 2", "web1 192.0.2.5 ssh 3", "web2 198.51.100.7 ssh 2"}, 3},
      {"field=target:shop", {"web1 192.0.2.5 ssh 3"}, 1},
      {"q=198.51", {"web2 198.51.100.8 ssh 1", "web2 198.51.100.7 ssh 2"}, 2},
      {"agent=web2", {"web2 198.51.100.8 ssh 1", "web2 198.51.100.7 ssh 2"}, 2},
      // limit=1: one stored episode, then the merge cut to one row.
      {"limit=1", {"web2 198.51.100.8 ssh 1"}, 3},
      {"limit=abc", {"web2 198.51.100.8 ssh 1", "web1 192.0.2.5 ssh 4", "web1 192.0.2.9 web 2", "web2 198.51.100.7 ssh 2"}, 4},
  };
  for (const auto& c : cases) {
    auto j = getJSON("/v1/hits?" + c.query);
    EXPECT_EQ(rows(j), c.want) << c.query;
    EXPECT_EQ(j["total"], c.total) << c.query;
  }
  auto j = getJSON("/v1/hits");
  EXPECT_EQ(j["counting"], 2);
  EXPECT_EQ(j["ended"], 0);
  EXPECT_EQ(j["exempt"], 0);
  // The merged row: the live last hit and no departure; its stored target.
  const auto& merged = j["watched"][1];
  EXPECT_EQ(merged["last"], now_.Add(-1min).Format(timeutil::kRFC3339));
  EXPECT_EQ(merged["targets"], json::array({"shop"}));
  EXPECT_EQ(merged["country"], "DE");
  EXPECT_EQ(merged["city"], "Berlin, Land Berlin");
  EXPECT_EQ(merged["as_name"], "Orange");
  // Live rows take their targets from their lines, their test flag from the
  // machine's state, their origin from the databases.
  EXPECT_EQ(j["watched"][2]["targets"], json::array({"blog"}));
  EXPECT_EQ(j["watched"][0]["test"], true);
  EXPECT_EQ(j["watched"][0]["city"], "Paris");
  // until clamps last and seen, not gone_at.
  j = getJSON("/v1/hits?until=" + until);
  EXPECT_EQ(j["watched"][0]["last"], until);
  EXPECT_EQ(j["watched"][1]["seen"], until);
  EXPECT_EQ(j["watched"][2]["gone_at"], now_.Add(-2h).Format(timeutil::kRFC3339));
  EXPECT_EQ(j["watched"][2]["gone_reason"], "banned");
}

TEST_F(HitsTest, BannedOnForAdminsAndTheDeltaForm) {
  Fixture();
  store::Sanction x;
  x.Agent = "web2";
  x.AgentID = 1;
  x.Value = "192.0.2.5";
  x.Rule = "ssh";
  x.Start = now_.Add(-1min);
  x.End = now_.Add(1h);
  x.Enforced = true;
  x.State = "active";
  ASSERT_TRUE(store_->Record("web2", {x}, now_));
  auto j = getJSON("/v1/hits");
  EXPECT_EQ(j["watched"][1]["banned_on"], json::array({"web2"}));
  EXPECT_FALSE(j["watched"][0].contains("banned_on"));
  j = getJSON("/v1/hits", owner_);
  EXPECT_EQ(rows(j), (std::vector<std::string>{"web1 192.0.2.5 ssh 4", "web1 192.0.2.9 web 2"}));
  EXPECT_FALSE(j["watched"][0].contains("banned_on"));
  EXPECT_EQ(get("/v1/hits?agent=web2", owner_).status(), 404);

  j = getJSON("/v1/hits?delta=1");
  EXPECT_EQ(j["total"], 4);
  EXPECT_EQ(j["watched"].size(), 4u);
  EXPECT_TRUE(j.contains("delta_token"));
  EXPECT_FALSE(j.contains("counting"));
  EXPECT_FALSE(j.contains("ended"));
  EXPECT_FALSE(j.contains("exempt"));
}

TEST_F(HitsTest, EvidenceOnlyWithLogs) {
  Fixture();
  auto j = getJSON("/v1/hits?evidence=1");
  EXPECT_EQ(j["watched"][2]["evidence"][0]["raw"], "GET /x");
  // The tenant reads activity, not logs.
  j = getJSON("/v1/hits?evidence=1", owner_);
  for (const auto& r : j["watched"]) EXPECT_FALSE(r.contains("evidence")) << r.dump();
}

// Live lists of 10,000 entries a machine would otherwise all go out in one
// answer, however the limit was written.
TEST_F(HitsTest, TheMergeIsCutAt5000) {
  std::vector<testing::WatchSpec> many;
  const int64_t t = now_.Unix();
  for (int i = 0; i < 5001; ++i) {
    many.push_back({"ssh", "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                               std::to_string(i % 256),
                    1, 5, t - 600, t - i % 500, {}});
  }
  testing::SyncWatched(*link_, "web1", creds_["web1"], many);
  for (std::string limit : {"", "0", "10000"}) {
    auto j = getJSON("/v1/hits?limit=" + limit);
    EXPECT_EQ(j["watched"].size(), 5000u) << limit;
    EXPECT_EQ(j["total"], 5001) << limit;
  }
  EXPECT_EQ(getJSON("/v1/hits?limit=20")["watched"].size(), 20u);
}

}  // namespace
}  // namespace mw::api
