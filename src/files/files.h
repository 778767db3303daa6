// Whole-file reads and writes and directory creation on POSIX calls, with
// errors that read as Go's os errors ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mw::files {

// The failed call behind an error of this module, attached to it as its
// detail: the operation ("open", "read", "write", "close", "mkdir"), the
// path as given and the errno.
struct PathError {
  std::string op;
  std::string path;
  int err = 0;
};

// The C library's text for err with its first letter lowered, as Go's error
// texts read ("permission denied"); a leading acronym stays as it is.
std::string ErrnoText(int err);

// The errno of the first PathError along e's chain; 0 when it has none.
int Errno(const Error& e);

// e again with the C library's own text for its errno ("open PATH: No such
// file or directory"), for the messages that have always read so; e itself
// when it carries no PathError.
Error LibcWords(const Error& e);
Status LibcWords(Status s);

// The content of the file at path, read to its end or to `limit` bytes,
// whichever comes first. Fails with "open PATH: ..." or "read PATH: ...".
Result<std::string> ReadFile(const std::string& path,
                             size_t limit = std::numeric_limits<size_t>::max());

// Writes all of data to the open descriptor fd, again after an interrupted
// call; path names it in the error ("write PATH: ..."). fd stays open.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Opens path with O_WRONLY | O_CREAT | O_CLOEXEC and `flags` (O_TRUNC,
// O_EXCL, O_NOFOLLOW, ...), a new file getting `mode` less the umask, writes
// all of data and closes it. Fails with "open/write/close PATH: ...".
Status WriteFile(const std::string& path, std::string_view data, int flags, mode_t mode);

// Writes a new file at path: fails when anything already stands there, a
// link above all, so that nothing planted at the path is written through.
Status WriteNew(const std::string& path, std::string_view data, mode_t mode);

// Writes data to tmp (truncated first, a new file getting mode less the
// umask) and renames it over path, so readers see the old file or the new
// one, never a part. A failed rename removes tmp. Fails with
// "open/write/close TMP: ..." or "rename TMP PATH: ...".
Status ReplaceFile(const std::string& path, const std::string& tmp, std::string_view data, mode_t mode);

// Creates path and every missing parent with mode perm (less the umask), as
// Go's os.MkdirAll does: an existing directory, or a link to one, is fine;
// anything else in the way fails with "mkdir PATH: not a directory".
Status MkdirAll(const std::string& path, mode_t perm);

}  // namespace mw::files
