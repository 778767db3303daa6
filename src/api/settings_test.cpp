// The settings pages, the configuration view with its memos, retention and
// maintenance, vitals, releases, slow-page notes and the reputation lookup,
// through their handlers over a real tree, link and store.
#include "api/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/report/abuseipdb_testing.h"
#include "api/fleetops_testing.h"
#include "api/public_mail_testing.h"
#include "api/route_testing.h"
#include "api/server.h"
#include "files/files.h"
#include "reputation/reputation.h"
#include "store/people.h"
#include "store/store.h"
#include "updates/updates.h"
#include "vitals/vitals.h"

namespace mw::api {
namespace {

namespace fs = std::filesystem;
using testing::RouteAnswer;
using timeutil::Time;
using Json = nlohmann::json;

// Calls a settings handler as its guard would, deferred steps included.
RouteAnswer CallOn(Server& s, std::string_view handler, const std::string& method, const std::string& target,
                   const std::string& body, const principal& p, std::map<std::string, std::string> path = {}) {
  // The return below keeps the dereference of an unbuilt request from being reached: the failure
  // is recorded and the caller gets an empty answer.
  auto r = http::NewRequest(method, target, body);
  EXPECT_TRUE(r) << target;
  if (!r) return {};
  // No router runs here, so path variables are set by hand. The reputation tests rely on this:
  // their target ends in a placeholder x, and the value looked up is the one passed in path.
  for (auto& [k, v] : path) r->SetPathValue(k, v);
  http::ResponseWriter w;
  // Handlers are looked up by the name the server knows them by. A misspelt name gives an empty
  // handler, which is recorded as a failure and then skipped, not called.
  auto h = s.settingsHandler(handler);
  EXPECT_TRUE(h) << handler;
  if (h) h(w, *r, p);
  // This runs before the return, so work that a handler put off until after its reply is done by
  // the time the test looks at the files, the store or the log.
  w.RunDeferred();
  return {w.status(), w.body(), w.header()};
}

// The parse is told not to throw, so a body that is not JSON becomes a discarded value and fails
// is_object. The fallback text then carries the whole body, so a failed comparison shows what the
// handler really answered.
std::string errorOf(const RouteAnswer& a) {
  auto j = Json::parse(a.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "<no error: " + a.body + ">";
}

// Each test drives the handlers as the admin principal over its own tree, link and store. Files
// are changed either through a PATCH or by writing the text directly, and a direct write takes
// effect only after s_.reload() or the reload handler has run.
class SettingsTest : public testing::FleetOpsTest {
 protected:
  void SetUp() override {
    FleetOpsTest::SetUp();
    // The snapshot is asked from the link at each call instead of being captured once, so a
    // handler called after a reload sees the new configuration.
    s_.fleet = [this] { return link_->Fleet(); };
  }

  RouteAnswer Call(std::string_view handler, const std::string& method, const std::string& target,
                   const std::string& body = "", std::map<std::string, std::string> path = {}) {
    return CallOn(s_, handler, method, target, body, Admin(), std::move(path));
  }
  // EXPECT is used because ASSERT cannot return from a function that has a value. After a wrong
  // status the test goes on with whatever the body holds, and the failure message shows that body.
  Json JSON(const RouteAnswer& a) {
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body, nullptr, false);
  }
  // The text replaces the whole file, so keys left out of it are gone afterwards. The ASSERT
  // leaves this helper only, not the test that called it; the test goes on with the failure
  // recorded.
  void WriteController(const std::string& text) {
    config::testing::WriteText(fs::path(conf_) / "controller.yaml", text);
    Status st = s_.reload();
    ASSERT_TRUE(st) << st.error().message();
  }
  // Rows come newest first, and the tests count on it when they read [0] as the latest entry: in
  // RetentionSpans [0] is the second accepted patch and [1] the first. A failed query is recorded
  // and gives an empty list.
  std::vector<store::AuditEntry> Audits(const std::string& action) {
    store::AuditFilter f;
    f.Action = action;
    auto rows = store_->AuditQuery(f);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::AuditEntry>{};
  }
};

// ---- the configuration view ----

TEST_F(SettingsTest, ConfigSummaryOfTheSnapshotInForce) {
  Json j = JSON(Call("handleConfig", "GET", "/v1/config"));
  EXPECT_EQ(j["root"], conf_);
  EXPECT_EQ(j["declared_agents"], 4);
  EXPECT_EQ(j["console_session"], "12h");
  // An empty sources_refresh is still printed: a missing member would read as null here and not
  // equal the empty string. The four names in the loop below are the ones left out when they have
  // nothing to say.
  EXPECT_EQ(j["sources_refresh"], "");
  EXPECT_EQ(j["reporter"], (Json{{"org", ""}, {"contact", ""}, {"domain", ""}}));
  for (const char* absent : {"console_url", "notes", "reports_for", "reports_sent"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  // One revision for each of the four declared agents, every one a text of 16 characters.
  ASSERT_EQ(j["revisions"].size(), 4u);
  for (const auto& [name, rev] : j["revisions"].items()) {
    EXPECT_EQ(rev.get<std::string>().size(), 16u) << name << ": " << rev;
  }
  // Members in the summary's own order, revisions by name.
  const std::string body = Call("handleConfig", "GET", "/v1/config").body;
  // Order is checked on the raw text because nlohmann::json sorts the keys of an object when it
  // parses, so the parsed value can't show the order that was sent.
  EXPECT_LT(body.find("\"root\""), body.find("\"parsers\""));
  EXPECT_LT(body.find("\"reporter_effective\""), body.find("\"revisions\""));
  EXPECT_LT(body.find("\"db1\""), body.find("\"web1\""));

  WriteController("agent_state: on\nconsole_session: 7d\nconsole_url: https://moat.example\n");
  j = JSON(Call("handleConfig", "GET", "/v1/config"));
  EXPECT_EQ(j["console_session"], "7d");
  EXPECT_EQ(j["console_url"], "https://moat.example");
  // No reporter block is configured here, so the effective domain is taken from the host of
  // console_url.
  EXPECT_EQ(j["reporter_effective"]["domain"], "moat.example");
}

TEST_F(SettingsTest, RevisionsAreAssembledOncePerSnapshot) {
  ASSERT_EQ(Call("handleConfig", "GET", "/v1/config").status, 200);
  // Keeping the pointer keeps the first map alive. A later map therefore can't land at the same
  // address, and the pointer comparisons below do tell reuse from a new assembly.
  auto first = s_.revs;
  ASSERT_TRUE(first);
  ASSERT_EQ(Call("handleConfig", "GET", "/v1/config").status, 200);
  EXPECT_EQ(s_.revs, first) << "the second view reuses the map";

  // A validation summarises another snapshot: the next view assembles again.
  Json v = JSON(Call("handleValidate", "POST", "/v1/config/validate"));
  // The answer to a validation carries the same kind of summary as the view, made from the tree
  // just read and not from the snapshot in force.
  EXPECT_EQ(v["valid"], true);
  EXPECT_EQ(v["config"]["declared_agents"], 4);
  auto validated = s_.revs;
  EXPECT_NE(validated, first);
  ASSERT_EQ(Call("handleConfig", "GET", "/v1/config").status, 200);
  // The memo has one slot, tied to one snapshot. The validation put its own map there, so the view
  // of the running snapshot has to build a third one; the next check compares contents, where the
  // others compare pointers.
  EXPECT_NE(s_.revs, validated);
  EXPECT_EQ(*s_.revs, *first) << "the same tree gives the same revisions";
}

TEST_F(SettingsTest, ReportCountsAreReadOncePerMinute) {
  Time clock = testing::kNow;
  // The memo reads its time from this hook, so the test can move the minute along by changing the
  // local variable it captures by reference.
  s_.memoClock = [&] { return clock; };
  Ban("web1", "203.0.113.7");
  // The update has no WHERE and marks every sanction as sent by the controller. It is run again
  // after the second ban, which brings the stored count to 2 while the memo still says 1.
  ASSERT_TRUE(store_->db().Exec("UPDATE sanctions SET report_by = 'controller', report_state = 'sent'", {}));
  auto counts = s_.reportCountsCached();
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"sent", 1}}));
  Ban("web1", "203.0.113.8");
  ASSERT_TRUE(store_->db().Exec("UPDATE sanctions SET report_by = 'controller', report_state = 'sent'", {}));
  // The counts were read at second 0. At second 59 the memo still answers 1, and at second 60
  // exactly it has expired and the store answers 2.
  clock = clock.Add(std::chrono::seconds(59));
  EXPECT_EQ(s_.reportCountsCached()->at("sent"), 1) << "still the memo";
  clock = clock.Add(std::chrono::seconds(1));
  EXPECT_EQ(s_.reportCountsCached()->at("sent"), 2);
}

