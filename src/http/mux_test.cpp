// Router tables: precedence, wildcards, redirects, 404 and 405.
#include "http/mux.h"

#include <gtest/gtest.h>

namespace mw::http {
namespace {

// Runs requests through a Mux without a server or a socket and checks which route answers. Build
// registers patterns whose handlers write back their own pattern and path values, and Route sends
// one request through ServeHTTP and packs the answer into a Routed, so the body alone shows which
// pattern won and what it captured. Other tests look at what Handle returns, or call AsHeadLookup
// and then read the pattern and path values it left in the request. Each test builds its own
// muxes, so no route carries over.
struct Routed {
  int status;
  std::string body;  // handler's pattern, or the error body
  std::string location;
  std::string allow;
};

// Goes through ServeHTTP rather than a lookup, so redirects and error answers come back in the
// same form as a handler's own.
Routed Route(const Mux& mux, std::string_view method, std::string_view target) {
  auto r = NewRequest(method, target);
  EXPECT_TRUE(r.has_value()) << target;
  ResponseWriter w;
  mux.ServeHTTP(w, *r);
  return {w.status(), w.body(), w.header().Get("Location"), w.header().Get("Allow")};
}

// Every handler answers its own pattern and its path values.
Mux Build(std::initializer_list<std::string_view> patterns) {
  Mux mux;
  for (auto p : patterns) {
    // The handler keeps its own copy of the pattern: p is only a view, and the handler runs after
    // Build has returned.
    std::string pat(p);
    auto st = mux.Handle(p, [pat](ResponseWriter& w, Request& r) {
      std::string out = pat;
      // The order of this list, not of the pattern, fixes the order in the body. A wildcard under
      // a name not listed here, or one that captured nothing, leaves no trace in it.
      for (const char* name : {"host", "id", "rest", "value", "a", "b", "name"}) {
        std::string v = r.PathValue(name);
        if (!v.empty()) out += " " + std::string(name) + "=" + v;
      }
      w.Write(out);
    });
    // error() is read only on failure, as a successful Status holds none.
    EXPECT_TRUE(st.has_value()) << p << ": " << (st ? "" : st.error().message());
  }
  return mux;
}

// Registration order must not decide: {id} comes before facets, yet /v1/sanctions/facets goes to
// the literal. With "GET /unblock" registered beside "GET /unblock/", the path without the slash
// is answered and not redirected.
TEST(MuxTest, MostSpecificPatternWins) {
  Mux mux = Build({
      "GET /v1/sanctions/{id}",
      "GET /v1/sanctions/facets",
      "GET /v1/offenders/{value...}",
      "GET /v1/agents/{host}",
      "GET /v1/agents/{host}/declaration",
      "PATCH /v1/agents/{host}/declaration",
      "/unsubscribe",
      "GET /unblock/",
      "GET /unblock",
      "GET /ui/",
      "GET /{$}",
      "POST /v1/owner-reports/{id}/send",
      "POST /v1/owner-reports/replies/acknowledge",
  });
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/sanctions/facets", 200, "GET /v1/sanctions/facets"},
      {"GET", "/v1/sanctions/42", 200, "GET /v1/sanctions/{id} id=42"},
      {"HEAD", "/v1/sanctions/42", 200, "GET /v1/sanctions/{id} id=42"},
      {"GET", "/v1/offenders/10.0.0.0/8", 200, "GET /v1/offenders/{value...} value=10.0.0.0/8"},
      {"GET", "/v1/agents/web%2F1", 200, "GET /v1/agents/{host} host=web/1"},
      {"GET", "/v1/agents/web1/declaration", 200, "GET /v1/agents/{host}/declaration host=web1"},
      {"PATCH", "/v1/agents/web1/declaration", 200, "PATCH /v1/agents/{host}/declaration host=web1"},
      {"DELETE", "/unsubscribe", 200, "/unsubscribe"},
      {"GET", "/unblock", 200, "GET /unblock"},
      {"GET", "/unblock/anything/x", 200, "GET /unblock/"},
      {"GET", "/ui/app.js", 200, "GET /ui/"},
      {"GET", "/", 200, "GET /{$}"},
      {"POST", "/v1/owner-reports/replies/acknowledge", 200, "POST /v1/owner-reports/replies/acknowledge"},
      {"POST", "/v1/owner-reports/7/send", 200, "POST /v1/owner-reports/{id}/send id=7"},
      {"GET", "/v1/nothing", 404, "404 page not found\n"},
      {"GET", "/x", 404, "404 page not found\n"},
      {"GET", "/v1/sanctions/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Routed got = Route(mux, c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
  }
}

// Allow is sorted and not in registration order: PUT was registered before GET for /v1/me/prefs,
// yet the field reads "GET, HEAD, PUT". HEAD is listed wherever GET is, since a GET route answers
// it too.
TEST(MuxTest, MethodNotAllowedNamesTheMethods) {
  Mux mux = Build({"GET /v1/version", "PUT /v1/me/prefs", "GET /v1/me/prefs", "POST /v1/items/{id}",
                   "DELETE /v1/items/{id}", "GET /tree/"});
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"DELETE", "/v1/version", "GET, HEAD"},
      {"POST", "/v1/me/prefs", "GET, HEAD, PUT"},
      {"GET", "/v1/items/3", "DELETE, POST"},
      {"OPTIONS", "/tree/a", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    Routed got = Route(mux, c.method, c.target);
    EXPECT_EQ(got.status, 405) << c.method << " " << c.target;
    EXPECT_EQ(got.allow, c.allow) << c.method << " " << c.target;
    EXPECT_EQ(got.body, "Method Not Allowed\n");
  }
}

// The query survives the redirect, and the added slash goes before it: /tree?x=1 becomes
// /tree/?x=1. Dot segments can't climb above the root, so /%2e%2e/a/b is /a/b. In the last row
// ".." cancels x and both single dots vanish, which leaves /a/b?q.
TEST(MuxTest, RedirectsToCleanPathsAndSubtreeRoots) {
  Mux mux = Build({"GET /tree/", "GET /a/b"});
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/tree", "/tree/"},
      {"/tree?x=1", "/tree/?x=1"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/x/../a/b", "/a/b"},
      {"/%2e%2e/a/b", "/a/b"},  // dot segments sent escaped are cleaned too
      {"/x/%2E%2e/a/./%2e/b?q", "/a/b?q"},
  };
  for (const auto& c : cases) {
    Routed got = Route(mux, "GET", c.target);
    EXPECT_EQ(got.status, 301) << c.target;
    EXPECT_EQ(got.location, c.location) << c.target;
  }
}

// Overlap alone is no conflict; neither side being narrower is. "GET /a/{x}" and "GET /{y}/b" both
// take /a/b, but only the first takes /a/c and only the second /c/b. "GET /{x}" is narrower than
// "/a" by method and wider by path, so they clash too. "HEAD /a" is simply narrower than "GET /a",
// which covers HEAD as well.
TEST(MuxTest, ConflictsAreRefusedAtRegistration) {
  struct Case {
    std::string first, second;
    bool conflict;
  } cases[] = {
      {"GET /a/{x}", "GET /a/{y}", true},
      {"GET /a/{x}", "GET /{y}/b", true},
      {"/a", "/a", true},
      {"GET /{x}", "/a", true},
      {"GET /a/{x}", "GET /a/b", false},
      {"GET /a/", "GET /a/{x...}", true},
      {"GET /a/{x}", "POST /a/{y}", false},
      {"GET /a", "HEAD /a", false},
      {"/a/", "GET /a/b", false},
      {"GET /a/{$}", "GET /a/", false},
  };
  for (const auto& c : cases) {
    Mux mux;
    auto h = [](ResponseWriter&, Request&) {};
    // Fatal if it fails: without the first pattern in place, the result for the second would say
    // nothing about a conflict.
    ASSERT_TRUE(mux.Handle(c.first, h).has_value()) << c.first;
    EXPECT_EQ(!mux.Handle(c.second, h).has_value(), c.conflict) << c.first << " vs " << c.second;
  }
}

TEST(MuxTest, MalformedPatternsAreRefused) {
  for (const char* p : {"", "GET", "GET a/b", "GET /a/{x", "GET /a/x{y}", "GET /{x...}/b", "GET /{$}/b", "GET /{}",
                        "GET /{a}/{a}", "GET /{1a}", "GET /a/../b", "G@T /", "GET example.com/"}) {
    // A fresh mux for each pattern, so that a refusal can't come from a conflict with an earlier
    // one.
    Mux mux;
    EXPECT_FALSE(mux.Handle(p, [](ResponseWriter&, Request&) {}).has_value()) << p;
  }
}

TEST(MuxTest, HeadPrefersItsOwnPattern) {
  Mux mux = Build({"GET /a", "HEAD /a", "/b/{rest...}", "GET /b/x"});
  EXPECT_EQ(Route(mux, "HEAD", "/a").body, "HEAD /a");
  EXPECT_EQ(Route(mux, "GET", "/a").body, "GET /a");
  // The narrower "GET /b/x" doesn't take POST, so the pattern without a method answers instead of
  // a 405.
  EXPECT_EQ(Route(mux, "POST", "/b/x").body, "/b/{rest...} rest=x");
  EXPECT_EQ(Route(mux, "GET", "/b/x").body, "GET /b/x");
}

TEST(MuxTest, AsHandlerOutlivesTheMux) {
  Handler h;
  {
    // The mux is destroyed at the end of this block, before h is called; h then lives on its share
    // of the routes.
    Mux mux = Build({"GET /x"});
    h = mux.AsHandler();
  }
  auto r = NewRequest("GET", "/x");
  ResponseWriter w;
  h(w, *r);
  EXPECT_EQ(w.body(), "GET /x");
}

}  // namespace
}  // namespace mw::http

