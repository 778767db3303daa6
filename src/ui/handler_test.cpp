/*
 * Drives the console handler with requests built in memory and checks status, headers and body.
 * The fixture builds the handler over a small embedded tree, with stub callbacks that answer with
 * distinct statuses and take one fixed cookie as proof of sign-in. Tests change the origin list
 * between requests and read warnings back from a captured log. The origin parser, the head stage
 * and the real embedded tree have tests of their own, without the fixture.
 */
#include "ui/handler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "embedded/ui_fixture.h"
#include "log/log.h"

namespace mw::ui {
namespace {

// Collects log output in one string, so a test can count how often a warning was written.
struct Lines : log::Sink {
  std::mutex mu;
  std::string text;
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    text += line;
  }
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stubs answer 303 and 204, so a status alone shows which callback ran.
    h_ = HandlerFor(
        embedded::UIFixture(),
        [](http::ResponseWriter& w, http::Request&) {
          w.header().Set("Location", "/");
          w.WriteHeader(303);
        },
        [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); },
        [](const http::Request& r) { return r.header.Get("Cookie") == "moat_session=ok"; },
        [this] { return origins_; }, &logger_);
  }

  // Runs one request through the handler and returns the recorded answer. A target that does not
  // parse fails the expectation but does not stop the helper, so callers should pass valid ones.
  http::ResponseWriter get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                           const std::string& method = "GET") {
    auto r = http::NewRequest(method, target);
    EXPECT_TRUE(r.has_value()) << target;
    for (auto& [k, v] : headers) r->header.Add(k, v);
    http::ResponseWriter w;
    h_(w, *r);
    return w;
  }

  // An answer holds its content either as collected bytes or as a reader with a known length; this
  // returns the text for both.
  static std::string body(http::ResponseWriter& w) {
    if (!w.has_reader()) return w.body();
    std::string out(static_cast<size_t>(w.reader_length()), '\0');
    size_t got = 0;
    // A read may give fewer bytes than asked for, so it repeats until the length is reached, or
    // stops at an error or end of data.
    while (got < out.size()) {
      auto n = w.reader()(out.data() + got, out.size() - got);
      if (!n || *n == 0) break;
      got += *n;
    }
    out.resize(got);
    return out;
  }

  // The handler's callback reads this at each request, so a new value takes effect on the next
  // get() without rebuilding h_.
  std::vector<std::string> origins_;
  // Order matters from here on: logger_ is built from lines_, and h_, which keeps a pointer to
  // logger_, is declared last and so destroyed first.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  log::Logger logger_{std::make_shared<log::Output>(lines_)};
  http::Handler h_;
};

const std::string kPolicyTail =
    "; frame-ancestors 'none'; base-uri 'self'; form-action 'self'; object-src 'none'";

TEST_F(HandlerTest, SecurityHeadersOnEveryAnswer) {
  // Fetched first because the "not modified" case has to send back the file's real tag.
  std::string tag = get("/ui/style.css").header().Get("ETag");
  struct Case {
    std::string name, method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"file", "GET", "/ui/style.css", {}, 200},
      {"not modified", "GET", "/ui/style.css", {{"If-None-Match", tag}}, 304},
      {"gated script", "GET", "/ui/app.js", {}, 401},
      {"missing file", "GET", "/ui/nothing.js", {}, 404},
      {"redirect", "GET", "/ui/index.html", {}, 301},
      {"page", "GET", "/servers", {}, 200},
      {"sign-in", "POST", "/ui/login", {}, 303},
      {"sign-out", "POST", "/ui/logout", {}, 204},
      {"wrong method", "POST", "/servers", {}, 405},
  };
  // The cases end in different places: the file server, the sign-in check, the callbacks, the page
  // and the mux's own 405. The headers are the same because they are set before the mux is called.
  for (const auto& c : cases) {
    auto w = get(c.target, c.headers, c.method);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.header().Get("Content-Security-Policy"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
              "data:; connect-src 'self'" +
                  kPolicyTail)
        << c.name;
    EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(w.header().Get("X-Frame-Options"), "DENY") << c.name;
    EXPECT_EQ(w.header().Get("Referrer-Policy"), "no-referrer") << c.name;
  }
}

