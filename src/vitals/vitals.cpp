// The periodic reading of the service's counters and process figures.
#include "vitals/vitals.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>

#include "base/format.h"
#include "files/files.h"
#include "json/reader.h"
#include "json/writer.h"

namespace mw::vitals {

void Rates::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("syncs", Syncs)
      .Field("stream_turns", StreamTurns)
      .Field("sanctions", Sanctions)
      .Field("evidence_lines", EvidenceLines)
      .Field("hit_cells", HitCells)
      .Field("api_requests", APIRequests)
      .Field("reports_sent", ReportsSent)
      .EndObject();
}

void Rates::DecodeJSON(json::Fields& f) {
  f.Field("syncs", Syncs);
  f.Field("stream_turns", StreamTurns);
  f.Field("sanctions", Sanctions);
  f.Field("evidence_lines", EvidenceLines);
  f.Field("hit_cells", HitCells);
  f.Field("api_requests", APIRequests);
  f.Field("reports_sent", ReportsSent);
}

void Totals::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("syncs", Syncs)
      .Field("stream_turns", StreamTurns)
      .Field("sanctions", Sanctions)
      .Field("evidence_lines", EvidenceLines)
      .Field("hit_cells", HitCells)
      .Field("api_requests", APIRequests)
      .Field("report_passes", ReportPasses)
      .Field("reports_sent", ReportsSent)
      .Field("memo_hits", MemoHits)
      .Field("memo_misses", MemoMisses)
      .EndObject();
}

void Totals::DecodeJSON(json::Fields& f) {
  f.Field("syncs", Syncs);
  f.Field("stream_turns", StreamTurns);
  f.Field("sanctions", Sanctions);
  f.Field("evidence_lines", EvidenceLines);
  f.Field("hit_cells", HitCells);
  f.Field("api_requests", APIRequests);
  f.Field("report_passes", ReportPasses);
  f.Field("reports_sent", ReportsSent);
  f.Field("memo_hits", MemoHits);
  f.Field("memo_misses", MemoMisses);
}

void Snapshot::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Field("at", At)
      .Field("uptime", Uptime)
      .Field("version", Version)
      .Field("cpu_percent", CPUPercent)
      .Field("cpu_user_seconds", CPUUserSeconds)
      .Field("cpu_system_seconds", CPUSystemSeconds)
      .Field("rss_bytes", RSSBytes)
      .Field("heap_bytes", HeapBytes)
      .Field("goroutines", Goroutines)
      .Field("gc_pause_ms_total", GCPauseMSTotal)
      .Field("gc_count", GCCount)
      .Field("threads", Threads)
      .Field("interval_seconds", IntervalSeconds)
      .Field("rates", Rates)
      .Field("totals", Totals)
      .Field("sync_avg_ms", SyncAvgMS)
      .Field("sync_slowest_ms", SyncSlowestMS)
      .Field("api_avg_ms", APIAvgMS)
      .Field("api_slowest_ms", APISlowestMS)
      .Field("report_pass_avg_ms", ReportPassAvgMS)
      .Field("agents_streaming", AgentsStreaming)
      .EndObject();
}

void Snapshot::DecodeJSON(json::Fields& f) {
  f.Field("at", At);
  f.Field("uptime", Uptime);
  f.Field("version", Version);
  f.Field("cpu_percent", CPUPercent);
  f.Field("cpu_user_seconds", CPUUserSeconds);
  f.Field("cpu_system_seconds", CPUSystemSeconds);
  f.Field("rss_bytes", RSSBytes);
  f.Field("heap_bytes", HeapBytes);
  f.Field("goroutines", Goroutines);
  f.Field("gc_pause_ms_total", GCPauseMSTotal);
  f.Field("gc_count", GCCount);
  f.Field("threads", Threads);
  f.Field("interval_seconds", IntervalSeconds);
  f.Field("rates", Rates);
  f.Field("totals", Totals);
  f.Field("sync_avg_ms", SyncAvgMS);
  f.Field("sync_slowest_ms", SyncSlowestMS);
  f.Field("api_avg_ms", APIAvgMS);
  f.Field("api_slowest_ms", APISlowestMS);
  f.Field("report_pass_avg_ms", ReportPassAvgMS);
  f.Field("agents_streaming", AgentsStreaming);
}

ProcFigures ParseProcStat(std::string_view text, long clock_ticks, long page_size) {
  ProcFigures p;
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
  if (fields.size() <= 21) return p;
  auto num = [](std::string_view s) {
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() ? v : 0;
  };
  double ticks = clock_ticks > 0 ? static_cast<double>(clock_ticks) : 100.0;
  p.UserSeconds = static_cast<double>(num(fields[11])) / ticks;
  p.SystemSeconds = static_cast<double>(num(fields[12])) / ticks;
  p.Threads = num(fields[17]);
  p.RSSBytes = num(fields[21]) * page_size;
  return p;
}

