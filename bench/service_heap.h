// The service's heap settings for benchmarks of its request paths: applied
// before main, so before any thread starts, as the service does. Set
// MOAT_BENCH_STOCK_MALLOC=1 to measure under glibc's own thresholds instead.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cmd/moatwarden-controller/serve.h"

namespace bench {

inline const bool kServiceHeap = [] {
  const char* stock = std::getenv("MOAT_BENCH_STOCK_MALLOC");
  if (stock != nullptr && *stock != '\0' && *stock != '0') return false;
  mw::cmd::tuneMalloc();
  return true;
}();

// Grows the heap by `bytes` of touched memory and frees it again: under the
// service's settings the heap keeps it, as a service that has run a while
// keeps its high-water mark. Without it, whichever side of a comparison first
// needs memory beyond the mark (say, for a page cache growing with its
// database) pays the page faults for both. Does nothing under stock settings,
// which would hand such blocks back at once.
inline void WarmHeap(size_t bytes) {
  if (!kServiceHeap) return;
  constexpr size_t kBlock = size_t{1} << 20;  // below the mmap threshold
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock);
  for (size_t n = 0; n < bytes; n += kBlock) {
    void* p = std::malloc(kBlock);
    if (p == nullptr) break;
    std::memset(p, 1, kBlock);
    blocks.push_back(p);
  }
  for (void* p : blocks) std::free(p);
}

}  // namespace bench
