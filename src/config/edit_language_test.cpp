// Changes of the rule library over a fixture tree laid over the shipped
// library: a table per operation, the Change and the disk checked, and the
// loader's verdict on the tree each write leaves.
#include "config/edit_language.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent/config/config.h"
#include "base/format.h"
#include "config/edit.h"
#include "config/load.h"
#include "files/files.h"
#include "shipped/shipped.h"
#include "text/match.h"
#include "text/text.h"
#include "yaml/emit.h"
#include "yaml/parse.h"
#include "yaml/testutil.h"

namespace mw::config {
namespace {

namespace fs = std::filesystem;
namespace ac = agent::config;

// Drives the create, edit and delete operations for rules, parsers, policies, reports and packs,
// which hand back either an error or a Change holding a path, the text before, the text after and
// a way to revert. Each fixture test starts from a tree SetUp has just written and loaded into
// fleet_, and passes that snapshot to the operations. Their last argument decides whether the disk
// is touched: false gives a preview, true writes. Texts and errors are mostly compared whole, so a
// reworded message or a moved key fails here. After a write, Refusal loads the tree again from
// disk, because fleet_ still describes it as it was before.
const std::string kLicence = std::string(shipped::kLicenceLine) + "\n";

// The process id keeps two runs on one machine out of each other's files. The path is worked out
// once and only named here; creating and clearing it is left to the suite set-up and Write.
fs::path Scratch() {
  static const fs::path root =
      fs::temp_directory_path() / ("moat-edit-language-" + std::to_string(::getpid()));
  return root;
}

// Lies beside the per-test directories, so a test clearing its own directory leaves the library
// alone. A test must therefore not be called "library".
std::string Library() { return (Scratch() / "library").string(); }

// Holds one shipped library for the whole suite and one small tree for each test. The tests write
// to their own tree only, which is what lets them share the library.
class LanguageTest : public ::testing::Test {
 protected:
  // Writes the library once, then makes it the process-wide library directory. The order matters:
  // if the write fails, the assertion returns before the directory is set.
  static void SetUpTestSuite() {
    // A process id can come round again, so files left by an earlier run that ended early are
    // cleared first.
    fs::remove_all(Scratch());
    shipped::WriteResult w = shipped::Write(Library());
    ASSERT_TRUE(w.status) << w.status.error().message();
    SetLibraryDir(Library());
  }
  static void TearDownTestSuite() { fs::remove_all(Scratch()); }

  // Lays out a tree whose entities lean on one another: web1 uses local-pack, which holds
  // local-scan, which names local-probe, local-ban and local-report. Taking one of the named files
  // away leaves a dangling name, and the delete tests count on the loader complaining about it.
  // Changing these texts means changing the expected texts in the tests as well.
  void SetUp() override {
    // The running test's name becomes its directory, so no test sees what another one wrote.
    dir_ = Scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    Write("controller.yaml", "packs: [openssh]\n");
    Write("agents/web1.yaml", "agent: web1\npacks: [openssh, local-pack]\n");
    Write("agents/db1.yaml", "agent: db1\npacks: [mariadb]\n");
    // The comments, the blank line and the remark after the threshold are there to show what an
    // edit keeps and what it drops. The regex written in the rule also gives the fleet a parser
    // named "local-scan#1", which the parser operations must turn away.
    Write("rules/local/local-scan.yaml",
          "# Our own rule.\nrule: local-scan\ndescription: Probes of the local "
          "endpoint\ncategory: web\nlog: http\n\n"
          "# what it reads\nparsers:\n  - local-probe\n  - regex: "
          "'^(?P<ip>\\S+) \"POST /local-probe'\n"
          "    prefilter: POST /local-probe\nthreshold: 2/1h # twice\nban: "
          "local-ban\nreport: local-report\n");
    // The same text as the shipped rule, but lying in the tree. EditRule can thus be shown to
    // accept ssh-root while it refuses ssh, which exists in the library only.
    Write("rules/ssh-root.yaml", *shipped::Library().Read("rules/ssh-root.yaml"));
    Write("parsers/local-probe.yaml",
          "parser: local-probe\nlog: http\nprefilter: /local-probe\nregex: "
          "'^(?P<ip>\\S+) \"GET /local-probe'\n");
    // A parser of our own in place of a shipped one of the same name.
    Write("parsers/ssh-auth-fail.yaml", *shipped::Library().Read("parsers/ssh-auth-fail.yaml"));
    // The comment above durations shows that a new value for the key leaves the remark over it in
    // place.
    Write("policies/local-ban.yaml",
          "policy: local-ban\n# how long\ndurations: [1h, 1d]\nports: service\n");
    Write("reports/local-report.yaml",
          "report: local-report\ncategories: "
          "[web-app-attack]\nsays: 'Probes.'\n");
    Write("packs/local-pack.yaml", "pack: local-pack\ndescription: ours\nrules:\n  - local-scan\n");
    // Loading here also proves that the fixture is valid, so a later refusal comes from what the
    // test changed.
    fleet_ = MustLoad();
    ASSERT_NE(fleet_, nullptr);
  }

  // Replaces a file that is already there and makes the folders it needs. Binary mode keeps the
  // bytes as given, since the tests compare whole texts. The loaded fleet_ does not follow such a
  // write; call MustLoad for a new one.
  void Write(const std::string& rel, std::string_view text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }
  std::string Read(const std::string& rel) const {
    return files::ReadFile(Path(rel)).value_or("<none>");
  }
  bool Exists(const std::string& rel) const { return fs::exists(Path(rel)); }

  // Records a failure and returns null when the tree is refused. It uses EXPECT because gtest's
  // ASSERT macros return without a value and cannot stand in a function that returns one, so the
  // stopping is left to the caller.
  std::shared_ptr<const Fleet> MustLoad() {
    auto r = Load(dir_.string());
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }
  // The loader's errors, the tree's directory cut from them; empty when it
  // accepts the tree.
  std::string Refusal() const {
    auto r = Load(dir_.string());
    if (r) return "";
    std::string s = r.error().message();
    std::string prefix = dir_.string() + "/";
    // Cuts every occurrence, as one message may name several files: "<dir>/rules/a.yaml" becomes
    // "rules/a.yaml". The search starts over each time and ends because each pass shortens the
    // text by the prefix, which is at least the slash.
    for (size_t at; (at = s.find(prefix)) != std::string::npos;) s.erase(at, prefix.size());
    return s;
  }
  // Success comes out as the empty string, so a table can hold "accepted" and an error text in the
  // same column.
  static std::string Err(const Result<Change>& r) { return r ? "" : r.error().message(); }

