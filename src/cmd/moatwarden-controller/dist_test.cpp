// The systemd unit and the logrotate file that `cmake --install` puts in
// place, checked by the tools that read them.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "logfile/logfile.h"

namespace mw::cmd {
namespace {

using testing::ReadFile;
using testing::TempTree;
using testing::WriteFile;

// Runs cmd through the shell and returns its exit status, or -1 when it could not be started or
// did not exit normally, for example when a signal ended it. The error stream is joined to the
// output, so out holds both.
int Shell(const std::string& cmd, std::string* out = nullptr) {
  std::string text;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  int rc = ::pclose(f);
  if (out) *out = text;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(DistTest, SystemdAcceptsTheUnit) {
  if (Shell("command -v systemd-analyze") != 0) GTEST_SKIP() << "no systemd-analyze";
  TempTree t;
  // The installed unit carries the real program path where the template has a placeholder. It is
  // filled in before verifying, because systemd-analyze also checks that the command exists.
  std::string unit = std::regex_replace(ReadFile(std::string(MOAT_DIST) + "/moatwarden-controller.service.in"),
                                        std::regex("@MOAT_PROGRAM@"), MOAT_PROGRAM);
  for (const char* want : {"User=moatwarden\n", "StateDirectoryMode=0700\n", "LogsDirectory=moatwarden\n",
                           "LimitNOFILE=65536\n", "AmbientCapabilities=CAP_NET_BIND_SERVICE\n",
                           "Restart=on-failure\n", "TimeoutStopSec=30\n", " -t >/dev/null && exec /bin/kill -HUP $MAINPID"}) {
    EXPECT_NE(unit.find(want), std::string::npos) << want;
  }
  WriteFile(t / "moatwarden-controller.service", unit);
  std::string out;
  EXPECT_EQ(Shell("systemd-analyze verify " + t / "moatwarden-controller.service", &out), 0) << out;
  // A warning can leave the exit status at 0, so the output must be empty as well.
  EXPECT_EQ(out, "");
}

TEST(DistTest, LogrotateMovesTheFileAndTheOutputFollows) {
  // /usr/sbin is often missing from an ordinary user's PATH, so the full path is tried first.
  const std::string logrotate = std::filesystem::exists("/usr/sbin/logrotate") ? "/usr/sbin/logrotate" : "logrotate";
  if (Shell("command -v " + logrotate) != 0) GTEST_SKIP() << "logrotate is not installed";
  // The tree is closed to group and others because logrotate refuses to rotate under a
  // world-writable parent directory.
  TempTree t;
  ::chmod(t.path().c_str(), 0700);
  std::string conf = ReadFile(std::string(MOAT_DIST) + "/moatwarden-controller.logrotate");
  // The leading tab matches the directive itself and not a mention of the word in running text.
  EXPECT_EQ(conf.find("\tcopytruncate"), std::string::npos);
  EXPECT_NE(conf.find("\tdelaycompress\n"), std::string::npos);
  conf = std::regex_replace(conf, std::regex("/var/log/moatwarden"), t.path());
  // With root as user and group, the run does not depend on a moatwarden account on the test
  // machine.
  conf = std::regex_replace(conf, std::regex("moatwarden moatwarden"), "root root");
  WriteFile(t / "rotate.conf", conf);
  ::chmod((t / "rotate.conf").c_str(), 0644);

  logfile::Output out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(out.AddFile(t / "controller.log"));
  out.Write("first\n");
  // -f rotates whether or not a rotation is due, and the state file inside the tree keeps the
  // system's own state out of it.
  auto rotate = [&] {
    std::string text;
    int rc = Shell(logrotate + " -f -s " + t / "state " + t / "rotate.conf", &text);
    EXPECT_EQ(rc, 0) << text;
  };
  rotate();
  // The check comes after the rotation and before the next write: "second" has to land in the new
  // controller.log, not in the file that was just renamed to controller.log.1.
  ASSERT_TRUE(out.CheckRotation());
  out.Write("second\n");
  EXPECT_EQ(ReadFile(t / "controller.log.1"), "first\n");  // compressed one rotation later
  EXPECT_EQ(ReadFile(t / "controller.log"), "second\n");
  // The second rotation moves "first" from .1 to .2.gz, which is the delayed compression, and
  // "second" from controller.log to .1.
  rotate();
  ASSERT_TRUE(out.CheckRotation());
  out.Write("third\n");
  EXPECT_TRUE(std::filesystem::exists(t / "controller.log.2.gz"));
  EXPECT_EQ(ReadFile(t / "controller.log.1"), "second\n");
  EXPECT_EQ(ReadFile(t / "controller.log"), "third\n");
}

}  // namespace
}  // namespace mw::cmd
