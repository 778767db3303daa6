/*
 * Composes report comments from facts, and sends reports for bans read from Source to Provider
 * within the Allowance. Run waits for its interval or a Wake and then calls pass, which handles
 * renewals one by one and owed bans in batches, with up to Concurrency sends at once. Each send
 * uses a place that pass got from Allow and ends it through Sent or Release. Allowance is touched
 * only under allowMu_, which is not held during the request. A refused key sets stopped_, and
 * later passes then do nothing.
 */
#include "agent/report/sender.h"

#include <algorithm>
#include <map>
#include <semaphore>
#include <thread>

#include "base/format.h"
#include "base/utf8.h"
#include "log/log.h"
#include "text/text.h"

namespace mw::agent::report {

namespace {

using namespace std::chrono_literals;

constexpr size_t kValueRunes = 200;
constexpr size_t kMargin = 48;
constexpr int kShownValues = 3;

// The first 200 characters of v, then "…" when it was longer.
std::string cutValue(std::string_view v) {
  if (text::RuneCount(v) <= kValueRunes) return std::string(v);
  size_t at = 0;
  // Steps by whole characters so the cut does not split a multi-byte one; the floor of 1 keeps the
  // loop moving if a decode gives size 0.
  for (size_t n = 0; n < kValueRunes && at < v.size(); ++n) at += std::max(1, DecodeRune(v.substr(at)).size);
  return std::string(v.substr(0, at)) + "…";
}

const char* kRefused =
    "the provider refused our credentials — reporting is off for the rest of this run; fix the key "
    "and restart. Offenders keep being detected, banned and recorded; `moat report` sends the ones "
    "that still matter";

}  // namespace

// Groups the facts by name in the order the names first appear, and drops blank and repeated
// values. Five different values under "port" come out as " | port: 22, 23, 80 (+2 more)". The
// first value of a name is written whatever the limit; only the second and third are weighed
// against it.
std::string Template::compose(const std::vector<Fact>& facts, size_t limit) const {
  std::string out(text::TrimSpace(Brief).empty() ? text::TrimSpace(Says) : text::TrimSpace(Brief));
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::string>> values;
  for (const Fact& f : facts) {
    std::string_view v = text::TrimSpace(f.Value);
    if (f.Name.empty() || v.empty()) continue;
    auto& list = values[f.Name];
    if (list.empty()) names.push_back(f.Name);
    if (std::find(list.begin(), list.end(), v) == list.end()) list.emplace_back(v);
  }
  for (const std::string& name : names) {
    const auto& list = values[name];
    out += " | " + name + ": " + cutValue(list[0]);
    size_t shown = 1;
    for (; shown < list.size() && shown < kShownValues; ++shown) {
      std::string more = ", " + cutValue(list[shown]);
      // With limit 1000, 940 bytes written and 20 to add, 940 + 20 + 48 is 1008, so the value is
      // left to the count.
      if (limit > 0 && out.size() + more.size() + kMargin > limit) break;
      out += more;
    }
    if (shown < list.size()) out += Sprintf(" (+%d more)", list.size() - shown);
  }
  return limit > 0 ? comment(out) : std::string(text::TrimSpace(out));
}

timeutil::Time Sender::now() const { return Now ? Now() : timeutil::Time::Now(); }

const log::Logger& Sender::log() const {
  static const log::Logger fallback;
  return Log ? *Log : fallback;
}

// The flag outlasts the notify, so a Wake during a pass starts another right after it; several
// Wakes in that time make one pass.
void Sender::Wake() {
  {
    std::lock_guard l(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_one();
}

void Sender::Run(std::stop_token stop) {
  if (Batch < 1) Batch = 200;
  if (Every <= timeutil::Duration::zero()) Every = 30s;
  if (Concurrency < 1) Concurrency = 1;
  auto last = Source->LastID();
  if (!last) {
    log().Error("reporting disabled — reading where the store ends failed", {{"err", last.error()}});
    return;
  }
  // Starting at the store's last ID leaves what was stored before this run behind the cursor.
  cursor = *last;
  const Context ctx(stop);
  const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(Every);
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    bool woke;
    {
      std::unique_lock l(wakeMu_);
      wakeCv_.wait_until(l, stop, next, [&] { return woken_; });
      if (stop.stop_requested()) return;
      woke = woken_;
      woken_ = false;
    }
    // A wake leaves the tick where it was. With 30 s ticks and a pass lasting from 30 to 100, the
    // tick due at 60 runs at 100 and the next is set to 130.
    if (!woke) next += every;
    // Ticks missed while a pass ran are dropped, not run back to back.
    if (auto t = std::chrono::steady_clock::now(); t >= next) next = t + every;
    pass(ctx);
  }
}

void Sender::pass(const Context& ctx) {
  if (stopped_.load()) return;
  if (Batch < 1) Batch = 200;
  // A semaphore without slots would block the first acquire below forever.
  if (Concurrency < 1) Concurrency = 1;

  // Renewals first, one at a time.
  if (renewCursor.IsZero()) renewCursor = now();
  if (auto renewed = Source->Renewed(renewCursor, Batch); !renewed) {
    log().Error("reading renewed reports failed", {{"err", renewed.error()}});
  } else {
    for (const report::Owed& e : *renewed) {
      if (ctx.Done()) return;
      if (e.RenewedAt > renewCursor) renewCursor = e.RenewedAt;
      bool allowed;
      {
        std::lock_guard l(allowMu_);
        allowed = Allowance->Allow(now());
      }
      if (allowed) {
        (void)send(ctx, e);
      } else {
        log().Info("report not renewed", {{"rule", e.Rule},
                                          {"action", "not-reported"},
                                          {"target", e.IP.String()},
                                          {"reason", "allowance spent"}});
      }
      if (stopped_.load()) return;
    }
  }

  // Then the owed bans, batch after batch.
  for (;;) {
    auto batch = Source->Owed(cursor, Batch);
    if (!batch) {
      log().Error("reading what is owed a report failed", {{"err", batch.error()}});
      return;
    }
    if (batch->empty()) return;
    std::counting_semaphore<> slots(Concurrency);
    std::mutex runMu;
    int unavailable_run = 0;
    bool unauthorized = false;
    int not_sent = 0;
    // Declared after the semaphore, mutex and counters its threads use by reference, so on any
    // exit it is destroyed, and its threads joined, before them.
    std::vector<std::jthread> tasks;
    bool cut_short = false;
    for (const report::Owed& e : *batch) {
      if (e.Skip) {
        cursor = e.ID;
        continue;
      }
      // The wait for a slot comes before the check below: with all slots taken an earlier send
      // must end first, and its outcome is then already in the counters.
      slots.acquire();
      if (ctx.Done()) {
        slots.release();
        tasks.clear();  // joins
        return;
      }
      {
        std::lock_guard l(runMu);
        // Three unavailable outcomes in a row, in the order they arrive, end the batch. The cursor
        // has not moved to this ban yet, so the next pass can begin with it.
        if (unauthorized || unavailable_run > 2) {
          slots.release();
          cut_short = true;
          break;
        }
      }
      cursor = e.ID;
      bool allowed;
      {
        std::lock_guard l(allowMu_);
        allowed = Allowance->Allow(now());
      }
      if (!allowed) {
        slots.release();
        ++not_sent;
        continue;
      }
      tasks.emplace_back([&, e] {
        Outcome o = send(ctx, e);
        {
          std::lock_guard l(runMu);
          if (o == kUnavailable) {
            ++unavailable_run;
          } else if (o == kUnauthorized) {
            unauthorized = true;
          } else {
            unavailable_run = 0;
          }
        }
        slots.release();
      });
    }
    tasks.clear();  // joins: every report of the batch has its answer
    if (not_sent > 0) {
      timeutil::Time resumes;
      {
        std::lock_guard l(allowMu_);
        resumes = Allowance->ResetAt(now());
      }
      log().Info("reports not sent — allowance spent", {{"action", "not-reported"},
                                                        {"count", not_sent},
                                                        {"resumes", timeutil::FormatRFC3339(resumes.Local())}});
    }
    std::lock_guard l(runMu);
    // Looked at again because the last sends may have ended after the loop's own check. A batch
    // shorter than Batch is taken as the end of what is owed; a full one is followed by another
    // read.
    if (cut_short || unauthorized || unavailable_run > 2 || static_cast<int>(batch->size()) < Batch) return;
  }
}

// Runs on several threads at once when Concurrency is above 1, so Provider, Source, Log and Now
// must bear calls from all of them.
Outcome Sender::send(const Context& ctx, const report::Owed& e) {
  const timeutil::Time at = now();
  std::string text = e.Comment;
  if ((e.Again || !e.RenewedAt.IsZero()) && !e.At.IsZero()) {
    text += " | " + e.At.UTC().Format("2006-01-02 15:04") + " UTC";
  }
  auto r = Provider->Report(ctx, Submission{e.IP, e.Categories, text, e.At});
  if (!r) {
    {
      std::lock_guard l(allowMu_);
      Allowance->Release(now());
    }
    log().Error("report not sent",
                {{"rule", e.Rule}, {"action", "not-reported"}, {"target", e.IP.String()}, {"err", r.error()}});
    return std::string(kUnavailable);
  }
  const Outcome& o = r->Outcome;
  {
    std::lock_guard l(allowMu_);
    const timeutil::Time t = now();
    if (o == kAccepted) {
      // Sent lowers remaining by one, and Observe then puts the provider's figure in its place. In
      // the other order a reported 41 would end as 40.
      Allowance->Sent(t);
      Allowance->Observe(t, r->Remaining, r->Limit, r->ResetAt);
    } else {
      // Only an accepted report keeps its place in the day.
      Allowance->Release(t);
      if (o == kDuplicate || o == kMalformed) {
        Allowance->Observe(t, r->Remaining, r->Limit, r->ResetAt);
      } else if (o == kExhausted) {
        Allowance->Observe(t, r->Remaining, r->Limit, r->ResetAt);
        // Comes after Observe so that remaining ends at 0 whatever figure the answer carried.
        Allowance->Exhausted(t, r->ResetAt);
      } else if (o != kUnauthorized && r->Remaining >= 0) {
        Allowance->Observe(t, r->Remaining, r->Limit, r->ResetAt);
      }
    }
  }
  const std::string target = e.IP.String();
  if (o == kAccepted) {
    settle(e, o, *r, at);
    log().Info("reported", {{"rule", e.Rule},
                            {"action", "reported"},
                            {"target", target},
                            {"score", r->Score},
                            {"remaining", r->Remaining}});
  } else if (o == kDuplicate) {
    settle(e, o, *r, at);
    log().Info("already reported",
               {{"rule", e.Rule}, {"action", "already-reported"}, {"target", target}, {"detail", r->Detail}});
  } else if (o == kExhausted) {
    log().Info("report not sent", {{"rule", e.Rule},
                                   {"action", "not-reported"},
                                   {"target", target},
                                   {"reason", "allowance spent"},
                                   {"resumes", timeutil::FormatRFC3339(r->ResetAt.Local())}});
  } else if (o == kMalformed) {
    settle(e, o, *r, at);
    log().Error("report refused as invalid",
                {{"rule", e.Rule}, {"action", "report-refused"}, {"target", target}, {"detail", r->Detail}});
  } else if (o == kUnauthorized) {
    stopped_.store(true);
    log().Error(kRefused, {{"provider_said", r->Detail}});
  } else {
    log().Info("report not sent", {{"rule", e.Rule},
                                   {"action", "not-reported"},
                                   {"target", target},
                                   {"reason", "provider unreachable"},
                                   {"detail", r->Detail}});
  }
  return o;
}

// Called for accepted, duplicate and malformed; other outcomes leave the ban unsettled. The time
// in at was taken before the request, so it marks the start of the send. A failure here is only
// logged, and the allowance keeps the count it has.
void Sender::settle(const report::Owed& e, const Outcome& o, const Result& r, const timeutil::Time& at) {
  if (auto st = Source->Settle(e.ID, o, r.Detail, r.Score, at); !st) {
    log().Error("recording a report's outcome failed", {{"address", e.IP.String()}, {"err", st.error()}});
  }
}

}  // namespace mw::agent::report
