// The owner reports' settings page over a real configuration directory
// loaded by the loader: the refusals in their order (each leaving
// controller.yaml byte for byte), the values stored, the texts compared
// with the built-in ones, the canonical rewrite, a refused reload put
// back, the engines' parts, the sender woken, and no password shown.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/desk_routes.h"
#include "api/fleetops_testing.h"
#include "bounces/poller.h"
#include "config/assemble_testing.h"
#include "contacts/contacts.h"
#include "contacts/contacts_testing.h"
#include "ownerreport/ownerreport.h"
#include "net/addr.h"
#include "rirdb/rirdb.h"
#include "text/text.h"

namespace mw::api {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The false turns off the parser's exceptions, so a body that is not JSON comes back as a
// discarded value instead of throwing in here.
json Body(const http::ResponseWriter& w) { return json::parse(w.body(), nullptr, false); }

// The tests lean on the layout as well as the values. The keys under owner_reports stand in
// another order than the desk writes them, and the block stands before reporter, so a rewrite
// shows. The account has an IMAP password but no IMAP server, so reading the mailbox is refused
// until a test adds one. Its three passwords are the ones Desk() looks for in the answers.
constexpr const char* kBase = R"(agent_state: on
mail:
  smtp: 127.0.0.1:2525
  from: abuse@example.org
  password: mailsecret-1
owner_reports:
  every: 10m
  enabled: "on"
  account:
    smtp: smtp.example.org
    user: reports
    password: fixture-pass-1
    imap_password: fixture-imap-2
reporter:
  org: Example Hosting
  contact: abuse@example.org
  domain: example.org
)";

// Each test starts from kBase loaded into the server, then calls the desk's handlers directly, by
// name, without going through the routes. What a change did is read back three ways: from the
// answer, from the text of controller.yaml and from the loaded configuration.
class DeskSettingsTest : public testing::FleetOpsTest {
 protected:
  // The base fixture goes first, since Path() needs its directory and Write() its server. A base
  // text the loader refuses is a fatal failure in here, so the test's body does not run at all.
  void SetUp() override {
    FleetOpsTest::SetUp();
    Write(kBase);
  }
  std::string Path() const { return (fs::path(conf_) / "controller.yaml").string(); }
  std::string File() const { return config::testing::ReadText(Path()); }
  // Stores the text and loads it at once, so file and running configuration agree afterwards. A
  // test that wants them to differ writes the file itself. The ASSERT leaves only this helper:
  // called from a test's body, it fails the test but the lines after the call still run.
  void Write(const std::string& text) {
    config::testing::WriteText(Path(), text);
    Status st = s_.reload();
    ASSERT_TRUE(st) << st.error().message();
  }
  // The handler's name picks what runs; the method and the path only fill in the request. The
  // caller is the fixture's default administrator, which the audit rows show as root.
  http::ResponseWriter Desk(std::string_view handler, std::string method, std::string body = "") {
    auto r = http::NewRequest(method, "/v1/owner-reports", std::move(body));
    EXPECT_TRUE(r);
    http::ResponseWriter w;
    auto h = s_.deskHandler(handler);
    EXPECT_TRUE(h) << handler;
    // An unknown name has failed the test one line up; the guard keeps it from calling an empty
    // handler, and the untouched response goes on to the checks.
    if (h) h(w, *r, Admin());
    // No answer of the desk ever shows a password.
    for (const char* secret : {"fixture-pass-1", "fixture-imap-2", "mailsecret-1"}) {
      // Searched in the whole body, refusals included, since an error text that quoted the request
      // or the file could give a password away too.
      EXPECT_EQ(w.body().find(secret), std::string::npos) << handler << " shows " << secret;
    }
    return w;
  }
  http::ResponseWriter Get() { return Desk("handleOwnerReports", "GET"); }
  http::ResponseWriter Patch(const std::string& body) { return Desk("handleOwnerReportsSet", "PATCH", body); }
};

