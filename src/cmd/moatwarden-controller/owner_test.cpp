/*
 * Checks who may administer a directory, the switch to its owner, the ownership walk and the
 * advice for running as root, on real files in temporary trees. The fixture's tests give files to
 * the nobody account and so need root, while the advice test needs only a PATH of its own. Steps
 * that drop root or must run without it go through InChild, because the switch cannot be undone in
 * the process that makes it. Their bodies return a number that tells which step went wrong, and
 * the parent compares it with the expected one.
 */
#include "cmd/moatwarden-controller/owner.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "cmd/moatwarden-controller/cmd_testing.h"

namespace mw::cmd {
namespace {

using testing::InChild;
using testing::kNobody;
using testing::kNogroup;
using testing::Lstat;
using testing::TempTree;

class OwnerTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp keeps the test body from running, so an ordinary user sees skipped
  // tests rather than failed chown calls.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners up";
  }
};

TEST_F(OwnerTest, RootMayAlwaysAndOthersOnlyOnTheirOwnDirectory) {
  TempTree t;
  std::string mine = t / "mine", roots = t / "roots";
  ::mkdir(mine.c_str(), 0755);
  ::mkdir(roots.c_str(), 0755);
  ASSERT_EQ(::chown(mine.c_str(), kNobody, kNogroup), 0);
  EXPECT_TRUE(mayAdminister(roots).second);
  // Root is let through before the directory is looked at, so a missing one makes no difference.
  EXPECT_TRUE(mayAdminister(t / "missing").second);
  EXPECT_EQ(mayAdminister(roots).first, serviceUserName());
  // A bit per check: the owner may, root's directory and a missing one not.
  int rc = InChild(
      [&] {
        // The checks add up to 1 + 2 + 4 = 7. A result of 5, for example, says that the check on
        // root's directory failed and the other two passed.
        int bits = 0;
        auto [name, ok] = mayAdminister(mine);
        // When the owner is allowed, the name is the caller's own and not the service user's.
        if (ok && name == "nobody") bits |= 1;
        if (!mayAdminister(roots).second) bits |= 2;
        auto [refusal_name, ok3] = mayAdminister(t / "missing");
        if (!ok3 && refusal_name == serviceUserName()) bits |= 4;
        return bits;
      },
      true);
  EXPECT_EQ(rc, 7);
}

