// The public page over a real store: the gate and its rate, the captchas
// (the pictures read back, a Turnstile fixture over HTTPS), the status of an
// address, the caller's own address and a check of another, reverse names
// against dnsmasq and a silent server, and the page itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

#include "agent/config/config.h"
#include "api/public.h"
#include "api/route_testing.h"
#include "api/routes.h"
#include "api/server.h"
#include "api/views_testing.h"
#include "config/fleet.h"
#include "http/client.h"
#include "http/server.h"
#include "http/testutil.h"
#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "net/dnsmasq_testing.h"
#include "net/url.h"
#include "store/store.h"
#include "store/store_testing.h"

extern char** environ;

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using timeutil::Time;

// This is 2027-01-15T08:00:00Z, so a ban stored with the default start of 60 s earlier reads
// 07:59:00Z in an answer.
const Time kNow = Time::Unix(1'800'000'000).UTC();

// ---- reading answers ----

json::Value parse(const std::string& body) {
  auto v = json::Parse(body);
  // A body that does not parse fails the test but lets it run on with an empty value, so the later
  // checks report too.
  EXPECT_TRUE(v) << body;
  return v ? *v : json::Value();
}

std::string str(const json::Value& v, std::string_view key) {
  const json::Value* x = v.Find(key);
  // The marker tells a key that is missing from one that holds an empty text.
  return x ? x->text() : "<none>";
}

bool has(const json::Value& v, std::string_view key) { return v.Find(key) != nullptr; }

// Gives the keys in the order of the body, which lets a test compare the order as well as the set.
std::vector<std::string> keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.object()) out.push_back(k);
  return out;
}

// The two digits a captcha picture shows, read back through the segment
// table and geometry the visitor's eye uses; -1 for a shape that is no digit.
std::pair<int, int> readCaptcha(const std::string& svg) {
  // Each key is x, y, width and height of a bar measured from the left edge of its digit. The
  // letters follow the usual seven-segment naming: a on top, then clockwise to f, with g in the
  // middle.
  static const std::map<std::array<int, 4>, char> kShape = {
      {{6, 2, 18, 8}, 'a'},  {{24, 8, 8, 36}, 'b'}, {{24, 48, 8, 36}, 'c'}, {{6, 84, 18, 8}, 'd'},
      {{0, 48, 8, 36}, 'e'}, {{0, 8, 8, 36}, 'f'},  {{6, 43, 18, 8}, 'g'},
  };
  // The letters are in alphabetical order here, because the segments found in a picture are sorted
  // before the lookup.
  static const std::map<std::string, int> kDigits = {
      {"abcdef", 0}, {"bc", 1}, {"abdeg", 2}, {"abcdg", 3}, {"bcfg", 4},
      {"acdfg", 5},  {"acdefg", 6}, {"abc", 7}, {"abcdefg", 8}, {"abcdfg", 9},
  };
  std::string lit[2];
  int plus = 0;
  for (size_t at = svg.find("<rect "); at != std::string::npos; at = svg.find("<rect ", at + 1)) {
    int x, y, w, h;
    if (std::sscanf(svg.c_str() + at, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" rx=\"2\"/>", &x, &y, &w, &h) != 4) {
      return {-1, -1};
    }
    // The two bars of the plus sign are taken out first. Their x is below 102, so they would
    // otherwise be read as segments of the left digit and make the picture unreadable.
    if ((x == 58 && y == 41 && w == 30 && h == 8) || (x == 69 && y == 30 && w == 8 && h == 30)) {
      ++plus;
      continue;
    }
    int which = x >= 102 ? 1 : 0;
    // The digits begin at x = 2 and x = 102. A bar at x = 126 belongs to the right one and has the
    // offset 24, which makes it b or c, depending on its y.
    auto seg = kShape.find({x - (which ? 102 : 2), y, w, h});
    if (seg == kShape.end()) return {-1, -1};
    lit[which] += seg->second;
  }
  // A picture with one bar of the plus missing or doubled is refused as a whole, even when both
  // digits can be read.
  if (plus != 2) return {-1, -1};
  auto digit = [](std::string s) {
    // Sorting makes the order in which the bars were drawn irrelevant. A segment drawn twice gives
    // a text such as bbc, which is in no entry, and so -1.
    std::sort(s.begin(), s.end());
    auto it = kDigits.find(s);
    return it == kDigits.end() ? -1 : it->second;
  };
  return {digit(lit[0]), digit(lit[1])};
}

// ---- the fixture ----

class PublicTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
    fleet_ = std::make_shared<config::Fleet>();
    auto lib = std::make_shared<agent::config::Config>();
    // The blanks around the first description are there to be trimmed: the status tests expect the
    // text without them.
    for (auto [name, about] : {std::pair{"ssh", "  Many failed SSH logins  "}, {"web", "Probing for weak pages"}}) {
      auto r = std::make_shared<agent::config::Rule>();
      r->Name = name;
      r->Description = about;
      lib->Rules.push_back(r);
    }
    fleet_->Defaults = lib;
    fleet_->Controller.Public.Unblock = "on";
    fleet_->Controller.Public.Captcha = "on";
    s_.store = store_.get();
    // Both callbacks read the fixture's members at each call. A test that changes settings() or
    // now_ therefore sees the effect at the next request, without building the handler again.
    s_.fleet = [this] { return std::shared_ptr<const config::Fleet>(fleet_); };
    s_.now = [this] { return now_; };
    s_.log = &logger_;
    geo_ = testing::MakeGeo(dir_);
    s_.geo = geo_.get();
    s_.geoSource = "dbip";
    // A closed port: lookups fail at once unless a test names a server.
    s_.rdnsServer = "127.0.0.1:9";
    // Tests still change fields of s_ after this point, such as rdnsServer and geoSource, and rely
    // on the routes reading them when a request comes in.
    handler_ = s_.Handler();
  }

  // A reference into the live configuration: what a test sets here stays for its later requests
  // until it is set again.
  config::Public& settings() { return fleet_->Controller.Public; }

  struct Answer {
    int status = 0;
    std::string body;
    http::Header header;
    json::Value json() const { return parse(body); }
  };
  // One request through the console's routes, deferred steps included.
  Answer Call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::string& from = "192.0.2.7:40000", std::map<std::string, std::string> headers = {}) {
    auto got = testing::ServeRoute(handler_, method, target, body, from,
                                   std::vector<std::pair<std::string, std::string>>(headers.begin(), headers.end()));
    return {got.status, std::move(got.body), std::move(got.header)};
  }
  Answer Me(const std::string& query = "", const std::string& from = "192.0.2.7:40000") {
    return Call("GET", "/public/me" + query, "", from);
  }
  // A fresh captcha and its answer, read off the picture.
  std::pair<std::string, int> Solve() {
    // The sum is known from the picture alone, as issuing hands back no answer. Both digits have
    // to be at least 1, so a sum runs from 2 to 18.
    auto [id, svg] = s_.newCaptcha();
    auto [a, b] = readCaptcha(svg);
    EXPECT_GE(a, 1);
    EXPECT_GE(b, 1);
    return {id, a + b};
  }
  std::string CheckBody(const std::string& value, bool right) {
    // A new captcha for each body, since one is used up by its first try. A wrong answer is the
    // right sum plus 1. The value goes into the JSON unescaped, so it must hold no quotes or
    // backslashes.
    auto [id, sum] = Solve();
    return "{\"value\":\"" + value + "\",\"captcha_id\":\"" + id + "\",\"answer\":" + std::to_string(right ? sum : sum + 1) +
           "}";
  }

  // A sanction row as an agent stored it; offsets in seconds from now.
  uint64_t Ban(const std::string& agent, const std::string& value, const std::string& rule = "ssh",
               int64_t start = -60, int64_t end = 3600, int enforced = 1, const std::string& state = "active") {
    // Written straight into the table, so a test can store rows in whatever state it needs: run
    // out, not enforced, lifted or copied from another machine. The counter gives each row an
    // agent_id of its own. A failed insert fails the test and returns 0.
    auto w = store_->db().Exec(
        "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, hits, received_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, ?)",
        {agent, ++agentIDs_, value, rule, now_.Unix() + start, now_.Unix() + end, enforced, state, now_.Unix()});
    EXPECT_TRUE(w) << w.error().message();
    return w ? static_cast<uint64_t>(w->last_id) : 0;
  }
  void Line(uint64_t id, int64_t at, const std::string& raw, const std::string& target = "") {
    // The time is an offset from now_, like the start of a ban, so a line of a past ban has a
    // negative one.
    ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence (sanction_id, at, raw, src_port) VALUES (?, ?, ?, 0)",
                                  {id, now_.Unix() + at, raw}));
    if (!target.empty()) {
      // The target belongs to the ban, not to the line: the row holds the sanction's id and no
      // evidence id.
      ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence_fields (sanction_id, name, value) VALUES (?, 'target', ?)",
                                    {id, target}));
    }
  }
  void Request(const std::string& ip, const std::string& kind, int64_t ago) {
    store::Request q;
    // Here the offset counts backwards: an ago of 3000 is a request made 3000 s before now_. Only
    // IPv4 addresses fit, as the value gets /32.
    q.At = now_.Add(-ago * timeutil::kSecond);
    q.IP = ip;
    q.Value = ip + "/32";
    q.Kind = kind;
    q.Outcome = "done";
    ASSERT_TRUE(store_->AddRequest(q));
  }
  int RefusedLines() const {
    std::string text = sink_->Text();
    int n = 0;
    // Each search starts one character after the last hit, so every occurrence in the captured log
    // is counted once.
    for (size_t at = text.find("public page refused"); at != std::string::npos;
         at = text.find("public page refused", at + 1)) {
      ++n;
    }
    return n;
  }

  Time now_ = kNow;
  std::shared_ptr<config::Fleet> fleet_;
  // Stands before logger_, whose initialiser takes it. In the same way logger_ and geo_ stand
  // before s_, which keeps plain pointers to them, so they are destroyed after it.
  std::shared_ptr<log::testing::CaptureSink> sink_ = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger_{std::make_shared<log::Output>(sink_)};
  std::unique_ptr<agent::geoip::Resolver> geo_;
  Server s_;
  http::Handler handler_;
  uint64_t agentIDs_ = 0;
};

