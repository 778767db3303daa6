/*
 * Drives the people routes through the server's own handler against a temporary store, and checks
 * the name and address rules directly in a table. Each test starts from one admin account with a
 * session, one admin token and one tenant. Requests go out as the token unless a test asks for the
 * session, and jobs the handlers defer are run before the answer is examined. Step lists share one
 * store, so their order matters. Where an answer does not tell enough, the tests read the store or
 * its audit table.
 */
#include "api/people.h"

#include <gtest/gtest.h>

#include <chrono>

#include "api/server.h"
#include "auth/auth.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

// The clock stands still at this instant for the server and the fixture alike, so expiry times can
// be compared exactly.
const Time kNow = Time::Unix(1'800'000'000);

struct Step {
  std::string method, target, body;
  int status;
  // An empty text is found in every answer, so such a step would check only the status.
  std::string want;  // a part of the answer; "=" prefix: the whole answer
};

class PeopleTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    // A low bcrypt cost keeps the many password hashes quick. It is set for the whole process, and
    // setting it before each test also undoes a change left by another one.
    auth::SetCostForTests(4);
    TempDirTest::SetUp();
    auto& st = OpenStore();
    // The store, the clock and the pool are in place before Handler is asked for.
    s_.store = &st;
    s_.now = [] { return kNow; };
    s_.hashing = std::make_shared<HashPool>(2);
    h_ = s_.Handler();
    auto hash = auth::HashPassword("long enough password");
    // This account, the token and the tenant below each write one audit entry; the Audit test
    // counts on exactly these three.
    ASSERT_TRUE(st.CreateAccount("root", *hash, "admin", "", "t", kNow));
    // The session lasts twelve hours from kNow, and as the clock does not move it stays valid
    // throughout a test.
    session_ = *st.OpenSession("root", "127.0.0.1", kNow, kNow.Add(12h));
    admin_ = *st.CreateAPIToken("adm", "admin", "", "t", kNow, Time());
    ASSERT_TRUE(st.CreateOwner("acme", "", std::nullopt, "t", kNow));
  }

  // The same request can be sent as a person or as a token, which matters where a handler looks at
  // p.Account.
  http::ResponseWriter call(const std::string& method, const std::string& target, const std::string& body,
                            bool asSession = false) {
    auto r = http::NewRequest(method, target, body);
    EXPECT_TRUE(r.has_value()) << target;
    r->remote_addr = "127.0.0.1:4000";
    if (asSession) {
      // A session call carries the cookie and the X-Moat-UI header together, a token call only the
      // bearer header.
      r->header.Set("Cookie", "moat_session=" + session_);
      r->header.Set("X-Moat-UI", "1");
    } else {
      r->header.Set("Authorization", "Bearer " + admin_);
    }
    http::ResponseWriter w;
    h_(w, *r);
    // Handlers that hash a password only queue a job. Without running it here the answer would
    // still be unwritten when the test reads it.
    if (w.deferred()) w.RunDeferred();
    return w;
  }

  // The steps run in order against the same store, so a later one sees what earlier ones changed.
  // The checks are EXPECT, so one failing step does not hide the rest, though it may cause later
  // ones to fail.
  void run(std::initializer_list<Step> steps) {
    for (const auto& s : steps) {
      auto w = call(s.method, s.target, s.body);
      std::string what = s.method + " " + s.target + " " + s.body;
      EXPECT_EQ(w.status(), s.status) << what << ": " << w.body();
      // The sign is cut off and the rest must equal the body, its final line end included.
      if (s.want.starts_with("=")) {
        EXPECT_EQ(w.body(), s.want.substr(1)) << what;
      } else {
        EXPECT_NE(w.body().find(s.want), std::string::npos) << what << ": " << w.body();
      }
    }
  }

  // Both columns must match exactly, so an empty detail counts only entries without one.
  int64_t audits(const std::string& action, const std::string& detail) {
    return Count("SELECT count(*) FROM audit WHERE action = '" + action + "' AND detail = '" + detail + "'");
  }

  // h_ comes from s_, and the order of the members destroys it first.
  Server s_;
  http::Handler h_;
  std::string session_, admin_;
};

