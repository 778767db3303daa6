/*
 * Runs the program's entry with whole argument lists and checks exit status, output and messages,
 * which pins down the order of its steps as much as its texts. Most cases combine two things that
 * compete, such as a bad word with a refused tree, so that the result shows which step came first.
 * Tests that change user need root and are skipped without it. They do their work in a child, so
 * the identity of the test process stays as it was.
 */
#include "cmd/moatwarden-controller/run.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "cmd/moatwarden-controller/init.h"
#include "cmd/moatwarden-controller/owner.h"
#include "config/library.h"
#include "version/build.h"

namespace mw::cmd {
namespace {

using testing::InChild;
using testing::Ran;
using testing::RunWith;
using testing::kNobody;
using testing::kNogroup;
using testing::TempTree;

// The flags stand in alphabetical order. The one-letter -t has its text on its own line after a
// tab, while longer flags have theirs on the next; only -config has a default worth showing.
constexpr const char* kUsage =
    "Usage of moatwarden-controller:\n"
    "  -config string\n"
    "    \tconfiguration directory (default \"/etc/moatwarden/controller\")\n"
    "  -convert string\n"
    "    \trewrite the tree under -config, written in the 0.0.x format, into this new directory "
    "(the source "
    "is left alone) and exit\n"
    "  -t\tvalidate the configuration, every agent's assembly included, and exit\n"
    "  -version\n"
    "    \tprint version information and exit\n";

TEST(RunTest, VersionPrintsTheStampedValues) {
  // The extra word shows that -version returns before any word is considered.
  Ran r = RunWith({"-version", "serve-ignored"});
  EXPECT_EQ(r.status, 0);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // output begins with this line.
  EXPECT_EQ(
      r.out.rfind(std::string("moatwarden-controller ") + std::string(version::BuildText()) + "\n",
                  0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("\n  commit  " + std::string(version::BuildCommit()) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  built   " + std::string(version::BuildTime()) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string(version::Platform())), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.empty());
}

TEST(RunTest, HelpAndBadFlagsExitWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Parsing stops at the first problem, so neither the init after -help nor the -version after
  // -t=maybe takes effect, and standard output stays empty.
  const Case cases[] = {
      {{"-h"}, kUsage},
      {{"-help", "init"}, kUsage},
      {{"-nope"}, std::string("flag provided but not defined: -nope\n") + kUsage},
      {{"-config"}, std::string("flag needs an argument: -config\n") + kUsage},
      {{"-t=maybe", "-version"},
       std::string("invalid boolean value \"maybe\" for -t: parse error\n") + kUsage},
  };
  for (const Case& c : cases) {
    Ran r = RunWith(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(RunTest, OthersThanRootAndTheOwnerAreRefusedWhateverTheWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempTree t;
  std::string roots = t / "roots";
  std::filesystem::create_directories(roots);
  // The child returns only a status, so its messages come back through this file. It is made
  // beforehand and opened to everyone, because the child writes to it as another user.
  std::string err_file = t / "err.txt";
  testing::WriteFile(err_file, "");
  ::chmod(err_file.c_str(), 0666);
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  // Each case holds something a later step would treat differently: extra arguments, init, -t with
  // an unknown word, a missing directory. All must give the same refusal, which shows that the
  // caller check comes first.
  const Case cases[] = {
      {{"-config", roots, "status", "-x", "more"}, "status"},
      {{"-config", roots, "init"}, "init"},
      {{"-config", roots, "-t", "no-such-word"}, "no-such-word"},
      {{"-config", t / "missing", "agents"}, "agents"},
  };
  for (const Case& c : cases) {
    int rc = InChild(
        [&] {
          testing::ScopedPath none("");
          Ran r = RunWith(c.args);
          std::ofstream(err_file) << r.err << r.out;
          return r.status;
        },
        true);
    EXPECT_EQ(rc, 1) << c.word;
    EXPECT_EQ(testing::ReadFile(err_file), "moatwarden-controller: " + c.word +
                                               " writes this controller's configuration — run it "
                                               "as root (su -c \"moatwarden-controller " +
                                               c.word + "\"), or as " + serviceUserName() + "\n")
        << c.word;
  }
}

TEST(RunTest, InitRunsBeforeAnyOwnerSwitch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners up";
  TempTree t;
  std::string dir = t / "etc";
  std::filesystem::create_directories(dir);
  // The directory belongs to someone other than root, so a switch to its owner would show in the
  // effective user id read after the run.
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNogroup), 0);
  config::SetLibraryDir(t / "lib");
  int rc = InChild([&] {
    Ran r = RunWith({"-config", dir, "init", "-q"});
    // Keeps the failures apart: 11 or 12 means init itself exited with 1 or 2, while a plain 1
    // means it succeeded but the process was no longer root.
    if (r.status != 0) return 10 + r.status;
    return ::geteuid() == 0 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/controller.yaml"));
  // Although init ran as root, the file it made must belong to the directory's owner.
  EXPECT_EQ(testing::Lstat(dir + "/controller.yaml").st_uid, kNobody);
  // With -t, init still runs, and loads nothing.
  std::filesystem::remove_all(dir + "/controller.yaml");
  // A load would refuse this declaration, so status 0 with no output proves that init returned
  // before the tree was read.
  testing::WriteFile(dir + "/agents/broken.yaml", "not: a declaration\n");
  Ran checked = RunWith({"-config", dir, "-t", "init", "-q"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
  EXPECT_TRUE(std::filesystem::exists(dir + "/controller.yaml"));
  std::filesystem::remove_all(dir + "/agents/broken.yaml");
  // The owner may run it too (with a library directory it may write).
  std::filesystem::remove_all(dir + "/controller.yaml");
  std::filesystem::create_directories(t / "lib2");
  // This time the run is not root, so the library directory has to belong to the user who will
  // write in it.
  ASSERT_EQ(::chown((t / "lib2").c_str(), kNobody, kNogroup), 0);
  config::SetLibraryDir(t / "lib2");
  rc = InChild([&] { return RunWith({"-config", dir, "init", "-q"}).status; }, true);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/controller.yaml"));
}

TEST(RunTest, CheckLoadsAndSummarisesWithoutRunningTheCommand) {
  config::SetLibraryDir("");
  const std::string valid = std::string(MOAT_TESTDATA) + "/valid";
  const std::string invalid = std::string(MOAT_TESTDATA) + "/invalid";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err_start;
  };
  // The list of problems starts with a path under the invalid tree, so the prefix also checks that
  // the refusal names where the problem is.
  const std::string refused = "moatwarden-controller: configuration refused:\n" + invalid;
  const std::string unknown =
      " (commands: init, token, api-token, account, agents, why, unban, status)\n";
  // The word nonsense appears three ways: with -t it is ignored and gives 0, on the invalid tree
  // the load fails first and gives 1, and on the valid tree it is looked up and gives 2. Status
  // shows that command names are case-sensitive, and the tab must come out escaped in the message.
  const Case cases[] = {
      {{"-config", valid, "-t"}, 0, "configuration OK: 1 parsers,", ""},
      {{"-config", valid, "-t", "status", "whatever"}, 0, "configuration OK: 1 parsers,", ""},
      {{"-config", valid, "-t", "nonsense"}, 0, "configuration OK: 1 parsers,", ""},
      {{"-config", invalid, "-t"}, 1, "", refused},
      {{"-config", invalid, "nonsense"}, 1, "", refused},
      {{"-config", valid, "nonsense"},
       2,
       "",
       "moatwarden-controller: unknown command \"nonsense\"" + unknown},
      {{"-config", valid, "Status"},
       2,
       "",
       "moatwarden-controller: unknown command \"Status\"" + unknown},
      {{"-config", valid, "a\tb"},
       2,
       "",
       "moatwarden-controller: unknown command \"a\\tb\"" + unknown},
  };
  for (const Case& c : cases) {
    Ran r = RunWith(c.args);
    std::string what = c.args.size() > 2 ? c.args[2] : "(none)";
    EXPECT_EQ(r.status, c.status) << what << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << what << r.out;
    // Any text starts with an empty prefix, so a stream expected to be silent needs this exact
    // comparison as well.
    if (c.out_start.empty()) {
      EXPECT_EQ(r.out, "") << what;
    }
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << what << r.err;
    if (c.err_start.empty()) {
      EXPECT_EQ(r.err, "") << what;
    }
  }
}

TEST(RunTest, RootWorksAsTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch identity";
  config::SetLibraryDir("");
  TempTree t;
  std::string theirs = t / "theirs", roots = t / "roots";
  std::filesystem::copy(std::string(MOAT_TESTDATA) + "/valid", theirs,
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy(std::string(MOAT_TESTDATA) + "/valid", roots,
                        std::filesystem::copy_options::recursive);
  // Only the top directory changes hands; the files copied into it keep their owner. The identity
  // to take must therefore come from the directory itself.
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNogroup), 0);
  int rc = InChild([&] {
    // The root-owned tree goes first because the second run gives up root for good in this child.
    // Results 1, 2 and 3 tell apart a failed or switched first run, a failed second run, and a
    // second run that did not end as the owner's user and group.
    if (RunWith({"-config", roots, "-t", "agents"}).status != 0 || ::geteuid() != 0) return 1;
    if (RunWith({"-config", theirs, "-t", "agents"}).status != 0) return 2;
    return ::geteuid() == kNobody && ::getegid() == kNogroup ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace mw::cmd