std::string CompactDuration(timeutil::Duration d) {
  using namespace std::chrono;
  int64_t ns = d.count();
  // Rounded to whole seconds, halves away from zero.
  int64_t s = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  if (s < 60) return Sprintf("%ds", s);
  if (s < 3600) return Sprintf("%dm%ds", s / 60, s % 60);
  if (s < 86400) return Sprintf("%dh%dm", s / 3600, s % 3600 / 60);
  return Sprintf("%dd%dh", s / 86400, s % 86400 / 3600);
}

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
  std::lock_guard lock(mu_);
  Snapshot s;
  s.At = now;
  s.Version = Version;
  struct mallinfo2 mi = ::mallinfo2();
  s.HeapBytes = mi.uordblks + mi.hblkhd;

  Result<std::string> stat = files::ReadFile(statPath_, 1 << 16);
  ProcFigures pf = stat ? ParseProcStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE))
                        : ProcFigures{};
  s.CPUUserSeconds = pf.UserSeconds;
  s.CPUSystemSeconds = pf.SystemSeconds;
  s.Threads = pf.Threads;
  s.RSSBytes = pf.RSSBytes;
  s.Goroutines = Tasks ? Tasks() : 0;

  Totals& t = s.Totals;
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

  double interval = static_cast<double>(now.Sub(prevAt_).count()) / 1e9;
  if (interval <= 0) interval = 1;
  s.IntervalSeconds = interval;
  s.Uptime = CompactDuration(now.Sub(started_));
  double cpu = pf.UserSeconds + pf.SystemSeconds;

  auto rate = [&](int64_t cur, int64_t prev) { return static_cast<double>(cur - prev) / interval; };
  s.Rates.Syncs = rate(t.Syncs, prevC_.Syncs);
  s.Rates.StreamTurns = rate(t.StreamTurns, prevC_.StreamTurns);
  s.Rates.Sanctions = rate(t.Sanctions, prevC_.Sanctions);
  s.Rates.EvidenceLines = rate(t.EvidenceLines, prevC_.EvidenceLines);
  s.Rates.HitCells = rate(t.HitCells, prevC_.HitCells);
  s.Rates.APIRequests = rate(t.APIRequests, prevC_.APIRequests);
  s.Rates.ReportsSent = rate(t.ReportsSent, prevC_.ReportsSent);

  s.SyncSlowestMS = static_cast<double>(C.SyncSlowest.load()) / 1e6;
  s.APISlowestMS = static_cast<double>(C.APISlowest.load()) / 1e6;
  if (prevCPU_ > 0 || prevAt_ != started_) s.CPUPercent = (cpu - prevCPU_) / interval * 100;

  const int64_t sync_ns = C.SyncNS.load(), api_ns = C.APINS.load(), report_ns = C.ReportNS.load();
  auto avg = [](int64_t ns, int64_t prev_ns, int64_t n, int64_t prev_n) {
    if (n <= prev_n) return 0.0;
    return static_cast<double>(ns - prev_ns) / static_cast<double>(n - prev_n) / 1e6;
  };
  s.SyncAvgMS = avg(sync_ns, prevSyncNS_, t.Syncs, prevC_.Syncs);
  s.APIAvgMS = avg(api_ns, prevAPINS_, t.APIRequests, prevC_.APIRequests);
  s.ReportPassAvgMS = avg(report_ns, prevReportNS_, t.ReportPasses, prevC_.ReportPasses);
  s.AgentsStreaming = Streams ? Streams() : 0;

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
  auto next = clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(m);
      if (cv.wait_until(lock, stop, next, [] { return false; }), stop.stop_requested()) return;
    }
    // A ticker that fell behind drops the ticks it missed.
    next += period;
    if (auto now = clock::now(); next <= now) next = now + period;
    Snapshot s = Take(timeutil::Time::Now().Local());
    if (path.empty()) continue;
    std::string tmp = path + ".tmp";
    if (!files::WriteFile(tmp, Encode(s), O_TRUNC, 0644)) continue;
    (void)std::rename(tmp.c_str(), path.c_str());
  }
}

Result<Snapshot> Read(const std::string& path) {
  Result<std::string> text = files::ReadFile(path, 1 << 20);
  if (!text) return Fail(text.error());
  Result<json::Value> v = json::Parse(*text);
  if (!v) return Fail(v.error());
  json::Decoder d(false);
  Snapshot s;
  d.Decode(*v, s);
  if (Status st = d.status(); !st) return Fail(st.error());
  return s;
}

}  // namespace mw::vitals
