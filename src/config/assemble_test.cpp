// Tests of bundle assembly on fixture trees laid over the shipped library:
// what each machine receives, the feature gates by agent version, the
// generated files, the revision, and the trial load.
#include "config/assemble.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "base/format.h"
#include "config/assemble_testing.h"
#include "config/rules.h"
#include "yaml/parse.h"

namespace mw::config {
namespace {

namespace fs = std::filesystem;
namespace ac = agent::config;
using testing::kFixtures;
using testing::ReadText;
using testing::WriteText;

// Parses a version literal for the test tables. A text that does not parse marks the test as
// failed without ending it, and a default Version stands in so the caller still has a value to go
// on with.
version::Version V(const char* text) {
  auto v = version::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : version::Version{};
}
// Used where the agent's age is not the subject: under it web2 assembles with no compatibility
// notes and with each file in its full form.
const version::Version kDev = version::Version{.Dev = true};

// An exemption entry with the given keys ("" leaves a key out).
struct Ex {
  // The tables fill these with designated initializers, which must follow the declaration order
  // (ip before range, until before note, note before only_paths), so reordering the members stops
  // the tables from compiling.
  std::string ip{}, range{}, country{}, asn{}, until{}, note{};
  std::vector<std::string> only_paths{};
  // The conversion is implicit so that a whole std::vector<Ex> can be handed to Exemptions.assign
  // by its iterators.
  operator ac::Exemption() const {  // NOLINT: a shorthand for tables
    ac::Exemption e;
    e.IP = ip;
    e.Range = range;
    e.Country = country;
    e.ASN = asn;
    e.Until = until;
    e.Note = note;
    e.OnlyPaths = only_paths;
    return e;
  }
};

// The map iterates in byte order, so an expected list must be written in that order too:
// "exemptions.d/own.yaml" comes before "exemptions.yaml" because after the shared "exemptions." a
// 'd' sorts before a 'y'.
std::vector<std::string> Keys(const Bundle& b) {
  std::vector<std::string> out;
  for (const auto& [k, v] : b.Files) out.push_back(k);
  return out;
}

// Returns the fleet's own declaration, not a copy. Fleet copies share their agents through shared
// pointers, so a test that edits a machine first copies it into a local Agent.
const Agent& Machine(const Fleet& f, std::string_view name) {
  const Agent* a = f.declaration(name);
  EXPECT_NE(a, nullptr) << name;
  return *a;
}

// The problems of a failed assembly as "file:line: message" texts.
std::vector<std::string> Problems(const Result<Bundle>& b) {
  // A bundle that was built gives an empty list, so comparing with a non-empty list also fails
  // when the assembly unexpectedly succeeds.
  if (b) return {};
  const auto* list = b.error().As<ac::Errors>();
  // Some failures are one plain error instead of a list with positions. The "(single)" mark keeps
  // such an error from matching an expected list entry with the same words.
  if (list == nullptr) return {"(single) " + b.error().message()};
  std::vector<std::string> out;
  for (const auto& e : *list) out.push_back(e.String());
  return out;
}

// Holds the loaded fixture fleet and the scratch directories of one test. Tests read fleet_ as it
// is, or change a copy of it or of the tree on disk, so nothing they edit reaches the fixtures.
class AssembleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::UseShippedCopy(); }
  void SetUp() override {
    // Set again before each test, and before the tree is loaded over the library: the last test
    // points the library at a scratch copy that TearDown deletes, so a test run after it needs the
    // setting renewed.
    testing::UseShippedCopy();
    fleet_ = testing::LoadTree(kFixtures + "/fleet");
    ASSERT_NE(fleet_, nullptr);
  }

