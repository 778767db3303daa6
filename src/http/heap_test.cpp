// The heap trimmer: it looks only every so many steps, trims once resident
// memory grew, not while it stays level, and keeps its gap between trims;
// a trim gives back memory freed between blocks still held.
#include "http/heap.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace mw::http {
namespace {

using namespace std::chrono_literals;

TEST(HeapTrimmerTest, CountsStepsAndKeepsTheGap) {
  struct row {
    const char* what;
    int every;
    std::chrono::steady_clock::duration gap;
    int steps;
    int trims;
  };
  // No growth asked for: every look trims unless the gap holds it back.
  for (const row& r :
       {row{"looks every tenth step", 10, 0s, 9, 0}, row{"the tenth looks", 10, 0s, 10, 1},
        row{"and the twentieth", 10, 0s, 25, 2}, row{"a gap holds the rest back", 1, 1h, 5, 1}}) {
    HeapTrimmer t(r.every, 0, r.gap);
    for (int i = 0; i < r.steps; ++i) t.Step();
    EXPECT_EQ(t.Trims(), r.trims) << r.what;
  }
}

TEST(HeapTrimmerTest, LeavesALevelHeapAlone) {
  HeapTrimmer t(1, size_t{64} << 20, 0s);
  for (int i = 0; i < 200; ++i) {
    // The same block taken and freed: resident memory stays where it is.
    void* p = std::malloc(64 << 10);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, 64 << 10);
    std::free(p);
    t.Step();
  }
  EXPECT_EQ(t.Trims(), 0);
}

TEST(HeapTrimmerTest, GivesBackWhatLiesFreeBetweenHeldBlocks) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator keeps its own heap";
#endif
  ASSERT_GE(AnonResidentBytes(), 0);
  // Earlier tests' free memory given back first, so that the blocks below
  // are faulted in anew and count as growth.
  ::malloc_trim(0);
  // Nor may free hand them back itself: after other tests the pins can land
  // in old holes, the blocks then meet at the top, and free trims the top.
  (void)mallopt(M_TRIM_THRESHOLD, 1 << 30);
  constexpr size_t kBlock = 64 << 10;  // on the heap under any threshold
  constexpr int kBlocks = 512;         // 32 MiB
  HeapTrimmer t(1, size_t{8} << 20, 0s);
  std::vector<void*> big, pins;
  for (int i = 0; i < kBlocks; ++i) {
    big.push_back(std::malloc(kBlock));
    ASSERT_NE(big.back(), nullptr);
    std::memset(big.back(), 1, kBlock);
    // Held, so that the freed blocks neither merge nor reach the top.
    pins.push_back(std::malloc(64));
  }
  for (void* p : big) std::free(p);
  long before = AnonResidentBytes();
  t.Step();
  long after = AnonResidentBytes();
  for (void* p : pins) std::free(p);
  (void)mallopt(M_TRIM_THRESHOLD, 128 << 10);
  EXPECT_EQ(t.Trims(), 1);
  EXPECT_LT(after, before - (long{16} << 20)) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace mw::http
