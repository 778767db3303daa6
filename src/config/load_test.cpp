// Tests of the configuration loader over trees written into a scratch
// directory, under the shipped library written once for the whole suite.
#include "config/load.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "agent/config/load.h"
#include "shipped/shipped.h"

namespace mw::config {
namespace {

namespace fs = std::filesystem;
namespace ac = agent::config;

using Texts = std::vector<std::string>;

// Runs the loader over small configuration trees and compares what comes back, either the
// snapshot's fields or the list of problems, with exact values and texts. The suite writes the
// shipped library once and points the process-wide library directory at it. A fixture test then
// starts from an emptied directory of its own, fills it with Write, and loads it through MustLoad
// when it expects success, or through Load and Errors when it expects problems. The tests at the
// end of the file need no tree: they hand YAML text straight to stampOverrideLines and
// decodeStrict.
fs::path Scratch() {
  // The process id keeps two runs of the test binary at the same time out of each other's trees.
  static const fs::path root =
      fs::temp_directory_path() / ("moat-config-load-" + std::to_string(::getpid()));
  return root;
}

// Two lifetimes meet here: the library belongs to the suite and is shared by its tests, while dir_
// is made anew for each test. A test that changes the library directory has to put it back.
class LoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::remove_all(Scratch());
    shipped::WriteResult w = shipped::Write((Scratch() / "library").string());
    ASSERT_TRUE(w.status) << w.status.error().message();
    SetLibraryDir((Scratch() / "library").string());
  }
  static void TearDownTestSuite() { fs::remove_all(Scratch()); }

  void SetUp() override {
    // Test names are unique within the suite, so no two tests share a tree.
    dir_ = Scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // Parent folders are made on the way, so a test can name "agents/web1.yaml" directly. The stream
  // is a temporary that closes at the end of its statement, so the bytes are in the file before a
  // load reads it. Writing the same path again replaces the old text.
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }

  // The load's errors with the tree's directory cut from their paths.
  Texts Errors(const Result<std::shared_ptr<const Fleet>>& r) const {
    // A load that succeeds gives an empty list, so a test expecting problems fails on the
    // comparison instead of reading an error that is not there.
    if (r) return {};
    const auto* list = r.error().As<ac::Errors>();
    EXPECT_NE(list, nullptr) << r.error().message();
    // Without the typed list the bare message still goes back, so the caller's comparison shows
    // what the load said.
    if (list == nullptr) return {r.error().message()};
    Texts out;
    for (const auto& e : *list) out.push_back(Rel(e.String()));
    return out;
  }

  std::string Rel(std::string s) const {
    std::string prefix = dir_.string() + "/";
    // The prefix is cut wherever it occurs, because a message can hold a second path: "agent
    // "web2" is already declared in agents/a.yaml" names another file of the tree after its own
    // position.
    for (size_t at; (at = s.find(prefix)) != std::string::npos;) s.erase(at, prefix.size());
    return s;
  }

  // A failed load is recorded here but does not end the test; the caller gets null and must assert
  // on it before using the pointer.
  std::shared_ptr<const Fleet> MustLoad() {
    auto r = Load(dir_.string());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }

  fs::path dir_;
};

TEST_F(LoadTest, EmptyDirectoryLoadsTheShippedLibraryWithEveryDefault) {
  auto f = MustLoad();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Root, dir_.string());
  EXPECT_EQ(f->Controller.File, Path("controller.yaml"));
  EXPECT_EQ(f->Controller.Line, 0);
  EXPECT_EQ(f->Controller.Listen.Agents, ":17453");
  EXPECT_EQ(f->Controller.AgentState, "test");
  ASSERT_NE(f->Defaults, nullptr);
  // The tree is empty, so both counts are those of the shipped library and move when a rule or
  // pack is added to it or taken away.
  EXPECT_EQ(f->Defaults->Rules.size(), 23u);
  EXPECT_EQ(f->Defaults->Packs.size(), 6u);
  EXPECT_TRUE(f->Agents.empty());
  EXPECT_TRUE(f->Lists.empty());
  EXPECT_FALSE(f->FeedFile);
  // Prints each unexpected note in full, which a check on the size alone would not do.
  for (const auto& n : f->Notes) ADD_FAILURE() << n.String();
}