TEST_F(OwnerTest, BecomeOwnerTakesTheDirectorysUserAndGroupOnly) {
  TempTree t;
  std::string theirs = t / "theirs", roots = t / "roots";
  ::mkdir(theirs.c_str(), 0755);
  ::mkdir(roots.c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNogroup), 0);
  int rc = InChild([&] {
    // The cases that must leave root in place come first, since after the switch to nobody they
    // could no longer be told apart.
    if (!becomeOwnerOf(roots) || ::geteuid() != 0) return 1;
    if (!becomeOwnerOf(t / "missing") || ::geteuid() != 0) return 2;
    if (!becomeOwnerOf(theirs)) return 3;
    gid_t groups[4];
    // getgroups gives -1 when the process has more than four groups, so the test for exactly one
    // also catches a list of root's that was kept.
    int n = ::getgroups(4, groups);
    // The real user is checked besides the effective one, because setuid called by root changes
    // both.
    if (::geteuid() != kNobody || ::getuid() != kNobody || ::getegid() != kNogroup) return 4;
    if (n != 1 || groups[0] != kNogroup) return 5;
    // Not root any more: a second call changes nothing and fails nothing.
    if (!becomeOwnerOf(roots)) return 6;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(OwnerTest, BecomeOwnerFailsWhenTheGroupsCannotBeSet) {
  TempTree t;
  std::string theirs = t / "theirs";
  ::mkdir(theirs.c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNogroup), 0);
  int rc = InChild([&] {
    setGroupsCall = [](size_t, const gid_t*) {
      errno = EPERM;
      return -1;
    };
    // Setting the groups is the first of the three steps, so its failure must leave both user and
    // group at root.
    Status s = becomeOwnerOf(theirs);
    if (s) return 1;
    if (s.error().message() != "becoming nobody (group) to work on " + theirs +
                                   ": operation not permitted")
      return 2;
    // Nothing was switched.
    if (::geteuid() != 0 || ::getegid() != 0) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(OwnerTest, ChownTreeNeverFollowsLinks) {
  TempTree t;
  std::string tree = t / "tree", outside = t / "outside";
  testing::WriteFile(tree + "/a.yaml", "x");
  testing::WriteFile(tree + "/sub/deeper/b.yaml", "x");
  testing::WriteFile(outside + "/secret", "x");
  // One link leads to a file and one to a directory a level further down, so the walk meets both
  // kinds, the second during its recursion.
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), (tree + "/link-to-file").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/sub/link-to-dir").c_str()), 0);
  ASSERT_TRUE(chownTree(tree, kNobody, kNogroup));
  // The empty string stands for the top of the tree. Lstat reads a link's own owner, which shows
  // that the links themselves were changed.
  for (const char* p : {"", "/a.yaml", "/sub", "/sub/deeper", "/sub/deeper/b.yaml", "/link-to-file",
                        "/sub/link-to-dir"}) {
    EXPECT_EQ(Lstat(tree + p).st_uid, kNobody) << p;
    EXPECT_EQ(Lstat(tree + p).st_gid, kNogroup) << p;
  }
  // Had either link been followed, the directory or the file behind it would now belong to nobody.
  for (const char* p : {"", "/secret"}) {
    EXPECT_EQ(Lstat(outside + p).st_uid, 0u) << p;
    EXPECT_EQ(Lstat(outside + p).st_gid, 0u) << p;
  }
  // The group alone: owners stay.
  ASSERT_TRUE(chownTree(tree, -1, 0));
  // The -1 reaches fchownat as the value that means "leave this one", so only the group moves back
  // to 0.
  EXPECT_EQ(Lstat(tree + "/a.yaml").st_uid, kNobody);
  EXPECT_EQ(Lstat(tree + "/a.yaml").st_gid, 0u);
  // A link given as the top is changed itself, not entered.
  ASSERT_TRUE(chownTree(tree + "/sub/link-to-dir", kNobody, kNogroup));
  EXPECT_EQ(Lstat(outside).st_uid, 0u);
  EXPECT_EQ(Lstat(outside + "/secret").st_uid, 0u);
}

TEST_F(OwnerTest, ChownTreeReportsTheFirstFailure) {
  TempTree t;
  // The walk asks for the status of an entry before it changes it, so a missing top fails there
  // and the message starts with "lstat", not "chown".
  Status st = chownTree(t / "missing", kNobody, kNogroup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lstat " + (t / "missing") + ": no such file or directory");
}

TEST_F(OwnerTest, GroupToServiceUserNeedsRootAndTheAccount) {
  TempTree t;
  testing::WriteFile(t / "lib/rules/x.yaml", "x");
  Status st = groupToServiceUser(t / "lib");
  ASSERT_TRUE(st);
  const passwd* pw = ::getpwnam(kServiceUser);
  // The outcome depends on the machine: with the account the file takes its group, without it the
  // call does nothing and the file keeps root's group.
  gid_t want = pw != nullptr ? pw->pw_gid : 0;
  EXPECT_EQ(Lstat(t / "lib/rules/x.yaml").st_gid, want);
  EXPECT_EQ(Lstat(t / "lib/rules/x.yaml").st_uid, 0u);
  // Not root: nothing happens, even on a tree it cannot touch.
  EXPECT_EQ(InChild([&] { return groupToServiceUser(t / "lib") ? 0 : 1; }, true), 0);
}

TEST(AsRootTest, SudoThenDoasThenSu) {
  TempTree t;
  std::string with_sudo = t / "a", with_doas = t / "b", neither = t / "c";
  testing::WriteFile(with_sudo + "/sudo", "#!/bin/sh\n");
  testing::WriteFile(with_doas + "/doas", "#!/bin/sh\n");
  // This directory holds both names but neither counts: sudo lacks the execute bits and doas is a
  // directory.
  testing::WriteFile(neither + "/sudo", "not executable");
  ::mkdir((neither + "/doas").c_str(), 0755);  // a directory is no program
  ::chmod((with_sudo + "/sudo").c_str(), 0755);
  ::chmod((with_doas + "/doas").c_str(), 0755);
  ::chmod((neither + "/sudo").c_str(), 0644);
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string line = "moatwarden-controller init";
  // In the first case the doas directory stands first in PATH and sudo still wins, because all of
  // PATH is searched for sudo before doas is tried. The empty PATH gives one empty entry, which is
  // skipped just like the relative one.
  const Case cases[] = {
      {with_doas + ":" + with_sudo, "sudo " + line},
      {neither + ":" + with_doas, "doas " + line},
      {"", "su -c \"moatwarden-controller init\""},
      {neither + ":relative", "su -c \"moatwarden-controller init\""},
  };
  for (const Case& c : cases) {
    testing::ScopedPath p(c.path);
    EXPECT_EQ(asRoot(line), c.want) << c.path;
  }
  testing::ScopedPath p(neither);
  // Quoting puts a backslash before each quote and backslash and writes the control byte as \x01,
  // so the three hard cases are covered in one line.
  EXPECT_EQ(asRoot("a \"b\" \\ \x01"), "su -c \"a \\\"b\\\" \\\\ \\x01\"");
}

}  // namespace
}  // namespace mw::cmd