// ---- the gate ----

TEST_F(PublicTest, Gate) {
  const std::string notFound = "404 page not found\n";
  const std::string tooMany = "{\"error\":\"too many requests — try again in a minute\"}\n";
  // The steps build on each other: counts and log times carry over from one to the next, so their
  // order and their times matter. An empty unblock keeps the setting of the step before, and "off"
  // is stored as an empty text.
  struct Step {
    int64_t at;  // seconds after kNow
    std::string unblock;
    std::string method, target, from;
    int times;  // the same request this many times
    int status;
    std::string body;  // of the last one; "" not checked
    bool wrongCaptcha = false;
  } steps[] = {
      // Off: the plain 404 on every gated route, nothing counted.
      {0, "off", "GET", "/public/me", "192.0.2.7:1", 25, 404, notFound},
      {0, "", "POST", "/public/check", "192.0.2.7:1", 1, 404, notFound},
      {0, "", "GET", "/unblock", "192.0.2.7:1", 1, 404, notFound},
      // Whether on or off, /public/enabled answers and is never counted.
      {0, "", "GET", "/public/enabled", "192.0.2.7:1", 30, 200, "{\n  \"enabled\": false,\n  \"language\": \"\"\n}\n"},
      {0, "", "OPTIONS", "/public/unblock", "192.0.2.7:1", 30, 204, ""},
      // On: preflights and /public/enabled count for nothing; 20 served, a
      // wrong captcha among them, the 21st refused; more refusals extend
      // nothing.
      {1, "on", "OPTIONS", "/public/check", "192.0.2.7:1", 30, 204, ""},
      {1, "on", "GET", "/public/enabled", "192.0.2.7:1", 30, 200, "{\n  \"enabled\": true,\n  \"language\": \"\"\n}\n"},
      {1, "on", "GET", "/public/me", "192.0.2.7:1", 1, 200, ""},
      {2, "on", "GET", "/public/me", "192.0.2.7:1", 18, 200, ""},
      {3, "on", "POST", "/public/check", "192.0.2.7:1", 1, 400, "{\"error\":\"captcha\"}\n", true},
      {4, "on", "GET", "/public/me", "192.0.2.7:1", 1, 429, tooMany},
      {30, "on", "GET", "/public/me", "192.0.2.7:1", 10, 429, tooMany},
      {30, "on", "OPTIONS", "/public/me", "192.0.2.7:1", 5, 204, ""},
      {30, "on", "GET", "/public/enabled", "192.0.2.7:1", 5, 200, ""},
      // 60 s after the first counted one, one more is served.
      {61, "on", "GET", "/public/me", "192.0.2.7:1", 1, 200, ""},
      {61, "on", "GET", "/public/me", "192.0.2.7:1", 1, 429, tooMany},
      // Addresses of one /64 share their count; another /64 has its own.
      {100, "on", "GET", "/public/me", "[2001:db8:1:2::1]:1", 10, 200, ""},
      {100, "on", "GET", "/public/me", "[2001:db8:1:2:ffff::9]:1", 10, 200, ""},
      {100, "on", "GET", "/public/me", "[2001:db8:1:2::77]:1", 1, 429, tooMany},
      {100, "on", "GET", "/public/me", "[2001:db8:1:3::1]:1", 1, 200, ""},
      // Behind a loopback peer the forwarded address is the caller.
      {100, "on", "GET", "/public/me", "127.0.0.1:1", 1, 200, ""},
  };
  int n = 0;
  for (const auto& st : steps) {
    ++n;
    // The limit in numbers: 1 request at 1 s, 18 at 2 s and the captcha at 3 s make 20, so the one
    // at 4 s is refused. At 61 s the first has left the window, 19 remain, one more is served and
    // the next is refused.
    now_ = kNow.Add(st.at * timeutil::kSecond);
    if (!st.unblock.empty()) settings().Unblock = st.unblock == "off" ? "" : st.unblock;
    Answer got;
    for (int i = 0; i < st.times; ++i) {
      // The body is made anew for each request. The captcha for it comes from the server object
      // directly, not over a route, so fetching it does not add to the count under test.
      std::string body = st.method == "POST" ? (st.wrongCaptcha ? CheckBody("192.0.2.9", false) : "{}") : "";
      std::map<std::string, std::string> h;
      // The last entry is the one that counts as the caller, as the list of keys at the end shows;
      // the entry before it leaves no trace there.
      if (st.from.starts_with("127.")) h["X-Forwarded-For"] = "10.9.9.9, 198.51.100.5";
      got = Call(st.method, st.target, body, st.from, h);
      // Stops at the first request that differs and names its number, because each later count
      // would be off as well.
      ASSERT_EQ(got.status, st.status) << "step " << n << " (" << st.method << " " << st.target << " from " << st.from
                                       << ") request " << i + 1 << ": " << got.body;
    }
    if (!st.body.empty()) {
      EXPECT_EQ(got.body, st.body) << "step " << n;
    }
    // Checked for preflights both while the page is off and while it is on: the headers do not
    // depend on the setting.
    if (st.method == "OPTIONS") {
      EXPECT_EQ(got.header.Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(got.header.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(got.header.Get("Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_EQ(got.body, "");
    }
  }
  EXPECT_EQ(s_.pub.rateKeys(), 4u);  // 192.0.2.7, two /64s, 198.51.100.5
  // Thirteen refusals of one address within a minute: one line; one more
  // for the /64.
  EXPECT_EQ(RefusedLines(), 2) << sink_->Text();
  // The first refusal of that address was the wrong captcha at 3 s. The 1, 10 and 1 refusals at 4,
  // 30 and 61 s all lie within 60 s of it and add no line of their own.
  EXPECT_NE(sink_->Text().find("why=captcha ip=192.0.2.7"), std::string::npos) << sink_->Text();
}

// Fills the table to its limit with three known keys among the others, then adds one more and
// looks at which key has gone. Two of the known keys are at their rate limit, so losing their
// counts would show at once.
TEST(PublicStateTest, TheStalestKeyMakesRoomAndAnAtLimitKeyStaysRefused) {
  publicState st;
  Time t = kNow;
  // Counted at the same time as the next two but before them, so it is the order of counting that
  // makes it the stalest.
  ASSERT_TRUE(st.allowed("192.0.2.2", t));  // the least recently counted
  for (int i = 0; i < publicState::kRateLimit; ++i) ASSERT_TRUE(st.allowed("192.0.2.1", t));
  for (int i = 0; i < publicState::kRateLimit; ++i) ASSERT_TRUE(st.allowed("192.0.2.3", t));
  // The clock moves on so that the keys added below are newer than the first three.
  t = t.Add(timeutil::kSecond);
  // Three keys are in already, so starting at 3 brings the table to exactly kRateKeys. The number
  // stands in the third group, which gives each address a /64 and so a key of its own.
  for (size_t i = 3; i < publicState::kRateKeys; ++i) {
    ASSERT_TRUE(st.allowed("2001:db8:" + std::to_string(i) + "::1", t));
  }
  // A refused request neither adds a key nor frees one, so the table is still exactly full at the
  // next check.
  EXPECT_FALSE(st.allowed("192.0.2.3", t));
  ASSERT_EQ(st.rateKeys(), publicState::kRateKeys);
  // The 10,001st key: one key goes, the stalest, not all of them.
  EXPECT_TRUE(st.allowed("198.51.100.1", t));
  EXPECT_EQ(st.rateKeys(), publicState::kRateKeys);
  // Had the table been emptied, both addresses would be served again here.
  EXPECT_FALSE(st.allowed("192.0.2.1", t));
  EXPECT_FALSE(st.allowed("192.0.2.3", t));
  // 192.0.2.2 starts afresh: it was the one dropped.
  for (int i = 0; i < publicState::kRateLimit; ++i) EXPECT_TRUE(st.allowed("192.0.2.2", t)) << i;
  EXPECT_FALSE(st.allowed("192.0.2.2", t));
}

TEST(PublicStateTest, OneRefusalLineAKeyAMinute) {
  publicState st;
  ASSERT_TRUE(st.allowed("192.0.2.1", kNow));
  ASSERT_TRUE(st.allowed("2001:db8::1", kNow));
  EXPECT_TRUE(st.mayLog("192.0.2.1", kNow));
  // The minute is measured from the line that was written: 59 s later is too early, and exactly 60
  // s later a new line is due.
  EXPECT_FALSE(st.mayLog("192.0.2.1", kNow.Add(59 * timeutil::kSecond)));
  // The address ::1 of this /64 was only counted and has no line yet, so ::2 may write one. That
  // line then holds back ::3.
  EXPECT_TRUE(st.mayLog("2001:db8::2", kNow));  // another key
  EXPECT_FALSE(st.mayLog("2001:db8::3", kNow));  // its /64
  EXPECT_TRUE(st.mayLog("192.0.2.1", kNow.Add(60 * timeutil::kSecond)));
}

// ---- captchas ----

TEST(CaptchaTest, EachDigitIsDrawnWithItsSegments) {
  // Pairing d with 9 - d shows each digit once on the left and once on the right in ten pictures.
  // Zero is drawn here too, though an issued captcha does not show it.
  for (int d = 0; d <= 9; ++d) {
    std::string svg = captchaSVG(d, 9 - d);
    EXPECT_EQ(readCaptcha(svg), std::make_pair(d, 9 - d)) << svg;
  }
  // The exact text for a 1: its segments b and c lie at x = 2 + 24 = 26, and the first bar of the
  // plus at x = 58 comes right after them.
  std::string svg = captchaSVG(1, 8);
  EXPECT_TRUE(svg.starts_with(
      "<svg class=\"capsvg\" viewBox=\"0 0 150 94\" width=\"120\" height=\"46\" fill=\"currentColor\" role=\"img\" "
      "aria-label=\"arithmetic challenge\" xmlns=\"http://www.w3.org/2000/svg\"><rect x=\"26\" y=\"8\" width=\"8\" "
      "height=\"36\" rx=\"2\"/><rect x=\"26\" y=\"48\" width=\"8\" height=\"36\" rx=\"2\"/><rect x=\"58\""))
      << svg;
  EXPECT_TRUE(svg.ends_with("</svg>"));
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find("<rect"); at != std::string::npos; at = s.find("<rect", at + 1)) ++n;
    return n;
  };
  // Bars of the left digit, the plus and the right digit. A 1 has two segments, an 8 has all seven
  // and a 9 has six, which gives 6 + 2 + 6 = 14 for the last line.
  EXPECT_EQ(count(captchaSVG(1, 1)), 2u + 2 + 2);
  EXPECT_EQ(count(captchaSVG(8, 8)), 7u + 2 + 7);
  EXPECT_EQ(count(captchaSVG(9, 9)), 14u);
}

TEST(CaptchaTest, OneTryWithinTenMinutes) {
  publicState st;
  // The arguments are one less than the digits shown: 2 and 3 are drawn as 3 and 4, so the right
  // answer is 7.
  auto [id, svg] = st.issueCaptcha(2, 3, kNow);
  EXPECT_EQ(readCaptcha(svg), std::make_pair(3, 4));
  // Twelve bytes written in hex.
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(st.checkCaptcha(id, 7, kNow));
  EXPECT_FALSE(st.checkCaptcha(id, 7, kNow));  // used
  auto wrong = st.issueCaptcha(2, 3, kNow).first;
  EXPECT_FALSE(st.checkCaptcha(wrong, 8, kNow));
  EXPECT_FALSE(st.checkCaptcha(wrong, 7, kNow));  // the wrong answer used it up
  auto late = st.issueCaptcha(0, 0, kNow).first;
  // Exactly ten minutes is already too late, while one second less is still in time, as the next
  // pair shows.
  EXPECT_FALSE(st.checkCaptcha(late, 2, kNow.Add(10 * timeutil::kMinute)));
  auto inTime = st.issueCaptcha(0, 0, kNow).first;
  EXPECT_TRUE(st.checkCaptcha(inTime, 2, kNow.Add(10 * timeutil::kMinute - timeutil::kSecond)));
  // An unknown or empty id is an ordinary wrong answer, not an error.
  EXPECT_FALSE(st.checkCaptcha("", 0, kNow));
  EXPECT_FALSE(st.checkCaptcha("not-issued", 2, kNow));
  // Only the id as issued finds it; another spelling leaves it untouched.
  auto spelled = st.issueCaptcha(0, 0, kNow).first;
  std::string upper = spelled;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made of digits alone has no other spelling. The check is left out then, as it would use
  // up the captcha that is needed below.
  if (upper != spelled) {
    EXPECT_FALSE(st.checkCaptcha(upper, 2, kNow));
  }
  EXPECT_FALSE(st.checkCaptcha(spelled.substr(1), 2, kNow));
  EXPECT_FALSE(st.checkCaptcha(spelled + "0", 2, kNow));
  // The right answer still counts after the failed tries above, which shows that a try with a
  // different id does not use this captcha up.
  EXPECT_TRUE(st.checkCaptcha(spelled, 2, kNow));
  // Expired ones go at the next issue.
  st.issueCaptcha(1, 1, kNow);
  st.issueCaptcha(1, 1, kNow);
  // Two, although five were issued before them: each of those had its one try and is gone, the one
  // tried too late included.
  EXPECT_EQ(st.captchas(), 2u);
  st.issueCaptcha(1, 1, kNow.Add(11 * timeutil::kMinute));
  // After eleven minutes both earlier ones are past their time and are removed by the issue
  // itself, which leaves the new one.
  EXPECT_EQ(st.captchas(), 1u);
}

TEST(CaptchaTest, AtMostFiftyThousandTheOldestDropped) {
  publicState st;
  std::string first = st.issueCaptcha(0, 0, kNow).first;
  std::string second = st.issueCaptcha(0, 0, kNow).first;
  std::string last;
  // The loop issues kCaptchas - 1 more. With the first two that makes one over the limit, so
  // exactly one has to go.
  for (size_t i = 2; i <= publicState::kCaptchas; ++i) last = st.issueCaptcha(0, 0, kNow).first;
  EXPECT_EQ(st.captchas(), publicState::kCaptchas);
  EXPECT_FALSE(st.checkCaptcha(first, 2, kNow));
  // The second oldest still works: making room costs a single captcha, not a whole batch.
  EXPECT_TRUE(st.checkCaptcha(second, 2, kNow));
  EXPECT_TRUE(st.checkCaptcha(last, 2, kNow));
}

// Cloudflare's siteverify as its documentation describes it, over HTTPS:
// a form post of secret, response and remoteip, answered with JSON whose
// "success" tells. The token chooses the answer.
class Siteverify {
 public:
  Siteverify() {
    // The certificate is its own authority. CA() hands it to the server under test, which has to
    // accept this service through it alone.
    pem_ = http::testutil::SelfSigned();
    auto tls = http::TlsConfig::FromPem(pem_.cert, pem_.key);
    EXPECT_TRUE(tls);
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.tls = *tls;
    auto srv = http::Server::Listen(rt_, o, [this](http::ResponseWriter& w, http::Request& r) {
      {
        // The lock covers the recording only. A request that stalls below does not hold it, so
        // Calls() can still be read meanwhile.
        std::lock_guard lock(mu_);
        calls_.push_back(r.method + " " + r.path + " " + r.header.Get("Content-Type") + " " + r.body);
      }
      auto form = net::QueryValues(r.body);
      std::string token = form.Get("response");
      w.header().Set("Content-Type", "application/json");
      if (token == "good") {
        w.Write(R"({"success":true,"challenge_ts":"2027-01-15T08:00:00Z","hostname":"example.org","error-codes":[]})");
      } else if (token == "html") {
        w.header().Set("Content-Type", "text/html");
        w.WriteHeader(502);
        w.Write("<html><body>Bad gateway</body></html>");
      } else if (token == "stall") {
        // Waits longer than the 10 s after which the caller gives up. Closing the signal in the
        // destructor ends the wait early.
        release_.WaitFor(30s);
        w.Write(R"({"success":true})");
      } else if (token == "text-true") {
        // Here success is a text and not a boolean, which must not pass as a yes.
        w.Write(R"({"success":"true"})");
      } else {
        w.Write(R"({"success":false,"error-codes":["invalid-input-response"]})");
      }
    });
    EXPECT_TRUE(srv);
    srv_ = std::move(*srv);
    srv_->Start();
  }
  ~Siteverify() {
    // The signal comes first: a handler still waiting in the stall branch is let go before the
    // server is asked to shut down.
    release_.Close();
    srv_->Shutdown(1s);
  }
  std::string URL() const { return "https://" + srv_->Addr() + "/turnstile/v0/siteverify"; }
  const std::string& CA() const { return pem_.cert; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  http::testutil::Pem pem_;
  // Declared before srv_, which runs on it, so that it is destroyed after the server.
  http::Runtime rt_;
  std::unique_ptr<http::Server> srv_;
  http::Signal release_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(PublicTest, TurnstileAgainstTheFixture) {
  Siteverify fx;
  s_.turnstileVerifyURL = fx.URL();
  s_.turnstileCA = fx.CA();
  struct Case {
    std::string token;
    bool want;
  } cases[] = {{"good", true}, {"bad", false}, {"html", false}, {"text-true", false}};
  for (const auto& c : cases) {
    // The secret holds an & so that the recorded body shows whether it is escaped. Sent as it is,
    // it would end the field and begin another.
    EXPECT_EQ(s_.verifyTurnstile(Context(), "s3cret&x", c.token, "192.0.2.7"), c.want) << c.token;
  }
  auto calls = fx.Calls();
  // One call for each token, in the order of the table, so the first record is that of the good
  // one.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0],
            "POST /turnstile/v0/siteverify application/x-www-form-urlencoded "
            "remoteip=192.0.2.7&response=good&secret=s3cret%26x");
  // Without the fixture's certificate the check fails, whatever it says.
  s_.turnstileCA.clear();
  EXPECT_FALSE(s_.verifyTurnstile(Context(), "s", "good", "192.0.2.7"));
  s_.turnstileCA = fx.CA();

  // Through the gate: the check runs as a deferred step; an empty token
  // never leaves the controller.
  settings().Captcha = "turnstile";
  settings().TurnstileSite = "site-key";
  settings().TurnstileSecret = "s3cret";
  Ban("web1", "203.0.113.9/32");
  // Taken after the direct calls above, so what follows is measured as a difference and does not
  // depend on how many those made.
  const size_t before = fx.Calls().size();
  auto refused = Call("POST", "/public/check", R"({"value":"203.0.113.9"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"captcha\"}\n");
  EXPECT_EQ(fx.Calls().size(), before);
  auto passed = Call("POST", "/public/check", R"({"value":"203.0.113.9","turnstile":"good"})");
  EXPECT_EQ(passed.status, 200) << passed.body;
  EXPECT_EQ(str(passed.json(), "value"), "203.0.113.9/32");
  EXPECT_EQ(Call("POST", "/public/check", R"({"value":"203.0.113.9","turnstile":"bad"})").status, 400);
  // Three checks went through the gate but two calls came in: the one without a token was refused
  // without asking the service.
  ASSERT_EQ(fx.Calls().size(), before + 2);
  // The address sent along is that of the caller without its port, and the secret is the one from
  // the settings.
  EXPECT_TRUE(fx.Calls().back().ends_with("remoteip=192.0.2.7&response=bad&secret=s3cret"));

  // A stalled service is given up at 10 s.
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(s_.verifyTurnstile(Context(), "s", "stall", "192.0.2.7"));
  auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the call really waited and did not fail early. The upper one lies
  // below the 30 s of the fixture, so it was the caller that gave up.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
}

// ---- the status of an address ----

TEST_F(PublicTest, StatusCases) {
  // 10.1.2.3: only its /24 is banned.
  Ban("web1", "10.1.2.0/24");
  // 10.2.0.1: a ban run out and one not enforced, both recent; an old one.
  Ban("web1", "10.2.0.1/32", "ssh", -3600, -60);
  // Not enforced, so it does not make the address banned, yet it is among the two recent ones.
  Ban("web2", "10.2.0.1/32", "ssh", -1800, 3600, 0);
  // Starts 40 days ago, outside the 30 days, so it is missing from the recent count. Being lifted,
  // it bans nothing either, though its end lies ahead.
  Ban("web3", "10.2.0.1/32", "ssh", -40 * 86400, 3600, 1, "lifted");
  // 10.3.0.1: six rules, six machines: the five newest give the reasons.
  for (int i = 0; i < 6; ++i) Ban("m" + std::to_string(i), "10.3.0.1/32", "rule" + std::to_string(i), -100 * (i + 1));
  // 10.4.0.1: one rule on two machines, the sites of both (five at most),
  // and a copy shown under its own rule's name.
  uint64_t a = Ban("web1", "10.4.0.1/32", "ssh", -300);
  uint64_t b = Ban("web2", "10.4.0.1/32", "ssh", -200);
  uint64_t c = Ban("web3", "10.4.0.1/32", "fleet:web1/ssh", -100);
  uint64_t d = Ban("web4", "10.4.0.1/32", "manual", -400);
  Line(a, -300, "a1", "shop.example");
  Line(a, -299, "a2", " mail.example ");
  Line(b, -200, "b1", "shop.example");
  // These belong to the newest ban and are taken first. shop.example from the next ban is the
  // fifth, its repeat in the oldest ssh ban is skipped, and mail.example would be the sixth and is
  // left out.
  for (const char* t : {"one.example", "two.example", "three.example", "four.example"}) Line(c, -100, "c", t);
  Line(d, -400, "d1", "");
  // 10.5.0.1: cut lines; the newest ban in force with lines shows them, the
  // last ten of twelve.
  uint64_t e = Ban("web1", "10.5.0.1/32", "web", -50);
  uint64_t f = Ban("web2", "10.5.0.1/32", "web", -500);
  // The search for lines goes past this ban to the one from 50 s ago and ends there, so the line
  // of the ban from 500 s ago must not appear.
  Ban("web3", "10.5.0.1/32", "web", -10);  // newest, no lines
  for (int i = 0; i < 12; ++i) Line(e, -50 + i, "line " + std::to_string(i));
  Line(f, -500, "older ban's line");
  const std::string ascii300(300, 'x');
  uint64_t g = Ban("web1", "10.6.0.1/32", "web", -5);
  Line(g, -5, ascii300);
  Line(g, -4, ascii300 + "y");
  // The é takes bytes 300 and 301, so the cut falls before it and leaves 299 letters. On the next
  // line it takes bytes 299 and 300 and fits, so nothing is cut and no mark is added.
  Line(g, -3, std::string(299, 'x') + "é and more");
  Line(g, -2, std::string(298, 'x') + "é");

  // Machines counts bans in force and recent counts those begun in the last 30 days. The two
  // differ where a ban has run out or is not enforced.
  struct Case {
    std::string value;
    bool banned;
    int64_t machines, recent;
    std::vector<std::string> reasons;  // rule|description|sites
    std::vector<std::string> lines;
  } cases[] = {
      {"10.1.2.3", true, 1, 1, {"ssh|Many failed SSH logins|"}, {}},
      {"10.2.0.1", false, 0, 2, {}, {}},
      {"10.3.0.1", true, 6, 6, {"rule0||", "rule1||", "rule2||", "rule3||", "rule4||"}, {}},
      {"10.4.0.1", true, 4, 4,
       {"ssh|Many failed SSH logins|one.example,two.example,three.example,four.example,shop.example",
        "manual|Blocked by an administrator|"},
       {"c", "c", "c", "c"}},
      {"10.5.0.1", true, 3, 3, {"web|Probing for weak pages|"},
       {"line 2", "line 3", "line 4", "line 5", "line 6", "line 7", "line 8", "line 9", "line 10", "line 11"}},
      {"10.6.0.1", true, 1, 1, {"web|Probing for weak pages|"},
       {ascii300, ascii300 + "…", std::string(299, 'x') + "…", std::string(298, 'x') + "é"}},
      {"192.0.2.200", false, 0, 0, {}, {}},
  };
  for (const auto& cs : cases) {
    auto st = s_.publicStatusFor(cs.value, true, true);
    ASSERT_TRUE(st) << st.error().message();
    // The canonical form is returned for an address sent bare, and it stays that of the address
    // even when only a range over it is banned.
    EXPECT_EQ(st->Value, cs.value + "/32");
    EXPECT_EQ(st->Banned, cs.banned) << cs.value;
    EXPECT_EQ(st->Machines, cs.machines) << cs.value;
    EXPECT_EQ(st->Recent, cs.recent) << cs.value;
    // The function does not judge whose address it is; that is left to the route.
    EXPECT_FALSE(st->Own);
    std::vector<std::string> reasons, lines;
    for (const auto& r : st->Reasons) {
      std::string sites;
      // The sites are joined in the order found, so the comparison below covers their order and
      // their number.
      for (const auto& s : r.Sites) sites += (sites.empty() ? "" : ",") + s;
      reasons.push_back(r.Rule + "|" + r.Description + "|" + sites);
    }
    for (const auto& l : st->Lines) lines.push_back(l.Raw);
    EXPECT_EQ(reasons, cs.reasons) << cs.value;
    EXPECT_EQ(lines, cs.lines) << cs.value;
    EXPECT_EQ(st->Since.has_value(), cs.banned) << cs.value;
  }
  // Since, until and last over the bans of 10.4.0.1; a reason's time is the
  // newest start under its rule.
  auto st = s_.publicStatusFor("10.4.0.1", false, true);
  ASSERT_TRUE(st);
  // The start of the manual ban, the oldest of the four. The end is common to all of them, and the
  // last start is that of the copied ban.
  EXPECT_EQ(*st->Since, now_.Add(-400 * timeutil::kSecond));
  EXPECT_EQ(*st->Until, now_.Add(3600 * timeutil::kSecond));
  EXPECT_EQ(*st->Last, now_.Add(-100 * timeutil::kSecond));
  EXPECT_EQ(st->Reasons[0].At, now_.Add(-100 * timeutil::kSecond));
  // Asking for the reasons alone leaves the lines out, although the ban has some.
  EXPECT_TRUE(st->Lines.empty());
  // Only recent bans count: the run-out one's start is the last.
  st = s_.publicStatusFor("10.2.0.1", true, true);
  ASSERT_TRUE(st);
  // This is the start of the ban that is not enforced, the newer of the two that count as recent.
  EXPECT_EQ(*st->Last, now_.Add(-1800 * timeutil::kSecond));
  // No ban is in force, so there is no end to show, while the last start is still given.
  EXPECT_FALSE(st->Until);
  // Not an address: the text as sent.
  st = s_.publicStatusFor("not an address", false, false);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Value, "not an address");
  // A range covers IPv6 addresses in the same way, and the answer still names the address with
  // /128 and not the range.
  Ban("web1", "2001:db8:5::/48");
  st = s_.publicStatusFor("2001:db8:5:1::9", false, false);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Value, "2001:db8:5:1::9/128");
  EXPECT_TRUE(st->Banned);
  EXPECT_EQ(st->Machines, 1);
}

TEST(PublicRuleTest, Names) {
  EXPECT_EQ(publicRule("fleet:web1/ssh-brute"), "ssh-brute");
  EXPECT_EQ(publicRule("fleet:a/b/c"), "c");
  EXPECT_EQ(publicRule("fleet:ssh"), "ssh");
  EXPECT_EQ(publicRule("ssh/brute"), "ssh/brute");
  // The fixed texts need no configuration, so a null pointer is fine for them.
  EXPECT_EQ(Server::ruleDescription(nullptr, "recidivism"),
            "Blocked again and again in a short time — the block lasts longer each time");
}

TEST(DetectorTest, Proof) {
  const std::string secret = "detect-secret";
  const Time t = kNow;
  // 300 s back lies well inside the window of 600 s, so the first cases pass or fail for other
  // reasons than the time.
  const int64_t ts = t.Unix() - 300;
  const std::string tok = detectToken(secret, "2001:db8::7", ts);
  ASSERT_EQ(tok.size(), 64u);
  // The upper-case form, with blanks around it and /128 on the address, has to be accepted like
  // the plain one.
  std::string upper = tok;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string secret;
    publicAddr a;
    bool want;
  } cases[] = {
      {secret, {"2001:db8::7", ts, tok}, true},
      {secret, {" 2001:db8::7/128 ", ts, " " + upper + " "}, true},
      {secret, {"2001:db8::8", ts, tok}, false},
      {secret, {"2001:db8::7", ts + 1, tok}, false},
      {"", {"2001:db8::7", ts, tok}, false},
      {secret, {"2001:db8::7", 0, tok}, false},
      {secret, {"2001:db8::7", ts, ""}, false},
      {secret, {"2001:db8::7", ts, tok.substr(1)}, false},
      {secret, {"2001:db8::7", t.Unix() - 660, detectToken(secret, "2001:db8::7", t.Unix() - 660)}, false},
      {secret, {"2001:db8::7", t.Unix() + 660, detectToken(secret, "2001:db8::7", t.Unix() + 660)}, false},
      {secret, {"2001:db8::7", t.Unix() + 590, detectToken(secret, "2001:db8::7", t.Unix() + 590)}, true},
  };
  // The two cases at 660 s carry a token that is right for their time, so only the window can
  // refuse them. The one that is off by a second fails because the time is part of the signed
  // text.
  for (const auto& c : cases) EXPECT_EQ(provenByDetector(c.secret, c.a, t), c.want) << c.a.Value << " " << c.a.TS;
  // The HMAC as any other implementation computes it (Python's hmac).
  EXPECT_EQ(detectToken("key", "192.0.2.1", 1700000000),
            "dd183e5444df3f98b331e636a0ecae8d81fbbd503d685e932b738c021f910985");
}