TEST_F(SettingsTest, ValidateAndReloadOfABrokenTree) {
  // The whole answer is kept as text, so that the comparison after the refused reload covers every
  // member of the running configuration.
  const std::string before = Call("handleConfig", "GET", "/v1/config").body;
  config::testing::WriteText(fs::path(conf_) / "controller.yaml", "agent_state: on\nbogus: 1\n");
  fs::create_directories(fs::path(conf_) / "agents/broken.yaml");  // unreadable: a problem without a line

  auto v = Call("handleValidate", "POST", "/v1/config/validate");
  EXPECT_EQ(v.status, 422);
  EXPECT_EQ(v.header.Get("Content-Type"), "application/json");
  Json j = Json::parse(v.body, nullptr, false);
  EXPECT_EQ(j["valid"], false);
  // A failed validation answers with valid and a list of errors, not with the single error member
  // that a refused reload uses.
  EXPECT_FALSE(j.contains("error"));
  ASSERT_TRUE(j["errors"].is_array()) << v.body;
  bool lined = false, unlined = false;
  for (const auto& e : j["errors"]) {
    const std::string s = e.get<std::string>();
    // Each problem starts with the path and a 0, and the text after it names a line if the problem
    // has one. Both problems have to be listed: reading goes on after the first bad file.
    if (s.starts_with(conf_ + "/controller.yaml:0: line 2: unknown key")) lined = true;
    if (s.starts_with(conf_ + "/agents/broken.yaml:0: ")) unlined = true;
  }
  EXPECT_TRUE(lined) << v.body;
  EXPECT_TRUE(unlined) << v.body;
  EXPECT_EQ(v.body.back(), '\n');
  // The first newline is also the last character, so the answer is one line.
  EXPECT_EQ(v.body.find('\n'), v.body.size() - 1) << "compact";

  // The tree is still broken, so the reload is refused as a whole: the view answers exactly as
  // before and no audit entry is written.
  auto r = Call("handleReload", "POST", "/v1/config/reload");
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(errorOf(r).starts_with("configuration refused — the running one stays:\n")) << r.body;
  EXPECT_EQ(Call("handleConfig", "GET", "/v1/config").body, before);
  EXPECT_TRUE(Audits("reload").empty());

  // Both problems have to go before a reload can pass. The broken agent is an empty directory,
  // which fs::remove can delete.
  fs::remove(fs::path(conf_) / "agents/broken.yaml");
  config::testing::WriteText(fs::path(conf_) / "controller.yaml", "agent_state: on\nconsole_session: 2h\n");
  Json ok = JSON(Call("handleReload", "POST", "/v1/config/reload"));
  EXPECT_EQ(ok["console_session"], "2h");
  auto audits = Audits("reload");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Target, conf_);
  EXPECT_EQ(audits[0].Who, "root");
}

// ---- the console page ----

