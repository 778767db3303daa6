#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

namespace mw::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir();
    if (!tmpl.ends_with('/')) tmpl += '/';
    tmpl += "files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
  }

  std::string root_;
  mode_t old_umask_ = 0;
};

TEST(ErrnoTextTest, LowersTheFirstLetterButNotAnAcronym) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

TEST_F(FilesTest, ReadFileReadsToTheEndOrTheLimit) {
  std::string big(40000, 'x');
  big += "end";
  ASSERT_TRUE(WriteFile(At("big"), big, O_TRUNC, 0644));
  auto all = ReadFile(At("big"));
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, big);
  auto head = ReadFile(At("big"), 5);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "xxxxx");
  ASSERT_TRUE(WriteFile(At("empty"), "", O_TRUNC, 0644));
  EXPECT_EQ(ReadFile(At("empty")).value_or("?"), "");
}

TEST_F(FilesTest, FailuresNameTheCallThePathAndTheErrno) {
  struct Case {
    const char* what;
    Error err;
    std::string message;
    int errno_value;
  };
  ASSERT_TRUE(WriteFile(At("file"), "x", O_TRUNC, 0644));
  auto error = [](auto r) { return r ? Error("succeeded") : r.error(); };
  const Case cases[] = {
      {"missing", error(ReadFile(At("missing"))),
       "open " + At("missing") + ": no such file or directory", ENOENT},
      {"directory", error(ReadFile(root_)), "read " + root_ + ": is a directory", EISDIR},
      {"no folder", error(WriteFile(At("none/f"), "x", O_TRUNC, 0644)),
       "open " + At("none/f") + ": no such file or directory", ENOENT},
      {"file in the way", error(MkdirAll(At("file"), 0755)),
       "mkdir " + At("file") + ": not a directory", ENOTDIR},
      {"file as a parent", error(MkdirAll(At("file/a/b"), 0755)),
       "mkdir " + At("file") + ": not a directory", ENOTDIR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.message(), c.message) << c.what;
    EXPECT_EQ(Errno(c.err), c.errno_value) << c.what;
    const PathError* p = c.err.As<PathError>();
    ASSERT_NE(p, nullptr) << c.what;
  }
  EXPECT_EQ(Errno(Error("plain")), 0);
}

TEST_F(FilesTest, LibcWordsGivesTheCLibrarysText) {
  auto r = ReadFile(At("missing"));
  ASSERT_FALSE(r);
  Error e = LibcWords(r.error());
  EXPECT_EQ(e.message(), "open " + At("missing") + ": No such file or directory");
  EXPECT_EQ(Errno(e), ENOENT);
  EXPECT_EQ(LibcWords(Error("plain")).message(), "plain");
  EXPECT_TRUE(LibcWords(Status()));
  ASSERT_TRUE(WriteFile(At("file"), "x", O_TRUNC, 0644));
  Status s = LibcWords(MkdirAll(At("file/d"), 0755));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + At("file") + ": Not a directory");
}

TEST_F(FilesTest, WriteFileTruncatesAndWriteNewRefusesWhatStands) {
  ASSERT_TRUE(WriteFile(At("f"), "a longer text", O_TRUNC, 0600));
  ASSERT_TRUE(WriteFile(At("f"), "short", O_TRUNC, 0644));
  EXPECT_EQ(ReadFile(At("f")).value_or("?"), "short");
  EXPECT_EQ(Mode(At("f")) & 0777, 0600u);  // the mode is a new file's

  ASSERT_TRUE(WriteNew(At("n"), "new", 0666));
  EXPECT_EQ(Mode(At("n")) & 0777, 0644u);  // less the umask
  Status again = WriteNew(At("n"), "other", 0644);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "open " + At("n") + ": file exists");
  EXPECT_EQ(ReadFile(At("n")).value_or("?"), "new");

  // A link is written through by neither, not even to a missing target.
  ASSERT_EQ(::symlink(At("target").c_str(), At("link").c_str()), 0);
  EXPECT_FALSE(WriteNew(At("link"), "x", 0644));
  EXPECT_FALSE(WriteFile(At("link"), "x", O_TRUNC | O_NOFOLLOW, 0644));
  EXPECT_FALSE(std::filesystem::exists(At("target")));
}

TEST_F(FilesTest, MkdirAllMakesEveryMissingParent) {
  ASSERT_TRUE(MkdirAll(At("a/b/c/"), 0750));
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(S_ISDIR(Mode(At(d)))) << d;
    EXPECT_EQ(Mode(At(d)) & 0777, 0750u) << d;
  }
  EXPECT_TRUE(MkdirAll(At("a/b"), 0755));  // already there
  ASSERT_EQ(::symlink(At("a").c_str(), At("l").c_str()), 0);
  EXPECT_TRUE(MkdirAll(At("l"), 0755));  // a link to a directory
  EXPECT_TRUE(MkdirAll(At("l/new"), 0755));
  EXPECT_TRUE(S_ISDIR(Mode(At("a/new"))));
}

// The names in the folder other than the given ones: a temporary file left
// behind shows up here.
std::vector<std::string> Others(const std::string& dir, std::initializer_list<std::string> known) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

