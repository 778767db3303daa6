// Two tenants, a machine each, data on both. Every route a tenant can reach
// whose handler this build has is called with tenant A's token: no answer may
// show B's machine, addresses or name, and a request naming B's machine is
// refused (403 or 404). A route that gains a handler fails here until the
// sample table below holds a request for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>

#include "api/routes.h"
#include "api/server.h"
#include "api/views_testing.h"
#include "http/download.h"
#include "config/fleet.h"
#include "store/list_filter.h"
#include "store/people.h"
#include "store/records.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace mw::api {
namespace {

using timeutil::Time;
const Time kNow = Time::Unix(1'800'000'000);

// One request to a route. In target and body, {mine} and {theirs} stand for
// A's and B's machines, {myAddr} and {theirAddr} for an address each of them
// banned, {myID} and {theirID} for the ids of those bans. A request naming
// {theirs} or {theirID} must be refused.
struct Sample {
  std::string_view pattern;  // the route's row, as the table writes it
  std::string_view target;
  std::string_view body = "";
  // The answer may name B's address as its "value": it echoes the request.
  bool echoes = false;
};

// A request for every route a tenant reaches whose handler is built. Rows
// whose path takes a machine need one request naming {theirs} as well.
const std::vector<Sample> kSamples = {
    {"GET /v1/version", "/v1/version"},
    {"GET /v1/me", "/v1/me"},
    {"GET /v1/me/prefs", "/v1/me/prefs"},
    {"PUT /v1/me/prefs", "/v1/me/prefs", R"({"theme":"dark"})"},
    {"PATCH /v1/me", "/v1/me", "{}"},
    {"POST /v1/ui/slow", "/v1/ui/slow", R"({"page":"#sanctions","what":"/v1/sanctions","ms":2600,"timing":{"total":2600}})"},
    {"GET /v1/reputation/{value}", "/v1/reputation/{myAddr}?cached=1"},
    {"GET /v1/reputation/{value}", "/v1/reputation/{theirAddr}?cached=1", "", true},
    {"POST /v1/bans", "/v1/bans", R"({"value":"203.0.113.9","agent":"{mine}"})"},
    {"POST /v1/bans", "/v1/bans", R"({"value":"203.0.113.9","agent":"{theirs}"})"},
    {"POST /v1/bans", "/v1/bans", R"({"value":"203.0.113.9"})"},
    {"POST /v1/lifts", "/v1/lifts", R"({"value":"{myAddr}","agent":"{mine}"})"},
    {"POST /v1/lifts", "/v1/lifts", R"({"value":"{theirAddr}","agent":"{theirs}"})"},
    {"POST /v1/rules/{rule}/lift", "/v1/rules/ssh/lift", "{}"},
    {"GET /v1/covering", "/v1/covering?value={myAddr}"},
    {"GET /v1/exemptions", "/v1/exemptions"},
    {"POST /v1/exemptions", "/v1/exemptions", R"({"ip":"nonsense","agent":"{mine}"})"},
    {"POST /v1/exemptions", "/v1/exemptions", R"({"ip":"203.0.113.9","agent":"{theirs}"})"},
    {"POST /v1/exemptions", "/v1/exemptions", R"({"ip":"203.0.113.9"})"},
    {"DELETE /v1/exemptions", "/v1/exemptions", R"({"value":" ","agent":"{mine}"})"},
    {"DELETE /v1/exemptions", "/v1/exemptions", R"({"value":"203.0.113.9","agent":"{theirs}"})"},
    {"GET /v1/reputation/own", "/v1/reputation/own"},
    {"PATCH /v1/reputation/own", "/v1/reputation/own", R"({"check":true})"},
    {"POST /v1/reputation/own/check", "/v1/reputation/own/check"},
    {"POST /v1/agents/{host}/reputation/check", "/v1/agents/{mine}/reputation/check"},
    {"POST /v1/agents/{host}/reputation/check", "/v1/agents/{theirs}/reputation/check"},
    {"GET /v1/agents", "/v1/agents"},
    {"GET /v1/agents/{host}", "/v1/agents/{mine}"},
    {"GET /v1/agents/{host}", "/v1/agents/{theirs}"},
    {"GET /v1/agents/{host}/rules", "/v1/agents/{mine}/rules"},
    {"GET /v1/agents/{host}/rules", "/v1/agents/{theirs}/rules"},
    {"GET /v1/agents/{host}/declaration", "/v1/agents/{mine}/declaration"},
    {"GET /v1/agents/{host}/declaration", "/v1/agents/{theirs}/declaration"},
    {"PATCH /v1/agents/{host}/declaration", "/v1/agents/{mine}/declaration", R"({"rules":{"ssh":{"state":"test"}}})"},
    {"PATCH /v1/agents/{host}/declaration", "/v1/agents/{theirs}/declaration", R"({"rules":{"ssh":{"state":"test"}}})"},
    {"GET /v1/sanctions", "/v1/sanctions?evidence=1"},
    {"GET /v1/sanctions", "/v1/sanctions?delta=1&q={theirAddr}"},
    {"GET /v1/sanctions", "/v1/sanctions?agent={theirs}"},
    {"GET /v1/sanctions/facets", "/v1/sanctions/facets?hits=1&facet=agent&facet=city"},
    {"GET /v1/sanctions/facets", "/v1/sanctions/facets?hits=1&since=2020-01-01T00:00:00Z&facet=target"},
    {"GET /v1/sanctions/facets", "/v1/sanctions/facets?agent={theirs}"},
    {"GET /v1/sanctions/export", "/v1/sanctions/export?format=csv&fields=time,server,rule,target,origin"},
    {"GET /v1/sanctions/export", "/v1/sanctions/export?format=json&fields=server,origin,target"},
    {"GET /v1/sanctions/export", "/v1/sanctions/export?agent={theirs}"},
    {"GET /v1/sanctions/summary", "/v1/sanctions/summary?sample=5"},
    {"GET /v1/sanctions/summary", "/v1/sanctions/summary?format=csv"},
    {"GET /v1/sanctions/summary", "/v1/sanctions/summary?format=txt&agent={theirs}"},
    {"GET /v1/networks/{asn}/report", "/v1/networks/AS64500/report?format=json&fields=server,origin,target&since=all"},
    {"GET /v1/networks/{asn}/report", "/v1/networks/64500/report?format=txt&since=all"},
    {"GET /v1/sanctions/series", "/v1/sanctions/series?window=1h"},
    {"GET /v1/sanctions/series", "/v1/sanctions/series?agent={theirs}"},
    {"GET /v1/watched", "/v1/watched?gone=1&exempt=1"},
    {"GET /v1/watched", "/v1/watched?delta=1&q={theirAddr}"},
    {"GET /v1/watched", "/v1/watched?agent={theirs}"},
    {"GET /v1/rdns/{value}", "/v1/rdns/{myAddr}"},
    {"GET /v1/hits", "/v1/hits?gone=1&exempt=1&evidence=1"},
    {"GET /v1/hits", "/v1/hits?delta=1&q={theirAddr}"},
    {"GET /v1/hits", "/v1/hits?agent={theirs}"},
    {"GET /v1/sanctions/{id}", "/v1/sanctions/{myID}"},
    {"GET /v1/sanctions/{id}", "/v1/sanctions/{theirID}"},
    {"GET /v1/offenders/{value...}", "/v1/offenders/{myAddr}"},
    {"GET /v1/offenders/{value...}", "/v1/offenders/{theirAddr}", "", true},
    {"GET /v1/offenders/{value...}", "/v1/offenders/198.51.100.0/24"},
    {"GET /v1/networks/{asn}", "/v1/networks/AS64500"},
    {"GET /v1/geoip", "/v1/geoip"},
    {"GET /v1/lists", "/v1/lists"},
    {"GET /v1/lists/catalogue", "/v1/lists/catalogue"},
    {"GET /v1/lists/{name}", "/v1/lists/shared"},
    {"POST /v1/lists/own", "/v1/lists/own?preview=1", R"({"preset":"shared","on":true})"},
    {"POST /v1/lists/own", "/v1/lists/own", R"({"preset":"shared","on":false})"},
    {"POST /v1/lists/own", "/v1/lists/own", R"({"preset":"shared","on":true,"servers":["{theirs}"]})"},
    {"GET /v1/sources", "/v1/sources"},
    {"POST /v1/sources/own", "/v1/sources/own", R"({"name":"googlebot","on":false})"},
    {"POST /v1/sources/own", "/v1/sources/own", R"({"name":"googlebot","on":true,"servers":["{theirs}"]})"},
};

// What B owns and A must never see.
struct Tenant {
  std::string name, machine, token, addr;
  uint64_t id = 0;  // the ban of addr
};

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool ownerReachable(const Route& rt) {
  return rt.wrap == Wrap::kScoped || rt.wrap == Wrap::kOwned || rt.wrap == Wrap::kAnyRole;
}

class TenantTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto& st = OpenStore();
    s_.store = &st;
    s_.now = [] { return kNow; };
    auto fleet = testing::MakeFleet({{"host-a", "enforce"}, {"host-b", "detect-only"}});
    // A list and a source on both tenants' machines.
    auto shared = std::make_shared<config::List>();
    shared->Name = "shared";
    shared->Preset = "shared";
    shared->File = dir_ + "/conf/lists/shared.yaml";
    shared->Prefixes = {"192.0.2.0/24"};
    shared->Block.Agents = {"host-a", "host-b"};
    shared->Allow.Agents = {"host-b"};
    shared->Allow.Except = {"host-a", "host-b"};
    fleet->Lists.push_back(shared);
    fleet->Controller.Sources = {"googlebot"};
    fleet->Controller.SourcesOn["googlebot"].Agents = {"host-a", "host-b"};
    auto v = version::Parse("0.1.0");
    link_ = transport::Server::New(st, fleet, *v, *v, log::Logger());
    link_->setNow([] { return kNow; });
    geo_ = testing::MakeGeo(dir_);
    s_.geo = geo_.get();
    a_ = {"tenant-a", "host-a", "", "192.0.2.10"};
    b_ = {"tenant-b", "host-b", "", "198.51.100.20"};
    // Every permission at its top level: only the machine list parts them.
    std::map<std::string, std::string> all;
    for (const auto& area : store::PermAreas()) all[area] = store::PermLevelsOf(area).back();
    auto join = st.CreateJoinToken(kNow, kNow.Add(std::chrono::hours(1)), 2, "t");
    ASSERT_TRUE(join) << join.error().message();
    for (Tenant* t : {&a_, &b_}) {
      auto enrolled = st.Enrol(t->machine, join->token, kNow, "203.0.113.1", "0.4.1", "0.3.0");
      ASSERT_TRUE(enrolled) << enrolled.error().message();
      ASSERT_TRUE(st.CreateOwner(t->name, "", all, "t", kNow));
      ASSERT_TRUE(st.AddOwnerResource(t->name, "machine", t->machine, "t", kNow));
      auto token = st.CreateAPIToken("token-" + t->machine, "owner", t->name, "t", kNow, Time());
      ASSERT_TRUE(token) << token.error().message();
      t->token = *token;
      store::Sanction x;
      x.Agent = t->machine;
      x.AgentID = 1;
      x.Value = t->addr + "/32";
      x.Rule = "ssh";
      x.Start = kNow.Add(-std::chrono::minutes(10));
      x.End = kNow.Add(std::chrono::hours(1));
      x.Enforced = true;
      x.Hits = 5;
      x.State = "active";
      x.ASN = 64500;  // one network for both: its report must still part them
      auto rec = st.Record(t->machine, {x}, kNow);
      ASSERT_TRUE(rec) << rec.error().message();
      ASSERT_TRUE(st.db().QueryRow("SELECT id FROM sanctions WHERE agent = ?", {t->machine}, t->id));
      store::HitRecord h;
      h.Value = t->addr;
      h.Rule = "ssh";
      h.First = kNow.Add(-std::chrono::minutes(5));
      h.Last = kNow.Add(-std::chrono::minutes(1));
      h.Count = 3;
      h.Need = 5;
      ASSERT_TRUE(st.RecordHits(t->machine, {h}, {}, kNow));
      testing::SyncWatched(*link_, t->machine, *enrolled,
                           {{"ssh", t->addr, 2, 5, kNow.Unix() - 60, kNow.Unix() - 5,
                             {{"from " + t->addr, {{"target", t->machine + ".example"}}}}},
                            {"web", t->addr, 1, 5, kNow.Unix() - 60, kNow.Unix() - 5, {}, "office"}});
      // The web entry leaves the list: departures stay with their machine too.
      testing::SyncWatched(*link_, t->machine, *enrolled,
                           {{"ssh", t->addr, 3, 5, kNow.Unix() - 60, kNow.Unix() - 1,
                             {{"from " + t->addr, {{"target", t->machine + ".example"}}}}}});
    }
    auto root = st.CreateAPIToken("root", "admin", "", "t", kNow, Time());
    ASSERT_TRUE(root) << root.error().message();
    root_ = *root;
    s_.agents = link_.get();
    // Reverse lookups fail at once on a closed port.
    s_.rdnsServer = "127.0.0.1:9";
    // Declaration edits land in a tree of their own; the reload keeps the
    // fixture's snapshot.
    s_.configDir = dir_ + "/conf";
    std::filesystem::create_directories(s_.configDir);
    std::ofstream(s_.configDir + "/controller.yaml") << "agent_state: on\n";
    s_.reload = [] { return Status{}; };
  }

  void TearDown() override {
    link_.reset();  // before the store it reads
    TempDirTest::TearDown();
  }

  std::string expand(std::string_view text) const {
    std::string s(text);
    s = replaceAll(s, "{theirAddr}", b_.addr);
    s = replaceAll(s, "{myAddr}", a_.addr);
    s = replaceAll(s, "{theirID}", std::to_string(b_.id));
    s = replaceAll(s, "{myID}", std::to_string(a_.id));
    s = replaceAll(s, "{theirs}", b_.machine);
    return replaceAll(s, "{mine}", a_.machine);
  }

  http::ResponseWriter call(const http::Handler& mux, const std::string& method,
                            const std::string& target, const std::string& body,
                            const std::string& token) {
    auto r = http::NewRequest(method, target);
    EXPECT_TRUE(r.has_value()) << target;
    http::ResponseWriter w;
    if (!r) return w;
    r->remote_addr = "192.0.2.200:4000";
    r->header.Set("Authorization", "Bearer " + token);
    if (!body.empty()) {
      r->header.Set("Content-Type", "application/json");
      r->body = body;
    }
    mux(w, *r);
    w.RunDeferred();
    if (w.streaming()) {
      w.mutable_body() = http::RunStream(w);
      s_.downloads.Wait();
    }
    return w;
  }

  // Walks every built row a tenant reaches with the samples; returns what is
  // wrong, one line each ("PATTERN: what").
  std::vector<std::string> walk(const HandlerSource& src,
                                const std::function<bool(const Route&)>& built,
                                std::span<const Sample> samples) {
    std::vector<std::string> found;
    auto mux = s_.buildMux(src);
    if (!mux) return {"routes: " + mux.error().message()};
    auto handler = mux->AsHandler();
    std::set<std::string_view> reachable;
    for (auto table : {routeTable(), ownerRoutes()}) {
      for (const auto& rt : table) {
        if (!ownerReachable(rt)) continue;
        reachable.insert(rt.pattern);
        if (!built(rt)) continue;
        std::string pattern(rt.pattern);
        auto sp = pattern.find(' ');
        std::string method = sp == std::string::npos ? "POST" : pattern.substr(0, sp);
        bool namesTheirs = false, any = false;
        for (const auto& smp : samples) {
          if (smp.pattern != rt.pattern) continue;
          any = true;
          bool theirs = smp.target.find("{theirs}") != std::string_view::npos ||
                        smp.target.find("{theirID}") != std::string_view::npos ||
                        smp.body.find("{theirs}") != std::string_view::npos;
          namesTheirs = namesTheirs || theirs;
          std::string target = expand(smp.target);
          auto w = call(handler, method, target, expand(smp.body), a_.token);
          std::string what = pattern + ": " + method + " " + target;
          std::string body = w.body();
          if (smp.echoes) body = replaceAll(body, "\"value\": \"" + b_.addr + "/32\"", "\"value\": \"\"");
          // A refusal may say back the machine the request named, and
          // nothing else of B's.
          body = replaceAll(body, b_.machine + " is not one of your servers", "");
          for (const auto& marker : {b_.machine, b_.addr, b_.name}) {
            if (body.find(marker) != std::string::npos) {
              found.push_back(what + " shows " + marker);
            }
          }
          int code = w.status();
          if (theirs && code != 403 && code != 404) {
            found.push_back(what + " answers " + std::to_string(code) + ", not 403 or 404");
          } else if (!theirs && (code == 401 || code >= 500)) {
            found.push_back(what + " answers " + std::to_string(code) + ": " + w.body());
          }
        }
        if (!any) found.push_back(pattern + ": no sample request");
        if (any && !namesTheirs && pattern.find("{host}") != std::string::npos) {
          found.push_back(pattern + ": no sample request naming the other tenant's machine");
        }
      }
    }
    for (const auto& smp : samples) {
      if (!reachable.contains(smp.pattern)) {
        found.push_back(std::string(smp.pattern) + ": sample for no route a tenant reaches");
      }
    }
    return found;
  }

  std::unique_ptr<transport::Server> link_;
  std::unique_ptr<agent::geoip::Resolver> geo_;
  Server s_;
  Tenant a_, b_;
  std::string root_;  // an admin token
};

TEST_F(TenantTest, NoTenantSeesAnother) {
  auto found = walk(s_.ownHandlers(), [this](const Route& rt) { return s_.built(rt); }, kSamples);
  for (const auto& f : found) ADD_FAILURE() << f;
}

// A tenant's lifts stay on its machines: after A lifts every ban of a rule
// and B's address by name, B's bans stand.
TEST_F(TenantTest, LiftsStayOnTheTenantsMachines) {
  auto mux = s_.buildMux(s_.ownHandlers());
  ASSERT_TRUE(mux);
  auto h = mux->AsHandler();
  EXPECT_EQ(call(h, "POST", "/v1/rules/ssh/lift", "{}", a_.token).status(), 200);
  EXPECT_EQ(call(h, "POST", "/v1/lifts", expand(R"({"value":"{theirAddr}","agent":"{mine}"})"), a_.token).status(),
            200);
  store::ListFilter f;
  f.State = "active";
  auto left = s_.store->ListSanctions(f, kNow);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].Agent, b_.machine);
}

