/*
 * Runs the two-way writer against real files in a temporary directory, with an ordinary file
 * standing in for standard error so that both copies of each line can be read back. The tests
 * follow a file's life: lines before it is added, opening and failing to open it, and rotation by
 * rename, by replacement and by the logrotate program. After a rename or replacement,
 * CheckRotation must run before new lines reach the file now at the path.
 */
#include "logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mw::logfile {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int Mode(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits and keeps the permission bits, so the result compares directly with
  // 0640 or 0750.
  return st.st_mode & 07777;
}

// Returns what std::system returns, 0 when the command succeeds; its output is discarded.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "/logfile-XXXXXX";
    // mkdtemp replaces the X's inside tmpl itself, which is why it gets the writable data()
    // pointer.
    root_ = ::mkdtemp(tmpl.data());
    base_ = ::open((root_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  void TearDown() override {
    ::close(base_);
    fs::remove_all(root_);
  }
  std::string Base() { return Read(root_ + "/stderr"); }
  std::string root_;
  int base_ = -1;
};

TEST_F(LogFileTest, WithoutAFileNothingIsKeptOrCreated) {
  Output o(base_);
  o.Settle();
  ASSERT_TRUE(o.WriteBytes("one\n"));
  EXPECT_EQ(Base(), "one\n");
  EXPECT_EQ(o.Path(), "");
  // With no file open, both CheckRotation and Close return success without doing anything.
  EXPECT_TRUE(o.CheckRotation());
  EXPECT_TRUE(o.Close());
  // A file added after settling gets no prelude.
  ASSERT_TRUE(o.AddFile(root_ + "/late.log"));
  o.Write("two\n");
  EXPECT_EQ(Read(root_ + "/late.log"), "two\n");
}

TEST_F(LogFileTest, PreludeOpensTheFileUpToItsLimit) {
  Output o(base_);
  const std::string line(1000, 'p');
  size_t kept = 0;
  for (int i = 0; i < 70; i++) {
    // Mirrors the writer's rule: the size is tested before the append, so the line that crosses
    // the limit is kept whole.
    if (kept < kPreludeLimit) kept += line.size() + 1;
    o.Write(line + "\n");
  }
  const std::string path = root_ + "/new/dir/controller.log";
  ASSERT_TRUE(o.AddFile(path));
  o.Write("after\n");
  EXPECT_EQ(Mode(root_ + "/new"), 0750);
  EXPECT_EQ(Mode(root_ + "/new/dir"), 0750);
  EXPECT_EQ(Mode(path), 0640);
  std::string text = Read(path);
  // The 6 is the length of "after\n", which went straight to the open file.
  EXPECT_EQ(text.size(), kept + 6);
  // 65 lines of 1001 bytes make 65065, below 65536, so one more is taken and the prelude ends at
  // 66066. The last 4 of the 70 lines reach only the base.
  EXPECT_EQ(kept, 66 * 1001u);  // 65 lines stay under the limit, the 66th passes it
  EXPECT_TRUE(text.ends_with(line + "\nafter\n"));
  EXPECT_EQ(Base().size(), 70 * 1001u + 6);
  EXPECT_EQ(o.Path(), path);
}

TEST_F(LogFileTest, AppendsAndKeepsTheOldFileWhenAnOpenFails) {
  const std::string path = root_ + "/c.log";
  std::ofstream(path) << "old\n";
  Output o(base_);
  ASSERT_TRUE(o.AddFile(path));
  o.Write("new\n");
  EXPECT_EQ(Read(path), "old\nnew\n");
  ::mkdir((root_ + "/blocked").c_str(), 0755);
  // The path names a directory, which cannot be opened for writing, so AddFile fails after its
  // lock is taken but before it touches the open file or the stored path.
  auto bad = o.AddFile(root_ + "/blocked");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "open " + root_ + "/blocked: is a directory");
  o.Write("still\n");
  EXPECT_EQ(Read(path), "old\nnew\nstill\n");
  EXPECT_EQ(o.Path(), path);
  // A failing base is reported, and the file still gets the line.
  int full = ::open("/dev/full", O_WRONLY);
  // On Linux this device opens normally but fails each write with "no space left", which gives a
  // base that is sure to fail.
  ASSERT_GE(full, 0);
  Output f(full);
  ASSERT_TRUE(f.AddFile(path));
  EXPECT_FALSE(f.WriteBytes("lost on stderr\n"));
  EXPECT_TRUE(Read(path).ends_with("lost on stderr\n"));
  ::close(full);
}

