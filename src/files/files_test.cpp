/*
 * Runs the file helpers on real files and checks contents, messages, errno values, modes and
 * links. The fixture gives each of its tests a fresh directory and a fixed umask, and undoes both
 * afterwards. Most tests set up their files with the helpers themselves, so a fault in WriteFile
 * or MkdirAll can show up in tests meant for something else.
 */
#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace mw::files {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir();
    if (!tmpl.ends_with('/')) tmpl += '/';
    tmpl += "files-XXXXXX";
    // mkdtemp writes the chosen name over the six X's in place, so tmpl must be a writable string
    // and holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // A umask of 022 makes the expected modes the same whatever the caller's environment; it
    // applies to the whole process, hence the restore in TearDown.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    // The overload with an error code does not throw when the removal fails.
    std::filesystem::remove_all(root_, ec);
  }
  std::string At(const std::string& rel) const { return root_ + "/" + rel; }
  // Uses lstat, so a link reports its own mode and not its target's. For a missing path the zeroed
  // struct gives 0, which matches no file type.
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
  // The C library's text starts with an acronym here, so its capital has to stay.
  EXPECT_EQ(ErrnoText(EDOTDOT), "RFS specific error");
}

TEST_F(FilesTest, ReadFileReadsToTheEndOrTheLimit) {
  // 40003 bytes exceed the 16384-byte buffer of ReadFile, so at least three reads must be joined;
  // the different ending shows that the tail arrived.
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
  // The "?" tells a failed read from an empty file, which is a success with no content.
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
  // Takes a Result as well as a Status. A call that wrongly succeeds yields the error "succeeded",
  // which then fails the message comparison below.
  auto error = [](auto r) { return r ? Error("succeeded") : r.error(); };
  // The calls run while this array is built, so the file above must exist by then. Opening a
  // directory for reading works and only the read fails, hence "read" in that case. For "file/a/b"
  // MkdirAll climbs up to "file", the first path that exists, and names that one in its error.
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
  // An error without a PathError gives 0.
  EXPECT_EQ(Errno(Error("plain")), 0);
}

TEST_F(FilesTest, LibcWordsGivesTheCLibrarysText) {
  auto r = ReadFile(At("missing"));
  ASSERT_FALSE(r);
  Error e = LibcWords(r.error());
  EXPECT_EQ(e.message(), "open " + At("missing") + ": No such file or directory");
  // The new wording must not lose the errno.
  EXPECT_EQ(Errno(e), ENOENT);
  EXPECT_EQ(LibcWords(Error("plain")).message(), "plain");
  // A success passes through unchanged.
  EXPECT_TRUE(LibcWords(Status()));
  ASSERT_TRUE(WriteFile(At("file"), "x", O_TRUNC, 0644));
  Status s = LibcWords(MkdirAll(At("file/d"), 0755));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + At("file") + ": Not a directory");
}

TEST_F(FilesTest, WriteFileTruncatesAndWriteNewRefusesWhatStands) {
  ASSERT_TRUE(WriteFile(At("f"), "a longer text", O_TRUNC, 0600));
  // The second text is shorter, so anything left of the first would show in the read below.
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
  // There is no O_EXCL here, so O_NOFOLLOW alone has to refuse the link; without it O_CREAT would
  // make the missing target.
  EXPECT_FALSE(WriteFile(At("link"), "x", O_TRUNC | O_NOFOLLOW, 0644));
  EXPECT_FALSE(std::filesystem::exists(At("target")));
}

TEST_F(FilesTest, ReplaceFileRenamesIntoPlaceOrLeavesNothingBehind) {
  ASSERT_TRUE(WriteFile(At("f"), "old", O_TRUNC, 0644));
  ASSERT_TRUE(ReplaceFile(At("f"), At("f.next"), "new", 0644));
  EXPECT_EQ(ReadFile(At("f")).value_or("?"), "new");
  EXPECT_FALSE(std::filesystem::exists(At("f.next")));

  // A directory in the way refuses the rename: the old one stays, the
  // temporary file goes.
  ASSERT_TRUE(MkdirAll(At("d/inside"), 0755));
  // Writing d.next succeeds and only the rename fails, since a file cannot replace a directory.
  Status s = ReplaceFile(At("d"), At("d.next"), "x", 0644);
  ASSERT_FALSE(s);
  // Only the start is compared, which leaves the system's error text open.
  EXPECT_EQ(s.error().message().rfind("rename " + At("d.next") + " " + At("d") + ": ", 0), 0u) << s.error().message();
  EXPECT_FALSE(std::filesystem::exists(At("d.next")));
  EXPECT_TRUE(std::filesystem::is_directory(At("d/inside")));
}

TEST_F(FilesTest, MkdirAllMakesEveryMissingParent) {
  // The trailing slash must not count as one more level. The umask 022 takes nothing from 0750, so
  // all three directories keep that mode.
  ASSERT_TRUE(MkdirAll(At("a/b/c/"), 0750));
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    EXPECT_TRUE(S_ISDIR(Mode(At(d)))) << d;
    EXPECT_EQ(Mode(At(d)) & 0777, 0750u) << d;
  }
  EXPECT_TRUE(MkdirAll(At("a/b"), 0755));  // already there
  ASSERT_EQ(::symlink(At("a").c_str(), At("l").c_str()), 0);
  EXPECT_TRUE(MkdirAll(At("l"), 0755));  // a link to a directory
  EXPECT_TRUE(MkdirAll(At("l/new"), 0755));
  // Made through the link, the new directory stands in the link's target.
  EXPECT_TRUE(S_ISDIR(Mode(At("a/new"))));
}

}  // namespace
}  // namespace mw::files