  // Root of this test's tree, without a slash at the end; Refusal adds one when it cuts paths.
  fs::path dir_;
  // The tree as SetUp loaded it. It stays the same while files change, so operations called with
  // it look names up among the entities of the start, even after a test has deleted or rewritten
  // one.
  std::shared_ptr<const Fleet> fleet_;
};

// The least that CreateRule accepts: one parser and a threshold. The refusal cases start from it
// and spoil one thing, so the error they get belongs to that one thing.
RuleEdit NewRule() {
  RuleEdit e;
  e.Parsers = std::vector<ParserEntry>{{.Parser = "local-probe"}};
  e.Threshold = "3/1h";
  return e;
}

// Checks the helpers the operations are built on: directories, the test for packaged files, the
// encoders and the paths shown in messages.
TEST_F(LanguageTest, SharedPieces) {
  // No subfolder means the kind's own directory, and a slash at the end of the root is not
  // doubled.
  EXPECT_EQ(entityDir("/t", "rules", "").value_or("?"), "/t/rules");
  EXPECT_EQ(entityDir("/t/", "parsers", "web").value_or("?"), "/t/parsers/web");
  // One name for each way to go wrong: a capital, a slash, a dash in front, the parent directory
  // and a dot.
  for (const char* bad : {"Web", "a/b", "-x", "..", "a.b"}) {
    auto r = entityDir("/t", "rules", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              Sprintf("%q is not a directory name (lower-case letters, digits, dashes)", bad));
  }
  EXPECT_TRUE(FromPackage(Library() + "/rules/ssh.yaml"));
  // This file has the text of a shipped rule and is still not from the package. What counts is
  // where the file lies, not its name or its content.
  EXPECT_FALSE(FromPackage(Path("rules/ssh-root.yaml")));
  SetLibraryDir("");
  EXPECT_FALSE(FromPackage(Library() + "/rules/ssh.yaml"));
  // The library directory is process-wide and the suite sets it only once, so it has to be put
  // back before the next test runs.
  SetLibraryDir(Library());
  // encodeNew puts the licence line on top of the text, while encode below writes the document
  // alone.
  EXPECT_EQ(*encodeNew(*newDoc("pack", "p")), kLicence + "pack: p\n");
  // rulesListNode sorts the names, so the list does not depend on the order they were given in:
  // ssh-brute, mail-scan, db-probe come out as db-probe, mail-scan, ssh-brute. A filled list is
  // written one item to a line, an empty one as [].
  EXPECT_EQ(*encode(*yaml::NewDocument([] {
    auto m = yaml::NewMapping();
    yaml::AppendPair(*m, yaml::NewString("rules"),
                     rulesListNode({"ssh-brute", "mail-scan", "db-probe"}));
    yaml::AppendPair(*m, yaml::NewString("none"), rulesListNode({}));
    return m;
  }())),
            "rules:\n  - db-probe\n  - mail-scan\n  - ssh-brute\nnone: []\n");
  // A path under the fleet's root is shown relative to it, and one outside stays whole. Neither
  // file exists, so this works on the text of the path.
  EXPECT_EQ(shownPath(*fleet_, Path("rules/x.yaml")), "rules/x.yaml");
  EXPECT_EQ(shownPath(*fleet_, "/elsewhere/x.yaml"), "/elsewhere/x.yaml");
}

// Goes through the refusals first, then compares a preview with a real creation of the same rule
// in a subfolder, and takes the latter back.
TEST_F(LanguageTest, CreateRule) {
  struct Case {
    const char* what;
    std::string dir, name;
    // Spoils the valid rule from NewRule; left empty where the name or the folder alone is at
    // fault.
    std::function<void(RuleEdit&)> edit;
    std::string err;  // empty: accepted
  };
  // A namesake is found by rule name in the shipped library and in any subfolder of the tree. The
  // library's path is shown whole and the tree's relative, as shownPath does. With both parsers
  // and threshold missing, the parsers are reported. A threshold of blanks counts as not given,
  // whereas "," is read as a list and fails with the reader's own message.
  const Case cases[] = {
      {"a capital",
       "",
       "Ssh-x",
       {},
       "\"Ssh-x\" is not a rule name (lower-case letters, digits, dashes)"},
      {"a leading dash",
       "",
       "-x",
       {},
       "\"-x\" is not a rule name (lower-case letters, digits, dashes)"},
      {"a dot", "", "a.b", {}, "\"a.b\" is not a rule name (lower-case letters, digits, dashes)"},
      {"a shipped namesake",
       "",
       "ssh",
       {},
       "a rule named \"ssh\" already exists (" + Library() + "/rules/ssh.yaml)"},
      {"a local namesake in a subfolder",
       "",
       "local-scan",
       {},
       "a rule named \"local-scan\" already exists "
       "(rules/local/local-scan.yaml)"},
      {"a bad folder",
       "Web",
       "x",
       {},
       "\"Web\" is not a directory name (lower-case letters, digits, dashes)"},
      {"a folder with a slash",
       "a/b",
       "x",
       {},
       "\"a/b\" is not a directory name (lower-case letters, digits, dashes)"},
      {"no parsers (and no threshold)", "", "x", [](RuleEdit& e) { e = RuleEdit{}; },
       "a rule scores at least one parser, or a regex written in it"},
      {"an empty parser list", "", "x", [](RuleEdit& e) { e.Parsers = std::vector<ParserEntry>{}; },
       "a rule scores at least one parser, or a regex written in it"},
      {"a blank threshold", "", "x", [](RuleEdit& e) { e.Threshold = "  "; },
       "a rule needs a threshold (5/10m: five hits in ten minutes)"},
      {"a bad threshold", "", "x", [](RuleEdit& e) { e.Threshold = ","; }, "no threshold given"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's damage does not reach the next.
    RuleEdit e = NewRule();
    // Calling an empty std::function throws, so the cases without an edit have to skip the call.
    if (c.edit) c.edit(e);
    EXPECT_EQ(Err(CreateRule(*fleet_, c.dir, c.name, e, true)), c.err) << c.what;
  }
  // A file of that name where the rule would go, holding another rule.
  Write("rules/other.yaml", "rule: something-else\n");
  // No rule is named "other": the file holds something-else and was written after fleet_ was
  // loaded. The name check therefore passes, and the refusal comes from the file standing at the
  // target path.
  EXPECT_EQ(Err(CreateRule(*fleet_, "", "other", NewRule(), true)),
            Path("rules/other.yaml") + " already exists");
  // Removed because the tree is loaded again further down, and this half-written rule would be
  // loaded with it.
  fs::remove(Path("rules/other.yaml"));

  // A preview touches nothing.
  RuleEdit e = NewRule();
  // The blanks around the description are trimmed in the written text.
  e.Description = " Probes, again ";
  // "on" is what a rule is without the key, so no state line appears in the expected text. The
  // count of "network" differs from the default and is written.
  e.State = "on";
  e.Count = "network";
  auto dry = CreateRule(*fleet_, "", "probe-again", e, false);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->Path, Path("rules/probe-again.yaml"));
  // No file stood there, so there is no earlier text; an empty file would be a different thing.
  EXPECT_FALSE(dry->Before);
  // Used for the preview and for the rule in the web subfolder alike, as the folder changes the
  // path and not the text.
  const std::string want = kLicence +
                           "rule: probe-again\ndescription: Probes, "
                           "again\nparsers: local-probe\nthreshold: 3/1h\n"
                           "count: network\n";
  EXPECT_EQ(dry->After, want);
  EXPECT_FALSE(Exists("rules/probe-again.yaml"));

  // Into a new subfolder, made for it; the tree loads.
  auto done = CreateRule(*fleet_, "web", "probe-again", e, true);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(Read("rules/web/probe-again.yaml"), want);
  EXPECT_EQ(Refusal(), "");
  // Reverting a creation deletes the file, since there was no text to put back.
  EXPECT_TRUE(done->Revert());
  EXPECT_FALSE(Exists("rules/web/probe-again.yaml"));
  EXPECT_TRUE(fs::is_directory(Path("rules/web"))) << "the folder stays";
}

// Runs each edit as a preview against the same local-scan file and compares the whole resulting
// text. It then checks which rules may be edited at all, and makes one real write.
TEST_F(LanguageTest, EditRule) {
  struct Case {
    const char* what;
    std::function<void(RuleEdit&)> edit;
    // Both outcomes share this column; no rule file here starts with "ERR ", so the two cannot be
    // confused.
    std::string after;  // the file's text after the edit, or "ERR " and the error
  };
  // These three pieces are the fixture's local-scan.yaml, cut around the lines the cases change.
  // The blank line before "# what it reads" belongs to the parsers piece.
  const std::string head = "# Our own rule.\nrule: local-scan\n";
  const std::string parsers =
      "\n# what it reads\nparsers:\n  - local-probe\n  "
      "- regex: '^(?P<ip>\\S+) \"POST /local-probe'\n"
      "    prefilter: POST /local-probe\n";
  const std::string tail = "ban: local-ban\nreport: local-report\n";
  // A field left unset keeps its line untouched, and a value equal to the default removes the key.
  // Changed keys keep their place and new ones go to the end. Thresholds are written in their
  // shortest unit form, so 600s becomes 10m, and two of them become a list in brackets. The remark
  // "# twice" stays as long as the threshold is not edited and goes when it is.
  const Case cases[] = {
      {"nothing given: the file as it was", [](RuleEdit&) {},
       head +
           "description: Probes of the local endpoint\ncategory: web\nlog: "
           "http\n" +
           parsers + "threshold: 2/1h # twice\n" + tail},
      {"state on removes, count ip removes, report default removes, share yes "
       "removes",
       [](RuleEdit& e) {
         // All four are the defaults, written out. The only one with a line in this file is
         // report, so that line is the only difference in the result.
         e.State = "on";
         e.Count = "ip";
         e.Report = "default";
         e.Share = "yes";
       },
       head +
           "description: Probes of the local endpoint\ncategory: web\nlog: "
           "http\n" +
           parsers + "threshold: 2/1h # twice\n" + "ban: local-ban\n"},
      {"state off and share no are set, count address removes nothing there",
       [](RuleEdit& e) {
         // The value is trimmed before it is judged. "address" is treated like "ip", the default,
         // so count gets no line, while state and share are added after the last key.
         e.State = " off ";
         e.Share = "no";
         e.Count = "address";
       },
       head +
           "description: Probes of the local endpoint\ncategory: web\nlog: "
           "http\n" +
           parsers + "threshold: 2/1h # twice\n" + tail + "state: off\nshare: no\n"},
      {"a blank description removes it, a new category keeps its place",
       [](RuleEdit& e) {
         // Removing description takes its own line only. The comment at the top of the file
         // belongs to the rule key and stays.
         e.Description = " ";
         e.Category = "http";
       },
       head + "category: http\nlog: http\n" + parsers + "threshold: 2/1h # twice\n" + tail},
      {"two thresholds, a flow list in place", [](RuleEdit& e) { e.Threshold = "5/600s, 1/1h"; },
       head +
           "description: Probes of the local endpoint\ncategory: web\nlog: "
           "http\n" +
           parsers + "threshold: [5/10m, 1/1h]\n" + tail},
      {"a blank threshold", [](RuleEdit& e) { e.Threshold = ""; },
       "ERR threshold cannot be removed — a rule always crosses on something"},
      {"a threshold of a comma", [](RuleEdit& e) { e.Threshold = ","; }, "ERR no threshold given"},
      {"one weighted parser",
       [](RuleEdit& e) {
         // A weight other than 1 cannot be said with a bare name, so the entry becomes a mapping
         // inside a list. The blank line and the comment above parsers belong to the key and
         // outlive the new value.
         e.Parsers = std::vector<ParserEntry>{{.Parser = "local-probe", .Weight = 3}};
       },
       head +
           "description: Probes of the local endpoint\ncategory: web\nlog: "
           "http\n\n# what it reads\nparsers:\n"
           "  - {parser: local-probe, weight: 3}\nthreshold: 2/1h # twice\n" +
           tail},
      {"one parser of weight 1: the bare name",
       [](RuleEdit& e) {
         // Weight 1 is the default and is not written. What is left is a single plain name, which
         // is written on the key's line instead of as a list of one.
         e.Parsers = std::vector<ParserEntry>{{.Parser = "local-probe", .Weight = 1}};
       },
       head +
           "description: Probes of the local endpoint\ncategory: web\nlog: "
           "http\n\n# what it reads\nparsers: local-probe\n"
           "threshold: 2/1h # twice\n" +
           tail},
  };
  const std::string rel = "rules/local/local-scan.yaml";
  const std::string before = Read(rel);
  for (const Case& c : cases) {
    RuleEdit e;
    c.edit(e);
    // A preview, so each case starts from the same file and their order does not matter.
    auto r = EditRule(*fleet_, "local-scan", e, false);
    // The text may be read only when the edit succeeded; otherwise the error takes its place.
    EXPECT_EQ(r ? *r->After : "ERR " + r.error().message(), c.after) << c.what;
    if (r) {
      EXPECT_EQ(r->Path, Path(rel));
      EXPECT_EQ(r->Before, before);
    }
  }
  EXPECT_EQ(Read(rel), before) << "previews write nothing";
  // These two calls ask for a real write, and the refusal has to come before it.
  EXPECT_EQ(Err(EditRule(*fleet_, "nope", RuleEdit{}, true)), "no rule named \"nope\"");
  EXPECT_EQ(Err(EditRule(*fleet_, "ssh", RuleEdit{}, true)),
            "rule ssh comes with Moatwarden and is not edited here — duplicate "
            "it under a name of your own: the copy "
            "keeps naming our parsers, so their regexes go on being corrected "
            "under it");
  // A local rule in place of a shipped one is the tree's own.
  RuleEdit off;
  // Setting one field on the tree's copy of ssh-root shows that a name the library also has is no
  // obstacle when the file is ours.
  off.State = "off";
  auto local = EditRule(*fleet_, "ssh-root", off, true);
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_EQ(local->Path, Path("rules/ssh-root.yaml"));
  // The line breaks on both sides make this match a whole line and not a piece of a longer one.
  EXPECT_NE(Read("rules/ssh-root.yaml").find("\nstate: off\n"), std::string::npos);
  EXPECT_EQ(Refusal(), "");
}

// Deletes a rule that a pack still names, lets the loader object, and puts the file back. The
// delete itself succeeds: dangling names are for the loader to find, not for the operation.
TEST_F(LanguageTest, DeleteRule) {
  EXPECT_EQ(Err(DeleteRule(*fleet_, "nope", true)), "no rule named \"nope\"");
  EXPECT_EQ(Err(DeleteRule(*fleet_, "ssh", true)),
            "rule ssh comes with the package and cannot be deleted — switch it "
            "off instead, or give this machine a "
            "rule of your own by that name");
  const std::string before = Read("rules/local/local-scan.yaml");
  auto r = DeleteRule(*fleet_, "local-scan", true);
  ASSERT_TRUE(r) << r.error().message();
  // The Change carries the full text, which is what Revert later writes back.
  EXPECT_EQ(r->Before, before);
  EXPECT_FALSE(r->After);
  EXPECT_FALSE(Exists("rules/local/local-scan.yaml"));
  // The pack still names it: the loader refuses the tree.
  EXPECT_NE(Refusal().find("local-scan"), std::string::npos) << Refusal();
  ASSERT_TRUE(r->Revert());
  EXPECT_EQ(Read("rules/local/local-scan.yaml"), before);
  // The word struct is needed because a function of the same name hides the type.
  struct stat st {};
  ASSERT_EQ(::stat(Path("rules/local/local-scan.yaml").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. 0600 means that only the owner
  // may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a file put back anew is private";
  EXPECT_EQ(Refusal(), "");

  // Without a library nothing is found.
  Fleet empty;
  // Only the root is set. The rule's file is on disk below it and is still not found, because
  // names are looked up in the loaded fleet and not in the directory.
  empty.Root = dir_.string();
  EXPECT_EQ(Err(EditRule(empty, "local-scan", RuleEdit{}, true)), "no rule named \"local-scan\"");
  EXPECT_EQ(Err(DeleteRule(empty, "local-scan", true)), "no rule named \"local-scan\"");
  // The same name was refused in CreateRule because the library holds it; with no library loaded
  // it is free. It stays a preview, so nothing is written.
  EXPECT_EQ(Err(CreateRule(empty, "", "ssh", NewRule(), false)), "");
}

// Needs no tree, hence a plain TEST. It checks the key and value that stand for a rule's parsers,
// along with the messages for entries that make no sense.
TEST(ParsersNode, Entries) {
  struct Case {
    const char* what;
    std::vector<ParserEntry> entries;
    std::string out;  // "parsers: ..." as written, or "ERR " and the error
  };
  // Errors count entries from one. A single entry with nothing in it gets a message without a
  // number, as does an empty list. Text with an apostrophe is put in double quotes, which doubles
  // its backslashes: \S becomes \\S in the file. When an entry has both kinds of prefilter, the
  // single one is kept and prefilter_any is dropped.
  const Case cases[] = {
      {"none", {}, "ERR parsers is empty"},
      {"one without anything", {ParserEntry{}}, "ERR an entry names a parser or writes a regex"},
      {"one name", {{.Parser = "a", .Weight = 1}}, "parsers: a\n"},
      {"one weighted", {{.Parser = "a", .Weight = 2}}, "parsers:\n  - {parser: a, weight: 2}\n"},
      {"both",
       {{.Parser = "a"}, {.Parser = "b", .Regex = "x"}},
       "ERR entry 2 names a parser and writes a regex — one or the other"},
      {"neither",
       {{.Parser = "a"}, ParserEntry{}},
       "ERR entry 2 names no parser and writes no regex"},
      {"a regex without a prefilter",
       {{.Regex = "x"}},
       "ERR entry 1: a regex needs a prefilter — the literal every matching "
       "line contains"},
      {"a regex that does not compile",
       {{.Regex = "(x", .Prefilter = "x"}},
       "ERR entry 1: regex does not compile: error parsing regexp: missing "
       "closing ): `(x`"},
      {"a regex with both prefilters keeps the prefilter",
       {{.Parser = "a"},
        {.Weight = 2, .Regex = "it's (?P<ip>\\S+)", .Prefilter = "it's", .PrefilterAny = {"x"}}},
       "parsers:\n  - a\n  - regex: \"it's (?P<ip>\\\\S+)\"\n    prefilter: "
       "\"it's\"\n    weight: 2\n"},
      {"prefilter_any",
       {{.Regex = "x", .PrefilterAny = {"a", "b"}}},
       "parsers:\n  - regex: 'x'\n    prefilter_any: ['a', 'b']\n"},
  };
  for (const Case& c : cases) {
    // On success this is a pair, the key node and the value node, ready to be put into a mapping.
    auto r = parsersNode(c.entries);
    std::string got;
    if (!r) {
      got = "ERR " + r.error().message();
    } else {
      auto m = yaml::NewMapping();
      // The nodes are moved into the mapping, so the pair must not be used after this line.
      yaml::AppendPair(*m, std::move(r->first), std::move(r->second));
      got = *encode(*yaml::NewDocument(std::move(m)));
    }
    EXPECT_EQ(got, c.out) << c.what;
  }
}

// Covers creating, editing and deleting parsers. Several steps rewrite local-probe.yaml in
// between, so the order of the blocks matters.
TEST_F(LanguageTest, Parsers) {
  // A valid parser with some traps: blanks around log and time_field, which must be trimmed, and
  // an apostrophe in prefilter and regex, which forces double quotes. time_field names the regex's
  // group "time".
  ParserEdit make{.Log = " http ",
                  .Prefilter = "it's",
                  .Regex = "^(?P<time>\\S+) (?P<ip>\\S+) it's",
                  .TimeField = " time ",
                  .TimeFormat = "rfc3339"};
  EXPECT_EQ(Err(CreateParser(*fleet_, "", "Bad", make, false)),
            "\"Bad\" is not a parser name (lower-case letters, digits, dashes)");
  EXPECT_EQ(Err(CreateParser(*fleet_, "", "ssh-root-fail", make, false)),
            "a parser named \"ssh-root-fail\" already exists");
  // A capital in the folder is refused just as one in the name is, but with the message for
  // directories.
  EXPECT_EQ(Err(CreateParser(*fleet_, "A", "x", make, false)),
            "\"A\" is not a directory name (lower-case letters, digits, dashes)");
  // Each of the next calls leaves out one required part. An empty prefilter_any list counts as no
  // prefilter at all.
  EXPECT_EQ(Err(CreateParser(*fleet_, "", "x", ParserEdit{.Log = "http", .Prefilter = "p"}, false)),
            "a parser has a regex");
  EXPECT_EQ(Err(CreateParser(*fleet_, "", "x", ParserEdit{.Prefilter = "p", .Regex = "r"}, false)),
            "a parser says which log it reads (log: http, ssh, mail…)");
  EXPECT_EQ(Err(CreateParser(
                *fleet_, "", "x",
                ParserEdit{.Log = "http", .PrefilterAny = std::vector<std::string>{}, .Regex = "r"},
                false)),
            "a parser has a prefilter — the literal every matching line contains (or "
            "prefilter_any: several)");
  EXPECT_EQ(Err(CreateParser(*fleet_, "", "x",
                             ParserEdit{.Log = "http", .Prefilter = "p", .Regex = "(r"}, false)),
            "regex does not compile: error parsing regexp: missing closing ): `(r`");
  // This one is written for real, into a folder that does not exist yet, so that the loader can
  // judge the result.
  auto made = CreateParser(*fleet_, "web", "quote-probe", make, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(Read("parsers/web/quote-probe.yaml"),
            kLicence +
                "parser: quote-probe\nlog: http\nprefilter: \"it's\"\nregex: "
                "\"^(?P<time>\\\\S+) (?P<ip>\\\\S+) it's\"\n"
                "time_field: time\ntime_format: rfc3339\n");
  EXPECT_EQ(Refusal(), "");

  struct Case {
    const char* what;
    ParserEdit edit;
    std::string after;
  };
  // The file is split around the prefilter line, which is the part most cases remove or replace.
  const std::string file = "parser: local-probe\nlog: http\n";
  const std::string regex = "regex: '^(?P<ip>\\S+) \"GET /local-probe'\n";
  // A parser is gated by prefilter or by prefilter_any, so giving one removes the other, and the
  // key that was not there before goes last. An empty prefilter is refused only when nothing takes
  // its place. Given both, prefilter_any wins, the reverse of what parsersNode does for a regex
  // written in a rule. Regex and prefilter cannot be removed, but log can, and the loader is left
  // to object.
  const Case cases[] = {
      {"nothing", {}, file + "prefilter: /local-probe\n" + regex},
      {"prefilter_any takes prefilter's place out, goes last",
       {.PrefilterAny = std::vector<std::string>{"a", "b'c"}},
       file + regex + "prefilter_any: ['a', \"b'c\"]\n"},
      {"an empty prefilter with prefilter_any",
       {.Prefilter = "", .PrefilterAny = std::vector<std::string>{"a"}},
       file + regex + "prefilter_any: ['a']\n"},
      {"an empty prefilter alone",
       {.Prefilter = ""},
       "ERR a parser's prefilter cannot be removed — a regex is gated by a "
       "literal"},
      {"an empty prefilter_any changes nothing",
       {.PrefilterAny = std::vector<std::string>{}},
       file + "prefilter: /local-probe\n" + regex},
      {"both: prefilter_any alone",
       {.Prefilter = "x", .PrefilterAny = std::vector<std::string>{"a"}},
       file + regex + "prefilter_any: ['a']\n"},
      {"a blank log removes it",
       {.Log = "  "},
       "parser: local-probe\nprefilter: /local-probe\n" + regex},
      {"an empty regex", {.Regex = ""}, "ERR a parser's regex cannot be removed"},
      {"a bad regex",
       {.Regex = "(x"},
       "ERR regex does not compile: error parsing regexp: missing closing ): "
       "`(x`"},
  };
  for (const Case& c : cases) {
    auto r = EditParser(*fleet_, "local-probe", c.edit, false);
    EXPECT_EQ(r ? *r->After : "ERR " + r.error().message(), c.after) << c.what;
  }
  // prefilter given where prefilter_any stood.
  Write("parsers/local-probe.yaml",
        "parser: local-probe\nlog: http\nprefilter_any: [a]\nregex: "
        "'(?P<ip>x)'\n");
  // The file has just been replaced, so the edit gets a freshly loaded fleet. The temporary
  // pointer keeps that fleet alive until the call returns; the Change is used after the fleet may
  // be gone.
  auto back = EditParser(*MustLoad(), "local-probe", ParserEdit{.Prefilter = "p"}, false);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back->After, "parser: local-probe\nlog: http\nregex: '(?P<ip>x)'\nprefilter: 'p'\n");

  EXPECT_EQ(Err(EditParser(*fleet_, "nope", {}, false)), "no parser named \"nope\"");
  // Such a parser has no file of its own. Edit and delete each have their own wording for this,
  // and both point to the rule.
  EXPECT_EQ(Err(EditParser(*fleet_, "local-scan#1", {}, false)),
            "\"local-scan#1\" is a regex written inside rule local-scan — edit "
            "the rule");
  EXPECT_EQ(Err(DeleteParser(*fleet_, "local-scan#1", false)),
            "\"local-scan#1\" is a regex written inside a rule — edit the "
            "rule's parsers");
  // As with rules, an entity found only in the library is neither edited nor deleted, and the two
  // refusals suggest different ways out.
  EXPECT_EQ(Err(EditParser(*fleet_, "ssh-root-fail", {}, false)),
            "parser ssh-root-fail comes with Moatwarden and cannot be changed "
            "— write a rule of your own that uses "
            "it, or a parser of your own under another name");
  EXPECT_EQ(Err(DeleteParser(*fleet_, "ssh-root-fail", false)),
            "parser ssh-root-fail comes with the package and cannot be deleted "
            "— switch it off instead, or give this "
            "machine a parser of your own by that name");
  // A blank log: the loader refuses the parser.
  Write("parsers/local-probe.yaml",
        "parser: local-probe\nlog: http\nprefilter: /local-probe\nregex: "
        "'^(?P<ip>\\S+) \"GET /local-probe'\n");
  // The write succeeds although the tree is no longer valid afterwards. The operation checks the
  // field it was given, and whether the whole still loads is seen only by loading it.
  ASSERT_TRUE(EditParser(*fleet_, "local-probe", ParserEdit{.Log = " "}, true));
  EXPECT_NE(Refusal(), "");
  // Deleting a parser a rule names: the loader refuses; our own parser in
  // place of a shipped one goes and the shipped one is back.
  Write("parsers/local-probe.yaml",
        "parser: local-probe\nlog: http\nprefilter: /local-probe\nregex: "
        "'^(?P<ip>\\S+) \"GET /local-probe'\n");
  auto gone = DeleteParser(*fleet_, "local-probe", true);
  ASSERT_TRUE(gone) << gone.error().message();
  // The rule local-scan still names the deleted parser, so its name must turn up in the loader's
  // message.
  EXPECT_NE(Refusal().find("local-probe"), std::string::npos) << Refusal();
  // Put back first, so that the tree loads again and the next deletion is judged alone.
  ASSERT_TRUE(gone->Revert());
  ASSERT_TRUE(DeleteParser(*fleet_, "ssh-auth-fail", true));
  auto after = MustLoad();
  ASSERT_NE(after, nullptr);
  // Our file is gone, so the parser of this name must now come from the library directory.
  for (const auto& p : after->Defaults->Parsers) {
    if (p->Name == "ssh-auth-fail") {
      EXPECT_TRUE(FromPackage(p->File)) << p->File;
    }
  }
}

// Covers policies: the ladder of durations, and the ports and reputation that are given as one
// string and written as YAML lists and mappings.
TEST_F(LanguageTest, Policies) {
  EXPECT_EQ(Err(CreatePolicy(*fleet_, "ssh", {.Durations = std::vector<std::string>{"1h"}}, false)),
            "a policy named \"ssh\" already exists");
  EXPECT_EQ(Err(CreatePolicy(*fleet_, "new", {}, false)),
            "a policy has durations — how long the ban is, or the ladder");
  // The edit is as empty as the one before, yet the name is what gets reported: it is checked
  // first.
  EXPECT_EQ(Err(CreatePolicy(*fleet_, "New", {}, false)),
            "\"New\" is not a policy name (lower-case letters, digits, dashes)");
  // Ports may come with brackets and blanks, both of which are stripped before the list is split.
  // Reputation is cut at the slash: " 90 / 30d " becomes above 90 and duration 30d.
  auto made = CreatePolicy(*fleet_, "ladder",
                           {.Durations = std::vector<std::string>{"10m", "1h", "24h"},
                            .Ports = " [ 80, 443 ] ",
                            .Reputation = " 90 / 30d "},
                           true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(Read("policies/ladder.yaml"),
            kLicence +
                "policy: ladder\ndurations: [10m, 1h, 24h]\nports: [80, "
                "443]\nreputation: {above: 90, duration: 30d}\n");
  EXPECT_EQ(Refusal(), "");

  struct Case {
    const char* what;
    PolicyEdit edit;
    std::string after;
  };
  const std::string head = "policy: local-ban\n# how long\n";
  // A single duration is written as a plain value. Durations are taken exactly as given, so a
  // blank in front is an error. For ports, "all" and blanks both mean the default and remove the
  // key, while "All" is not recognised. Ports 0 and 65536 lie just outside the range, and
  // "80,,443" fails on the empty piece in the middle. A score of 0 or 101 is refused for its form,
  // whereas "90/" passes that step and fails on the empty duration.
  const Case cases[] = {
      {"one duration: a scalar in place",
       {.Durations = std::vector<std::string>{"1h"}},
       head + "durations: 1h\nports: service\n"},
      {"no durations",
       {.Durations = std::vector<std::string>{}},
       "ERR a policy's durations cannot be removed"},
      {"0d",
       {.Durations = std::vector<std::string>{"1h", "0d"}},
       "ERR durations: invalid duration \"0d\""},
      {"a blank in front",
       {.Durations = std::vector<std::string>{" 1h"}},
       "ERR durations: invalid duration \" 1h\" (write 30s, 10m, 2h, 30d or "
       "4w)"},
      {"all", {.Ports = "all"}, head + "durations: [1h, 1d]\n"},
      {"blanks", {.Ports = "  "}, head + "durations: [1h, 1d]\n"},
      {"All",
       {.Ports = "All"},
       "ERR ports: \"All\" is not a port — write all, service, or a list like "
       "80, 443"},
      {"two commas",
       {.Ports = "80,,443"},
       "ERR ports: \"\" is not a port — write all, service, or a list like 80, "
       "443"},
      {"0",
       {.Ports = "0"},
       "ERR ports: \"0\" is not a port — write all, service, or a list like "
       "80, 443"},
      {"65536",
       {.Ports = "22, 65536"},
       "ERR ports: \" 65536\" is not a port — write all, service, or a list "
       "like 80, 443"},
      {"a list, duplicates kept",
       {.Ports = "22,22"},
       head + "durations: [1h, 1d]\nports: [22, 22]\n"},
      {"reputation 0",
       {.Reputation = "0/30d"},
       "ERR reputation is written above/duration — 90/30d: a confidence score "
       "of 90 or more earns 30 days"},
      {"reputation 101",
       {.Reputation = "101/30d"},
       "ERR reputation is written above/duration — 90/30d: a confidence score "
       "of 90 or more earns 30 days"},
      {"reputation without a slash",
       {.Reputation = "90"},
       "ERR reputation is written above/duration — 90/30d: a confidence score "
       "of 90 or more earns 30 days"},
      {"reputation without a duration",
       {.Reputation = "90/"},
       "ERR reputation: invalid duration \"\" (write 30s, 10m, 2h, 30d or 4w)"},
      {"memory and tighten",
       {.Memory = "30d", .Tighten = "2x", .DurationStart = "first"},
       head + "durations: [1h, 1d]\nports: service\nmemory: 30d\ntighten: "
              "2x\nduration_start: first\n"},
      {"a bad memory",
       {.Memory = "soon"},
       "ERR memory: invalid duration \"soon\" (write 30s, 10m, 2h, 30d or 4w)"},
  };
  for (const Case& c : cases) {
    auto r = EditPolicy(*fleet_, "local-ban", c.edit, false);
    EXPECT_EQ(r ? *r->After : "ERR " + r.error().message(), c.after) << c.what;
  }
  // The earlier file had neither memory nor duration_start, so one that has both is needed to see
  // them removed.
  Write("policies/local-ban.yaml",
        "policy: local-ban\ndurations: 1h\nmemory: "
        "1d\nduration_start: evidence\n");
  auto f = MustLoad();
  // A blank memory removes its key, and "application" is the default start, so that key goes too.
  // Only the name and the durations are left.
  auto cleared = EditPolicy(*f, "local-ban", {.Memory = "", .DurationStart = "application"}, false);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(*cleared->After, "policy: local-ban\ndurations: 1h\n");
  EXPECT_EQ(Err(EditPolicy(*fleet_, "ssh", {}, false)),
            "policy ssh comes with Moatwarden and is not edited here — "
            "duplicate it under a name of your own and "
            "point your rules at the copy");
  // Deleting a shipped policy is refused even as a preview, so a caller learns of it before asking
  // for the write.
  EXPECT_EQ(Err(DeletePolicy(*fleet_, "ssh", false)),
            "policy ssh comes with the package and cannot be deleted — switch "
            "it off instead, or give this machine a "
            "policy of your own by that name");
  EXPECT_EQ(Err(DeletePolicy(*fleet_, "nope", false)), "no policy named \"nope\"");
  // Still named by a rule: a Change, which the loader then refuses.
  auto gone = DeletePolicy(*f, "local-ban", true);
  ASSERT_TRUE(gone) << gone.error().message();
  // The ban of local-scan still points to this policy, and the loader's message has to name it.
  EXPECT_NE(Refusal().find("local-ban"), std::string::npos) << Refusal();
}

// Covers report presets, including the one built into the program, which exists without a file in
// the tree.
TEST_F(LanguageTest, Reports) {
  // Only the built-in default: editing it writes a file of its own.
  auto edited = EditReport(*fleet_, "default", {.Brief = " Abuse "}, true);
  ASSERT_TRUE(edited) << edited.error().message();
  // The report existed but its file did not, so there is no earlier text and the Change counts as
  // a creation.
  EXPECT_FALSE(edited->Before);
  const std::string written = Read("reports/default.yaml");
  // Only the start, the end and the presence of says are checked. The categories and the sentence
  // come from the built-in report and may change without breaking this test. The blanks around the
  // brief are trimmed.
  EXPECT_TRUE(written.starts_with(kLicence + "report: default\ncategories: [")) << written;
  EXPECT_TRUE(written.ends_with("brief: 'Abuse'\n")) << written;
  EXPECT_NE(written.find("\nsays: "), std::string::npos) << written;
  EXPECT_EQ(Refusal(), "");
  // Cleared so that the creation below does not run into a file of the same name.
  fs::remove(Path("reports/default.yaml"));
  // Unlike other names already in use, the built-in default does not block a new report: a file of
  // that name takes its place.
  EXPECT_EQ(Err(CreateReport(*fleet_, "default",
                             {.Categories = std::vector<std::string>{"x"}, .Says = "s"}, false)),
            "");
  EXPECT_EQ(Err(DeleteReport(*fleet_, "default", false)),
            "the default report is built in — edit it, it cannot go");
  EXPECT_EQ(Err(CreateReport(*fleet_, "local-report", {}, false)),
            "a report named \"local-report\" already exists");
  EXPECT_EQ(Err(CreateReport(*fleet_, "x", {.Says = "s"}, false)),
            "a report names at least one category — what the provider files it "
            "under");
  // A sentence of blanks counts as none. The category is given here so that the check before this
  // one passes.
  EXPECT_EQ(Err(CreateReport(*fleet_, "x",
                             {.Categories = std::vector<std::string>{"a"}, .Says = " "}, false)),
            "a report says something — one sentence about what the address did");

  // Fifty pairs make exactly 100 characters, but é takes two bytes in UTF-8, so the text is 150
  // bytes long. A limit counted in bytes would wrongly refuse it.
  std::string hundred;
  for (int i = 0; i < 50; ++i) hundred += "é!";
  struct Case {
    const char* what;
    ReportEdit edit;
    std::string after;
  };
  const std::string file = "report: local-report\ncategories: [web-app-attack]\nsays: 'Probes.'\n";
  // "abuseipdb" and "always" are the defaults and leave no key, as with rules. Categories are
  // replaced as a whole, and an item with a blank inside needs no quotes. The brief is accepted at
  // 100 characters and refused at 101, and a line break gets the same message as one that is too
  // long.
  const Case cases[] = {
      {"to abuseipdb and when always leave no key", {.To = "abuseipdb", .When = "always"}, file},
      {"to and when set",
       {.To = " mail ", .When = "repeat-only"},
       file + "to: mail\nwhen: repeat-only\n"},
      {"no category",
       {.Categories = std::vector<std::string>{}},
       "ERR a report names at least one category"},
      {"categories unchanged",
       {.Categories = std::vector<std::string>{"a b", "c"}},
       "report: local-report\ncategories: [a b, c]\nsays: 'Probes.'\n"},
      {"blank says", {.Says = "  "}, "ERR a report says something"},
      {"says with an apostrophe",
       {.Says = " it's bad "},
       "report: local-report\ncategories: [web-app-attack]\nsays: \"it's "
       "bad\"\n"},
      {"a brief of 100 characters", {.Brief = hundred}, file + "brief: '" + hundred + "'\n"},
      {"a brief of 101",
       {.Brief = hundred + "x"},
       "ERR the brief is the few words the provider's comment opens with — one "
       "line, at most 100 characters; the "
       "explanation goes in says"},
      {"a brief of two lines",
       {.Brief = "a\nb"},
       "ERR the brief is the few words the provider's comment opens with — one "
       "line, at most 100 characters; the "
       "explanation goes in says"},
      {"include, then none",
       {.Include = std::vector<std::string>{"user"}},
       file + "include: [user]\n"},
  };
  for (const Case& c : cases) {
    auto r = EditReport(*fleet_, "local-report", c.edit, false);
    EXPECT_EQ(r ? *r->After : "ERR " + r.error().message(), c.after) << c.what;
  }
  EXPECT_EQ(Err(EditReport(*fleet_, "ssh-brute-force", {}, false)),
            "report preset ssh-brute-force comes with Moatwarden and is not "
            "edited here — duplicate it under a name "
            "of your own and point your rules at the copy");
  // Shipped presets are refused with a longer name for the kind, "report preset", while the
  // message for an unknown name below says just "report".
  EXPECT_EQ(Err(DeleteReport(*fleet_, "ssh-brute-force", false)),
            "report preset ssh-brute-force comes with the package and cannot "
            "be deleted — switch it off instead, or "
            "give this machine a report preset of your own by that name");
  EXPECT_EQ(Err(DeleteReport(*fleet_, "nope", false)), "no report named \"nope\"");
}

// Covers packs, whose rule lists are sorted and written one to a line when given, but left alone
// when not.
TEST_F(LanguageTest, Packs) {
  // The names are given out of order on purpose, and the file lists them sorted. The description
  // holds only blanks, so its key is left out.
  auto made = CreatePack(*fleet_, "mine", "  ", {"ssh-root", "local-scan", "ssh"}, true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(Read("packs/mine.yaml"),
            kLicence + "pack: mine\nrules:\n  - local-scan\n  - ssh\n  - ssh-root\n");
  EXPECT_EQ(Refusal(), "");
  // A pack without rules is allowed and is written with an explicit empty list.
  auto none = CreatePack(*fleet_, "empty", " An empty one ", {}, false);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none->After, kLicence + "pack: empty\ndescription: An empty one\nrules: []\n");
  EXPECT_EQ(Err(CreatePack(*fleet_, "openssh", "", {}, false)),
            "a pack named \"openssh\" already exists");
  EXPECT_EQ(Err(CreatePack(*fleet_, "Mine", "", {}, false)),
            "\"Mine\" is not a pack name (lower-case letters, digits, dashes)");

  // A pack with a list in brackets and a comment over description, to show which of the two
  // survive which edit.
  Write("packs/local-pack.yaml",
        "pack: local-pack\n# ours\ndescription: "
        "ours\nrules: [local-scan, ssh]\n");
  auto f = MustLoad();
  // With neither field given, the list keeps its brackets and the comment stays.
  auto r = EditPack(*f, "local-pack", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->After,
            "pack: local-pack\n# ours\ndescription: ours\nrules: "
            "[local-scan, ssh]\n");
  // A blank description removes the key, and the comment above it goes along. Compare the no-value
  // call above: an empty list is a value and empties the pack, while nullopt leaves it alone.
  r = EditPack(*f, "local-pack", " ", std::vector<std::string>{}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->After, "pack: local-pack\nrules: []\n");
  // The name given twice is written twice; finding the duplicate is left to the loader, which
  // refuses the tree just below.
  r = EditPack(*f, "local-pack", "mine", std::vector<std::string>{"ssh", "ssh"}, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(Read("packs/local-pack.yaml"),
            "pack: local-pack\n# ours\ndescription: mine\nrules:\n  - ssh\n  - "
            "ssh\n");
  EXPECT_NE(Refusal(), "") << "a rule named twice";
  // The tree must load again before the deletion below, whose refusal would otherwise say nothing
  // about the deletion.
  ASSERT_TRUE(r->Revert());

  EXPECT_EQ(Err(EditPack(*f, "openssh", std::nullopt, std::nullopt, false)),
            "pack openssh comes with Moatwarden and is not edited here — "
            "duplicate it under a name of your own, then "
            "give that one to your machines");
  EXPECT_EQ(Err(DeletePack(*f, "openssh", false)),
            "pack openssh comes with the package and cannot be deleted — take "
            "it off the machines that use it instead");
  EXPECT_EQ(Err(DeletePack(*f, "nope", false)), "no pack named \"nope\"");
  // A declaration still names it: the loader refuses, the revert puts it back.
  auto gone = DeletePack(*f, "local-pack", true);
  ASSERT_TRUE(gone);
  // agents/web1.yaml lists this pack, so its name must appear in the loader's message.
  EXPECT_NE(Refusal().find("local-pack"), std::string::npos) << Refusal();
  ASSERT_TRUE(gone->Revert());
  EXPECT_EQ(Refusal(), "");
}

// The new entity files read in yaml.v3 as the values they hold.
TEST_F(LanguageTest, NewFilesReadByYAMLv3) {
  // All four are previews, as only their texts are needed. The values are picked to bring out
  // lists, nested mappings, numbers and apostrophes.
  auto rule = CreateRule(
      *fleet_, "", "quoted",
      RuleEdit{.Parsers = std::vector<ParserEntry>{{.Parser = "local-probe", .Weight = 2}},
               .Threshold = "5/10m, 1/1h"},
      false);
  auto parser = CreateParser(*fleet_, "", "apostrophe",
                             ParserEdit{.Log = "http",
                                        .PrefilterAny = std::vector<std::string>{"it's", "a"},
                                        .Regex = "^(?P<ip>\\S+) it's"},
                             false);
  auto policy = CreatePolicy(
      *fleet_, "rep", {.Durations = std::vector<std::string>{"1h"}, .Reputation = "90/30d"}, false);
  auto report = CreateReport(
      *fleet_, "r", {.Categories = std::vector<std::string>{"a", "b"}, .Says = "it's x"}, false);
  // Checked together before use, because the texts below are read without a further check.
  for (const auto* c : {&rule, &parser, &policy, &report}) ASSERT_TRUE(*c) << c->error().message();
  auto got = yaml::testing::RunOracleBatch(
      "json", {*rule->After, *parser->After, *policy->After, *report->After});
  // The comparison needs an outside Go program. Without it the test is skipped, and this has to
  // happen before the result is read.
  if (!got) GTEST_SKIP() << "Go with yaml.v3 is not installed";
  ASSERT_EQ(got->size(), 4u);
  // Keys come out in alphabetical order in JSON, not in the order of the file, and the licence
  // line is a comment, so it does not appear.
  EXPECT_EQ((*got)[0],
            "{\"parsers\":[{\"parser\":\"local-probe\",\"weight\":2}"
            "],\"rule\":\"quoted\","
            "\"threshold\":[\"5/10m\",\"1/1h\"]}\n");
  EXPECT_EQ((*got)[1],
            "{\"log\":\"http\",\"parser\":\"apostrophe\","
            "\"prefilter_any\":[\"it's\",\"a\"],"
            "\"regex\":\"^(?P\\u003cip\\u003e\\\\S+) it's\"}\n");
  // The score comes back as a number and the duration as text, which shows that neither was quoted
  // the wrong way.
  EXPECT_EQ((*got)[2],
            "{\"durations\":\"1h\",\"policy\":\"rep\","
            "\"reputation\":{\"above\":90,\"duration\":\"30d\"}}\n");
  EXPECT_EQ((*got)[3], "{\"categories\":[\"a\",\"b\"],\"report\":\"r\",\"says\":\"it's x\"}\n");
}

// The text of a scalar key of m; none when absent.
std::optional<std::string> Text(const yaml::Node& m, std::string_view key) {
  const yaml::Node* v = m.Get(key);
  // A list or a mapping under the key gives none as well, so the edit built from it leaves that
  // key alone.
  if (v == nullptr || v->kind != yaml::Kind::kScalar) return std::nullopt;
  return v->value;
}
// The texts of a key holding a list (or one scalar).
std::optional<std::vector<std::string>> Texts(const yaml::Node& m, std::string_view key) {
  const yaml::Node* v = m.Get(key);
  if (v == nullptr) return std::nullopt;
  // Makes the short form equal to a list of one: "durations: 1h" gives the same as "durations:
  // [1h]".
  if (v->kind == yaml::Kind::kScalar) return std::vector<std::string>{v->value};
  std::vector<std::string> out;
  for (const auto& item : v->content) out.push_back(item->value);
  return out;
}
// Gives the one-string form that the threshold and ports fields take: [5/10m, 1/1h] becomes
// "5/10m, 1/1h". An absent key stays absent and does not turn into an empty string, which would
// ask for its removal.
std::optional<std::string> Joined(const yaml::Node& m, std::string_view key) {
  auto t = Texts(m, key);
  if (!t) return std::nullopt;
  return text::Join(*t, ", ");
}

// An edit giving every field the value the file holds.
RuleEdit SameRule(const yaml::Node& m) {
  // Keys the file lacks stay unset and are thus not edited. The result sends exactly what the file
  // says through the editor.
  RuleEdit e{.Description = Text(m, "description"),
             .Category = Text(m, "category"),
             .Log = Text(m, "log"),
             .TimeField = Text(m, "time_field"),
             .TimeFormat = Text(m, "time_format")};
  std::vector<ParserEntry> entries;
  const yaml::Node* parsers = m.Get("parsers");
  // The key must be present, as the pointer is not checked. It may hold a single name or a list
  // that mixes names and mappings.
  if (parsers->kind == yaml::Kind::kScalar) {
    entries.push_back({.Parser = parsers->value});
  } else {
    for (const auto& item : parsers->content) {
      if (item->kind == yaml::Kind::kScalar) {
        entries.push_back({.Parser = item->value});
        continue;
      }
      // Missing parts become empty, which is how an entry says that it names no parser or writes
      // no regex.
      ParserEntry pe{
          .Parser = Text(*item, "parser").value_or(""),
          .Regex = Text(*item, "regex").value_or(""),
          .Prefilter = Text(*item, "prefilter").value_or(""),
          .PrefilterAny = Texts(*item, "prefilter_any").value_or(std::vector<std::string>{})};
      // The weight is set only when written; otherwise the entry keeps its own default. The text
      // must be a number, or stoi throws.
      if (auto w = Text(*item, "weight")) pe.Weight = std::stoi(*w);
      entries.push_back(pe);
    }
  }
  e.Parsers = entries;
  e.Threshold = Joined(m, "threshold");
  e.Ban = Text(m, "ban");
  e.Notify = Text(m, "notify");
  e.Report = Text(m, "report");
  e.Count = Text(m, "count");
  e.Distinct = Text(m, "distinct");
  e.Countries = Text(m, "countries");
  e.ExceptCountries = Text(m, "except_countries");
  e.ASNs = Text(m, "asns");
  e.ExceptASNs = Text(m, "except_asns");
  e.Targets = Text(m, "targets");
  e.ExceptTargets = Text(m, "except_targets");
  e.State = Text(m, "state");
  e.Share = Text(m, "share");
  return e;
}

// Turns the nested reputation back into the string that the editor takes, so {above: 90, duration:
// 30d} becomes "90/30d". Both keys must be there, since each is read without a check.
PolicyEdit SamePolicy(const yaml::Node& m) {
  PolicyEdit e{.Durations = Texts(m, "durations"),
               .Ports = Joined(m, "ports"),
               .Memory = Text(m, "memory"),
               .Tighten = Text(m, "tighten"),
               .DurationStart = Text(m, "duration_start")};
  if (const yaml::Node* r = m.Get("reputation"))
    e.Reputation = *Text(*r, "above") + "/" + *Text(*r, "duration");
  return e;
}

// Every shipped file copied in as a local entity: edited with no field it
// comes out with every comment and blank line; given every value it holds,
// each field through the editor, it loads as the very same entity.
TEST_F(LanguageTest, EveryShippedFileCopiedInAndEdited) {
  // Written over the fixture's tree, whose own local files stay. The fleet is loaded afterwards so
  // that it finds each entity in the tree; from the library, the edits would be refused.
  for (const auto& f : shipped::Library().Files()) Write(std::string(f.path), f.data);
  auto fleet = MustLoad();
  ASSERT_NE(fleet, nullptr);
  // Collects blank lines and lines holding only a comment, in order and without their indent. A
  // remark behind a value is not collected, so losing one does not count as a difference.
  auto comments = [](std::string_view text) {
    std::string out;
    for (std::string_view l : text::Split(text, "\n")) {
      std::string_view t = text::TrimSpace(l);
      if (t.empty() || t.starts_with('#')) out += std::string(t) + "\n";
    }
    return out;
  };
  // Every entity of the library as its record reads, by kind and name.
  auto records = [](const Fleet& f) {
    // Keys look like "rules/ssh", so a rule, a pack and a policy of the same name do not overwrite
    // each other.
    std::map<std::string, std::string> out;
    auto add = [&](const std::string& kind, const auto& list) {
      for (const auto& x : list) out[kind + "/" + x->Name] = *yaml::Marshal(*x);
    };
    add("rules", f.Defaults->Rules);
    add("parsers", f.Defaults->Parsers);
    add("policies", f.Defaults->Policies);
    add("reports", f.Defaults->Reports);
    add("packs", f.Defaults->Packs);
    return out;
  };
  // Taken before the first edit, as the loop below rewrites the files.
  const auto before = records(*fleet);
  int edited = 0;
  for (const auto& f : shipped::Library().Files()) {
    std::string path(f.path);
    // "rules/ssh.yaml" gives the kind "rules" and the name "ssh". This relies on each shipped file
    // being called after the entity in it.
    std::string kind(text::Cut(path, "/").before);
    std::string name(text::TrimSuffix(text::BaseName(path), ".yaml"));
    auto doc = yaml::Parse(f.data);
    ASSERT_TRUE(doc) << path;
    const yaml::Node& m = *(*doc)->Top();
    // Both need a value before the branches assign them. A branch that forgot to would fail the
    // assertions below with "?".
    Result<Change> none = Fail("?"), same = Fail("?");
    if (kind == "rules") {
      // The empty edit is a preview and comes first, so it works on the copied file before the
      // second edit writes to it.
      none = EditRule(*fleet, name, {}, false);
      same = EditRule(*fleet, name, SameRule(m), true);
    } else if (kind == "parsers") {
      none = EditParser(*fleet, name, {}, false);
      same = EditParser(
          *fleet, name,
          {.Log = Text(m, "log"),
           .Prefilter = Text(m, "prefilter"),
           .PrefilterAny = m.Get("prefilter_any") ? Texts(m, "prefilter_any") : std::nullopt,
           .Regex = Text(m, "regex"),
           .TimeField = Text(m, "time_field"),
           .TimeFormat = Text(m, "time_format")},
          true);
    } else if (kind == "policies") {
      none = EditPolicy(*fleet, name, {}, false);
      same = EditPolicy(*fleet, name, SamePolicy(m), true);
    } else if (kind == "reports") {
      none = EditReport(*fleet, name, {}, false);
      same = EditReport(*fleet, name,
                        {.To = Text(m, "to"),
                         .When = Text(m, "when"),
                         .Categories = Texts(m, "categories"),
                         .Says = Text(m, "says"),
                         .Brief = Text(m, "brief"),
                         .Include = Texts(m, "include")},
                        true);
    } else if (kind == "packs") {
      none = EditPack(*fleet, name, std::nullopt, std::nullopt, false);
      same = EditPack(*fleet, name, Text(m, "description"), Texts(m, "rules"), true);
    } else {
      // A file of some other kind is passed over and leaves the count short, which the check after
      // the loop reports.
      continue;
    }
    ASSERT_TRUE(none) << path << ": " << none.error().message();
    ASSERT_TRUE(same) << path << ": " << same.error().message();
    // Both results are held against the shipped text itself, so a comment lost or moved by either
    // edit shows up with the file's path.
    EXPECT_EQ(comments(*none->After), comments(f.data)) << path;
    EXPECT_EQ(comments(*same->After), comments(f.data)) << path;
    ++edited;
  }
  EXPECT_EQ(edited, static_cast<int>(shipped::Library().Count()));
  auto after = MustLoad();
  ASSERT_NE(after, nullptr);
  auto now = records(*after);
  // Walks the records from before the edits. One that has since vanished reads as an empty string
  // here and fails under its own key.
  for (const auto& [key, record] : before) EXPECT_EQ(now[key], record) << key;
}

}  // namespace
}  // namespace mw::config
