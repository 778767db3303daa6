// The write-reload-revert step of the language and list routes, the dry
// run switch and its answer.
#include "api/change.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "api/server.h"
#include "config/fleet.h"
#include "files/files.h"
#include "log/log.h"
#include "log/log_testing.h"

namespace mw::api {
namespace {

namespace fs = std::filesystem;

// Runs reloadOrRevertChange on a bare Server over a temporary tree, with a lambda in each test
// playing the loader. Put builds the step that writes or removes one file; the reload lambda then
// accepts, refuses or disturbs the tree, and the test checks the status, the file left on disk and
// the captured log. The server holds pointers into the fixture, to the snapshot's owner and the
// logger, so the order of the members matters.
class ChangeTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's tree.
    dir_ = fs::temp_directory_path() /
           ("api-change-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto f = std::make_shared<config::Fleet>();
    // changeOutOf shows paths relative to this root.
    f->Root = dir_.string();
    live_ = f;
    s_.fleet = [this] { return live_; };
    s_.log = &logger_;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string &rel) const {
    return (dir_ / rel).string();
  }
  // A step writing `after` over `rel` (none: removing it).
  Server::ChangeStep Put(const std::string &rel,
                         std::optional<std::string> after) {
    // Captured by copy, since the step runs after Put has returned.
    return
        [this, rel, after](const config::Fleet &f) -> Result<config::Change> {
          // Compares addresses: the step must be handed the very snapshot in force, not an equal
          // one.
          EXPECT_EQ(&f, live_.get()) << "the snapshot in force";
          std::optional<std::string> before;
          // A file that can't be read leaves `before` empty, which makes the change a creation,
          // and its revert a removal.
          if (auto b = files::ReadFile(Path(rel)))
            before = *b;
          auto [c, s] = config::writeChange(Path(rel), before, after, true);
          if (!s)
            return Fail(s.error());
          return c;
        };
  }
  // Counts matches in all the log text so far, so a count of 1 also says that nothing was logged
  // twice.
  int Count(std::string_view what) const {
    std::string text = lines_->Text();
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1))
      n++;
    return n;
  }

  fs::path dir_;
  std::shared_ptr<const config::Fleet> live_;
  std::shared_ptr<log::testing::CaptureSink> lines_ =
      std::make_shared<log::testing::CaptureSink>();
  // Declared after lines_, which it is built from, and before s_, which points to it and is thus
  // destroyed first.
  log::Logger logger_{std::make_shared<log::Output>(lines_)};
  Server s_;
};

TEST_F(ChangeTest, ARefusedCreationIsRemovedItsFolderStays) {
  int reloads = 0;
  s_.reload = [&]() -> Status {
    // Refuses the new file, then accepts the tree once it is restored, hence the two calls
    // expected below.
    if (++reloads == 1)
      return Fail("rules/new/x.yaml: line 1: bad");
    return {};
  };
  http::ResponseWriter w;
  EXPECT_FALSE(
      s_.reloadOrRevertChange(w, Put("rules/new/x.yaml", "rule: x\n")));
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.body(), "{\"error\":\"refused by the loader and "
                      "reverted:\\nrules/new/x.yaml: line 1: bad\"}\n");
  EXPECT_FALSE(fs::exists(Path("rules/new/x.yaml")));
  // The revert takes back the file but not the folder made for it.
  EXPECT_TRUE(fs::is_directory(Path("rules/new")));
  EXPECT_EQ(reloads, 2) << "the restored tree is loaded again";
}

TEST_F(ChangeTest, ARefusedDeletionIsRestored) {
  // Also creates packs/, as SetUp makes just the root.
  ASSERT_TRUE(files::ReplaceFile(Path("packs/p.yaml"), "pack: p\n"));
  ::chmod(Path("packs/p.yaml").c_str(), 0644);
  s_.reload = [&, n = 0]() mutable -> Status {
    if (++n == 1)
      return Fail("agents/web1.yaml: packs names \"p\", which is not a pack of "
                  "this tree");
    return {};
  };
  http::ResponseWriter w;
  EXPECT_FALSE(s_.reloadOrRevertChange(w, Put("packs/p.yaml", std::nullopt)));
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(*files::ReadFile(Path("packs/p.yaml")), "pack: p\n");
  // The second load succeeds, so a refusal that was fully reverted logs no error.
  EXPECT_EQ(Count("level=ERROR"), 0) << lines_->Text();
}

TEST_F(ChangeTest, AnAcceptedChangeStands) {
  s_.reload = [] { return Status{}; };
  http::ResponseWriter w;
  EXPECT_TRUE(s_.reloadOrRevertChange(w, Put("rules/x.yaml", "rule: x\n")));
  // Success leaves the response untouched for the caller to fill.
  EXPECT_FALSE(w.wrote_header());
  EXPECT_EQ(*files::ReadFile(Path("rules/x.yaml")), "rule: x\n");
}

TEST_F(ChangeTest, StepErrorsAndConflicts) {
  // Shared by both halves: neither a failed step nor a conflict may reach the loader.
  bool reloaded = false;
  s_.reload = [&] {
    reloaded = true;
    return Status{};
  };
  http::ResponseWriter w;
  EXPECT_FALSE(s_.reloadOrRevertChange(
      w, [](const config::Fleet &) -> Result<config::Change> {
        return Fail("no rule named \"x\"");
      }));
  // An error without a status of its own falls back to 400.
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"no rule named \\\"x\\\"\"}\n");
  // The file changed after the step read it.
  ASSERT_TRUE(files::ReplaceFile(Path("rules/x.yaml"), "rule: x\n"));
  http::ResponseWriter w2;
  EXPECT_FALSE(s_.reloadOrRevertChange(
      w2, [&](const config::Fleet &) -> Result<config::Change> {
        // Plays a hand edit between the step's read and its write. The `before` passed to
        // writeChange is then out of date, so it must refuse, and the edit stays on disk.
        EXPECT_TRUE(
            files::ReplaceFile(Path("rules/x.yaml"), "rule: x\n# by hand\n"));
        auto [c, s] = config::writeChange(Path("rules/x.yaml"), "rule: x\n",
                                          "rule: y\n", true);
        if (!s)
          return Fail(s.error());
        return c;
      }));
  EXPECT_EQ(w2.status(), 409);
  EXPECT_EQ(*files::ReadFile(Path("rules/x.yaml")), "rule: x\n# by hand\n");
  EXPECT_FALSE(reloaded);
}

