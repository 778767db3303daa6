// The rule-library editor's routes over a tree on disk loaded over the
// shipped library: the lists and their origins, one machine's effective
// rules, dry runs against real writes, refusals, the audit trail, raw files
// and the pattern tester's bounds.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "api/server.h"
#include "config/assemble_testing.h"
#include "config/load.h"
#include "config/rules.h"
#include "files/files.h"
#include "log/log.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "transport/server.h"

namespace mw::api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using timeutil::Time;
// Stands in for the clock throughout the fixture: the server's now, the join token's issue time
// and the enrolments share this instant. The token's end lies one hour later, so enrolling at kNow
// falls inside its life however long ago or ahead that is in real time.
const Time kNow = Time::Unix(1'800'000'000).UTC();

// Neither parser carries a name, so the lists number them from one as mine#1 and mine#2. The tests
// compare these values literally (threshold 5/10m, count network, state test, share false, the
// prefilter "by"), so an edit here has to be carried into their expectations.
constexpr const char* kLocalRule = R"(rule: mine
log: ssh
parsers:
  - regex: 'from (?P<ip>\S+) one'
    prefilter: from
  - regex: 'by (?P<ip>\S+) two'
    prefilter: by
threshold: 5/10m
count: network
state: test
share: no
)";

// Handlers are fetched from the Server by name and called directly, with no listening socket or
// routing in between. Requests read the fleet through live_, which a successful reload replaces
// with what is on disk at that moment; the store supplies the enrolments and the audit rows. Tests
// may therefore steer the server from three sides: the files, live_ and the public fields of s_.
class LanguageTest : public store::testing::TempDirTest {
 protected:
  static void SetUpTestSuite() { config::testing::UseShippedCopy(); }

  // The order matters: the tree has to be complete before config::Load reads it, the server needs
  // its store and callbacks before a handler runs, and the audit baseline is taken last so that
  // the enrolments made here count as the fixture's own.
  void SetUp() override {
    TempDirTest::SetUp();
    OpenStore();
    conf_ = dir_ + "/conf";
    // The password is here for RawFiles, which looks for its plain text in what the server shows
    // and then checks that a write of the masked text leaves this file byte for byte the same.
    Write("controller.yaml", "agent_state: on\nmail:\n  smtp: smtp.example:25\n  password: \"s3cret\"\n");
    // web1 runs openssh in test, overrides ssh's thresholds and adds a
    // rule of its own; db1 is a detect-only machine.
    Write("agents/web1.yaml",
          "agent: web1\npacks:\n  - openssh: {state: test}\nrules:\n  ssh:\n    threshold: 2/1m\n"
          "  mine: {}\n");
    Write("agents/db1.yaml", "agent: db1\nstate: test\npacks: [openssh]\n");
    Write("rules/local/mine.yaml", kLocalRule);
    Write("packs/mine.yaml", "pack: mine\n");
    // This policy fills the optional fields and plain leaves memory and reputation out, so that
    // PoliciesAndPresets can check both how a set value is written and that an unset one has no
    // key in the answer.
    Write("policies/gentle.yaml",
          "policy: gentle\ndurations: [10m, 1h]\nports: [80, 443]\ntighten: 1.5x\nmemory: 7d\n"
          "reputation: {above: 90, duration: 30d}\n");
    Write("policies/plain.yaml", "policy: plain\ndurations: 1h\nports: service\ntighten: 2x\n");
    auto fleet = config::Load(conf_);
    ASSERT_TRUE(fleet) << fleet.error().message();
    live_ = *fleet;
    s_.store = store_.get();
    // Reads live_ at the time of the call, not at set-up, so a fleet put there by a reload or by a
    // test is what the next request sees.
    s_.fleet = [this] { return live_; };
    s_.configDir = conf_;
    s_.log = &logger_;
    s_.now = [] { return kNow; };
    // The counter goes up before the load, so it counts attempts, failed ones included. live_ is
    // assigned after the load has succeeded; on a refusal the error is handed back and the
    // previous fleet stays in use.
    s_.reload = [this]() -> Status {
      ++reloads_;
      auto f = config::Load(conf_);
      if (!f) return Fail(f.error());
      live_ = *f;
      return {};
    };
    auto token = store_->CreateJoinToken(kNow, kNow.Add(timeutil::kHour), 10, "t");
    ASSERT_TRUE(token);
    // web1 has a declaration under agents/, while loose has none and so gets the controller's
    // default one. db1 is the opposite case, declared but not enrolled. Tests on machines rely on
    // having these three kinds.
    for (const char* h : {"web1", "loose"}) {
      auto e = store_->Enrol(h, token->token, kNow, "203.0.113.1", "0.4.1", "0.3.0");
      ASSERT_TRUE(e) << e.error().message();
    }
    // audited_ is still zero while this call runs, so Audits returns the full list and its size
    // becomes the baseline. Anything in SetUp that writes an audit row has to come before this
    // line, or tests that expect an empty trail will see it.
    audited_ = Audits().size();
  }

