// The tree loader over small fixture trees (testdata/load): the library's
// entities replaced by the tree's, subfolders, inline parsers, the enrolled
// directory and the state override, every problem of a bad tree collected
// and sorted, and two loads at once.
#include "agent/config/load.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/config/config_testing.h"

namespace mw::agent::config {
namespace {

namespace fs = std::filesystem;

// The trailing slash matters: Rel cuts this whole prefix, which leaves paths such as
// "override/tree/trust.yaml".
const std::string kData = std::string(MOAT_TESTDATA) + "/load/";

// Texts with the fixture directory left out of their paths.
std::string Rel(std::string s) {
  // Repeats until no prefix is left, since one text can name several paths.
  for (size_t at; (at = s.find(kData)) != std::string::npos;) s.erase(at, kData.size());
  return s;
}

std::vector<std::string> NoteTexts(const Config& c) {
  std::vector<std::string> out;
  for (const auto& n : c.Notes) out.push_back(n.Level + " " + Rel(n.String()));
  return out;
}

std::vector<std::string> ErrorTexts(const mw::Error& e) {
  std::vector<std::string> out;
  const Errors* errs = e.As<Errors>();
  // An error of another kind becomes a one-line list, so the comparison fails with its message
  // shown instead of dereferencing null.
  if (errs == nullptr) return {"not a list: " + e.message()};
  for (const auto& x : *errs) out.push_back(Rel(x.String()));
  return out;
}

// Sets the library directory for one test and puts the default back.
class Library {
 public:
  // The old directory is saved in the initialiser, before the body changes it. The destructor also
  // runs when an ASSERT leaves the test early, so the next test starts from the previous value.
  explicit Library(std::string dir) : old_(LibraryDir()) { SetLibraryDir(std::move(dir)); }
  ~Library() { SetLibraryDir(old_); }

 private:
  std::string old_;
};

template <class T>
std::vector<std::string> Names(const std::vector<std::shared_ptr<T>>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e->Name);
  return out;
}

TEST(Load, TreeReplacesLibraryEntitiesOfTheSameName) {
  Library lib(kData + "override/lib");
  auto c = load(kData + "override/tree");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(NoteTexts(*c),
            std::vector<std::string>{"notice override/tree/rules/ssh.yaml: rule ssh: yours replaces the one this "
                                     "package ships"});
  // The library's rules that the tree does not replace stay, in root order,
  // top files in path order (.yml beside .yaml), then subfolders; rules/SSH/
  // and rules/a/b/ are not read.
  EXPECT_EQ(Names(c->Rules), (std::vector<std::string>{"ssh-slow", "extra", "ssh", "web"}));
  // Index 2 is "ssh" by the order just checked. The library's own "ssh" came before "extra" and
  // was dropped.
  const Rule& ssh = *c->Rules[2];
  EXPECT_EQ(Rel(ssh.File), "override/tree/rules/ssh.yaml");
  EXPECT_EQ(ssh.Line, 2);  // the top-level node, below the comment
  EXPECT_EQ(ssh.Thresholds.Any[0].String(), "3/10m");
  EXPECT_EQ(ssh.Dir, "");
  EXPECT_EQ(c->Rules[3]->Dir, "web");
  EXPECT_EQ(c->Rules[3]->Category, "web");
  EXPECT_EQ(Names(c->Policies), std::vector<std::string>{"std"});
  // Only the last root's trust.yaml counts.
  ASSERT_EQ(c->Trust.size(), 1u);
  EXPECT_EQ(Rel(c->Trust[0]->File), "override/tree/trust.yaml");
  EXPECT_EQ(c->Trust[0]->Line, 1);
  EXPECT_EQ(c->Agent.Mode, "local");
}

TEST(Load, InlineParsersAreNamedAfterTheirRule) {
  Library lib(kData + "override/lib");
  auto c = load(kData + "override/tree");
  ASSERT_TRUE(c) << c.error().message();
  // "sshd" comes from a parser file. Inline parsers are appended after those, in the order of the
  // rules and their match entries.
  EXPECT_EQ(Names(c->Parsers), (std::vector<std::string>{"sshd", "web#1", "web#2"}));
  const Rule& web = *c->Rules[3];
  EXPECT_EQ(web.Match[0].Parser, "web#1");
  EXPECT_EQ(web.Match[1].Parser, "web#2");
  const Parser& p1 = *c->Parsers[1];
  const Parser& p2 = *c->Parsers[2];
  EXPECT_TRUE(p1.Inline);
  // An inline parser has no file of its own, so it points at its rule, which is where its problems
  // have to be reported.
  EXPECT_EQ(p1.File, web.File);
  EXPECT_EQ(p1.Line, web.Line);
  EXPECT_EQ(p1.Dir, "web");
  EXPECT_EQ(p1.Category, "http");
  EXPECT_EQ(p1.Prefilter, "wp-login");
  EXPECT_EQ(p1.Pattern, R"(^(?P<ip>\S+) .*wp-login)");
  EXPECT_EQ(p2.PrefilterAny, std::vector<std::string>{"xmlrpc"});
  EXPECT_FALSE(c->Parsers[0]->Inline);
}

TEST(Load, MissingLibraryLoadsTheTreeAlone) {
  // An empty setting and a directory that does not exist must behave the same: the tree is the
  // only root.
  for (const std::string& dir : std::vector<std::string>{"", kData + "no-such-library"}) {
    Library lib(dir);
    auto c = load(kData + "override/tree");
    // The tree names a parser and a policy only the library has.
    ASSERT_FALSE(c) << dir;
    for (const auto& t : ErrorTexts(c.error())) {
      EXPECT_EQ(t.find("replaces"), std::string::npos) << t;
    }
  }
  // The library's directory also loads as a tree of its own. With a single root no replacement
  // takes place, hence no notes.
  Library lib("");
  auto c = load(kData + "override/lib");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->Notes.empty());
  EXPECT_EQ(Names(c->Rules), (std::vector<std::string>{"ssh-slow", "ssh"}));
}