// ---- the caller's own address ----

TEST_F(PublicTest, OwnAddressTable) {
  settings().DetectSecret = "detect-secret";
  // Three bans, each with a line of its own wording, so that the search at the end can tell whose
  // line has leaked into an answer.
  uint64_t v4 = Ban("web1", "192.0.2.7/32");
  Line(v4, -30, "Failed password for root from 192.0.2.7", "shop.example");
  uint64_t v6 = Ban("web1", "2001:db8::7/128", "web");
  Line(v6, -20, "GET /wp-login.php from 2001:db8::7", "blog.example");
  uint64_t other = Ban("web2", "192.0.2.8/32");
  Line(other, -10, "another visitor's line", "other.example");
  // The proof is made for the address given here, which may differ from the value in the query. A
  // token is plain hex and needs no escaping there.
  auto proof = [&](const std::string& a, int64_t ago) {
    int64_t ts = now_.Unix() - ago;
    return "&ts=" + std::to_string(ts) + "&token=" + detectToken("detect-secret", a, ts);
  };
  std::string upper = proof("2001:db8::7", 300);
  // Only the text after token= is changed. The name of the parameter has to stay as it is, or the
  // token would not be found.
  for (size_t i = upper.find("token=") + 6; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  // Here explained means that both lines and reasons are in the answer, which goes with own.
  // Without a valid proof an address of the caller's family is refused, while one of the other
  // family is shown with neither.
  struct Case {
    std::string from, query;
    int status;
    std::string value;  // of the answer
    bool own, explained;
  } cases[] = {
      {"192.0.2.7:1", "", 200, "192.0.2.7/32", true, true},
      {"192.0.2.7:1", "?value=2001:db8::7", 200, "2001:db8::7/128", false, false},
      {"192.0.2.7:1", "?value=2001:db8::7" + proof("2001:db8::7", 300), 200, "2001:db8::7/128", true, true},
      {"192.0.2.7:1", "?value=2001:db8::7/128" + upper, 200, "2001:db8::7/128", true, true},
      {"192.0.2.7:1", "?value=2001:db8::7" + proof("2001:db8::7", 660), 200, "2001:db8::7/128", false, false},
      {"192.0.2.7:1", "?value=2001:db8::7" + proof("2001:db8::9", 300), 200, "2001:db8::7/128", false, false},
      {"192.0.2.7:1", "?value=192.0.2.8", 403, "", false, false},
      {"192.0.2.7:1", "?value=192.0.2.8" + proof("192.0.2.8", 660), 403, "", false, false},
      {"192.0.2.7:1", "?value=192.0.2.8/32" + proof("192.0.2.8", 300), 200, "192.0.2.8/32", true, true},
      {"192.0.2.7:1", "?value=192.0.2.7/32", 200, "192.0.2.7/32", true, true},
      {"192.0.2.7:1", "?value=::ffff:192.0.2.7", 200, "192.0.2.7/32", true, true},
      {"[::ffff:192.0.2.7]:1", "?value=192.0.2.7", 200, "192.0.2.7/32", true, true},
      {"192.0.2.7:1", "?value=192.0.2.0/24", 403, "", false, false},
      {"192.0.2.7:1", "?value=nonsense", 403, "", false, false},
  };
  for (const auto& c : cases) {
    auto got = Me(c.query, c.from);
    // Stops the test, as the checks below need the body of a 200.
    ASSERT_EQ(got.status, c.status) << c.query << ": " << got.body;
    if (c.status != 200) {
      EXPECT_EQ(got.body, "{\"error\":\"only your own address\"}\n");
      continue;
    }
    auto v = got.json();
    EXPECT_EQ(str(v, "value"), c.value) << c.query;
    EXPECT_EQ(v.Find("own")->bool_value(), c.own) << c.query;
    EXPECT_EQ(has(v, "lines"), c.explained) << c.query;
    EXPECT_EQ(has(v, "reasons"), c.explained) << c.query;
    // No answer carries a line of an address other than the one it shows.
    for (const char* line : {"Failed password", "wp-login", "another visitor's"}) {
      bool mine = (c.value == "192.0.2.7/32" && line[0] == 'F') || (c.value == "2001:db8::7/128" && line[0] == 'w') ||
                  (c.value == "192.0.2.8/32" && line[0] == 'a');
      if (!mine || !c.explained) {
        EXPECT_EQ(got.body.find(line), std::string::npos) << c.query << " shows " << line;
      }
    }
  }
}

TEST_F(PublicTest, OwnAnswerHoldsItsKeysInOrder) {
  settings().Language = "fr";
  settings().Contact = "abuse@example.org";
  settings().IPv4Host = "v4.example.org";
  settings().IPv6URL = "https://v6.example.org:8443/detect";
  // Stored as a copy from another machine. The answer must give its rule as ssh, without the
  // machine.
  uint64_t id = Ban("web1", "192.0.2.7/32", "fleet:web2/ssh");
  Line(id, -5, "Failed password", "shop.example");
  auto got = Me();
  ASSERT_EQ(got.status, 200) << got.body;
  auto v = got.json();
  // The keys come in the order written: the status first, then those of the page. rdns is missing
  // because the lookup goes to a closed port, and the other missing ones are empty settings.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"value", "banned", "machines", "since", "until", "recent", "last", "lines",
                                                "reasons", "own", "country", "asn", "as_name", "geo_attribution",
                                                "offer_whitelist", "language", "contact", "captcha_mode", "captcha_id",
                                                "captcha", "ipv4_host", "ipv6_url"}));
  EXPECT_EQ(str(v, "since"), "2027-01-15T07:59:00Z");
  EXPECT_EQ(str(v, "country"), "DE");
  EXPECT_EQ(str(v, "asn"), "3215");
  EXPECT_EQ(str(v, "as_name"), "Orange");
  EXPECT_EQ(str(v, "geo_attribution"), "IP Geolocation by DB-IP (db-ip.com), CC BY 4.0");
  EXPECT_EQ(str(v, "captcha_mode"), "builtin");
  EXPECT_EQ(str(*v.Find("reasons")->array().begin(), "rule"), "ssh");
  EXPECT_EQ(v.Find("reasons")->array()[0].Find("sites")->array()[0].text(), "shop.example");
  // The captcha it carries is good for one check.
  auto [a, b] = readCaptcha(str(v, "captcha"));
  // Goes to another route than the one that issued the captcha, so both have to share the same
  // store of captchas. The second request with the same body fails, as the captcha is used up.
  std::string body = "{\"value\":\"198.51.100.1\",\"captcha_id\":\"" + str(v, "captcha_id") +
                     "\",\"answer\":" + std::to_string(a + b) + "}";
  EXPECT_EQ(Call("POST", "/public/check", body).status, 200);
  EXPECT_EQ(Call("POST", "/public/check", body).status, 400);
  // Without geo from DB-IP no attribution; without a captcha no fields.
  s_.geoSource = "files";
  settings().Captcha = "";
  settings().ShowLines = "off";
  settings().ShowRule = "off";
  v = Me().json();
  EXPECT_FALSE(has(v, "geo_attribution"));
  EXPECT_FALSE(has(v, "captcha_mode"));
  EXPECT_FALSE(has(v, "captcha_id"));
  EXPECT_FALSE(has(v, "lines"));
  EXPECT_FALSE(has(v, "reasons"));
  // The place itself is still shown; only the attribution depends on the source.
  EXPECT_EQ(str(v, "country"), "DE");
  // Turnstile hands the site key instead.
  settings().Captcha = "turnstile";
  settings().TurnstileSite = "site-key";
  settings().TurnstileSecret = "s";
  v = Me().json();
  EXPECT_EQ(str(v, "captcha_mode"), "turnstile");
  EXPECT_EQ(str(v, "turnstile_site"), "site-key");
  // The two modes exclude each other: with a site key in the answer there is no picture.
  EXPECT_FALSE(has(v, "captcha"));
  EXPECT_EQ(Call("POST", "/public/me").status, 405);
  EXPECT_EQ(Call("POST", "/public/me").body, "{\"error\":\"GET\"}\n");
}

