// Writing, counting and naming the embedded library, and the shape every
// shipped file shares.
#include "shipped/shipped.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace mw::shipped {
namespace {

namespace fs = std::filesystem;

// The tests hold the embedded library against fixed counts, names and a common text shape, then
// write it to disk and inspect what arrived. The Library tests read only the embedded data, while
// the Write tests run Write on a folder inside a TempDir and check its counts, the file contents
// and the modes. A TempDir creates a unique folder and removes it with its contents when the test
// ends. The umask belongs to the whole process, so a test that sets it also puts the old one back.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so it needs this writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "shipped_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Rights are added back on the top folder only; folders further down keep the mode a test gave
    // them. The error code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Library, CountsEveryFolder) {
  // The counts add up to the total of 79 (6 + 29 + 8 + 13 + 23). The Write tests and
  // NamesPerFolder repeat these numbers, so a file added to the library changes them too.
  std::map<std::string, int> want = {{"packs", 6}, {"parsers", 29}, {"policies", 8}, {"reports", 13}, {"rules", 23}};
  EXPECT_EQ(Count(), want);
  EXPECT_EQ(Library().Count(), 79u);
  // Five folders and nothing else at the top, no subfolders.
  std::vector<std::string> top;
  for (const auto& e : Library().List(".")) {
    EXPECT_TRUE(e.is_dir) << e.name;
    top.push_back(e.name);
    for (const auto& f : Library().List(e.name)) EXPECT_FALSE(f.is_dir) << e.name << "/" << f.name;
  }
  // Comparing vectors also fixes the order: List has to answer the folders by name.
  EXPECT_EQ(top, (std::vector<std::string>{"packs", "parsers", "policies", "reports", "rules"}));
}

TEST(Library, EveryFileOpensWithTheLicenceAndIsNamedAfterItsEntity) {
  const std::map<std::string, std::string> keys = {
      {"packs", "pack: "}, {"parsers", "parser: "}, {"policies", "policy: "}, {"reports", "report: "}, {"rules", "rule: "}};
  for (const auto& f : Library().Files()) {
    SCOPED_TRACE(std::string(f.path));
    std::string_view data = f.data;
    ASSERT_TRUE(data.starts_with(std::string(kLicenceLine) + "\n"));
    ASSERT_TRUE(data.ends_with("\n"));
    EXPECT_EQ(data.find('\r'), std::string_view::npos);
    EXPECT_EQ(data.find('\t'), std::string_view::npos);
    // For rules/ssh.yaml the folder is "rules", the base "ssh.yaml" and the name "ssh" once the
    // five characters of ".yaml" are cut, so the key line has to read "rule: ssh".
    std::string folder(f.path.substr(0, f.path.find('/')));
    std::string base(f.path.substr(f.path.find('/') + 1));
    ASSERT_TRUE(base.ends_with(".yaml"));
    std::string name = base.substr(0, base.size() - 5);
    // The comment lines come first, then the name key on the first line
    // that is not a comment.
    std::istringstream lines{std::string(data)};
    // The loop below leaves in this variable the first line that does not start with #, which is
    // the one compared with the key.
    std::string line;
    std::vector<std::string> comments;
    while (std::getline(lines, line) && line.starts_with("#")) comments.push_back(line);
    EXPECT_EQ(line, keys.at(folder) + name);
    if (folder == "packs") {
      // An ASSERT because the next line indexes comments[1]; the first comment is the licence line
      // checked above.
      ASSERT_EQ(comments.size(), 2u);
      EXPECT_TRUE(comments[1].starts_with("# Generated")) << comments[1];
    } else {
      // The entity is explained, not only licensed.
      EXPECT_GE(comments.size(), 3u);
    }
  }
}

TEST(Library, NamesPerFolder) {
  auto rules = Names("rules");
  EXPECT_EQ(rules.size(), 23u);
  EXPECT_TRUE(rules.contains("ssh"));
  EXPECT_TRUE(rules.contains("moatwarden-unblock-abuse"));
  EXPECT_EQ(Names("packs"),
            (std::set<std::string>{"bind", "mariadb", "moatwarden-console", "openssh", "postfix-dovecot", "web-essentials"}));
  EXPECT_EQ(Names("parsers").size(), 29u);
  EXPECT_EQ(Names("policies"),
            (std::set<std::string>{"attack", "auth", "auth-steady", "bot", "exploit", "severe", "ssh", "web"}));
  EXPECT_EQ(Names("reports").size(), 13u);
  EXPECT_TRUE(Names("reports").contains("wp-login-bruteforce"));
  EXPECT_TRUE(Names("nothing").empty());
  EXPECT_TRUE(Names("").empty());
}