namespace mw::http {
namespace {

TEST(MuxTest, HeadStagesAreFoundForTheirRoutesOnly) {
  Mux mux;
  auto stage = [](std::string tag) {
    return [tag](ResponseWriter&, Request& r) -> std::optional<BodyLimit> {
      // The text carries the path value, so "a 7" shows that the lookup had bound id before the
      // stage ran.
      return BodyLimit{.max_bytes = 5, .too_large_text = tag + " " + r.PathValue("id")};
    };
  };
  auto plain = [](ResponseWriter&, Request&) {};
  ASSERT_TRUE(mux.Handle("POST /a/{id}", plain, stage("a")).has_value());
  ASSERT_TRUE(mux.Handle("POST /files/{id...}", plain, stage("files")).has_value());
  ASSERT_TRUE(mux.Handle("POST /b", plain).has_value());
  EXPECT_TRUE(mux.HasHeadStages());
  struct Case {
    std::string method, target, text;  // "" = no head stage
  } cases[] = {
      {"POST", "/a/7", "a 7"},       {"POST", "/files/x/y", "files x/y"}, {"POST", "/b", ""},
      {"GET", "/a/7", ""},           {"POST", "/nothing", ""},
      {"POST", "/a/../a/7", ""},  // the router redirects it first
  };
  for (const auto& c : cases) {
    auto r = NewRequest(c.method, c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    // An empty stage has several causes in the table: /b matches a route without one, GET /a/7 has
    // the wrong method, and /nothing matches no route.
    HeadStage head = mux.AsHeadLookup()(*r);
    ASSERT_EQ(static_cast<bool>(head), !c.text.empty()) << c.method << " " << c.target;
    if (!head) continue;
    ResponseWriter w;
    auto limit = head(w, *r);
    ASSERT_TRUE(limit.has_value());
    EXPECT_EQ(limit->too_large_text, c.text);
    EXPECT_EQ(r->pattern.empty(), false);
  }
  // A route registered without a stage must not count as having one.
  EXPECT_FALSE(Build({"/x"}).HasHeadStages());
}

// The head lookup names the route (the server's pool tells routes apart by
// it), through a mux mounted under a subtree too.
TEST(MuxTest, HeadLookupNamesTheRouteThroughMountedMuxes) {
  auto plain = [](ResponseWriter&, Request&) {};
  Mux inner;
  ASSERT_TRUE(inner.Handle("GET /v1/agents/{host}", plain).has_value());
  ASSERT_TRUE(inner.Handle("POST /v1/login", plain, [](ResponseWriter&, Request&) -> std::optional<BodyLimit> {
                     return BodyLimit{.max_bytes = 9};
                   }).has_value());
  // Mounted with fields of its own for every answer, as the console's is.
  Mux fielded;
  ASSERT_TRUE(fielded.Handle("GET /v2/items/{id}", [](ResponseWriter& w, Request& r) {
                       w.Write("item " + r.PathValue("id"));
                     }).has_value());
  auto before = [](ResponseWriter& w, const Request&) { w.header().Set("X-Before", "1"); };
  Mux outer;
  // The mount has no method, so POST /v1/login gets through to the inner mux. The prefix is not
  // stripped: inner patterns spell out the full path, /v1 included.
  ASSERT_TRUE(outer.Handle("/v1/", inner.AsHandler()).has_value());
  ASSERT_TRUE(outer.Handle("/v2/", fielded.AsHandler(before)).has_value());
  ASSERT_TRUE(outer.Handle("GET /static/", plain).has_value());
  // The pattern is that of the innermost route found. For /v1/nothing the inner mux has no match,
  // so the mount's own "/v1/" stays; /elsewhere matches nothing at all and leaves it empty.
  struct Case {
    std::string method, target, pattern;
    bool head;
  } cases[] = {
      {"GET", "/v1/agents/web1", "GET /v1/agents/{host}", false},
      {"POST", "/v1/login", "POST /v1/login", true},
      {"GET", "/v1/nothing", "/v1/", false},
      {"GET", "/v2/items/7", "GET /v2/items/{id}", false},
      {"GET", "/static/app.js", "GET /static/", false},
      {"GET", "/elsewhere", "", false},
  };
  for (const auto& c : cases) {
    auto r = NewRequest(c.method, c.target);
    ASSERT_TRUE(r.has_value()) << c.target;
    HeadStage head = outer.AsHeadLookup()(*r);
    EXPECT_EQ(static_cast<bool>(head), c.head) << c.target;
    EXPECT_EQ(r->pattern, c.pattern) << c.target;
    // The mount has no wildcard, so this value can only have been bound by the inner route.
    if (c.target == "/v1/agents/web1") {
      EXPECT_EQ(r->PathValue("host"), "web1");
    }
  }
  // The fields come with the routed answer and with the inner mux's 404.
  for (const auto& [target, body] : {std::pair{"/v2/items/7", "item 7"}, std::pair{"/v2/none", "404 page not found\n"}}) {
    auto r = NewRequest("GET", target);
    ASSERT_TRUE(r.has_value());
    ResponseWriter w;
    outer.ServeHTTP(w, *r);
    EXPECT_EQ(w.body(), body) << target;
    // The hook runs before the inner mux routes, which is why even its 404 carries the field.
    EXPECT_EQ(w.header().Get("X-Before"), "1") << target;
  }
}

}  // namespace
}  // namespace mw::http
