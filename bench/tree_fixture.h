// Fixtures shared by the configuration benchmarks: a scratch directory for
// the trees they load, and files written into it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// A fresh directory path under the system's temporary folder, named after
// `name` and the process, removed with all it holds when the program ends.
// Call it once per program.
inline std::filesystem::path ScratchRoot(const std::string& name) {
  static std::filesystem::path root;
  root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  });
  return root;
}

// Writes text to the file p, making its missing parents first.
inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace bench
