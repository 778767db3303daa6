// The built program on the fixture trees: -t prints the summary and exits
// 0, or prints every problem and exits 1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "cmd/moatwarden-controller/summary.h"
#include "config/library.h"
#include "config/load.h"

namespace mw::cmd {
namespace {

// The status is the program's exit code, or -1 when the command did not end by exiting, a value
// that equals neither status the test expects.
struct Ran {
  int status;
  std::string out, err;
};

// Runs the built program through the shell and collects both streams from files in a temporary
// tree. The tree lives until the return value is built, so the files are read before it goes. The
// arguments reach the shell unquoted, so a caller quotes its own paths.
Ran Program(const std::string& args) {
  testing::TempTree t;
  std::string cmd = std::string("'") + MOAT_PROGRAM + "' " + args + " >'" + (t / "out") + "' 2>'" +
                    (t / "err") + "'";
  int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testing::ReadFile(t / "out"),
          testing::ReadFile(t / "err")};
}

TEST(ProgramTest, CheckOfAValidAndOfAnInvalidTree) {
  // What the program prints depends on the library directory it was built
  // with: the same load here gives the expected text.
  config::SetLibraryDir(MOAT_LIBRARY_DIR);
  const std::string valid = std::string(MOAT_TESTDATA) + "/valid";
  const std::string invalid = std::string(MOAT_TESTDATA) + "/invalid";

  Ran ok = Program("-config '" + valid + "' -t");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  auto fleet = config::Load(valid);
  ASSERT_TRUE(fleet) << fleet.error().message();
  std::ostringstream want;
  summary(want, **fleet);
  EXPECT_EQ(ok.out, want.str());
  // The text above came from the same summary code as the program's own, so an error in both would
  // pass. These literal fragments pin the wording itself.
  EXPECT_TRUE(ok.out.starts_with("configuration OK: ")) << ok.out;
  EXPECT_NE(
      ok.out.find(
          "\nagent db1: level standard, state detect-only, offer no, enforce yes, lift owners, "
          "reporting agent, revision "),
      std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("\n  differs from the defaults:\n    fixture-db-login: threshold 3/1m\n"),
            std::string::npos)
      << ok.out;

  Ran bad = Program("-config '" + invalid + "' -t");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  auto refused = config::Load(invalid);
  ASSERT_FALSE(refused);
  // The whole error stream is compared, so an extra or missing line fails too.
  EXPECT_EQ(bad.err,
            "moatwarden-controller: configuration refused:\n" + refused.error().message() + "\n");
  // The message compared above comes from the same loader. These literals hold the path, the line
  // number and the wording of three problems found in one run.
  for (const std::string& problem : {
           invalid + "/agents/db1.yaml:1: agent \"db2\" is declared in db1.yaml — the file is "
                     "named after the agent "
                     "(db2.yaml)\n",
           invalid + "/controller.yaml:1: level \"loud\" is not one of: instant, lenient, "
                     "standard, strict\n",
           invalid + "/rules/broken.yaml:1: rule \"broken\": match names unknown parser "
                     "\"no-such-parser\"\n",
       }) {
    EXPECT_NE(bad.err.find(problem), std::string::npos) << problem << "in\n" << bad.err;
  }
}

}  // namespace
}  // namespace mw::cmd
