/*
 * Drives the sign-in, sign-out and signed-in handlers of Server directly, without a network,
 * against a real store and a clock that moves only when a test assigns it. The fixture builds a
 * request, calls the handler, runs any password check it put off, and copies the response into an
 * Answer for the assertions. Cookies taken from one Answer are sent with a later request to follow
 * a session through its life. Within a test the store, the log and the refusal counts carry over
 * from one request to the next, so requests that must not affect each other come from different
 * addresses.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>

#include "api/server.h"
#include "auth/auth.h"
#include "config/fleet.h"
#include "log/log.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

// Divides evenly by 30, so the clock starts exactly on a one-time-code step: 1'800'000'000 / 30 is
// step 60'000'000.
const Time kNow = Time::Unix(1'800'000'000);
constexpr std::string_view kPassword = "correct horse battery";
// Base32 text, 32 characters for 20 bytes of key. The store takes it in this form, while code()
// must decode it before computing a code.
constexpr std::string_view kSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// bcrypt at cost 12 takes a quarter of a second; these suites use cost 4
// (the dummy hash too, as it is made on first use).
struct LowCost : ::testing::Environment {
  // Google Test runs this before the first test, so the cost is already lowered when the fixture
  // makes its first hash.
  void SetUp() override { auth::SetCostForTests(4); }
};
// The variable exists only so that the registration runs during static initialisation, before the
// tests start. Google Test owns the object and deletes it.
const auto* const kLowCost = ::testing::AddGlobalTestEnvironment(new LowCost);

// Keeps log output in memory so that tests can search it. The lock covers both writing and
// reading, so a line logged from another thread cannot disturb a search.
struct Lines : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  // Joins the lines with no separator of its own, which is enough for the substring searches made
  // on it.
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (auto& l : lines) out += l;
    return out;
  }
  void clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
};

// Copies what the assertions need out of the ResponseWriter, which is gone once send() returns.
struct Answer {
  int status = 0;
  std::string body, location;
  std::vector<std::string> cookies;  // Set-Cookie values
  // True when the handler handed its work to the hash pool, false when it answered at once. It
  // shows whether a request got as far as the password check.
  bool deferred = false;

  // The Set-Cookie value for name, "" when none.
  std::string cookie(std::string_view name) const {
    // The "=" is part of the prefix so that a cookie whose name merely begins with the wanted one
    // does not match. The first match wins.
    for (const auto& c : cookies) {
      if (c.starts_with(std::string(name) + "=")) return c;
    }
    return "";
  }
  // The value part of the cookie name.
  std::string value(std::string_view name) const {
    std::string c = cookie(name);
    if (c.empty()) return "";
    // For "moat_session=abc; Path=/" eq is 12 and semi is 16, so three characters from 13 are
    // taken. A cleared cookie gives "", the same as one that was not set; use cookie() to tell
    // them apart.
    auto eq = c.find('='), semi = c.find(';');
    return c.substr(eq + 1, semi - eq - 1);
  }
};

// Gives each test its own store and Server, with three accounts that share a password and two API
// tokens.
class LoginTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto& st = OpenStore();
    s_.store = &st;
    // Reads clock_ at each call, so assigning clock_ moves the server's time at once: throttle
    // windows, session expiry and code steps all follow it.
    s_.now = [this] { return clock_; };
    s_.log = &logger_;
    // HandleLogin calls through this pointer for each name-and-password sign-in, so it has to be
    // set before the first one.
    s_.hashing = std::make_shared<HashPool>(2);
    // One hash serves the three accounts, so they differ only in state: ops1 is plain, coded also
    // needs a one-time code, and off is disabled. A different outcome therefore comes from that
    // state and not from the password.
    auto hash = auth::HashPassword(kPassword);
    ASSERT_TRUE(hash);
    ASSERT_TRUE(st.CreateAccount("ops1", *hash, "admin", "", "t", kNow));
    ASSERT_TRUE(st.CreateAccount("coded", *hash, "admin", "", "t", kNow));
    ASSERT_TRUE(st.SetTOTP("coded", kSecret));
    ASSERT_TRUE(st.CreateAccount("off", *hash, "admin", "", "t", kNow));
    ASSERT_TRUE(st.DisableAccount("off", "t", kNow));
    ASSERT_TRUE(st.CreateOwner("acme", "", std::nullopt, "t", kNow));
    // The token texts are kept because the tests send them back as credentials. One has the admin
    // role, the other belongs to the owner acme, and sign-in accepts both.
    token_ = *st.CreateAPIToken("script", "admin", "", "t", kNow, Time());
    ownerToken_ = *st.CreateAPIToken("acme-bot", "owner", "acme", "t", kNow, Time());
  }

  // Computes the code for the step clock_ is in, moved by step_offset. At kNow code() is for step
  // 60'000'000, code(1) for 60'000'001 and code(-1) for 59'999'999. After a test moves the clock,
  // the same call gives the code of the new step.
  std::string code(int64_t step_offset = 0) {
    std::string key;
    EXPECT_TRUE(auth::Base32Decode(kSecret, key));
    return auth::totp(key, static_cast<uint64_t>(clock_.Unix() / 30 + step_offset));
  }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Takes the handler as a parameter so that sign-in and sign-out share the same request set-up.
  // It adds no headers of its own, so the caller decides what the handler sees.
  Answer send(http::Handler h, const std::string& target, const std::string& body, Headers headers,
              const std::string& from = "192.0.2.1:5000") {
    auto r = http::NewRequest("POST", target, body);
    EXPECT_TRUE(r.has_value());
    r->remote_addr = from;
    // The host that Origin headers are compared with, port included. An Origin naming
    // console.example with another port is thus a different origin.
    r->host = "console.example:17454";
    for (auto& [k, v] : headers) r->header.Add(k, v);
    http::ResponseWriter w;
    h(w, *r);
    Answer a;
    a.deferred = w.deferred();
    // A password sign-in sets its status, body and cookies only in the put-off part, so that part
    // has to run before they are read.
    if (w.deferred()) w.RunDeferred();
    a.status = w.status();
    a.body = w.body();
    a.location = w.header().Get("Location");
    a.cookies = w.header().Values("Set-Cookie");
    return a;
  }
  // Stands in for the console's own script: it sends X-Moat-UI, without which HandleLogin answers
  // a JSON post with 403 before reading the body.
  Answer json(const std::string& body, Headers extra = {}, const std::string& from = "192.0.2.1:5000") {
    Headers h = {{"Content-Type", "application/json"}, {"X-Moat-UI", "1"}};
    for (auto& e : extra) h.push_back(e);
    return login(body, h, from);
  }
  // Sends neither X-Moat-UI nor Origin. That is enough for a form, because the header is demanded
  // only of other content types and a missing Origin counts as the same host.
  Answer form(const std::string& body, Headers extra = {}, const std::string& from = "192.0.2.1:5000") {
    Headers h = {{"Content-Type", "application/x-www-form-urlencoded"}};
    for (auto& e : extra) h.push_back(e);
    return login(body, h, from);
  }
  // Passes the headers through untouched, for tests that need to leave one out or send an unusual
  // one.
  Answer login(const std::string& body, Headers h, const std::string& from = "192.0.2.1:5000") {
    return send([this](http::ResponseWriter& w, http::Request& r) { s_.HandleLogin(w, r); },
                "/ui/login", body, std::move(h), from);
  }
  // Counts at the current clock_, so refusals that have left the window are not included. The
  // address is given without a port, as the throttle keys on the address alone.
  int refusals(std::string_view addr = "192.0.2.1") { return s_.failures.count(addr, clock_); }
  std::string pw() const { return std::string(kPassword); }

  // Must stay above logger_, whose initialiser uses it: members are initialised in the order they
  // are declared.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  log::Logger logger_{std::make_shared<log::Output>(lines_)};
  Server s_;
  Time clock_ = kNow;
  std::string token_, ownerToken_;
};

// Each row is one sign-in, checked on five sides: status, answer, cookies, refusals counted and
// log line. A new kind of outcome should get a row here, so that its side effects are checked
// along with its status.
TEST_F(LoginTest, Outcomes) {
  const std::string refused = "{\"error\":\"refused\"}\n";
  struct Case {
    std::string name;
    // Picks the default Content-Type, and for rows that are not forms also adds X-Moat-UI.
    bool isForm;
    std::string body;
    Headers extra;
    int status;
    // Left empty, the body goes unchecked, except that a 204 must have none.
    std::string answer;  // body for JSON, Location for forms
    std::string sets;    // the cookie given a value, "" for none
    // 1 where a credential was refused, 0 elsewhere. A missing one-time code counts 0: the
    // password was right, and the console still has to ask for the code.
    int counted;
    // A refused API token has "" here because it goes to the audit trail and not to the log.
    std::string logged;  // a part of the log, "" for no line
  } cases[] = {
      {"token", false, "{\"token\":\"" + token_ + "\"}", {}, 204, "", "moat_token", 0, ""},
      {"token before name", false,
       "{\"token\":\"" + token_ + "\",\"name\":\"ops1\",\"password\":\"wrong\"}", {}, 204, "",
       "moat_token", 0, ""},
      {"owner token", false, "{\"token\":\"" + ownerToken_ + "\"}", {}, 204, "", "moat_token", 0, ""},
      {"unknown token", false, "{\"token\":\"nope\"}", {}, 401, refused, "", 1, ""},
      {"password", false, "{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}", {}, 204, "",
       "moat_session", 0, ""},
      {"wrong password", false, "{\"name\":\"ops1\",\"password\":\"wrong password!\"}", {}, 401,
       refused, "", 1, "msg=\"sign-in refused\" from=192.0.2.6 name=ops1"},
      {"unknown name", false, "{\"name\":\"nobody\",\"password\":\"" + pw() + "\"}", {}, 401, refused,
       "", 1, "name=nobody"},
      {"disabled", false, "{\"name\":\"off\",\"password\":\"" + pw() + "\"}", {}, 401, refused, "", 1,
       "name=off"},
      {"code missing", false, "{\"name\":\"coded\",\"password\":\"" + pw() + "\"}", {}, 401,
       "{\"error\":\"one-time code required\",\"next\":\"code\"}\n", "", 0, ""},
      {"code wrong", false, "{\"name\":\"coded\",\"password\":\"" + pw() + "\",\"code\":\"000000x\"}",
       {}, 401, refused, "", 1, "name=coded why=code"},
      {"username is a form field", false, "{\"username\":\"ops1\",\"password\":\"" + pw() + "\"}", {},
       400, "{\"error\":\"malformed request: json: unknown field \\\"username\\\"\"}\n", "", 0, ""},
      {"multipart read as JSON", false, "--b\r\n", {{"Content-Type", "multipart/form-data; boundary=b"}},
       400, "", "", 0, ""},
      {"Origin of another host", false, "{\"token\":\"" + token_ + "\"}",
       {{"Origin", "https://evil.example"}}, 403,
       "{\"error\":\"sign in from the console itself\"}\n", "", 0, ""},
      {"form", true, "username=ops1&password=" + pw(), {}, 303, "/", "moat_session", 0, ""},
      {"form with charset", true, "username=ops1&password=" + pw(),
       {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}}, 303, "/",
       "moat_session", 0, ""},
      {"form token", true, "token=" + token_, {}, 303, "/", "moat_token", 0, ""},
      {"form wrong", true, "username=ops1&password=nope", {}, 303, "/?login=refused", "", 1,
       "sign-in refused"},
      {"form code missing", true, "username=coded&password=" + pw(), {}, 303, "/?login=refused", "",
       0, ""},
      {"form Origin null", true, "username=ops1&password=" + pw(), {{"Origin", "null"}}, 403, "", "",
       0, ""},
      {"form Origin elsewhere", true, "username=ops1&password=" + pw(),
       {{"Origin", "http://evil.example:17454"}}, 403, "", "", 0, ""},
      {"form Origin same host", true, "username=ops1&password=" + pw(),
       {{"Origin", "http://CONSOLE.example:17454"}}, 303, "/", "moat_session", 0, ""},
      {"form malformed", true, "username=%zz", {}, 400, "", "", 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new address per case, so refusals never add up across cases.
    std::string ip = "192.0.2." + std::to_string(++n);
    // Rows share one sink, so it is emptied for the later searches to see this row's lines only.
    lines_->clear();
    Headers h = c.extra;
    Answer a;
    if (c.isForm) {
      bool ct = false;
      for (auto& [k, v] : h) ct = ct || k == "Content-Type";
      // A row that brings its own Content-Type keeps it; the default is added only when there is
      // none, so the request does not carry two.
      if (!ct) h.insert(h.begin(), {"Content-Type", "application/x-www-form-urlencoded"});
      a = login(c.body, h, ip + ":5000");
    } else {
      bool ct = false;
      for (auto& [k, v] : h) ct = ct || k == "Content-Type";
      if (!ct) h.insert(h.begin(), {"Content-Type", "application/json"});
      // Sent with the multipart row too, which therefore passes the origin check and fails with
      // 400 as malformed JSON instead of 403.
      h.push_back({"X-Moat-UI", "1"});
      a = login(c.body, h, ip + ":5000");
    }
    EXPECT_EQ(a.status, c.status) << a.body;
    // Forms are redirected with 303 whether they succeed or are refused, so only the Location
    // tells the two apart.
    if (c.isForm && c.status == 303) {
      EXPECT_EQ(a.location, c.answer);
    } else if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer);
    }
    if (c.status == 204) {
      EXPECT_EQ(a.body, "");
    }
    // The browser must end up with one of the two cookies: the sign-in sets one and expires the
    // other in the same response. A sign-in that did not succeed must touch neither.
    if (!c.sets.empty()) {
      EXPECT_NE(a.value(c.sets), "") << c.sets;
      std::string other = c.sets == "moat_token" ? "moat_session" : "moat_token";
      EXPECT_EQ(a.cookie(other), other + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    } else {
      EXPECT_TRUE(a.cookies.empty()) << a.cookies.size();
    }
    EXPECT_EQ(refusals(ip), c.counted);
    std::string logged = lines_->all();
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
  }
}

// The same body is refused twice, for different reasons, and then accepted with the header. So it
// is the headers that decide, not the body. login() is used for the refusals because json() would
// add X-Moat-UI.
TEST_F(LoginTest, CrossSiteTextPlainIsRefused) {
  // A form with enctype text/plain can post this body: valid JSON with known
  // keys, that would sign the victim's browser in with the attacker's token.
  std::string body = "{\"token\":\"" + token_ + "\",\"name\":\"=\"}";
  auto a = login(body, {{"Content-Type", "text/plain"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(a.status, 403);
  // Without an Origin (an older browser), the missing X-Moat-UI refuses it.
  a = login(body, {{"Content-Type", "text/plain"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"error\":\"sign in from the console itself\"}\n");
  EXPECT_TRUE(a.cookies.empty());
  // The console's own script sends the header.
  EXPECT_EQ(json(body).status, 204);
}

// The token cookie lasts 30 days, 30 * 24 * 3600 = 2592000 seconds. With no fleet configuration a
// session lasts 12 hours, 43200 seconds.
TEST_F(LoginTest, CookieAttributesAndSessionLength) {
  auto a = json("{\"token\":\"" + token_ + "\"}");
  EXPECT_EQ(a.cookie("moat_token"),
            "moat_token=" + token_ + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  a = json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}");
  EXPECT_EQ(a.value("moat_session").size(), 43u);
  EXPECT_NE(a.cookie("moat_session").find("; Max-Age=43200; HttpOnly; SameSite=Lax"), std::string::npos);

  auto fleet = std::make_shared<config::Fleet>();
  fleet->Controller.ConsoleSession = 30min;
  // The configuration is asked for at sign-in and not copied beforehand, so the later change to
  // the same object takes effect without setting this again.
  s_.fleet = [fleet] { return fleet; };
  a = json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}");
  EXPECT_NE(a.cookie("moat_session").find("; Max-Age=1800;"), std::string::npos) << a.cookie("moat_session");
  auto si = store_->SessionExpiry(a.value("moat_session"), clock_);
  ASSERT_TRUE(si);
  // Cookie and stored session must end together: 30 minutes is 1800 seconds in Max-Age, and the
  // store's expiry is the same distance from the sign-in.
  EXPECT_EQ(si->Expires.Unix(), kNow.Add(30min).Unix());
  // A zero length means not set and brings back the 12-hour default; it does not make sessions
  // that end at once.
  fleet->Controller.ConsoleSession = {};
  a = json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}");
  EXPECT_NE(a.cookie("moat_session").find("; Max-Age=43200;"), std::string::npos);
}

TEST_F(LoginTest, StoredLetterCaseAndAudit) {
  auto a = json("{\"name\":\"OPS1\",\"password\":\"" + pw() + "\"}", {}, "127.0.0.1:1");
  ASSERT_EQ(a.status, 204);
  auto si = store_->SessionExpiry(a.value("moat_session"), clock_);
  ASSERT_TRUE(si);
  // The name was typed as OPS1. After the password check HandleLogin looks the account up and uses
  // its stored spelling for both the session and the audit entry.
  EXPECT_EQ(si->Account, "ops1");
  auto audit = store_->AuditQuery({});
  ASSERT_TRUE(audit);
  ASSERT_FALSE(audit->empty());
  // The query returns the newest entry first, so index 0 is the sign-in just made.
  EXPECT_EQ((*audit)[0].Who, "ops1");
  EXPECT_EQ((*audit)[0].Action, "sign-in");
  EXPECT_EQ((*audit)[0].Detail, "from 127.0.0.1");
  // The refusal shows the name as typed.
  json("{\"name\":\"OPS1\",\"password\":\"not it at all\"}");
  EXPECT_NE(lines_->all().find("name=OPS1"), std::string::npos);
}

TEST_F(LoginTest, ThrottleWindow) {
  // Ten refusals fill the window. Each of the ten still gets its password checked and answers 401;
  // the eleventh request is the first to be held.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(json("{\"name\":\"ops1\",\"password\":\"wrong wrong wrong\"}").status, 401);
  }
  std::string right = "{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}";
  // Even the right password is held, because the throttle is consulted before the body is read.
  auto held = json(right);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.body, "{\"error\":\"too many refused sign-ins from this address — wait a minute\"}\n");
  EXPECT_FALSE(held.deferred);  // no hashing for a held-back address
  // Forms get the JSON error too, and the head stage answers before the body.
  EXPECT_EQ(form("username=ops1&password=" + pw()).status, 429);
  auto r = http::NewRequest("POST", "/ui/login");
  // A different port from the earlier requests, yet the same address to the throttle.
  r->remote_addr = "192.0.2.1:9";
  http::ResponseWriter hw;
  EXPECT_FALSE(s_.LoginHead(hw, *r).has_value());
  EXPECT_EQ(hw.status(), 429);
  clock_ = kNow.Add(60s);
  EXPECT_EQ(json(right).status, 429);  // exactly 60 s: still the window
  clock_ = kNow.Add(60s + 1ns);
  EXPECT_EQ(json(right).status, 204);
  // The writer still carries the 429 from before. That does no harm, as LoginHead writes nothing
  // when it lets a request through.
  auto go = s_.LoginHead(hw, *r);
  ASSERT_TRUE(go.has_value());
  EXPECT_EQ(go->max_bytes, kConsoleBody);
  EXPECT_EQ(json("{\"name\":\"ops1\",\"password\":\"wrong wrong wrong\"}").status, 401);
  EXPECT_EQ(refusals(), 1);  // a new window
}

// Wrong bearer tokens on the API and refused sign-ins share one count per address: five of each
// make ten, and then a valid token is held too.
TEST_F(LoginTest, RefusedCredentialsOnTheAPIAddUp) {
  // The wrapped handler does nothing, so the 401 below can only come from resolve().
  auto probe = s_.resolve([](http::ResponseWriter&, http::Request&, const principal&) {});
  for (int i = 0; i < 5; ++i) {
    auto r = http::NewRequest("GET", "/v1/x");
    r->remote_addr = "192.0.2.1:7";
    r->header.Set("Authorization", "Bearer wrong");
    http::ResponseWriter w;
    probe(w, *r);
    EXPECT_EQ(w.status(), 401);
  }
  for (int i = 0; i < 5; ++i) json("{\"token\":\"wrong\"}");
  EXPECT_EQ(refusals(), 10);
  EXPECT_EQ(json("{\"token\":\"" + token_ + "\"}").status, 429);
}

TEST_F(LoginTest, OneTimeCodes) {
  // Ends inside the open code string; each use appends a code and closes the JSON.
  std::string base = "{\"name\":\"coded\",\"password\":\"" + pw() + "\",\"code\":\"";
  auto a = json(base + code() + "\"}");
  EXPECT_EQ(a.status, 204);
  // The same code again within its step is refused.
  a = json(base + code() + "\"}");
  EXPECT_EQ(a.status, 401);
  // A replayed code counts against the address like a wrong password, even though the password
  // sent with it was right.
  EXPECT_EQ(refusals(), 1);
  // A code of the next step works once; the previous one no longer does.
  EXPECT_EQ(json(base + code(1) + "\"}").status, 204);
  // Step 59'999'999 was not used itself, but it lies before the two steps already spent.
  EXPECT_EQ(json(base + code(-1) + "\"}").status, 401);
}

TEST_F(LoginTest, WrongCodesCountPerAccount) {
  std::string base = "{\"name\":\"coded\",\"password\":\"" + pw() + "\",\"code\":\"";
  // Ten addresses, one wrong code each: no address is held back...
  for (int i = 0; i < 10; ++i) {
    auto from = "198.51.100." + std::to_string(i + 1) + ":4000";
    // The trailing x keeps the code from matching by chance, since real codes are digits only.
    EXPECT_EQ(json(base + "123456x\"}", {}, from).status, 401);
  }
  EXPECT_EQ(refusals("198.51.100.1"), 1);
  // ...but the account's code step is, from anywhere, even with the right code.
  auto held = json(base + code() + "\"}", {}, "203.0.113.5:1");
  // The account's window is checked before the code is looked at, which is why a right code does
  // not help.
  EXPECT_EQ(held.status, 429);
  // The answer names what is held: the account's code step, not the address.
  EXPECT_EQ(held.body,
            "{\"error\":\"too many wrong one-time codes for this account — its code step is held for "
            "ten minutes\"}\n");
  // The held answer returns without calling refused(), so the attempt is settled as no refusal
  // when its last holder lets go of it.
  EXPECT_EQ(refusals("203.0.113.5"), 0);
  // Other accounts and the password step of others are untouched.
  EXPECT_EQ(json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}", {}, "203.0.113.5:1").status, 204);
  // A wrong password for the held account is still a plain refusal.
  EXPECT_EQ(json("{\"name\":\"CODED\",\"password\":\"wrong wrong wrong\"}", {}, "203.0.113.6:1").status,
            401);
  // One second past the ten-minute window. code() now gives the code for step 60'000'020, as
  // 1'800'000'601 / 30 rounds down to that.
  clock_ = kNow.Add(10min + 1s);
  EXPECT_EQ(json(base + code() + "\"}", {}, "203.0.113.5:1").status, 204);
}

TEST_F(LoginTest, ASignInReplacesTheOtherCookie) {
  auto a = json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}");
  std::string session = a.value("moat_session");
  ASSERT_TRUE(store_->SessionExpiry(session, clock_)->Valid);
  // A token sign-in closes the older session, which would outrank it.
  a = json("{\"token\":\"" + token_ + "\"}", {{"Cookie", "moat_session=" + session}});
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.cookie("moat_session"), "moat_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // Expiring the cookie alone would not be enough: the session is also closed in the store, so a
  // copy of its id stops working.
  EXPECT_FALSE(store_->SessionExpiry(session, clock_)->Valid);
  // A password sign-in drops the token cookie.
  a = json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}", {{"Cookie", "moat_token=" + token_}});
  EXPECT_EQ(a.cookie("moat_token"), "moat_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST_F(LoginTest, SignOut) {
  auto logout = [this](Headers h) {
    return send([this](http::ResponseWriter& w, http::Request& r) { s_.HandleLogout(w, r); },
                "/ui/logout", "", std::move(h));
  };
  const Headers ui = {{"X-Moat-UI", "1"}};
  // Signing out with no cookies at all succeeds and still expires both, so repeating a sign-out is
  // not an error.
  auto a = logout(ui);
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.cookies, (std::vector<std::string>{
                           "moat_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                           "moat_token=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"}));
  std::string session = json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}").value("moat_session");
  const std::string cookie = "moat_session=" + session + "; moat_token=" + token_;
  // Any other page, of another site or another port of this host, may post
  // here with the cookies: it signs nobody out.
  struct Refused {
    std::string name;
    Headers h;
  } refused[] = {
      {"neither header", {{"Cookie", cookie}}},
      {"another site", {{"Cookie", cookie}, {"Origin", "https://evil.example"}}},
      {"another port", {{"Cookie", cookie}, {"Origin", "http://console.example:8080"}}},
      {"null origin", {{"Cookie", cookie}, {"Origin", "null"}}},
  };
  // The rows share one live session, and each must leave it valid for the next. The port row fails
  // because hosts are compared with their ports, the null row because "null" names no host.
  for (const auto& c : refused) {
    a = logout(c.h);
    EXPECT_EQ(a.status, 403) << c.name;
    EXPECT_EQ(a.body, "{\"error\":\"sign out from the console itself\"}\n") << c.name;
    EXPECT_TRUE(a.cookies.empty()) << c.name;
    EXPECT_TRUE(store_->SessionExpiry(session, clock_)->Valid) << c.name;
  }
  // The console's own page: a form post names this origin, a script sends
  // the header.
  a = logout({{"Cookie", cookie}, {"Origin", "http://console.example:17454"}});
  EXPECT_EQ(a.status, 204);
  EXPECT_FALSE(store_->SessionExpiry(session, clock_)->Valid);
  // A new session is needed, since the sign-out just above closed the first one.
  session = json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}").value("moat_session");
  a = logout({{"Cookie", "moat_session=" + session + "; moat_token=" + token_}, {"X-Moat-UI", "1"}});
  EXPECT_EQ(a.status, 204);
  EXPECT_FALSE(store_->SessionExpiry(session, clock_)->Valid);
  // The token itself stays valid; only the browser forgets it.
  EXPECT_TRUE(store_->AuthenticateAPI(token_, clock_)->Accepted);
}

// The old session is closed only after the new one has been opened, so a sign-in that fails on the
// way leaves the browser with the session it had.
TEST_F(LoginTest, SigningInAgainClosesTheSessionHeld) {
  std::string first = json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}").value("moat_session");
  auto a = json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}", {{"Cookie", "moat_session=" + first}});
  ASSERT_EQ(a.status, 204);
  EXPECT_FALSE(store_->SessionExpiry(first, clock_)->Valid);
  EXPECT_TRUE(store_->SessionExpiry(a.value("moat_session"), clock_)->Valid);
  // A refused sign-in leaves the session it came with alone.
  std::string second = a.value("moat_session");
  EXPECT_EQ(json("{\"name\":\"ops1\",\"password\":\"wrong wrong wrong\"}", {{"Cookie", "moat_session=" + second}})
                .status,
            401);
  EXPECT_TRUE(store_->SessionExpiry(second, clock_)->Valid);
}

// A hasher that counts its comparisons (bcrypt at cost 4 underneath).
struct CountingHasher {
  // Shared, because the function returned by hasher() keeps its own pointer to the counter while
  // the test reads the same one.
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
  Hasher hasher() const {
    auto real = BcryptHasher();
    // Hashing is passed through uncounted; only comparisons raise the counter.
    return {real.hash, [real, n = checks](std::string_view h, std::string_view pw) {
              n->fetch_add(1);
              return real.check(h, pw);
            }};
  }
};

// Places are taken when a request arrives, not when its check finishes. Otherwise a burst could
// queue up any number of checks before the first refusal was recorded.
TEST_F(LoginTest, ABurstGetsNoMoreChecksThanTheLimit) {
  CountingHasher counter;
  s_.hashing = std::make_shared<HashPool>(2, counter.hasher());
  // Sent at once: every one is waiting for the pool before any is checked.
  std::vector<std::unique_ptr<http::ResponseWriter>> waiting;
  int held = 0;
  for (int i = 0; i < 60; ++i) {
    auto r = http::NewRequest("POST", "/ui/login", "{\"name\":\"ops1\",\"password\":\"guess " + std::to_string(i) + "\"}");
    // The addresses differ only in their last group. The throttle counts an IPv6 /64 as one
    // caller, so the 60 requests share one window.
    r->remote_addr = "[2001:db8:1:2::" + std::to_string(i + 1) + "]:5000";  // one /64
    r->header.Set("Content-Type", "application/json");
    r->header.Set("X-Moat-UI", "1");
    auto w = std::make_unique<http::ResponseWriter>();
    // Called directly because send() would run each put-off check at once, and the burst would
    // turn into requests made in turn.
    s_.HandleLogin(*w, *r);
    if (w->deferred()) {
      waiting.push_back(std::move(w));
    } else {
      EXPECT_EQ(w->status(), 429);
      ++held;
    }
  }
  EXPECT_EQ(waiting.size(), static_cast<size_t>(Throttle::kLimit));
  EXPECT_EQ(held, 60 - Throttle::kLimit);
  EXPECT_EQ(counter.checks->load(), 0);
  // Another address is not held back by the burst.
  EXPECT_EQ(json("{\"name\":\"ops1\",\"password\":\"" + pw() + "\"}", {}, "198.51.100.9:1").status, 204);
  for (auto& w : waiting) {
    w->RunDeferred();
    EXPECT_EQ(w->status(), 401);
  }
  // The extra one is the successful sign-in from the other address; the held requests cost no
  // comparison.
  EXPECT_EQ(counter.checks->load(), Throttle::kLimit + 1);
  // This address sent nothing itself but lies in the same /64, so it shows the same count.
  EXPECT_EQ(refusals("2001:db8:1:2::ffff"), Throttle::kLimit);
  // A check that never ran (its client went away) gives its place back.
  clock_ = clock_.Add(61s);
  {
    // Dropping the writer drops the put-off work and the Attempt it holds, whose destructor
    // settles it as not refused.
    http::ResponseWriter w;
    auto r = http::NewRequest("POST", "/ui/login", "{\"name\":\"ops1\",\"password\":\"x\"}");
    r->remote_addr = "203.0.113.1:1";
    r->header.Set("Content-Type", "application/json");
    r->header.Set("X-Moat-UI", "1");
    s_.HandleLogin(w, *r);
    EXPECT_TRUE(w.deferred());
  }  // dropped unrun
  EXPECT_EQ(refusals("203.0.113.1"), 0);
  // Takes each place in the window without settling it. Had the dropped request kept its place,
  // the last of these would fail.
  for (int i = 0; i < Throttle::kLimit; ++i) {
    ASSERT_TRUE(s_.failures.begin("203.0.113.1", clock_)) << i;
  }
  EXPECT_FALSE(s_.failures.begin("203.0.113.1", clock_));
}

TEST_F(LoginTest, RefusedSignInsAreAudited) {
  // The JSON escapes decode to a text-direction control and an escape character, so the name
  // reaches the server with characters that could disturb a terminal or a page showing the audit
  // trail.
  std::string body = "{\"name\":" + std::string("\"agent:web1\\u202e\\u001b[2J") + std::string(100, 'x') +
                     "\",\"password\":\"hunter2 hunter2\"}";
  EXPECT_EQ(json(body).status, 401);
  EXPECT_EQ(json("{\"name\":\"coded\",\"password\":\"" + pw() + "\",\"code\":\"000000x\"}").status, 401);
  EXPECT_EQ(json("{\"token\":\"not a token\"}").status, 401);
  store::AuditFilter refusals;
  // Leaves out other audit entries, so the count below covers the three refusals only.
  refusals.Action = "sign-in-refused";
  auto audit = store_->AuditQuery(refusals);
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 3u);
  struct Want {
    std::string target, detail;
  } want[] = {{"", "API token refused"},
              {"coded", "one-time code refused"},
              {"", "password refused"}};
  // The name as typed, escaped, then cut to 64 bytes.
  want[2].target = "agent:web1\\u202e\\x1b[2J";
  // The escaped prefix is 23 bytes long, so 41 of the 100 x's fit. Escaping comes before cutting,
  // so the limit applies to the text as stored.
  want[2].target += std::string(64 - want[2].target.size(), 'x');
  // Entries come newest first, so the expected rows stand in the reverse of the order in which the
  // requests were sent.
  for (size_t i = 0; i < 3; ++i) {
    const auto& e = (*audit)[i];
    EXPECT_EQ(e.Who, "sign-in:192.0.2.1") << i;
    EXPECT_EQ(e.Action, "sign-in-refused") << i;
    EXPECT_EQ(e.Target, want[i].target) << i;
    EXPECT_EQ(e.Detail, want[i].detail) << i;
    // What was typed as a password or token must not reach the trail. The token refusal therefore
    // has an empty target instead of the text that was sent.
    for (const std::string& f : {e.Who, e.Target, e.Detail}) {
      EXPECT_EQ(f.find("hunter2"), std::string::npos);
      EXPECT_EQ(f.find("not a token"), std::string::npos);
    }
  }
}

TEST_F(LoginTest, OneSharedAddressIsReported) {
  auto warnings = [this] {
    std::string all = lines_->all();
    size_t n = 0;
    // Stepping one past each match keeps find() from returning the same one again.
    for (size_t at = 0; (at = all.find("the sign-in throttle sees one address", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  const std::string bad = "{\"name\":\"ops1\",\"password\":\"wrong wrong wrong\"}";
  // Callers from many addresses: nothing to say.
  json(bad, {}, "192.0.2.7:1");
  json(bad, {}, "10.0.0.1:1");
  json(bad, {}, "10.0.0.2:1");
  EXPECT_EQ(warnings(), 0u);
  // An hour on, everyone arrives from the proxy's own address.
  clock_ = clock_.Add(61min);
  json(bad, {}, "127.0.0.1:1");
  EXPECT_EQ(warnings(), 1u);
  EXPECT_NE(lines_->all().find("addr=127.0.0.1"), std::string::npos) << lines_->all();
  json(bad, {}, "127.0.0.1:2");
  // The first warning came at minute 61, so at minute 91 it is still held back; 31 minutes later,
  // at minute 122, the hour has passed and it is given again.
  clock_ = clock_.Add(30min);
  json(bad, {}, "127.0.0.1:3");
  EXPECT_EQ(warnings(), 1u);  // once an hour
  clock_ = clock_.Add(31min);
  json(bad, {}, "127.0.0.1:4");
  EXPECT_EQ(warnings(), 2u);
  // A proxy that sends the clients' addresses ends it.
  clock_ = clock_.Add(61min);
  json(bad, {{"X-Forwarded-For", "198.51.100.20"}}, "127.0.0.1:5");
  json(bad, {}, "127.0.0.1:6");
  EXPECT_EQ(warnings(), 2u);
}

// The sessions are opened in the store directly, because sign-in could not make one with a start
// in the past.
TEST_F(LoginTest, Authed) {
  auto& st = *store_;
  std::string live = *st.OpenSession("ops1", "x", kNow, kNow.Add(12h));
  // Opened 13 hours ago and ended one hour ago.
  std::string expired = *st.OpenSession("ops1", "x", kNow.Add(-13h), kNow.Add(-1h));
  // Renewed a minute ago, but opened 30 days and a second ago.
  std::string old = *st.OpenSession("ops1", "x", kNow.Add(-(30 * 24h) - 1s), kNow.Add(1h));
  std::string revoked = *st.CreateAPIToken("gone", "admin", "", "t", kNow, Time());
  ASSERT_TRUE(st.RevokeAPIToken("gone", "t", kNow));
  // An invalid session does not settle the answer: the token cookie is tried next. Cookies with
  // empty values are treated as absent, without asking the store.
  struct Case {
    std::string name, cookie;
    bool want;
  } cases[] = {
      {"none", "", false},
      {"session", "moat_session=" + live, true},
      {"expired session", "moat_session=" + expired, false},
      {"30 days and a second", "moat_session=" + old, false},
      {"expired session, valid token", "moat_session=" + expired + "; moat_token=" + token_, true},
      {"owner token", "moat_token=" + ownerToken_, true},
      {"revoked token", "moat_token=" + revoked, false},
      {"empty values", "moat_session=; moat_token=", false},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/");
    if (!c.cookie.empty()) r->header.Set("Cookie", c.cookie);
    EXPECT_EQ(s_.Authed(*r), c.want) << c.name;
  }
}

TEST_F(LoginTest, DetectOrigins) {
  // With no fleet source set there is nothing to read, and the answer is an empty list, not an
  // error.
  EXPECT_TRUE(s_.DetectOrigins().empty());
  auto fleet = std::make_shared<config::Fleet>();
  // Set before the IPv4 address on purpose of order: the result lists IPv4 first whichever was
  // assigned first. Path and query are dropped, and a port stays only where the URL gives one.
  fleet->Controller.Public.IPv6URL = "https://v6.example.net/detect?x=1";
  fleet->Controller.Public.IPv4URL = "https://v4.example.net:8443/ip";
  s_.fleet = [fleet] { return fleet; };
  EXPECT_EQ(s_.DetectOrigins(),
            (std::vector<std::string>{"https://v4.example.net:8443", "https://v6.example.net"}));
}

}  // namespace
}  // namespace mw::api
