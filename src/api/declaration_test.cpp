// A machine's declaration from the console: its view, edits through the
// file's node tree and a reload, what an owner may change, and the
// refusals that leave the file as it was.
#include <gtest/gtest.h>

#include "api/machines_testing.h"
#include "api/reply.h"

namespace mw::api {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MachinesTest;

// The file that Reset puts back. The rule cases replace, keep or remove its ssh override with
// level strict, so a change here changes what they expect.
const std::string kWeb1 =
    "agent: web1\nname: Web one\ngroup: web\npacks: [openssh, web-essentials]\nrules:\n  ssh: {level: strict}\n";

// Handlers are run by name with the host passed as a path value. That value is the one that
// counts: Views sends "/" as the path and still asks for a given machine.
class DeclarationTest : public MachinesTest {
 protected:
  http::ResponseWriter Patch(const std::string& host, const std::string& body, const principal& p) {
    return Run("handlePatchDeclaration", "PATCH", "/v1/agents/" + host + "/declaration", body, p, {{"host", host}});
  }
  json View(const std::string& host, const principal& p = Admin()) {
    auto w = Run("handleDeclaration", "GET", "/v1/agents/" + host + "/declaration", "", p, {{"host", host}});
    EXPECT_EQ(w.status(), 200) << w.body();
    return Parsed(w);
  }
  // An owner of web1 with these permissions.
  static principal OwnerWith(std::map<std::string, std::string> perms) {
    principal p = Owner({"web1"});
    p.Owner->Permissions = std::move(perms);
    return p;
  }
  void Reset() {
    // Only web1's file is put back; other machine files keep what a test wrote. The reload below
    // makes the server take it up before the next patch.
    config::testing::WriteText(fs::path(conf_) / "agents/web1.yaml", kWeb1);
    ASSERT_TRUE(s_.reload());
  }
};

// The whole view is compared, so a field that appears or goes missing fails the test. db1 shows
// how forms of the file change on the way: the threshold list [5/10m, 20/1h] comes back as the
// text "5/10m, 20/1h", and the exemption gains its source, agent and removable flag.
TEST_F(DeclarationTest, Views) {
  config::testing::WriteText(fs::path(conf_) / "agents/db1.yaml",
                             "agent: db1\nlift: admin\nsync_every: 1d\nfleet_batch: 0\nstate: test\n"
                             "packs:\n  - openssh: {state: test, level: lenient}\n"
                             "rules:\n  ssh: {threshold: [5/10m, 20/1h], state: test}\n"
                             "exemptions:\n  - ip: 192.0.2.9\n    note: office\n");
  ASSERT_TRUE(s_.reload());
  struct Case {
    std::string host;
    std::string want;  // the whole view
  } cases[] = {
      {"web1",
       R"({"agent":"web1","declared":true,"name":"Web one","group":"web","level":"standard","state":"on",)"
       R"("lift":"owners","reporting":"agent","offer":true,"enforce":true,)"
       R"("packs":[{"name":"openssh"},{"name":"web-essentials"}],"rules":{"ssh":{"level":"strict"}}})"},
      {"db1",
       R"({"agent":"db1","declared":true,"level":"standard","state":"test","lift":"admin","reporting":"agent",)"
       R"("sync_every":"1d","offer":true,"enforce":true,"packs":[{"name":"openssh","state":"test","level":"lenient"}],)"
       R"("rules":{"ssh":{"threshold":"5/10m, 20/1h","state":"test"}},)"
       R"("exemptions":[{"ip":"192.0.2.9","note":"office","source":"machine","agent":"db1","removable":true}]})"},
      // Neither declared nor enrolled: the default declaration.
      {"stranger",
       R"({"agent":"stranger","declared":false,"level":"standard","state":"on","lift":"owners","reporting":"agent",)"
       R"("offer":true,"enforce":true,"packs":[{"name":"openssh"}]})"},
  };
  for (const auto& c : cases) {
    auto w = Run("handleDeclaration", "GET", "/", "", Admin(), {{"host", c.host}});
    ASSERT_EQ(w.status(), 200) << w.body();
    // Both sides are parsed first, so key order and spacing in the reply do not matter, while the
    // order within lists such as packs does.
    EXPECT_EQ(json::parse(w.body()), json::parse(c.want)) << c.host << ": " << w.body();
  }
  // db1 sets fleet_batch to 0, which the view leaves out instead of showing as 0.
  EXPECT_EQ(View("db1").dump().find("fleet_batch"), std::string::npos);
  // An owner sees its own machine's only.
  auto w = Run("handleDeclaration", "GET", "/", "", Owner({"web1"}), {{"host", "db1"}});
  // db1 exists, yet the owner gets a 404 with the words for an unenrolled agent and not a 403, so
  // the reply does not tell that the machine is there.
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"no such agent enrolled\"}\n");
}

