// The validation pass over small fixture trees (testdata/<tree>), each
// compared with its sorted list of errors (want.txt) and notes (notes.txt),
// and a sound tree with its defaults and scaled thresholds.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/config/config_testing.h"
#include "agent/config/load.h"
#include "agent/config/validate.h"
#include "yaml/parse.h"

namespace mw::agent::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Decodes one file strictly; File is the path relative to the tree.
template <class T>
void DecodeFile(const fs::path& root, const std::string& rel, T& out, int* line = nullptr) {
  // An ASSERT that fails returns from this helper only, not from the test, so the caller goes on
  // with whatever out holds by then. The test is marked as failed all the same.
  auto doc = yaml::Parse(ReadFile(root / rel));
  ASSERT_TRUE(doc) << rel << ": " << doc.error().message();
  Status s = yaml::DecodeStrict(**doc, out);
  ASSERT_TRUE(s) << rel << ": " << s.error().message();
  if (line != nullptr && (*doc)->Top() != nullptr) *line = (*doc)->Top()->line;
}

// The YAML files of root/folder and of its subfolders one level down, in
// path order, with each file's subfolder.
std::vector<std::pair<std::string, std::string>> EntityFiles(const fs::path& root, const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  // A fixture tree needs to hold only the folders it exercises; a missing one counts as having no
  // entities.
  if (!fs::is_directory(root / folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root / folder)) {
    if (!e.is_regular_file() || e.path().extension() != ".yaml") continue;
    fs::path rel = fs::relative(e.path(), root);
    // For rules/web/a.yaml under folder rules this gives "web"; for a file directly in the folder
    // it gives ".", which is stored as an empty string.
    fs::path sub = fs::relative(e.path().parent_path(), root / folder);
    out.emplace_back(rel.string(), sub == "." ? "" : sub.string());
  }
  // Directory iteration has no defined order. The tests index entities by position, as with
  // c.Rules[0], so the list is sorted by path.
  std::sort(out.begin(), out.end());
  return out;
}

// Each file holds one entity. Its position is set here because the decoder fills only the YAML
// fields, and the expected error texts start with file and line.
template <class T>
void LoadEntities(const fs::path& root, const std::string& folder, std::vector<std::shared_ptr<T>>& list) {
  for (const auto& [rel, dir] : EntityFiles(root, folder)) {
    auto e = std::make_shared<T>();
    DecodeFile(root, rel, *e, &e->Line);
    e->File = rel;
    // Only entity types that have a Dir member receive the subfolder; for the others this line
    // compiles to nothing.
    if constexpr (requires { e->Dir; }) e->Dir = dir;
    list.push_back(e);
  }
}

// One file holds a sequence of entries here, unlike LoadEntities. A missing file leaves the list
// as it is.
template <class T>
void LoadList(const fs::path& root, const std::string& rel, std::vector<std::shared_ptr<T>>& list) {
  if (!fs::exists(root / rel)) return;
  auto doc = yaml::Parse(ReadFile(root / rel));
  ASSERT_TRUE(doc);
  std::vector<T> entries;
  ASSERT_TRUE(yaml::DecodeStrict(**doc, entries)) << rel;
  const yaml::Node* seq = (*doc)->Top();
  // Entry i was decoded from the i-th child of the sequence, so its line is that child's line and
  // an error points at the entry, not at the top of the file. With no entries the loop does not
  // run and seq is not touched.
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].setPos(rel, seq->content[i]->line);
    list.push_back(std::make_shared<T>(entries[i]));
  }
}

// Reads a fixture tree as the loader lays one out (no library under it),
// with the parsers written inside rules.
Config LoadTree(const std::string& name) {
  fs::path root = fs::path(MOAT_TESTDATA) / name;
  Config c;
  if (fs::exists(root / "agent.yaml")) {
    DecodeFile(root, "agent.yaml", c.Agent, &c.Agent.Line);
    c.Agent.File = "agent.yaml";
  }
  LoadEntities(root, "parsers", c.Parsers);
  LoadEntities(root, "rules", c.Rules);
  LoadEntities(root, "policies", c.Policies);
  LoadEntities(root, "reports", c.Reports);
  LoadEntities(root, "packs", c.Packs);
  // This has to follow the loading of the rules it reads from. The parsers it finds go after those
  // that have files of their own.
  for (auto& p : inlineParsers(c.Rules)) c.Parsers.push_back(std::move(p));
  LoadList(root, "trust.yaml", c.Trust);
  LoadList(root, "exemptions.yaml", c.Exemptions);
  return c;
}

