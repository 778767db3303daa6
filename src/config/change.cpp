// Writing and removing configuration files as revertible changes.
#include "config/change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"

namespace mw::config {
namespace {

Status MakeParents(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (Status s = MakeParents(dir.parent_path()); !s) return s;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Sprintf("mkdir %s: %s", dir.string(), std::strerror(errno)));
  }
  return {};
}

Status WriteFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Sprintf("write %s: %s", path, std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Sprintf("close %s: %s", path, std::strerror(errno)));
  return {};
}

}  // namespace

std::pair<Change, Status> writeChange(std::string_view path, std::optional<std::string> before,
                                      std::optional<std::string> after, bool apply) {
  Change c{std::string(path), std::move(before), std::move(after)};
  if (!apply) return {std::move(c), Status()};
  Status s;
  if (c.After) {
    s = MakeParents(std::filesystem::path(c.Path).parent_path());
    if (s) s = WriteFile(c.Path, *c.After);
  } else if (::unlink(c.Path.c_str()) != 0) {
    s = Fail(Sprintf("remove %s: %s", c.Path, std::strerror(errno)));
  }
  return {std::move(c), std::move(s)};
}

}  // namespace mw::config