TEST_F(PublicTest, OfferWhitelist) {
  struct Case {
    int64_t after;
    std::vector<std::pair<std::string, int64_t>> requests;  // ip, seconds ago
    bool want;
  } cases[] = {
      {0, {}, false},
      {0, {{"192.0.2.7", 10}, {"192.0.2.7", 20}}, false},
      {0, {{"192.0.2.7", 10}, {"192.0.2.7", 20}, {"192.0.2.7", 3000}}, true},
      {-1, {{"192.0.2.7", 10}, {"192.0.2.7", 20}, {"192.0.2.7", 30}}, true},
      {0, {{"192.0.2.7", 10}, {"192.0.2.7", 20}, {"192.0.2.7", 3700}}, false},
      {0, {{"192.0.2.7", 10}, {"192.0.2.7", 20}, {"192.0.2.70", 30}}, false},
      {5, {{"192.0.2.7", 10}, {"192.0.2.7", 20}, {"192.0.2.7", 30}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case starts from an empty table, or the requests of the one before would count as well.
    ASSERT_TRUE(store_->db().Exec("DELETE FROM requests", {}));
    settings().WhitelistAfter = c.after;
    for (const auto& [ip, ago] : c.requests) Request(ip, "unblock", ago);
    // Whatever address is shown, the count is the caller's.
    for (const std::string q : {"", "?value=2001:db8::1"}) {
      // The clock goes on while the stored rows keep their time: the row written as 3000 s old is
      // 3060 s and then 3120 s old at the two requests, still within the hour.
      now_ = kNow.Add(++n * timeutil::kMinute);
      auto v = Me(q).json();
      EXPECT_EQ(v.Find("offer_whitelist")->bool_value(), c.want) << n;
    }
  }
}

// ---- checking another address ----

TEST_F(PublicTest, CheckAnother) {
  uint64_t id = Ban("web1", "10.0.0.1/32");
  Line(id, -5, "the other one's line", "shop.example");
  // The texts in body are either whole JSON, sent as they are, or just an address, which the loop
  // wraps together with a captcha. For these, solved says whether the answer is right.
  struct Case {
    std::string unblock, method, body;
    bool solved;
    int status;
    std::string answer;
  } cases[] = {
      {"on", "GET", "", false, 405, "{\"error\":\"POST\"}\n"},
      {"", "POST", "{\"value\":1}", false, 400,
       "{\"error\":\"malformed request: json: cannot unmarshal number into Go struct field publicIn.value of type "
       "string\"}\n"},
      {"", "POST", "{\"what\":1}", false, 400, "{\"error\":\"malformed request: json: unknown field \\\"what\\\"\"}\n"},
      {"", "POST", "{}", false, 404, "404 page not found\n"},
      {"on", "POST", "nonsense", true, 400, ""},
      {"on", "POST", "10.0.0.0/24", true, 400, "{\"error\":\"one address, not a range\"}\n"},
      {"on", "POST", "10.0.0.300", true, 400, "{\"error\":\"address\"}\n"},
      {"on", "POST", "10.0.0.1", false, 400, "{\"error\":\"captcha\"}\n"},
      {"on", "POST", " 10.0.0.1 ", true, 200, ""},
  };
  for (const auto& c : cases) {
    // The cases with the page off show the order: a malformed body is answered with 400 before the
    // gate is asked, while a well-formed one gets the 404 of the gate.
    settings().Unblock = c.unblock;
    std::string body = c.body;
    // A text that begins with a brace is sent as it stands. The GET case has no body at all and is
    // left alone too.
    if (c.solved || (c.method == "POST" && !c.body.starts_with("{"))) body = CheckBody(c.body, c.solved);
    auto got = Call(c.method, "/public/check", body);
    EXPECT_EQ(got.status, c.status) << c.body << ": " << got.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(got.body, c.answer) << c.body;
    }
    if (c.status == 405) {
      EXPECT_EQ(got.header.Get("Allow"), "POST, OPTIONS");
    }
  }
  // The page is still on from the last case of the table.
  auto got = Call("POST", "/public/check", CheckBody("10.0.0.1", true));
  ASSERT_EQ(got.status, 200) << got.body;
  auto v = got.json();
  EXPECT_EQ(str(v, "value"), "10.0.0.1/32");
  EXPECT_TRUE(v.Find("banned")->bool_value());
  // The route takes no proof and compares nothing with the caller, so it does not call an address
  // the visitor's own.
  EXPECT_FALSE(v.Find("own")->bool_value());
  EXPECT_FALSE(has(v, "lines"));
  EXPECT_FALSE(has(v, "reasons"));
  EXPECT_EQ(got.body.find("the other one's line"), std::string::npos);
  // A body past 64 KiB is refused at the head stage, before it is read.
  http::Request r;
  r.path = "/public/check";
  http::ResponseWriter w;
  // Only the path is set and no body is given: the limit comes from the path alone.
  auto limit = Server::PublicHead(w, r);
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->max_bytes, 64u << 10);
}