// At the top level an empty value takes a key out, as with name "", while null counts as not sent.
// Inside rules, null removes that rule's override. An override sent for ssh replaces the old one
// whole: with a threshold alone, level strict goes. Rules not named stay, so adding ssh-root
// leaves ssh strict.
TEST_F(DeclarationTest, EditsReachTheFileAndTheReloadedView) {
  struct Case {
    std::string body;
    std::string key;   // of the view after the reload
    std::string want;  // its value as JSON; "" : absent
    std::string file;  // a line the file then holds ("" : none checked)
  } cases[] = {
      {R"({"description":"Front web"})", "description", R"("Front web")", "description: Front web"},
      {R"({"name":""})", "name", "", ""},
      {R"({"group":"web/eu","level":"lenient","lift":"admin"})", "group", R"("web/eu")", "level: lenient"},
      {R"({"state":"test"})", "state", R"("test")", "state: test"},
      {R"({"sync_every":"90s","fleet_batch":"500"})", "sync_every", R"("1m30s")", "fleet_batch: 500"},
      {R"({"offer":false,"enforce":false})", "offer", "false", "  enforce: false"},
      {R"({"packs":[{"name":"openssh","state":"test"}]})", "packs", R"([{"name":"openssh","state":"test"}])", ""},
      // An empty list takes the key out: the controller's packs come back.
      {R"({"packs":[]})", "packs", R"([{"name":"openssh"}])", ""},
      {R"({"logs":[{"path":"/var/log/auth.log","log":"ssh"}]})", "logs",
       R"([{"path":"/var/log/auth.log","log":"ssh"}])", "logs:"},
      {R"({"rules":{"ssh":{"threshold":"5/10m, 20/1h"}}})", "rules", R"({"ssh":{"threshold":"5/10m, 20/1h"}})", ""},
      {R"({"rules":{"ssh":{"level":"instant"}}})", "rules", R"({"ssh":{"level":"instant"}})", ""},
      {R"({"rules":{"ssh-root":{"state":"off"}}})", "rules", R"({"ssh":{"level":"strict"},"ssh-root":{"state":"off"}})",
       ""},
      {R"({"rules":{"ssh":null}})", "rules", "", ""},
      {R"({"description":null,"rules":null})", "name", R"("Web one")", ""},
  };
  for (const auto& c : cases) {
    // Cases must not build on each other: without the reset, the name removed by the second case
    // would still be missing in the last, which expects Web one.
    Reset();
    auto w = Patch("web1", c.body, Admin());
    ASSERT_EQ(w.status(), 200) << c.body << ": " << w.body();
    json view = Parsed(w);
    // The patch reply must equal a view fetched afterwards, so the reload has to be done before
    // the reply is written.
    EXPECT_EQ(view, View("web1")) << c.body;
    if (c.want.empty()) {
      EXPECT_FALSE(view.contains(c.key)) << c.body << ": " << view;
    } else {
      EXPECT_EQ(view[c.key], json::parse(c.want)) << c.body << ": " << view;
    }
    std::string file = Read("agents/web1.yaml");
    if (!c.file.empty()) {
      // The added newline makes the match run to the end of the line, so fleet_batch: 500 would
      // not be found in fleet_batch: 5000.
      EXPECT_NE(file.find(c.file + "\n"), std::string::npos) << c.body << ":\n" << file;
    }
  }
  // A null removes nothing: the last case left the file as it was.
  EXPECT_EQ(Read("agents/web1.yaml").find("description"), std::string::npos);
  // One row for each of the 14 cases, the last included: a patch that changes nothing is still
  // audited. A case added to the table raises this number.
  EXPECT_EQ(Count("SELECT count(*) FROM audit WHERE action = 'declare' AND target = 'web1'"), 14);
}

TEST_F(DeclarationTest, AnAdminMayDeclareANewMachine) {
  auto w = Patch("fresh", R"({"group":"web"})", Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Parsed(w)["declared"], true);
  // The exact text: the agent line comes first, then just the key that was sent; defaults are not
  // written out.
  EXPECT_EQ(Read("agents/fresh.yaml"), "agent: fresh\ngroup: web\n");
  // Refused by the loader, a new file goes again.
  w = Patch("newer", R"({"level":"extreme"})", Admin());
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(Parsed(w)["error"].get<std::string>().rfind("refused by the loader and reverted:\n", 0), 0u) << w.body();
  EXPECT_FALSE(fs::exists(conf_ + "/agents/newer.yaml"));
  // The loaded configuration must be back too, not just the directory: the view is the default one
  // again.
  EXPECT_EQ(View("newer")["declared"], false);
}