TEST_F(LoadTest, EmptyOrCommentOnlyControllerFileLoadsLikeAMissingOne) {
  for (const char* text : {"", "# nothing here yet\n\n# really\n"}) {
    Write("controller.yaml", text);
    auto f = MustLoad();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Controller.File, Path("controller.yaml"));
    EXPECT_EQ(f->Controller.Line, 0);
    EXPECT_EQ(f->Controller.Level, "standard");
  }
}

TEST_F(LoadTest, AValidFleet) {
  Write("controller.yaml",
        "# settings\nlevel: strict\npacks: [openssh, {web-essentials: {state: test}}]\n");
  // web1 gives neither level nor packs and must take both from the controller; db1 overrides them,
  // and mail1 gives an explicit empty list, which must not count as a missing key.
  Write("agents/web1.yaml", "agent: web1\ngroup: front\nfleet:\n  orders: false\n");
  Write("agents/db1.yml",
        "agent: db1\n"
        "state: test\n"
        "level: lenient\n"
        "packs: [{mariadb: {state: test}}]\n"
        "rules:\n"
        "  ssh-root:\n"
        "  database:\n"
        "    state: test\n"
        "    threshold: 5/10m\n");
  Write("agents/mail1.yaml", "agent: mail1\npacks: []\n");
  // This list has no name of its own and so goes by its file name, extension included; the next
  // one names itself.
  Write("lists/blocked.yml", "prefixes: [192.0.2.0/24]\nblock: fleet\n");
  Write("lists/friends.yaml",
        "list: friends\nprefixes: [198.51.100.7]\nallow: [web1]\nwho: ignored\n");

  auto f = MustLoad();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Controller.Line, 2);
  ASSERT_EQ(f->Agents.size(), 3u);
  // Declarations come in the order of their sorted paths, not in the order written above: db1.yml,
  // mail1.yaml, web1.yaml.
  const Agent& db1 = *f->Agents[0];
  const Agent& mail1 = *f->Agents[1];
  const Agent& web1 = *f->Agents[2];
  EXPECT_EQ(db1.Name, "db1");
  EXPECT_EQ(db1.Line, 1);
  // "test" is folded into "detect-only" in declarations, packs and rule overrides, whether written
  // there or inherited. The controller's own AgentState keeps the word "test", as checked further
  // down.
  EXPECT_EQ(db1.State, "detect-only");
  EXPECT_EQ(db1.Level, "lenient");
  ASSERT_EQ(db1.Packs.Items.size(), 1u);
  EXPECT_EQ(db1.Packs.Items[0].State, "detect-only");
  ASSERT_EQ(db1.Rules.size(), 2u);
  EXPECT_EQ(db1.Rules.at("ssh-root").Line, 0);  // named with no value
  EXPECT_EQ(db1.Rules.at("database").Line, 7);
  EXPECT_EQ(db1.Rules.at("database").State, "detect-only");

  EXPECT_TRUE(mail1.Packs.Items.empty());  // an explicit empty list

  EXPECT_EQ(web1.Level, "strict");
  EXPECT_EQ(web1.State, "detect-only");  // inherited "test", folded
  EXPECT_EQ(web1.Packs.Names(), (Texts{"openssh", "web-essentials"}));
  EXPECT_EQ(web1.Packs.Items[1].State, "detect-only");
  // The retired key has no effect but is still remembered in the snapshot, next to the note it
  // causes.
  EXPECT_TRUE(web1.Fleet.WasCutFromOrders());
  EXPECT_EQ(f->Controller.AgentState, "test");

  ASSERT_EQ(f->Lists.size(), 2u);
  EXPECT_EQ(f->Lists[0]->Name, "blocked.yml");
  EXPECT_TRUE(f->Lists[0]->Block.Fleet);
  EXPECT_EQ(f->Lists[1]->Name, "friends");
  EXPECT_EQ(f->Lists[1]->Allow.Agents, Texts{"web1"});
  EXPECT_TRUE(f->Lists[1]->AllowLegacy.IsZero());

  ASSERT_EQ(f->Notes.size(), 1u);
  EXPECT_EQ(Rel(f->Notes[0].String()),
            "agents/web1.yaml:1: fleet: orders is retired and does nothing — a ban by hand on the "
            "whole fleet reaches "
            "every machine (an order can except some), and recidivism follows offer and enforce; "
            "remove the key");
  EXPECT_EQ(f->Notes[0].Level, "notice");
}

