// The status command: the service's latest vitals reading, read from the
// state directory without talking to the service.
#include <ostream>

#include "base/format.h"
#include "cmd/moatwarden-controller/commands.h"
#include "cmd/moatwarden-controller/run.h"
#include "cmd/moatwarden-controller/summary.h"
#include "config/fleet.h"
#include "vitals/vitals.h"

namespace mw::cmd {

// Output goes to one stream or the other: a failed read writes a single message to err and returns
// 1 with out untouched, while a good read prints its rows to out and returns 0.
int cmdStatus(const config::Fleet& fleet, std::ostream& out, std::ostream& err) {
  const std::string path = fleet.Controller.State + "/controller.vitals";
  Result<vitals::Snapshot> r = vitals::Read(path);
  if (!r) {
    err << Sprintf("%s: no reading at %s — is the controller running? (%v)\n", kProgram, path,
                   r.error());
    return 1;
  }
  // A reference into r, not a copy, so r has to stay alive until the last row is printed.
  const vitals::Snapshot& s = *r;
  // The age in whole seconds, halves away from zero.
  int64_t ns = timeutil::Time::Now().Sub(s.At).count();
  // Integer division truncates toward zero, so half a second is added first: 1,500,000,000 ns
  // becomes 2,000,000,000 / 1,000,000,000 = 2, while 1,499,999,999 gives 1. A reading stamped
  // ahead of this clock makes ns negative; negating before and after rounds it the same way, so
  // -1.5 s gives -2.
  int64_t sec = ns >= 0 ? (ns + 500'000'000) / 1'000'000'000 : -((-ns + 500'000'000) / 1'000'000'000);
  // Pads the label to 22 columns so the values line up; a longer label would push its own value
  // right. The value is passed as an argument, so a percent sign in it prints as it stands.
  auto line = [&](std::string_view label, const std::string& value) {
    out << Sprintf("%-22s %s\n", label, value);
  };
  line("read", s.At.Local().Format("2006-01-02 15:04:05") + " (" +
                   timeutil::DurationString(std::chrono::seconds(sec)) + " ago)");
  line("version", s.Version);
  line("uptime", s.Uptime);
  line("cpu", Sprintf("%.0f%% of a core (last %.0fs); %.0fs user, %.0fs system since start",
                      s.CPUPercent, s.IntervalSeconds, s.CPUUserSeconds, s.CPUSystemSeconds));
  line("memory", Sprintf("%s RSS, %s heap, %d goroutines, %d threads, %d GCs (%.0f ms paused)",
                         human(s.RSSBytes), human(static_cast<int64_t>(s.HeapBytes)), s.Goroutines,
                         s.Threads, s.GCCount, s.GCPauseMSTotal));
  line("agents streaming", Sprintf("%d", s.AgentsStreaming));
  line("syncs", Sprintf("%.1f/s, %.1f ms each (slowest %.0f ms); %d in all", s.Rates.Syncs,
                        s.SyncAvgMS, s.SyncSlowestMS, s.Totals.Syncs));
  line("stream turns", Sprintf("%.1f/s; %d in all", s.Rates.StreamTurns, s.Totals.StreamTurns));
  line("sanctions in", Sprintf("%.1f/s (%.1f lines/s, %.1f hit cells/s); %d in all",
                               s.Rates.Sanctions, s.Rates.EvidenceLines, s.Rates.HitCells,
                               s.Totals.Sanctions));
  line("api", Sprintf("%.1f req/s, %.1f ms each (slowest %.0f ms); memo %d hit / %d miss; %d in all",
                      s.Rates.APIRequests, s.APIAvgMS, s.APISlowestMS, s.Totals.MemoHits,
                      s.Totals.MemoMisses, s.Totals.APIRequests));
  // This rate gets two decimals where the others have one: 0.04 sent per second would otherwise
  // show as 0.0.
  line("reports", Sprintf("%.2f sent/s; %d passes (%.1f ms each); %d sent in all",
                          s.Rates.ReportsSent, s.Totals.ReportPasses, s.ReportPassAvgMS,
                          s.Totals.ReportsSent));
  return 0;
}

}  // namespace mw::cmd