TEST(Load, EveryProblemOfEveryFileSorted) {
  // Without a library the errors can come only from the fixture tree, so want.txt can list them in
  // full.
  Library lib("");
  fs::path tree = kData + "bad";
  auto c = load(tree.string());
  ASSERT_FALSE(c);
  EXPECT_EQ(ErrorTexts(c.error()), Lines(ReadFile(tree / "want.txt")));
  // The error's own text is the list, one problem per line.
  EXPECT_EQ(c.error().message(), c.error().As<Errors>()->String());
}

TEST(Load, EnrolledDirectoryGivesTheRulesLogsAndState) {
  Library lib(kData + "override/lib");
  // No state is passed, so this is the case of a machine that has not heard from its controller.
  auto c = load(kData + "enrolled/local", kData + "enrolled/machine");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(NoteTexts(*c),
            (std::vector<std::string>{
                "notice enrolled/local: 3 rule file(s) here are NOT read: enrolled, this machine runs only what its "
                "controller assembles for it. To keep them, add them to the controller's library.",
                "notice enrolled/machine/logs.yaml: log inputs come from the controller (2), not agent.yaml",
                "warning enrolled/local/agent.yaml:1: state: detect-only in agent.yaml does not apply — enrolled, the "
                "controller decides this machine's state; moat status says what applies",
                "notice enrolled/local/agent.yaml:1: enrolled and nothing heard from the controller yet — every rule "
                "records until it speaks",
                "notice enrolled/local/agent.yaml:1: level strict applies to the local files only — enrolled, the "
                "controller's declaration sets this machine's level",
            }));
  EXPECT_EQ(Names(c->Rules), (std::vector<std::string>{"quiet", "ssh"}));
  // The rules are turned down one by one while the machine's own state reads "on", as the next
  // check shows.
  for (const auto& r : c->Rules) EXPECT_EQ(r->State, "detect-only") << r->Name;
  EXPECT_EQ(c->Agent.State, "on");
  // agent.yaml says "strict", as the last note tells. The level is reset so that the local file
  // does not scale the enrolled rules.
  EXPECT_EQ(c->Agent.Level, "standard");
  ASSERT_EQ(c->Agent.LogInputs.size(), 2u);
  EXPECT_EQ(c->Agent.LogInputs[1].Unit, "postfix.service");
  EXPECT_EQ(c->Fleet.IPv6WidenTo, 64);
  // The enrolled directory's exemptions, then the tree's.
  ASSERT_EQ(c->Exemptions.size(), 2u);
  EXPECT_EQ(c->Exemptions[0]->Range, "203.0.113.0/24");
  EXPECT_EQ(c->Exemptions[1]->IP, "192.0.2.20");
  EXPECT_EQ(Rel(c->Exemptions[1]->File), "enrolled/local/exemptions.yaml");
}

