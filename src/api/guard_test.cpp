// Walks every route of the table against every kind of caller, with each
// handler replaced by a probe: the probe must be reached exactly when the
// route's wrapper admits the caller. A new route or a changed wrapper fails
// here until the expectations say so.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <span>

#include "api/routes.h"
#include "api/server.h"
#include "http/mux.h"
#include "store/people.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace mw::api {
namespace {

using timeutil::Time;
const Time kNow = Time::Unix(1'800'000'000);

struct Hit {
  std::string handler;
  std::optional<principal> p;  // absent for a public route
};

class GuardTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto& st = OpenStore();
    s_.store = &st;
    s_.build = "test-build";
    s_.now = [] { return kNow; };
    auto token = [&](const std::string& name, const std::string& role, const std::string& owner) {
      auto t = st.CreateAPIToken(name, role, owner, "t", kNow, Time());
      EXPECT_TRUE(t) << name << ": " << t.error().message();
      return t ? *t : std::string();
    };
    ASSERT_TRUE(st.CreateOwner("bare", "", std::nullopt, "t", kNow));
    tokens_["owner-bare"] = token("owner-bare", "owner", "bare");
    for (const auto& area : store::PermAreas()) {
      for (const auto& level : store::PermLevelsOf(area)) {
        std::string name = area + "-" + level;
        ASSERT_TRUE(st.CreateOwner(name, "", std::map<std::string, std::string>{{area, level}}, "t", kNow));
        tokens_[name] = token(name, "owner", name);
      }
    }
    tokens_["admin"] = token("admin", "admin", "");
    tokens_["viewer"] = token("viewer", "admin", "");
    ASSERT_TRUE(st.db().ExecScript("UPDATE api_tokens SET role = 'viewer' WHERE name = 'viewer'"));
    ASSERT_TRUE(st.CreateAccount("alice", "x", "admin", "", "t", kNow));
    session_ = *st.OpenSession("alice", "127.0.0.1", kNow, kNow.Add(std::chrono::hours(12)));

    HandlerSource probes{
        [this](const Route& rt) -> Guarded {
          return [this, name = std::string(rt.handler)](http::ResponseWriter& w, http::Request&,
                                                         const principal& p) {
            hit_ = Hit{name, p};
            w.Write("probe");
          };
        },
        [this](const Route& rt) -> http::Handler {
          return [this, name = std::string(rt.handler)](http::ResponseWriter& w, http::Request&) {
            hit_ = Hit{name, std::nullopt};
            w.Write("probe");
          };
        }};
    auto mux = s_.buildMux(probes);
    ASSERT_TRUE(mux) << mux.error().message();
    mux_ = mux->AsHandler();
  }

  // A concrete path for a pattern's path.
  static std::string pathOf(std::string path) {
    path = std::regex_replace(path, std::regex(R"(\{\w+\.\.\.\})"), "10.0.0.0/8");
    path = std::regex_replace(path, std::regex(R"(\{\w+\})"), "x1");
    if (path.ends_with("/")) path += "below";
    return path;
  }

  http::ResponseWriter call(const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
    hit_.reset();
    auto r = http::NewRequest(method, target);
    EXPECT_TRUE(r.has_value()) << target;
    // A new client each time, so refusals never reach the throttle.
    ++calls_;
    r->remote_addr = "10." + std::to_string(calls_ >> 16 & 255) + "." +
                     std::to_string(calls_ >> 8 & 255) + "." + std::to_string(calls_ & 255) + ":4000";
    for (const auto& [k, v] : headers) r->header.Add(k, v);
    http::ResponseWriter w;
    mux_(w, *r);
    return w;
  }

  std::pair<std::string, std::string> bearer(const std::string& who) {
    return {"Authorization", "Bearer " + tokens_.at(who)};
  }

  Server s_;
  http::Handler mux_;
  std::optional<Hit> hit_;
  std::map<std::string, std::string> tokens_;
  std::string session_;
  int calls_ = 0;
};

