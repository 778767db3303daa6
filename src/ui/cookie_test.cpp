/*
 * Checks the cookie helpers by the exact Set-Cookie text they produce: the Secure flag for each
 * mix of peer address, TLS and forwarded scheme, then a zero lifetime and a value holding a line
 * break.
 */
#include "ui/cookie.h"

#include <gtest/gtest.h>

namespace mw::ui {
namespace {

using namespace std::chrono_literals;

TEST(CookieTest, SetCookieAttributesAndSecure) {
  struct Case {
    std::string remote;
    bool tls;
    std::string proto;  // X-Forwarded-Proto
    bool secure;
  } cases[] = {
      {"192.0.2.1:4000", false, "", false},
      {"192.0.2.1:4000", true, "", true},
      {"127.0.0.1:4000", false, "HTTPS", true},
      {"[::1]:4000", false, "https", true},
      {"127.0.0.1", false, "https", true},  // no port: the whole address
      {"192.0.2.1:4000", false, "https", false},
      {"127.0.0.1:4000", false, "http", false},
      {"not-an-address", false, "https", false},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/");
    ASSERT_TRUE(r.has_value());
    r->remote_addr = c.remote;
    r->tls = c.tls;
    if (!c.proto.empty()) r->header.Set("X-Forwarded-Proto", c.proto);
    EXPECT_EQ(overTLS(*r), c.secure) << c.remote << " " << c.proto;
    http::ResponseWriter w;
    // The cast to whole seconds drops the 500ms, so Max-Age is 12 * 3600 = 43200.
    ASSERT_TRUE(SetCookie(w, *r, "moat_session", "abc", 12h + 500ms).has_value());
    std::string want = "moat_session=abc; Path=/; Max-Age=43200; HttpOnly; ";
    if (c.secure) want += "Secure; ";
    want += "SameSite=Lax";
    EXPECT_EQ(w.header().Get("Set-Cookie"), want) << c.remote;
  }
}

TEST(CookieTest, ZeroLifetimeDeletesAndHeaderSplittingIsRefused) {
  auto r = http::NewRequest("GET", "/");
  ASSERT_TRUE(r.has_value());
  http::ResponseWriter w;
  // A ttl of zero is turned into a max_age of -1 by SetCookie, which goes out as Max-Age=0.
  ASSERT_TRUE(SetCookie(w, *r, "moat_session", "", 0s).has_value());
  EXPECT_NE(w.header().Get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  http::ResponseWriter w2;
  // The CR LF would end the header early and begin a second one, so SetCookie has to return an
  // error.
  EXPECT_FALSE(SetCookie(w2, *r, "moat_session", "a\r\nX: y", 1h).has_value());
}

}  // namespace
}  // namespace mw::ui