  // A private copy of a fixture tree, for tests that change files.
  fs::path CopyTree(const std::string& fixture) {
    // The process id and the test's name keep test processes running side by side out of each
    // other's directories. A second call within one test gives the same path again, emptied and
    // refilled.
    fs::path dir = fs::temp_directory_path() /
                   ("moat-assemble-" + std::to_string(::getpid()) + "-" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run may have left under the same name; otherwise stale files would
    // mix into the copied tree.
    fs::remove_all(dir);
    fs::copy(kFixtures + "/" + fixture, dir, fs::copy_options::recursive);
    // Recorded so that TearDown deletes it, which happens even when an ASSERT ends the test early.
    copies_.push_back(dir);
    return dir;
  }
  void TearDown() override {
    for (const auto& d : copies_) fs::remove_all(d);
  }

  // Expected bytes are read from the library at run time instead of being written out here, so an
  // edit to a library file does not by itself break the byte-for-byte comparisons.
  std::string Library(const std::string& rel) const { return ReadText(testing::ShippedCopy() + "/" + rel); }

  // Const, so a test that needs other settings, lists or hooks has to copy the Fleet first.
  std::shared_ptr<const Fleet> fleet_;
  std::vector<fs::path> copies_;
};

TEST_F(AssembleTest, RevisionVectors) {
  // Pins the exact hash input: "a.yaml", a newline, the length 5, a newline, then the five bytes
  // of "x: 1" with its line break. Changing the layout would change the revision of bundles whose
  // files are the same.
  EXPECT_EQ(revisionOf({{"a.yaml", "x: 1\n"}}), "006df473a58b4a00");
  // With no files nothing is fed to the hash, so this is the start of the SHA-256 of empty input.
  EXPECT_EQ(revisionOf({}), "e3b0c44298fc1c14");
  // The lengths keep the files apart: moving bytes from one file to the
  // next changes the revision.
  EXPECT_NE(revisionOf({{"a", "xy"}, {"b", ""}}), revisionOf({{"a", "x"}, {"b", "y"}}));
  // The path is hashed as well, so renaming a file changes the revision although its bytes stay
  // the same.
  EXPECT_NE(revisionOf({{"a.yaml", "x: 1\n"}}), revisionOf({{"b.yaml", "x: 1\n"}}));
}

TEST_F(AssembleTest, BundleNames) {
  const std::string lib = testing::ShippedCopy();
  struct Case {
    std::string root, path, want;  // want "" for a refusal
  };
  // Paths are cleaned and then compared by whole components: "//rules/./web" becomes "rules/web",
  // "/etc/mwx" is not under "/etc/mw", and ".." may not climb out. The root itself has no name,
  // and a relative path fits a relative root but not an absolute one.
  const Case cases[] = {
      {"/etc/mw", "/etc/mw/rules/ssh.yaml", "rules/ssh.yaml"},
      {"/etc/mw/", "/etc/mw//rules/./web/x.yaml", "rules/web/x.yaml"},
      {"/etc/mw", lib + "/rules/ssh.yaml", "rules/ssh.yaml"},
      {"", lib + "/parsers/a.yaml", "parsers/a.yaml"},
      {"/etc/mw", "/etc/mwx/rules/ssh.yaml", ""},
      {"/etc/mw", "/etc/mw/../elsewhere/x.yaml", ""},
      {"/etc/mw", "/etc/mw", ""},
      {"/", "/etc/mw/x.yaml", "etc/mw/x.yaml"},
      {"/etc/mw", "rules/ssh.yaml", ""},
      {"conf", "conf/rules/ssh.yaml", "rules/ssh.yaml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.path);
    auto name = bundleName(c.root, c.path);
    if (c.want.empty()) {
      // The streamed value is evaluated only when the assertion fails, which is when a name exists
      // to be read. The same holds for the error() calls streamed after ASSERT_TRUE.
      ASSERT_FALSE(name) << *name;
      // The message repeats path and root as they were given, not in cleaned form, so the ".." row
      // shows its ".." again.
      EXPECT_EQ(name.error().message(), c.path + " is under neither " + c.root + " nor " + lib +
                                            ": it has no name inside a bundle");
    } else {
      ASSERT_TRUE(name) << name.error().message();
      EXPECT_EQ(*name, c.want);
    }
  }
}

TEST_F(AssembleTest, WhatEachMachineReceives) {
  auto web2 = fleet_->Assemble(Machine(*fleet_, "web2"), kDev);
  ASSERT_TRUE(web2) << web2.error().message();
  EXPECT_EQ(web2->Agent, "web2");
  EXPECT_TRUE(web2->Version.Dev);
  // The whole key list is compared, so a file too many fails as surely as one too few: web2 gets
  // no logs.yaml, no exemptions.d/machine.yaml and no ssh rules.
  EXPECT_EQ(Keys(*web2), (std::vector<std::string>{
                             "exemptions.d/controller-cli.yaml",
                             "exemptions.d/lists.yaml",
                             "exemptions.d/own.yaml",
                             "exemptions.d/source-cloudflare.yaml",
                             "exemptions.yaml",
                             "fleet.yaml",
                             "parsers/http-backdoor-probe.yaml",
                             "parsers/http-secret-file.yaml",
                             "parsers/http-secret-probe.yaml",
                             "parsers/http-sqli-probe.yaml",
                             "parsers/http-tech-probe.yaml",
                             "parsers/wp-config-probe.yaml",
                             "parsers/wp-login-fail.yaml",
                             "parsers/wp-login-ok.yaml",
                             "policies/auth.yaml",
                             "policies/exploit.yaml",
                             "policies/severe.yaml",
                             "reports/backdoor-probe.yaml",
                             "reports/php-injection.yaml",
                             "reports/secret-probe.yaml",
                             "reports/sqli.yaml",
                             "reports/tech-probe.yaml",
                             "reports/wp-login-bruteforce.yaml",
                             "rules/backdoor-probe.yaml",
                             "rules/php-injection.yaml",
                             "rules/secret-probe.yaml",
                             "rules/sqli.yaml",
                             "rules/tech-probe.yaml",
                             "rules/wp-login.yaml",
                             "trust.yaml",
                         }));
  // Nothing changes on web2: every file goes out byte for byte.
  EXPECT_TRUE(web2->Rewritten.empty());
  EXPECT_TRUE(web2->Notes.empty());
  for (const auto& [name, data] : web2->Files) {
    // On web2 the files in these four directories come from the library under the same relative
    // names. The others come from the tree or are generated, so the library has nothing to compare
    // them with.
    if (name.starts_with("rules/") || name.starts_with("parsers/") || name.starts_with("policies/") ||
        name.starts_with("reports/")) {
      EXPECT_EQ(data, Library(name)) << name;
    }
  }
  EXPECT_EQ(web2->Files.at("exemptions.yaml"), ReadText(kFixtures + "/fleet/exemptions.yaml"));
  // This file changes its name on the way: exemptions-cli.yaml at the top of the tree goes out
  // inside exemptions.d.
  EXPECT_EQ(web2->Files.at("exemptions.d/controller-cli.yaml"), ReadText(kFixtures + "/fleet/exemptions-cli.yaml"));
  // The revision covers the files alone, so a change in Notes or Rewritten without a change in a
  // file does not move it.
  EXPECT_EQ(web2->Revision, revisionOf(web2->Files));

  auto web1 = fleet_->Assemble(Machine(*fleet_, "web1"), kDev);
  ASSERT_TRUE(web1) << web1.error().message();
  const auto& files = web1->Files;
  // The sources in use: cloudflare everywhere, googlebot on web1 alone; a
  // source not in use and a .yml file are left out.
  EXPECT_TRUE(files.contains("exemptions.d/source-cloudflare.yaml"));
  EXPECT_TRUE(files.contains("exemptions.d/source-googlebot.yaml"));
  EXPECT_FALSE(files.contains("exemptions.d/source-unlisted.yaml"));
  EXPECT_FALSE(files.contains("exemptions.d/other.yml"));
  EXPECT_FALSE(web2->Files.contains("exemptions.d/source-googlebot.yaml"));
  // Its override's ban brings its policy; the added rule comes with its
  // parser, policy and preset.
  for (const char* name : {"policies/severe.yaml", "rules/database.yaml", "parsers/mariadb-auth-fail.yaml",
                           "policies/attack.yaml", "reports/database-intrusion.yaml", "trust.yaml"}) {
    EXPECT_TRUE(files.contains(name)) << name;
  }
  // Sorted as whole strings, which puts "ssh-root: ..." before "ssh: ..." because '-' sorts before
  // ':'. ssh-common-user is absent although the server's level is strict: its file stays the same,
  // as checked further down.
  EXPECT_EQ(web1->Rewritten, (std::vector<std::string>{
                                 "backdoor-probe: level strict (the server's), pack web-essentials: detect-only",
                                 "database: level strict (the server's)",
                                 "php-injection: level strict (the server's), pack web-essentials: detect-only",
                                 "secret-probe: level strict (the server's), pack web-essentials: detect-only",
                                 "sqli: level strict (the server's), pack web-essentials: detect-only",
                                 "ssh-root: level strict (the server's), ban severe",
                                 "ssh: level strict (the server's)",
                                 "tech-probe: level strict (the server's), pack web-essentials: detect-only",
                                 "wp-login: level strict (the server's), pack web-essentials: detect-only",
                             }));
  // Only the changed keys move; comments and every other byte stay.
  std::string ssh = Library("rules/ssh.yaml");
  // 32 is the length of the text being replaced, so the two must be edited together. If the
  // library no longer holds that text, find returns npos and replace throws, which fails the test.
  ssh.replace(ssh.find("threshold: [3/1m, 5/24h, 10/30d]"), 32, "threshold: [2/1m, 3/1d, 5/30d]");
  EXPECT_EQ(files.at("rules/ssh.yaml"), ssh);
  std::string root = Library("rules/ssh-root.yaml");
  // The two keys stand next to each other in the library file, so one replacement of 33 bytes,
  // both line breaks included, covers the new ban and the report switched off.
  root.replace(root.find("ban: ssh\nreport: ssh-brute-force\n"), 33, "ban: severe\nreport: none\n");
  EXPECT_EQ(files.at("rules/ssh-root.yaml"), root);
  // A key the file does not have yet is appended as a last line, whereas the keys of the ssh rules
  // above are changed where they stand.
  EXPECT_EQ(files.at("rules/backdoor-probe.yaml"), Library("rules/backdoor-probe.yaml") + "state: detect-only\n");
  EXPECT_EQ(files.at("rules/ssh-common-user.yaml"), Library("rules/ssh-common-user.yaml"));

  // Entries are grouped by list, office before partners, and each note names the list an entry
  // came from, so an exemption on the machine can be traced back to the controller.
  EXPECT_EQ(files.at("exemptions.d/lists.yaml"),
            "# Lists that exempt this machine (lists/<name>.yaml on the controller).\n"
            "- {ip: 192.0.2.7, note: \"list office\"}\n"
            "- {range: 198.51.100.0/24, note: \"list office\"}\n"
            "- {asn: \"AS64500\", note: \"list partners\"}\n");
  // Addresses and ranges are written plain, while until, note and asn are quoted. Each entry takes
  // several lines here, unlike the one-line entries of lists.yaml.
  EXPECT_EQ(files.at("exemptions.d/machine.yaml"),
            "# This machine's own exemptions, from agents/web1.yaml on the controller.\n"
            "- ip: 192.0.2.10\n"
            "  note: \"the office\"\n"
            "- range: 198.51.100.0/24\n"
            "  until: \"2030-01-01T00:00:00Z\"\n"
            "- asn: \"AS64500\"\n");
  // The first five keys are written for each input even when empty, such as unit: "" or ports: [].
  // The attribution key appears only on the input that has one.
  EXPECT_EQ(files.at("logs.yaml"),
            "# SPDX-License-Identifier: CC0-1.0\n"
            "# The log inputs this machine's declaration names on the controller — they replace agent.yaml's "
            "logs: on this machine (a restart opens new files).\n"
            "logs:\n"
            "  - path: /var/log/nginx/access.log\n"
            "    unit: \"\"\n"
            "    log: http\n"
            "    ports: [80, 443]\n"
            "    target: \"\"\n"
            "  - path: /var/log/nginx/attribution.log\n"
            "    unit: \"\"\n"
            "    log: \"\"\n"
            "    ports: []\n"
            "    target: \"\"\n"
            "    attribution: $remote_addr $remote_port [$time_local] \"$request\" $host\n");
  EXPECT_EQ(files.at("fleet.yaml"), "ipv6_widen_after: 3/10m\nipv6_widen_to: 56\n");

  auto mail1 = fleet_->Assemble(Machine(*fleet_, "mail1"), kDev);
  ASSERT_TRUE(mail1) << mail1.error().message();
  EXPECT_EQ(mail1->Rewritten, (std::vector<std::string>{
                                  "local-scan: state detect-only",
                                  "mail-auth: threshold 5/1m, 20/1h",
                                  "ssh-common-user: pack openssh: level lenient",
                                  "ssh-root: pack openssh: level lenient",
                                  "ssh: pack openssh: level lenient",
                              }));
  // The tree's own rule and parser, under their names in the tree; the
  // parser written inside the rule and the built-in default preset are no
  // files of their own. Reporting by the controller unticks nothing.
  EXPECT_EQ(mail1->Files.at("parsers/local-probe.yaml"), ReadText(kFixtures + "/fleet/parsers/local-probe.yaml"));
  // A rule from the tree is rewritten the same way as a library rule: its text is kept and the
  // missing state key is added at the end.
  EXPECT_EQ(mail1->Files.at("rules/local-scan.yaml"),
            ReadText(kFixtures + "/fleet/rules/local-scan.yaml") + "state: detect-only\n");
  EXPECT_FALSE(mail1->Files.contains("reports/default.yaml"));
  EXPECT_NE(mail1->Files.at("rules/ssh-root.yaml").find("report: ssh-brute-force\n"), std::string::npos);
  EXPECT_EQ(mail1->Files.at("exemptions.d/lists.yaml"),
            "# Lists that exempt this machine (lists/<name>.yaml on the controller).\n"
            "- {country: FR, note: \"list france\"}\n"
            "- {ip: 192.0.2.7, note: \"list office\"}\n"
            "- {range: 198.51.100.0/24, note: \"list office\"}\n");
  // The file is absent, not present without entries. That matters for logs.yaml, since by its own
  // header it replaces the log inputs of agent.yaml on the machine.
  EXPECT_FALSE(mail1->Files.contains("logs.yaml"));
  EXPECT_FALSE(mail1->Files.contains("exemptions.d/machine.yaml"));

  // Without a FeedFile hook (as in the configuration's own trial) no set
  // file goes out.
  for (const auto& [name, data] : mail1->Files) EXPECT_FALSE(name.starts_with("lists/")) << name;

  // The same snapshot assembles the same bytes again.
  auto again = fleet_->Assemble(Machine(*fleet_, "web1"), kDev);
  ASSERT_TRUE(again);
  // Equal revisions mean equal names and bytes, so this one comparison covers the generated files
  // too.
  EXPECT_EQ(again->Revision, web1->Revision);
  EXPECT_NE(web1->Revision, web2->Revision);
  EXPECT_EQ(web1->Revision.size(), 16u);
}

TEST_F(AssembleTest, BlockListSetsWhereTheirScopeCovers) {
  Fleet f = *fleet_;
  std::vector<std::string> asked;
  // The hook is asked for a list by name, and the bytes it returns go out as lists/<name>.set;
  // nullopt means there is no set for it. Recording the calls shows which lists were asked for,
  // not only which files came out.
  f.FeedFile = [&](std::string_view list) -> std::optional<std::string> {
    asked.emplace_back(list);
    if (list == "bad-nets") return std::string("203.0.113.0/24\n");
    return std::nullopt;
  };
  auto web1 = f.Assemble(Machine(f, "web1"), kDev);
  ASSERT_TRUE(web1) << web1.error().message();
  EXPECT_EQ(web1->Files.at("lists/bad-nets.set"), "203.0.113.0/24\n");
  EXPECT_EQ(asked, (std::vector<std::string>{"bad-nets"}));  // exempt-only lists are never asked

  // Emptied so that the check below speaks of web2 alone: a list whose scope does not cover the
  // machine must not even be asked for.
  asked.clear();
  auto web2 = f.Assemble(Machine(f, "web2"), kDev);  // runs no openssh pack
  ASSERT_TRUE(web2);
  EXPECT_FALSE(web2->Files.contains("lists/bad-nets.set"));
  EXPECT_TRUE(asked.empty());
}

TEST_F(AssembleTest, FeatureGatesByAgentVersion) {
  struct Case {
    const char* version;
    // Each flag says whether an agent of that version gets the newer form: the attribution log
    // input, the preset's brief, and "report: none" on a rule.
    bool attribution, brief, unticked;
  };
  // The rows pin two steps exactly: attribution starts at dev.317 (316 does not have it) and brief
  // at dev.321 (320 does not). Unticking starts after 321 and by 335 at the latest. "0.1.0-dev.5"
  // with a hyphen and "0.1.0~dev" without a number open no gate, while 1.0.0~dev.3 opens all
  // three.
  const Case cases[] = {
      {"dev", true, true, true},
      {"0.1.0", true, true, true},
      {"0.2.0", true, true, true},
      {"1.0.0~dev.3", true, true, true},
      {"0.1.0~dev.320", true, false, false},
      {"0.1.0~dev.317", true, false, false},
      {"0.1.0~dev.316", false, false, false},
      {"0.1.0~dev.321", true, true, false},
      {"0.1.0~dev.335", true, true, true},
      {"0.1.0-dev.5", false, false, false},
      {"0.1.0~dev", false, false, false},
  };
  const Agent& web1 = Machine(*fleet_, "web1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    version::Version v = V(c.version);
    auto b = fleet_->Assemble(web1, v);
    ASSERT_TRUE(b) << b.error().message();
    std::vector<std::string> notes;
    const std::string logs = b->Files.at("logs.yaml");
    EXPECT_EQ(logs.find("attribution.log") != std::string::npos, c.attribution);
    // For an older agent the input is left out and a note says so; the bundle is still built, and
    // the machine's other log input is not affected.
    if (!c.attribution) {
      notes.push_back("log input /var/log/nginx/attribution.log is an attribution log, which agent web1 (" +
                      v.String() + ") does not read yet — left out until it is upgraded");
    }
    const std::string preset = b->Files.at("reports/ssh-brute-force.yaml");
    EXPECT_EQ(preset.find("brief:") != std::string::npos, c.brief);
    if (!c.brief) {
      std::string cut = Library("reports/ssh-brute-force.yaml");
      // Called with a position alone, erase drops everything from there to the end, so the
      // expected text is right only while brief is the preset's last line.
      cut.erase(cut.find("brief: SSH brute force\n"));
      EXPECT_EQ(preset, cut);
    }
    // An agent below this gate receives the rule without "report: none", and the last note tells
    // the operator that it keeps reporting.
    EXPECT_EQ(b->Files.at("rules/ssh-root.yaml").find("report: none") != std::string::npos, c.unticked);
    // Notes come in the order found: presets (library order), then logs,
    // then rules.
    std::vector<std::string> want;
    if (!c.brief) {
      for (const char* p : {"backdoor-probe", "database-intrusion", "php-injection", "secret-probe", "sqli",
                            "ssh-brute-force", "tech-probe", "wp-login-bruteforce"}) {
        want.push_back(std::string("report preset ") + p + " has a brief, which agent web1 (" + v.String() +
                       ") does not read yet — its comments open with the full text until it is upgraded");
      }
    }
    // The log input's note, if there is one, belongs between the preset notes and the rule note;
    // notes are not sorted, so the order of these inserts is part of what is tested.
    want.insert(want.end(), notes.begin(), notes.end());
    if (!c.unticked) {
      want.push_back("rule ssh-root is unticked for AbuseIPDB, which agent web1 (" + v.String() +
                     ") cannot be told yet — it keeps reporting it until it is upgraded");
    }
    EXPECT_EQ(b->Notes, want);
  }
}

TEST_F(AssembleTest, TheOldFormatIsRefused) {
  struct Case {
    const char* version;
    bool refused;
  };
  // The refusal goes by the release number: 0.0.9~dev.900 is refused however high its build number
  // is, while 0.1.0~dev.5, a build from before 0.1.0, already passes.
  const Case cases[] = {{"0.0.9", true}, {"0.0.4", true}, {"0.0.9~dev.900", true},
                        {"dev", false},  {"0.1.0~dev.5", false}, {"0.1.0", false}};
  const Agent& web2 = Machine(*fleet_, "web2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto b = fleet_->Assemble(web2, V(c.version));
    EXPECT_EQ(!b, c.refused);
    // Checks !b again because the EXPECT above does not end the test, and error() may be read only
    // when the assembly failed.
    if (c.refused && !b) {
      // The message names the release without its suffix. substr(4, 1) picks the last digit, so
      // "0.0.9~dev.900" gives "0.0.9"; a version with a two-digit last part would need another
      // way.
      EXPECT_EQ(b.error().message(),
                "agent web2 runs 0.0." + std::string(c.version).substr(4, 1) +
                    ", which reads the configuration format of the 0.0.x releases — this controller writes the "
                    "0.1.0 format; upgrade the agent (it keeps running what it last received meanwhile)");
      // A plain error and not a list, because no line of any file is at fault.
      EXPECT_EQ(b.error().As<ac::Errors>(), nullptr);
    }
  }
  // A Fleet that was never loaded has no defaults to build on, so it is refused even for a machine
  // and a version that assemble elsewhere.
  EXPECT_EQ(Fleet{}.Assemble(web2, kDev).error().message(), "no defaults loaded");
}

TEST_F(AssembleTest, FleetYamlOnlyForAUsableWidening) {
  struct Case {
    const char* widen_to;
    const char* after;
    bool written;
  };
  // The file is written only when both settings are usable together: 2/1h is enough but a count of
  // 1 is not, 56 and 48 are accepted but 64 is not, and leaving either setting empty means no
  // file.
  const Case cases[] = {
      {"56", "3/10m", true}, {"48", "2/1h", true},  {"56", "1/10m", false},
      {"64", "3/10m", false}, {"", "3/10m", false}, {"56", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.widen_to) + " " + c.after);
    Fleet f = *fleet_;
    f.Controller.IPv6.WidenTo = c.widen_to;
    // An unset threshold is the default value, not a parsed empty text, so the last row skips the
    // parser.
    f.Controller.IPv6.WidenAfter = *c.after ? *ac::ParseThreshold(c.after) : ac::Threshold{};
    auto b = f.Assemble(Machine(f, "web2"), kDev);
    ASSERT_TRUE(b) << b.error().message();
    ASSERT_EQ(b->Files.contains("fleet.yaml"), c.written);
    if (c.written) {
      EXPECT_EQ(b->Files.at("fleet.yaml"),
                std::string("ipv6_widen_after: ") + c.after + "\nipv6_widen_to: " + c.widen_to + "\n");
    }
  }
}

TEST_F(AssembleTest, MachineExemptionFiles) {
  struct Case {
    const char* what;
    std::vector<Ex> exemptions;
    std::string body;  // below the header line
  };
  const std::vector<Case> cases = {
      {"a note alone is skipped whole", {Ex{.note = "nothing else"}}, ""},
      {"the first of ip, range, country, asn",
       {Ex{.ip = "192.0.2.5", .range = "192.0.2.0/24", .note = "both"}, Ex{.country = "FR", .asn = "as3215"}},
       "- ip: 192.0.2.5\n  note: \"both\"\n- country: FR\n"},
      {"only until and note ride along",
       {Ex{.range = "2001:db8::/32", .until = "2030-08-14T18:00:00+02:00", .note = "v6", .only_paths = {"/x"}}},
       "- range: 2001:db8::/32\n  until: \"2030-08-14T18:00:00+02:00\"\n  note: \"v6\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet f = *fleet_;
    Agent a = Machine(f, "web2");
    // Replaces the declared exemptions altogether, so the file below holds nothing from the
    // fixture.
    a.Exemptions.assign(c.exemptions.begin(), c.exemptions.end());
    auto b = f.Assemble(a, kDev);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->Files.at("exemptions.d/machine.yaml"),
              "# This machine's own exemptions, from agents/web2.yaml on the controller.\n" + c.body);
  }
}

// A value that holds a line break cannot add entries of its own: a value
// of the wrong form is refused before anything is written, and every other
// text is one scalar.
TEST_F(AssembleTest, ExemptionValuesCannotInjectEntries) {
  // Copied raw behind a value, this text would end the line and start an entry of its own, one
  // that exempts every IPv4 address.
  const std::string inject = "\n- range: 0.0.0.0/0";
  struct Case {
    const char* what;
    Ex exemption;
    std::string problem;  // "" when the bundle is built
  };
  // The first four values have a fixed form and are refused with the line break and quote shown
  // escaped in the message. A note is free text, so it must be accepted and come back unchanged.
  const std::vector<Case> cases = {
      {"ip", Ex{.ip = "192.0.2.1" + inject}, "agent web2: invalid ip \"192.0.2.1\\n- range: 0.0.0.0/0\""},
      {"range", Ex{.range = "192.0.2.0/24" + inject},
       "agent web2: invalid range \"192.0.2.0/24\\n- range: 0.0.0.0/0\" (write CIDR, e.g. 198.51.100.0/24)"},
      {"country", Ex{.country = "FR" + inject},
       "agent web2: invalid country \"FR\\n- range: 0.0.0.0/0\" (write a two-letter code, e.g. FR)"},
      {"asn", Ex{.asn = "AS1\"" + inject}, "agent web2: invalid asn \"AS1\\\"\\n- range: 0.0.0.0/0\" (write e.g. AS3215)"},
      {"note", Ex{.ip = "192.0.2.1", .note = "x\"" + inject}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet f = *fleet_;
    Agent a = Machine(f, "web2");
    a.Exemptions = {ac::Exemption(c.exemption)};
    auto b = f.Assemble(a, kDev);
    if (!c.problem.empty()) {
      // Refused before any file is written, so the problem points at the machine's declaration on
      // the controller and not at a file of the bundle.
      EXPECT_EQ(Problems(b), (std::vector<std::string>{a.File + ":" + std::to_string(a.Line) + ": " + c.problem}));
      continue;
    }
    ASSERT_TRUE(b) << b.error().message();
    // Parsing the file back is the real check: one entry in the list and a note equal to the
    // input, quote and line break included, show that the value stayed a single scalar.
    auto doc = yaml::Parse(b->Files.at("exemptions.d/machine.yaml"));
    ASSERT_TRUE(doc);
    const yaml::Node* top = (*doc)->Top();
    ASSERT_EQ(top->content.size(), 1u);
    EXPECT_EQ(top->content[0]->Get("note")->value, c.exemption.note);
  }

  // until is no form of the four: it is written as one scalar, which the
  // trial load then refuses.
  Fleet f = *fleet_;
  Agent a = Machine(f, "web2");
  a.Exemptions = {ac::Exemption(Ex{.ip = "192.0.2.1", .until = "2030-01-01T00:00:00Z" + inject})};
  auto b = f.Assemble(a, kDev);
  ASSERT_FALSE(b);
  auto problems = Problems(b);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("web2:exemptions.d/machine.yaml:2: until ")) << problems[0];
}

TEST_F(AssembleTest, ListValuesCannotInjectEntries) {
  struct Case {
    const char* what;
    List list;
    std::string problem;
  };
  const std::string inject = "\n- range: 0.0.0.0/0";
  // "f" with a line break is two characters long, so counting characters would not catch it. An
  // IPv6 address with a zone is refused like any other text that is no address or prefix. These
  // problems carry the list's file but no line.
  const std::vector<Case> cases = {
      {"country", List{.File = "lists/evil.yaml", .Name = "evil", .Country = "f\n", .Allow = {.Fleet = true}},
       "lists/evil.yaml: list evil: country \"f\\n\" is not an ISO code"},
      {"prefix", List{.File = "lists/evil.yaml", .Name = "evil", .Prefixes = {"192.0.2.1" + inject},
                      .Allow = {.Fleet = true}},
       "lists/evil.yaml: list evil: \"192.0.2.1\\n- range: 0.0.0.0/0\" is not an address or a prefix"},
      {"zone", List{.File = "lists/evil.yaml", .Name = "evil", .Prefixes = {"fe80::1%eth0"},
                    .Allow = {.Fleet = true}},
       "lists/evil.yaml: list evil: \"fe80::1%eth0\" is not an address or a prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fleet f = *fleet_;
    f.Lists.push_back(std::make_shared<List>(c.list));
    EXPECT_EQ(Problems(f.Assemble(Machine(f, "web2"), kDev)), (std::vector<std::string>{c.problem}));
  }

  // A list's name is written inside its note, one quoted scalar.
  Fleet f = *fleet_;
  // The name closes the quote and the brace before its line break, which is what it would take to
  // leave the one-line {asn: ..., note: "..."} form the entry is written in.
  f.Lists.push_back(std::make_shared<List>(
      List{.File = "lists/evil.yaml", .Name = "evil\"}" + inject, .ASN = 64501, .Allow = {.Fleet = true}}));
  auto b = f.Assemble(Machine(f, "web2"), kDev);
  ASSERT_TRUE(b) << b.error().message();
  auto doc = yaml::Parse(b->Files.at("exemptions.d/lists.yaml"));
  ASSERT_TRUE(doc);
  const yaml::Node* top = (*doc)->Top();
  ASSERT_EQ(top->content.size(), 3u);  // office's two, and this one
  // The new list comes last although "evil" sorts before "office": entries follow the order of
  // f.Lists, not the names. The number 64501 is written with its AS prefix.
  EXPECT_EQ(top->content[2]->Get("asn")->value, "AS64501");
  EXPECT_EQ(top->content[2]->Get("note")->value, "list evil\"}" + inject);
}

TEST_F(AssembleTest, ATrialLoadThatFails) {
  // A declaration the configuration's own checks let through, whose
  // assembled files no agent could load.
  Fleet f = *fleet_;
  auto bad = std::make_shared<Agent>();
  bad->File = kFixtures + "/broken/agents/bad1.yaml";
  Decoded d = decodeStrict(ReadText(bad->File), *bad);
  ASSERT_FALSE(d.err) << d.err->message();
  // Carried over by hand because the declaration did not come through a load; problems about a
  // machine are reported at its File and Line.
  bad->Line = d.line;
  f.Agents.push_back(bad);
  // Run after the machine is added, so that it gets the fleet's defaults like the others before it
  // is assembled.
  f.applyDefaults();

  auto b = f.Assemble(*bad, kDev);
  // Both problems come back from one trial, each under the machine and the bundle's own file name,
  // so the temporary directory does not show in the text.
  EXPECT_EQ(Problems(b), (std::vector<std::string>{
                             "bad1:agent.yaml:1: a log input needs a path or a unit",
                             "bad1:exemptions.d/machine.yaml:2: until \"next week\" is not an RFC3339 time (write "
                             "e.g. 2026-08-14T18:00:00Z)",
                         }));
}

TEST_F(AssembleTest, RulesThatFailToRenderAreCollected) {
  fs::path tree = CopyTree("fleet");
  // Two library rules replaced by the tree's own copies, which then turn
  // into something no rule file can be.
  WriteText(tree / "rules/ssh.yaml", Library("rules/ssh.yaml"));
  // The copies must be in the tree before it is loaded, so that the two rules resolve to the
  // tree's files; only then can the later edits reach them.
  WriteText(tree / "rules/ssh-root.yaml", Library("rules/ssh-root.yaml"));
  auto loaded = testing::LoadTree(tree.string());
  ASSERT_NE(loaded, nullptr);
  WriteText(tree / "rules/ssh.yaml", "- not\n- a mapping\n");
  WriteText(tree / "rules/ssh-root.yaml", "[also, not, one]\n");
  // A snapshot keeps the files as it first read them; a fresh set of
  // reads sees the edits.
  EXPECT_TRUE(loaded->Assemble(Machine(*loaded, "web1"), kDev));
  // A copied Fleet still points at the same FileReads and would see the old bytes, so it is given
  // a new one before it is assembled again.
  auto f = std::make_shared<Fleet>(*loaded);
  f->Reads = std::make_shared<FileReads>();
  const Agent& web1 = Machine(*f, "web1");
  std::string at = web1.File + ":" + std::to_string(web1.Line) + ": ";
  // Both rules are reported in one go instead of stopping at the first. web1 changes both of them,
  // so they have to be parsed and edited, which a file that is no mapping does not allow.
  EXPECT_EQ(Problems(f->Assemble(web1, kDev)), (std::vector<std::string>{
                                                   at + "agent web1: rule ssh-root: not a mapping",
                                                   at + "agent web1: rule ssh: not a mapping",
                                               }));
  // A machine on which both go out as written reads them as they are now,
  // and the trial load refuses them.
  auto web2 = f->Assemble(Machine(*f, "web2"), kDev);
  // web2 runs neither of the two rules, so the edited files are not in its bundle and it still
  // assembles.
  EXPECT_TRUE(web2) << web2.error().message();
}

TEST_F(AssembleTest, FilesOutsideBothRootsHaveNoName) {
  fs::path tree = CopyTree("fleet");
  auto loaded = testing::LoadTree(tree.string());
  ASSERT_NE(loaded, nullptr);
  Fleet f = *loaded;
  // Moved after loading: the paths already resolved still lead into the tree, which now lies under
  // neither root. mail1 serves here because it uses a parser of the tree's own.
  f.Root = (tree / "elsewhere").string();
  auto b = f.Assemble(Machine(f, "mail1"), kDev);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), (tree / "parsers/local-probe.yaml").string() + " is under neither " + f.Root +
                                     " nor " + testing::ShippedCopy() + ": it has no name inside a bundle");
}

