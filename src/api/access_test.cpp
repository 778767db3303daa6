/*
 * Sends requests through the server's access wrappers over a temporary store and checks the
 * status, the reply and the principal that reached the handler. The fixture makes one credential
 * for each situation, such as an admin, a tenant, an expired session or a token whose owner is
 * gone, and run() passes a single request through the wrapper named by kind. Time comes from
 * clock_, which a test moves to cross throttle windows and session lifetimes. The throttle, the
 * principal's methods and the cross-origin wrapper are tested on their own further down, without a
 * store.
 */
#include "api/access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "api/server.h"
#include "log/log.h"
#include "store/list_filter.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "vitals/vitals.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

const Time kNow = Time::Unix(1'800'000'000);

class AccessTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto& st = OpenStore();
    s_.store = &st;
    s_.build = "v1.2.3";
    s_.vitals = &counters_;
    // Reads clock_ at each call, so a test moves the server's time by setting it.
    s_.now = [this] { return clock_; };
    ASSERT_TRUE(st.CreateOwner("acme", "", std::map<std::string, std::string>{{"rules", "switch"}},
                               "t", kNow));
    ASSERT_TRUE(st.AddOwnerResource("acme", "machine", "web1", "t", kNow));
    ASSERT_TRUE(st.CreateOwner("gone", "", std::nullopt, "t", kNow));
    ASSERT_TRUE(st.CreateAccount("alice", "x", "admin", "", "t", kNow));
    ASSERT_TRUE(st.CreateAccount("bob", "x", "owner", "acme", "t", kNow));
    admin_ = *st.CreateAPIToken("adm", "operator", "", "t", kNow, Time());
    owner_ = *st.CreateAPIToken("own", "owner", "acme", "t", kNow, Time());
    other_ = *st.CreateAPIToken("view", "admin", "", "t", kNow, Time());
    orphan_ = *st.CreateAPIToken("orphan", "owner", "gone", "t", kNow, Time());
    // Gives the token a role that is neither admin nor owner, to see what each wrapper does with
    // one.
    ASSERT_TRUE(st.db().ExecScript("UPDATE api_tokens SET role = 'viewer' WHERE name = 'view'"));
    // Unbinding, deleting and binding again, in this order, leaves the token naming an owner that
    // is no longer there.
    ASSERT_TRUE(st.db().ExecScript("UPDATE api_tokens SET owner = '' WHERE name = 'orphan';"
                                   "DELETE FROM owners WHERE name = 'gone';"
                                   "UPDATE api_tokens SET owner = 'gone' WHERE name = 'orphan'"));
    // With clock_ at kNow + 1h, the first two sessions have 11 h left, above the 10 h 48 min where
    // resolve renews, so requests do not change them. The third ended two hours before clock_.
    session_ = *st.OpenSession("alice", "127.0.0.1", kNow, kNow.Add(12h));
    ownerSession_ = *st.OpenSession("bob", "127.0.0.1", kNow, kNow.Add(12h));
    expired_ = *st.OpenSession("alice", "127.0.0.1", kNow.Add(-13h), kNow.Add(-1h));
  }

  struct Seen {
    bool reached = false;
    // A copy, since the handler's principal does not outlive the request.
    principal p;
  };

  // Runs one request through the wrapper kind, recording what reached the
  // handler.
  http::ResponseWriter run(const std::string& kind, const std::string& method,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           Seen& seen, const std::string& remote = "192.0.2.9:5000") {
    Guarded probe = [&seen](http::ResponseWriter& w, http::Request&, const principal& p) {
      seen.reached = true;
      seen.p = p;
      w.Write("probe");
    };
    http::Handler h = kind == "auth"          ? s_.auth(probe)
                      : kind == "owned"       ? s_.owned(probe)
                      : kind == "anyRole"     ? s_.anyRole(probe)
                      : kind == "rules:read"  ? s_.scoped("rules", "read", probe)
                      : kind == "rules:write" ? s_.scoped("rules", "write", probe)
                                              : s_.resolve(probe);
    auto r = http::NewRequest(method, "/v1/x?a=1");
    EXPECT_TRUE(r.has_value());
    r->remote_addr = remote;
    for (const auto& [k, v] : headers) r->header.Add(k, v);
    http::ResponseWriter w;
    h(w, *r);
    return w;
  }

  vitals::Counters counters_;
  Server s_;
  Time clock_ = kNow.Add(1h);
  std::string admin_, owner_, other_, orphan_, session_, ownerSession_, expired_;
};

