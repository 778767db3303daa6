// The converter over a small 0.0.x tree (testdata/convert/source, converted
// into testdata/convert/want) and over trees made in temporary directories.
#include "agent/config/convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/config/config_testing.h"
#include "agent/config/load.h"
#include "testing/tempdir.h"

namespace mw::agent::config {
namespace {

namespace fs = std::filesystem;

const std::string kData = std::string(MOAT_TESTDATA) + "/convert/";

// Each test's own directory.
class TempDir : public mw::testing::ScopedDir {
 public:
  TempDir() : ScopedDir("convert") {}
};

void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every regular file under dir by relative path, with its content.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && !e.is_symlink())
      out[fs::relative(e.path(), dir).string()] = ReadFile(e.path());
  }
  return out;
}

// The notes with the source directory written as SRC.
std::vector<std::string> Notes(const Conversion& c, const std::string& src) {
  std::vector<std::string> out;
  for (std::string n : c.Notes) {
    if (n.starts_with(src + "/")) n = "SRC" + n.substr(src.size());
    out.push_back(n);
  }
  return out;
}

class LibraryDir {
 public:
  explicit LibraryDir(std::string dir) : old_(config::LibraryDir()) {
    SetLibraryDir(std::move(dir));
  }
  ~LibraryDir() { SetLibraryDir(old_); }

 private:
  std::string old_;
};

TEST(Convert, FixtureTreeMatchesTheExpectedTreeAndLoads) {
  const std::string src = kData + "source";
  const auto before = Tree(src);
  TempDir t;
  const std::string dst = t / "new";
  auto c = Convert(src, dst);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->errs.empty()) << c->errs.String();

  EXPECT_EQ(Tree(dst), Tree(kData + "want"));
  EXPECT_EQ(Notes(*c, src), Lines(ReadFile(kData + "notes.txt")));
  std::vector<std::string> written;
  for (const std::string& w : c->Written) written.push_back(fs::relative(w, dst).string());
  EXPECT_EQ(written, Lines(ReadFile(kData + "written.txt")));
  EXPECT_EQ(c->droppedPorts, 4);
  EXPECT_EQ(c->emptyPacks, std::vector<std::string>{"sshx"});
  EXPECT_EQ(Tree(src), before) << "the source changed";

  for (const auto& [rel, mode] :
       std::vector<std::pair<std::string, mode_t>>{{"controller.yaml", 0600},
                                                   {"agent.yaml", 0644},
                                                   {"packs/mail.yaml", 0644},
                                                   {"reports/ssh.yaml", 0644}}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dst + "/" + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, mode) << rel;
  }

  TempDir empty_library;
  LibraryDir lib(empty_library.path());
  auto loaded = load(dst);
  EXPECT_TRUE(loaded) << loaded.error().message();
}

struct Case {
  std::string name;
  std::map<std::string, std::string> source;
  std::map<std::string, std::string> want;  // files expected under the destination
  std::vector<std::string> notes;
};