TEST_F(LogFileTest, RotationByMoveReplaceAndCopyTruncate) {
  const std::string path = root_ + "/c.log";
  Output o(base_);
  ASSERT_TRUE(o.AddFile(path));
  o.Write("1\n");
  EXPECT_TRUE(o.CheckRotation());

  // Moved away, nothing in its place: made anew.
  fs::rename(path, path + ".moved");
  ASSERT_TRUE(o.CheckRotation());
  o.Write("2\n");
  EXPECT_EQ(Read(path + ".moved"), "1\n");
  EXPECT_EQ(Read(path), "2\n");

  // Replaced by another file.
  std::ofstream(path + ".other") << "other\n";
  // The rename puts a different inode at the same path, so stat succeeds but the comparison fails.
  // The reopened file is appended to, which keeps "other".
  fs::rename(path + ".other", path);
  ASSERT_TRUE(o.CheckRotation());
  o.Write("3\n");
  EXPECT_EQ(Read(path), "other\n3\n");
}

TEST_F(LogFileTest, DebiansLogrotate) {
  // An ordinary user's PATH may lack /usr/sbin, so the file is looked for there too, and rotate
  // adds that directory to PATH.
  if (Shell("command -v logrotate") != 0 && !fs::exists("/usr/sbin/logrotate")) {
    GTEST_SKIP() << "logrotate is not installed";
  }
  const std::string path = root_ + "/c.log";
  const std::string conf = root_ + "/rotate.conf", state = root_ + "/state";
  auto rotate = [&](const std::string& how) {
    std::ofstream(conf) << path << " {\n  rotate 3\n  missingok\n  " << how << "\n}\n";
    ::chmod(conf.c_str(), 0644);
    // -f rotates even when logrotate sees no need, and -s keeps its state file inside the test
    // directory.
    return Shell("PATH=$PATH:/usr/sbin logrotate -f -s " + state + " " + conf);
  };
  Output o(base_);
  ASSERT_TRUE(o.AddFile(path));
  o.Write("before\n");

  // This mode renames the log to .1 and creates an empty file at the path, so the open descriptor
  // follows the renamed one.
  ASSERT_EQ(rotate("create 0640"), 0);
  EXPECT_EQ(Read(path + ".1"), "before\n");
  EXPECT_EQ(Read(path), "");
  o.Write("late\n");  // before the check: still the moved file
  ASSERT_TRUE(o.CheckRotation());
  o.Write("after\n");
  EXPECT_EQ(Read(path + ".1"), "before\nlate\n");
  EXPECT_EQ(Read(path), "after\n");

  // This mode copies the log to .1 and truncates the original in place. The inode stays the same,
  // so CheckRotation keeps the descriptor, and the earlier .1 moves on to .2.
  ASSERT_EQ(rotate("copytruncate"), 0);
  EXPECT_EQ(Read(path + ".1"), "after\n");
  EXPECT_EQ(Read(path), "");
  ASSERT_TRUE(o.CheckRotation());
  o.Write("kept\n");
  EXPECT_EQ(Read(path), "kept\n");  // appended at the new end, no hole
  EXPECT_EQ(Read(path + ".2"), "before\nlate\n");
}

}  // namespace
}  // namespace mw::logfile