// For rules the rights climb from read over switch to write: switch covers a change of state,
// while a threshold or a removal needs write. offer needs fleet write, which rules write does not
// replace. level and packs are refused even with both at write. For another's machine a forbidden
// field gives 404, so ownership is checked before the body.
TEST_F(DeclarationTest, AnOwnersRights) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> perms;
    std::string host, body;
    int status;
    std::string error;
  } cases[] = {
      {"states with switch", {{"rules", "switch"}}, "web1", R"({"rules":{"ssh":{"state":"test"}}})", 200, ""},
      {"an empty override with switch", {{"rules", "switch"}}, "web1", R"({"rules":{"ssh":{}}})", 200, ""},
      {"a threshold with switch", {{"rules", "switch"}}, "web1",
       R"({"rules":{"ssh":{"state":"test","threshold":"5/10m"}}})", 403,
       "your permissions do not cover that (rules: write needed)"},
      {"a removal with switch", {{"rules", "switch"}}, "web1", R"({"rules":{"ssh":null}})", 403,
       "your permissions do not cover that (rules: write needed)"},
      {"states with read", {{"rules", "read"}}, "web1", R"({"rules":{"ssh":{"state":"test"}}})", 403,
       "your permissions do not cover that (rules: switch needed)"},
      {"a removal with write", {{"rules", "write"}}, "web1", R"({"rules":{"ssh":null}})", 200, ""},
      {"offer without fleet write", {{"rules", "write"}}, "web1", R"({"offer":false,"rules":{"ssh":{"state":"on"}}})",
       403, "your permissions do not cover that (fleet: write needed)"},
      {"offer with fleet write", {{"fleet", "write"}}, "web1", R"({"offer":false})", 200, ""},
      {"a level", {{"rules", "write"}, {"fleet", "write"}}, "web1", R"({"level":"strict"})", 403,
       "only rule settings (rules) and fleet sharing (offer, enforce) are an owner's to change"},
      {"packs", {{"rules", "write"}, {"fleet", "write"}}, "web1", R"({"packs":[]})", 403,
       "only rule settings (rules) and fleet sharing (offer, enforce) are an owner's to change"},
      {"another's machine", {{"rules", "write"}, {"fleet", "write"}}, "db1", R"({"level":"strict"})", 404,
       "no such agent enrolled"},
  };
  for (const auto& c : cases) {
    Reset();
    const std::string before = Read("agents/web1.yaml"), db1 = Read("agents/db1.yaml");
    auto w = Patch(c.host, c.body, OwnerWith(c.perms));
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    if (c.status != 200) {
      EXPECT_EQ(Parsed(w)["error"], c.error) << c.name;
      // A refusal covers the whole body: in "offer without fleet write" the rules part alone would
      // be allowed, but it must not reach the file either.
      EXPECT_EQ(Read("agents/web1.yaml"), before) << c.name;
      EXPECT_EQ(Read("agents/db1.yaml"), db1) << c.name;
    } else if (c.body != R"({"rules":{"ssh":{}}})") {
      EXPECT_NE(Read("agents/web1.yaml"), before) << c.name;
    }
  }
}

TEST_F(DeclarationTest, TheAuditDetailIsTheBodyCutAt500Bytes) {
  const std::string note(600, 'x');
  auto w = Patch("web1", R"({"description":")" + note + R"("})", Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  std::string detail;
  ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE action = 'declare'", {}, detail));
  // The head is 16 bytes long, so 484 of the 600 x's fit in the 500. The closing quote and brace
  // are cut off, so a long detail is not valid JSON.
  const std::string head = R"({"description":")";
  EXPECT_EQ(detail, head + std::string(500 - head.size(), 'x'));

  // A short body shows that the detail is not the text as sent but a fresh encoding of the patch:
  // fields come in a fixed order, and those not sent are null.
  w = Patch("web1", R"({"offer":false,"rules":{"ssh":{"state":"test"}}})", Admin());
  ASSERT_EQ(w.status(), 200) << w.body();
  ASSERT_TRUE(store_->db().QueryRow("SELECT detail FROM audit WHERE action = 'declare' ORDER BY id DESC LIMIT 1", {},
                                    detail));
  EXPECT_EQ(detail,
            R"({"description":null,"name":null,"group":null,"level":null,"state":null,"lift":null,"reporting":null,)"
            R"("sync_every":null,"fleet_batch":null,"offer":false,"enforce":null,"packs":null,"logs":null,)"
            R"("rules":{"ssh":{"level":null,"threshold":null,"state":"test","ban":null}}})");
}

}  // namespace
}  // namespace mw::api