  // Writes straight to disk, past the server: nothing is reloaded or audited. After SetUp, a test
  // must call s_.reload() before the handlers can know of the new text.
  void Write(const std::string& rel, const std::string& text) {
    config::testing::WriteText(fs::path(conf_) / rel, text);
  }
  std::string Read(const std::string& rel) { return config::testing::ReadText(conf_ + "/" + rel); }

  static principal Admin() { return principal{"root", "admin", false, std::nullopt}; }

  // Since no router runs, the target's path selects nothing and the values a route would have
  // taken from it must be given in path. The target still matters for its query string, such as
  // preview=1. An unknown handler name is recorded as a failure and the untouched response is
  // returned.
  http::ResponseWriter Call(std::string_view handler, std::string method, std::string target, std::string body = "",
                            std::map<std::string, std::string> path = {}, const principal& p = Admin()) {
    auto r = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(r) << target;
    for (auto& [k, v] : path) r->SetPathValue(k, v);
    http::ResponseWriter w;
    auto h = s_.languageHandler(handler);
    EXPECT_TRUE(h) << handler;
    if (h) h(w, *r, p);
    return w;
  }
  static json Body(const http::ResponseWriter& w) { return json::parse(w.body()); }
  // Returns the first element of that name. When there is none it records a failure with the whole
  // list in the message and returns null, so the caller's comparisons go on and fail in their
  // turn.
  static json Named(const json& list, const std::string& name) {
    for (const auto& x : list) {
      if (x["name"] == name) return x;
    }
    ADD_FAILURE() << "no " << name << " in " << list.dump();
    return json();
  }
  // The entries since the fixture's own (enrolments and the like), newest
  // first.
  std::vector<store::AuditEntry> Audits() {
    auto a = store_->AuditQuery({});
    EXPECT_TRUE(a);
    if (!a) return {};
    // The rows come newest first, so the fixture's own sit at the end and shrinking the vector
    // drops just those: with a baseline of 3 and 4 rows now, 1 stays. The min keeps the unsigned
    // subtraction from wrapping if there are fewer rows than the baseline.
    a->resize(a->size() - std::min(a->size(), audited_));
    return *a;
  }

  std::string conf_;
  // The fleet behind the pointer is const: a change of configuration swaps in another object and
  // leaves the one a running request may hold as it was.
  std::shared_ptr<const config::Fleet> live_;
  log::Logger logger_;
  Server s_;
  int reloads_ = 0;
  // Has to start at zero, because SetUp calls Audits once to compute it.
  size_t audited_ = 0;
};

TEST_F(LanguageTest, WithoutALibraryEveryListIsEmpty) {
  // Placed into live_ without a reload, so the files on disk are still there and the loaded fleet
  // alone is empty. The lists must answer from the fleet, and with an empty array instead of null.
  auto bare = std::make_shared<config::Fleet>();
  live_ = bare;
  for (const char* h : {"handlePacks", "handleRules", "handleParsers", "handlePolicies", "handleReports"}) {
    auto w = Call(h, "GET", "/v1/x");
    EXPECT_EQ(w.status(), 200) << h;
    EXPECT_EQ(w.body(), "[]\n") << h;
  }
  auto w = Call("handleAgentRules", "GET", "/v1/agents/web1/rules", "", {{"host", "web1"}});
  EXPECT_EQ(w.body(), "[]\n");
}