const std::string kNoSpaces = "name: no spaces — it is what the person signs in with";

TEST_F(PeopleTest, Accounts) {
  // ops2 goes through its whole life here: created, refused under another case, refused a purge
  // while active, then disabled and purged. Moving one of these steps changes the status of the
  // others. The rest are refusals that leave nothing behind, or accounts used by the checks after
  // the list.
  run({
      {"POST", "/v1/accounts", R"({"name":"ops2","password":"twelve chars"})", 200,
       "={\n  \"name\": \"ops2\",\n  \"role\": \"admin\",\n  \"owner\": \"\"\n}\n"},
      {"POST", "/v1/accounts", R"({"name":"Ops2","password":"twelve chars"})", 409,
       R"(an account named \"Ops2\" already exists (names are not case-sensitive))"},
      {"POST", "/v1/accounts", R"({"name":"c1","password":"twelve chars","owner":"nope"})", 409,
       R"(no owner named \"nope\")"},
      {"POST", "/v1/accounts", R"({"name":"c2","password":"twelve chars","owner":"acme"})", 200,
       R"("role": "owner")"},
      {"POST", "/v1/accounts", R"({"name":"","password":"twelve chars"})", 400, "an account has a name"},
      {"POST", "/v1/accounts", R"({"name":"a/b","password":"twelve chars"})", 400, kNoSpaces},
      {"POST", "/v1/accounts", R"({"name":"a@b","password":"twelve chars"})", 400, kNoSpaces},
      {"POST", "/v1/accounts", R"({"name":"a\u001b[2Jb","password":"twelve chars"})", 400, kNoSpaces},
      {"POST", "/v1/accounts", R"({"name":"short","password":"eleven char"})", 400,
       "a password has at least 12 characters"},
      {"POST", "/v1/accounts", R"({"name":"m1","password":"twelve chars","email":"a@b.example\r\nBcc: x@y"})",
       400, "that is not an email address"},
      {"POST", "/v1/accounts", R"({"name":"m2","password":"twelve chars","role":"admin"})", 400,
       "malformed request: json: unknown field"},
      {"POST", "/v1/accounts", R"({"name":"m3","password":"twelve chars","email":" m3@b.example "})", 200,
       "m3"},
      {"PATCH", "/v1/accounts/ghost", "{}", 200, "={\n  \"name\": \"ghost\"\n}\n"},
      {"PATCH", "/v1/accounts/ghost", R"({"email":"g@h.example"})", 404, R"(no account named \"ghost\")"},
      {"PATCH", "/v1/accounts/OPS2", R"({"email":" p@q.example "})", 200, R"("name": "OPS2")"},
      {"PATCH", "/v1/accounts/ops2", R"({"email":"p@q\r.example"})", 400, "that is not an email address"},
      {"PATCH", "/v1/accounts/ops2", R"({"email":"no at sign"})", 400, "that is not an email address"},
      {"POST", "/v1/accounts/ghost/password", R"({"password":"twelve chars"})", 404, "no account named"},
      {"POST", "/v1/accounts/ghost/password", R"({"password":"short"})", 400, "at least 12"},
      {"DELETE", "/v1/accounts/ops2?purge=1", "", 409, R"(no disabled account named \"ops2\" — disable it first)"},
      {"DELETE", "/v1/accounts/ops2", "", 200, R"("status": "disabled, sessions closed")"},
      {"DELETE", "/v1/accounts/ops2?purge=1", "", 200, R"("status": "removed")"},
      {"DELETE", "/v1/accounts/ghost", "", 404, "no account named"},
  });
  auto a = store_->Account("m3");
  ASSERT_TRUE(a && *a);
  // The blanks around the address in the request were trimmed before it was stored.
  EXPECT_EQ((*a)->Email, "m3@b.example");
  // Only the patch of OPS2 counts. The empty patch of ghost changes nothing, the one with an
  // address fails before the audit, and the address given while creating m3 is not logged as
  // "email set".
  EXPECT_EQ(audits("account", "email set"), 1);
  // The list: field names as keys, zero times written as Go does.
  auto w = call("GET", "/v1/accounts", "");
  EXPECT_EQ(w.status(), 200);
  // Matching several lines at once fixes the order of the keys as well as their names.
  EXPECT_NE(w.body().find("\"Name\": \"c2\",\n    \"Role\": \"owner\",\n    \"Owner\": \"acme\",\n    "
                          "\"Email\": \"\",\n    \"TOTP\": false,"),
            std::string::npos)
      << w.body();
  EXPECT_NE(w.body().find("\"LastLogin\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  // The list must mention no password at all, neither a value nor a key of that name in small
  // letters.
  EXPECT_EQ(w.body().find("password"), std::string::npos);
}

TEST_F(PeopleTest, DisablingOneself) {
  // The second argument is the stored hash, not a password, so "x" does for an account nobody
  // signs in to here.
  ASSERT_TRUE(store_->CreateAccount("ops1", "x", "admin", "", "t", kNow));
  // Signed in as root, root cannot disable ROOT; a token can.
  auto w = call("DELETE", "/v1/accounts/ROOT", "", true);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "{\"error\":\"you cannot disable your own account — another administrator can\"}\n");
  // The purge form is refused by the same check, with 403 and not the 409 of an active account.
  EXPECT_EQ(call("DELETE", "/v1/accounts/ROOT?purge=1", "", true).status(), 403);
  EXPECT_EQ(call("DELETE", "/v1/accounts/ops1", "", true).status(), 200);
  // This call uses the token, so the caller is no account and root may be disabled.
  EXPECT_EQ(call("DELETE", "/v1/accounts/root", "").status(), 200);
}

TEST_F(PeopleTest, PasswordChangeEndsSessions) {
  // Stored with a capital and changed through "ops3" below: the session can only end if the
  // handler looks up the stored name first.
  ASSERT_TRUE(store_->CreateAccount("Ops3", "x", "admin", "", "t", kNow));
  std::string s1 = *store_->OpenSession("Ops3", "x", kNow, kNow.Add(1h));
  auto w = call("POST", "/v1/accounts/ops3/password", R"({"password":"a new password"})");
  EXPECT_EQ(w.status(), 200);
  // The answer repeats the name as it was typed in the path, not as it is stored.
  EXPECT_EQ(w.body(), "{\n  \"status\": \"password changed\",\n  \"name\": \"ops3\"\n}\n");
  // The clock has not moved and the session had an hour left, so only the password change can have
  // ended it.
  EXPECT_FALSE(store_->SessionExpiry(s1, kNow)->Valid);
  auto cred = store_->Credentials("ops3");
  EXPECT_TRUE(auth::CheckPassword(cred->PasswordHash, "a new password"));
  EXPECT_EQ(audits("password", "changed"), 1);
}

TEST_F(PeopleTest, OneTimeCodesAreSealed) {
  ASSERT_TRUE(store_->CreateAccount("ops4", "x", "admin", "", "t", kNow));
  // Enrolled twice to show that the second secret differs from the first and is the one kept.
  auto first = call("POST", "/v1/accounts/ops4/totp", "");
  ASSERT_EQ(first.status(), 200) << first.body();
  EXPECT_EQ(first.header().Get("Cache-Control"), "no-store");
  auto second = call("POST", "/v1/accounts/ops4/totp", "");
  auto secretOf = [](const std::string& body) {
    // The text searched for is 11 characters long, so at points to the first character of the
    // secret. The 32 taken from there must be all of it, or the comparison with the stored
    // credentials below fails.
    auto at = body.find("\"secret\": \"") + 11;
    return body.substr(at, 32);
  };
  std::string secret = secretOf(second.body());
  EXPECT_NE(secretOf(first.body()), secret);
  EXPECT_NE(second.body().find("\"uri\": \"otpauth://totp/Moatwarden:ops4?secret=" + secret), std::string::npos);
  std::string stored;
  // Reads the column directly, past the store's own unsealing, to see what is really written;
  // Credentials below gives the opened secret.
  ASSERT_TRUE(store_->db().QueryRow("SELECT totp_secret FROM accounts WHERE name = 'ops4'", {}, stored));
  EXPECT_TRUE(stored.starts_with("enc1:")) << stored;
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_EQ(store_->Credentials("ops4")->TOTPSecret, secret);
  EXPECT_EQ(call("POST", "/v1/accounts/ghost/totp", "").status(), 404);
  auto drop = call("DELETE", "/v1/accounts/ops4/totp", "");
  EXPECT_EQ(drop.body(), "{\n  \"status\": \"one-time codes no longer required\",\n  \"name\": \"ops4\"\n}\n");
  EXPECT_EQ(store_->Credentials("ops4")->TOTPSecret, "");
  // Both enrolments are logged, while the failed one for ghost leaves no entry.
  EXPECT_EQ(audits("totp", "enrolled"), 2);
  EXPECT_EQ(audits("totp", "removed"), 1);
}

TEST_F(PeopleTest, Tokens) {
  auto w = call("POST", "/v1/tokens", R"({"name":"t1"})");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
  EXPECT_NE(w.body().find("\"owner\": \"\",\n  \"token\": \""), std::string::npos) << w.body();
  // The text searched for is 10 characters long, so at is the start of the token, which runs up to
  // the next quote.
  auto at = w.body().find("\"token\": \"") + 10;
  std::string secret = w.body().substr(at, w.body().find('"', at) - at);
  EXPECT_EQ(secret.size(), 43u);
  // t1 already exists from the call above. It is refused a purge while valid, then revoked twice
  // and at last purged with "yes", which shows that every non-empty value counts. The two zero
  // durations get different messages, and "0d" is compared whole so that no hint about units
  // follows.
  run({
      {"POST", "/v1/tokens", R"({"name":""})", 400, "a token has a name"},
      {"POST", "/v1/tokens", R"({"name":"a\nb"})", 400,
       "a token's name: only visible characters — no control, direction or zero-width characters"},
      {"POST", "/v1/tokens", R"({"name":"t2","expires":"0s"})", 400,
       R"(invalid duration \"0s\" (write 30s, 10m, 2h, 30d or 4w))"},
      {"POST", "/v1/tokens", R"({"name":"t2","expires":"0d"})", 400, R"(=)"
                                                                       R"({"error":"invalid duration \"0d\""})"
                                                                       "\n"},
      {"POST", "/v1/tokens", R"({"name":"t1"})", 409, R"(a token named \"t1\" already exists)"},
      {"POST", "/v1/tokens", R"({"name":"t4","role":"admin"})", 400, "unknown field"},
      {"POST", "/v1/tokens", R"({"name":"t5","owner":"acme"})", 200, R"("role": "owner")"},
      {"POST", "/v1/tokens", R"({"name":"t6","owner":"nope"})", 409, R"(no owner named \"nope\")"},
      {"POST", "/v1/tokens", R"({"name":"t3","expires":"30d"})", 200, "t3"},
      {"DELETE", "/v1/tokens/ghost", "", 404, R"(no token named \"ghost\")"},
      {"DELETE", "/v1/tokens/ghost?purge=1", "", 404, R"(no token named \"ghost\")"},
      {"DELETE", "/v1/tokens/t1?purge=1", "", 409, R"(\"t1\" is still valid — revoke it first)"},
      {"DELETE", "/v1/tokens/t1", "", 200, "={\n  \"revoked\": \"t1\"\n}\n"},
      {"DELETE", "/v1/tokens/t1", "", 200, "revoked"},
      {"DELETE", "/v1/tokens/t1?purge=yes", "", 200, "={\n  \"deleted\": \"t1\"\n}\n"},
  });
  // Both revocations of t1 are logged, the second one too; the purges are not counted under this
  // action.
  EXPECT_EQ(audits("revoke-token", ""), 2);
  auto list = call("GET", "/v1/tokens", "");
  EXPECT_EQ(list.body().find(secret), std::string::npos);
  EXPECT_EQ(list.body().find("\"Name\": \"t1\""), std::string::npos);
  EXPECT_NE(list.body().find("\"LastUsed\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  auto tokens = store_->APITokens();
  for (const auto& t : *tokens) {
    if (t.Name == "t3") {
      // "30d" is thirty times 24 hours from the fixed clock, so the seconds must agree exactly.
      EXPECT_EQ(t.ExpiresAt.Unix(), kNow.Add(30 * 24h).Unix());
    }
  }
}

TEST_F(PeopleTest, Audit) {
  // Odd numbers are by alice and even ones by bob, so each has 60 entries and the last, t119, is
  // by alice.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(store_->Audit(kNow, i % 2 ? "alice" : "bob", "thing", "t" + std::to_string(i), "50% done"));
  }
  auto count = [this](const std::string& q) {
    auto w = call("GET", "/v1/audit" + q, "");
    EXPECT_EQ(w.status(), 200) << q << w.body();
    size_t n = 0;
    // Counts rows by their "ID" key. The step of one moves past the match just found, without
    // which the search would find it again forever.
    for (size_t at = 0; (at = w.body().find("\"ID\":", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  // Without a limit the page is 100 rows, fewer than the 123 that exist, so the default shows.
  EXPECT_EQ(count(""), 100u);
  EXPECT_EQ(count("?limit=5"), 5u);
  // An unreadable limit becomes 0 and gets the default page.
  EXPECT_EQ(count("?limit=abc"), 100u);
  // The fixture's own account, token and tenant wrote three entries.
  EXPECT_EQ(count("?limit=5000"), 123u);
  // The range is exclusive: no entry has an ID below 1.
  EXPECT_EQ(count("?before=1"), 0u);
  // who must match whole, so "ali" finds nobody, while q below searches for a part and finds
  // alice's 60.
  EXPECT_EQ(count("?who=ali"), 0u);
  EXPECT_EQ(count("?q=ali&limit=1000"), 60u);
  // Of a repeated parameter only the first counts, so bob's entries stay out.
  EXPECT_EQ(count("?who=alice&who=bob&limit=1000"), 60u);
  // A q of blanks alone does not filter: all 123 entries come back.
  EXPECT_EQ(count("?q=%20%20&limit=1000"), 123u);
  auto w = call("GET", "/v1/audit?since=2026-09-12", "");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"since: a time like 2026-09-12T10:00:00Z\"}\n");
  w = call("GET", "/v1/audit?limit=1", "");
  // The newest entry comes first, and at equal times that is the last one written.
  EXPECT_NE(w.body().find("\"Who\": \"alice\",\n    \"Action\": \"thing\",\n    \"Target\": \"t119\""),
            std::string::npos)
      << w.body();
  w = call("GET", "/v1/audit/facets", "");
  EXPECT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find("\"actions\": [\n    {\n      \"value\": \"thing\",\n      \"n\": 120"),
            std::string::npos)
      << w.body();
  EXPECT_NE(w.body().find("\"total\": 123"), std::string::npos);
}

TEST_F(PeopleTest, Tenants) {
  const std::string oneWord = "name: one word, no spaces — it names the client everywhere";
  // web1 belongs to acme in the middle of this list, which is what makes the claim by web.co-1
  // fail; it is removed again before the end. web.co-1 is deleted twice, and the second time is a
  // 409 as the tenant is gone. The whole answer "null" belongs to an empty patch of an unknown
  // tenant.
  run({
      {"POST", "/v1/owners", R"({"name":"a b"})", 400, oneWord},
      {"POST", "/v1/owners", R"({"name":"a@b"})", 400, oneWord},
      {"POST", "/v1/owners", R"({"name":"a/b"})", 400, oneWord},
      {"POST", "/v1/owners", R"({"name":"a\u0007b"})", 400, oneWord},
      {"POST", "/v1/owners", R"({"name":"  "})", 400, oneWord},
      {"POST", "/v1/owners", R"({"name":"web.co-1","note":"n"})", 200, R"("note": "n")"},
      {"POST", "/v1/owners", R"({"name":"web.co-1"})", 409, R"(an owner named \"web.co-1\" already exists)"},
      {"POST", "/v1/owners", R"({"name":"r1","permissions":{"rules":"admin"}})", 409,
       R"(area rules has levels read, switch, write, not \"admin\")"},
      {"POST", "/v1/owners", R"({"name":"r2","permissions":{"magic":"read"}})", 409,
       "(have: activity, exemptions, fleet, lists, logs, reputation, rules, sanctions)"},
      {"GET", "/v1/owners/ghost", "", 404, "={\"error\":\"no owner named ghost\"}\n"},
      {"PATCH", "/v1/owners/ghost", R"({"permissions":{}})", 400, R"(no owner named \"ghost\")"},
      {"PATCH", "/v1/owners/ghost", "{}", 200, "=null\n"},
      {"PATCH", "/v1/owners/acme", R"({"note":"only"})", 200, R"("note": "only")"},
      {"PATCH", "/v1/owners/acme", R"({"permissions":{}})", 200, R"("permissions": {})"},
      {"POST", "/v1/owners/acme/resources", R"({"value":"web1"})", 200,
       R"("resources": [
    {
      "kind": "machine",
      "value": "web1"
    }
  ])"},
      {"POST", "/v1/owners/acme/resources", R"({"value":"web1"})", 200, "web1"},
      {"POST", "/v1/owners/web.co-1/resources", R"({"kind":"machine","value":"web1"})", 409,
       R"(machine web1 already belongs to \"acme\")"},
      {"POST", "/v1/owners/acme/resources", R"({"kind":"agent","value":"x"})", 409, "does not exist yet"},
      {"DELETE", "/v1/owners/acme/resources", R"({"value":"web2"})", 404, R"(\"acme\" holds no machine web2)"},
      {"DELETE", "/v1/owners/acme/resources", R"({"value":"web1"})", 200, R"("resources": [])"},
      {"DELETE", "/v1/owners/web.co-1", "", 200, "={\n  \"deleted\": \"web.co-1\"\n}\n"},
      {"DELETE", "/v1/owners/web.co-1", "", 409, "no owner named"},
  });
  EXPECT_EQ(audits("owner", "permissions set to {}"), 1);
  // web1 was added twice with 200 both times, but only the first changed anything and was logged.
  EXPECT_EQ(audits("owner", "machine web1 added"), 1);
  // A tenant with a token still attached cannot go.
  ASSERT_TRUE(store_->CreateAPIToken("bot", "owner", "acme", "t", kNow, Time()));
  auto w = call("DELETE", "/v1/owners/acme", "");
  EXPECT_EQ(w.status(), 409);
  EXPECT_NE(w.body().find("1 account(s) or token(s) still belong to"), std::string::npos) << w.body();
  w = call("GET", "/v1/permissions", "");
  EXPECT_TRUE(w.body().starts_with("[\n  {\n    \"area\": \"activity\",\n    \"levels\": [\n      \"read\"")) << w.body();
  EXPECT_NE(w.body().find("\"area\": \"rules\",\n    \"levels\": [\n      \"read\",\n      \"switch\",\n      \"write\""),
            std::string::npos);
  // With the check of the beginning this pins the first and last area, so a new area sorted before
  // activity or after sanctions fails the test.
  EXPECT_TRUE(w.body().ends_with("\"area\": \"sanctions\",\n    \"levels\": [\n      \"write\"\n    ]\n  }\n]\n"));
  w = call("GET", "/v1/owners", "");
  EXPECT_NE(w.body().find("\"name\": \"acme\""), std::string::npos);
}

TEST(NameChecksTest, Table) {
  struct Case {
    // Two texts need care. The one with a NUL is built with its length, since it would otherwise
    // end at the NUL and be just "a". The one with the byte 0xff is split in two literals, because
    // the following "b" would be read as part of the hex escape.
    std::string text;
    // The columns differ on purpose. An e-mail address is no account name because of the "@", and
    // the empty text passes as an account name, since the handler refuses it apart, but not as a
    // tenant's.
    bool email, account, owner;
  } cases[] = {
      {"a@b.example", true, false, false},
      {"ops1", false, true, true},
      {"a b@c", false, false, false},
      {"a@b\r\nBcc: c@d", false, false, false},
      {"a@b\r", false, false, false},
      {std::string("a\0b@c", 5), false, false, false},
      {"x\x7f@y", false, false, false},
      {"naïve@ex.example", true, false, false},
      {"", false, true, false},
      {"agent:web00002", false, false, false},
      {"console:root", false, false, false},
      {"Zoë-ops", false, true, true},
      {"rtl\u202egnp.exe", false, false, false},
      {"a\u200bb", false, false, false},
      {"a\u2066b\u2069", false, false, false},
      {"a\u00a0b", false, false, false},   // no-break space
      {"a\xff" "b", false, false, false},  // invalid UTF-8
      {"a\u202e@b.example", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainEmail(c.text), c.email) << c.text;
    EXPECT_EQ(accountNameOK(c.text), c.account) << c.text;
    EXPECT_EQ(ownerNameOK(c.text), c.owner) << c.text;
  }
}

// Every name and label the console stores, refused with a colon or a
// character that hides or reorders text.
TEST_F(PeopleTest, NamesAndLabels) {
  // The answer is JSON, so the quotes around the colon arrive with a backslash, and the text must
  // hold that backslash to be found.
  const std::string colon = ": no \\\":\\\" — in the audit trail that form stands for agents and commands";
  const std::string hidden = ": only visible characters — no control, direction or zero-width characters";
  // The accepted steps sit beside the refused ones to show how the rules differ: a token's name
  // and a note may hold blanks. The tenant beta is created midway, after its first attempt was
  // refused, and the later steps need it.
  run({
      {"POST", "/v1/accounts", R"({"name":"agent:web00002","password":"twelve chars"})", 400, "name" + colon},
      {"POST", "/v1/accounts", R"({"name":"rtl\u202egnp.exe","password":"twelve chars"})", 400, "name" + hidden},
      {"POST", "/v1/accounts", R"({"name":"zw\u200bsp","password":"twelve chars"})", 400, "name" + hidden},
      {"POST", "/v1/accounts", R"({"name":"m4","password":"twelve chars","email":"a\u202e@b.example"})", 400,
       "that is not an email address"},
      {"POST", "/v1/tokens", R"({"name":"agent:web1"})", 400, "a token's name" + colon},
      {"POST", "/v1/tokens", R"({"name":"rtl\u202egnp.exe"})", 400, "a token's name" + hidden},
      {"POST", "/v1/tokens", R"({"name":"nightly backup"})", 200, "nightly backup"},
      {"POST", "/v1/owners", R"({"name":"a:b"})", 400, "name: one word"},
      {"POST", "/v1/owners", R"({"name":"ac\u202eme"})", 400, "name: one word"},
      {"POST", "/v1/owners", R"({"name":"beta","note":"x\u202ey"})", 400, "note" + hidden},
      {"POST", "/v1/owners", R"({"name":"beta","note":"a client"})", 200, "beta"},
      {"PATCH", "/v1/owners/beta", R"({"note":"x\u2067y"})", 400, "note" + hidden},
      {"POST", "/v1/owners/beta/resources", R"({"kind":"machine","value":"web\u202e1"})", 400, "value" + hidden},
      {"POST", "/v1/owners/beta/resources", R"({"kind":"machine","value":"web1"})", 200, "web1"},
  });
  // A refusal must also leave nothing stored, which the status alone would not show.
  EXPECT_EQ(Count("SELECT count(*) FROM accounts WHERE name LIKE '%:%' OR name LIKE 'rtl%'"), 0);
}

TEST_F(PeopleTest, RealCostIsKept) {
  // Raised only around this one call, because hashing at cost 12 is slow. call runs the deferred
  // job itself, so the hash is made before the cost goes back.
  auth::SetCostForTests(12);
  auto w = call("POST", "/v1/accounts", R"({"name":"slow","password":"twelve chars"})");
  // Put back before the ASSERT, which leaves the test on failure and would otherwise leave the
  // cost at 12.
  auth::SetCostForTests(4);
  ASSERT_EQ(w.status(), 200) << w.body();
  auto cred = store_->Credentials("slow");
  // A bcrypt hash names its own cost: 7 characters of prefix with the 12 in it, then 22 of salt
  // and 31 of hash, which make the 60 checked below.
  EXPECT_TRUE(cred->PasswordHash.starts_with("$2a$12$")) << cred->PasswordHash;
  EXPECT_EQ(cred->PasswordHash.size(), 60u);
  EXPECT_TRUE(auth::CheckPassword(cred->PasswordHash, "twelve chars"));
}

}  // namespace
}  // namespace mw::api
