// Shell-style name patterns as Go's path.Match and filepath.Glob read them
// ("*", "?", "[a-z]", "[^0-9]", "\\*"), with the malformed-pattern error that
// fnmatch cannot give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace mw::text {

// The error of a malformed pattern; its text is "syntax error in pattern".
extern const ErrorKind kErrBadPattern;

// Whether name matches pattern as a whole, as path.Match: "*" matches any run
// of characters other than "/", "?" one such character, "[...]" a class
// (ranges "a-z", negation "^", "\\" escapes). A malformed pattern is an
// error of kind kErrBadPattern, whether or not the name matched before it.
Result<bool> Match(std::string_view pattern, std::string_view name);

// The names of existing files matching pattern, as filepath.Glob: each
// directory level may hold patterns; matches within one directory come in
// byte order; unreadable directories are skipped silently. A pattern
// without pattern characters gives itself when the file exists. The only
// error is a malformed pattern (kErrBadPattern).
Result<std::vector<std::string>> Glob(std::string_view pattern);

// The files of dir named *.yaml or *.yml (dir/*.yaml and dir/*.yml through
// Glob), together in byte order of the path, so a.yaml comes before a.yml.
// A missing dir gives none; pattern characters in dir are read as such, so
// a dir such as "odd[" is a kErrBadPattern error.
Result<std::vector<std::string>> ListYAML(std::string_view dir);

// Go's path.Clean: the shortest path naming the same file by lexical rules
// alone ("a//b/./c/.." is "a/b", "" is ".", "/.." is "/").
std::string CleanPath(std::string_view path);

// What follows the last "/" of path (all of it without one). Unlike Go's
// path.Base it does not clean: meant for file paths from a listing.
std::string_view BaseName(std::string_view path);

}  // namespace mw::text