mode_t ModeOf(const fs::path& p) {
  // lstat does not follow a symbolic link, so a link would show its own mode. The mask keeps the
  // permission bits together with setuid, setgid and sticky.
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Write, WritesEveryFileOnceAndKeepsWhatIsThere) {
  // With 022 neither 0640 nor 0750 loses a bit, so the modes on disk are exactly those Write asks
  // for.
  mode_t old = ::umask(022);
  TempDir tmp;
  // None of the three levels exists yet, so Write has to create the parents as well; the mode of
  // usr/share/lib's parent is checked further down.
  fs::path dir = fs::path(tmp.path()) / "usr/share/lib";

  WriteResult first = Write(dir.string());
  ASSERT_TRUE(first.status) << first.status.error().message();
  EXPECT_EQ(first.written, 79);
  EXPECT_EQ(first.kept, 0);
  for (const auto& f : Library().Files()) {
    fs::path p = dir / std::string(f.path);
    EXPECT_EQ(ReadFile(p), f.data) << p;
    EXPECT_EQ(ModeOf(p), 0640u) << p;
  }
  for (const char* d : {"", "packs", "parsers", "policies", "reports", "rules"}) EXPECT_EQ(ModeOf(dir / d), 0750u) << d;
  EXPECT_EQ(ModeOf(dir.parent_path()), 0750u);

  // An edited file stays as edited; a directory where a file belongs and a
  // symbolic link to nowhere count as kept and nothing is written there.
  std::ofstream(dir / "rules/ssh.yaml", std::ios::trunc) << "rule: mine\n";
  fs::remove(dir / "rules/sqli.yaml");
  fs::create_directory(dir / "rules/sqli.yaml");
  fs::remove(dir / "rules/tech-probe.yaml");
  fs::create_symlink(fs::path(tmp.path()) / "elsewhere", dir / "rules/tech-probe.yaml");
  fs::remove(dir / "packs/bind.yaml");

  WriteResult second = Write(dir.string());
  ASSERT_TRUE(second.status) << second.status.error().message();
  // Four places were disturbed, but only packs/bind.yaml is really absent: 1 written and 79 - 1 =
  // 78 kept.
  EXPECT_EQ(second.written, 1);
  EXPECT_EQ(second.kept, 78);
  EXPECT_EQ(ReadFile(dir / "rules/ssh.yaml"), "rule: mine\n");
  EXPECT_TRUE(fs::is_directory(dir / "rules/sqli.yaml"));
  // Had Write followed the dangling link, its target would exist now.
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "elsewhere"));
  EXPECT_EQ(ReadFile(dir / "packs/bind.yaml"), *Library().Read("packs/bind.yaml"));

  WriteResult third = Write(dir.string());
  EXPECT_TRUE(third.status);
  EXPECT_EQ(third.written, 0);
  EXPECT_EQ(third.kept, 79);
  ::umask(old);
}

TEST(Write, TheUmaskNarrowsTheModes) {
  mode_t old = ::umask(077);
  TempDir tmp;
  WriteResult r = Write(tmp.path() + "/lib");
  ::umask(old);
  // The mask is restored before this line because a failed ASSERT leaves the test at once and
  // would pass 077 on to later tests.
  ASSERT_TRUE(r.status);
  // 0640 without the bits of 077 is 0600, and 0750 becomes 0700.
  EXPECT_EQ(ModeOf(fs::path(tmp.path()) / "lib/rules/ssh.yaml"), 0600u);
  EXPECT_EQ(ModeOf(fs::path(tmp.path()) / "lib/rules"), 0700u);
}

TEST(Write, StopsAtTheFirstFailureWithTheCountsSoFar) {
  TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "lib";
  // A file where the policies folder belongs: packs and parsers are written,
  // then the walk stops.
  fs::create_directories(dir);
  std::ofstream(dir / "policies") << "x";
  WriteResult r = Write(dir.string());
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.error().message().find("policies"), std::string::npos) << r.status.error().message();
  // Folders are written in name order, so packs (6) and parsers (29) are complete before policies
  // fails, and rules is never reached.
  EXPECT_EQ(r.written, 6 + 29);
  EXPECT_EQ(r.kept, 0);
  EXPECT_FALSE(fs::exists(dir / "rules"));

  // A target below a plain file cannot be created at all.
  WriteResult under = Write((dir / "policies" / "lib").string());
  EXPECT_FALSE(under.status);
  EXPECT_EQ(under.written, 0);

  // Root may write whatever the mode bits say, so the refusal can only be seen as another user.
  if (::geteuid() != 0) {
    // An unwritable folder refuses the first file.
    fs::path ro = fs::path(tmp.path()) / "ro";
    fs::create_directories(ro / "packs");
    fs::permissions(ro / "packs", fs::perms::owner_read | fs::perms::owner_exec);
    WriteResult denied = Write(ro.string());
    EXPECT_FALSE(denied.status);
    EXPECT_EQ(denied.written, 0);
    fs::permissions(ro / "packs", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace mw::shipped
