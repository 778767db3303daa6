// Trims for long producers, set off by resident growth rather than by
// mallinfo2's free figure: mallinfo2 walks every free chunk, the small ones
// too, and costs more than the trim it would spare; its free memory also
// counts what an earlier trim already gave back.
#include "http/heap.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

namespace mw::http {

long AnonResidentBytes() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  long size = 0, resident = 0, shared = 0;
  if (std::sscanf(buf, "%ld %ld %ld", &size, &resident, &shared) != 3) return -1;
  // shared: pages backed by a file or shared memory, such as a database
  // mapped for reading.
  return (resident - shared) * ::sysconf(_SC_PAGESIZE);
}

HeapTrimmer::HeapTrimmer(int every, size_t growth, std::chrono::steady_clock::duration gap)
    : every_(every > 0 ? every : 1), growth_(growth), gap_(gap), base_(AnonResidentBytes()) {}

void HeapTrimmer::Step() {
  if (++steps_ < every_) return;
  steps_ = 0;
  long now = AnonResidentBytes();
  if (now < 0) return;
  if (base_ < 0) {
    base_ = now;
    return;
  }
  // Memory handed back by someone else counts from its new level.
  if (now < base_) base_ = now;
  if (now - base_ < static_cast<long>(growth_)) return;
  auto at = std::chrono::steady_clock::now();
  if (trims_ > 0 && at - last_ < gap_) return;
  ::malloc_trim(0);
  ++trims_;
  last_ = at;
  base_ = AnonResidentBytes();
}

}  // namespace mw::http
