// One revertible file edit of the configuration directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mw::config {

// A file edit: the bytes before (none when the file did not exist) and
// after (none when the edit removes the file).
struct Change {
  std::string Path{};
  std::optional<std::string> Before{};
  std::optional<std::string> After{};
};

// The change of `path` from `before` to `after`. With `apply` false nothing
// is touched and no error is possible. Applying writes `after` with mode
// 0600 (parents created with mode 0755) or removes the file when `after` is
// none; the failure of that step comes back beside the change.
std::pair<Change, Status> writeChange(std::string_view path, std::optional<std::string> before,
                                      std::optional<std::string> after, bool apply);

}  // namespace mw::config