TEST_F(AssembleTest, OptionalFilesAndTheDefaultPreset) {
  fs::path tree = CopyTree("fleet");
  for (const char* name : {"trust.yaml", "exemptions.yaml", "exemptions-cli.yaml"}) fs::remove(tree / name);
  fs::remove_all(tree / "exemptions.d");
  // Written before the load so that the fleet finds it. The built-in default preset is no file and
  // is not sent, but one the tree supplies has to reach the machine.
  WriteText(tree / "reports/default.yaml", "report: default\ncategories: [brute-force]\nsays: Our own words.\n");
  auto f = testing::LoadTree(tree.string());
  ASSERT_NE(f, nullptr);
  auto b = f->Assemble(Machine(*f, "mail1"), kDev);
  ASSERT_TRUE(b) << b.error().message();
  for (const char* name : {"trust.yaml", "exemptions.yaml", "exemptions.d/controller-cli.yaml"}) {
    EXPECT_FALSE(b->Files.contains(name)) << name;
  }
  // local-scan names no preset: the tree's own default goes with it.
  EXPECT_EQ(b->Files.at("reports/default.yaml"), "report: default\ncategories: [brute-force]\nsays: Our own words.\n");
}

TEST_F(AssembleTest, TheTrialDirectoryNeverOutlivesTheCall) {
  // Chosen while TMPDIR still has its old value, so this directory itself lies in the usual
  // temporary directory and TearDown can remove it.
  fs::path tmp = fs::temp_directory_path() / ("moat-assemble-tmp-" + std::to_string(::getpid()));
  fs::remove_all(tmp);
  fs::create_directories(tmp);
  copies_.push_back(tmp);
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate what getenv returned; afterwards the old pointer is only
  // compared with null.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  Fleet f = *fleet_;
  Agent ok = Machine(f, "web2");
  Agent bad = ok;
  // "soon" passes the checks made before writing and fails in the trial load, so this call ends
  // after its directory was created, which is the way out worth testing.
  bad.Exemptions = {ac::Exemption(Ex{.ip = "192.0.2.1", .until = "soon"})};
  // EXPECT and not ASSERT up to the restore below: leaving early would keep TMPDIR pointing at a
  // directory that TearDown deletes.
  EXPECT_TRUE(f.Assemble(ok, kDev));
  EXPECT_FALSE(f.Assemble(bad, kDev));
  EXPECT_TRUE(fs::is_empty(tmp));

  // A variable that was not set is unset again and not set to an empty text, because the two are
  // not the same to later tests.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(AssembleTest, ConcurrentAssemblies) {
  auto first = fleet_->Assemble(Machine(*fleet_, "web1"), kDev);
  ASSERT_TRUE(first);
  // One slot per thread, sized beforehand and not resized later, so the threads write without a
  // lock.
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop goes on while the thread runs. All threads
    // share one snapshot and with it one FileReads, which is what is put under load.
    threads.emplace_back([&, i] {
      auto b = fleet_->Assemble(Machine(*fleet_, i % 2 ? "web1" : "mail1"), kDev);
      // An error is stored as text instead of being asserted inside the thread; it then shows up
      // as a mismatch in the comparison after the join.
      got[i] = b ? b->Revision : b.error().message();
    });
  }
  for (auto& t : threads) t.join();
  auto mail1 = fleet_->Assemble(Machine(*fleet_, "mail1"), kDev);
  ASSERT_TRUE(mail1);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i % 2 ? first->Revision : mail1->Revision);
}