TEST_F(LanguageTest, PacksTheirOriginsAndMachines) {
  auto packs = Body(Call("handlePacks", "GET", "/v1/packs"));
  json openssh = Named(packs, "openssh");
  EXPECT_EQ(openssh["origin"], "package");
  // A shipped file is given by its absolute path, one of the local tree by its path relative to
  // the configuration directory, as packs/mine.yaml below shows.
  EXPECT_TRUE(openssh["file"].get<std::string>().starts_with("/")) << openssh["file"];
  // web1 says test, db1 names it bare; the undeclared enrolled machine runs
  // what the controller's defaults give it.
  json agents = openssh["agents"];
  // Comparing the whole object also proves that there is no state key when the declaration names
  // the pack without one. Index 0 holds because the machines are sorted by host name and db1
  // precedes loose and web1.
  EXPECT_EQ(agents[0], (json{{"name", "db1"}}));
  EXPECT_EQ(Named(agents, "web1"), (json{{"name", "web1"}, {"state", "test"}}));
  json mine = Named(packs, "mine");
  EXPECT_EQ(mine["origin"], "yours");
  EXPECT_EQ(mine["file"], "packs/mine.yaml");
  EXPECT_EQ(mine["rules"], json::array());
  EXPECT_EQ(mine["agents"], json::array());

  // The expected packs are taken from the same default declaration the server uses, not spelled
  // out, so the check keeps up when the defaults change.
  auto loose = transport::Server::defaultDeclaration(*live_, "loose");
  for (const auto& use : loose->Packs.Items) {
    json users = Named(packs, use.Name)["agents"];
    bool found = false;
    for (const auto& u : users) found = found || u["name"] == "loose";
    EXPECT_TRUE(found) << use.Name << ": " << users.dump();
  }

  // A local openssh replaces the shipped one; deleting it brings that back.
  Write("packs/openssh.yaml", "pack: openssh\nrules: [ssh]\n");
  // The replacement was written behind the server's back, so it stays invisible to the pack list
  // until this reload.
  ASSERT_TRUE(s_.reload());
  EXPECT_EQ(Named(Body(Call("handlePacks", "GET", "/v1/packs")), "openssh")["origin"], "replaced");
  auto w = Call("handleDeletePack", "DELETE", "/v1/packs/openssh?preview=1", "", {{"name", "openssh"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_FALSE(fs::exists(conf_ + "/packs/openssh.yaml")) << "a delete has no dry run";
  // The delete answers with the list of the tree as reloaded, so the shipped pack must already be
  // back in this very response, without a second request.
  EXPECT_EQ(Named(Body(w), "openssh")["origin"], "package");
}

TEST_F(LanguageTest, TheRuleList) {
  auto rules = Body(Call("handleRules", "GET", "/v1/rules"));
  json mine = Named(rules, "mine");
  EXPECT_EQ(mine["file"], "rules/local/mine.yaml");
  EXPECT_EQ(mine["dir"], "local");
  EXPECT_EQ(mine["origin"], "yours");
  EXPECT_EQ(mine["count"], "network");
  EXPECT_EQ(mine["state"], "test");
  EXPECT_EQ(mine["share"], false);
  EXPECT_EQ(mine["report"], "default");
  EXPECT_EQ(mine["threshold"], "5/10m");
  EXPECT_FALSE(mine.contains("about"));
  EXPECT_EQ(mine["bans_active"], 0);
  EXPECT_EQ(mine["packs"], json::array());
  ASSERT_EQ(mine["parsers"].size(), 2u);
  // Numbering follows the order in the file and starts at one, so moving a parser inside the rule
  // changes its name in the lists.
  EXPECT_EQ(mine["parsers"][0]["parser"], "mine#1");
  EXPECT_EQ(mine["parsers"][1]["parser"], "mine#2");
  EXPECT_EQ(mine["parsers"][1]["inline"], true);
  EXPECT_EQ(mine["parsers"][1]["prefilter"], "by");
  // Only web1's rules entry names it: a run of its own, no pack.
  EXPECT_EQ(mine["agents"], json::array({"web1"}));
  // The exact comparison pins down the empty packs array and the added flag together: the run
  // comes from the machine's own rules entry. Its state is the rule's own, since that entry is
  // empty.
  EXPECT_EQ(mine["runs"], json::parse(R"([{"name":"web1","packs":[],"added":true,"state":"test"}])"));

  json ssh = Named(rules, "ssh");
  EXPECT_EQ(ssh["origin"], "package");
  EXPECT_EQ(ssh["count"], "address");
  EXPECT_EQ(ssh["share"], true);
  EXPECT_TRUE(ssh.contains("about"));
  EXPECT_FALSE(ssh["parsers"][0].contains("inline"));
  EXPECT_FALSE(ssh["log"].get<std::string>().empty()) << "taken from its first parser";
  // db1 is detect-only: its run of an "on" rule reads test; web1's pack
  // entry in test leaves the run's state alone.
  for (const auto& run : ssh["runs"]) {
    if (run["name"] == "db1") {
      EXPECT_EQ(run["state"], "test");
    }
    if (run["name"] == "web1") {
      EXPECT_EQ(run["state"], "on");
    }
  }
  EXPECT_EQ(ssh["agents"].front(), "db1") << "in host-name order";
}

TEST_F(LanguageTest, EffectiveRulesOfOneMachine) {
  auto w = Call("handleAgentRules", "GET", "/v1/agents/web1/rules", "", {{"host", "web1"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  json list = Body(w);
  json ssh = Named(list, "ssh");
  // web1's declaration sets a threshold of 2/1m for ssh, which replaces the rule's own value,
  // turns override on and appears among the reasons. The rule still belongs to its pack, so packs
  // names openssh.
  EXPECT_EQ(ssh["override"], true);
  EXPECT_EQ(ssh["threshold"], "2/1m");
  EXPECT_EQ(ssh["packs"], json::array({"openssh"}));
  // The reasons in Resolve's order; the pack's test counts here.
  json why = ssh["why"];
  ASSERT_FALSE(why.empty());
  EXPECT_NE(std::find(why.begin(), why.end(), "threshold 2/1m"), why.end()) << why.dump();
  EXPECT_EQ(ssh["state"], "test");
  for (const auto& reason : why) EXPECT_FALSE(reason.get<std::string>().starts_with("level ")) << why.dump();
  json mine = Named(list, "mine");
  EXPECT_EQ(mine["added"], true);
  EXPECT_EQ(mine["packs"], json::array());
  EXPECT_EQ(mine["why"].back(), "added here");
  EXPECT_EQ(mine["override"], false) << "an empty entry sets nothing";

  // A tenant reaches its own machines only; an admin any name at all.
  store::Owner o;
  o.Name = "acme";
  o.Resources.push_back({"machine", "db1"});
  // The owner's resources name db1 and nothing else. Asking for web1 gives a 404 with the text for
  // a machine that is not enrolled, so the answer does not reveal that web1 exists. db1 gets a 200
  // although it was never enrolled: the resource list decides here.
  principal tenant{"olga", "owner", false, o};
  auto theirs = Call("handleAgentRules", "GET", "/v1/agents/web1/rules", "", {{"host", "web1"}}, tenant);
  EXPECT_EQ(theirs.status(), 404);
  EXPECT_EQ(theirs.body(), "{\"error\":\"no such agent enrolled\"}\n");
  EXPECT_EQ(Call("handleAgentRules", "GET", "/v1/agents/db1/rules", "", {{"host", "db1"}}, tenant).status(), 200);
  // An admin may ask about a host that is neither declared nor enrolled. The answer is what the
  // default declaration would give it, so the number of rules is compared with the fleet's own
  // result for that declaration.
  auto nobody = Body(Call("handleAgentRules", "GET", "/v1/agents/nobody/rules", "", {{"host", "nobody"}}));
  auto loose = transport::Server::defaultDeclaration(*live_, "nobody");
  EXPECT_EQ(nobody.size(), live_->RulesOf(*loose).size());
}

TEST_F(LanguageTest, PoliciesAndPresets) {
  auto policies = Body(Call("handlePolicies", "GET", "/v1/policies"));
  json gentle = Named(policies, "gentle");
  // Structured values come back as one text each: the port list [80, 443] is joined to "80, 443",
  // and a reputation above 90 for 30d becomes "90/30d". Durations stay an array, in file order.
  EXPECT_EQ(gentle["ports"], "80, 443");
  EXPECT_EQ(gentle["tighten"], "1.5x");
  EXPECT_EQ(gentle["memory"], "7d");
  EXPECT_EQ(gentle["reputation"], "90/30d");
  EXPECT_EQ(gentle["durations"], json::array({"10m", "1h"}));
  EXPECT_EQ(gentle["used_by"], json::array());
  EXPECT_TRUE(gentle["duration_start"].is_string()) << "present even when the file sets none";
  json plain = Named(policies, "plain");
  EXPECT_EQ(plain["ports"], "service");
  EXPECT_EQ(plain["tighten"], "2x");
  EXPECT_FALSE(plain.contains("memory"));
  EXPECT_FALSE(plain.contains("reputation"));
  EXPECT_EQ(Named(policies, "ssh")["origin"], "package");

  auto reports = Body(Call("handleReports", "GET", "/v1/reports"));
  for (const auto& r : reports) {
    EXPECT_TRUE(r["categories"].is_array()) << r.dump();
    EXPECT_TRUE(r["include"].is_array()) << r.dump();
    // Checked in both directions: a report marked built in must carry the placeholder instead of a
    // path, and one read from a file must not carry the mark.
    EXPECT_EQ(r["builtin"], r["file"] == "(built in)");
  }
  json def = Named(reports, "default");
  EXPECT_NE(std::find(def["used_by"].begin(), def["used_by"].end(), "mine"), def["used_by"].end());
  // The default report can also come from a file, in which case the refusal to delete does not
  // apply, so these checks depend on what the loaded library holds.
  if (def["builtin"] == true) {
    EXPECT_EQ(def["origin"], "yours");
    auto w = Call("handleDeleteReport", "DELETE", "/v1/reports/default", "", {{"name", "default"}});
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "{\"error\":\"the default report is built in — edit it, it cannot go\"}\n");
  }
}

TEST_F(LanguageTest, ADryRunTouchesNothingAndPreviewTrueWrites) {
  const std::string body = R"({"name":"extra","description":"more","rules":["ssh"]})";
  // The value 1 is what asks for a dry run. The same request with preview=true further down is an
  // ordinary write, so the parameter is not read as a general boolean.
  auto w = Call("handleCreatePack", "POST", "/v1/packs?preview=1", body);
  ASSERT_EQ(w.status(), 200) << w.body();
  json out = Body(w);
  EXPECT_EQ(out["path"], "packs/extra.yaml");
  // The file does not exist yet, so there is no earlier text to show.
  EXPECT_EQ(out["before"], "");
  EXPECT_NE(out["after"].get<std::string>().find("pack: extra"), std::string::npos);
  EXPECT_FALSE(fs::exists(conf_ + "/packs/extra.yaml"));
  EXPECT_EQ(reloads_, 0);
  EXPECT_TRUE(Audits().empty());

  w = Call("handleCreatePack", "POST", "/v1/packs?preview=true", body);
  ASSERT_EQ(w.status(), 200) << w.body();
  // The real write must produce exactly the text the dry run announced, byte for byte; otherwise
  // the preview would show the user something other than what lands on disk.
  EXPECT_EQ(Read("packs/extra.yaml"), out["after"].get<std::string>());
  EXPECT_EQ(Named(Body(w), "extra")["rules"], json::array({"ssh"})) << "the list of the reloaded tree";
  auto audits = Audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].Action, "pack");
  EXPECT_EQ(audits[0].Target, "extra");
  EXPECT_EQ(audits[0].Detail, "created");
}

TEST_F(LanguageTest, WritesAnswersAndAudits) {
  // One request and what it should leave behind. A null action marks a refusal, for which no audit
  // row may appear; an empty detail skips the comparison of the row's text.
  struct Case {
    const char* handler;
    const char* method;
    const char* target;
    std::string body;
    std::map<std::string, std::string> path;
    int status;
    std::string answer;  // a part of the body
    const char* action;
    std::string detail;
  };
  // The rows run in order on one tree, so later ones see what earlier ones wrote. A rule patch is
  // audited as the whole patch, with null for the fields the request left out; adding a patch
  // field therefore changes the expected detail. The policy delete carries preview=1 and still
  // removes the file. A 422 is the loader's refusal after the text was tried, a 400 a request
  // turned down before that.
  const std::vector<Case> cases = {
      {"handleCreateRule", "POST", "/v1/rules",
       R"({"name":"fresh","dir":"extra","parsers":[{"parser":"ssh-auth-fail"}],"threshold":"4/1m"})", {}, 200,
       "\"file\": \"rules/extra/fresh.yaml\"", "rule", "created in rules/extra/fresh.yaml"},
      {"handlePatchRule", "PATCH", "/v1/rules/mine", R"({"state":"off"})", {{"name", "mine"}}, 200,
       "\"state\": \"off\"", "rule",
       R"({"description":null,"category":null,"log":null,"time_field":null,"time_format":null,"parsers":null,)"
       R"("threshold":null,"ban":null,"notify":null,"report":null,"count":null,"distinct":null,"countries":null,)"
       R"("except_countries":null,"asns":null,"except_asns":null,"targets":null,"except_targets":null,)"
       R"("state":"off","share":null})"},
      {"handleCreateParser", "POST", "/v1/parsers",
       R"({"name":"p1","dir":"web","log":"http","prefilter":"GET","regex":"(?P<ip>\\S+) GET"})", {}, 200,
       R"({
  "file": "parsers/web/p1.yaml",
  "parser": "p1",
  "status": "loaded and pushed"
})",
       "parser", "created in parsers/web/p1.yaml"},
      {"handleCreatePolicy", "POST", "/v1/policies", R"({"name":"brief","durations":["5m"]})", {}, 200,
       "{\n  \"policy\": \"brief\",\n  \"status\": \"loaded and pushed\"\n}", "policy", "created"},
      {"handleDeletePolicy", "DELETE", "/v1/policies/plain?preview=1", "", {{"name", "plain"}}, 200,
       "\"removed and pushed\"", "policy", "deleted"},
      {"handleDeleteRule", "DELETE", "/v1/rules/ssh", "", {{"name", "ssh"}}, 400, "", nullptr, ""},
      {"handlePatchParser", "PATCH", "/v1/parsers/nope", R"({"log":"x"})", {{"name", "nope"}}, 400,
       "no parser named \\\"nope\\\"", nullptr, ""},
      // The loader's refusal comes back after the prefix; the file is as before.
      {"handlePatchPack", "PATCH", "/v1/packs/mine", R"({"rules":["no-such-rule"]})", {{"name", "mine"}}, 422,
       "refused by the loader and reverted:\\n", nullptr, ""},
      {"handlePatchRule", "PATCH", "/v1/rules/mine", R"({"bogus":1})", {{"name", "mine"}}, 400,
       "malformed request: json: unknown field \\\"bogus\\\"", nullptr, ""},
  };
  size_t audits = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Taken afresh before each request, so that after a refusal the pack file can be compared with
    // its state just before. This matters for the pack patch, whose text reaches the loader and
    // has to be reverted.
    const std::string pack = Read("packs/mine.yaml");
    auto w = Call(c.handler, c.method, c.target, c.body, c.path);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_NE(w.body().find(c.answer), std::string::npos) << w.body();
    auto rows = Audits();
    if (c.action) {
      // The running count goes up by one for a successful request, which catches a missing row as
      // well as a doubled one. It is an assertion because rows[0], the newest, is read next.
      ASSERT_EQ(rows.size(), ++audits);
      EXPECT_EQ(rows[0].Action, c.action);
      if (!c.detail.empty()) {
        EXPECT_EQ(rows[0].Detail, c.detail);
      }
    } else {
      EXPECT_EQ(rows.size(), audits) << "no audit entry for a refusal";
      EXPECT_EQ(Read("packs/mine.yaml"), pack);
    }
  }
  EXPECT_FALSE(fs::exists(conf_ + "/policies/plain.yaml"));
  // The later patch with the unknown field was refused, so the state set by the earlier one must
  // still be in the file.
  EXPECT_NE(Read("rules/local/mine.yaml").find("state: off"), std::string::npos);
}

