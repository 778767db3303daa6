// Freed heap memory handed back while one long piece of work runs. The
// service fixes glibc's thresholds, so glibc never trims by itself, and work
// that takes and frees large buffers while what it keeps grows leaves the
// freed ones resident between the kept pieces (an archive's entries beside
// its growing directory).
#pragma once

#include <chrono>
#include <cstddef>

namespace mw::http {

// One thread's: call Step once per unit of work.
class HeapTrimmer {
 public:
  // Looks every `every` steps at the process's anonymous resident memory and
  // hands freed memory back (malloc_trim) once it grew by `growth` bytes or
  // more since the last trim (or construction), and `gap` has passed since
  // the last trim.
  HeapTrimmer(int every, size_t growth, std::chrono::steady_clock::duration gap);
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  // A look costs a read of /proc/self/statm. A trim walks the free chunks of
  // every arena, each locked in turn, and the threads that reuse what it gave
  // back fault it in again: hence the gap.
  void Step();
  // Trims made so far.
  int Trims() const { return trims_; }

 private:
  int every_;
  size_t growth_;
  std::chrono::steady_clock::duration gap_;
  int steps_ = 0;
  long base_;  // anonymous resident bytes after the last trim; -1 unknown
  std::chrono::steady_clock::time_point last_{};
  int trims_ = 0;
};

// The process's anonymous resident memory in bytes (resident pages that no
// file backs), or -1 when /proc cannot be read.
long AnonResidentBytes();

}  // namespace mw::http