TEST_F(GuardTest, EveryRowAgainstEveryCaller) {
  using H = std::vector<std::pair<std::string, std::string>>;
  size_t rows = 0;
  for (auto table : {routeTable(), ownerRoutes()}) {
    for (const auto& rt : table) {
      ++rows;
      std::string pattern(rt.pattern);
      auto sp = pattern.find(' ');
      std::string method = sp == std::string::npos ? "POST" : pattern.substr(0, sp);
      std::string path = pathOf(sp == std::string::npos ? pattern : pattern.substr(sp + 1));
      bool guarded = rt.wrap != Wrap::kNone && rt.wrap != Wrap::kCors;
      bool ownerScopeKnown = false;
      std::string scopeOwner, belowOwner;
      if (rt.wrap == Wrap::kScoped) {
        auto levels = store::PermLevelsOf(rt.area);
        auto at = std::find(levels.begin(), levels.end(), rt.level);
        ownerScopeKnown = at != levels.end();
        scopeOwner = ownerScopeKnown ? std::string(rt.area) + "-" + std::string(rt.level)
                                     : (levels.empty() ? "owner-bare" : std::string(rt.area) + "-" + levels.back());
        if (ownerScopeKnown && at != levels.begin()) belowOwner = std::string(rt.area) + "-" + *(at - 1);
      }
      struct Caller {
        std::string name;
        H headers;
        bool admitted;
        std::string who;  // principal name when admitted
        int refusal;      // status when refused
      };
      bool ownerOK = rt.wrap == Wrap::kOwned || rt.wrap == Wrap::kAnyRole;
      std::vector<Caller> callers = {
          {"none", {}, !guarded, "", 401},
          {"refused token", {{"Authorization", "Bearer nope"}}, !guarded, "", 401},
          {"admin token", {bearer("admin")}, true, "admin", 0},
          {"admin session with X-Moat-UI", {{"Cookie", "moat_session=" + session_}, {"X-Moat-UI", "1"}}, true, "alice", 0},
          {"admin session without X-Moat-UI", {{"Cookie", "moat_session=" + session_}},
           !guarded || method == "GET", "alice", 403},
          {"owner without permissions", {bearer("owner-bare")}, !guarded || ownerOK, "owner-bare", 403},
          {"another role", {bearer("viewer")}, !guarded || rt.wrap == Wrap::kAnyRole, "viewer", 403},
      };
      if (rt.wrap == Wrap::kScoped) {
        callers.push_back({"owner with the scope", {bearer(scopeOwner)}, ownerScopeKnown, scopeOwner, 403});
        if (!belowOwner.empty()) {
          callers.push_back({"owner one level below", {bearer(belowOwner)}, false, "", 403});
        }
      }
      for (const auto& c : callers) {
        auto w = call(method, path, c.headers);
        std::string what = pattern + " as " + c.name;
        if (c.admitted) {
          ASSERT_TRUE(hit_.has_value()) << what << ": " << w.status() << " " << w.body();
          EXPECT_EQ(hit_->handler, rt.handler) << what;
          EXPECT_EQ(hit_->p.has_value(), guarded) << what;
          if (guarded) {
            EXPECT_EQ(hit_->p->Name, c.who) << what;
            bool wantOwner = hit_->p->Role == "owner" && rt.wrap != Wrap::kAuth;
            EXPECT_EQ(hit_->p->Owner.has_value(), wantOwner) << what;
          }
        } else {
          EXPECT_FALSE(hit_.has_value()) << what;
          EXPECT_EQ(w.status(), c.refusal) << what << ": " << w.body();
          if (c.refusal == 401 && c.name == "none") {
            EXPECT_EQ(w.header().Get("WWW-Authenticate"), "Bearer") << what;
          }
        }
        if (guarded) {
          EXPECT_EQ(w.header().Get("X-Moat-Build"), "test-build") << what;
        }
      }
    }
  }
  EXPECT_EQ(rows, 185u);
}

