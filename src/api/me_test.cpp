/*
 * Checks the exemption and detection functions directly, and the caller's own routes through the
 * server's full handler. The route tests share a fixture that opens a fresh store with two
 * accounts, two sessions of one of them and an API token, all under a fixed clock. Requests go
 * through call(), which also runs work put off to the hash pool, so a test sees the finished
 * answer. Steps within one test build on each other's stored state, so their order matters.
 */
#include "api/me.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/config/config.h"
#include "api/server.h"
#include "auth/auth.h"
#include "config/fleet.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;
// A fixed clock, later than the expired Until in the exemption table, so results do not depend on
// the day the tests run.
const Time kNow = Time::Unix(1'800'000'000);
// Shared by both accounts. At 20 characters it clears the minimum of 12 that the "short" step runs
// into.
constexpr std::string_view kPassword = "long enough password";

// The answer as compact JSON, so expectations need not spell the indent.
std::string flat(const std::string& body) {
  // A body that is not JSON comes back unchanged, so a failed expectation still shows what was
  // sent.
  auto v = json::Parse(body);
  if (!v) return body;
  auto out = json::Marshal(*v);
  return out ? *out : body;
}

// Sets just the fields the table varies; ASN and Country keep their defaults, so that no entry is
// skipped on their account.
std::shared_ptr<agent::config::Exemption> exemption(std::string ip, std::string range, std::string until = "",
                                                    std::vector<std::string> paths = {}) {
  auto e = std::make_shared<agent::config::Exemption>();
  e->IP = std::move(ip);
  e->Range = std::move(range);
  e->Until = std::move(until);
  e->OnlyPaths = std::move(paths);
  return e;
}

TEST(ExemptEverywhereTest, Table) {
  auto defaults = std::make_shared<agent::config::Config>();
  defaults->Exemptions = {exemption("192.0.2.7", ""), exemption("", "198.51.100.0/24"),
                          exemption("203.0.113.9", "", "2020-01-01T00:00:00Z"),
                          exemption("203.0.113.10", "", "", {"/login"}), exemption("", "2001:db8::/32")};
  config::Fleet fleet;
  fleet.Defaults = defaults;
  struct Case {
    std::string addr;
    bool want;
  } cases[] = {
      {"192.0.2.7", true},         {"::ffff:192.0.2.7", true}, {"198.51.100.200", true},
      {"::ffff:198.51.100.1", true}, {"203.0.113.9", false},   {"203.0.113.10", false},
      {"2001:db8::1", true},       {"192.0.2.8", false},       {"192.0.2.0/24", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exemptEverywhere(&fleet, kNow, c.addr), c.want) << c.addr;
  // Without a fleet there are no exemptions, even for an address the table above covers.
  EXPECT_FALSE(exemptEverywhere(nullptr, kNow, "192.0.2.7"));
}

// For ipv4 both forms are set and the host must win; for ipv6 there is just the URL, which must
// come through untouched. The port 8443 has to survive into the origin, since an origin includes
// it.
TEST(DetectTest, HostBeforeURL) {
  config::Public both;
  both.IPv4Host = "v4.example.org";
  both.IPv4URL = "https://other.example.org/me";
  both.IPv6URL = "https://v6.example.org:8443/public/me";
  auto urls = detectURLs(both);
  EXPECT_EQ(urls["ipv4"], "https://v4.example.org/public/me");
  EXPECT_EQ(urls["ipv6"], "https://v6.example.org:8443/public/me");
  EXPECT_EQ(detectOrigins(both), (std::vector<std::string>{"https://v4.example.org", "https://v6.example.org:8443"}));
  config::Public v6;
  v6.IPv6URL = "https://v6.example.org/me";
  // A family that is not configured must be absent, not present with an empty URL.
  EXPECT_EQ(detectURLs(v6).count("ipv4"), 0u);
  EXPECT_TRUE(detectOrigins(config::Public{}).empty());
}

// The members are filled in SetUp for each test anew, so a rename or password change in one test
// does not reach another.
class MeTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Lowers the hashing cost so the tests stay quick; it comes before the first HashPassword call
    // so that the stored hashes use it too.
    auth::SetCostForTests(4);
    TempDirTest::SetUp();
    auto& st = OpenStore();
    s_.store = &st;
    s_.now = [] { return kNow; };
    // handlePatchMe sends password changes through this pool, so those steps cannot run without
    // it.
    s_.hashing = std::make_shared<HashPool>(2);
    // The suffix is there to be dropped: WhoAmI expects "0.1.0". The empty text below must show as
    // "dev".
    s_.version = *version::Parse("0.1.0~dev.893");
    s_.minAgent = *version::Parse("");
    h_ = s_.Handler();
    auto hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(st.CreateAccount("root", *hash, "admin", "", "t", kNow));
    // Exists to be collided with, when "root" tries to take the name "OTHER".
    ASSERT_TRUE(st.CreateAccount("other", *hash, "admin", "", "t", kNow));
    // Two sessions of the same person, so that a password change can be seen to keep the one that
    // asked and close the other.
    session_ = *st.OpenSession("root", "127.0.0.1", kNow, kNow.Add(12h));
    second_ = *st.OpenSession("root", "127.0.0.1", kNow, kNow.Add(12h));
    token_ = *st.CreateAPIToken("adm", "admin", "", "t", kNow, Time());
  }

  // Sends one request, either as the person with `session_` or with the API token, so the same
  // route can be tried both ways.
  http::ResponseWriter call(const std::string& method, const std::string& target, const std::string& body,
                            bool asSession = true) {
    auto r = http::NewRequest(method, target, body);
    EXPECT_TRUE(r.has_value()) << target;
    // Given with a port to show that the address in the answer comes without it.
    r->remote_addr = "127.0.0.1:4000";
    if (asSession) {
      r->header.Set("Cookie", "moat_session=" + session_);
      r->header.Set("X-Moat-UI", "1");
    } else {
      r->header.Set("Authorization", "Bearer " + token_);
    }
    http::ResponseWriter w;
    // Password work is only queued on the writer at this point. The loop below runs it to the end,
    // otherwise the answer would still be missing.
    h_(w, *r);
    while (w.deferred()) w.RunDeferred();
    return w;
  }
  std::string get(const std::string& method, const std::string& target, const std::string& body,
                  bool asSession = true) {
    return flat(call(method, target, body, asSession).body());
  }

  Server s_;
  http::Handler h_;
  std::string session_, second_, token_;
};