TEST_F(LanguageTest, TheDetailIsCutAtACharacterBoundary) {
  // 2-byte characters from an odd offset: a cut at 500 bytes would split one.
  std::string description;
  for (int i = 0; i < 300; ++i) description += "é";
  auto w = Call("handlePatchRule", "PATCH", "/v1/rules/mine", R"({"description":")" + description + R"("})",
                {{"name", "mine"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  auto rows = Audits();
  ASSERT_EQ(rows.size(), 1u);
  // The description alone takes 600 bytes, so the detail has to be cut. The limit is 500 bytes;
  // 499 is allowed too, because dropping half of a two-byte character costs one byte.
  EXPECT_LE(rows[0].Detail.size(), 500u);
  EXPECT_GE(rows[0].Detail.size(), 499u);
  EXPECT_TRUE(rows[0].Detail.starts_with(R"({"description":"éé)"));
  // Index 1 is the second byte of the character in UTF-8. Had the cut fallen between the two
  // bytes, the text would end on the first one instead.
  EXPECT_EQ(rows[0].Detail.back(), "é"[1]) << "ends on a whole character";
}

TEST_F(LanguageTest, RawFiles) {
  // controller.yaml is shown masked and written back unchanged.
  auto w = Call("handleGetFile", "GET", "/v1/files/controller.yaml", "", {{"path", "controller.yaml"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  json file = Body(w);
  EXPECT_EQ(file["path"], "controller.yaml");
  const std::string masked = file["content"];
  EXPECT_EQ(masked.find("s3cret"), std::string::npos);
  EXPECT_NE(masked.find("<kept>"), std::string::npos);
  const std::string stored = Read("controller.yaml");
  // The body names another file, and the one in the route must win: the answer and the write both
  // concern controller.yaml.
  w = Call("handlePutFile", "PUT", "/v1/files/controller.yaml", json{{"path", "other.yaml"}, {"content", masked}}.dump(),
           {{"path", "controller.yaml"}});
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\n  \"path\": \"controller.yaml\",\n  \"status\": \"loaded and pushed\"\n}\n");
  // The mask in the submitted text has been turned back into the stored password. Were it written
  // literally, saving the file unchanged from the editor would destroy the secret.
  EXPECT_EQ(Read("controller.yaml"), stored);
  ASSERT_EQ(Audits().size(), 1u);
  EXPECT_EQ(Audits()[0].Detail, "written");

  // Refusals: a read 404, a write 400, with one message.
  auto bad = Call("handleGetFile", "GET", "/v1/files/notes.txt", "", {{"path", "notes.txt"}});
  EXPECT_EQ(bad.status(), 404);
  auto badPut = Call("handlePutFile", "PUT", "/v1/files/notes.txt", R"({"content":"a: 1\n"})", {{"path", "notes.txt"}});
  EXPECT_EQ(badPut.status(), 400);
  EXPECT_EQ(bad.body(), badPut.body());
  EXPECT_EQ(Call("handleGetFile", "GET", "/v1/files/rules/none.yaml", "", {{"path", "rules/none.yaml"}}).status(), 404);

  // Trials: the loader's text alone, the old text back, no new file left,
  // no reload, no audit; validate=true is a real write.
  const int before = reloads_;
  const std::string rule = Read("rules/local/mine.yaml");
  // The text lacks parsers, so the loader refuses it. A trial returns the loader's message, which
  // names the file, without the "refused by the loader" prefix a real write adds.
  w = Call("handlePutFile", "PUT", "/v1/files/rules/local/mine.yaml?validate=1",
           json{{"content", "rule: mine\nthreshold: 5/10m\n"}}.dump(), {{"path", "rules/local/mine.yaml"}});
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.body().find("refused by the loader"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("rules/local/mine.yaml"), std::string::npos) << w.body();
  EXPECT_EQ(Read("rules/local/mine.yaml"), rule);
  // With a file that did not exist, putting the old state back means removing it again, which is
  // checked apart from the restoring of an existing one.
  w = Call("handlePutFile", "PUT", "/v1/files/packs/new.yaml?validate=1", json{{"content", "pack: new\n"}}.dump(),
           {{"path", "packs/new.yaml"}});
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\n  \"path\": \"packs/new.yaml\",\n  \"status\": \"valid\"\n}\n");
  EXPECT_FALSE(fs::exists(conf_ + "/packs/new.yaml"));
  EXPECT_EQ(reloads_, before);
  EXPECT_EQ(Audits().size(), 1u);
  w = Call("handlePutFile", "PUT", "/v1/files/packs/new.yaml?validate=true", json{{"content", "pack: new\n"}}.dump(),
           {{"path", "packs/new.yaml"}});
  EXPECT_EQ(w.status(), 200) << w.body();
  EXPECT_TRUE(fs::exists(conf_ + "/packs/new.yaml"));
  w = Call("handlePutFile", "PUT", "/v1/files/packs/new.yaml", json{{"content", "pack: new\nrules: [nope]\n"}}.dump(),
           {{"path", "packs/new.yaml"}});
  EXPECT_EQ(w.status(), 422);
  EXPECT_NE(w.body().find("refused by the loader and reverted:\\n"), std::string::npos) << w.body();
  // A refused real write goes back to the last accepted content, here the one written by
  // validate=true just before.
  EXPECT_EQ(Read("packs/new.yaml"), "pack: new\n");
  // Content made of blanks and line ends counts as empty and is refused before it reaches the
  // loader.
  w = Call("handlePutFile", "PUT", "/v1/files/packs/new.yaml", R"({"content":"  \n"})", {{"path", "packs/new.yaml"}});
  EXPECT_EQ(w.body(), "{\"error\":\"an empty file — delete it instead\"}\n");
}

// The trial's text is in the tree only while it holds the configuration
// lock: with the lock held elsewhere it waits, the file untouched.
TEST_F(LanguageTest, ATrialWaitsForTheConfigurationLock) {
  const std::string rule = Read("rules/local/mine.yaml");
  // Written by the trial's thread and read by this one while both run, hence atomic.
  std::atomic<bool> done = false;
  // Taken before the thread starts, so the trial cannot get to the lock first.
  std::unique_lock lock(s_.configMu);
  std::thread trial([&] {
    auto w = Call("handlePutFile", "PUT", "/v1/files/rules/local/mine.yaml?validate=1",
                  json{{"content", "rule: mine\n"}}.dump(), {{"path", "rules/local/mine.yaml"}});
    EXPECT_EQ(w.status(), 422);
    done = true;
  });
  // Gives the trial time to reach the lock. The two checks after it then show that it has neither
  // answered nor put its text into the tree.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_EQ(Read("rules/local/mine.yaml"), rule);
  // Must come before the join: the trial waits for this lock, and joining while still holding it
  // would block both threads for good.
  lock.unlock();
  trial.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(Read("rules/local/mine.yaml"), rule);
}

TEST_F(LanguageTest, TheTester) {
  struct Case {
    const char* name;
    json body;
    int status;
    json want;  // the answer, or {"error": ...}
  };
  json many = json::array();
  // One line more than the tester accepts. The remainder keeps the last number of the address
  // between 0 and 249, and the blank put at index 3 lies within the first 500, leaving 500 - 1 =
  // 499 lines in the answer.
  for (int i = 0; i < 501; ++i) many.push_back("from 192.0.2." + std::to_string(i % 250));
  many[3] = "   ";
  // Spans are byte offsets with the end excluded: in "é 12" the letter takes bytes 0 and 1 and the
  // blank byte 2, so the digits give [3,5]. In the same case group a took no part and has no
  // field, while e matched nothing at all and is an empty string. For "a xy" the match includes
  // the blank at 1 and ends at 4. A line that fails the prefilter is reported as unmatched without
  // a search, so it has no span.
  const std::vector<Case> cases = {
      {"no regex", {{"regex", "  "}}, 400, {{"error", "no regex"}}},
      {"does not compile",
       {{"regex", "(a"}},
       400,
       {{"error", "regex does not compile: error parsing regexp: missing closing ): `(a`"}}},
      {"both warnings, IP is not ip",
       {{"regex", "(?P<IP>x)"}, {"lines", {"x"}}},
       200,
       json::parse(R"({"groups":["IP"],"matched":1,"lines":[{"line":"x","prefiltered":true,"matched":true,
         "fields":{"IP":"x"},"span":[0,1]}],"warning":"no (?P<ip>…) group — the rule could never know whom to ban; no prefilter — a parser needs one, the literal every matching line contains"})")},
      {"prefilter_any folds case and wins over prefilter; trailing CRs go",
       {{"regex", "from (?P<ip>\\S+)"}, {"prefilter", "FROM"}, {"prefilter_any", {"FROM"}},
        {"lines", {"from 192.0.2.1\r\r", "to 192.0.2.2"}}},
       200,
       json::parse(R"({"groups":["ip"],"matched":1,"lines":[
         {"line":"from 192.0.2.1","prefiltered":true,"matched":true,"fields":{"ip":"192.0.2.1"},"span":[0,14]},
         {"line":"to 192.0.2.2","prefiltered":false,"matched":false}]})")},
      {"prefilter keeps case; an unprefiltered line is not searched",
       {{"regex", "(?P<ip>\\d+)"}, {"prefilter", "FROM"}, {"lines", {"from 1"}}},
       200,
       json::parse(R"({"groups":["ip"],"matched":0,"lines":[{"line":"from 1","prefiltered":false,"matched":false}]})")},
      {"byte spans after a two-byte character; absent against empty groups",
       {{"regex", "(?P<ip>\\d+)(?P<a>x)?(?P<e>)|(?P<other>z)"}, {"prefilter", "1"}, {"lines", {"é 12"}}},
       200,
       json::parse(R"({"groups":["ip","a","e","other"],"matched":1,"lines":[
         {"line":"é 12","prefiltered":true,"matched":true,"fields":{"e":"","ip":"12"},"span":[3,5]}]})")},
      {"a match whose groups all stayed out has no fields",
       {{"regex", "(?P<ip>q)|w"}, {"prefilter", "w"}, {"lines", {"w"}}},
       200,
       json::parse(R"({"groups":["ip"],"matched":1,"lines":[{"line":"w","prefiltered":true,"matched":true,"span":[0,1]}]})")},
      {"a leading blank is part of the regex",
       {{"regex", " x(?P<ip>y)"}, {"prefilter", "x"}, {"lines", {"xy", "a xy"}}},
       200,
       json::parse(R"({"groups":["ip"],"matched":1,"lines":[
         {"line":"xy","prefiltered":true,"matched":false},
         {"line":"a xy","prefiltered":true,"matched":true,"fields":{"ip":"y"},"span":[1,4]}]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Call("handleTestRegex", "POST", "/v1/parsers/test", c.body.dump());
    EXPECT_EQ(w.status(), c.status);
    // Whole answers are compared, so an extra key, such as a warning where none is due, fails the
    // case too. The order of keys plays no part, as both sides are parsed JSON.
    EXPECT_EQ(Body(w), c.want) << w.body();
  }
  // 501 lines: the first 500 count, the blank one among them drops out.
  auto w = Call("handleTestRegex", "POST", "/v1/parsers/test",
                json{{"regex", "from (?P<ip>\\S+)"}, {"prefilter", "from"}, {"lines", many}}.dump());
  json out = Body(w);
  EXPECT_EQ(out["lines"].size(), 499u);
  EXPECT_EQ(out["matched"], 499);
}

TEST_F(LanguageTest, TheTesterIsBounded) {
  // One long line against a large program: refused before any matching.
  json slow = {{"regex", "(.*){1000}"}, {"prefilter", "a"}, {"lines", {std::string(1 << 19, 'a')}}};
  auto w = Call("handleTestRegex", "POST", "/v1/parsers/test", slow.dump());
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"regex too slow for these lines — try fewer or shorter lines\"}\n");
  // Past the memory cap the program is not made at all.
  const json big = {{"regex", "(?P<ip>[^x]{1000})"}, {"prefilter", "a"}, {"lines", {"a"}}};
  // The same pattern passes under the default cap first. That shows the refusal after lowering
  // testerMemory comes from the cap and not from the pattern's syntax.
  EXPECT_EQ(Call("handleTestRegex", "POST", "/v1/parsers/test", big.dump()).status(), 200);
  s_.testerMemory = 1 << 16;
  w = Call("handleTestRegex", "POST", "/v1/parsers/test", big.dump());
  EXPECT_EQ(w.status(), 400);
  EXPECT_TRUE(Body(w)["error"].get<std::string>().starts_with("regex does not compile: ")) << w.body();
  // With no time to spend, many lines stop after the first.
  s_.testerBudget = timeutil::Duration(0);
  json lines = json::array();
  for (int i = 0; i < 50; ++i) lines.push_back("from 192.0.2.1");
  w = Call("handleTestRegex", "POST", "/v1/parsers/test",
           json{{"regex", "from (?P<ip>\\S+)"}, {"prefilter", "from"}, {"lines", lines}}.dump());
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"regex too slow for these lines — try fewer or shorter lines\"}\n");
  w = Call("handleTestRegex", "POST", "/v1/parsers/test",
           json{{"regex", "from (?P<ip>\\S+)"}, {"prefilter", "from"}, {"lines", {"from 192.0.2.1"}}}.dump());
  // The budget is still zero, so it must be looked at after a line has been tried, not before the
  // first; otherwise no request could succeed here.
  EXPECT_EQ(w.status(), 200) << "one line is always tried";
}