TEST_F(FilesTest, ReplaceFileGivesANewFileTheModeAskedAndLeavesNothingOnARefusedRename) {
  ASSERT_TRUE(ReplaceFile(At("set"), "new", {}, 0644));
  EXPECT_EQ(Mode(At("set")) & 07777, 0644u);
  ::chmod(At("set").c_str(), 0640);
  ASSERT_TRUE(ReplaceFile(At("set"), "newer", {}, 0644));  // an existing file keeps its own
  EXPECT_EQ(Mode(At("set")) & 07777, 0640u);

  // A directory in the way refuses the rename: it stays, the temporary goes.
  ASSERT_TRUE(MkdirAll(At("d/inside"), 0755));
  Status s = ReplaceFile(At("d"), "x", {}, 0644);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("rename " + At("d") + ": ", 0), 0u) << s.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(At("d/inside")));
  EXPECT_TRUE(Others(root_, {"set", "d"}).empty());
}

TEST_F(FilesTest, ReplaceFileKeepsModeAndMakesNewFilesPrivate) {
  ASSERT_TRUE(WriteFile(At("open"), "old", O_TRUNC, 0644));
  ASSERT_TRUE(WriteFile(At("closed"), "old", O_TRUNC, 0600));
  ::chmod(At("open").c_str(), 0644);
  ::chmod(At("closed").c_str(), 0640);
  ASSERT_TRUE(ReplaceFile(At("open"), "new"));
  ASSERT_TRUE(ReplaceFile(At("closed"), "new"));
  EXPECT_EQ(Mode(At("open")) & 07777, 0644u);
  EXPECT_EQ(Mode(At("closed")) & 07777, 0640u);
  EXPECT_EQ(ReadFile(At("open")).value_or("?"), "new");

  ASSERT_TRUE(ReplaceFile(At("a/b/new.yaml"), "x: 1\n"));
  EXPECT_EQ(Mode(At("a/b/new.yaml")) & 07777, 0600u);
  EXPECT_EQ(Mode(At("a")) & 0777, 0755u);
  EXPECT_EQ(Mode(At("a/b")) & 0777, 0755u);
  EXPECT_EQ(ReadFile(At("a/b/new.yaml")).value_or("?"), "x: 1\n");
  EXPECT_TRUE(Others(root_, {"open", "closed", "a"}).empty());
}

TEST_F(FilesTest, ReplaceFileReplacesWhatALinkLeadsTo) {
  std::filesystem::create_directories(At("real"));
  ASSERT_TRUE(WriteFile(At("real/f.yaml"), "old", O_TRUNC, 0644));
  ::chmod(At("real/f.yaml").c_str(), 0644);
  // A relative link to a link to the file, and a link to nothing yet.
  ASSERT_EQ(::symlink("real/f.yaml", At("hop").c_str()), 0);
  ASSERT_EQ(::symlink("hop", At("link").c_str()), 0);
  ASSERT_EQ(::symlink(At("real/later.yaml").c_str(), At("dangling").c_str()), 0);

  ASSERT_TRUE(ReplaceFile(At("link"), "new"));
  EXPECT_TRUE(S_ISLNK(Mode(At("link"))));
  EXPECT_TRUE(S_ISLNK(Mode(At("hop"))));
  EXPECT_EQ(ReadFile(At("real/f.yaml")).value_or("?"), "new");
  EXPECT_EQ(Mode(At("real/f.yaml")) & 07777, 0644u);

  ASSERT_TRUE(ReplaceFile(At("dangling"), "made"));
  EXPECT_TRUE(S_ISLNK(Mode(At("dangling"))));
  EXPECT_EQ(ReadFile(At("real/later.yaml")).value_or("?"), "made");
  EXPECT_TRUE(Others(At("real"), {"f.yaml", "later.yaml"}).empty());

  ASSERT_EQ(::symlink("loop", At("loop").c_str()), 0);
  Status loop = ReplaceFile(At("loop"), "x");
  ASSERT_FALSE(loop);
  EXPECT_EQ(Errno(loop.error()), ELOOP);
}

TEST_F(FilesTest, ReplaceFileFailingHalfWayLeavesTheOldFile) {
  std::string old(100000, 'o');
  ASSERT_TRUE(WriteFile(At("f.yaml"), old, O_TRUNC, 0644));
  // Writes past 4096 bytes fail (EFBIG) for the whole process, the
  // signal that would end it ignored.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit was {};
  ::getrlimit(RLIMIT_FSIZE, &was);
  struct rlimit small = was;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status s = ReplaceFile(At("f.yaml"), std::string(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "write " + At("f.yaml") + ": file too large");
  EXPECT_EQ(ReadFile(At("f.yaml")).value_or("?"), old);
  EXPECT_TRUE(Others(root_, {"f.yaml"}).empty());

  // A check that refuses at the last moment leaves it as well.
  Status refused =
      ReplaceFile(At("f.yaml"), "new", [] { return Status(Fail("changed meanwhile")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "changed meanwhile");
  EXPECT_EQ(ReadFile(At("f.yaml")).value_or("?"), old);
  EXPECT_TRUE(Others(root_, {"f.yaml"}).empty());
}

TEST_F(FilesTest, ReplaceFileKeepsAnotherUsersOwnership) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  ASSERT_TRUE(WriteFile(At("theirs"), "old", O_TRUNC, 0640));
  ASSERT_EQ(::chown(At("theirs").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(ReplaceFile(At("theirs"), "new"));
  struct stat st {};
  ASSERT_EQ(::stat(At("theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FilesTest, ReplaceFileReadersSeeWholeVersionsOnly) {
  // Large enough that a write in place is seen half done.
  const std::string a(1 << 18, 'a'), b(1 << 17, 'b');
  ASSERT_TRUE(ReplaceFile(At("f"), a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      auto got = ReadFile(At("f"));
      if (!got || (*got != a && *got != b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ReplaceFile(At("f"), i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace mw::files
