// A temporary directory for one test, removed however the test ends. For
// tests only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace mw::testing {

class ScopedDir {
 public:
  // A new directory named tag-XXXXXX under the test temporary directory.
  explicit ScopedDir(const std::string& tag) {
    std::string tmpl = ::testing::TempDir();
    if (!tmpl.ends_with('/')) tmpl += '/';
    tmpl += tag + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScopedDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;

  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

}  // namespace mw::testing
