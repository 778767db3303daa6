// Reloads from several callers at once (hang-ups, console edits with their
// reverts) racing an editor that changes the tree and puts it back.
#include "cmd/moatwarden-controller/reload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "api/server.h"
#include "cmd/moatwarden-controller/cmd_testing.h"
#include "cmd/moatwarden-controller/summary.h"
#include "config/load.h"
#include "config/patch.h"
#include "files/files.h"
#include "http/handler.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "store/store.h"
#include "transport/server.h"
#include "version/version.h"

namespace mw::cmd {
namespace {

using testing::ReadFile;
using testing::TempTree;
using testing::WriteFile;

// Runs the reload action and the console's edits against a real copy of the valid tree, with a
// real store and agent link behind them. Threads reload, edit through the console and write files
// behind its back, all at once. When they are joined, the tests compare the files on disk, the
// snapshot the agent link serves and the captured log. Timing decides how many reloads are
// accepted along the way, so the assertions rest on the end state and on counts that must agree
// with each other.
std::string Summary(const config::Fleet& f) {
  std::ostringstream out;
  summary(out, f);
  return out.str();
}

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A copy of the valid tree served as the service serves it: the reload
// action, the agent link it feeds, and a console sharing its lock.
class ReloadActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy(std::string(MOAT_TESTDATA) + "/valid", conf,
                          std::filesystem::copy_options::recursive);
    auto loaded = config::Load(conf);
    ASSERT_TRUE(loaded) << loaded.error().message();
    initial = *loaded;
    auto opened = store::Store::Open(t / "state/controller.db");
    ASSERT_TRUE(opened) << opened.error().message();
    st = std::move(*opened);
    agents = transport::Server::New(*st, initial, *version::Parse("0.1.0"),
                                    *version::Parse("0.0.4"), logger);
    action.configDir = conf;
    action.log = &logger;
    action.agents = agents.get();
    console.log = &logger;
    // The console was built on action.mu and edits with it held, so this calls Held: Reload would
    // lock the same std::mutex a second time on one thread.
    console.reload = [&]() -> Status {
      auto r = action.Held();
      if (!r) return Fail(r.error());
      return {};
    };
  }
  void TearDown() override {
    // The agent link was built on *st, so it goes before the store is closed. The check on st
    // matters because TearDown also runs when an assertion in SetUp failed before the store was
    // opened.
    agents.reset();
    if (st) (void)st->Close();
  }

  TempTree t;
  const std::string conf = t / "conf";
  std::shared_ptr<const config::Fleet> initial;
  std::unique_ptr<store::Store> st;
  std::shared_ptr<log::testing::CaptureSink> lines = std::make_shared<log::testing::CaptureSink>();
  log::Logger logger{std::make_shared<log::Output>(lines)};
  std::unique_ptr<transport::Server> agents;
  ReloadAction action;
  // Declared after action, whose mutex it is constructed with, so it is built later and destroyed
  // earlier.
  api::Server console{action.mu};
};

TEST_F(ReloadActionTest, RacingReloadsAndEditsEndOnTheRevertedTree) {
  const std::string want = Summary(*initial);
  std::atomic<int> hooked{0};
  action.onReload.push_back([&](const std::shared_ptr<const config::Fleet>& f) {
    // Counts a call only when the agent link serves the very snapshot the hook was given. Were
    // hooks run outside the lock, another reload could slip in between and the total would fall
    // short of the accepted reloads.
    if (f == agents->Fleet()) hooked++;
  });

  const std::string web1 = conf + "/agents/web1.yaml", db1 = conf + "/agents/db1.yaml";
  const std::string web1Text = ReadFile(web1), db1Text = ReadFile(db1);
  auto changed = [](const std::string& text, int i) {
    // Round 0 writes 4/1m and round 29 writes 33/1m, so no changed text equals the original 3/1m,
    // and a snapshot left over from any round can be told from the wanted one.
    return std::regex_replace(text, std::regex("3/1m"), std::to_string(i + 4) + "/1m");
  };
  std::atomic<int> accepted{0}, refused{0}, edits{0};
  std::atomic<bool> editorDone{false}, consoleDone{false}, lastEdit{false};

  // An operator's editor, outside the lock, writing in place.
  std::thread editor([&] {
    for (int i = 0; i < 30; i++) {
      WriteFile(web1, changed(web1Text, i));
      WriteFile(web1, web1Text);
    }
    editorDone = true;
  });
  // Console edits: a change, a broken file (refused and put back), the
  // original again.
  std::thread edit([&] {
    auto put = [&](std::string text) {
      http::ResponseWriter w;
      // The callback ignores the previous text and always returns the whole new file; the patch
      // test below builds on the previous text instead.
      bool ok = console.reloadOrRevert(w, db1, [&](const std::optional<std::string>&) { return text; });
      (ok ? edits : refused)++;
      return ok;
    };
    for (int i = 0; i < 15; i++) {
      // Even rounds write false and odd rounds true, so consecutive rounds differ from each other.
      put("agent: db1\nfleet: {offer: " + std::string(i % 2 ? "true" : "false") + "}\n");
      put("agent: db1\nfleet: [\n");
      put(db1Text);
    }
    while (!editorDone) std::this_thread::yield();
    // Edits made during the race may be refused because a load can meet web1 half written. This
    // one starts after the editor has restored web1 for good, so it is the only put whose success
    // is asserted.
    lastEdit = put(db1Text);
    consoleDone = true;
  });
  // Hang-ups, the last of each sender after every write.
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; s++) {
    senders.emplace_back([&] {
      bool last = false;
      for (int i = 0; i < 10000 && !last; i++) {
        // Read before the reload, not after it: once it is true, the reload that follows starts
        // after the final write. Read afterwards, a sender could finish on a reload that began
        // earlier. The 10000 limit keeps the loop finite if the flag is never set.
        last = consoleDone;
        (action.Reload() ? accepted : refused)++;
      }
    });
  }
  editor.join();
  edit.join();
  for (auto& s : senders) s.join();

  EXPECT_EQ(ReadFile(db1), db1Text);
  EXPECT_EQ(Summary(*agents->Fleet()), want) << "a reload that read the edited tree came last";
  const std::string log = lines->Text();
  // Both senders and console edits end in Held, which logs once per success, so the two counters
  // together must match the log. Refusals depend on timing and are not compared.
  EXPECT_EQ(Count(log, "msg=\"configuration reloaded\""), accepted + edits) << "one line per reload";
  EXPECT_EQ(hooked.load(), accepted + edits);
  EXPECT_TRUE(lastEdit) << "the tree was whole again";
  EXPECT_EQ(Count(log, "level=ERROR"), 0) << log;
}