TEST_F(AccessTest, Credentials) {
  struct Case {
    std::string name, kind, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;        // 200 when the probe is reached
    std::string who;   // the principal's name
    bool account;      // its Account
    std::string text;  // part of a refusal's body
  };
  auto bearer = [](const std::string& t) { return std::pair<std::string, std::string>{"Authorization", "Bearer " + t}; };
  auto cookies = [](const std::string& c) { return std::pair<std::string, std::string>{"Cookie", c}; };
  std::pair<std::string, std::string> ui{"X-Moat-UI", "1"};
  // The first cases follow resolve's order: the bearer header, then the session cookie, then the
  // token cookie, where a refused credential is not replaced by the next one. The later cases
  // cover the role checks of each wrapper.
  std::vector<Case> cases = {
      {"none", "auth", "GET", {}, 401, "", false, "an API token is required (Authorization: Bearer …)"},
      {"empty bearer", "auth", "GET", {{"Authorization", "Bearer "}}, 401, "", false, "required"},
      {"lower-case scheme takes the cookie", "auth", "GET",
       {{"Authorization", "bearer " + admin_}, cookies("moat_session=" + session_)}, 200, "alice", true, ""},
      {"bearer beats cookies, no X-Moat-UI needed", "auth", "POST",
       {bearer(admin_), cookies("moat_session=" + session_)}, 200, "adm", false, ""},
      {"session GET", "auth", "GET", {cookies("moat_session=" + session_)}, 200, "alice", true, ""},
      {"session POST without X-Moat-UI", "auth", "POST", {cookies("moat_session=" + session_)}, 403, "", false,
       "console requests that change state carry X-Moat-UI"},
      {"session HEAD without X-Moat-UI", "auth", "HEAD", {cookies("moat_session=" + session_)}, 403, "", false, "X-Moat-UI"},
      {"session OPTIONS without X-Moat-UI", "auth", "OPTIONS", {cookies("moat_session=" + session_)}, 403, "", false, "X-Moat-UI"},
      {"session POST with X-Moat-UI", "auth", "POST", {cookies("moat_session=" + session_), ui}, 200, "alice", true, ""},
      {"token cookie beside an empty session", "auth", "GET",
       {cookies("moat_session=; moat_token=" + admin_)}, 200, "adm", false, ""},
      {"expired session, no fallback", "auth", "GET",
       {cookies("moat_session=" + expired_ + "; moat_token=" + admin_)}, 401, "", false,
       "token or session unknown, expired or revoked"},
      {"refused bearer, no fallback", "auth", "GET",
       {bearer("nope"), cookies("moat_session=" + session_)}, 401, "", false, "unknown"},
      {"operator passes auth", "auth", "GET", {bearer(admin_)}, 200, "adm", false, ""},
      {"owner refused by auth", "auth", "GET", {bearer(owner_)}, 403, "", false, "this credential's role cannot do that"},
      {"other role refused by owned", "owned", "GET", {bearer(other_)}, 403, "", false, "role cannot do that"},
      {"other role passes anyRole", "anyRole", "GET", {bearer(other_)}, 200, "view", false, ""},
      {"owner token passes owned", "owned", "GET", {bearer(owner_)}, 200, "own", false, ""},
      {"owner session passes owned", "owned", "GET", {cookies("moat_session=" + ownerSession_)}, 200, "bob", true, ""},
      {"switch covers read", "rules:read", "GET", {bearer(owner_)}, 200, "own", false, ""},
      {"switch does not cover write", "rules:write", "GET", {bearer(owner_)}, 403, "", false,
       "your permissions do not cover that (rules: write needed)"},
      {"admin passes scoped", "rules:write", "GET", {bearer(admin_)}, 200, "adm", false, ""},
      {"owner gone", "owned", "GET", {bearer(orphan_)}, 403, "", false, "owner \\\"gone\\\" no longer exists"},
      {"owner gone, anyRole", "anyRole", "GET", {bearer(orphan_)}, 403, "", false, "no longer exists"},
  };
  for (const auto& c : cases) {
    Seen seen;
    auto w = run(c.kind, c.method, c.headers, seen);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    // A refusal must not run the handler, and a request that reached it must answer 200.
    EXPECT_EQ(seen.reached, c.status == 200) << c.name;
    // resolve sets this header before any check, so refusals carry it too.
    EXPECT_EQ(w.header().Get("X-Moat-Build"), "v1.2.3") << c.name;
    // The challenge belongs to the answer for no credential at all, told from the other 401s by
    // its text.
    if (c.status == 401 && c.text.find("required") != std::string::npos) {
      EXPECT_EQ(w.header().Get("WWW-Authenticate"), "Bearer") << c.name;
    }
    if (seen.reached) {
      EXPECT_EQ(seen.p.Name, c.who) << c.name;
      EXPECT_EQ(seen.p.Account, c.account) << c.name;
      bool wantOwner = seen.p.Role == "owner";
      // The tenant is loaded for the owner role alone; admins pass scoped without one.
      EXPECT_EQ(seen.p.Owner.has_value(), wantOwner && c.kind != "auth") << c.name;
    } else {
      EXPECT_NE(w.body().find(c.text), std::string::npos) << c.name << ": " << w.body();
      EXPECT_EQ(w.header().Get("Content-Type"), "application/json") << c.name;
    }
  }
}