// The browser is told to stay on TLS only by an answer that came over it
// (or through a local proxy that says so), refusals included.
TEST_F(HandlerTest, TransportSecurityOverTLSOnly) {
  struct Case {
    std::string name;
    bool tls;
    std::string proto, remote;
    bool hsts;
  } cases[] = {
      {"plain", false, "", "192.0.2.1:1", false},
      {"TLS", true, "", "192.0.2.1:1", true},
      {"local proxy over TLS", false, "https", "127.0.0.1:1", true},
      {"a far peer's claim", false, "https", "192.0.2.1:1", false},
  };
  for (const auto& c : cases) {
    // One target for each outcome over plain sign-in state: a page (200), the gated script (401)
    // and a missing file (404).
    for (const char* target : {"/servers", "/ui/app.js", "/ui/nothing.js"}) {
      auto r = http::NewRequest("GET", target);
      ASSERT_TRUE(r.has_value());
      r->tls = c.tls;
      r->remote_addr = c.remote;
      if (!c.proto.empty()) r->header.Set("X-Forwarded-Proto", c.proto);
      http::ResponseWriter w;
      h_(w, *r);
      // Get gives an empty string for a header that was not set, which is what the cases without
      // TLS expect.
      EXPECT_EQ(w.header().Get("Strict-Transport-Security"), c.hsts ? "max-age=31536000" : "")
          << c.name << " " << target << " " << w.status();
    }
  }
}

TEST_F(HandlerTest, OriginsInOrderAndMalformedOnesDropped) {
  origins_ = {"https://v6.example.net", "http://[2001:db8::1]:8080", "https://v4.example.net:8443"};
  auto w = get("/");
  // The search text starts at 'self' and runs on to the next directive, so it proves the order and
  // also that nothing else was added.
  EXPECT_NE(w.header().Get("Content-Security-Policy")
                .find("connect-src 'self' https://v6.example.net http://[2001:db8::1]:8080 "
                      "https://v4.example.net:8443; frame-ancestors"),
            std::string::npos)
      << w.header().Get("Content-Security-Policy");
  // A configured value that would add a directive, or is more than an origin.
  origins_ = {"https://a.example; script-src *", "https://b.example", "https://c.example/path",
              "HTTPS://d.example", "https://e.example:99999", "https://"};
  w = get("/");
  // The semicolon right after b.example shows that none of the five malformed neighbours got in.
  EXPECT_NE(w.header().Get("Content-Security-Policy").find("connect-src 'self' https://b.example;"),
            std::string::npos)
      << w.header().Get("Content-Security-Policy");
  get("/");  // warned once per value
  size_t warnings = 0;
  // Stepping at by one after each hit moves past it; otherwise find would return the same position
  // forever.
  for (size_t at = 0; (at = lines_->text.find("left out of the page's policy", at)) != std::string::npos; ++at) {
    ++warnings;
  }
  // Six origins less the good one makes five. Two requests were made with them, so a count of ten
  // would mean the filter forgot what it had reported.
  EXPECT_EQ(warnings, 5u);
}

