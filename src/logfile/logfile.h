// The one writer behind the service's logger: every line goes to standard
// error and, once a file is added, is appended to the log file as well. Lines
// written before the file is known are kept (up to 64 KiB) so that the file
// starts with them, and an outside rotation that moves or replaces the file
// is noticed by device and inode.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/log.h"

namespace mw::logfile {

// Bytes kept for the file before it is added; tested before each append, so
// the prelude holds whole lines and may pass it by one line.
inline constexpr size_t kPreludeLimit = 64 << 10;

class Output : public log::Sink {
 public:
  // base_fd receives every line; it is not closed.
  explicit Output(int base_fd = 2);
  ~Output() override;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // One line to base (the result) and to the file; a failed write to the
  // file is not reported, and a failed write to base still reaches it.
  Result<size_t> WriteBytes(std::string_view bytes);
  // The logger's side: WriteBytes, the result dropped.
  void Write(std::string_view line) override { (void)WriteBytes(line); }

  // Opens path for appending (0640; missing directories 0750), writes the
  // prelude into it first, and from then on appends every line there. On
  // failure nothing changes: a file already open stays in use.
  Status AddFile(const std::string& path);
  // Drops the prelude and keeps none from now on.
  void Settle();
  // Reopens the file when the path no longer names the open one (moved
  // away, or replaced); a file truncated in place is kept.
  Status CheckRotation();
  // The file's path, "" before AddFile.
  std::string Path() const;
  // Closes the file and forgets it; its close error.
  Status Close();

 private:
  mutable std::mutex mu_;  // guards everything below; orders all writes
  int base_;
  std::string path_;
  int fd_ = -1;
  uint64_t ino_ = 0, dev_ = 0;
  std::string prelude_;
  bool settled_ = false;
};

}  // namespace mw::logfile