TEST_F(AccessTest, ThrottleHoldsBackRefusedTokensOnly) {
  Seen seen;
  // Brings the address exactly to the limit. The last of these still gets a 401, because the count
  // is looked at before the new refusal is added.
  for (int i = 0; i < Throttle::kLimit; ++i) {
    EXPECT_EQ(run("auth", "GET", {{"Authorization", "Bearer wrong"}}, seen).status(), 401);
  }
  auto w = run("auth", "GET", {{"Authorization", "Bearer still wrong"}}, seen);
  EXPECT_EQ(w.status(), 429);
  EXPECT_NE(w.body().find("wait a minute"), std::string::npos);
  EXPECT_EQ(s_.failures.count("192.0.2.9", clock_), Throttle::kLimit);  // a 429 is no refusal
  // Behind a proxy that hides its clients, everyone shares the address: a
  // valid token or session is never held back by the others' refusals.
  EXPECT_EQ(run("auth", "GET", {{"Authorization", "Bearer " + admin_}}, seen).status(), 200);
  EXPECT_EQ(run("auth", "GET", {{"Cookie", "moat_session=" + session_}}, seen).status(), 200);
  // Another IPv4 address is not held back.
  EXPECT_EQ(run("auth", "GET", {{"Authorization", "Bearer wrong"}}, seen, "192.0.2.10:1").status(), 401);
  // 61 s is past the 60 s window, so the old refusals no longer count and a wrong token gets the
  // 401 again.
  clock_ = clock_.Add(61s);
  EXPECT_EQ(run("auth", "GET", {{"Authorization", "Bearer wrong"}}, seen).status(), 401);
}

TEST_F(AccessTest, SessionRenewal) {
  struct Case {
    timeutil::Duration left;
    bool renewed;
  } cases[] = {{11h, false}, {10h, true}};
  // The line is at 12 h less a tenth, 10 h 48 min: 11 h left is above it and 10 h below.
  for (const auto& c : cases) {
    auto id = *s_.store->OpenSession("alice", "127.0.0.1", clock_, clock_.Add(c.left));
    Seen seen;
    auto w = run("auth", "GET", {{"Cookie", "moat_session=" + id}}, seen);
    EXPECT_EQ(w.status(), 200);
    std::string set = w.header().Get("Set-Cookie");
    EXPECT_EQ(!set.empty(), c.renewed) << set;
    auto info = s_.store->SessionExpiry(id, clock_);
    ASSERT_TRUE(info && info->Valid);
    // A renewal counts 12 h from now and not from the old expiry; without one the expiry stays.
    EXPECT_EQ(info->Expires.Unix(), clock_.Add(c.renewed ? 12h : c.left).Unix());
    if (c.renewed) {
      // 12 h is 43200 s, so the cookie lasts as long as the renewed session in the store.
      EXPECT_NE(set.find("moat_session=" + id + "; Path=/; Max-Age=43200; HttpOnly"), std::string::npos) << set;
    }
  }
}