TEST_F(GuardTest, Precedence) {
  struct Case {
    std::string method, target, handler;
  } cases[] = {
      {"GET", "/v1/sanctions/facets", "handleFacets"},
      {"GET", "/v1/sanctions/series", "handleSeries"},
      {"GET", "/v1/sanctions/export", "handleSanctionsExport"},
      {"GET", "/v1/sanctions/summary", "handleSanctionsSummary"},
      {"GET", "/v1/sanctions/42", "handleSanction"},
      {"GET", "/v1/networks/browse", "handleNetworksBrowse"},
      {"GET", "/v1/networks/64500", "handleNetwork"},
      {"GET", "/v1/lists/catalogue", "handleListCatalogue"},
      {"GET", "/v1/lists/spamhaus", "handleList"},
      {"GET", "/v1/owner-reports/count", "handleOwnerReportsCount"},
      {"GET", "/v1/owner-reports/replies", "handleReplies"},
      {"GET", "/v1/owner-reports/7", "handleOwnerReportGet"},
      {"GET", "/v1/requests/page", "handleRequestPage"},
      {"GET", "/v1/requests", "handleRequests"},
      {"GET", "/v1/reputation/own", "handleOwnReputation"},
      {"GET", "/v1/reputation/192.0.2.1", "handleReputation"},
      {"POST", "/v1/owner-reports/replies/acknowledge", "handleRepliesAcknowledge"},
      {"POST", "/v1/owner-reports/replies/retie", "handleRepliesRetie"},
      {"POST", "/v1/owner-reports/replies/9/reply", "handleReplyAnswer"},
      {"GET", "/v1/offenders/10.0.0.0/8", "handleOffender"},
      {"GET", "/v1/files/rules/a.yaml", "handleGetFile"},
      {"HEAD", "/v1/version", "handleVersion"},
      {"GET", "/unblock", "handlePublicPage"},
  };
  for (const auto& c : cases) {
    call(c.method, c.target, {bearer("admin")});
    ASSERT_TRUE(hit_.has_value()) << c.target;
    EXPECT_EQ(hit_->handler, c.handler) << c.method << " " << c.target;
  }
}

TEST_F(GuardTest, RouterAnswersBeforeCredentials) {
  auto w = call("GET", "/v1/nothing", {});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.header().Get("X-Moat-Build"), "");
  w = call("DELETE", "/v1/version", {});
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(w.header().Get("Allow"), "GET, HEAD");
  EXPECT_EQ(w.body(), "Method Not Allowed\n");
  EXPECT_EQ(w.header().Get("X-Moat-Build"), "");
  w = call("OPTIONS", "/public/enabled", {});
  EXPECT_EQ(w.status(), 405);
  EXPECT_FALSE(hit_.has_value());
  w = call("OPTIONS", "/public/me", {});
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(hit_.has_value());
}

// The rows of one subsystem by pattern, each checked to be built.
std::map<std::string_view, const Route*> builtRowsOf(int subsystem) {
  Server s;
  std::map<std::string_view, const Route*> rows;
  for (const auto& rt : routeTable()) {
    if (rt.subsystem != subsystem) continue;
    EXPECT_TRUE(s.built(rt)) << rt.pattern;
    rows.emplace(rt.pattern, &rt);
  }
  return rows;
}

TEST(RoutesTest, OwnHandlersAnswerNotInThisBuildAfterTheGuard) {
  Server s;
  s.build = "b";
  auto h = s.Handler();
  auto r = http::NewRequest("GET", "/unblock/anything");
  http::ResponseWriter w;
  h(w, *r);
  EXPECT_EQ(w.status(), 301);
  EXPECT_EQ(w.header().Get("Location"), "/unblock");
  // Every public route is built: without a configuration the page is off.
  auto r2 = http::NewRequest("POST", "/public/request", "{}");
  http::ResponseWriter w2;
  h(w2, *r2);
  EXPECT_EQ(w2.status(), 404);
  EXPECT_EQ(w2.body(), "404 page not found\n");
  auto r3 = http::NewRequest("GET", "/v1/version");
  http::ResponseWriter w3;
  h(w3, *r3);
  EXPECT_EQ(w3.status(), 401);  // the guard comes first
}

// The header table of the API's answers: every /v1 answer, refusals and
// the router's own included, is neither sniffed nor kept; over TLS (or
// from a local proxy that says so) the browser is told to stay on it.
TEST(RoutesTest, AnswerHeaders) {
  Server s;
  auto h = s.Handler();
  struct Case {
    std::string name, method, target;
    bool tls;
    std::string proto, remote;
    bool api, hsts;
  } cases[] = {
      {"guard refusal", "GET", "/v1/me", false, "", "192.0.2.1:1", true, false},
      {"router's 404", "GET", "/v1/nothing", false, "", "192.0.2.1:1", true, false},
      {"router's 405", "DELETE", "/v1/version", false, "", "192.0.2.1:1", true, false},
      {"over TLS", "GET", "/v1/me", true, "", "192.0.2.1:1", true, true},
      {"local proxy over TLS", "GET", "/v1/me", false, "https", "127.0.0.1:1", true, true},
      {"a far peer's claim", "GET", "/v1/me", false, "https", "192.0.2.1:1", true, false},
      {"public page over TLS", "GET", "/public/enabled", true, "", "192.0.2.1:1", false, true},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.target);
    r->tls = c.tls;
    r->remote_addr = c.remote;
    if (!c.proto.empty()) r->header.Set("X-Forwarded-Proto", c.proto);
    http::ResponseWriter w;
    h(w, *r);
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), c.api ? "nosniff" : "") << c.name;
    EXPECT_EQ(w.header().Get("Cache-Control"), c.api ? "no-store" : "") << c.name;
    EXPECT_EQ(w.header().Get("Strict-Transport-Security"), c.hsts ? "max-age=31536000" : "") << c.name;
  }
}

