// The day's report budget against AbuseIPDB: an own daily limit, the
// provider's word on what is left, and a probe after the quota was found
// spent. A report holds its place from the moment Allow lets it go, so
// reports in flight count against the limit; the place is kept when the
// provider accepts the report and given back otherwise. The day and its
// count can be kept outside the process (Persist, Restore), so a restart
// does not begin the day anew.
#pragma once

#include <cstdint>
#include <functional>

#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::agent::report {

// No lock of its own: every call and every read of the fields runs under
// the one lock its owner provides.
struct Allowance {
  int Limit = 0;      // reports per UTC day; 0 or less: no own limit
  bool Auto = false;  // the limit follows what the provider says
  timeutil::Duration ProbeInterval{};  // after a spent quota; 5 minutes when not positive
  // Called with the day's reset time and its count (accepted and in
  // flight) whenever either changes.
  std::function<void(const timeutil::Time& reset, int64_t count)> Persist;

  // Auto, or a positive Limit; an allowance not configured allows nothing.
  bool Configured() const { return Auto || Limit > 0; }

  // Whether one more report may go now; when it may, it holds a place.
  bool Allow(const timeutil::Time& now);
  // The report that held a place was accepted.
  void Sent(const timeutil::Time& now);
  // The report that held a place was not accepted: its place is free again.
  void Release(const timeutil::Time& now);
  // The provider's word: remaining (used when 0 or more), limit (taken
  // with Auto when 1 or more), and a reset time (taken when later than the
  // day's, so an earlier word never shortens the day and clears its count).
  void Observe(const timeutil::Time& now, int remaining, int limit, const timeutil::Time& reset);
  // The provider said the quota is spent; a later reset time is taken.
  void Exhausted(const timeutil::Time& now, const timeutil::Time& reset);
  // The count still allowed today.
  int Remaining(const timeutil::Time& now);
  // The day's reset time.
  timeutil::Time ResetAt(const timeutil::Time& now);
  // Takes back a day kept by Persist: its count stands while its reset time
  // lies after now.
  void Restore(const timeutil::Time& now, const timeutil::Time& reset, int64_t count);

  // Read after a call (which rolls the day over).
  int sent = 0;      // accepted since the last reset (restored places included)
  int inFlight = 0;  // places held by reports not answered yet
  timeutil::Time lastProbe;
  timeutil::Time resetAt;
  int remaining = 0;  // the provider's last word
  bool told = false;  // whether remaining holds a word since the last reset

 private:
  void rollover(const timeutil::Time& now);
  bool spent() const;
  void persist();
};

}  // namespace mw::agent::report
