// The lists engine's tests: a store on a temporary file, a configuration
// tree written and loaded by config::Load over the shipped library (written
// once per test program), and an applier over both with a clock of the
// test's own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "files/files.h"
#include "lists/lists.h"
#include "log/log_testing.h"
#include "shipped/shipped.h"
#include "store/store_testing.h"

namespace mw::lists::testing {

namespace fs = std::filesystem;

// The helpers and fixture give each test a fresh applier over its own directories. The suite
// set-up writes the shipped library and points the configuration loader at it; SetUp then opens
// the store and wires the applier. Tests write YAML with Write and call Load to replace the
// snapshot. The applier reads fleet_ and now_ through callbacks, so a new value counts from its
// next call. P dereferences the parse result unchecked and takes valid prefixes only.
inline net::Prefix P(std::string_view s) { return *net::ParsePrefix(s); }

inline std::vector<std::string> Texts(const std::vector<net::Prefix>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.String());
  return out;
}

class ListsTest : public store::testing::TempDirTest {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs running side by side out of each other's library.
    static const std::string lib = (fs::temp_directory_path() / ("moat-lists-lib-" + std::to_string(::getpid()))).string();
    static bool written = false;
    // The framework calls this once per suite, so the static flag limits the writing to the first
    // successful call.
    if (!written) {
      fs::remove_all(lib);
      shipped::WriteResult w = shipped::Write(lib);
      ASSERT_TRUE(w.status) << w.status.error().message();
      written = true;
      // The handler is registered after lib is constructed, so it runs before lib is destroyed.
      std::atexit([] { fs::remove_all(lib); });
    }
    config::SetLibraryDir(lib);
  }

  void SetUp() override {
    TempDirTest::SetUp();
    conf_ = dir_ + "/conf";
    state_ = dir_ + "/state";
    fs::create_directories(conf_);
    Write("controller.yaml", "state: " + state_ + "\n");
    OpenStore();
    auto out = std::make_shared<log::Output>(capture_);
    a_.Log = log::Logger(out);
    a_.Store = store_.get();
    a_.State = state_;
    a_.Fleet = [this] { return fleet_; };
    a_.Now = [this] { return now_; };
  }

  void Write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(conf_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  void Remove(const std::string& rel) { fs::remove(fs::path(conf_) / rel); }
  // Loads the tree into the snapshot the applier reads.
  void Load() {
    // The loader gets the applier's held set files, so sets published before Load are visible to
    // it.
    auto f = config::Load(conf_, [this](std::string_view l) { return a_.FeedFile(l); });
    ASSERT_TRUE(f) << f.error().message();
    fleet_ = *f;
  }
  // The reference points into the current snapshot; do not keep it across another Load.
  const config::List& List(std::string_view name) const {
    for (const auto& l : fleet_->Lists) {
      if (l->Name == name) return *l;
    }
    throw std::runtime_error("no list " + std::string(name));
  }
  std::string SetPath(std::string_view list) const { return state_ + "/lists/" + std::string(list) + ".set"; }
  // A file that cannot be read gives an empty string, the same as an empty file.
  std::string Read(const std::string& path) const { return files::ReadFile(path).value_or(""); }
  std::string Log() const { return capture_->Text(); }
  int Count(std::string_view text) const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  std::string conf_, state_;
  std::shared_ptr<const config::Fleet> fleet_;
  timeutil::Time now_ = timeutil::Time::Unix(1800000000);
  std::shared_ptr<log::testing::CaptureSink> capture_ = std::make_shared<log::testing::CaptureSink>();
  // Declared last, so it is destroyed before the snapshot, clock and log sink it uses.
  Applier a_;
};

}  // namespace mw::lists::testing
