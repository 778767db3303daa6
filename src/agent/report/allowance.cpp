/*
 * Keeps the day's count of reports. Allow takes a place and Sent or Release ends it, so each Allow
 * that returned true needs exactly one of the two. Observe and Exhausted bring in the provider's
 * figures. Apart from Restore, the calls that take a time roll the day over before they touch the
 * count, so yesterday's numbers are cleared first.
 */
#include "agent/report/allowance.h"

#include <algorithm>

#include "agent/report/abuseipdb.h"

namespace mw::agent::report {

void Allowance::rollover(const timeutil::Time& now) {
  bool fresh_day = false;
  if (!resetAt.IsZero() && now >= resetAt) {
    // inFlight is left alone: the answers for those places are still to come and will lower it.
    sent = 0;
    told = false;
    remaining = 0;
    lastProbe = timeutil::Time();
    fresh_day = true;
  }
  if (resetAt.IsZero() || fresh_day) {
    resetAt = NextReset(now);
    // Reports still in flight hold their places in the new day.
    if (fresh_day) persist();
  }
}

bool Allowance::spent() const { return (Limit > 0 && sent >= Limit) || (told && remaining < 1); }

void Allowance::persist() {
  if (Persist) Persist(resetAt, static_cast<int64_t>(sent) + inFlight);
}

bool Allowance::Allow(const timeutil::Time& now) {
  if (!Configured()) return false;
  rollover(now);
  if (Limit >= 1 && sent + inFlight >= Limit) return false;
  if (told && remaining < 1) {
    const timeutil::Duration every =
        ProbeInterval > timeutil::Duration::zero() ? ProbeInterval : timeutil::Duration(std::chrono::minutes(5));
    // Nothing here moves lastProbe, so once the interval has passed reports go out until Sent,
    // Observe or Exhausted sets it again.
    if (!lastProbe.IsZero() && now < lastProbe.Add(every)) return false;
  } else if (told && remaining - inFlight < 1) {
    // What the provider has left is taken by reports still in flight.
    return false;
  }
  ++inFlight;
  persist();
  return true;
}

void Allowance::Sent(const timeutil::Time& now) {
  rollover(now);
  if (inFlight > 0) --inFlight;
  ++sent;
  if (told && remaining > 0) --remaining;
  if (spent()) lastProbe = now;
  persist();
}

void Allowance::Release(const timeutil::Time& now) {
  rollover(now);
  if (inFlight > 0) --inFlight;
  persist();
}

void Allowance::Observe(const timeutil::Time& now, int given_remaining, int limit, const timeutil::Time& reset) {
  rollover(now);
  if (limit >= 1 && Auto) Limit = limit;
  if (given_remaining >= 0) {
    told = true;
    remaining = given_remaining;
  }
  if (!reset.IsZero() && reset > now && reset > resetAt) {
    resetAt = reset;
    persist();
  }
  if (spent()) lastProbe = now;
}

void Allowance::Exhausted(const timeutil::Time& now, const timeutil::Time& reset) {
  rollover(now);
  told = true;
  remaining = 0;
  lastProbe = now;
  if (!reset.IsZero() && reset > now && reset > resetAt) {
    resetAt = reset;
    persist();
  }
}

int Allowance::Remaining(const timeutil::Time& now) {
  if (!Configured()) return 0;
  rollover(now);
  const bool own_known = Limit >= 1;
  const int own = own_known ? std::max(0, Limit - sent - inFlight) : 0;
  if (!told) return own;
  // With Limit 10, sent 3, inFlight 2 and a provider's 4, own is 5 and theirs is 2, so 2 is
  // returned.
  const int theirs = std::max(0, remaining - inFlight);
  return own_known ? std::min(own, theirs) : theirs;
}

timeutil::Time Allowance::ResetAt(const timeutil::Time& now) {
  rollover(now);
  return resetAt;
}

void Allowance::Restore(const timeutil::Time& now, const timeutil::Time& reset, int64_t count) {
  if (reset.IsZero() || !(reset > now)) return;
  resetAt = reset;
  // Places in flight at the last Persist come back as sent, since this process will get no answer
  // for them.
  sent = static_cast<int>(std::max<int64_t>(0, count));
}

}  // namespace mw::agent::report