// Every case starts from the same file because the one before must not have changed it, so the
// cases may stand in any order. Those with two bad values fix the order of the checks: format
// before every, every before delay and purge, delay before the account, the mailbox before
// daily_limit, copy_to before lines.
TEST_F(DeskSettingsTest, RefusalsInTheirOrderLeaveTheFile) {
  const std::string before = File();
  // Most numbers sit just past a limit: 4s against five seconds, 59m against an hour, 25h against
  // a day, 100001 and 21 against 100000 and 20. The format is matched as typed, so " text" is
  // refused, while an SMTP server of blanks counts as none.
  struct {
    std::string body, error;
  } cases[] = {
      {R"({"nope":1})", "malformed request: json: unknown field \"nope\""},
      {R"({"format":"XARF"})", "format: xarf or text"},
      {R"({"format":" text"})", "format: xarf or text"},
      {R"({"every":"4s"})", "every: a duration of five seconds or more (10s, 10m)"},
      {R"({"every":"0"})", "every: a duration of five seconds or more (10s, 10m)"},
      {R"({"every":"soon"})", "every: a duration of five seconds or more (10s, 10m)"},
      {R"({"registries_every":"59m"})", "registries_every: a duration of an hour or more (1d, 7d)"},
      {R"({"delay":"25h"})", "delay: a duration up to a day (3m, 15m), or 0"},
      {R"({"delay":"2d"})", "delay: a duration up to a day (3m, 15m), or 0"},
      {R"({"purge":"59m"})", "purge: a duration of an hour or more (7d, 30d), or nothing"},
      {R"({"account":{"own":true,"smtp":"  "}})", "the reports' own account needs an SMTP server"},
      {R"({"bounces":true})", "reading the mailbox needs the IMAP account under Settings → General → Mail first"},
      {R"({"keep_sent":true})", "reading the mailbox needs the IMAP account under Settings → General → Mail first"},
      {R"({"copy_to":"a@x.example, b@x.example"})", "copy to: one e-mail address, or empty"},
      {R"({"copy_to":"<a@x.example>"})", "copy to: one e-mail address, or empty"},
      {R"({"daily_limit":-1})", "daily_limit: 0 (the default) to 100000"},
      {R"({"daily_limit":100001})", "daily_limit: 0 (the default) to 100000"},
      {R"({"per_network":100001})", "per_network: 0 (the default) to 100000"},
      {R"({"lines":21})", "lines: 0 (the default) to 20"},
      {R"({"reporter":{"org":"X","contact":"abuse at example.org","domain":"example.org"}})",
       "reporter contact: an e-mail address, like abuse@example.net"},
      {R"({"reporter":{"org":"X","contact":"<a@example.org>"}})",
       "reporter contact: an e-mail address, like abuse@example.net"},
      {R"({"reporter":{"org":"X","domain":"example.org/x"}})", "reporter domain: a domain name, like example.net"},
      {R"({"reporter":{"org":"X","domain":"example.org:25"}})", "reporter domain: a domain name, like example.net"},
      // Only org: the contact falls back to the mail's From, the domain to
      // nothing.
      {R"({"reporter":{"org":"X"}})", "who signs the reports? organisation, abuse contact and domain first"},
      // The first failing check answers.
      {R"({"format":"bad","every":"1s"})", "format: xarf or text"},
      {R"({"every":"1s","delay":"3d","purge":"1m"})", "every: a duration of five seconds or more (10s, 10m)"},
      {R"({"delay":"3d","account":{"own":true}})", "delay: a duration up to a day (3m, 15m), or 0"},
      {R"({"lines":99,"copy_to":"a,b"})", "copy to: one e-mail address, or empty"},
      {R"({"daily_limit":-1,"bounces":true})",
       "reading the mailbox needs the IMAP account under Settings → General → Mail first"},
  };
  for (const auto& c : cases) {
    auto w = Patch(c.body);
    EXPECT_EQ(w.status(), 400) << c.body << ": " << w.body();
    EXPECT_EQ(Body(w)["error"], c.error) << c.body;
    // Compared after each case, not once at the end, so that a stray write is reported with the
    // body that caused it.
    EXPECT_EQ(File(), before) << c.body;
  }
  // Starts at -1 so that a count which was never filled in cannot pass for the zero expected
  // below.
  int64_t audits = -1;
  ASSERT_TRUE(store_->db().QueryRow("SELECT count(*) FROM audit WHERE action = 'owner-reports'", {}, audits));
  EXPECT_EQ(audits, 0);

  // Reports on while the mail block lacks a From: every change is refused,
  // unless the same change turns reports off.
  Write(std::string(kBase).replace(std::string(kBase).find("  from: abuse@example.org\n"), 26, ""));
  // The 26 characters cut out are the whole from line: 8 for indent and key, 17 for the address
  // and 1 for the newline. The loader accepts the result; it is the desk that refuses. The account
  // under owner_reports still names an SMTP server, but that does not make up for the missing
  // From.
  const std::string unmailed = File();
  auto w = Patch(R"({"every":"20m"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(Body(w)["error"], "mail is not set up: an SMTP relay and a From under Settings → General → Mail first");
  EXPECT_EQ(File(), unmailed);
  // The same interval as in the refused change now goes through: the mail check looks at the state
  // the change would leave, not at the state it found.
  w = Patch(R"({"every":"20m","enabled":false})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Body(w)["enabled"], false);
  EXPECT_EQ(Body(w)["every"], "20m");
}

// The cases run on one file and build on each other, so their order matters. Turning reports off
// lets the later reporter with only an org pass, and the second account case keeps the bounces
// switched on by the first. The final file and the last audit row show the sum of them all.
TEST_F(DeskSettingsTest, StoredValues) {
  // The typed value and the one in force are answered apart: delay "1d" works as 24h0m0s, and a
  // negative "-5m" is accepted but works as 15s, while "0" really means no delay. Blanks around
  // values go, blank list entries and texts are dropped, an empty list answers null, and purge "0"
  // is stored as nothing. An account sent without passwords keeps the stored ones; own set to
  // false clears them.
  struct {
    std::string body, key, want;
  } cases[] = {
      {R"({"every":"5s"})", "every_effective", R"("5s")"},
      {R"({"every":" 90s "})", "every", R"("90s")"},
      {R"({"registries_every":"1h"})", "/registries/every_effective", R"("1h0m0s")"},
      {R"({"delay":"0"})", "delay", R"("0")"},
      {R"({"delay":"0"})", "delay_effective", R"("0s")"},
      {R"({"delay":"1d"})", "delay_effective", R"("24h0m0s")"},
      {R"({"delay":"24h"})", "delay", R"("24h")"},
      {R"({"delay":"-5m"})", "delay_effective", R"("15s")"},
      {R"({"purge":"0"})", "purge", R"("")"},
      {R"({"purge":"30d"})", "purge", R"("30d")"},
      {R"({"daily_limit":7,"per_network":3,"lines":20})", "daily_limit", "7"},
      {R"({"daily_limit":0})", "daily_limit", "200"},
      {R"({"copy_to":" copy@example.org "})", "copy_to", R"("copy@example.org")"},
      {R"({"format":""})", "format", R"("xarf")"},
      {R"({"format":"text","default":true})", "format", R"("text")"},
      {R"({"subnets":false})", "subnets", "false"},
      {R"({"subnets":true})", "subnets", "true"},
      {R"({"rules_only":[" ssh ",""," "],"rules_except":[]})", "rules", R"({"only":["ssh"],"except":null})"},
      {R"({"rule_texts":{" ssh ":" guessed passwords ","x":" ","":"y"}})", "rule_texts",
       R"({"ssh":"guessed passwords"})"},
      {R"({"reporter":{"org":" Solo ","contact":"abuse@example.org","domain":"example.org"}})", "reporter",
       R"({"org":"Solo","contact":"abuse@example.org","domain":"example.org"})"},
      {R"({"enabled":false,"reporter":{"org":"Solo"}})", "reporter", R"({"org":"Solo","contact":"","domain":""})"},
      {R"({"account":{"own":true,"smtp":" smtp2.example.org ","user":"r2","imap":"imap.example.org","imap_user":"box"},"bounces":true})",
       "account",
       R"({"own":true,"smtp":"smtp2.example.org","user":"r2","security":"","imap":"imap.example.org","imap_user":"box","imap_security":"","password_set":true,"imap_password_set":true})"},
      {R"({"account":{"own":true,"smtp":"smtp2.example.org","imap":"imap.example.org","imap_user":"box"}})",
       "/bounces/imap_configured", "true"},
      {R"({"bounces":false,"account":{"own":false}})", "account",
       R"({"own":false,"smtp":"","user":"","security":"","imap":"","imap_user":"","imap_security":"","password_set":false,"imap_password_set":false})"},
  };
  for (const auto& c : cases) {
    auto w = Patch(c.body);
    ASSERT_EQ(w.status(), 200) << c.body << ": " << w.body();
    auto got = Body(w);
    // A key that starts with a slash is a JSON pointer into a nested object, any other a plain
    // member of the answer. A missing member reads as null here, so it fails the comparison
    // instead of throwing.
    const json& at = c.key[0] == '/' ? got[json::json_pointer(c.key)] : got[c.key];
    EXPECT_EQ(at, json::parse(c.want)) << c.body;
    // The whole answers are compared, so the PATCH cannot report a value that the reloaded
    // configuration does not hold.
    EXPECT_EQ(Body(Get()), got) << "the GET answers the same after " << c.body;
  }
  const std::string file = File();
  // The 7 stored earlier was followed by a 0, which means the default: the answer shows 200 while
  // the key leaves the file.
  EXPECT_EQ(file.find("daily_limit"), std::string::npos) << file;
  EXPECT_EQ(file.find("fixture-pass-1"), std::string::npos) << "the account's passwords went";
  EXPECT_EQ(file.find("fixture-imap-2"), std::string::npos) << file;
  EXPECT_NE(file.find("mailsecret-1"), std::string::npos) << "the mail block's stays";
  int64_t n = 0;
  ASSERT_TRUE(store_->db().QueryRow(
      "SELECT count(*) FROM audit WHERE action = 'owner-reports' AND target = 'settings' AND who = 'root'", {}, n));
  // One row for each accepted change, so a case added to the table raises the expected count by
  // itself.
  EXPECT_EQ(n, static_cast<int64_t>(std::size(cases)));
  std::string detail;
  ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit ORDER BY id DESC LIMIT 1", {}, detail));
  // The newest row describes the settings as they stand, not the last change: the last case
  // touched only bounces and the account, while off, on and text come from earlier ones.
  EXPECT_EQ(detail, "enabled=off default=on format=text");
}

// A text equal to the built-in one is stored as nothing and answered as an empty string, with the
// built-in text beside it under its default_ key.
TEST_F(DeskSettingsTest, TextsAgainstTheBuiltInOnes) {
  std::string crlf = text::ReplaceAll(ownerreport::DefaultTemplate, "\n", "\r\n");
  // None of the differences sent here counts: CRLF line ends, empty lines around the template, and
  // runs of blanks or a trailing blank in the subject. The two subnet texts go in exactly as built
  // in.
  auto w = Patch(json{{"template", "\r\n\n" + crlf + "\n\n"},
                      {"subject", "Abuse  report about {ip}  -   {date_rfc} "},
                      {"subnet_template", std::string(ownerreport::DefaultSubnetTemplate)},
                      {"subnet_subject", std::string(ownerreport::DefaultSubnetSubject)}}
                     .dump());
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = Body(w);
  for (const char* k : {"template", "subject", "subnet_template", "subnet_subject"}) {
    EXPECT_EQ(got[k], "") << k;
    // The newline and the two blanks tie the match to the start of a key, so a search for template
    // does not hit subnet_template.
    EXPECT_EQ(File().find(std::string("\n  ") + k + ":"), std::string::npos) << k;
  }
  EXPECT_EQ(got["default_template"], std::string(ownerreport::DefaultTemplate));
  EXPECT_EQ(got["default_subject"], "Abuse report about {ip} - {date_rfc}");
  EXPECT_EQ(got["default_subnet_subject"], "Abuse report: {what} blocked after repeated attacks - {date_rfc}");

  // One character changed: the whole text is stored, in LF form.
  std::string changed = crlf;
  // Only the case of one letter changes, which shows that the comparison with the built-in text
  // heeds case.
  changed[changed.find("Source IP")] = 's';
  got = Body(Patch(json{{"template", changed}}.dump()));
  EXPECT_EQ(got["template"], text::ReplaceAll(changed, "\r\n", "\n"));
  auto f = link_->Fleet();
  EXPECT_EQ(text::TrimSpace(f->Controller.OwnerReports.Template),
            text::TrimSpace(text::ReplaceAll(changed, "\r\n", "\n")));
}

// No value changes, yet the block is written anew: every, enabled, account in kBase becomes
// enabled, account, every. A save from the desk therefore does not keep the block's hand-made
// layout, while the reporter block must survive byte for byte.
TEST_F(DeskSettingsTest, EmptyPatchRewritesTheBlockInItsOrder) {
  const std::string before = File();
  const std::string reporter = before.substr(before.find("reporter:"));
  auto w = Patch("{}");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string after = File();
  EXPECT_NE(after, before);
  const size_t block = after.find("owner_reports:");
  ASSERT_NE(block, std::string::npos) << after;
  // Each search starts at the block's own position, so a like word earlier in the file cannot
  // stand in for the key.
  const size_t enabled = after.find("enabled", block), account = after.find("account", block),
               every = after.find("every", block);
  EXPECT_LT(enabled, account) << after;
  EXPECT_LT(account, every) << after;
  EXPECT_NE(after.find(reporter), std::string::npos) << after;
  EXPECT_GT(block, after.find("reporter:")) << "the rebuilt block goes last";
  // The rewrite must carry over what the request left out, the stored password above all.
  EXPECT_EQ(Body(w)["every"], "10m");
  EXPECT_EQ(Body(w)["account"]["password_set"], true);
}

// The change itself is valid; the reload fails on something else in the file. What is put back is
// the file as found, hand edit included, not the configuration last loaded.
TEST_F(DeskSettingsTest, ARefusedReloadPutsTheFileBack) {
  // A hand edit not loaded yet that the loader refuses.
  const std::string hand = File() + "public:\n  captcha: bogus\n";
  // Written without Write(), so nothing is reloaded and the server still runs on kBase.
  config::testing::WriteText(Path(), hand);
  auto w = Patch(R"({"every":"20m"})");
  EXPECT_EQ(w.status(), 422) << w.body();
  // A search from the end limited to position 0 matches only at the start, so this asks whether
  // the error begins with these words.
  EXPECT_EQ(Body(w)["error"].get<std::string>().rfind("refused by the loader and reverted:\n", 0), 0u) << w.body();
  EXPECT_NE(w.body().find("public.captcha"), std::string::npos) << w.body();
  EXPECT_EQ(File(), hand);
  // The running configuration keeps its old interval too, so neither the 20m nor the bogus captcha
  // has taken effect.
  EXPECT_EQ(link_->Fleet()->Controller.OwnerReports.Every, "10m");
  int64_t n = -1;
  ASSERT_TRUE(store_->db().QueryRow("SELECT count(*) FROM audit WHERE action = 'owner-reports'", {}, n));
  EXPECT_EQ(n, 0);
}

// The engines are plain pointers on the server and may be null. Without them their own fields are
// left out rather than sent as zeros, and what the configuration and the store can tell is still
// answered.
TEST_F(DeskSettingsTest, EnginesParts) {
  // None wired.
  auto got = Body(Get());
  EXPECT_EQ(got["wired"], false);
  EXPECT_FALSE(got.contains("considered"));
  for (const char* k : {"last_check", "last_error", "found", "purged", "last_purge"}) {
    EXPECT_FALSE(got["bounces"].contains(k)) << k;
  }
  EXPECT_EQ(got["bounces"]["read"], false);
  EXPECT_EQ(got["bounces"]["bounced_total"], 0);
  EXPECT_EQ(got["registries"]["wired"], false);
  EXPECT_EQ(got["registries"]["names"], json::parse(R"(["afrinic","ripe"])"));
  // No registries_every is set, so this is the default of seven days: 7 times 24 hours.
  EXPECT_EQ(got["registries"]["every_effective"], "168h0m0s");
  EXPECT_FALSE(got["registries"].contains("sources"));
  EXPECT_FALSE(got.contains("rdap_paused_until"));
  EXPECT_EQ(got["replies"], json::parse(R"({"by_kind":{},"total":0,"to_read":0})"));
  EXPECT_EQ(got["reporter_complete"], true);
  EXPECT_EQ(got["mail_configured"], true);
  // The account has its own SMTP server and no From, so its user is shown as the sender, ahead of
  // the mail block's From.
  EXPECT_EQ(got["from"], "reports");
  EXPECT_EQ(got["recent"], json::array());

  // Wired: a poller that has checked and failed, an index never built, a
  // resolver whose RDAP pause came and went.
  bounces::Poller poller;
  poller.LastCheck = now_.Unix();
  poller.Found = 2;
  rirdb::DB db;
  db.LastRun = now_.Unix() - 60;
  contacts::testing::RDAPFixture rdap;
  rdap.Set("192.0.2.1", {429, "", "120"});
  contacts::Resolver resolver;
  // The resolver reads the fixture's clock through this, so moving now_ later ends the pause
  // without any waiting.
  resolver.Now = [this] { return now_; };
  resolver.RDAPBase = rdap.Base();
  resolver.HTTP = rdap.Client();
  // 429 is HTTP's Too Many Requests. This look-up is what starts the pause, so it has to come
  // before the answer is fetched.
  EXPECT_FALSE(resolver.Alternates({}, *net::ParseAddr("192.0.2.1")));
  s_.bouncer = &poller;
  s_.registries = &db;
  s_.contacts = &resolver;
  got = Body(Get());
  EXPECT_EQ(got["bounces"]["last_check"], timeutil::Time::Unix(now_.Unix()).Format(timeutil::kRFC3339));
  EXPECT_EQ(got["bounces"]["found"], 2);
  // Once a poller is wired its counts are sent even at zero, while a time not yet set, such as the
  // last purge, stays out.
  EXPECT_EQ(got["bounces"]["purged"], 0);
  EXPECT_FALSE(got["bounces"].contains("last_purge"));
  EXPECT_EQ(got["registries"]["wired"], true);
  EXPECT_EQ(got["registries"]["loaded"], false);
  EXPECT_EQ(got["registries"]["building"], false);
  EXPECT_EQ(got["registries"]["sources"], json::object());
  EXPECT_TRUE(got["registries"].contains("last_run"));
  EXPECT_TRUE(got.contains("rdap_paused_until")) << got.dump();
  now_ = now_.Add(3 * timeutil::kMinute);
  got = Body(Get());
  EXPECT_FALSE(got.contains("rdap_paused_until"));
  // The three engines are locals of this test and the server outlives them, so its pointers are
  // cleared before they go.
  s_.bouncer = nullptr;
  s_.registries = nullptr;
  s_.contacts = nullptr;
}

// A real loop on a real thread, timed by the wall clock. Two bans mark its passes: the first shows
// that the loop runs, the second stays unseen until a change of the settings wakes it.
TEST_F(DeskSettingsTest, AChangeWakesTheSender) {
  ownerreport::Sender sender;
  sender.Store = store_.get();
  sender.Fleet = [this] { return link_->Fleet(); };
  sender.Now = [this] { return now_; };
  s_.owners = &sender;
  // Declared after the sender, so even on an early return the thread is joined before the sender
  // it uses is destroyed.
  std::jthread loop([&](std::stop_token stop) { sender.Run(stop); });
  const uint64_t first = Ban("web1", "192.0.2.1", "ssh", -60, 3600, 1, "active", "", 64500);
  // Polls every 10 ms until the loop has considered the given ban or one with a higher id. The
  // last look after the deadline catches a pass that ended during the final sleep.
  auto passed = [&](uint64_t id, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (sender.Considered.load() >= id) return true;
      std::this_thread::sleep_for(10ms);
    }
    return sender.Considered.load() >= id;
  };
  ASSERT_TRUE(passed(first, 10s)) << "the loop's first pass";
  // Past the first pass, the next one waits 30 seconds unless woken; the
  // first is given time to end even on a loaded machine.
  std::this_thread::sleep_for(1s);
  const uint64_t second = Ban("web1", "192.0.2.2", "ssh", -60, 3600, 1, "active", "", 64500);
  // Without this check the wake-up would prove nothing, as the loop might have been about to see
  // the second ban anyway.
  EXPECT_FALSE(passed(second, 300ms));
  auto w = Patch(R"({"enabled":false})");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Ten seconds is well short of the 30-second wait, so only the change explains a pass in that
  // time. Turning reports off wakes the loop as well, and it still moves past the ban.
  EXPECT_TRUE(passed(second, 10s)) << "woken by the change";
  EXPECT_EQ(Body(Get())["considered"], sender.Considered.load());
  // The stop is asked for before the wake, so the woken loop finds it set. The other way round,
  // the loop could wake, see no stop and start another wait.
  loop.request_stop();
  sender.Wake();
  loop.join();
  s_.owners = nullptr;
}

}  // namespace
}  // namespace mw::api
