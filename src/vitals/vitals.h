// The service's own health figures: counters that busy paths bump without
// locking. Readers (the periodic snapshot, the console) load each counter
// once; nothing here ever resets them while the process lives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
class Fields;
}  // namespace mw::json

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
  std::atomic<int64_t> SyncsRefused{0};  // turned away with 429: the queue was full
  std::atomic<int64_t> SyncsDropped{0};  // left unworked: the client had gone or waited too long
};

// Per-second rates over the interval between two readings.
struct Rates {
  double Syncs = 0, StreamTurns = 0, Sanctions = 0, EvidenceLines = 0, HitCells = 0,
         APIRequests = 0, ReportsSent = 0;
  void WriteJSON(json::Writer& w) const;
  void DecodeJSON(json::Fields& f);
};

// Counter values at one reading.
struct Totals {
  int64_t Syncs = 0, StreamTurns = 0, Sanctions = 0, EvidenceLines = 0, HitCells = 0,
          APIRequests = 0, ReportPasses = 0, ReportsSent = 0, MemoHits = 0, MemoMisses = 0,
          SyncsRefused = 0, SyncsDropped = 0;
  void WriteJSON(json::Writer& w) const;
  void DecodeJSON(json::Fields& f);
};

// One reading, as "controller.vitals" holds it (keys in this order).
struct Snapshot {
  timeutil::Time At;
  std::string Uptime;
  std::string Version;
  double CPUPercent = 0;
  double CPUUserSeconds = 0;
  double CPUSystemSeconds = 0;
  int64_t RSSBytes = 0;
  uint64_t HeapBytes = 0;
  int64_t Goroutines = 0;  // the service's concurrent tasks
  double GCPauseMSTotal = 0;  // no collector here: always 0
  uint32_t GCCount = 0;       // likewise
  int64_t Threads = 0;
  double IntervalSeconds = 0;
  vitals::Rates Rates;
  vitals::Totals Totals;
  double SyncAvgMS = 0;
  double SyncSlowestMS = 0;
  double APIAvgMS = 0;
  double APISlowestMS = 0;
  double ReportPassAvgMS = 0;
  int64_t AgentsStreaming = 0;

  void WriteJSON(json::Writer& w) const;
  void DecodeJSON(json::Fields& f);
};

// CPU, threads and memory of a process, from the text of /proc/<pid>/stat.
struct ProcFigures {
  double UserSeconds = 0, SystemSeconds = 0;
  int64_t Threads = 0;
  int64_t RSSBytes = 0;
};
// Reads the figures after the last ")" (the command name may hold blanks
// and parentheses); all zero when the text is not of that form.
ProcFigures ParseProcStat(std::string_view text, long clock_ticks, long page_size);

// Go's compact uptime after rounding to whole seconds: "42s", "5m3s",
// "2h5m", "3d4h".
std::string CompactDuration(timeutil::Duration d);

// One per process, made at start-up and handed to every engine that counts.
// Fields ending in an underscore belong to Take and Run.
struct Vitals {
  Counters C;
  std::string Version;
  // Agent streams open now; unset before the agent link exists.
  std::function<int()> Streams;
  // The service's concurrent tasks alive now; unset: 0.
  std::function<int()> Tasks;

  // Takes a reading at `now` and keeps it as the last one.
  Snapshot Take(const timeutil::Time& now);
  // A copy of the last reading (all zero before the first).
  Snapshot Last();
  // Every `period` until stop is requested: Take, then (when path is not
  // empty) the reading as indented JSON to path + ".tmp" (0644) renamed to
  // path, so readers never see half a file. The first reading comes one
  // period after the start.
  void Run(std::stop_token stop, std::chrono::milliseconds period, const std::string& path);
  // Counts from `at` (the record's start) again; for tests.
  void Restart(const timeutil::Time& at);

  std::mutex mu_;  // serialises Take and Last
  timeutil::Time started_ = timeutil::Time::Now();
  Snapshot last_;
  Totals prevC_;
  double prevCPU_ = 0;
  timeutil::Time prevAt_ = started_;
  int64_t prevSyncNS_ = 0, prevAPINS_ = 0, prevReportNS_ = 0;
  std::string statPath_ = "/proc/self/stat";  // tests read fixtures
};

// The reading in the file at path; unknown keys are ignored.
Result<Snapshot> Read(const std::string& path);

// The reading as indented JSON without a final newline.
std::string Encode(const Snapshot& s);

}  // namespace mw::vitals