// ---- the trial load proven in parts ----

// The outcome of an assembly as text: the revision, or every problem with
// scratch directory names blanked.
std::string Outcome(const Result<Bundle>& b) {
  // The "ok" at the front lets callers tell success from failure by the first two characters,
  // without knowing the revision.
  if (b) return "ok " + b->Revision;
  std::string out;
  for (const auto& p : Problems(b)) out += p + "\n";
  // The random end of the directory name differs between runs, so two equal failures would look
  // different without this. Static, so the pattern is compiled once for the many calls.
  static const std::regex scratch("moatwarden-assemble-[A-Za-z0-9]+");
  return std::regex_replace(out, scratch, "moatwarden-assemble-X");
}

// Every machine of f assembled with one whole trial load and with the
// proof in parts must come out the same, problems in the same order.
void ExpectPartsAgree(const Fleet& f, const std::vector<version::Version>& versions) {
  Fleet whole = f;
  // An empty digest selects the single whole trial load, which serves as the reference for the
  // proof in parts.
  whole.LibraryDigest.clear();
  Fleet parts = f;
  parts.LibraryDigest = DigestLibrary(ac::LibraryDir());
  // With an empty digest both sides would take the same path and the comparison would prove
  // nothing, so the function stops here.
  ASSERT_FALSE(parts.LibraryDigest.empty());
  for (const auto& a : f.Agents) {
    for (const auto& v : versions) {
      std::string w = Outcome(whole.Assemble(*a, v));
      EXPECT_EQ(Outcome(parts.Assemble(*a, v)), w) << a->Name << " " << v.String();
      // A second time comes from the memo and must not differ either.
      EXPECT_EQ(Outcome(parts.Assemble(*a, v)), w) << a->Name << " " << v.String() << " (remembered)";
    }
  }
}