TEST(PlainOriginTest, Forms) {
  struct Case {
    std::string origin;
    bool want;
  } cases[] = {
      {"https://example.net", true},   {"http://127.0.0.1:8080", true},
      {"https://[::1]", true},         {"https://[2001:db8::1]:443", true},
      {"https://example.net/", false}, {"https://example.net:", false},
      {"example.net", false},          {"https://ex ample.net", false},
      {"https://a.example\r\nX: y", false}, {"javascript://x'", false},
      {"https://[::1", false},         {"https://u@example.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainOrigin(c.origin), c.want) << c.origin;
}

TEST_F(HandlerTest, ETags) {
  auto w = get("/ui/style.css");
  ASSERT_EQ(w.status(), 200);
  std::string tag = w.header().Get("ETag");
  // Two quotes and 16 hex digits.
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(body(w), "body { color: #222; }\n");
  struct Case {
    std::string name, inm;
    int status;
  } cases[] = {
      {"the tag", tag, 304},
      {"weak form", "W/" + tag, 304},
      {"in a list", "\"x\", " + tag, 304},
      {"another tag", "\"0000000000000000\"", 200},
  };
  for (const auto& c : cases) {
    // The plain tag is answered by serveStatic itself; the weak and list forms differ from it as
    // text and rely on the file server to compare them with the ETag already set.
    auto a = get("/ui/style.css", {{"If-None-Match", c.inm}});
    EXPECT_EQ(a.status(), c.status) << c.name;
    EXPECT_EQ(a.header().Get("ETag"), tag) << c.name;
    EXPECT_EQ(a.header().Get("Cache-Control"), "no-cache") << c.name;
    if (c.status == 304) {
      EXPECT_EQ(body(a), "") << c.name;
    }
  }
  // Each file has its own tag.
  EXPECT_NE(get("/ui/app/core.js").header().Get("ETag"), tag);
}

TEST_F(HandlerTest, AppScriptOnlyForASignedInBrowser) {
  auto w = get("/ui/app.js");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.body(), "sign in\n");
  // A tag here would mean the sign-in check ran after the tag lookup.
  EXPECT_EQ(w.header().Get("ETag"), "");
  w = get("/ui/app.js", {{"Cookie", "moat_session=ok"}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.header().Get("ETag"), "");
  EXPECT_EQ(body(w), "import \"./app/core.js\";\n");
  // Everything else is served to anyone.
  EXPECT_EQ(get("/ui/app/core.js").status(), 200);
  EXPECT_EQ(get("/ui/login.html").status(), 200);
}

TEST_F(HandlerTest, PageChoice) {
  // Paths the mux has no route for get the page as well, so a deep link such as /rules/x works on
  // a fresh load.
  for (std::string path : {"/", "/servers", "/rules/x", "/address/192.0.2.1"}) {
    for (bool in : {false, true}) {
      auto w = in ? get(path, {{"Cookie", "moat_session=ok"}}) : get(path);
      EXPECT_EQ(w.status(), 200) << path;
      EXPECT_EQ(w.header().Get("Cache-Control"), "no-store") << path;
      // Pages bypass the tag lookup: the path alone does not say which of the two files was sent.
      EXPECT_EQ(w.header().Get("ETag"), "") << path;
      EXPECT_NE(w.header().Get("Content-Type").find("text/html"), std::string::npos) << path;
      EXPECT_EQ(body(w), in ? "<!doctype html><title>console</title>\n"
                            : "<!doctype html><title>sign in</title>\n")
          << path << " " << in;
    }
  }
  // The folder gets its index.
  auto w = get("/ui/");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(body(w), "<!doctype html><title>console</title>\n");
}

TEST(HeadTest, AnswersCarryTheHeaders) {
  auto head = Head(
      [](http::ResponseWriter& w, http::Request&) -> std::optional<http::BodyLimit> {
        w.WriteHeader(429);
        return std::nullopt;
      },
      [] { return std::vector<std::string>{"https://x.example"}; });
  auto r = http::NewRequest("POST", "/ui/login");
  http::ResponseWriter w;
  // The inner stage returns nullopt after writing its 429, and the wrapper has to pass that on
  // unchanged.
  EXPECT_FALSE(head(w, *r).has_value());
  EXPECT_EQ(w.status(), 429);
  EXPECT_NE(w.header().Get("Content-Security-Policy").find("connect-src 'self' https://x.example;"),
            std::string::npos);
  EXPECT_EQ(w.header().Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(w.header().Get("Strict-Transport-Security"), "");
  r->tls = true;
  // A fresh writer, so that no header from the plain request is left to satisfy the check.
  http::ResponseWriter tw;
  EXPECT_FALSE(head(tw, *r).has_value());
  EXPECT_EQ(tw.header().Get("Strict-Transport-Security"), "max-age=31536000");
}

TEST(StaticTest, PlaceholdersAreEmbedded) {
  // This is the tree built into the program, not the fixture. servePage asks for index.html and
  // login.html by name and gives a 404 when one is absent.
  const auto& t = Static();
  EXPECT_TRUE(t.Read("index.html").has_value());
  EXPECT_TRUE(t.Read("login.html").has_value());
  ASSERT_TRUE(t.Read("app.js").has_value());
}

}  // namespace
}  // namespace mw::ui
