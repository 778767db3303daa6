// The periodic reading of the service's counters and process figures.
#include "vitals/vitals.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>

#include "base/format.h"
#include "base/heap.h"
#include "files/files.h"
#include "json/reader.h"
#include "json/writer.h"

namespace mw::vitals {

namespace {

// Each type's JSON keys and members, once, for writing and for reading.
template <class F>
void eachField(Rates& r, F&& f) {
  // The callback gets each key with a reference to its member, so one list serves both directions.
  // The order of the calls is the order of the keys written, and a member left out here is neither
  // written nor read.
  f("syncs", r.Syncs);
  f("stream_turns", r.StreamTurns);
  f("sanctions", r.Sanctions);
  f("evidence_lines", r.EvidenceLines);
  f("hit_cells", r.HitCells);
  f("api_requests", r.APIRequests);
  f("reports_sent", r.ReportsSent);
}

template <class F>
void eachField(Totals& t, F&& f) {
  f("syncs", t.Syncs);
  f("stream_turns", t.StreamTurns);
  f("sanctions", t.Sanctions);
  f("evidence_lines", t.EvidenceLines);
  f("hit_cells", t.HitCells);
  f("api_requests", t.APIRequests);
  f("report_passes", t.ReportPasses);
  f("reports_sent", t.ReportsSent);
  f("memo_hits", t.MemoHits);
  f("memo_misses", t.MemoMisses);
  f("syncs_refused", t.SyncsRefused);
  f("syncs_dropped", t.SyncsDropped);
}

template <class F>
void eachField(Snapshot& s, F&& f) {
  // The keys are the file's format: renaming one makes Read skip that figure in files written
  // earlier, because unknown keys are ignored.
  f("at", s.At);
  f("uptime", s.Uptime);
  f("version", s.Version);
  f("cpu_percent", s.CPUPercent);
  f("cpu_user_seconds", s.CPUUserSeconds);
  f("cpu_system_seconds", s.CPUSystemSeconds);
  f("rss_bytes", s.RSSBytes);
  f("heap_bytes", s.HeapBytes);
  f("goroutines", s.Goroutines);
  f("gc_pause_ms_total", s.GCPauseMSTotal);
  f("gc_count", s.GCCount);
  f("threads", s.Threads);
  f("interval_seconds", s.IntervalSeconds);
  f("rates", s.Rates);
  f("totals", s.Totals);
  f("sync_avg_ms", s.SyncAvgMS);
  f("sync_slowest_ms", s.SyncSlowestMS);
  f("api_avg_ms", s.APIAvgMS);
  f("api_slowest_ms", s.APISlowestMS);
  f("report_pass_avg_ms", s.ReportPassAvgMS);
  f("agents_streaming", s.AgentsStreaming);
}

// eachField takes a plain reference because decoding assigns through it. The callback here takes
// its member as const, which keeps the cast from leading to a write.
template <class T>
void writeFields(const T& v, json::Writer& w) {
  w.BeginObject();
  // Writing only reads the members.
  eachField(const_cast<T&>(v), [&](std::string_view key, const auto& member) { w.Field(key, member); });
  w.EndObject();
}

template <class T>
void decodeFields(T& v, json::Fields& f) {
  eachField(v, [&](std::string_view key, auto& member) { f.Field(key, member); });
}

}  // namespace

void Rates::WriteJSON(json::Writer& w) const { writeFields(*this, w); }
void Rates::DecodeJSON(json::Fields& f) { decodeFields(*this, f); }
void Totals::WriteJSON(json::Writer& w) const { writeFields(*this, w); }
void Totals::DecodeJSON(json::Fields& f) { decodeFields(*this, f); }
void Snapshot::WriteJSON(json::Writer& w) const { writeFields(*this, w); }
void Snapshot::DecodeJSON(json::Fields& f) { decodeFields(*this, f); }

ProcFigures ParseProcStat(std::string_view text, long clock_ticks, long page_size) {
  ProcFigures p;
  // The last ")" ends the command name even when the name itself holds parentheses or blanks.
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return p;
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) i++;
    size_t j = i;
    while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) j++;
    if (j > i) fields.push_back(rest.substr(i, j - i));
    i = j;
  }
  // The highest index used below is 21, so at least 22 fields are needed.
  if (fields.size() <= 21) return p;
  // Text that is not wholly a number, or does not fit, counts as 0 instead of failing the reading.
  auto num = [](std::string_view s) {
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
  };
  double ticks = clock_ticks > 0 ? static_cast<double>(clock_ticks) : 100.0;
  // The list starts at the third field of the stat line, so index 11 is field 14, the user time in
  // clock ticks. With 100 ticks a second, 250 ticks give 2.5 s.
  p.UserSeconds = static_cast<double>(num(fields[11])) / ticks;
  p.SystemSeconds = static_cast<double>(num(fields[12])) / ticks;
  p.Threads = num(fields[17]);
  // The kernel reports resident memory in pages; 1000 pages of 4096 bytes give 4096000.
  p.RSSBytes = num(fields[21]) * page_size;
  return p;
}