// ---- reverse names ----

// dnsmasq on a free loopback port with PTR records of its own.
class Dnsmasq {
 public:
  static Dnsmasq* Get() {
    // Started once and shared by the whole process. The object is not deleted, so the address
    // stays valid to the end. A failed start is remembered as null, and the test skips itself.
    static Dnsmasq* d = [] {
      auto server = net::testing::StartDnsmasq(
          "",
          {"--ptr-record=7.2.0.192.in-addr.arpa,visitor.example.org",
           "--ptr-record=9.2.0.192.in-addr.arpa,one.example.org",
           "--ptr-record=9.2.0.192.in-addr.arpa,two.example.org.",
           "--ptr-record=7.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa,six.example.org",
           "--local=/in-addr.arpa/", "--local=/ip6.arpa/"},
          [](const std::string& server) {
            // The probe asks for a real name and takes an answer as the sign that the server is
            // up. It uses a Server of its own, so nothing it learns ends up in the cache of the
            // fixture.
            mw::api::Server probe;
            probe.rdnsServer = server;
            return !probe.lookupNames(Context(), "192.0.2.7").empty();
          });
      return server ? new Dnsmasq(*server) : nullptr;
    }();
    return d;
  }
  std::string Server() const { return server_; }

 private:
  explicit Dnsmasq(std::string server) : server_(std::move(server)) {}
  std::string server_;
};