TEST(Convert, ConversionsAndNotesByKind) {
  const Case cases[] = {
      {"a report mode after report_as goes too, with its note",
       {{"rules/r.yaml", "rule: r\nreport_as: ssh\nreport: never\n"}},
       {{"rules/r.yaml", "rule: r\nreport: ssh\n"}},
       {"SRC/rules/r.yaml: rule r: report: never dropped — a rule always reports as a preset "
        "(default when none); "
        "repeat-only lives on the preset (when: repeat-only)"}},
      {"a report mode alone goes",
       {{"rules/r.yaml", "rule: r\nreport: repeat-only\nban: b\n"}},
       {{"rules/r.yaml", "rule: r\nban: b\n"}},
       {"SRC/rules/r.yaml: rule r: report: repeat-only dropped — a rule always reports as a preset "
        "(default when "
        "none); repeat-only lives on the preset (when: repeat-only)"}},
      {"a report preset stays, and the file is copied as written",
       {{"rules/r.yaml", "rule:   r\nreport: ssh   # preset\n"}},
       {{"rules/r.yaml", "rule:   r\nreport: ssh   # preset\n"}},
       {}},
      {"thresholds that is no mapping is only renamed",
       {{"rules/r.yaml", "rule: r\nthresholds: [5/1m]\n"}},
       {{"rules/r.yaml", "rule: r\nthreshold: [5/1m]\n"}},
       {}},
      {"a threshold and window give a text, quoted where it must be",
       {{"rules/r.yaml", "rule: r\nthreshold: 5\nwindow: 10m\n"},
        {"rules/s.yaml", "rule: s\nthreshold: 5\nwindow: 0\n"}},
       {{"rules/r.yaml", "rule: r\nthreshold: 5/10m\n"},
        {"rules/s.yaml", "rule: s\nthreshold: 5/0\n"}},
       {}},
      {"a file with two documents keeps only the first when converted, whole when not",
       {{"rules/r.yaml", "rule: r\nalert: x\n---\nrule: two\n---\nrule: three\n"},
        {"rules/s.yaml", "rule: s\n---\nrule: two\n"}},
       {{"rules/r.yaml", "rule: r\nnotify: x\n"}, {"rules/s.yaml", "rule: s\n---\nrule: two\n"}},
       {"SRC/rules/r.yaml: only the first YAML document was converted — 2 more left out"}},
      {"roots that are not mappings and empty files are copied",
       {{"rules/list.yaml", "- match: x\n"},
        {"rules/empty.yaml", ""},
        {"rules/comment.yaml", "# only\n"}},
       {{"rules/list.yaml", "- match: x\n"},
        {"rules/empty.yaml", ""},
        {"rules/comment.yaml", "# only\n"}},
       {}},
      {"policy port lists: empty and scalar",
       {{"policies/p.yaml", "policy: p\nports: []\n"},
        {"policies/q.yaml", "policy: q\nports: service\n"}},
       {{"policies/p.yaml", "policy: p\nports: all\n"},
        {"policies/q.yaml", "policy: q\nports: service\n"}},
       {}},
      {"parser ports that are no port numbers are skipped; no category feeds no log",
       {{"parsers/a.yaml", "parser: a\ncategory: web\nports: [x, 70000, 443, -1, 0x50]\n"},
        {"parsers/b.yaml", "parser: b\nports: 22\n"},
        {"agent.yaml", "log_inputs:\n  - {path: /l, category: web}\n  - path: /m\n"}},
       {{"parsers/a.yaml", "parser: a\nlog: web\n"},
        {"parsers/b.yaml", "parser: b\n"},
        {"agent.yaml", "logs:\n  - {path: /l, log: web, ports: [80, 443]}\n  - path: /m\n"}},
       {"ports dropped from 2 parsers — they belong to the machine's log inputs now (agent.yaml, "
        "logs: [{path, log, "
        "ports}]); by log: web [80 443]"}},
      {"a pack without rules: its parsers move, declarations lose it, mappings stay",
       {{"packs/p/parsers/x.yaml", "parser: x\nlog: l\n"},
        {"agents/h.yaml", "agent: h\npacks: [p, q, {p: 1}]\n"}},
       {{"parsers/p/x.yaml", "parser: x\nlog: l\n"},
        {"agents/h.yaml", "agent: h\npacks: [q, {p: 1}]\n"}},
       {"packs/p/ held no rule — its parsers moved to parsers/p/, no pack file written "
        "(declarations naming it are "
        "trimmed)"}},
      {"a pack's description of several lines and flattened rule folders",
       {{"packs/p/pack.yaml", "description: |\n  one\n  two\n"},
        {"packs/p/rules/b/z.yaml", "rule: zed\n"},
        {"packs/p/rules/a.yaml", "rule: 'a: b'\n"}},
       {{"packs/p.yaml",
         "# SPDX-License-Identifier: CC0-1.0\n# Converted from packs/p/ — the pack is a list of "
         "rules now; its "
         "parsers sit in parsers/p/.\npack: p\ndescription: |-\n  one\n  two\nrules:\n  - 'a: b'\n "
         " - zed\n"},
        {"rules/z.yaml", "rule: zed\n"},
        {"rules/a.yaml", "rule: 'a: b'\n"}},
       {"packs/p/ → packs/p.yaml (2 rules) and parsers/p/"}},
  };
  for (const Case& c : cases) {
    TempDir t;
    const std::string src = t / "old";
    fs::create_directories(src);
    for (const auto& [rel, text] : c.source) Put(src + "/" + rel, text);
    auto r = Convert(src, t / "new");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_TRUE(r->errs.empty()) << c.name << ": " << r->errs.String();
    auto got = Tree(t / "new");
    for (const auto& [rel, text] : c.want) EXPECT_EQ(got[rel], text) << c.name << ": " << rel;
    EXPECT_EQ(Notes(*r, src), c.notes) << c.name;
  }
}

