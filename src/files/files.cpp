// The file helpers: every failure kept with its call, path and errno.
#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace mw::files {

namespace {

// err comes in as a value, so callers save errno before any clean-up call that could change it.
// The same three parts make the message and the detail that Errno and LibcWords read back.
Error pathError(std::string_view op, const std::string& path, int err) {
  Error e(Sprintf("%s %s: %s", op, path, ErrnoText(err)));
  e.WithDetail(PathError{std::string(op), path, err});
  return e;
}

}  // namespace

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // A capital second letter marks an acronym: "Permission denied" is lowered, "RFS specific error"
  // is not.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] += 'a' - 'A';
  }
  return s;
}

int Errno(const Error& e) {
  const PathError* p = e.As<PathError>();
  return p != nullptr ? p->err : 0;
}

Error LibcWords(const Error& e) {
  const PathError* p = e.As<PathError>();
  if (p == nullptr) return e;
  // The text is built anew from the PathError alone; it is attached again so that Errno still
  // works on the result.
  Error out(Sprintf("%s %s: %s", p->op, p->path, std::strerror(p->err)));
  out.WithDetail(*p);
  return out;
}

Status LibcWords(Status s) {
  if (s) return s;
  return Fail(LibcWords(s.error()));
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  std::string data;
  char buf[16384];
  while (data.size() < limit) {
    // Never asks for more than the limit leaves: with a limit of 5 the first read asks for 5
    // bytes, not 16384.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(pathError("read", path, e));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("write", path, errno));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, int flags, mode_t mode) {
  // mode counts only when the file is created. Without O_TRUNC in flags, an existing longer file
  // keeps its tail.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode);
  if (fd < 0) return Fail(pathError("open", path, errno));
  if (Status s = WriteAll(fd, data, path); !s) {
    ::close(fd);
    return s;
  }
  // Some file systems report a failed write only at close, so its result matters here.
  if (::close(fd) != 0) return Fail(pathError("close", path, errno));
  return {};
}

Status WriteNew(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes open fail on anything that exists, a dangling link included.
  return WriteFile(path, data, O_EXCL | O_NOFOLLOW, mode);
}

Status ReplaceFile(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode) {
  if (Status s = WriteFile(tmp, data, O_TRUNC, mode); !s) return s;
  // rename replaces the target in one step, but only within one file system, so tmp belongs on the
  // same one as path.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    // pathError takes one path and this message names two; the detail keeps tmp.
    Error err(Sprintf("rename %s %s: %s", tmp, path, ErrnoText(e)));
    err.WithDetail(PathError{"rename", tmp, e});
    return Fail(std::move(err));
  }
  return {};
}

Status MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  // stat follows links, so a link to a directory passes.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, ENOTDIR));
  }
  // Trailing slashes are skipped to find the real parent: for "a/b/c/" end becomes 5, the slash is
  // found at 3 and the parent is "a/b".
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  auto slash = path.rfind('/', end - 1);
  // The recursion ends at a path that exists, at a bare relative name or just below "/".
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MkdirAll(path.substr(0, slash), perm); !s) return s;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    // Made meanwhile by someone else: as good as made here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(pathError("mkdir", path, e));
  }
  return {};
}

}  // namespace mw::files
