// One revertible file edit of the configuration directory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace mw::config {

// A file that no longer holds the bytes a change was computed from (or, for
// a revert, the bytes it wrote): someone else changed it meanwhile.
extern const ErrorKind kChangedOnDisk;

// A file edit: the bytes before (none when the file did not exist) and
// after (none when the edit removes the file).
struct Change {
  std::string Path{};
  std::optional<std::string> Before{};
  std::optional<std::string> After{};

  // Undoes the carried-out change: Before written back whole (a new file
  // 0600, no folder made) or the file removed. Only while the file still
  // holds After; otherwise it is left as found and the error is of kind
  // kChangedOnDisk. Folders made for the change stay.
  Status Revert() const;
};

// The change of `path` from `before` to `after`. With `apply` false nothing
// is touched and no error is possible. Applying replaces the file whole with
// `after` (files::ReplaceFile: mode and owner kept, a new file `fresh`,
// parents made with mode 0755) or removes it when `after` is none, but only while
// the file still holds `before` (none: no file); otherwise nothing is
// written and the error, of kind kChangedOnDisk, reads "%s changed on disk
// meanwhile — nothing written, try again". The failure of that step comes
// back beside the change.
std::pair<Change, Status> writeChange(std::string_view path, std::optional<std::string> before,
                                      std::optional<std::string> after, bool apply,
                                      mode_t fresh = 0600);

}  // namespace mw::config