std::vector<std::string> Texts(const Errors& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

class Fixture : public testing::TestWithParam<std::string> {};

TEST_P(Fixture, ErrorsAndNotesAsListed) {
  fs::path root = fs::path(MOAT_TESTDATA) / GetParam();
  Config c = LoadTree(GetParam());
  // Defaults come before validation here as in the other tests, since checks such as the one on
  // the count key expect the defaults to be filled in.
  c.applyDefaults();
  Errors errs = c.validate();
  errs.sorted();
  EXPECT_EQ(Texts(errs), Lines(ReadFile(root / "want.txt")));
  std::vector<std::string> notes;
  for (const auto& n : c.Notes) notes.push_back(n.String());
  // A tree without notes.txt expects no notes, so an unexpected note fails the test. Notes are
  // compared in the order they were collected.
  EXPECT_EQ(notes, fs::exists(root / "notes.txt") ? Lines(ReadFile(root / "notes.txt")) : std::vector<std::string>{});
}

// Each value names a folder under MOAT_TESTDATA; a new fixture tree runs only once it is listed
// here.
INSTANTIATE_TEST_SUITE_P(Trees, Fixture, testing::Values("agent", "entities", "rules", "reporting"));

TEST(Validate, EmptyTreeIsSound) {
  Config c;
  c.applyDefaults();
  EXPECT_TRUE(c.validate().empty());
  ASSERT_EQ(c.Reports.size(), 1u);
  EXPECT_EQ(c.Reports[0]->Name, "default");
  EXPECT_EQ(c.Reports[0]->File, "(built in)");
  EXPECT_EQ(c.Reports[0]->Categories, std::vector<std::string>{"hacking"});
  EXPECT_EQ(c.Reports[0]->Says, "Repeated abusive requests, blocked automatically");
  EXPECT_TRUE(c.Notes.empty());
}

TEST(Validate, SoundTreeWithDefaultsAndScaledThresholds) {
  std::string library = LibraryDir();
  // The library directory is a process-wide setting. It is emptied so that only the tree's own
  // entities load, and put back before the ASSERT, which could otherwise leave the test with the
  // setting still empty.
  SetLibraryDir("");
  auto loaded = load(std::string(MOAT_TESTDATA) + "/valid");
  SetLibraryDir(library);
  ASSERT_TRUE(loaded) << loaded.error().message();
  Config c = std::move(*loaded);
  EXPECT_TRUE(c.Notes.empty());
  EXPECT_EQ(c.Agent.Mode, "local");
  EXPECT_EQ(c.Agent.State, "on");
  EXPECT_EQ(c.Agent.Level, "strict");
  ASSERT_EQ(c.Rules.size(), 2u);
  const Rule& ssh = *c.Rules[0];
  const Rule& web = *c.Rules[1];
  EXPECT_EQ(ssh.Name, "ssh-auth");
  EXPECT_EQ(ssh.Category, "ssh");
  EXPECT_EQ(ssh.GroupBy, "ip");
  EXPECT_EQ(ssh.State, "on");
  EXPECT_EQ(web.Category, "web");
  EXPECT_EQ(web.GroupBy, "range:/24");
  EXPECT_EQ(web.State, "detect-only");
  // These lists are expected in the canonical form that checkOrigin writes: upper-case countries,
  // AS numbers as bare digits and lower-case targets.
  EXPECT_EQ(web.Countries, (Words{"FR", "MA"}));
  EXPECT_EQ(web.ASNs, (Words{"3215"}));
  EXPECT_EQ(web.Targets, (Words{"shop.example"}));
  EXPECT_EQ(web.ExceptPaths, (Words{"^/health"}));
  EXPECT_EQ(web.Match[1].Parser, "web-scan#1");
  EXPECT_EQ(c.Policies[0]->DurationStart, "application");
  EXPECT_EQ(c.Policies[0]->Ports.Mode, "all");
  ASSERT_EQ(c.Reports.size(), 2u);
  EXPECT_EQ(c.Reports[0]->To, "abuseipdb");
  EXPECT_EQ(c.Reports[1]->Name, "default");

  // Expected counts per level, with the time windows unchanged. Strict halves and rounds up, so 5
  // becomes 3 and 3 becomes 2; lenient doubles, so 20 becomes 40. Instant leaves a single
  // threshold of 1 with the first window, so the 20/1h entry has no counterpart.
  struct Level {
    std::string level;
    std::vector<std::string> ssh, web;
  } levels[] = {
      {"standard", {"5/10m", "20/1h"}, {"3/1m"}},
      {"strict", {"3/10m", "10/1h"}, {"2/1m"}},
      {"lenient", {"10/10m", "40/1h"}, {"6/1m"}},
      {"instant", {"1/10m"}, {"1/1m"}},
  };
  for (const auto& l : levels) {
    // The tree is loaded afresh for each level because applyDefaults and validate change the
    // config they run on.
    Config t = LoadTree("valid");
    t.Agent.Level = l.level;
    t.applyDefaults();
    ASSERT_TRUE(t.validate().empty()) << l.level;
    auto texts = [](const std::vector<Threshold>& ts) {
      std::vector<std::string> out;
      for (const auto& x : ts) out.push_back(x.String());
      return out;
    };
    EXPECT_EQ(texts(t.Rules[0]->Effective), l.ssh) << l.level;
    EXPECT_EQ(texts(t.Rules[1]->Effective), l.web) << l.level;
    // The written thresholds stay as written.
    EXPECT_EQ(t.Rules[0]->Thresholds.Any.size(), 2u);
  }
}

TEST(Validate, SecretsFileModeAndProviderKey) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // files.
  fs::path dir = fs::temp_directory_path() / ("moat-secrets-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "secrets.yaml";
  // The file has to exist for its mode to be examined; the key itself is set directly on the
  // config below.
  std::ofstream(file) << "abuseipdb: {key: k}\n";
  struct Case {
    mode_t mode;
    std::vector<std::string> notes;
  } cases[] = {
      {0600, {}},
      {0640, {file.string() + ": readable by other users (mode 0640) — chmod 600 it"}},
      {0604, {file.string() + ": readable by other users (mode 0604) — chmod 600 it"}},
  };
  for (const auto& cs : cases) {
    // The mode is set with chmod because the mode given at creation would be cut down by the
    // umask.
    ASSERT_EQ(::chmod(file.c_str(), cs.mode), 0);
    Config c;
    c.Secrets.File = file.string();
    c.Secrets.Line = 1;
    c.Secrets.AbuseIPDB.Key = "k";
    c.applyDefaults();
    EXPECT_TRUE(c.validate().empty());
    std::vector<std::string> notes;
    for (const auto& n : c.Notes) notes.push_back(n.String());
    // The order matters in the comparison: the note on the file mode comes first, then the one on
    // the unused key.
    std::vector<std::string> want = cs.notes;
    // A key with reporting off is only a notice.
    want.push_back(file.string() +
                   ":1: a provider key is here but reporting is off — set reporting.provider in agent.yaml when you "
                   "want it");
    EXPECT_EQ(notes, want) << cs.mode;
  }
  fs::remove_all(dir);

  // An unknown provider is an error, not a note, and the message lists the accepted names.
  Config c;
  c.Agent.File = "agent.yaml";
  c.Agent.Line = 1;
  c.Agent.Reporting.Provider = "spamhaus";
  c.applyDefaults();
  Errors errs = c.validate();
  EXPECT_EQ(Texts(errs), std::vector<std::string>{R"(agent.yaml:1: reporting provider "spamhaus" is not one of: abuseipdb)"});
  EXPECT_TRUE(c.Notes.empty());

  // Reporting on with a key, an allowance and a banning rule says nothing.
  Config on;
  on.Agent.Reporting.Provider = "abuseipdb";
  on.Secrets.AbuseIPDB.Key = "k";
  on.Secrets.AbuseIPDB.DailyLimit.Auto = true;
  auto r = std::make_shared<Rule>();
  r->Ban = "std";
  on.Rules.push_back(r);
  on.applyDefaults();
  // The returned errors are deliberately left out of account; this config is built only to look at
  // its notes.
  on.validate();
  EXPECT_TRUE(on.Notes.empty());
}

// The first pass leaves the built-in preset in Reports, so the second must recognise it instead of
// adding another.
TEST(Validate, ValidatingTwiceAddsNoSecondBuiltInPreset) {
  Config c;
  c.applyDefaults();
  c.validate();
  c.validate();
  EXPECT_EQ(c.Reports.size(), 1u);
}

}  // namespace
}  // namespace mw::agent::config
