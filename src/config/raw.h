// The console's raw editor of the configuration tree: which files it may
// reach, their text with the secrets of controller.yaml masked, and a new
// text written back with the masked secrets restored, as a Change.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/change.h"

namespace mw::config {

// What stands for a masked secret: "<kept>", written in double quotes.
inline constexpr std::string_view kKeptSecret = "<kept>";

// The file of the tree at `rel` (a path relative to `root`, cleaned as if
// rooted, so ".." never climbs out): a .yaml file of the library folders,
// agents or lists (one subfolder at most), controller.yaml, trust.yaml,
// exemptions.yaml or an operator's own file of exemptions.d. Symbolic links
// are followed, and every check holds for where the path really leads, the
// root resolved too. Errors: "not a path in the tree", "only .yaml files",
// "%s is not a file the console edits", "%s is generated — not a file the
// console edits", "too deep: kind/[dir/]name.yaml" (%s the relative path).
Result<std::string> treePath(std::string_view root, std::string_view rel);

// The file's bytes; controller.yaml with every secret value masked
// (maskSecrets). Errors: treePath's, the read's, maskSecrets'.
Result<std::string> ReadFile(std::string_view root, std::string_view rel);

// The write of `text` to the file as a Change (carried out when `write`):
// Before the stored bytes (none when unreadable), After the text with the
// masked secrets of controller.yaml restored (restoreSecrets). Errors:
// treePath's, "an empty file — delete it instead", restoreSecrets', "not
// valid YAML: %v", the write's.
Result<Change> WriteFile(std::string_view root, std::string_view rel, std::string_view text,
                         bool write);

// controller.yaml's text with the value of every secret key of its tree
// (password, imap_password, turnstile_secret, detect_secret) replaced by
// "<kept>" on the key's line; every other byte kept, lines that only read
// like a secret (inside a block text) among them. Refused unless every value
// of such a key is a one-line scalar on its key's line that the mask covers:
// "controller.yaml: %s is not written on one line — the raw editor cannot
// hide it" (the key path, dotted), or "controller.yaml does not parse (%v)
// — the raw editor cannot hide its secrets".
Result<std::string> maskSecrets(std::string_view text);

// `text` with each "<kept>" of a secret line replaced by the value stored
// under the same key path in `stored` (quotes and all); every other byte
// kept, so restoreSecrets(maskSecrets(s), s) is s. Errors: "%s: <kept>
// stands for no stored secret here — type the value", and maskSecrets'
// refusals of the result, which could not be hidden on the next read.
Result<std::string> restoreSecrets(std::string_view text, std::string_view stored);

}  // namespace mw::config