// What a snapshot says of each machine: its summary and the revision of
// each machine's trial bundle.
std::string Everything(const config::Fleet& f) {
  std::string out = Summary(f);
  for (const auto& t : f.Trials) out += t.Revision + "\n";
  return out;
}

TEST_F(ReloadActionTest, PatchesHandEditsAndHangUpsEndOnOneWholeTree) {
  const std::string web1 = conf + "/agents/web1.yaml";
  const std::string web1Text = ReadFile(web1);
  const std::string db1 = *config::DeclarationPath(conf, "db1");
  // Each session adds the suffixes 0 to 11 under its own prefix, so the two together must land 24
  // patches, none equal to another.
  constexpr int kEach = 12;
  std::atomic<int> landed{0};
  std::atomic<bool> editsDone{false};
  // Two console sessions exempting addresses on one machine at once.
  auto patcher = [&](std::string prefix) {
    for (int i = 0; i < kEach; i++) {
      config::DeclarationPatch p;
      agent::config::Exemption e;
      e.IP = prefix + std::to_string(i);
      p.Exempt = e;
      http::ResponseWriter w;
      // The patch is applied to the text handed in as prev, not to a copy read before the call.
      // With a copy read earlier, one session would write back a file that lacks the other's
      // newest exemption.
      bool ok = console.reloadOrRevert(w, db1, [&](const std::optional<std::string>& prev) {
        return config::PatchDeclaration(db1, "db1", prev, p);
      });
      if (ok) landed++;
      EXPECT_TRUE(ok) << w.status() << " " << w.body();
    }
  };
  // An operator's editor that saves by rename, as editors do.
  std::thread editor([&] {
    // Each save swaps in a complete file, so a concurrent load finds either the 9/1m text or the
    // original. That is why every patch above is expected to succeed, unlike the edits racing the
    // in-place writer in the first test.
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(
          files::ReplaceFile(web1, std::regex_replace(web1Text, std::regex("3/1m"), "9/1m")));
      ASSERT_TRUE(files::ReplaceFile(web1, web1Text));
    }
  });
  std::thread a(patcher, "192.0.2."), b(patcher, "198.51.100.");
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; s++) {
    senders.emplace_back([&] {
      bool last = false;
      while (!last) {
        last = editsDone;
        (void)action.Reload();
      }
    });
  }
  a.join();
  b.join();
  editor.join();
  // Set only after both patchers and the editor are joined, so the last reload of each sender sees
  // the finished tree.
  editsDone = true;
  for (auto& s : senders) s.join();

  EXPECT_EQ(landed.load(), 2 * kEach);
  const std::string final = ReadFile(db1);
  for (const char* prefix : {"192.0.2.", "198.51.100."}) {
    for (int i = 0; i < kEach; i++) {
      EXPECT_NE(final.find("{ip: " + std::string(prefix) + std::to_string(i) + "}"),
                std::string::npos)
          << prefix << i << " lost:\n"
          << final;
    }
  }
  EXPECT_EQ(ReadFile(web1), web1Text);
  auto fresh = config::Load(conf);
  ASSERT_TRUE(fresh) << fresh.error().message();
  // A fresh load of the directory is the reference here, since the patches have moved the tree
  // away from the initial snapshot.
  EXPECT_EQ(Everything(*agents->Fleet()), Everything(**fresh));
  EXPECT_EQ(Count(lines->Text(), "level=ERROR"), 0) << lines->Text();
}

TEST_F(ReloadActionTest, ARefusedSecretsPatchNeverShowsTheKey) {
  const std::string path = config::SecretsPath(conf);
  const std::string key = "k3y-7fd0c0de-never-shown";
  // One limit is not a number and the other is negative; both must be refused with a body that
  // names the field but never repeats the key.
  for (const char* limit : {"lots", "-1"}) {
    http::ResponseWriter w;
    EXPECT_FALSE(console.reloadOrRevert(w, path, [&](const std::optional<std::string>& prev) {
      return config::PatchSecrets(path, prev, key, std::string(limit), false);
    }));
    EXPECT_EQ(w.status(), 422) << w.body();
    EXPECT_NE(w.body().find("daily_limit"), std::string::npos) << w.body();
    EXPECT_EQ(w.body().find(key), std::string::npos) << w.body();
    EXPECT_EQ(lines->Text().find(key), std::string::npos) << lines->Text();
    // The file did not exist before the edit, so putting things back means removing it, not
    // leaving an empty one.
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file made is gone again";
  }
  // Accepted, the file is the operator's alone.
  http::ResponseWriter w;
  EXPECT_TRUE(console.reloadOrRevert(w, path, [&](const std::optional<std::string>& prev) {
    return config::PatchSecrets(path, prev, key, std::string("250"), std::nullopt);
  })) << w.body();
  // Masking with perms::all leaves out the set-id and sticky bits; the rest must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace mw::cmd
