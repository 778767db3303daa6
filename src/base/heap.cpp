/*
 * Answers callers from one shared, cached allocator reading and takes a fresh one only when the
 * wait set by the last has passed.
 */
#include "base/heap.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace mw {

struct mallinfo2 PacedMallinfo() {
  using clock = std::chrono::steady_clock;
  static std::mutex mu;
  static struct mallinfo2 kept {};
  static clock::time_point next{};
  std::lock_guard lock(mu);
  const auto start = clock::now();
  if (start < next) return kept;
  kept = ::mallinfo2();
  const auto took = clock::now() - start;
  // A 250 ms reading sets a 50 s wait.
  next = start + std::max<clock::duration>(std::chrono::seconds(1), took * 200);
  return kept;
}

}  // namespace mw