TEST(Convert, BadFilesAreReportedAndTheRestGoesOn) {
  TempDir t;
  const std::string src = t / "old";
  Put(src + "/reports/bad.yaml", "report: [unclosed\n");
  Put(src + "/reports/good.yaml", "# kept\nreport: good\n");
  Put(src + "/rules/bad.yaml", "rule: [a\n");
  fs::create_directories(src + "/rules/dir.yaml");
  Put(src + "/packs/p/pack.yaml", "{{{ not yaml");
  Put(src + "/packs/p/rules/r.yaml", "rule: r\n");
  auto r = Convert(src, t / "new");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->errs.size(), 3u) << r->errs.String();
  EXPECT_EQ(r->errs[0].File, src + "/rules/bad.yaml");
  EXPECT_EQ(r->errs[1].File, src + "/rules/dir.yaml");
  EXPECT_EQ(r->errs[1].Msg, "not a regular file");
  EXPECT_EQ(r->errs[2].File, src + "/reports/bad.yaml");
  auto got = Tree(t / "new");
  EXPECT_FALSE(got.contains("reports/bad.yaml"));
  EXPECT_FALSE(got.contains("rules/bad.yaml"));
  EXPECT_EQ(got["reports/good.yaml"], "# kept\nreport: good\n");
  // A pack.yaml that does not parse only costs the description.
  EXPECT_NE(got["packs/p.yaml"].find("pack: p\nrules:\n  - r\n"), std::string::npos)
      << got["packs/p.yaml"];
}

TEST(Convert, RefusalsWriteNothing) {
  TempDir t;
  const std::string src = t / "old";
  Put(src + "/rules/r.yaml", "rule: r\nalert: x\n");
  ASSERT_EQ(::symlink(src.c_str(), (t / "alias").c_str()), 0);
  Put(t / "file", "x");
  const auto before = Tree(t.path());
  struct Case {
    std::string src, dst, err;
  };
  const Case cases[] = {
      {src, src, "convert writes a new tree: give another destination"},
      {src, src + "/", "convert writes a new tree: give another destination"},
      {src, src + "/../old", "convert writes a new tree: give another destination"},
      {src, t / "alias", "convert writes a new tree: give another destination"},
      {t / "missing", t / "new", "stat " + (t / "missing") + ": no such file or directory"},
      {src, t / "file/new", "mkdir " + (t / "file") + ": not a directory"},
      {src, t / "alias/x/..", "convert writes a new tree: give another destination"},
      {src, src + "/new", "convert writes a new tree: give another destination"},
      {src, t / "alias/rules/new", "convert writes a new tree: give another destination"},
  };
  for (const Case& c : cases) {
    auto r = Convert(c.src, c.dst);
    ASSERT_FALSE(r) << c.dst;
    EXPECT_EQ(r.error().message(), c.err) << c.dst;
  }
  EXPECT_EQ(Tree(t.path()), before);
  EXPECT_FALSE(fs::exists(src + "/new"));
  EXPECT_FALSE(fs::exists(src + "/x"));
}

TEST(Convert, LinksAreNotFollowed) {
  TempDir t;
  const std::string src = t / "old";
  const std::string dst = t / "new";
  Put(t / "private/secret.yaml", "parser: secret\npattern: x\n");
  Put(src + "/parsers/ok.yaml", "parser: ok\npattern: y\n");
  Put(src + "/policies/p.yaml", "policy: p\n");
  fs::create_directories(src + "/agents");
  ASSERT_EQ(::symlink((t / "private/secret.yaml").c_str(), (src + "/parsers/leak.yaml").c_str()),
            0);
  ASSERT_EQ(::symlink((t / "private").c_str(), (src + "/rules").c_str()), 0);
  ASSERT_EQ(::symlink((t / "private/secret.yaml").c_str(), (src + "/secrets.yaml").c_str()), 0);
  // The destination holds a planted link to a file and one to a folder.
  Put(t / "victim.yaml", "untouched\n");
  fs::create_directories(dst + "/parsers");
  ASSERT_EQ(::symlink((t / "victim.yaml").c_str(), (dst + "/parsers/ok.yaml").c_str()), 0);
  ASSERT_EQ(::symlink((t / "private").c_str(), (dst + "/policies").c_str()), 0);

  auto r = Convert(src, dst);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> files;
  for (const Error& e : r->errs) files.push_back(e.File + ": " + e.Msg);
  EXPECT_EQ(files, (std::vector<std::string>{
                       src + "/parsers/leak.yaml: a symbolic link, not followed",
                       src + "/rules: a symbolic link, not followed",
                       dst + "/policies: a symbolic link, not followed",
                       src + "/secrets.yaml: a symbolic link, not followed",
                   }));
  EXPECT_EQ(ReadFile(t / "victim.yaml"), "untouched\n");
  EXPECT_EQ(Tree(t / "private"),
            (std::map<std::string, std::string>{{"secret.yaml", "parser: secret\npattern: x\n"}}));
  EXPECT_FALSE(fs::is_symlink(dst + "/parsers/ok.yaml"));
  EXPECT_EQ(ReadFile(dst + "/parsers/ok.yaml"), "parser: ok\nregex: y\n");

  // A destination that is itself a link is refused.
  ASSERT_EQ(::symlink((t / "private").c_str(), (t / "linked").c_str()), 0);
  auto linked = Convert(src, t / "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            (t / "linked") + " is a symbolic link — convert writes into a real directory only");
}

}  // namespace
}  // namespace mw::agent::config