// A shipped parser on lines of its own kind answers in full.
TEST_F(LanguageTest, AShippedParserOnItsLines) {
  auto parsers = Body(Call("handleParsers", "GET", "/v1/parsers"));
  json p = Named(parsers, "ssh-auth-fail");
  EXPECT_EQ(p["origin"], "package");
  EXPECT_NE(std::find(p["groups"].begin(), p["groups"].end(), "ip"), p["groups"].end());
  EXPECT_NE(std::find(p["used_by"].begin(), p["used_by"].end(), "ssh"), p["used_by"].end());
  // A parser written inside a rule is listed under its numbered name with the rule it belongs to,
  // and has no file of its own to open.
  json inl = Named(parsers, "mine#2");
  EXPECT_EQ(inl["inline"], true);
  EXPECT_EQ(inl["rule"], "mine");
  EXPECT_FALSE(inl.contains("file"));
  EXPECT_EQ(inl["used_by"], json::array({"mine"}));
  const std::string line =
      "2026-12-15T17:32:24.118532+00:00 web1 sshd[48213]: Failed password for root from 192.0.2.7 port 22 ssh2";
  // The pattern and prefilters are copied from the list the server just gave, so the test follows
  // the shipped parser as it changes and checks that what the list shows can be fed back to the
  // tester.
  json body = {{"regex", p["regex"]}, {"lines", {line}}};
  if (p.contains("prefilter")) body["prefilter"] = p["prefilter"];
  if (p.contains("prefilter_any")) body["prefilter_any"] = p["prefilter_any"];
  auto w = Call("handleTestRegex", "POST", "/v1/parsers/test", body.dump());
  ASSERT_EQ(w.status(), 200) << w.body();
  json out = Body(w);
  EXPECT_EQ(out["matched"], 1) << w.body();
  EXPECT_EQ(out["lines"][0]["fields"]["ip"], "192.0.2.7") << w.body();
  // The tester warns when the ip group or the prefilter is missing, so silence here also confirms
  // that the shipped parser has both.
  EXPECT_FALSE(out.contains("warning"));
}

}  // namespace
}  // namespace mw::api