// Mounted as the service mounts it, every console route is named by its own
// pattern before it runs: the server's worker pool tells routes apart by
// it, so one slow route holding every worker leaves the others served.
TEST(RoutesTest, EachRouteIsNamedThroughTheServiceMux) {
  Server s;
  http::Mux outer;
  ASSERT_TRUE(outer.Handle("/v1/", s.Handler()));
  auto lookup = outer.AsHeadLookup();
  int named = 0;
  for (std::span<const Route> table : {routeTable(), ownerRoutes()}) {
    for (const auto& rt : table) {
      const std::string pattern(rt.pattern);
      const size_t sp = pattern.find(' ');
      if (sp == std::string::npos || pattern.compare(sp + 1, 4, "/v1/") != 0) continue;
      // A concrete path for the pattern: each wildcard an unlikely word.
      const std::string path = std::regex_replace(pattern.substr(sp + 1), std::regex("\\{[^}]*\\}"), "zq9");
      auto r = http::NewRequest(pattern.substr(0, sp), path);
      ASSERT_TRUE(r) << pattern;
      (void)lookup(*r);
      EXPECT_EQ(r->pattern, pattern) << path;
      ++named;
    }
  }
  EXPECT_GT(named, 50);
}

TEST(RoutesTest, FleetOperationsAreBuilt) {
  Server s;
  const std::set<std::string_view> want = {"handleBan", "handleBansList", "handlePresets", "handleCovering",
                                           "handleLift", "handleLiftByRule", "handleWithdrawReport",
                                           "handleExempt", "handleExemptions", "handleUnexempt"};
  std::set<std::string_view> found;
  for (const auto& rt : routeTable()) {
    if (want.contains(rt.handler)) {
      EXPECT_TRUE(s.built(rt)) << rt.pattern;
      found.insert(rt.handler);
    }
  }
  EXPECT_EQ(found, want);
}

TEST(RoutesTest, SelfUnblockAndUnsubscribeAreBuilt) {
  Server s;
  std::set<std::string_view> found;
  for (const auto& rt : routeTable()) {
    if (rt.handler != "handlePublicUnblock" && rt.handler != "handleUnsubscribe") continue;
    EXPECT_TRUE(s.built(rt)) << rt.pattern;
    found.insert(rt.handler);
  }
  EXPECT_EQ(found, (std::set<std::string_view>{"handlePublicUnblock", "handleUnsubscribe"}));
}

TEST(RoutesTest, RequestRoutesAreBuilt) {
  Server s;
  const std::map<std::string_view, std::string_view> want = {
      {"handleRequests", "GET /v1/requests"},
      {"handleRequestCount", "GET /v1/requests/count"},
      {"handleRequestPage", "GET /v1/requests/page"},
      {"handleRequestDecide", "POST /v1/requests/{id}/{decision}"},
      {"handlePublicRequest", "/public/request"},
  };
  std::map<std::string_view, std::string_view> found;
  for (const auto& rt : routeTable()) {
    if (!want.contains(rt.handler)) continue;
    EXPECT_TRUE(s.built(rt)) << rt.pattern;
    EXPECT_EQ(rt.wrap, rt.handler == "handlePublicRequest" ? Wrap::kCors : Wrap::kAuth) << rt.pattern;
    found[rt.handler] = rt.pattern;
  }
  EXPECT_EQ(found, want);
}

TEST(RoutesTest, MachineRoutesAreBuilt) {
  Server s;
  const std::map<std::string_view, std::string_view> want = {
      {"handleFleet", "GET /v1/fleet"},
      {"handleAgents", "GET /v1/agents"},
      {"handleAgent", "GET /v1/agents/{host}"},
      {"handleDeclaration", "GET /v1/agents/{host}/declaration"},
      {"handlePatchDeclaration", "PATCH /v1/agents/{host}/declaration"},
      {"handleResync", "POST /v1/agents/{host}/resync"},
      {"handleRevokeAgent", "POST /v1/agents/{host}/revoke"},
      {"handleJoinTokens", "GET /v1/join-tokens"},
      {"handleJoinToken", "POST /v1/join-tokens"},
      {"handleRevokeJoinToken", "DELETE /v1/join-tokens/{id}"},
      {"handleFleetRepair", "POST /v1/fleet/repair"},
  };
  std::map<std::string_view, std::string_view> found;
  for (const auto& rt : routeTable()) {
    if (!want.contains(rt.handler)) continue;
    EXPECT_TRUE(s.built(rt)) << rt.pattern;
    found[rt.handler] = rt.pattern;
  }
  EXPECT_EQ(found, want);
}