// No fleet is set on the server, hence address_exempt is false and `detect` is absent. The token's
// answer also lacks `email` and `totp`, which belong to an account.
TEST_F(MeTest, WhoAmI) {
  EXPECT_EQ(get("GET", "/v1/me", ""),
            "{\"address\":\"127.0.0.1\",\"address_exempt\":false,\"email\":\"\",\"kind\":\"account\","
            "\"name\":\"root\",\"role\":\"admin\",\"totp\":false}");
  EXPECT_EQ(get("GET", "/v1/me", "", false), "{\"address\":\"127.0.0.1\",\"address_exempt\":false,\"kind\":\"token\",\"name\":\"adm\","
                      "\"role\":\"admin\"}");
  EXPECT_EQ(get("GET", "/v1/me/prefs", "", false), "{\"views\":[]}");
  EXPECT_EQ(call("GET", "/v1/me/exempt?value=192.0.2.0/24", "", false).status(), 400);
  EXPECT_EQ(get("GET", "/v1/version", ""), "{\"controller\":\"0.1.0\",\"min_agent\":\"dev\"}");
}

// Refused and accepted bodies alternate on one account, and the read at the end must show the
// accepted values. 0.5 is under the lower bound of 1, null is no boolean, "colour" has no row in
// the table, and 700 + 1400 = 2100 bytes exceed the signature limit of 2000.
TEST_F(MeTest, Preferences) {
  struct Step {
    std::string body;
    int status;
    std::string want;
  } steps[] = {
      {R"({"display":{"feedEvery":0.5}})", 400,
       "display: feedEvery is not a preference this console keeps, or not a value it accepts"},
      {R"({"display":{"rail":null}})", 400, "display: rail is not"},
      {R"({"display":{"colour":"x"}})", 400, "display: colour is not"},
      {R"({"display":{"feedEvery":2.5,"tz":"","banAccent":"#A0b1C2"}})", 200, "{\"saved\":true}"},
      {R"({"signature":"ok\r\nline","theme":"purple"})", 400, "theme: system, dark or light"},
      {R"({"signature":")" + std::string(700, 'x') + std::string(1400, 'y') + R"("})", 400,
       "signature: 2000 characters at most"},
      {R"({"signature":")" + std::string(1999, 's') + R"(\n\n\n"})", 200, "saved"},
      {R"({"views":"not a list"})", 400, "malformed request"},
      {R"({"views":[{"page":"servers"}],"theme":"dark"})", 200, "saved"},
  };
  for (const auto& s : steps) {
    auto w = call("PUT", "/v1/me/prefs", s.body);
    EXPECT_EQ(w.status(), s.status) << s.body.substr(0, 60) << ": " << w.body();
    // Searches for a part of the answer, so a step can name just the words that matter.
    EXPECT_NE(flat(w.body()).find(s.want), std::string::npos) << s.body.substr(0, 60) << ": " << w.body();
  }
  auto got = get("GET", "/v1/me/prefs", "");
  EXPECT_NE(got.find("\"display\":{\"feedEvery\":2.5,\"tz\":\"\",\"banAccent\":\"#A0b1C2\"}"), std::string::npos) << got;
  // The three trailing newlines sent with this signature are gone, and it has replaced the shorter
  // one from the step before.
  EXPECT_NE(got.find("\"signature\":\"" + std::string(1999, 's') + "\""), std::string::npos);
  EXPECT_NE(got.find("\"theme\":\"dark\""), std::string::npos);
  EXPECT_NE(got.find("\"views\":[{\"page\":\"servers\"}]"), std::string::npos);
  EXPECT_EQ(call("PUT", "/v1/me/prefs", R"({"theme":"dark"})", false).status(), 403);
}

// The refusals come first because they need the old password still in force; the one step that
// succeeds in changing it is last. "OTHER" meets "other" with 409, so the store compares names
// without regard to letter case.
TEST_F(MeTest, ChangesOfOneself) {
  struct Step {
    std::string body;
    int status;
    std::string want;
  } steps[] = {
      {"{}", 200, "{\"changed\":[],\"name\":\"root\"}"},
      {R"({"password":"a brand new passphrase"})", 403, "the current password is not right"},
      {R"({"password":"a brand new passphrase","current_password":"wrong"})", 403,
       "the current password is not right"},
      {R"({"password":"short","current_password":"long enough password"})", 400, "at least 12"},
      {R"({"email":"a@b\r\nBcc: x@y"})", 400, "that is not an email address"},
      {R"({"email":"no-at-sign"})", 400, "that is not an email address"},
      {R"({"username":"OTHER"})", 409, "already exists"},
      {R"({"username":"has space"})", 400, "username: no spaces"},
      // A client account cannot pass itself off as an agent in the audit trail.
      {R"({"username":"agent:web00002"})", 400, "username: no \\\":\\\""},
      {R"({"username":"rtl\u202egnp"})", 400, "username: only visible characters"},
      {R"({"password":"a brand new passphrase","current_password":"long enough password","email":" r@x.example "})",
       200, "{\"changed\":[\"password\",\"email\"],\"name\":\"root\"}"},
  };
  for (const auto& s : steps) {
    auto w = call("PATCH", "/v1/me", s.body);
    EXPECT_EQ(w.status(), s.status) << s.body << ": " << w.body();
    EXPECT_NE(flat(w.body()).find(s.want), std::string::npos) << s.body << ": " << w.body();
  }
  // The session of the request stays; the other one is closed.
  EXPECT_TRUE(s_.store->SessionExpiry(session_, kNow)->Valid);
  EXPECT_FALSE(s_.store->SessionExpiry(second_, kNow)->Valid);
  // Reads the hash back from the store, which shows that the new password was really saved and not
  // just reported as changed.
  auto cred = s_.store->Credentials("root");
  ASSERT_TRUE(cred);
  EXPECT_TRUE(auth::CheckPassword(cred->PasswordHash, "a brand new passphrase"));
  // Both changes of one request share a single entry, listed in the order they were made.
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'account' AND detail = 'password, email changed by the person'"), 1);
  EXPECT_EQ(call("PATCH", "/v1/me", "{}", false).status(), 403);
  // A rename in another letter case is a rename.
  EXPECT_EQ(get("PATCH", "/v1/me", R"({"username":"Root"})"), "{\"changed\":[\"username\"],\"name\":\"Root\"}");
}

}  // namespace
}  // namespace mw::api