std::string CompactDuration(timeutil::Duration d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  // Rounded to whole seconds, halves away from zero.
  int64_t s = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  // Rounding comes first, so 59.5 s is already 60 here and prints as "1m0s". Negative durations
  // also end here and stay in seconds.
  if (s < 60) return Sprintf("%ds", s);
  if (s < 3600) return Sprintf("%dm%ds", s / 60, s % 60);
  // The smaller unit is cut, not rounded: 7559 s is "2h5m", with 59 s dropped.
  if (s < 86400) return Sprintf("%dh%dm", s / 3600, s % 3600 / 60);
  return Sprintf("%dd%dh", s / 86400, s % 86400 / 3600);
}

// Clears the baselines but not the counters in C, so the next Take sees their full values as the
// change since `at`. With prevAt_ equal to started_ and no earlier CPU time, that reading leaves
// CPUPercent at 0.
void Vitals::Restart(const timeutil::Time& at) {
  std::lock_guard lock(mu_);
  started_ = at;
  prevAt_ = at;
  last_ = Snapshot{};
  prevC_ = Totals{};
  prevCPU_ = 0;
  prevSyncNS_ = prevAPINS_ = prevReportNS_ = 0;
}

Snapshot Vitals::Take(const timeutil::Time& now) {
  // Held to the end, because the prev fields are read and replaced as one set. Tasks and Streams
  // are called under this lock, so they must not call Take or Last, which would deadlock.
  std::lock_guard lock(mu_);
  Snapshot s;
  s.At = now;
  s.Version = Version;
  struct mallinfo2 mi = PacedMallinfo();
  // Bytes in use from the ordinary heap plus those in blocks mapped separately.
  s.HeapBytes = mi.uordblks + mi.hblkhd;

  Result<std::string> stat = files::ReadFile(statPath_, 1 << 16);
  // An unreadable file leaves the process figures at zero; the counters are still reported.
  ProcFigures pf = stat ? ParseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE))
                        : ProcFigures{};
  s.CPUUserSeconds = pf.UserSeconds;
  s.CPUSystemSeconds = pf.SystemSeconds;
  s.Threads = pf.Threads;
  s.RSSBytes = pf.RSSBytes;
  s.Goroutines = Tasks ? Tasks() : 0;

  Totals& t = s.Totals;
  // Each counter is loaded once, and the same value serves the total, the rate and the next
  // baseline. Loading it again for the baseline would lose whatever was counted in between.
  t.Syncs = C.Syncs.load();
  t.StreamTurns = C.StreamTurns.load();
  t.Sanctions = C.Sanctions.load();
  t.EvidenceLines = C.Evidence.load();
  t.HitCells = C.HitsFlow.load();
  t.APIRequests = C.APIRequests.load();
  t.ReportPasses = C.ReportPasses.load();
  t.ReportsSent = C.ReportsSent.load();
  t.MemoHits = C.MemoHits.load();
  t.MemoMisses = C.MemoMisses.load();
  t.SyncsRefused = C.SyncsRefused.load();
  t.SyncsDropped = C.SyncsDropped.load();

  double interval = static_cast<double>(now.Sub(prevAt_).count()) / 1e9;
  // Two readings at the same instant, or a clock set back, would otherwise divide by zero or turn
  // the rates negative.
  if (interval <= 0) interval = 1;
  s.IntervalSeconds = interval;
  s.Uptime = CompactDuration(now.Sub(started_));
  double cpu = pf.UserSeconds + pf.SystemSeconds;

  // 30 more syncs over 10 s give 3.0 a second.
  auto rate = [&](int64_t cur, int64_t prev) { return static_cast<double>(cur - prev) / interval; };
  s.Rates.Syncs = rate(t.Syncs, prevC_.Syncs);
  s.Rates.StreamTurns = rate(t.StreamTurns, prevC_.StreamTurns);
  s.Rates.Sanctions = rate(t.Sanctions, prevC_.Sanctions);
  s.Rates.EvidenceLines = rate(t.EvidenceLines, prevC_.EvidenceLines);
  s.Rates.HitCells = rate(t.HitCells, prevC_.HitCells);
  s.Rates.APIRequests = rate(t.APIRequests, prevC_.APIRequests);
  s.Rates.ReportsSent = rate(t.ReportsSent, prevC_.ReportsSent);

  // The largest since the process started, unlike the averages below, which cover only this
  // interval. Nanoseconds become milliseconds.
  s.SyncSlowestMS = static_cast<double>(C.SyncSlowest.load()) / 1e6;
  s.APISlowestMS = static_cast<double>(C.APISlowest.load()) / 1e6;
  // The first reading has no earlier CPU time to compare with and stays at 0. Later, 0.5 s of CPU
  // over 10 s gives 5; several busy threads can take it above 100.
  if (prevCPU_ > 0 || prevAt_ != started_) s.CPUPercent = (cpu - prevCPU_) / interval * 100;

  const int64_t sync_ns = C.SyncNS.load(), api_ns = C.APINS.load(), report_ns = C.ReportNS.load();
  auto avg = [](int64_t ns, int64_t prev_ns, int64_t n, int64_t prev_n) {
    // Nothing finished in the interval, so there is no average and no division by zero. Otherwise
    // 5 new syncs that took 40,000,000 ns together give 8 ms.
    if (n <= prev_n) return 0.0;
    return static_cast<double>(ns - prev_ns) / static_cast<double>(n - prev_n) / 1e6;
  };
  s.SyncAvgMS = avg(sync_ns, prevSyncNS_, t.Syncs, prevC_.Syncs);
  s.APIAvgMS = avg(api_ns, prevAPINS_, t.APIRequests, prevC_.APIRequests);
  s.ReportPassAvgMS = avg(report_ns, prevReportNS_, t.ReportPasses, prevC_.ReportPasses);
  s.AgentsStreaming = Streams ? Streams() : 0;

  // Moved forward only now, since the rates and averages above need the old values.
  prevC_ = t;
  prevCPU_ = cpu;
  prevAt_ = now;
  prevSyncNS_ = sync_ns;
  prevAPINS_ = api_ns;
  prevReportNS_ = report_ns;
  last_ = s;
  return s;
}