TEST(RoutesTest, ActivityViewsAreBuilt) {
  Server s;
  const std::map<std::string_view, std::string_view> want = {
      {"handleHits", "GET /v1/hits"},
      {"handleNetworkSearch", "GET /v1/networks"},
      {"handleNetwork", "GET /v1/networks/{asn}"},
      {"handleGeoIP", "GET /v1/geoip"},
      {"handleGeoIPSettings", "PATCH /v1/geoip"},
      {"handleGeoIPRefresh", "POST /v1/geoip/refresh"},
      {"handleStats", "GET /v1/stats"},
      {"handleSanction", "GET /v1/sanctions/{id}"},
      {"handleOffender", "GET /v1/offenders/{value...}"},
      {"handleNetworkActivity", "GET /v1/networks/{asn}/activity"},
      {"handleAddressNetwork", "GET /v1/addresses/{addr}/network"},
      {"handlePrefixSanctions", "GET /v1/networks/{asn}/sanctions"},
      {"handleSanctionsExport", "GET /v1/sanctions/export"},
      {"handleSanctionsSummary", "GET /v1/sanctions/summary"},
      {"handleNetworkReport", "GET /v1/networks/{asn}/report"},
  };
  std::map<std::string_view, std::string_view> found;
  for (const auto& rt : routeTable()) {
    if (!want.contains(rt.handler)) continue;
    EXPECT_TRUE(s.built(rt)) << rt.pattern;
    found[rt.handler] = rt.pattern;
  }
  EXPECT_EQ(found, want);
}

// The rule-library editor: every row of it is built, behind its wrapper.
TEST(RoutesTest, LanguageRoutesAreBuilt) {
  for (const auto& [pattern, rt] : builtRowsOf(14)) {
    EXPECT_EQ(rt->wrap, pattern == "GET /v1/agents/{host}/rules" ? Wrap::kScoped : Wrap::kAuth) << pattern;
  }
  EXPECT_EQ(builtRowsOf(14).size(), 24u);
}

TEST(RoutesTest, ListsAndSourcesAreBuilt) {
  EXPECT_EQ(builtRowsOf(10).size(), 16u);
}

// The settings pages, maintenance and the configuration view: every row
// of them is built, /v1/me and its neighbours included.
TEST(RoutesTest, SettingsRoutesAreBuilt) {
  EXPECT_EQ(builtRowsOf(15).size(), 31u);
}

// The owner-report desk: every row built, for admins only.
TEST(RoutesTest, DeskRoutesAreBuilt) {
  auto rows = builtRowsOf(12);
  for (const auto& [pattern, rt] : rows) EXPECT_EQ(rt->wrap, Wrap::kAuth) << pattern;
  EXPECT_EQ(rows.size(), 36u);
}

TEST(RoutesTest, BuiltTellsHandlersFromPlaceholders) {
  Server s;
  principal admin;
  admin.Name = "root";
  admin.Role = "admin";
  bool redirect = false;
  for (auto table : {routeTable(), ownerRoutes()}) {
    for (const auto& rt : table) {
      if (rt.handler == "redirectUnblock") {
        redirect = true;
        EXPECT_TRUE(s.built(rt));
      }
      if (s.built(rt)) continue;
      // Only placeholders count as unbuilt: they answer 503 and nothing else.
      auto r = http::NewRequest("GET", "/x");
      http::ResponseWriter w;
      if (rt.wrap == Wrap::kNone || rt.wrap == Wrap::kCors) {
        s.plainHandler(rt)(w, *r);
      } else {
        s.guardedHandler(rt)(w, *r, admin);
      }
      EXPECT_EQ(w.status(), 503) << rt.pattern;
      EXPECT_EQ(w.body(), "{\"error\":\"not in this build\"}\n") << rt.pattern;
    }
  }
  EXPECT_TRUE(redirect);
}

}  // namespace
}  // namespace mw::api