// The walk itself finds a leak, an unchecked machine, a missing sample and a
// stale one, and passes a handler that keeps to its caller's scope.
TEST_F(TenantTest, WalkFindsFaults) {
  auto scopedList = [this](http::ResponseWriter& w, http::Request&, const principal& p) {
    store::ListFilter f;
    if (!p.scopeList(f)) return w.WriteHeader(404);
    auto list = s_.store->ListSanctions(f, kNow);
    if (!list) return w.WriteHeader(500);
    for (const auto& x : *list) w.Write(x.Agent + " " + x.Value + "\n");
  };
  std::map<std::string_view, Guarded> fakes = {
      {"GET /v1/sanctions", scopedList},
      {"GET /v1/agents",  // every machine, whoever asks
       [this](http::ResponseWriter& w, http::Request&, const principal&) {
         auto agents = s_.store->Agents();
         for (const auto& a : agents.value()) w.Write(a.Hostname + "\n");
       }},
      {"GET /v1/agents/{host}",  // any machine named
       [](http::ResponseWriter& w, http::Request&, const principal&) { w.Write("{}"); }},
      {"GET /v1/hits",  // built, but the table has no sample
       [](http::ResponseWriter& w, http::Request&, const principal&) { w.Write("{}"); }},
  };
  HandlerSource src = s_.ownHandlers();
  src.guarded = [&, own = src.guarded](const Route& rt) {
    auto it = fakes.find(rt.pattern);
    return it == fakes.end() ? own(rt) : it->second;
  };
  const std::vector<Sample> samples = {
      {"GET /v1/sanctions", "/v1/sanctions"},
      {"GET /v1/agents", "/v1/agents"},
      {"GET /v1/agents/{host}", "/v1/agents/{mine}"},
      {"GET /v1/agents/{host}", "/v1/agents/{theirs}"},
      {"GET /v1/accounts", "/v1/accounts"},
  };
  auto found = walk(src, [&](const Route& rt) { return fakes.contains(rt.pattern); }, samples);
  std::set<std::string> got(found.begin(), found.end());
  std::set<std::string> want = {
      "GET /v1/agents: GET /v1/agents shows host-b",
      "GET /v1/agents/{host}: GET /v1/agents/host-b answers 200, not 403 or 404",
      "GET /v1/hits: no sample request",
      "GET /v1/accounts: sample for no route a tenant reaches",
  };
  EXPECT_EQ(got, want);

  // The fixture holds B's data: the admin sees both tenants' bans.
  auto mux = s_.buildMux(src);
  ASSERT_TRUE(mux);
  auto w = call(mux->AsHandler(), "GET", "/v1/sanctions", "", root_);
  EXPECT_NE(w.body().find("host-b " + b_.addr), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("host-a " + a_.addr), std::string::npos) << w.body();
  // And a machine view that only misses its sample naming B is found.
  const std::vector<Sample> mineOnly = {{"GET /v1/agents/{host}", "/v1/agents/{mine}"}};
  found = walk(src, [](const Route& rt) { return rt.pattern == "GET /v1/agents/{host}"; }, mineOnly);
  EXPECT_EQ(found, std::vector<std::string>{
                       "GET /v1/agents/{host}: no sample request naming the other tenant's machine"});
}

}  // namespace
}  // namespace mw::api