// A UDP socket that reads nothing and answers nothing.
class Silent {
 public:
  Silent() {
    // A bound port that is not read takes the packets without complaint, so a lookup has to wait
    // for its own timeout. A closed port, as in the fixture, fails at once.
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one, which getsockname then reads back.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~Silent() { ::close(fd_); }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(PublicTest, ReverseNamesAgainstDnsmasq) {
  Dnsmasq* d = Dnsmasq::Get();
  if (d == nullptr) GTEST_SKIP() << "dnsmasq is not installed or did not start";
  s_.rdnsServer = d->Server();
  auto rdns = [&](const std::string& value) {
    auto r = http::NewRequest("GET", "/v1/rdns/" + value);
    // The handler is called without the router, so the value that the path would give is set by
    // hand.
    r->SetPathValue("value", value);
    http::ResponseWriter w;
    s_.publicGuarded("handleRDNS")(w, *r, principal{"root", "admin", false, std::nullopt});
    // The answer is written by a deferred step, so this has to run before status and body are
    // read.
    w.RunDeferred();
    return Answer{w.status(), w.body(), w.header()};
  };
  struct Case {
    std::string value;
    int status;
    std::string body;
  } cases[] = {
      {"192.0.2.7", 200, "{\n  \"names\": [\n    \"visitor.example.org\"\n  ],\n  \"value\": \"192.0.2.7\"\n}\n"},
      {"192.0.2.7/32", 200, "{\n  \"names\": [\n    \"visitor.example.org\"\n  ],\n  \"value\": \"192.0.2.7\"\n}\n"},
      {"2001:db8::7/128", 200, "{\n  \"names\": [\n    \"six.example.org\"\n  ],\n  \"value\": \"2001:db8::7\"\n}\n"},
      {"192.0.2.8", 200, "{\n  \"names\": [],\n  \"value\": \"192.0.2.8\"\n}\n"},
      {"192.0.2.0/24", 400, "{\"error\":\"an address\"}\n"},
      {"example.org", 400, "{\"error\":\"an address\"}\n"},
  };
  for (const auto& c : cases) {
    // An address without a name is no error: the answer is 200 with an empty list. What is not a
    // single address gets 400.
    auto got = rdns(c.value);
    EXPECT_EQ(got.status, c.status) << c.value;
    EXPECT_EQ(got.body, c.body) << c.value;
  }
  // Every name, each without its trailing dot, in the server's order.
  auto two = rdns("192.0.2.9").json();
  // Compared as a set, since this test does not depend on the order in which the server gives the
  // two records.
  std::set<std::string> names;
  for (const auto& n : two.Find("names")->array()) names.insert(n.text());
  EXPECT_EQ(names, (std::set<std::string>{"one.example.org", "two.example.org"}));
  // The visitor's own answer carries the first name.
  auto me = Me();
  EXPECT_EQ(str(me.json(), "rdns"), "visitor.example.org");
  // Cached: a dead server now changes nothing, for five minutes when
  // there were no names, an hour when there were.
  Silent silent;
  s_.rdnsServer = silent.Server();
  // One second before the five minutes are over the empty result is still served from the cache.
  now_ = kNow.Add(5 * timeutil::kMinute - timeutil::kSecond);
  EXPECT_EQ(rdns("192.0.2.8").body, "{\n  \"names\": [],\n  \"value\": \"192.0.2.8\"\n}\n");
  EXPECT_EQ(str(Me().json(), "rdns"), "visitor.example.org");
  now_ = kNow.Add(5 * timeutil::kMinute);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(rdns("192.0.2.8").body, "{\n  \"names\": [],\n  \"value\": \"192.0.2.8\"\n}\n");
  auto took = std::chrono::steady_clock::now() - began;
  // Exactly five minutes is too old, so a lookup is made. The two bounds show that it waited and
  // then gave up after a few seconds, with an empty list as its result.
  EXPECT_GE(took, 1500ms);  // it asked the silent server
  EXPECT_LT(took, 3500ms);
  now_ = kNow.Add(timeutil::kHour);
  // The name is an hour old now and no longer used. The new lookup gets no reply, so the key is
  // left out and the visitor still gets an answer.
  EXPECT_EQ(str(Me().json(), "rdns"), "<none>");
}

TEST_F(PublicTest, LookupsOfASilentServerHoldNoWorker) {
  Silent silent;
  s_.rdnsServer = silent.Server();
  http::Runtime rt;
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  auto srv = http::Server::Listen(rt, o, handler_);
  ASSERT_TRUE(srv);
  (*srv)->Start();
  const std::string base = "http://" + (*srv)->Addr();
  std::atomic<int> most{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      // This thread alone writes most, so reading it and storing the larger value needs no further
      // guard.
      most = std::max(most.load(), s_.pub.rdnsSlots.InUse());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 64; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      http::Client c;
      http::ClientRequest req;
      req.url = base + "/public/me";
      // Each call comes from loopback with a forwarded address of its own and thus has its own
      // count. With a shared one, most of the 64 would be refused by the rate limit.
      req.header.Set("X-Forwarded-For", "198.51.100." + std::to_string(i + 1));
      auto got = c.Do(req, 1 << 20);
      return got ? got->status : 0;
    }));
  }
  // While lookups wait on the silent server, the page still answers.
  for (int i = 0; i < 200 && s_.pub.rdnsSlots.InUse() == 0; ++i) std::this_thread::sleep_for(5ms);
  http::Client c;
  http::ClientRequest req;
  req.url = base + "/public/enabled";
  auto began = std::chrono::steady_clock::now();
  auto enabled = c.Do(req, 1 << 20);
  // Read right after the answer and before anything else, as proof that lookups were still waiting
  // when it came.
  const bool during = s_.pub.rdnsSlots.InUse() > 0;
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->status, 200);
  EXPECT_TRUE(during);
  // Shorter than a lookup waits on the silent server, so the answer cannot have queued behind one.
  EXPECT_LT(took, 1500ms);
  // All 64 get their page, also those that found no free slot and go without a name. Waiting for
  // them here also keeps the sampler running until the last one is done.
  for (auto& f : calls) EXPECT_EQ(f.get(), 200);
  sampling = false;
  sampler.join();
  // The samples may miss a short peak but do not invent one. The next check makes sure that
  // lookups were seen at all.
  EXPECT_LE(most.load(), 8);
  EXPECT_GT(most.load(), 0);
  // Only the lookups that ran are remembered; the skipped ones are not.
  EXPECT_LT(s_.pub.names(), 64u);
  EXPECT_GT(s_.pub.names(), 0u);
  (*srv)->Shutdown(1s);
}