Snapshot Vitals::Last() {
  std::lock_guard lock(mu_);
  return last_;
}

std::string Encode(const Snapshot& s) {
  json::Writer w(json::Writer::Style::kIndent);
  w.Write(s);
  return w.text();
}

void Vitals::Run(std::stop_token stop, std::chrono::milliseconds period, const std::string& path) {
  using clock = std::chrono::steady_clock;
  std::mutex m;
  std::condition_variable_any cv;
  // The steady clock sets the pace, so a change of the system time does not shift the readings.
  auto next = clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(m);
      // Nothing notifies cv and the predicate is always false, so only the deadline or a stop
      // request ends the wait. Testing for stop afterwards makes it win even when the deadline has
      // passed too.
      if (cv.wait_until(lock, stop, next, [] { return false; }), stop.stop_requested()) return;
    }
    // A ticker that fell behind drops the ticks it missed.
    next += period;
    // With a period of 10 s and a tick due at 20 that starts only at 35, the next one is set for
    // 45, not 30.
    if (auto now = clock::now(); next <= now) next = now + period;
    Snapshot s = Take(timeutil::Time::Now().Local());
    // The reading is still kept for Last.
    if (path.empty()) continue;
    std::string tmp = path + ".tmp";
    // A failed write skips the rename, so the previous file stays in place until a later period
    // succeeds. The temporary name lies in the same directory, which lets rename replace the file
    // in one step.
    if (!files::WriteFile(tmp, Encode(s), O_TRUNC, 0644)) continue;
    (void)std::rename(tmp.c_str(), path.c_str());
  }
}

// A failure to read, parse or decode is passed on as it came, and no partly filled reading is
// returned.
Result<Snapshot> Read(const std::string& path) {
  Result<std::string> text = files::ReadFile(path, 1 << 20);
  if (!text) return Fail(text.error());
  Result<json::Value> v = json::Parse(*text);
  if (!v) return Fail(v.error());
  json::Decoder d(false);
  Snapshot s;
  d.Decode(*v, s);
  // Decode itself returns nothing used here; its errors are collected in the decoder and have to
  // be asked for.
  if (Status st = d.status(); !st) return Fail(st.error());
  return s;
}

}  // namespace mw::vitals
