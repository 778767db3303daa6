/*
 * Runs init on a temporary tree and checks its exact output, the files it leaves, their modes and
 * their owners. The InitTest fixture points the process-wide library directory into the tree and
 * fixes the umask, and its tests are skipped without root. Most of them call cmdInit directly; the
 * one about a refused library goes through run in a child process and passes the text back in a
 * file. StarterTest needs no root: it decodes the starter text, and the examples commented out in
 * it, as controller settings.
 */
#include "cmd/moatwarden-controller/init.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/moatwarden-controller/cmd_testing.h"
#include "cmd/moatwarden-controller/owner.h"
#include "cmd/moatwarden-controller/run.h"
#include "config/fleet.h"
#include "config/library.h"
#include "yaml/decode.h"
#include "yaml/parse.h"

namespace mw::cmd {
namespace {

using testing::InChild;
using testing::kNobody;
using testing::kNogroup;
using testing::Lstat;
using testing::TempTree;

// The counts follow the shipped library and add up to 79. Adding or removing a shipped file
// changes this line and also the "77 already there" expected below.
constexpr const char* kKinds = "6 packs, 29 parsers, 8 policies, 13 reports, 23 rules";
constexpr const char* kClosing =
    "\nGive a machine its packs in its declaration, under agents/, or from the\n"
    "console: Servers → the machine → Rules. Then: systemctl reload moatwarden-controller\n";

struct Ran {
  int status;
  std::string out, err;
};

class InitTest : public ::testing::Test {
 protected:
  // A skip here leaves out the test body, but TearDown still runs; the initial value of old_umask_
  // gives it something to set.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "run as root: init's owner changes need it";
    // The modes are compared exactly, so the caller's umask must not matter: under 077 a directory
    // made with 0755 would end up as 0700.
    old_umask_ = ::umask(022);
    lib_ = t_ / "usr/share/moatwarden-controller";
    dir_ = t_ / "etc/moatwarden/controller";
    config::SetLibraryDir(lib_);
  }
  void TearDown() override { ::umask(old_umask_); }

  Ran Init(std::vector<std::string> args = {}) {
    std::ostringstream out, err;
    int st = cmdInit(dir_, args, out, err);
    return {st, out.str(), err.str()};
  }
  // The owner line that giving a root-owned directory prints here.
  std::string ServiceOwnerLine() const {
    // Follows giveToServiceUser: without the service account init prints no owner line, so the
    // expected text is empty and the tests pass on either kind of machine.
    const passwd* pw = ::getpwnam(kServiceUser);
    return pw ? std::string("owner\t\t") + pw->pw_name + " — the user the service runs as\n" : "";
  }
  std::string Yours() const {
    return "         yours go in " + dir_ + " — a file there, under the same name, replaces ours\n";
  }