TEST_F(ChangeTest, ARevertThatFailsSaysSo) {
  // Larger than the 4096 bytes allowed below, so this content can't be written back, while the
  // step's own few bytes are written before the limit is set.
  const std::string old(8192, 'o');
  ASSERT_TRUE(files::ReplaceFile(Path("rules/x.yaml"), old));
  // By default SIGXFSZ ends the process; ignored, it lets the write over the limit fail with an
  // error that the code can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit was {};
  ::getrlimit(RLIMIT_FSIZE, &was);
  int reloads = 0;
  s_.reload = [&]() -> Status {
    ++reloads;
    // Nothing over 4 KiB can be written back.
    struct rlimit small = was;
    // Lowers the soft limit alone, which may be raised again afterwards without privileges.
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    return Fail("refused");
  };
  http::ResponseWriter w;
  EXPECT_FALSE(s_.reloadOrRevertChange(w, Put("rules/x.yaml", "rule: x\n")));
  ::setrlimit(RLIMIT_FSIZE, &was);
  // Limit and signal are put back before the checks, so the rest of the test process runs as
  // usual.
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(
      w.body(),
      "{\"error\":\"refused by the loader and not reverted:\\nrefused\"}\n");
  EXPECT_EQ(Count("level=ERROR msg=\"console edit not reverted\""), 1)
      << lines_->Text();
  // With the refused file still in place there is no restored tree to load, so no second reload
  // follows.
  EXPECT_EQ(reloads, 1);
}

TEST_F(ChangeTest, AFailingSecondReloadIsLoggedOnce) {
  ASSERT_TRUE(files::ReplaceFile(Path("rules/x.yaml"), "rule: x\n"));
  int reloads = 0;
  s_.reload = [&]() -> Status {
    ++reloads;
    // The caller is told the first refusal; the second, met on the restored tree, goes to the log.
    return Fail(reloads == 1 ? "first" : "second");
  };
  http::ResponseWriter w;
  EXPECT_FALSE(s_.reloadOrRevertChange(w, Put("rules/x.yaml", "rule: y\n")));
  EXPECT_EQ(w.body(),
            "{\"error\":\"refused by the loader and reverted:\\nfirst\"}\n");
  EXPECT_EQ(*files::ReadFile(Path("rules/x.yaml")), "rule: x\n");
  EXPECT_EQ(Count("level=ERROR msg=\"reload after revert\" err=second"), 1)
      << lines_->Text();
  EXPECT_EQ(Count("level=ERROR"), 1);
}

TEST_F(ChangeTest, AHandEditDuringTheReloadStays) {
  ASSERT_TRUE(files::ReplaceFile(Path("rules/x.yaml"), "rule: x\n"));
  int reloads = 0;
  s_.reload = [&]() -> Status {
    ++reloads;
    // By the time of the revert the file holds neither the old text nor what the step wrote, so
    // putting "rule: x" back would destroy the hand edit.
    EXPECT_TRUE(files::ReplaceFile(Path("rules/x.yaml"), "rule: by-hand\n"));
    return Fail("refused");
  };
  http::ResponseWriter w;
  EXPECT_FALSE(s_.reloadOrRevertChange(w, Put("rules/x.yaml", "rule: y\n")));
  EXPECT_EQ(w.status(), 422);
  EXPECT_EQ(w.body(), "{\"error\":\"refused by the loader; the file changed on "
                      "disk meanwhile and is left as found:\\nrefused\"}\n");
  EXPECT_EQ(*files::ReadFile(Path("rules/x.yaml")), "rule: by-hand\n");
  // The tree wasn't restored, so it isn't loaded again.
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(Count("level=ERROR"), 1) << lines_->Text();
}

TEST_F(ChangeTest, PreviewAndItsAnswer) {
  // The first value decides, and it must be exactly "1": "true" and "yes" ask for a real change.
  for (auto [target, want] :
       std::initializer_list<std::pair<const char *, bool>>{
           {"/v1/packs?preview=1", true},
           {"/v1/packs?preview=1&preview=0", true},
           {"/v1/packs?preview=true", false},
           {"/v1/packs?preview=yes", false},
           {"/v1/packs?preview=", false},
           {"/v1/packs", false}}) {
    auto r = http::NewRequest("POST", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(preview(*r), want) << target;
  }
  // A change without a `before` is a new file, shown with an empty text rather than null.
  config::Change c{Path("packs/p.yaml"), std::nullopt, "pack: p\n"};
  json::Writer jw;
  changeOutOf(c, *live_).WriteJSON(jw);
  EXPECT_EQ(
      jw.text(),
      "{\"path\":\"packs/p.yaml\",\"before\":\"\",\"after\":\"pack: p\\n\"}");
  // Outside the root the path is shown in full.
  config::Change shipped{"/usr/share/moatwarden-controller/packs/p.yaml", "x",
                         std::nullopt};
  EXPECT_EQ(changeOutOf(shipped, *live_).Path,
            "/usr/share/moatwarden-controller/packs/p.yaml");
}

} // namespace
} // namespace mw::api