TEST(Load, StateOverride) {
  Library lib("");
  struct Case {
    std::string tree, enrolled, state, agent_state;
    std::vector<std::string> rule_states;
  } cases[] = {
      {"override/lib", "", "", "on", {"on", "on"}},
      {"override/lib", "", "test", "detect-only", {"detect-only", "detect-only"}},
      {"override/lib", "", "detect-only", "detect-only", {"detect-only", "detect-only"}},
      // Given a state, an enrolled machine keeps its rules as written.
      {"enrolled/local", "enrolled/machine", "on", "on", {"detect-only", "on"}},
  };
  for (const auto& cs : cases) {
    // An empty enrolled must stay empty. With the prefix added it would name a real directory, and
    // load would treat the machine as enrolled.
    auto c = load(kData + cs.tree, cs.enrolled.empty() ? "" : kData + cs.enrolled, cs.state);
    ASSERT_TRUE(c) << cs.state << ": " << c.error().message();
    EXPECT_EQ(c->Agent.State, cs.agent_state) << cs.state;
    std::vector<std::string> states;
    for (const auto& r : c->Rules) states.push_back(r->State);
    EXPECT_EQ(states, cs.rule_states) << cs.state;
  }
}

TEST(Load, RewritesTheReadersMessages) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"yaml: line 2: mapping values are not allowed in this context",
       "line 2: mapping values are not allowed in this context"},
      {"line 3: field nmae not found in type config.Rule", R"(line 3: unknown key "nmae")"},
      {"line 1: cannot unmarshal !!str `x` into int", "line 1: cannot unmarshal !!str `x` into int"},
      {"a yaml: prefix inside stays", "a yaml: prefix inside stays"},
  };
  for (const auto& cs : cases) EXPECT_EQ(rewriteYAMLMsg(cs.in), cs.want) << cs.in;
}

TEST(Load, ConcurrentLoadsShareNothing) {
  Library lib(kData + "override/lib");
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed and no reference moves.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] {
      // Even threads load the good tree and odd ones the bad, so successes and failures run side
      // by side on the same cache.
      std::string tree = kData + (i % 2 == 0 ? "override/tree" : "bad");
      for (int n = 0; n < 5; ++n) {
        auto c = load(tree);
        std::string text = c ? std::to_string(c->Rules.size()) + " rules, " + std::to_string(c->Notes.size()) + " notes"
                             : c.error().message();
        // Once a result differs, the mark stays: later rounds compare a plain text with the marked
        // one and mark it again.
        if (n > 0 && text != results[i]) text = "changed: " + text;
        results[i] = text;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The same tree gives four rules and one note in the first test, so this also shows that thread
  // 0 saw no change. The equalities below carry the check over to the other threads.
  EXPECT_EQ(results[0], "4 rules, 1 notes");
  EXPECT_EQ(results[2], results[0]);
  EXPECT_EQ(results[1], results[3]);
  EXPECT_EQ(results[1].find("changed"), std::string::npos);
}


// Loads share what they decoded from identical bytes, but each entity keeps
// its own file, folder and the defaults its own load gave it.
TEST(Load, IdenticalFilesInOtherPlaces) {
  Library lib("");
  // The process id keeps test processes that run at the same time out of each other's directories.
  fs::path root = fs::temp_directory_path() / ("moat-load-same-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // The rule names no category and no state, so both must come from the defaults of the load that
  // reads it.
  const std::string rule =
      "rule: probe\nparsers:\n  - regex: '^(?P<ip>\\S+) probe'\n    prefilter: probe\nlog: http\nthreshold: 5/10m\n";
  // The same bytes go to two subfolders, so only the path can tell the two entities apart.
  for (const char* where : {"a/rules/web/probe.yaml", "b/rules/mail/probe.yaml"}) {
    fs::create_directories((root / where).parent_path());
    std::ofstream(root / where) << rule;
  }
  fs::create_directories(root / "b");
  std::ofstream(root / "b/agent.yaml") << "level: strict\n";
  // In the first round the load of b can already use what a stored. The second round shows that
  // what the earlier loads changed in their records did not reach the cache.
  for (int round = 0; round < 2; ++round) {
    auto a = load((root / "a").string());
    auto b = load((root / "b").string());
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    const Rule& ra = *a->Rules.at(0);
    const Rule& rb = *b->Rules.at(0);
    EXPECT_EQ(ra.File, (root / "a/rules/web/probe.yaml").string());
    EXPECT_EQ(rb.File, (root / "b/rules/mail/probe.yaml").string());
    EXPECT_EQ(ra.Category, "web");
    EXPECT_EQ(rb.Category, "mail");
    EXPECT_EQ(ra.Effective.at(0).Points, 5);
    // Under "strict" 5 points become (5 + 1) / 2 = 3, while a, without an agent.yaml, keeps 5.
    EXPECT_EQ(rb.Effective.at(0).Points, 3);
    EXPECT_EQ(ra.Match.at(0).Parser, "probe#1");
    // Had a parser name from an earlier load leaked into the cached rule, inlineParsers would skip
    // the entry and this list would be empty.
    EXPECT_EQ(a->Parsers.size(), 1u);
  }
  fs::remove_all(root);
}
}  // namespace
}  // namespace mw::agent::config