// A fleet parsed and defaulted without Load's own trial, so trees whose
// trial fails can be compared too.
Fleet Unproven(const fs::path& tree, const std::vector<std::string>& extra_declarations) {
  // The tree itself must load; only the declarations added afterwards may be ones whose trial
  // fails.
  Fleet f = *testing::LoadTree(tree.string());
  for (const auto& path : extra_declarations) {
    auto a = std::make_shared<Agent>();
    a->File = path;
    Decoded d = decodeStrict(ReadText(path), *a);
    EXPECT_FALSE(d.err) << path << ": " << d.err->message();
    a->Line = d.line;
    f.Agents.push_back(a);
  }
  // The added machines missed the defaults applied during the load, so they are applied again
  // before anything is assembled.
  f.applyDefaults();
  return f;
}

TEST_F(AssembleTest, ProofInPartsAgreesOnTheFixtures) {
  Fleet f = Unproven(kFixtures + "/fleet", {kFixtures + "/broken/agents/bad1.yaml"});
  // The versions cover three paths: everything sent, refused for the old format before any trial,
  // and build 320, which gets attribution inputs but no briefs.
  ExpectPartsAgree(f, {kDev, V("0.0.4"), V("0.1.0~dev.320.gabc")});
}

TEST_F(AssembleTest, ProofInPartsAgreesOnAGeneratedFleet) {
  fs::path tree = CopyTree("fleet");
  // Shared files with problems of their own, beside the machines' own ones.
  WriteText(tree / "exemptions.d/broken.yaml", "- ip: 192.0.2.300\n- range: nowhere\n");
  WriteText(tree / "trust.yaml", "- origin: AS3215\n  require: 2x\n- origin: nowhere\n  require: lots\n");
  // "[]" declares an empty list of packs, while "" leaves the key out altogether; both are tried.
  const char* packs[] = {"[openssh, web-essentials]", "[openssh, postfix-dovecot]", "[openssh]", "[]", ""};
  const char* levels[] = {"standard", "strict", "lenient", "instant"};
  const char* logs[] = {
      "logs:\n  - path: /var/log/%s.log\n    log: http\n",
      "logs:\n  - log: ssh\n",  // no path nor unit: the agent refuses it
      "logs:\n  - path: /var/log/a.log\n    log: http\n  - unit: nginx.service\n    log: http\n",
      "",
  };
  std::vector<std::string> extra;
  // Each choice uses its own stride so that they combine: packs change on each step and levels on
  // each fifth, so 20 machines in a row cover all 20 pairs, twelve times over in 240.
  for (int i = 0; i < 240; ++i) {
    std::string name = Sprintf("gen%03d", i);
    std::string text = "agent: " + name + "\n";
    if (const char* p = packs[i % 5]; *p != '\0') text += std::string("packs: ") + p + "\n";
    text += std::string("level: ") + levels[(i / 5) % 4] + "\n";
    if (i % 3 == 0) text += "state: detect-only\n";
    if (i % 7 == 0) text += "rules:\n  ssh:\n    threshold: 4/10m\n";
    std::string log = logs[(i / 2) % 4];
    // Only the first log text has a placeholder; the machine's name in it gives each such machine
    // a log path of its own, so its inputs cannot pass for another's.
    if (size_t at = log.find("%s"); at != std::string::npos) log.replace(at, 2, name);
    text += log;
    if (i % 11 == 0) {
      text += "exemptions:\n  - ip: 192.0.2.9\n    until: soon\n";
    } else if (i % 2 == 0) {
      text += Sprintf("exemptions:\n  - ip: 192.0.2.%d\n    note: %s\n", i % 250 + 1, name);
    }
    fs::path p = tree / "generated" / (name + ".yaml");
    WriteText(p, text);
    extra.push_back(p.string());
  }
  Fleet f = Unproven(kFixtures + "/fleet", extra);
  // The fleet is loaded from the intact fixture and only then pointed at the copy, because the
  // spoiled shared files there could fail the load's own trial before anything is compared.
  f.Root = tree.string();
  ExpectPartsAgree(f, {kDev});
}