TEST_F(LoadTest, ErrorsOfEveryFileComeOutSortedByFileThenLine) {
  // The bad level and reporting are inherited, so they are reported again for the declarations
  // that set no valid value of their own. In web2.yaml the misspelt "levle" leaves the level
  // unset, so "max" comes down to it too.
  Write("controller.yaml", "level: max\nlsiten: {}\nreporting: mail\n");
  Write("agents/web2.yaml",
        "agent: web2\n"
        "levle: strict\n"
        "rules:\n"
        "  nope:\n"
        "    level: max\n"
        "  ssh:\n"
        "    level: max\n"
        "    state: maybe\n"
        "stat: on\n");
  // a.yaml is read before web2.yaml, so it holds the name web2 first: it is told off for its file
  // name, and web2.yaml for the duplicate.
  Write("agents/a.yaml", "agent: web2\n");
  // This file does not parse, yet its declaration is still checked, with an empty name; hence the
  // texts starting "agent : ".
  Write("agents/bad.yaml", "agent: [\n");
  Write("lists/x.yaml", "list: x\nblock: {fleet: true}\n");
  Write("lists/y.yaml", "list: Y\nasn: 64500\ncountry: FR\n");
  Write("rules/broken.yaml", "rule: broken\nunknown_key: 1\n");

  auto r = Load(dir_.string());
  ASSERT_FALSE(r);
  Texts got = Errors(r);
  EXPECT_EQ(
      got,
      (Texts{
          "agents/a.yaml:1: agent \"web2\" is declared in a.yaml — the file is named after the "
          "agent "
          "(web2.yaml)",
          "agents/a.yaml:1: agent web2: level \"max\" is not one of: instant, lenient, standard, "
          "strict",
          "agents/a.yaml:1: agent web2: reporting \"mail\" is not one of: agent, controller, off",
          "agents/bad.yaml: line 2, column 1: flow sequence without a closing bracket",
          "agents/bad.yaml: an agent declaration starts with `agent: <hostname>`",
          "agents/bad.yaml: agent : level \"max\" is not one of: instant, lenient, standard, "
          "strict",
          "agents/bad.yaml: agent : reporting \"mail\" is not one of: agent, controller, off",
          "agents/web2.yaml: line 2: unknown key \"levle\"",
          "agents/web2.yaml: line 9: unknown key \"stat\"",
          "agents/web2.yaml:1: agent \"web2\" is already declared in agents/a.yaml",
          "agents/web2.yaml:1: agent web2: level \"max\" is not one of: instant, lenient, "
          "standard, strict",
          "agents/web2.yaml:1: agent web2: reporting \"mail\" is not one of: agent, controller, "
          "off",
          // The library did not load: no rule is unknown, every override is judged.
          "agents/web2.yaml:4: agent web2: rule nope: level \"max\" is not one of: instant, "
          "lenient, "
          "standard, strict",
          "agents/web2.yaml:6: agent web2: rule ssh: level \"max\" is not one of: instant, "
          "lenient, "
          "standard, strict",
          "agents/web2.yaml:6: agent web2: rule ssh: state \"maybe\" is not one of: detect-only, "
          "off, on, "
          "test",
          "controller.yaml: line 2: unknown key \"lsiten\"",
          "controller.yaml:1: level \"max\" is not one of: instant, lenient, standard, strict",
          "controller.yaml:1: reporting \"mail\" is not one of: agent, controller, off",
          "lists/x.yaml: a scope is `fleet` or a list of machines",
          "lists/y.yaml: list \"Y\": a name is lower-case letters, digits, dots, dashes and "
          "underscores",
          "lists/y.yaml: list Y: exactly one of asn, country, prefixes or url",
          "rules/broken.yaml: line 2: unknown key \"unknown_key\"",
          "rules/broken.yaml:1: rule \"broken\" has no match — name the parsers it scores",
          "rules/broken.yaml:1: rule \"broken\" has no threshold (write e.g. threshold: 5/10m — "
          "five hits "
          "in ten minutes)",
      }))
      << r.error().message();
  // The error's own text is the same list, one per line.
  EXPECT_EQ(Rel(r.error().message()).substr(0, got[0].size()), got[0]);
}

