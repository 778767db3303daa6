#include "cmd/moatwarden-controller/run.h"

#include <gtest/gtest.h>

#include <sstream>

#include "version/build.h"

namespace mw::cmd {
namespace {

TEST(RunTest, VersionPrintsTheStampedValues) {
  std::ostringstream out, err;
  EXPECT_EQ(run({"-version", "serve-ignored"}, out, err), 0);
  std::string s = out.str();
  EXPECT_EQ(s.rfind(std::string("moatwarden-controller ") + std::string(version::BuildText()) + "\n", 0), 0u) << s;
  EXPECT_NE(s.find("\n  commit  " + std::string(version::BuildCommit()) + "\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\n  built   " + std::string(version::BuildTime()) + "\n"), std::string::npos) << s;
  EXPECT_NE(s.find(std::string(version::Platform())), std::string::npos) << s;
  EXPECT_TRUE(err.str().empty());
}

TEST(RunTest, HelpAndUnknownFlagsExitWithUsage) {
  for (const char* a : {"-h", "-nope"}) {
    std::ostringstream out, err;
    EXPECT_EQ(run({a}, out, err), 2) << a;
    EXPECT_NE(err.str().find("Usage of moatwarden-controller:"), std::string::npos) << a;
  }
}

}  // namespace
}  // namespace mw::cmd