TEST_F(AssembleTest, TheMemoFollowsTheLibraryAndTheMachinesOwnInputs) {
  // Two machines that differ in one exemption: each gets its own verdict.
  Fleet f = Unproven(kFixtures + "/fleet", {});
  f.LibraryDigest = DigestLibrary(ac::LibraryDir());
  auto good = std::make_shared<Agent>(*f.declaration("web2"));
  auto bad = std::make_shared<Agent>(*good);
  // Apart from this name the machine still equals the good one; the exemption added below is the
  // only input that can change its verdict.
  bad->Name = "web2b";
  ac::Exemption late;
  late.IP = "192.0.2.7";
  late.Until = "whenever";
  bad->Exemptions.push_back(late);
  EXPECT_EQ(Outcome(f.Assemble(*good, kDev)).substr(0, 2), "ok");
  EXPECT_NE(Outcome(f.Assemble(*bad, kDev)).find("until \"whenever\""), std::string::npos);
  // The good machine is asked again after the bad one: a failure must not be remembered for a
  // machine that shares the same rules, just as the first success must not cover the bad one.
  EXPECT_EQ(Outcome(f.Assemble(*good, kDev)).substr(0, 2), "ok");

  // Agents of two versions receive different files for one machine; the
  // memo keeps their verdicts apart.
  auto attr = std::make_shared<Agent>(*good);
  attr->Name = "web2c";
  ac::LogInput in;
  in.Path = "/var/log/nginx/attribution.log";
  // The format names a field that does not exist, so an agent that reads attribution logs refuses
  // it. Build 316 lies below the gate at 317 and is not sent the input at all.
  in.Attribution = "$remote_addr $no_such_field";
  attr->LogInputs.push_back(in);
  std::string knows = Outcome(f.Assemble(*attr, kDev));
  std::string old = Outcome(f.Assemble(*attr, V("0.1.0~dev.316")));
  Fleet whole = f;
  whole.LibraryDigest.clear();
  EXPECT_EQ(knows, Outcome(whole.Assemble(*attr, kDev)));
  EXPECT_EQ(old, Outcome(whole.Assemble(*attr, V("0.1.0~dev.316"))));
  // Makes sure the comparisons above involved a real failure; two runs that both succeed would say
  // nothing about keeping the versions apart.
  EXPECT_NE(knows.substr(0, 2), "ok") << knows;

  // A library file edited between two loads is proven again.
  fs::path lib = fs::temp_directory_path() / ("moat-assemble-editlib-" + std::to_string(::getpid()));
  fs::remove_all(lib);
  fs::copy(testing::ShippedCopy(), lib, fs::copy_options::recursive);
  copies_.push_back(lib);
  // This namespace and agent::config each have a setter for the library directory. Both are
  // pointed at the copy, so the edit below leaves the shipped copy alone.
  SetLibraryDir(lib.string());
  ac::SetLibraryDir(lib.string());
  auto before = Load(kFixtures + "/fleet");
  // This first load must pass, so that the second one has a success it could wrongly reuse.
  ASSERT_TRUE(before) << before.error().message();
  // The unclosed parenthesis is no valid regular expression. Adding the file also changes the
  // library's digest, so the verdict remembered from the first load no longer applies.
  WriteText(lib / "parsers/broken-extra.yaml", "parser: broken-extra\nlog: ssh\nregex: '('\n");
  auto after = Load(kFixtures + "/fleet");
  EXPECT_FALSE(after);
  fs::remove(lib / "parsers/broken-extra.yaml");
  // With the file gone the library has its first content again, and the failure in between must
  // not stick to it.
  EXPECT_TRUE(Load(kFixtures + "/fleet"));
}

}  // namespace
}  // namespace mw::config