TEST_F(SettingsTest, ConsolePageChecksEverythingBeforeWriting) {
  // Compared after every refused body below: a patch that fails on one setting must leave the file
  // as it was, down to the text.
  const std::string stored = Read("controller.yaml");
  // An empty err marks bodies that are refused while they are decoded, where just the start of the
  // message is checked. The session rows sit next to the limits: 9m is under 10m, 31d is over 30d,
  // and 5w makes 35 days.
  struct Case {
    std::string body, err;
  } refused[] = {
      {"{}", "nothing to set"},
      {R"({"session":"9m"})", "session: between 10m and 30d"},
      {R"({"session":"31d"})", "session: between 10m and 30d"},
      {R"({"session":"5w"})", "session: between 10m and 30d"},
      {R"({"session":"soon"})", "session: invalid duration \"soon\" (write 30s, 10m, 2h, 30d or 4w)"},
      {R"({"console_url":"moat.example"})", "console_url: an absolute address, like https://moat.example.org"},
      {R"({"console_url":"https://"})", "console_url: an absolute address, like https://moat.example.org"},
      {R"({"reporter":{"contact":"Ops <ops@example.org>"}})", "reporter contact: an e-mail address, like abuse@example.org"},
      {R"({"reporter":{"contact":"ops"}})", "reporter contact: an e-mail address, like abuse@example.org"},
      {R"({"reporter":{"domain":"example.org:8080"}})", "reporter domain: a domain name, like example.org"},
      {R"({"session":"1h","colour":"red"})", ""},
      {R"({"reporter":{"colour":"red"}})", ""},
  };
  for (const Case& c : refused) {
    auto a = Call("handleConsoleSettings", "PATCH", "/v1/console", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    if (!c.err.empty()) {
      EXPECT_EQ(errorOf(a), c.err) << c.body;
    } else {
      EXPECT_TRUE(errorOf(a).starts_with("malformed request: ")) << a.body;
    }
    EXPECT_EQ(Read("controller.yaml"), stored) << c.body;
  }
  EXPECT_TRUE(Audits("console").empty());

  // Both ends of the permitted span are accepted themselves.
  for (const char* ok : {"10m", "30d"}) {
    EXPECT_EQ(Call("handleConsoleSettings", "PATCH", "/v1/console", std::string(R"({"session":")") + ok + "\"}").status,
              200)
        << ok;
  }
  // One patch sets three things and tidies each: blanks around the values go, both trailing
  // slashes of console_url are cut while its path stays, and an empty session drops the setting,
  // so that the answer shows the 12h default again.
  Json j = JSON(Call("handleConsoleSettings", "PATCH", "/v1/console",
                     R"({"session":"","console_url":" https://moat.example/x// ","reporter":{"org":" Us ","contact":"abuse@us.example"}})"));
  EXPECT_EQ(j["session"], "12h");
  EXPECT_EQ(j["console_url"], "https://moat.example/x");
  EXPECT_EQ(j["reporter"], (Json{{"org", "Us"}, {"contact", "abuse@us.example"}, {"domain", ""}}));
  // The answer to the patch repeats the configured reporter. The effective one, with the domain
  // filled in from console_url, is left to the GET below.
  EXPECT_FALSE(j.contains("reporter_effective"));
  auto audits = Audits("console");
  ASSERT_FALSE(audits.empty());
  EXPECT_EQ(audits[0].Target, "reporter") << "the last given key names the entry";
  // The detail is organisation, contact in angle brackets, then domain. With no domain it ends in
  // a blank, and an empty reporter block gives a lone pair of brackets with a blank on each side.
  EXPECT_EQ(audits[0].Detail, "Us <abuse@us.example> ");
  Json g = JSON(Call("handleConsoleGet", "GET", "/v1/console"));
  EXPECT_EQ(g["reporter_effective"]["domain"], "moat.example");

  // An empty reporter takes the block away.
  ASSERT_EQ(Call("handleConsoleSettings", "PATCH", "/v1/console", R"({"reporter":{}})").status, 200);
  EXPECT_EQ(Read("controller.yaml").find("reporter"), std::string::npos) << Read("controller.yaml");
  EXPECT_EQ(Audits("console")[0].Detail, " <> ");
}

// ---- the reporting page ----

TEST_F(SettingsTest, ReportingKeyFormsAndTheReveal) {
  // The two keys stand for the two ways of showing one. The short key has no hint and is shown as
  // dots alone; the 20-character key shows its first six and last six characters. The row of dots
  // does not follow the length: three characters already give a longer row.
  struct Case {
    std::string key;
    std::optional<std::string> hint, masked;
  } cases[] = {
      {"abc", std::nullopt, "••••••••••••"},
      {"abcdef0123456789WXYZ", "…WXYZ", "abcdef••••••••••••••••89WXYZ"},
  };
  for (const Case& c : cases) {
    // The key lives in secrets.yaml, apart from controller.yaml, and is written directly, so a
    // reload is needed before the page knows it.
    config::testing::WriteText(fs::path(conf_) / "secrets.yaml", "abuseipdb:\n    key: " + c.key + "\n");
    ASSERT_TRUE(s_.reload());
    Json j = JSON(Call("handleReportingSettings", "GET", "/v1/reporting"));
    EXPECT_EQ(j["key_set"], true);
    EXPECT_EQ(j.contains("key_hint"), c.hint.has_value()) << c.key;
    if (c.hint) {
      EXPECT_EQ(j["key_hint"], *c.hint);
    }
    EXPECT_EQ(j["key_masked"], *c.masked);
    EXPECT_FALSE(j.contains("key"));
    EXPECT_EQ(j["enabled"], true);
    EXPECT_EQ(j["daily_limit"], "");
    // Just the exact value 1 reveals the key; these three count as no request at all. The search
    // includes the closing quote of the JSON text, so that the three-letter key isn't found inside
    // some longer word.
    for (const char* other : {"true", "yes", "11"}) {
      auto a = Call("handleReportingSettings", "GET", std::string("/v1/reporting?reveal=") + other);
      EXPECT_EQ(a.body.find(c.key + "\""), std::string::npos) << other;
    }
    EXPECT_TRUE(Audits("reporting-key-reveal").empty());
  }
  // The key in force is the long one, left by the last round of the loop.
  auto a = Call("handleReportingSettings", "GET", "/v1/reporting?reveal=1");
  EXPECT_EQ(JSON(a)["key"], "abcdef0123456789WXYZ");
  // The answer holds the key in full, so it must not be kept by a browser or a proxy.
  EXPECT_EQ(a.header.Get("Cache-Control"), "no-store");
  auto audits = Audits("reporting-key-reveal");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Target, "abuseipdb");
  // The entry tells that the key was shown and for which provider, and leaves the key itself out.
  EXPECT_EQ(audits[0].Detail, "");

  // No key: reveal shows nothing and writes nothing.
  fs::remove(fs::path(conf_) / "secrets.yaml");
  ASSERT_TRUE(s_.reload());
  Json j = JSON(Call("handleReportingSettings", "GET", "/v1/reporting?reveal=1"));
  EXPECT_EQ(j["key_set"], false);
  EXPECT_FALSE(j.contains("key"));
  EXPECT_FALSE(j.contains("key_masked"));
  // Still the one entry from the reveal above.
  EXPECT_EQ(Audits("reporting-key-reveal").size(), 1u);
}

TEST_F(SettingsTest, ReportingPatch) {
  const std::string secrets = conf_ + "/secrets.yaml";
  // The rows build on each other, since an accepted one changes the file for those after it. An
  // accepted limit is stored in one plain form: blanks and capitals go from auto, "+7" becomes 7
  // and "0050" becomes 50. Zero, negative numbers and words are refused.
  struct Case {
    std::string body;
    int status;
    std::string err, limit;  // the written daily_limit when accepted
  } cases[] = {
      {"{}", 400, "nothing to set", ""},
      {R"({"daily_limit":"0"})", 400, "daily_limit: auto or a number of reports a day", ""},
      {R"({"daily_limit":"-3"})", 400, "daily_limit: auto or a number of reports a day", ""},
      {R"({"daily_limit":"lots"})", 400, "daily_limit: auto or a number of reports a day", ""},
      {R"({"key":"short"})", 400, "key: not an AbuseIPDB API key", ""},
      {R"({"key":"abcdefghij klmnopqrstuvwxyz"})", 400, "key: not an AbuseIPDB API key", ""},
      {R"({"daily_limit":" AUTO "})", 200, "", "auto"},
      {R"({"daily_limit":"+7"})", 200, "", "7"},
      {R"({"daily_limit":"0050"})", 200, "", "50"},
  };
  for (const Case& c : cases) {
    const auto before = files::ReadFile(secrets);
    auto a = Call("handleReportingSettings", "PATCH", "/v1/reporting", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(errorOf(a), c.err) << c.body;
      // This compares whether the file exists, not its text. The refused rows come before the
      // accepted ones, so a refusal that created secrets.yaml would show here.
      EXPECT_EQ(files::ReadFile(secrets).has_value(), before.has_value()) << c.body;
      continue;
    }
    EXPECT_EQ(JSON(a)["written"], secrets);
    EXPECT_EQ(JSON(Call("handleReportingSettings", "GET", "/v1/reporting"))["daily_limit"], c.limit);
  }
  // One entry for each of the three accepted rows. The detail says no more than that something
  // changed, because these settings include the key.
  EXPECT_EQ(Audits("reporting-settings").size(), 3u);
  EXPECT_EQ(Audits("reporting-settings")[0].Detail, "changed");

  // enabled false is written as a boolean; true takes the key away.
  ASSERT_EQ(Call("handleReportingSettings", "PATCH", "/v1/reporting", R"({"enabled":false})").status, 200);
  EXPECT_NE(files::ReadFile(secrets)->find("enabled: false"), std::string::npos);
  EXPECT_EQ(JSON(Call("handleReportingSettings", "GET", "/v1/reporting"))["enabled"], false);
  ASSERT_EQ(Call("handleReportingSettings", "PATCH", "/v1/reporting", R"({"enabled":true})").status, 200);
  EXPECT_EQ(files::ReadFile(secrets)->find("enabled"), std::string::npos);

  // The rules step comes first and stays when the key is refused after it.
  auto a = Call("handleReportingSettings", "PATCH", "/v1/reporting",
                R"({"rules_except":[" ssh-brute ","ssh-brute","","a-rule"],"key":"0123456789"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(errorOf(a), "key: not an AbuseIPDB API key");
  // The four names sent become two: blanks around a name are cut, the repeat and the empty one are
  // dropped, and the rest is sorted, so a-rule comes first although it was sent last.
  EXPECT_NE(Read("controller.yaml").find("except: [a-rule, ssh-brute]"), std::string::npos) << Read("controller.yaml");
  Json j = JSON(Call("handleReportingSettings", "GET", "/v1/reporting"));
  EXPECT_EQ(j["rules"]["except"], (Json{"a-rule", "ssh-brute"}));
  ASSERT_EQ(Audits("reporting-rules").size(), 1u);
  EXPECT_EQ(Audits("reporting-rules")[0].Detail, "not reported: a-rule ssh-brute");
  // With rules alone in the body, written names controller.yaml, not secrets.yaml as for the limit
  // above. An empty list means no exceptions, and the whole abuseipdb block leaves the file with
  // it.
  Json only = JSON(Call("handleReportingSettings", "PATCH", "/v1/reporting", R"({"rules_except":[]})"));
  EXPECT_EQ(only["written"], conf_ + "/controller.yaml");
  EXPECT_EQ(Read("controller.yaml").find("abuseipdb"), std::string::npos);
}

// ---- the public page ----

TEST_F(SettingsTest, PublicPageRefusalsWriteNothing) {
  WriteController("agent_state: on\npublic:\n  unblock: \"on\"\n");
  // Kept as text, with the quotes around the value: the cases answered 422 are written first and
  // reverted afterwards, and the file must come back exactly as it was.
  const std::string stored = Read("controller.yaml");
  // The status tells where a body fails. 400 comes from the handler's own checks, before the file
  // is touched; 422 comes from the loader, after the write. In the second row the known setting is
  // fine by itself, yet the unknown one beside it stops both.
  struct Case {
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {R"({"colour":"red"})", 400, "unknown setting colour"},
      {R"({"unblock":"off","colour":"red"})", 400, "unknown setting colour"},
      {R"({"listen_public":"8080"})", 400, "listen_public: an address and a port, like 127.0.0.1:17455 or :8080"},
      {R"({"listen_public":"127.0.0.1:"})", 400, "listen_public: an address and a port, like 127.0.0.1:17455 or :8080"},
      {R"({"listen_public":":0"})", 400, "listen_public: the port is a number between 1 and 65535"},
      {R"({"listen_public":":70000"})", 400, "listen_public: the port is a number between 1 and 65535"},
      {R"({"email":"Optional"})", 400, "email: off, optional or required"},
      {R"({"whitelist_after":"five"})", 422, ""},
      {R"({"unblock":"yes"})", 422, ""},
      {R"({"captcha":"turnstile","turnstile_site":"x"})", 422, ""},
  };
  for (const Case& c : cases) {
    auto a = Call("handlePublicSettings", "PATCH", "/v1/public", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body;
    if (!c.err.empty()) {
      EXPECT_EQ(errorOf(a), c.err) << c.body;
    }
    if (c.status == 422) {
      EXPECT_TRUE(errorOf(a).starts_with("refused by the loader and reverted:\n")) << a.body;
    }
    EXPECT_EQ(Read("controller.yaml"), stored) << c.body;
  }
  EXPECT_TRUE(Audits("public-settings").empty());
}

TEST_F(SettingsTest, PublicPageValues) {
  // The values arrive in mixed forms: a number for whitelist_after and one comma-separated text
  // for the recipients. Its blanks and the empty entry between two commas are dropped, which
  // leaves three names.
  Json a = JSON(Call("handlePublicSettings", "PATCH", "/v1/public",
                     R"({"listen_public":":8080","email":"off","whitelist_after":5,"notify_requests":"ann, bob,, cy",
                         "captcha":"turnstile","turnstile_site":"site","turnstile_secret":"T0ps3cret"})"));
  EXPECT_EQ(a["status"], "loaded");
  Json g = JSON(Call("handlePublicSettings", "GET", "/v1/public"));
  EXPECT_EQ(g["listen_public"], ":8080");
  // Off is read back as an empty text, not as the word that was sent.
  EXPECT_EQ(g["email"], "");
  EXPECT_EQ(g["whitelist_after"], 5);
  EXPECT_EQ(g["notify_requests"], (Json{"ann", "bob", "cy"}));
  // A list with nobody in it is null, not an empty array; clearing notify_requests further down
  // gives the same.
  EXPECT_TRUE(g["notify_unblocks"].is_null());
  EXPECT_EQ(g["captcha_mode"], "turnstile");
  EXPECT_EQ(g["turnstile_secret_set"], true);
  EXPECT_EQ(g["unblock_other"], "on");
  // The page tells by a flag that the secret is set, and its value must not appear anywhere in the
  // body.
  EXPECT_EQ(Call("handlePublicSettings", "GET", "/v1/public").body.find("T0ps3cret"), std::string::npos);
  auto audits = Audits("public-settings");
  ASSERT_EQ(audits.size(), 1u);
  // In the audit detail the secret's name stays and a single "…" takes the place of its value, so
  // a change can be followed without keeping the secret.
  EXPECT_NE(audits[0].Detail.find("turnstile_secret=…"), std::string::npos) << audits[0].Detail;
  EXPECT_EQ(audits[0].Detail.find("T0ps3cret"), std::string::npos);
  // The entries don't follow the order of the body: listen_public was sent first and ends the
  // line.
  EXPECT_TRUE(audits[0].Detail.ends_with("listen_public=:8080")) << audits[0].Detail;

  // A number may also come as text: "0" is read back as the number 0. The empty text clears the
  // list of recipients.
  ASSERT_EQ(Call("handlePublicSettings", "PATCH", "/v1/public",
                 R"({"whitelist_after":"0","notify_requests":"","unblock_other":"off"})").status,
            200);
  g = JSON(Call("handlePublicSettings", "GET", "/v1/public"));
  EXPECT_EQ(g["whitelist_after"], 0);
  EXPECT_TRUE(g["notify_requests"].is_null());
  EXPECT_EQ(g["unblock_other"], "off");

  // An empty object still goes through the patch, reload and audit.
  EXPECT_EQ(Call("handlePublicSettings", "PATCH", "/v1/public", "{}").status, 200);
  // Three accepted patches, three entries: the first values, the second set, and the empty object.
  EXPECT_EQ(Audits("public-settings").size(), 3u);
  EXPECT_EQ(Audits("public-settings")[0].Detail, "");
}

// ---- the mail page ----

TEST_F(SettingsTest, MailPage) {
  WriteController("agent_state: on\nmail:\n  smtp: mx.example:587\n  password: Pw-in-yaml\n  imap_password: Imap-pw\n");
  Json g = JSON(Call("handleMailSettings", "GET", "/v1/mail"));
  EXPECT_EQ(g["password_set"], true);
  EXPECT_EQ(g["imap_password_set"], true);
  // Being configured takes both a server and a sender. The file has smtp but no from, so the page
  // says false although both passwords are set.
  EXPECT_EQ(g["configured"], false);
  EXPECT_FALSE(g.contains("password"));

  const std::string stored = Read("controller.yaml");
  // One misspelt name refuses the whole body, the valid smtp beside it included, before anything
  // is written.
  auto bad = Call("handleMailSettings", "PATCH", "/v1/mail", R"({"smtp":"a","smpt":"b"})");
  EXPECT_EQ(errorOf(bad), "unknown setting smpt");
  EXPECT_EQ(Read("controller.yaml"), stored);
  // The names in this body are known, so it passes the first check; the loader then refuses the
  // value, and the file is put back.
  auto ssl = Call("handleMailSettings", "PATCH", "/v1/mail", R"({"security":"ssl"})");
  EXPECT_EQ(ssl.status, 422);
  EXPECT_EQ(Read("controller.yaml"), stored);

  // The missing from arrives here, which turns configured to true. The blanks around the server
  // name are cut.
  ASSERT_EQ(Call("handleMailSettings", "PATCH", "/v1/mail", R"({"smtp":" mx2.example ","from":"moat@example.org"})").status,
            200);
  g = JSON(Call("handleMailSettings", "GET", "/v1/mail"));
  EXPECT_EQ(g["smtp"], "mx2.example");
  EXPECT_EQ(g["configured"], true);
  EXPECT_EQ(g["password_set"], true) << "a password left out stays";
  // Leaving a password out keeps it, as checked just above, while sending it empty takes it away.
  // A page that can't show the password can therefore still save the other settings.
  ASSERT_EQ(Call("handleMailSettings", "PATCH", "/v1/mail", R"({"password":""})").status, 200);
  EXPECT_EQ(JSON(Call("handleMailSettings", "GET", "/v1/mail"))["password_set"], false);
  // With its last settings emptied the mail block disappears from the file instead of staying
  // behind empty.
  ASSERT_EQ(Call("handleMailSettings", "PATCH", "/v1/mail",
                 R"({"smtp":"","from":"","imap_password":"","password":""})").status,
            200);
  EXPECT_EQ(Read("controller.yaml").find("mail"), std::string::npos) << Read("controller.yaml");
  // The three accepted patches; the two refused ones left no entry.
  EXPECT_EQ(Audits("mail-settings").size(), 3u);
  EXPECT_EQ(Audits("mail-settings")[0].Detail, "changed");
}

// ---- IPv6 and the fleet defaults ----

TEST_F(SettingsTest, IPv6Widening) {
  Json g = JSON(Call("handleIPv6Settings", "GET", "/v1/ipv6"));
  EXPECT_EQ(g, (Json{{"widen_to", ""}, {"widen_after", "0/0s"}, {"active", false}, {"unit", 64}, {"after_points", 0}}));
  // The errors are compared by their start, because one of them goes on with the reason the parser
  // gives. widen_to is taken as a number or as text, but in lower case and with 56 or 48 as its
  // sizes, so 64 is refused.
  struct Case {
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {R"({"widen_to":"OFF"})", 400, "widen_to is off, 56 or 48"},
      {R"({"widen_to":64})", 400, "widen_to is off, 56 or 48"},
      {R"({"widen_after":"1/24h"})", 400, "widen_after needs at least two"},
      {R"({"widen_after":"many"})", 400, "widen_after reads like \"4/24h\": "},
      {R"({"widen_to":"48","colour":"red"})", 400, "unknown setting colour"},
      {R"({"widen_to":56})", 200, ""},
      {R"({"widen_after":" 3/12h "})", 200, ""},
  };
  for (const Case& c : cases) {
    // Read anew in each round, because the accepted rows change the file and a refusal must keep
    // what they left.
    const std::string before = Read("controller.yaml");
    auto a = Call("handleIPv6Settings", "PATCH", "/v1/ipv6", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.status != 200) {
      EXPECT_TRUE(errorOf(a).starts_with(c.err)) << a.body;
      EXPECT_EQ(Read("controller.yaml"), before);
    }
  }
  // The two accepted rows add up: 56 from the first, 3/12h from the second, whose part before the
  // slash is the 3 in after_points. The 48 came with an unknown name and left nothing.
  g = JSON(Call("handleIPv6Settings", "GET", "/v1/ipv6"));
  EXPECT_EQ(g["widen_to"], "56");
  EXPECT_EQ(g["active"], true);
  EXPECT_EQ(g["after_points"], 3);
  EXPECT_NE(Read("controller.yaml").find("widen_after: 3/12h"), std::string::npos) << Read("controller.yaml");
  // Off clears the setting, so the audit entry shows widen_to with nothing after the equals sign.
  ASSERT_EQ(Call("handleIPv6Settings", "PATCH", "/v1/ipv6", R"({"widen_to":"off"})").status, 200);
  EXPECT_EQ(JSON(Call("handleIPv6Settings", "GET", "/v1/ipv6"))["active"], false);
  EXPECT_EQ(Audits("ipv6-settings")[0].Detail, "widen_to=");
}

TEST_F(SettingsTest, AgentDefaults) {
  // The rows sit on the limits and just past them: sync_every runs from 5s to 1h and needs a unit,
  // fleet_batch from 10 to 10000 in whole numbers, sent as a number or as text. For agent_state
  // both an unknown word and null are refused.
  struct Case {
    std::string body;
    bool accepted;
  } cases[] = {
      {R"({"sync_every":"5s"})", true},      {R"({"sync_every":"1h"})", true},
      {R"({"sync_every":"4s"})", false},     {R"({"sync_every":"61m"})", false},
      {R"({"sync_every":"2d"})", false},     {R"({"sync_every":"30"})", false},
      {R"({"fleet_batch":"10"})", true},     {R"({"fleet_batch":10000})", true},
      {R"({"fleet_batch":500})", true},      {R"({"fleet_batch":9})", false},
      {R"({"fleet_batch":10001})", false},   {R"({"fleet_batch":500.5})", false},
      {R"({"agent_state":"detect-only"})", false}, {R"({"agent_state":null})", false},
      {R"({"agent_state":"test"})", true},    {R"({"colour":"red"})", false},
  };
  for (const Case& c : cases) {
    const std::string before = Read("controller.yaml");
    auto a = Call("handleAgentDefaults", "PATCH", "/v1/agent-defaults", c.body);
    EXPECT_EQ(a.status, c.accepted ? 200 : 400) << c.body << " " << a.body;
    if (!c.accepted) {
      EXPECT_EQ(Read("controller.yaml"), before) << c.body;
    }
  }
  Json a = JSON(Call("handleAgentDefaults", "PATCH", "/v1/agent-defaults", R"({"fleet_batch":250})"));
  // The answer gives the value as text although it was sent as a number; in the file it stands as
  // a plain number.
  EXPECT_EQ(a["fleet_batch"], "250");
  EXPECT_NE(Read("controller.yaml").find("fleet_batch: 250\n"), std::string::npos);
  // The link already holds the new value: the patch reloads the configuration before it answers,
  // and no separate reload call is needed.
  EXPECT_EQ(link_->Fleet()->Controller.FleetBatch, 250);
  EXPECT_EQ(Audits("agent-defaults")[0].Detail, "map[fleet_batch:250]");
  // Empty texts take the settings away. agent_state then reads as its default, "test", while the
  // other two read as empty and have their defaults listed only under defaults.
  a = JSON(Call("handleAgentDefaults", "PATCH", "/v1/agent-defaults",
                R"({"agent_state":"","sync_every":"","fleet_batch":""})"));
  EXPECT_EQ(a, (Json{{"agent_state", "test"},
                     {"sync_every", ""},
                     {"fleet_batch", ""},
                     {"defaults", {{"agent_state", "test"}, {"sync_every", "30s"}, {"fleet_batch", 500}}}}));
}

// ---- retention and maintenance ----

TEST_F(SettingsTest, RetentionSpans) {
  Json g = JSON(Call("handleRetention", "GET", "/v1/retention"));
  EXPECT_EQ(g, (Json{{"evidence", "90d"},
                     {"samples", "60d"},
                     {"hits", "30d"},
                     {"hit_lines", "30d"},
                     {"sanctions", "kept"},
                     {"defaulted",
                      {{"evidence", true}, {"samples", true}, {"hits", true}, {"hit_lines", true}, {"sanctions", true}}}}));
  // "kept" suits sanctions but not evidence, which needs a span. In the row with two spans the bad
  // one refuses both. 60M is one hour, exactly the least that samples may have, and units may be
  // written in capitals.
  struct Case {
    std::string body;
    std::string err;  // empty: accepted
  } cases[] = {
      {"{}", "nothing to change"},
      {R"({"evidence":null,"samples":null})", "nothing to change"},
      {R"({"evidence":"kept"})", "evidence needs a duration like 30d"},
      {R"({"samples":"30m"})", "samples: at least 1h"},
      {R"({"evidence":"30d","samples":"10m"})", "samples: at least 1h"},
      {R"({"hits":"soon"})", "hits: invalid duration \"soon\" (write 30s, 10m, 2h, 30d or 4w)"},
      {R"({"hits":7})", "malformed request: "},
      {R"({"samples":"60M","hits":"45D"})", ""},
      {R"({"sanctions":"KEPT","evidence":"default"})", ""},
  };
  for (const Case& c : cases) {
    const std::string before = Read("controller.yaml");
    auto a = Call("handleRetention", "PATCH", "/v1/retention", c.body);
    if (c.err.empty()) {
      EXPECT_EQ(a.status, 200) << c.body << a.body;
    } else {
      EXPECT_EQ(a.status, 400) << c.body;
      EXPECT_TRUE(errorOf(a).starts_with(c.err)) << a.body;
      EXPECT_EQ(Read("controller.yaml"), before);
    }
  }
  g = JSON(Call("handleRetention", "GET", "/v1/retention"));
  // The file keeps the span as sent, in lower case, as 60m; the page shows the same span in its
  // largest unit, as 1h.
  EXPECT_EQ(g["samples"], "1h");
  EXPECT_EQ(g["hits"], "45d");
  // hit_lines was not set and follows hits: it moved from 30d to 45d with it and is still marked
  // as defaulted.
  EXPECT_EQ(g["hit_lines"], "45d");
  EXPECT_EQ(g["defaulted"]["hit_lines"], true);
  EXPECT_EQ(g["sanctions"], "kept");
  EXPECT_NE(Read("controller.yaml").find("samples: 60m"), std::string::npos) << Read("controller.yaml");
  auto audits = Audits("retention");
  ASSERT_EQ(audits.size(), 2u);
  // Setting names are sorted and both show an empty value: "default" and, for sanctions, "kept"
  // are each written by clearing the setting.
  EXPECT_EQ(audits[0].Detail, "map[evidence: sanctions:]");
  EXPECT_EQ(audits[1].Detail, "map[hits:45d samples:60m]");
}

TEST_F(SettingsTest, PruneAndVacuum) {
  s_.storePath = dir_ + "/test.db";
  Json m = JSON(Call("handleMaintenance", "GET", "/v1/maintenance"));
  EXPECT_EQ(m["store"], s_.storePath);
  EXPECT_TRUE(m["sizes"].contains("sanctions"));
  EXPECT_EQ(m["retention"]["sanctions"], "kept");

  const int64_t day = 86400;
  // The last two arguments are the start and the end in seconds from now. The first ban began 40
  // days ago and ended a day later, the second is as old but runs for another hour, and the third
  // began a minute ago.
  uint64_t old_ended = Ban("web1", "203.0.113.1", "ssh", -40 * day, -39 * day);
  uint64_t old_active = Ban("web1", "203.0.113.2", "ssh", -40 * day, 3600);
  uint64_t recent = Ban("web1", "203.0.113.3", "ssh", -60, 3600);
  // Each ban gets one piece of evidence dated now. The 30d prune below still removes two of the
  // three, so evidence is as old as the sanction it belongs to, whatever its own date says.
  for (uint64_t id : {old_ended, old_active, recent}) {
    ASSERT_TRUE(store_->db().Exec("INSERT INTO evidence (sanction_id, at, raw) VALUES (?, ?, 'x')",
                                  {static_cast<int64_t>(id), now_.Unix()}));
  }
  auto count = [&](const std::string& sql) { return Count(sql); };

  // An empty body prunes by the configured retention. Sanctions are kept there, so they are not
  // even counted among the removed, and all three stay.
  Json p = JSON(Call("handlePrune", "POST", "/v1/maintenance/prune", "{}"));
  for (const char* k : {"hits", "evidence", "evidence_fields", "agent_samples", "hit_samples"}) {
    EXPECT_TRUE(p["removed"].contains(k)) << k;
  }
  EXPECT_FALSE(p["removed"].contains("sanctions"));
  EXPECT_EQ(count("SELECT count(*) FROM sanctions"), 3);

  // The word is taken in lower case, as the fields span further down shows; in capitals it is read
  // as a duration and refused before anything is removed.
  auto bad = Call("handlePrune", "POST", "/v1/maintenance/prune", R"({"evidence_older_than":"NOW"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(errorOf(bad).starts_with("evidence_older_than: invalid duration")) << bad.body;
  EXPECT_EQ(count("SELECT count(*) FROM evidence"), 3);

  // A bad fields span is read after the prune, which stands; no audit.
  const size_t audits = Audits("prune").size();
  auto late = Call("handlePrune", "POST", "/v1/maintenance/prune",
                   R"({"evidence_older_than":"30d","fields_older_than":"soon"})");
  EXPECT_EQ(late.status, 400);
  EXPECT_TRUE(errorOf(late).starts_with("fields_older_than: ")) << late.body;
  EXPECT_EQ(count("SELECT count(*) FROM evidence"), 1);
  EXPECT_EQ(Audits("prune").size(), audits);

  // A span in the body overrides the retention that keeps sanctions. Two bans are older than 30
  // days, but one of them still runs, so one is removed and two stay.
  p = JSON(Call("handlePrune", "POST", "/v1/maintenance/prune", R"({"sanctions_older_than":"30d","fields_older_than":"now"})"));
  EXPECT_EQ(p["removed"]["sanctions"], 1);
  EXPECT_EQ(count("SELECT count(*) FROM sanctions"), 2) << "a ban in force stays";
  auto rows = Audits("prune");
  ASSERT_EQ(rows.size(), audits + 1);
  EXPECT_EQ(rows[0].Target, "store");
  // The counts are listed by name in sorted order, those of zero included.
  EXPECT_TRUE(rows[0].Detail.starts_with("map[agent_samples:0 evidence:")) << rows[0].Detail;

  Json v = JSON(Call("handleVacuum", "POST", "/v1/maintenance/vacuum"));
  EXPECT_EQ(v, (Json{{"status", "vacuumed"}}));
  ASSERT_EQ(Audits("vacuum").size(), 1u);
  EXPECT_EQ(Audits("vacuum")[0].Target, "store");
}

// ---- vitals, releases, slow pages ----

TEST_F(SettingsTest, VitalsAndUpdatesWhenAbsent) {
  auto v = Call("handleVitals", "GET", "/v1/vitals");
  EXPECT_EQ(v.status, 404);
  EXPECT_EQ(errorOf(v), "no vitals");
  vitals::Vitals vit;
  vit.Version = "0.1.0";
  // Until this pointer is set the route answers 404, as checked above. Take then records a sample
  // at a fixed time, so that there is something to show.
  s_.processVitals = &vit;
  vit.Take(testing::kNow);
  Json j = JSON(Call("handleVitals", "GET", "/v1/vitals"));
  EXPECT_EQ(j["version"], "0.1.0");
  EXPECT_TRUE(j.contains("totals"));

  // Without a checker the updates page still answers 200 and says it is disabled, unlike vitals,
  // which answers 404.
  EXPECT_EQ(JSON(Call("handleUpdates", "GET", "/v1/updates")), (Json{{"enabled", false}, {"running", ""}}));
  updates::Checker c;  // never checked: nothing known yet
  s_.updates = &c;
  s_.runningVersion = "0.1.0";
  EXPECT_EQ(JSON(Call("handleUpdates", "GET", "/v1/updates")), (Json{{"enabled", true}, {"running", "0.1.0"}}));
}

TEST_F(SettingsTest, SlowPageNotesAreCut) {
  // Each member goes past one limit or form: a page name of 300 letters where 200 are kept, a text
  // with a line break, and a time with a fraction, which is logged as 2731.
  Json big = {{"page", std::string(300, 'p')},
              {"what", "/v1/sanctions\r\nfake: line"},
              {"ms", 2731.6},
              {"timing", Json::object()}};
  // The names run from t100 to t119, so they sort in the order of their values. The first 16 end
  // at t115 with value 15. The text a_text sorts before them all, and t115 is still logged, so a
  // skipped text does not use up one of the 16 places.
  for (int i = 0; i < 20; ++i) big["timing"]["t" + std::to_string(100 + i)] = i;
  big["timing"]["a_text"] = std::string(5000, 'x');
  auto a = Call("handleUISlow", "POST", "/v1/ui/slow", big.dump());
  EXPECT_EQ(JSON(a), (Json{{"noted", true}}));
  const std::string log = sink_->Text();
  EXPECT_NE(log.find("ui: slow load"), std::string::npos);
  EXPECT_NE(log.find("ms=2731"), std::string::npos) << log;
  EXPECT_NE(log.find(std::string(200, 'p')), std::string::npos);
  EXPECT_EQ(log.find(std::string(201, 'p')), std::string::npos);
  EXPECT_EQ(log.find("xxxx"), std::string::npos) << "texts are not timings";
  EXPECT_NE(log.find("t115:15"), std::string::npos);
  EXPECT_EQ(log.find("t116:"), std::string::npos) << "16 timings at most";
  EXPECT_LT(log.size(), 2000u);

  // One line per caller a second.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Call("handleUISlow", "POST", "/v1/ui/slow", R"({"page":"x"})").status, 200);
  auto lines = [&] {
    const std::string t = sink_->Text();
    size_t n = 0;
    for (size_t at = t.find("ui: slow load"); at != std::string::npos; at = t.find("ui: slow load", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines(), 1u);
  now_ = now_.Add(std::chrono::seconds(1));
  EXPECT_EQ(Call("handleUISlow", "POST", "/v1/ui/slow", R"({"page":"x"})").status, 200);
  EXPECT_EQ(lines(), 2u);
  // An unknown member is refused even while the caller's notes are being held back, since the last
  // accepted one was in this same second.
  EXPECT_EQ(Call("handleUISlow", "POST", "/v1/ui/slow", R"({"page":"x","extra":1})").status, 400);
}

// ---- the reputation lookup ----

TEST_F(SettingsTest, ReputationLookupForms) {
  // The ratings are stored under the plain form of each value; the cases below ask for them in
  // other spellings.
  ASSERT_TRUE(store_->SaveReputation({.Value = "192.0.2.7", .Score = 40, .CheckedAt = now_}));
  ASSERT_TRUE(store_->SaveReputation({.Value = "2001:db8::1", .Score = 5, .CheckedAt = now_}));
  ASSERT_TRUE(store_->SaveReputation({.Value = "198.51.100.0/24", .Score = 9, .CheckedAt = now_}));
  // Each value is brought to that plain form before the store is asked: an IPv4 address written
  // inside an IPv6 one becomes IPv4, capitals and leading zeros go, and a range given by an
  // address within it turns into its first address.
  struct Case {
    std::string value;
    int score;  // -1: none stored
  } cases[] = {{"192.0.2.7", 40}, {"::ffff:192.0.2.7", 40}, {"2001:0DB8::0001", 5},
               {"198.51.100.9/24", 9}, {"192.0.2.8", -1}};
  for (const Case& c : cases) {
    Json j = JSON(Call("handleReputation", "GET", "/v1/reputation/x?cached=1", "", {{"value", c.value}}));
    // No client is set in this test, so the look-up is disabled and the number of checks left is
    // unknown, shown as -1.
    EXPECT_EQ(j["enabled"], false);
    EXPECT_EQ(j["checks_left"], -1);
    EXPECT_EQ(j["checks_limit"], 0);
    if (c.score < 0) {
      EXPECT_TRUE(j["reputation"].is_null()) << c.value;
    } else {
      EXPECT_EQ(j["reputation"]["Score"], c.score) << c.value;
    }
  }
  auto bad = Call("handleReputation", "GET", "/v1/reputation/x", "", {{"value", "example"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "\"example\" is not an address or a range");
  // Without a key: a fresh look answers 404, the stored one aside.
  for (const char* q : {"", "?fresh=1"}) {
    auto a = Call("handleReputation", "GET", std::string("/v1/reputation/x") + q, "", {{"value", "192.0.2.8"}});
    EXPECT_EQ(a.status, 404) << q;
  }
  auto stored = Call("handleReputation", "GET", "/v1/reputation/x?fresh=1", "", {{"value", "192.0.2.7"}});
  EXPECT_EQ(stored.status, 404) << "fresh asks again, and there is no key";
  // Without fresh, a rating stored just now is recent enough to be the answer, and the missing key
  // doesn't matter.
  Json j = JSON(Call("handleReputation", "GET", "/v1/reputation/x", "", {{"value", "192.0.2.7"}}));
  EXPECT_EQ(j["reputation"]["Value"], "192.0.2.7");
}

// A look-up that needs AbuseIPDB asks the provider's fixture: a stored
// rating younger than a day stands unless fresh is asked for; a fresh
// answer replaces it; a range is asked by its first address and stored
// under its own text; a refusal answers 502 and keeps what was stored.
TEST_F(SettingsTest, ReputationFreshChecksAskTheProvider) {
  using namespace std::chrono_literals;
  agent::report::testing::Fixture provider;
  // The same answer is given to each request until another one is set. Its headers carry the
  // limits that the page later shows as checks_left and checks_limit.
  provider.Always({200, {{"X-RateLimit-Remaining", "41"}, {"X-RateLimit-Limit", "50"}},
                   R"({"data":{"ipAddress":"192.0.2.7","abuseConfidenceScore":77,"totalReports":9,)"
                   R"("numDistinctUsers":3,"countryCode":"DE","isTor":false}})"});
  reputation::Client client;
  client.Key = "fixture-key";
  client.Endpoint = provider.CheckURL();
  client.HTTP = provider.Client();
  // The client runs on the fixture's clock, so moving now_ forward ages the stored ratings without
  // any waiting.
  client.Now = [this] { return now_; };
  s_.reputation = &client;
  // The server holds a bare pointer to the local client. This guard is declared after the client
  // and so is destroyed before it, which clears the pointer even when an ASSERT ends the test
  // early.
  struct Reset {
    Server& s;
    ~Reset() { s.reputation = nullptr; }
  } reset{s_};
  auto look = [&](const std::string& value, const std::string& query) {
    return Call("handleReputation", "GET", "/v1/reputation/x" + query, "", {{"value", value}});
  };
  // Three hours old, well within the day: the plain look-up answers 40 from the store, and the
  // provider gets no request.
  ASSERT_TRUE(store_->SaveReputation({.Value = "192.0.2.7", .Score = 40, .CheckedAt = now_.Add(-3h)}));

  Json j = JSON(look("192.0.2.7", ""));
  EXPECT_EQ(j["reputation"]["Score"], 40);
  EXPECT_EQ(j["enabled"], true);
  EXPECT_EQ(j["checks_left"], -1) << "nothing announced yet";
  EXPECT_TRUE(provider.Requests().empty());

  j = JSON(look("192.0.2.7", "?fresh=1"));
  EXPECT_EQ(j["reputation"]["Score"], 77);
  EXPECT_EQ(j["reputation"]["Value"], "192.0.2.7");
  EXPECT_EQ(j["reputation"]["Country"], "DE");
  EXPECT_EQ(j["checks_left"], 41);
  EXPECT_EQ(j["checks_limit"], 50);
  ASSERT_EQ(provider.Requests().size(), 1u);
  EXPECT_EQ(provider.Requests()[0].query, "ipAddress=192.0.2.7&maxAgeInDays=90");
  EXPECT_EQ(provider.Requests()[0].key, "fixture-key");
  auto kept = store_->Reputation("192.0.2.7");
  // The first test is for the query itself, the second for a rating being found.
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Score, 77);

  // cached wins over fresh: the store alone.
  EXPECT_EQ(JSON(look("192.0.2.7", "?cached=1&fresh=1"))["reputation"]["Score"], 77);
  EXPECT_EQ(provider.Requests().size(), 1u);

  // A day later the stored rating is too old, and the provider is asked.
  now_ = now_.Add(25h);
  JSON(look("192.0.2.7", ""));
  EXPECT_EQ(provider.Requests().size(), 2u);

  j = JSON(look("198.51.100.9/24", ""));
  EXPECT_EQ(j["reputation"]["Value"], "198.51.100.0/24");
  EXPECT_EQ(provider.Requests().back().query, "ipAddress=198.51.100.0&maxAgeInDays=90");
  auto range = store_->Reputation("198.51.100.0/24");
  ASSERT_TRUE(range && *range);

  struct Refusal {
    agent::report::testing::Reply reply;
    std::string error;
  } refusals[] = {
      {{429, {}, ""}, "AbuseIPDB: the day's checks are spent (429)"},
      {{401, {}, ""}, "AbuseIPDB refused the key (401)"},
      {{503, {}, ""}, "AbuseIPDB answered 503"},
  };
  for (const Refusal& c : refusals) {
    provider.Always(c.reply);
    // The rating was renewed a moment ago, so without fresh the store would answer and the refusal
    // would not be reached.
    auto a = look("192.0.2.7", "?fresh=1");
    EXPECT_EQ(a.status, 502) << c.error;
    EXPECT_EQ(errorOf(a), c.error);
  }
  kept = store_->Reputation("192.0.2.7");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->Score, 77) << "a refused check keeps the stored rating";
}

// ---- every route of the pages: secrets never leave ----

TEST_F(SettingsTest, SecretsNeverLeave) {
  // Four secrets go into controller.yaml and the fifth, the key, into secrets.yaml. The mail
  // server named here is not one this test runs, so the answer of the mail test is searched under
  // those conditions too.
  WriteController(
      "agent_state: on\n"
      "mail:\n  smtp: \"127.0.0.1:1\"\n  from: m@example.org\n  password: Secret-Mail-1\n  imap_password: Secret-Imap-2\n"
      "public:\n  turnstile_site: s\n  turnstile_secret: Secret-Turn-3\n  detect_secret: Secret-Detect-4\n");
  const std::string key = "Secret-Key-5-abcdefghijklmnop";
  config::testing::WriteText(fs::path(conf_) / "secrets.yaml", "abuseipdb:\n    key: " + key + "\n");
  ASSERT_TRUE(s_.reload());
  s_.storePath = dir_ + "/test.db";
  // The list holds just the first part of the key, so that a partly shown key is found as well.
  // That part is longer than the six leading characters of the masked form, which may therefore
  // appear.
  const std::vector<std::string> secrets = {"Secret-Mail-1", "Secret-Imap-2", "Secret-Turn-3", "Secret-Detect-4",
                                            "Secret-Key-5"};
  // Reads and writes of the same page both have their place here. Two of the patches send a secret
  // themselves, so the answer to a write and its audit entry are covered, not just the stored
  // value.
  struct Req {
    std::string handler, method, target, body;
  } reqs[] = {
      {"handleConfig", "GET", "/v1/config", ""},
      {"handleValidate", "POST", "/v1/config/validate", ""},
      {"handleReload", "POST", "/v1/config/reload", ""},
      {"handleConsoleGet", "GET", "/v1/console", ""},
      {"handleConsoleSettings", "PATCH", "/v1/console", R"({"session":"1h"})"},
      {"handleReportingSettings", "GET", "/v1/reporting", ""},
      {"handleReportingSettings", "PATCH", "/v1/reporting", R"({"daily_limit":"5","rules_except":["x"]})"},
      {"handlePublicSettings", "GET", "/v1/public", ""},
      {"handlePublicSettings", "PATCH", "/v1/public", R"({"detect_secret":"Secret-Detect-4","title":"T"})"},
      {"handleMailSettings", "GET", "/v1/mail", ""},
      {"handleMailSettings", "PATCH", "/v1/mail", R"({"password":"Secret-Mail-1","user":"u"})"},
      {"handleMailTest", "POST", "/v1/mail/test?to=refuse-550@example.org", ""},
      {"handleIPv6Settings", "GET", "/v1/ipv6", ""},
      {"handleIPv6Settings", "PATCH", "/v1/ipv6", R"({"widen_to":"48"})"},
      {"handleAgentDefaults", "GET", "/v1/agent-defaults", ""},
      {"handleAgentDefaults", "PATCH", "/v1/agent-defaults", R"({"fleet_batch":300})"},
      {"handleRetention", "GET", "/v1/retention", ""},
      {"handleRetention", "PATCH", "/v1/retention", R"({"hits":"40d"})"},
      {"handleMaintenance", "GET", "/v1/maintenance", ""},
      {"handlePrune", "POST", "/v1/maintenance/prune", "{}"},
      {"handleVacuum", "POST", "/v1/maintenance/vacuum", ""},
      {"handleVitals", "GET", "/v1/vitals", ""},
      {"handleUpdates", "GET", "/v1/updates", ""},
      {"handleUISlow", "POST", "/v1/ui/slow", R"({"page":"p"})"},
      {"handleReputation", "GET", "/v1/reputation/x?cached=1", ""},
  };
  for (const Req& q : reqs) {
    auto a = Call(q.handler, q.method, q.target, q.body, {{"value", "192.0.2.7"}});
    // Other failures are let through: vitals, for one, is not set up here and answers 404. What
    // matters is that the bodies, error texts included, show none of the secrets.
    EXPECT_NE(a.status, 503) << q.target;
    for (const auto& s : secrets) EXPECT_EQ(a.body.find(s), std::string::npos) << q.method << " " << q.target << " shows " << s;
  }
  // The one reveal shows the key, and only the key.
  auto reveal = Call("handleReportingSettings", "GET", "/v1/reporting?reveal=1");
  EXPECT_NE(reveal.body.find(key), std::string::npos);
  // The loop stops one short of the end because the last entry is the key, which this answer does
  // show.
  for (size_t i = 0; i + 1 < secrets.size(); ++i) EXPECT_EQ(reveal.body.find(secrets[i]), std::string::npos);

  store::AuditFilter all;
  // A high limit, so that the search below covers the entries of all the requests above.
  all.Limit = 1000;
  auto rows = store_->AuditQuery(all);
  ASSERT_TRUE(rows);
  // Makes sure that there is something to search: with no rows the loop below would pass without
  // checking anything.
  EXPECT_GT(rows->size(), 8u);
  const std::string log = sink_->Text();
  for (const auto& s : secrets) {
    for (const auto& e : *rows) EXPECT_EQ((e.Target + e.Detail).find(s), std::string::npos) << e.Action << " keeps " << s;
    EXPECT_EQ(log.find(s), std::string::npos) << "the log shows " << s;
  }
}

// ---- the test mail, into the mail tests' aiosmtpd fixture ----

class MailTestTest : public testing::PublicMailTest {
 protected:
  // The principal is a parameter because the recipient and the link both depend on who asks.
  RouteAnswer Test(const std::string& query, const principal& p) {
    return CallOn(s_, "handleMailTest", "POST", "/v1/mail/test" + query, "", p);
  }
  // The third field is true for a person and false for the token used in the refusals test. A
  // person has an account, whose e-mail address is used when the query names none.
  static principal Person(std::string name) { return principal{std::move(name), "admin", true, std::nullopt}; }
};

TEST_F(MailTestTest, ReachesTheFixture) {
  // Ops is told of unblocks (and of requests below): the link of the first
  // listed kind rides along.
  auto a = Test("", Person("ops"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Json::parse(a.body), (Json{{"sent", true}, {"to", {"ops@example.org"}}}));
  auto got = Mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"ops@example.org"}));
  EXPECT_EQ(testing::HeaderOf(got[0].raw, "Subject"), "[Moatwarden] test message");
  const std::string body = testing::BodyOf(got[0].raw);
  EXPECT_TRUE(body.starts_with("Sent by ops from the console at ")) << body;
  EXPECT_TRUE(body.ends_with(".\nIf you read this, notifications work.\n")) << body;
  const std::string link = testing::HeaderOf(got[0].raw, "List-Unsubscribe");
  ASSERT_TRUE(link.starts_with("<https://unblock.example/unsubscribe?t=")) << link;
  // The token lies between "t=" and the closing bracket. The start skips the two characters of
  // "t=", and the length takes off those two and the bracket, which makes the 3.
  auto who = s_.unsubscribeRead(link.substr(link.find("t=") + 2, link.size() - link.find("t=") - 3));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->kind, "unblock");
  // Mail programs offer one-click unsubscribing when this header stands beside the link.
  EXPECT_EQ(testing::HeaderOf(got[0].raw, "List-Unsubscribe-Post"), "List-Unsubscribe=One-Click");

  // Emptied so that the mail of the second part is again the first one in the list.
  smtp_->Clear();
  // The name is listed with blanks and in capitals and must still be matched to ops.
  Configure("  notify_requests: [\" OPS \"]\n");
  // The query changes who gets the mail, but the link is still chosen by the lists that ops is on.
  ASSERT_EQ(Test("?to=other@example.org", Person("ops")).status, 200);
  got = Mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rcpt_tos, (std::vector<std::string>{"other@example.org"}));
  const std::string link2 = testing::HeaderOf(got[0].raw, "List-Unsubscribe");
  auto who2 = s_.unsubscribeRead(link2.substr(link2.find("t=") + 2, link2.size() - link2.find("t=") - 3));
  ASSERT_TRUE(who2) << link2;
  EXPECT_EQ(who2->kind, "request") << "notify_requests comes first";
  EXPECT_TRUE(Audits("mail-test").empty());
}

TEST_F(MailTestTest, NoLinkWithoutPageURLAndRefusals) {
  // Ops is on both lists, but no page address is configured, so there is nothing to build a link
  // from and both headers stay away.
  config::testing::WriteText(fs::path(conf_) / "controller.yaml",
                             "agent_state: on\nmail:\n  smtp: \"" + smtp_->Addr("plain") +
                                 "\"\n  from: moatwarden@example.org\n  security: none\n"
                                 "public:\n  notify_unblocks: [ops]\n  notify_requests: [ops]\n");
  ASSERT_TRUE(s_.reload());
  ASSERT_EQ(Test("", Person("ops")).status, 200);
  auto got = Mails(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(testing::HeaderOf(got[0].raw, "List-Unsubscribe"), "");
  EXPECT_EQ(testing::HeaderOf(got[0].raw, "List-Unsubscribe-Post"), "");

  // The recipient goes into a header: one bare mailbox only.
  for (const char* to : {"ops@example.org%0D%0ABcc:%20x@evil.example", "a@b.example,c@d.example", "Ops%20<ops@x.example>",
                         "nobody", "a@b.example%09x", "%3Cops@x.example%3E"}) {
    // The values are percent-encoded, so line breaks, tabs and brackets are there once the query
    // is decoded. A list of two addresses and a name with an address are refused as well, all with
    // the same message.
    auto a = Test(std::string("?to=") + to, Person("ops"));
    EXPECT_EQ(a.status, 400) << to;
    EXPECT_EQ(errorOf(a), "to: one e-mail address, like ops@example.org") << to;
  }
  // A token has no account to take an address from, and the query names none either.
  auto none = Test("", principal{"a-token", "admin", false, std::nullopt});
  EXPECT_EQ(errorOf(none), "no address to send to — set an e-mail on your account (click your name), or pass ?to=");

  // The server refuses the login: 502 with the sender's words.
  config::testing::WriteText(fs::path(conf_) / "controller.yaml",
                             "agent_state: on\nmail:\n  smtp: \"" + smtp_->Addr("plain") +
                                 "\"\n  from: moatwarden@example.org\n  security: none\n  user: wrong\n"
                                 "  password: not-this\n");
  ASSERT_TRUE(s_.reload());
  // The address is given, so the refusal can only come from the sending. The fixture is reachable;
  // it is the login that fails.
  auto refused = Test("?to=ops@example.org", Person("ops"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(errorOf(refused).starts_with("mail: authentication: ")) << refused.body;

  config::testing::WriteText(fs::path(conf_) / "controller.yaml", "agent_state: on\n");
  ASSERT_TRUE(s_.reload());
  EXPECT_EQ(errorOf(Test("?to=ops@example.org", Person("ops"))), "mail is not set up: SMTP server and from");
  // The one mail is the first, accepted one. None of the refused calls after it delivered
  // anything.
  EXPECT_EQ(Settled().size(), 1u);
}

}  // namespace
}  // namespace mw::api