  TempTree t_;
  std::string lib_, dir_;
  mode_t old_umask_ = 022;
};

TEST_F(InitTest, FirstRunThenSecondRunThenAMendedLibrary) {
  Ran first = Init();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(
      first.out,
      ServiceOwnerLine() +
          "controller.yaml\twritten (agents on 0.0.0.0:17453, the API on loopback for your proxy)\n"
          "library: " +
          kKinds + " written to " + lib_ + "\n" + Yours() + kClosing);
  EXPECT_EQ(testing::ReadFile(dir_ + "/controller.yaml"), StarterText());
  EXPECT_EQ(Lstat(dir_ + "/controller.yaml").st_mode & 07777, 0640u);
  EXPECT_EQ(Lstat(dir_ + "/agents").st_mode & 07777, 0755u);
  EXPECT_EQ(Lstat(dir_).st_mode & 07777, 0755u);
  // The library's folders are closed to others, unlike the configuration directory; the service
  // reaches them through its group.
  EXPECT_EQ(Lstat(lib_ + "/rules").st_mode & 07777, 0750u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/agents"));

  // With all files in place the written count is 0, so the library line takes its "provided by the
  // package" form and the closing hint is absent.
  Ran second = Init();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, ServiceOwnerLine() + "controller.yaml\talready there, left alone\n" +
                            "library: " + kKinds + ", provided by the package in " + lib_ + "\n" +
                            Yours());

  // An older package that lacks two files.
  std::filesystem::remove(
      lib_ + "/rules/" +
      std::filesystem::directory_iterator(lib_ + "/rules")->path().filename().string());
  std::filesystem::remove(
      lib_ + "/packs/" +
      std::filesystem::directory_iterator(lib_ + "/packs")->path().filename().string());
  // One rule and one pack are gone, so 2 of the 79 files are written and 77 kept. Files were
  // added, so the closing hint is back.
  Ran third = Init();
  EXPECT_EQ(third.status, 0);
  EXPECT_EQ(third.out, ServiceOwnerLine() + "controller.yaml\talready there, left alone\n" +
                           "library: 2 new file(s) in " + lib_ + ", 77 already there\n" + Yours() +
                           kClosing);
}

TEST_F(InitTest, QuietSaysNothingAndDoesTheSame) {
  // Flags end at the first plain word, so the unknown -x after "ignored" is not refused.
  Ran r = Init({"-q", "ignored", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/controller.yaml"));
  EXPECT_TRUE(std::filesystem::exists(lib_ + "/rules"));
}

TEST_F(InitTest, FlagErrorsAndHelpAreUsage) {
  const std::string usage = "Usage of init:\n  -q\tsay nothing unless something goes wrong\n";
  Ran bad = Init({"-x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -x\n" + usage);
  Ran help = Init({"-h"});
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(help.err, usage);
  // Neither a bad flag nor a help request may create anything.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

TEST_F(InitTest, AnythingAtControllerYamlIsLeftAlone) {
  // Even a directory of that name counts as something standing there.
  std::filesystem::create_directories(dir_ + "/controller.yaml");
  Ran r = Init();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("controller.yaml\talready there, left alone\n"), std::string::npos);
  // writeStarter returns before it reaches agents/.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/agents"));
  // A link planted there is not written through either.
  std::filesystem::remove(dir_ + "/controller.yaml");
  // The link's target does not exist. A check that followed links would find nothing there and go
  // on to write.
  std::filesystem::create_symlink(t_ / "elsewhere.yaml", dir_ + "/controller.yaml");
  Result<bool> wrote = writeStarter(dir_);
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  EXPECT_FALSE(std::filesystem::exists(t_ / "elsewhere.yaml"));
}

TEST_F(InitTest, ADirectoryOfAnOrdinaryUserStaysTheirsWithoutFollowingLinks) {
  std::filesystem::create_directories(dir_);
  // Just the top directory is handed over; init has to notice its owner and give the same one to
  // everything it adds.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNogroup), 0);
  testing::WriteFile(t_ / "outside/secret", "x");
  std::filesystem::create_symlink(t_ / "outside/secret", dir_ + "/link");
  std::filesystem::create_symlink(t_ / "outside", dir_ + "/dirlink");
  Ran r = Init();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("owner\t\tnobody — the user the service runs as\n", 0), 0u) << r.out;
  // The empty entry is the directory itself. Lstat reads the links' own owners, which change,
  // while the two checks after the loop show that their targets stay with root.
  for (const char* p : {"", "/controller.yaml", "/agents", "/link", "/dirlink"}) {
    EXPECT_EQ(Lstat(dir_ + p).st_uid, kNobody) << p;
    EXPECT_EQ(Lstat(dir_ + p).st_gid, kNogroup) << p;
  }
  EXPECT_EQ(Lstat(t_ / "outside/secret").st_uid, 0u);
  EXPECT_EQ(Lstat(t_ / "outside").st_uid, 0u);
}

TEST_F(InitTest, ARootOwnedDirectoryGoesToTheServiceUserOrStaysWithoutOne) {
  Ran r = Init();
  ASSERT_EQ(r.status, 0);
  const passwd* pw = ::getpwnam(kServiceUser);
  // Covers both machines: with the account the file goes to it, without one it stays with root and
  // no owner line is printed.
  EXPECT_EQ(Lstat(dir_ + "/controller.yaml").st_uid, pw ? pw->pw_uid : 0u);
  EXPECT_EQ(r.out.starts_with("owner"), pw != nullptr);
}

TEST_F(InitTest, NotRootOnARootLibraryIsRefusedInThreeLines) {
  // Created by root under umask 022, so an ordinary user can enter the library directory but not
  // make folders in it.
  std::filesystem::create_directories(lib_);
  std::filesystem::create_directories(dir_);
  // The configuration directory belongs to the ordinary user, so that step passes and the failure
  // comes from the library.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNogroup), 0);
  // The child's strings do not reach this process, so it writes them to a file, which is opened to
  // everyone because the child does not run as root.
  std::string err_file = t_ / "err.txt";
  testing::WriteFile(err_file, "");
  ::chmod(err_file.c_str(), 0666);
  int rc = InChild(
      [&] {
        testing::ScopedPath none("");
        SetInvokedAs("moatwarden-controller");
        std::ostringstream out, err;
        // Goes through run because the hint repeats the whole command line, including -config and
        // its value. -q is given as well, to show that it does not hide errors.
        int st = run({"-config", dir_, "init", "-q"}, out, err);
        std::ofstream(err_file) << err.str() << out.str();
        return st;
      },
      true);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(
      testing::ReadFile(err_file),
      "init: the rule library cannot be written to " + lib_ + ": mkdir " + lib_ +
          "/packs: Permission denied\n"
          "      that directory belongs to root — run: su -c \"moatwarden-controller -config " +
          dir_ +
          " init -q\"\n"
          "      nothing was written; the configuration is untouched.\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/controller.yaml"));
}

TEST_F(InitTest, AFailingConfigurationDirectory) {
  // A plain file in place of a parent directory makes the step fail for root too, whom permissions
  // would not stop.
  testing::WriteFile(t_ / "etc/moatwarden", "a file in the way");
  Ran r = Init();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "init: mkdir " + (t_ / "etc/moatwarden") + ": not a directory\n");
  // The configuration directory is tried first, so its failure leaves the library unwritten.
  EXPECT_FALSE(std::filesystem::exists(lib_));
}

TEST(StarterTest, ReadsAsControllerSettingsAndItsAlternativesToo) {
  auto decode = [](const std::string& text) -> Result<config::Controller> {
    auto doc = yaml::Parse(text);
    if (!doc) return Fail(std::move(doc.error()));
    config::Controller c;
    // Strict decoding refuses unknown keys, so a misspelt setting in the starter fails the test.
    if (Status st = yaml::DecodeStrict(**doc, c); !st) return Fail(std::move(st.error()));
    return c;
  };
  auto c = decode(std::string(StarterText()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Listen.Agents, ":17453");
  EXPECT_EQ(c->Listen.API, "127.0.0.1:17454");
  EXPECT_EQ(c->AgentState, "test");
  EXPECT_EQ(c->Packs.Names(), (std::vector<std::string>{"openssh", "bind", "mariadb",
                                                        "postfix-dovecot", "web-essentials"}));
  std::string text(StarterText());
  EXPECT_TRUE(text.starts_with(
      "# Moatwarden controller — every key: /usr/share/doc/moatwarden-controller/CONFIG.md\n"));
  // Each commented-out example, uncommented, reads too: the listen
  // alternatives as listen blocks of their own, the opt-ins as they stand.
  std::vector<std::string> examples;
  std::string block;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with("  #   ")) {
      // Removes the six-character prefix and indents by two: "  #   api_tls:" becomes "
      // api_tls:", and the deeper "  #     cert: x" becomes "    cert: x", so nesting survives.
      block += "  " + l.substr(6) + "\n";
      continue;
    }
    // Any other line ends a block, even a bare "  #", which is how neighbouring alternatives stay
    // apart. A block is stored when a later line closes it, so one at the very end of the text
    // would be missed.
    if (!block.empty()) examples.push_back("listen:\n" + block);
    block.clear();
    if (l.starts_with("# sources: ") || l.starts_with("# geoip: "))
      examples.push_back(l.substr(2) + "\n");
  }
  // Three listen alternatives and two opt-ins, in the order of the text; the indexes below depend
  // on it.
  ASSERT_EQ(examples.size(), 5u);
  for (const std::string& e : examples) {
    auto d = decode(e);
    EXPECT_TRUE(d) << e << (d ? "" : d.error().message());
  }
  EXPECT_EQ(decode(examples[0])->Listen.APITLS.Key,
            "/etc/letsencrypt/live/controller.example.org/privkey.pem");
  EXPECT_EQ(decode(examples[1])->Listen.Agents, "[2001:db8::42]:17453");
  EXPECT_EQ(decode(examples[4])->GeoIP.Source, "dbip");
}

}  // namespace
}  // namespace mw::cmd