// ---- the page ----

TEST_F(PublicTest, PageHeadersAndPolicy) {
  s_.turnstileScriptURL = "https://challenges.example.net/turnstile/v0/api.js";
  // The three texts are the parts of the policy that change, with N in place of the nonce. widget
  // says whether the page loads the Turnstile script.
  struct Case {
    std::function<void(config::Public&)> set;
    std::string script, connect, frame;
    bool widget;
  } cases[] = {
      {[](config::Public&) {}, "'self' 'nonce-N'", "'self'", "'none'", false},
      {[](config::Public& p) {
         p.Captcha = "turnstile";
         p.TurnstileSite = "k";
         p.TurnstileSecret = "s";
       },
       "'self' 'nonce-N' https://challenges.example.net", "'self'", "https://challenges.example.net", true},
      // Turnstile without its secret is the built-in captcha.
      {[](config::Public& p) {
         p.Captcha = "turnstile";
         p.TurnstileSite = "k";
       },
       "'self' 'nonce-N'", "'self'", "'none'", false},
      {[](config::Public& p) {
         p.IPv4Host = "v4.example.org";
         p.IPv6Host = "v6.example.org";
         p.IPv4URL = "https://detect4.example.org:8443/ip?x=1";
         p.IPv6URL = "http://detect6.example.org/ip";
       },
       "'self' 'nonce-N'",
       "'self' https://v4.example.org https://v6.example.org https://detect4.example.org:8443 http://detect6.example.org",
       "'none'", false},
      {[](config::Public& p) {
         p.IPv4URL = "detect4.example.org:8443/ip";
         p.IPv6URL = "//detect6.example.org/ip";
       },
       "'self' 'nonce-N'", "'self'", "'none'", false},
  };
  std::set<std::string> nonces;
  for (const auto& c : cases) {
    // Starts from default settings, so nothing set by an earlier case remains. The page has to be
    // switched on again before the case makes its own changes.
    settings() = config::Public{};
    settings().Unblock = "on";
    c.set(settings());
    auto got = Call("GET", "/unblock");
    ASSERT_EQ(got.status, 200) << got.body;
    std::string csp = got.header.Get("Content-Security-Policy");
    auto at = csp.find("'nonce-");
    ASSERT_NE(at, std::string::npos) << csp;
    // The opening quote and nonce- are 7 characters long; the value runs from there to the closing
    // quote.
    std::string nonce = csp.substr(at + 7, csp.find('\'', at + 7) - at - 7);
    // 22 characters of base64 without padding hold 16 bytes.
    EXPECT_EQ(nonce.size(), 22u);
    EXPECT_EQ(nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), std::string::npos);
    nonces.insert(nonce);
    // Swapped for the fixed letter, so that the whole header can be compared as one text.
    csp.replace(at + 7, nonce.size(), "N");
    EXPECT_EQ(csp, "default-src 'none'; script-src " + c.script +
                       "; style-src 'unsafe-inline'; img-src 'self' data:; connect-src " + c.connect + "; frame-src " +
                       c.frame + "; base-uri 'none'; form-action 'none'");
    EXPECT_EQ(got.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(got.header.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(got.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
    // The script tag has to carry the same nonce as the header, or the browser would not run it.
    EXPECT_NE(got.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
    const std::string tag =
        "<script src=\"https://challenges.example.net/turnstile/v0/api.js\" async defer></script>";
    EXPECT_EQ(got.body.find(tag) != std::string::npos, c.widget);
    // The literal percent signs of the template come out single.
    EXPECT_NE(got.body.find("width: 100%;"), std::string::npos);
    EXPECT_NE(got.body.find("replace('%s'"), std::string::npos);
    EXPECT_EQ(got.body.find("%%"), std::string::npos);
  }
  // As many different nonces as pages: none was used twice.
  EXPECT_EQ(nonces.size(), std::size(cases));
  settings().Unblock = "off";
  auto off = Call("GET", "/unblock");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body, "404 page not found\n");
  // Below /unblock/: the page.
  auto below = Call("GET", "/unblock/x/y?lang=fr");
  // The page is still off at this point. The redirect is sent all the same, and neither the rest
  // of the path nor the query is kept.
  EXPECT_EQ(below.status, 301);
  EXPECT_EQ(below.header.Get("Location"), "/unblock");
}

TEST_F(PublicTest, PageLanguageAndSettings) {
  struct Case {
    std::string setting, query, accept, want;
  } cases[] = {
      {"fr", "", "en-GB", "fr"},
      {"de", "", "fr", "en"},
      {"", "", "de-DE, fr-CA;q=0.8", "fr"},
      {"auto", "", "DE-de,FR;q=0.5", "fr"},
      {"", "?lang=fr", "en", "fr"},
      {"auto", "?lang=de", "de-DE,fr-CA;q=0.8", "fr"},
      {"", "?lang=de", "de", "en"},
      {"", "", "f,fr", "fr"},
      {"", "", "", "en"},
      {"FR", "", "fr", "en"},
  };
  // A fixed language in the settings decides alone, and one without phrases, such as de or the
  // spelling FR, gives en. With an empty text or auto, lang in the query comes first, then the
  // header, where regions and case are ignored. An unknown language is passed over in favour of
  // the next source.
  for (const auto& c : cases) {
    settings().Language = c.setting;
    auto r = http::NewRequest("GET", "/unblock" + c.query);
    ASSERT_TRUE(r);
    if (!c.accept.empty()) r->header.Set("Accept-Language", c.accept);
    EXPECT_EQ(pageLang(settings(), *r), c.want) << c.setting << " " << c.query << " " << c.accept;
  }
  ASSERT_NE(phrases("en"), nullptr);
  ASSERT_NE(phrases("fr"), nullptr);
  EXPECT_EQ(phrases("en")->size(), 39u);
  EXPECT_EQ(phrases("fr")->size(), 39u);
  // With equal sizes and each English key found in French, the two tables hold the same keys.
  for (const auto& [k, _] : *phrases("en")) EXPECT_TRUE(phrases("fr")->contains(k)) << k;

  settings().Language = "fr";
  settings().Title = "Blocked <b>here</b> & \"there\"";
  settings().Footer = "Example Org";
  settings().FooterURL = "javascript:alert(1)";
  settings().Email = "Yes";
  auto got = Call("GET", "/unblock");
  ASSERT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("<html lang=\"fr\">"), std::string::npos);
  EXPECT_NE(got.body.find("<title>Blocked &lt;b&gt;here&lt;/b&gt; &amp; &#34;there&#34;</title>"), std::string::npos);
  // The phrases and settings as JSON nothing in them can close the script.
  auto at = got.body.find("const W = ");
  ASSERT_NE(at, std::string::npos);
  // The marker is 10 characters long. Only the first JSON value after it is read, as the script
  // goes on behind it.
  auto w = json::DecodeFirst(got.body.substr(at + 10));
  ASSERT_TRUE(w);
  EXPECT_EQ(str(*w, "title"), "Bloqué ? Débloquez-vous");
  EXPECT_EQ(str(*w, "nofam"), "Aucune adresse %s détectée");
  // Searched from the place of the first marker onwards, since the settings follow the phrases in
  // the same statement.
  at = got.body.find(", S = ", at);
  ASSERT_NE(at, std::string::npos);
  std::string tail = got.body.substr(at + 6);
  // The keys are in alphabetical order. Yes for the email setting arrives as required, so the page
  // gets a settled word and not the text of the configuration.
  EXPECT_TRUE(tail.starts_with("{\"captcha_mode\":\"builtin\",\"contact\":\"\",\"email\":\"required\",\"footer\":\"Example Org\","
                               "\"footer_url\":\"javascript:alert(1)\",\"ipv4_host\":\"\",\"ipv4_url\":\"\",\"ipv6_host\":"
                               "\"\",\"ipv6_url\":\"\",\"title\":\"Blocked \\u003cb\\u003ehere\\u003c/b\\u003e \\u0026 "
                               "\\\"there\\\"\",\"turnstile_site\":\"\",\"unblock_other\":\"on\"};"))
      << tail.substr(0, 400);
  settings().Title = "";
  settings().UnblockOther = "off";
  got = Call("GET", "/unblock");
  // Without a title of its own the page takes the phrase in the chosen language.
  EXPECT_NE(got.body.find("<title>Bloqué ? Débloquez-vous</title>"), std::string::npos);
  EXPECT_NE(got.body.find("\"unblock_other\":\"off\""), std::string::npos);
}

TEST(OriginOfTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://detect.example.org:8443/ip?x=1#y", "https://detect.example.org:8443"},
      {"http://[2001:db8::1]:80/x", "http://[2001:db8::1]:80"},
      {"HTTPS://Detect.Example.org/", "https://Detect.Example.org"},
      {"detect.example.org/ip", ""},
      {"detect.example.org:8443/ip", ""},
      {"//detect.example.org/ip", ""},
      {"", ""},
      {"https://", ""},
      {"http://a b/", ""},
  };
  // Scheme, host and port are kept and the rest is dropped. The scheme becomes lower case, the
  // host stays as written, and a port that is the default one is not removed. Without both a
  // scheme and a host the result is empty.
  for (const auto& c : cases) EXPECT_EQ(originOf(c.in), c.want) << c.in;
}

TEST(NonceTest, FreshEveryTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string n = newNonce();
    EXPECT_EQ(n.size(), 22u);
    seen.insert(n);
  }
  // A repeated value would make the set smaller than the number of calls.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(PublicEnabledTest, AnswersWithoutAConfiguration) {
  // A server with no configuration, store or clock set: this route has to answer from its
  // defaults, with the page reported as off.
  Server s;
  auto h = s.Handler();
  auto r = http::NewRequest("GET", "/public/enabled");
  http::ResponseWriter w;
  h(w, *r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "{\n  \"enabled\": false,\n  \"language\": \"\"\n}\n");
  // Other sites may read this answer, which holds even when nothing is configured.
  EXPECT_EQ(w.header().Get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace mw::api
