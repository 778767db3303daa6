// Writing and removing configuration files as revertible changes.
#include "config/change.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "files/files.h"

namespace mw::config {

std::pair<Change, Status> writeChange(std::string_view path, std::optional<std::string> before,
                                      std::optional<std::string> after, bool apply) {
  Change c{std::string(path), std::move(before), std::move(after)};
  if (!apply) return {std::move(c), Status()};
  Status s;
  if (c.After) {
    // Failures in the C library's words, as the removal's below.
    if (std::string dir = std::filesystem::path(c.Path).parent_path(); !dir.empty()) {
      s = files::LibcWords(files::MkdirAll(dir, 0755));
    }
    if (s) s = files::LibcWords(files::WriteFile(c.Path, *c.After, O_TRUNC, 0600));
  } else if (::unlink(c.Path.c_str()) != 0) {
    s = Fail(Sprintf("remove %s: %s", c.Path, std::strerror(errno)));
  }
  return {std::move(c), std::move(s)};
}

}  // namespace mw::config
