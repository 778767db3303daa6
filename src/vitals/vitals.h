// The service's own health figures: counters that busy paths bump without
// locking. Readers (the periodic snapshot, the console) load each counter
// once; nothing here ever resets them while the process lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace mw::vitals {

// Raises c to v when v is larger; a short compare-and-swap loop, no lock.
inline void Max(std::atomic<int64_t>& c, int64_t v) {
  int64_t cur = c.load(std::memory_order_relaxed);
  while (v > cur && !c.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Fifteen counters, each touched only by atomic operations. Nanosecond
// fields hold summed durations; "Slowest" fields the largest single one.
struct Counters {
  std::atomic<int64_t> Syncs{0};        // agent syncs answered (stream turns excluded)
  std::atomic<int64_t> SyncNS{0};
  std::atomic<int64_t> SyncSlowest{0};
  std::atomic<int64_t> StreamTurns{0};  // answers computed for streaming agents
  std::atomic<int64_t> Sanctions{0};    // sanctions received from agents
  std::atomic<int64_t> Evidence{0};     // their evidence lines
  std::atomic<int64_t> HitsFlow{0};     // hit cells received
  std::atomic<int64_t> APIRequests{0};  // console requests past authentication
  std::atomic<int64_t> APINS{0};
  std::atomic<int64_t> APISlowest{0};
  std::atomic<int64_t> ReportPasses{0};
  std::atomic<int64_t> ReportNS{0};
  std::atomic<int64_t> ReportsSent{0};
  std::atomic<int64_t> MemoHits{0};
  std::atomic<int64_t> MemoMisses{0};
};

// One per process, made at start-up and handed to every engine that counts.
struct Vitals {
  Counters C;
  std::string Version;
  // Agent streams open now; unset before the agent link exists.
  std::function<int()> Streams;
};

}  // namespace mw::vitals