TEST_F(LoadTest, TwoDocumentsAreRefusedAtTheSecondOne) {
  Write("controller.yaml", "level: strict\n\n---\nlevel: lenient\n");
  EXPECT_EQ(Errors(Load(dir_.string())), Texts{"controller.yaml: line 3: one document per file"});
}

// A directory stands where the file should be. The name exists but cannot be read, which must be
// an error and not pass for a missing file with its defaults.
TEST_F(LoadTest, AnUnreadableControllerFileIsOneError) {
  fs::create_directories(dir_ / "controller.yaml");
  EXPECT_EQ(Errors(Load(dir_.string())),
            Texts{"controller.yaml: read controller.yaml: is a directory"});
}

TEST_F(LoadTest, BothExtensionsOfOneMachine) {
  Write("agents/web1.yaml", "agent: web1\n");
  Write("agents/web1.yml", "agent: web1\n");
  EXPECT_EQ(Errors(Load(dir_.string())),
            Texts{"agents/web1.yml:1: agent \"web1\" is already declared in agents/web1.yaml"});
}

TEST_F(LoadTest, ANullRuleOverrideIsReportedAtTheDeclarationsLine) {
  Write("agents/web1.yaml", "# web\n\nagent: web1\nrules:\n  gone:\n  other: {}\n");
  EXPECT_EQ(Errors(Load(dir_.string())),
            (Texts{
                "agents/web1.yaml:3: agent web1: rule \"gone\" is not a rule of this tree",
                "agents/web1.yaml:6: agent web1: rule \"other\" is not a rule of this tree",
            }));
}

// The trial assembly proves each machine's bundle, and only runs for a tree
// with no other error.
TEST_F(LoadTest, TrialAssemblyOnlyWhenNothingElseIsWrong) {
  // A relative log path passes the checks on declarations and is found only when the bundle is
  // assembled, so this message shows whether the trial ran.
  Write("agents/web1.yaml", "agent: web1\nlogs:\n  - {path: var/log/auth.log, log: ssh}\n");
  Write("agents/web2.yaml", "agent: web2\n");
  Texts assembly = Errors(Load(dir_.string()));
  ASSERT_EQ(assembly.size(), 1u) << testing::PrintToString(assembly);
  EXPECT_EQ(assembly[0], "web1:agent.yaml:1: log input path \"var/log/auth.log\" must be absolute");

  // One error elsewhere is enough to skip the trial: the log path's message must now be gone from
  // the list.
  Write("controller.yaml", "level: max\n");
  EXPECT_EQ(
      Errors(Load(dir_.string())),
      (Texts{
          "agents/web1.yaml:1: agent web1: level \"max\" is not one of: instant, lenient, "
          "standard, strict",
          "agents/web2.yaml:1: agent web2: level \"max\" is not one of: instant, lenient, "
          "standard, strict",
          "controller.yaml:1: level \"max\" is not one of: instant, lenient, standard, strict",
      }));
}