TEST_F(AccessTest, VitalsCountRequestsPastTheCheck) {
  Seen seen;
  run("auth", "GET", {}, seen);
  // Without a credential resolve answers before the handler stage, so nothing is counted.
  EXPECT_EQ(counters_.APIRequests.load(), 0);
  run("auth", "GET", {{"Authorization", "Bearer " + admin_}}, seen);
  run("auth", "GET", {{"Authorization", "Bearer " + owner_}}, seen);  // refused by the role
  // The admin's call and the owner's both count: auth turns the owner down inside the handler that
  // resolve times.
  EXPECT_EQ(counters_.APIRequests.load(), 2);
  EXPECT_GE(counters_.APINS.load(), counters_.APISlowest.load());
  EXPECT_GT(counters_.APISlowest.load(), 0);
}

struct Lines : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
};

TEST_F(AccessTest, SlowRequestWarning) {
  auto lines = std::make_shared<Lines>();
  log::Logger logger(std::make_shared<log::Output>(lines));
  s_.log = &logger;
  // Refused after a slow credential check: the handler times are unknown.
  s_.now = [this] {
    // The server asks for the time while it checks the token, so the sleep falls after SlowReport
    // has started, and the refusal leaves reached unset.
    std::this_thread::sleep_for(1100ms);
    return clock_;
  };
  Seen seen;
  run("auth", "GET", {{"Authorization", "Bearer wrong"}}, seen);
  // Put back before the next request, whose slow part has to be the handler alone.
  s_.now = [this] { return clock_; };
  // Reached, with a slow handler.
  auto h = s_.auth([](http::ResponseWriter&, http::Request&, const principal&) {
    std::this_thread::sleep_for(1100ms);
  });
  auto r = http::NewRequest("GET", "/v1/y?z=2");
  r->header.Set("Authorization", "Bearer " + admin_);
  http::ResponseWriter w;
  h(w, *r);
  // A quick one is not reported.
  run("auth", "GET", {{"Authorization", "Bearer " + admin_}}, seen);
  std::lock_guard lock(lines->mu);
  std::vector<std::string> slow;
  for (const auto& l : lines->lines) {
    // The refused token logs a line of its own, which is left out here.
    if (l.find("api: slow request") != std::string::npos) slow.push_back(l);
  }
  ASSERT_EQ(slow.size(), 2u);
  EXPECT_NE(slow[0].find("/v1/x?a=1"), std::string::npos) << slow[0];
  EXPECT_NE(slow[0].find("resolve=?"), std::string::npos) << slow[0];
  EXPECT_NE(slow[0].find("handler=?"), std::string::npos) << slow[0];
  EXPECT_NE(slow[1].find("method=GET"), std::string::npos) << slow[1];
  EXPECT_EQ(slow[1].find("handler=?"), std::string::npos) << slow[1];
  // Only the start of the number is compared, since the sleep may run a few milliseconds over 1.1
  // s.
  EXPECT_NE(slow[1].find("handler=1.1"), std::string::npos) << slow[1];
}

