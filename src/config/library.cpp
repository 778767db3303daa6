// The shipped library directory setting.
#include "config/library.h"

#include <mutex>

namespace mw::config {

namespace {

// Keeps one process-wide directory string behind a mutex: getter and setter both take the lock,
// and readers receive a copy rather than a reference.
std::mutex library_mu;
std::string& libraryDir() {
  static std::string dir = "/usr/share/moatwarden-controller";
  return dir;
}

}  // namespace

std::string LibraryDir() {
  std::lock_guard lock(library_mu);
  return libraryDir();
}

void SetLibraryDir(std::string dir) {
  std::lock_guard lock(library_mu);
  libraryDir() = std::move(dir);
}

}  // namespace mw::config
