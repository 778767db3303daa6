// Writing and removing configuration files as revertible changes, each only
// over the bytes it expects to find.
#include "config/change.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "files/files.h"

namespace mw::config {

const ErrorKind kChangedOnDisk{"changed on disk meanwhile"};

namespace {

// Whether the file at path holds `want` (none: there is no file).
Status holds(const std::string& path, const std::optional<std::string>& want,
             std::string_view what) {
  auto now = files::ReadFile(path);
  if (!now && files::Errno(now.error()) != ENOENT) return Fail(files::LibcWords(now.error()));
  std::optional<std::string> found;
  if (now) found = std::move(*now);
  if (found == want) return {};
  return Fail(Error(kChangedOnDisk, Sprintf("%s changed on disk meanwhile — %s", path, what)));
}

// Puts `to` in place of `from` at path (none: no file), in the C library's
// words as the messages of this file have always read.
Status swap(const std::string& path, const std::optional<std::string>& from,
            const std::optional<std::string>& to, std::string_view what, mode_t fresh = 0600) {
  // Checked first, so nothing (not even a folder) is made for a file that
  // changed, and again right before the rename.
  if (Status s = holds(path, from, what); !s) return s;
  if (to) {
    return files::LibcWords(files::ReplaceFile(
        path, *to, [&] { return holds(path, from, what); }, fresh));
  }
  if (::unlink(path.c_str()) != 0)
    return Fail(Sprintf("remove %s: %s", path, std::strerror(errno)));
  return {};
}

}  // namespace

std::pair<Change, Status> writeChange(std::string_view path, std::optional<std::string> before,
                                      std::optional<std::string> after, bool apply, mode_t fresh) {
  Change c{std::string(path), std::move(before), std::move(after)};
  if (!apply) return {std::move(c), Status()};
  Status s = swap(c.Path, c.Before, c.After, "nothing written, try again", fresh);
  return {std::move(c), std::move(s)};
}

Status Change::Revert() const { return swap(Path, After, Before, "left as found"); }

}  // namespace mw::config
