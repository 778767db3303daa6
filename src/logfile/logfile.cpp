// The log file beside standard error.
#include "logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "files/files.h"

namespace mw::logfile {

Output::Output(int base_fd) : base_(base_fd) {}

Output::~Output() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> Output::WriteBytes(std::string_view bytes) {
  std::lock_guard lock(mu_);
  Status st = files::WriteAll(base_, bytes, "/dev/stderr");
  // Only a line written before the first file, and before Settle, is kept; after either one
  // settled_ stays true, so closing the file does not start a new prelude.
  if (fd_ < 0 && !settled_) {
    if (prelude_.size() < kPreludeLimit) prelude_.append(bytes);
  }
  if (fd_ >= 0) (void)files::WriteAll(fd_, bytes, path_);
  if (!st) return Fail(st.error());
  return bytes.size();
}

Status Output::AddFile(const std::string& path) {
  std::lock_guard lock(mu_);
  auto slash = path.rfind('/');
  // The part before the last slash: "a/b/c.log" gives "a/b", while "c.log" and "/c.log" give an
  // empty string and no directory is made.
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  if (!dir.empty() && dir != "/") (void)files::MkdirAll(dir, 0750);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, files::ErrnoText(errno)));
  // The old file is closed only now that the new one is open, so a failed open leaves it in use.
  if (fd_ >= 0) ::close(fd_);
  if (!prelude_.empty() || !settled_) {
    (void)files::WriteAll(fd, prelude_, path);
    prelude_.clear();
    prelude_.shrink_to_fit();
    settled_ = true;
  }
  path_ = path;
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    ino_ = st.st_ino;
    dev_ = st.st_dev;
  } else {
    ino_ = dev_ = 0;
  }
  return {};
}

void Output::Settle() {
  std::lock_guard lock(mu_);
  prelude_.clear();
  prelude_.shrink_to_fit();
  settled_ = true;
}

Status Output::CheckRotation() {
  std::string path;
  uint64_t ino, dev;
  {
    // The lock ends with this block because AddFile takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    if (fd_ < 0) return {};
    path = path_;
    ino = ino_;
    dev = dev_;
  }
  struct stat st {};
  // A failing stat also leads to a reopen, and O_CREAT then makes the file anew.
  if (::stat(path.c_str(), &st) == 0 && st.st_ino == ino && st.st_dev == dev) return {};
  return AddFile(path);
}

std::string Output::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}

Status Output::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Saved at once, before a later call can change errno.
  int e = errno;
  fd_ = -1;
  if (rc != 0) return Fail(Errorf("close %s: %s", path_, files::ErrnoText(e)));
  return {};
}

}  // namespace mw::logfile
