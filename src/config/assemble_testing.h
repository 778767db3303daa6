// Test helpers of rule rendering and bundle assembly: the shipped library
// in a scratch directory, and fixture trees loaded over it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/config/load.h"
#include "config/library.h"
#include "config/load.h"
#include "shipped/shipped.h"

namespace mw::config::testing {

inline const std::string kFixtures = std::string(MOAT_TESTDATA) + "/assemble";

// The shipped library, written once per process into a scratch directory
// that is removed when the program ends.
inline const std::string& ShippedCopy() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    static fs::path root = fs::temp_directory_path() / ("moat-assemble-lib-" + std::to_string(::getpid()));
    fs::remove_all(root);
    shipped::WriteResult w = shipped::Write(root.string());
    if (!w.status) {
      ADD_FAILURE() << w.status.error().message();
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return root.string();
  }();
  return dir;
}

// Points both library settings at the scratch copy (other suites of the
// program point them elsewhere).
inline void UseShippedCopy() {
  SetLibraryDir(ShippedCopy());
  agent::config::SetLibraryDir(ShippedCopy());
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The fixture tree `name` (or any directory) loaded over the library.
inline std::shared_ptr<const Fleet> LoadTree(const std::string& dir) {
  auto f = Load(dir);
  EXPECT_TRUE(f) << f.error().message();
  return f ? *f : nullptr;
}

}  // namespace mw::config::testing