TEST_F(LoadTest, AMissingLibraryIsNoError) {
  std::string old = LibraryDir();
  SetLibraryDir((Scratch() / "no-such-library").string());
  Write("agents/web1.yaml", "agent: web1\npacks: [openssh]\n");
  auto r = Load(dir_.string());
  // Put back before the expectation, since the library directory is shared by the whole process
  // and later tests rely on it.
  SetLibraryDir(old);
  EXPECT_EQ(Errors(r), Texts{"agents/web1.yaml:1: agent web1: packs names \"openssh\", which is "
                             "not a pack of this tree "
                             "(packs/<name>.yaml)"});
}

TEST_F(LoadTest, TheLibrarysReportingKeyNoticeIsLeftOut) {
  Write("secrets.yaml", "abuseipdb:\n  key: k\n");
  ASSERT_EQ(::chmod(Path("secrets.yaml").c_str(), 0600), 0);
  auto lib = ac::load(dir_.string());
  ASSERT_TRUE(lib) << lib.error().message();
  // The notice is first shown to exist in the rule language's own load; otherwise its absence from
  // the Fleet below would prove nothing.
  bool noticed = false;
  for (const auto& n : lib->Notes)
    noticed |= n.Msg.find("a provider key is here but reporting is off") == 0;
  ASSERT_TRUE(noticed);  // the rule language's own load says it
  auto f = MustLoad();
  ASSERT_NE(f, nullptr);
  for (const auto& n : f->Notes) ADD_FAILURE() << n.String();
}

TEST_F(LoadTest, TheFeedHookIsInstalledOnTheLoadedSnapshot) {
  // The hook ignores its argument and answers "x", so calling it shows that this very function was
  // installed.
  auto r = Load(dir_.string(), [](std::string_view) { return std::optional<std::string>("x"); });
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->FeedFile);
  EXPECT_EQ((*r)->FeedFile("any"), "x");
}

// Loads at once, each assembling its machines on several threads.
TEST_F(LoadTest, ConcurrentLoadsAgree) {
  for (int i = 0; i < 6; ++i)
    Write("agents/web" + std::to_string(i) + ".yaml",
          "agent: web" + std::to_string(i) + "\npacks: [openssh]\n");
  // The one fault shows up only in the trial assembly, so each of the concurrent loads has to go
  // all the way through that step to report it.
  Write("agents/bad.yaml", "agent: bad\nlogs: [{path: x.log, log: ssh}]\n");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock; the results are
  // read only after the joins.
  std::vector<Texts> got(4);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = Errors(Load(dir_.string())); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g, Texts{"bad:agent.yaml:1: log input path \"x.log\" must be absolute"});
  }
}

TEST(StampOverrideLinesTest, OnlyTheTopLevelRulesMapping) {
  Agent a;
  a.Rules["ssh"] = RuleOverride{};
  a.Rules["web"] = RuleOverride{};
  stampOverrideLines(
      "agent: x\nother:\n  rules:\n    ssh: {}\nrules:\n  web: {state: on}\n  ssh:\n", a);
  EXPECT_EQ(a.Rules["web"].Line, 6);
  EXPECT_EQ(a.Rules["ssh"].Line, 0);
  stampOverrideLines("[a, b", a);  // quietly nothing
  stampOverrideLines("- rules\n", a);
}

// The same Controller is decoded into three times, each over the values left by the last. In the
// third case the first document has already been applied when the second one is refused, so Level
// is "a" despite the error.
TEST(DecodeStrictTest, LinesAndDocuments) {
  Controller c;
  Decoded d = decodeStrict("\n# c\nlevel: strict\n", c);
  EXPECT_EQ(d.line, 3);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(c.Level, "strict");
  d = decodeStrict("{\n  level: lenient}\n", c);  // a mapping counts from its first key
  EXPECT_EQ(d.line, 2);
  EXPECT_FALSE(d.err);
  d = decodeStrict("level: a\n---\nlevel: b\n", c);
  ASSERT_TRUE(d.err);
  EXPECT_EQ(d.err->message(), "line 2: one document per file");
  EXPECT_EQ(c.Level, "a");
}

}  // namespace
}  // namespace mw::config