TEST(ThrottleTest, WindowKeysAndEviction) {
  Time t0 = Time::Unix(1'800'000'000);
  Throttle th;
  // Nine refusals are one short of the limit of ten.
  for (int i = 0; i < 9; ++i) th.refused("2001:db8:1:2::1", t0);
  EXPECT_FALSE(th.throttled("2001:db8:1:2::1", t0));
  th.refused("2001:db8:1:2:ffff::9", t0.Add(10s));  // the same /64
  EXPECT_TRUE(th.throttled("2001:db8:1:2::77", t0.Add(60s)));  // 60 s still counts
  EXPECT_FALSE(th.throttled("2001:db8:1:2::77", t0.Add(60s + 1ns)));
  EXPECT_FALSE(th.throttled("2001:db8:1:3::1", t0));
  // An IPv4 address written in its mapped IPv6 form shares the count of the plain one, and another
  // IPv4 address has its own count.
  for (int i = 0; i < 10; ++i) th.refused("::ffff:192.0.2.1", t0);
  EXPECT_TRUE(th.throttled("192.0.2.1", t0));
  EXPECT_FALSE(th.throttled("192.0.2.2", t0));
  EXPECT_EQ(Throttle::key("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(Throttle::key("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");

  // Full: the oldest window makes room, the others stay.
  Throttle small(3);
  // This throttle holds three addresses. The first two are both brought to the limit, so losing an
  // entry shows as no longer throttled.
  for (int i = 0; i < 10; ++i) small.refused("198.51.100.1", t0);
  for (int i = 0; i < 10; ++i) small.refused("198.51.100.2", t0.Add(1s));
  small.refused("198.51.100.3", t0.Add(2s));
  // The fourth address arrives with the table full and pushes out the first, whose window began
  // earliest, at t0.
  small.refused("198.51.100.4", t0.Add(3s));
  EXPECT_EQ(small.size(), 3u);
  EXPECT_FALSE(small.throttled("198.51.100.1", t0.Add(3s)));
  EXPECT_TRUE(small.throttled("198.51.100.2", t0.Add(3s)));
  // A stale window starts again at one.
  small.refused("198.51.100.2", t0.Add(120s));
  // The window from t0 + 1 s is 119 s old by now, so its ten refusals are dropped and the new one
  // counts alone.
  EXPECT_FALSE(small.throttled("198.51.100.2", t0.Add(120s)));
}

TEST(PrincipalTest, Scopes) {
  store::Owner acme;
  acme.Name = "acme";
  acme.Permissions = {{"lists", "write"}, {"rules", "switch"}};
  acme.Resources = {{"machine", "web1"}, {"machine", "web2"}};
  store::Owner empty;
  empty.Name = "empty";
  principal admin{"a", "admin", false, std::nullopt};
  principal owner{"o", "owner", false, acme};
  principal bare{"e", "owner", false, empty};
  // The owner role with no tenant loaded, which can and scopeList have to refuse.
  principal none{"n", "owner", false, std::nullopt};

  EXPECT_TRUE(admin.can("anything", "write"));
  // Write covers read, and so does switch, but switch does not reach write; an area that is not
  // listed gives nothing.
  EXPECT_TRUE(owner.can("lists", "read"));
  EXPECT_TRUE(owner.can("rules", "read"));
  EXPECT_FALSE(owner.can("rules", "write"));
  EXPECT_FALSE(owner.can("activity", "read"));
  EXPECT_FALSE(owner.can("reputation", "write"));
  EXPECT_FALSE(none.can("lists", "read"));

  store::ListFilter f;
  f.Agent = "other";
  EXPECT_TRUE(admin.scopeList(f));
  // Left empty for an admin, which means no limit, even though f.Agent names a machine.
  EXPECT_TRUE(f.Agents.empty());
  EXPECT_FALSE(owner.scopeList(f));
  f.Agent = "web2";
  EXPECT_TRUE(owner.scopeList(f));
  // Agents takes all of the tenant's machines, while f.Agent goes on naming the one asked for.
  EXPECT_EQ(f.Agents, (std::vector<std::string>{"web1", "web2"}));
  store::ListFilter g;
  EXPECT_TRUE(bare.scopeList(g));
  // One empty name stands for having no machines, because an empty list would read as no limit.
  EXPECT_EQ(g.Agents, std::vector<std::string>{""});
  EXPECT_FALSE(none.scopeList(g));

  EXPECT_FALSE(admin.allowSet().has_value());
  EXPECT_EQ(*owner.allowSet(), (std::set<std::string>{"web1", "web2"}));
  EXPECT_TRUE(bare.allowSet()->empty());
  // The two forms differ for a tenant without machines: the set is empty, the list holds one empty
  // name.
  EXPECT_EQ(*bare.scopeAgents(), std::vector<std::string>{""});
  EXPECT_TRUE(admin.allowedAgent("x"));
  EXPECT_TRUE(owner.allowedAgent("web1"));
  EXPECT_FALSE(owner.allowedAgent("web3"));
  // The empty name that stands for having no machines must not let an empty host through.
  EXPECT_FALSE(bare.allowedAgent(""));
}

TEST(CorsTest, PreflightAndHeaders) {
  int calls = 0;
  auto h = cors([&](http::ResponseWriter& w, http::Request&) {
    ++calls;
    w.Write("x");
  });
  // OPTIONS must be answered without reaching the handler and POST must reach it, with the same
  // three headers on both answers.
  for (std::string method : {"OPTIONS", "POST"}) {
    auto r = http::NewRequest(method, "/public/me");
    http::ResponseWriter w;
    h(w, *r);
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(w.header().Get("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(w.status(), method == "OPTIONS" ? 204 : 200);
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace mw::api
