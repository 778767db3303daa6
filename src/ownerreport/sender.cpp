// The sender's loop and pass: new sanctions in id order, each considered
// once, a pass deferred while the newest must wait (the delay, or the source
// port an attribution log adds later).
#include <charconv>

#include "log/log.h"
#include "ownerreport/ownerreport.h"
#include "store/store.h"

namespace mw::ownerreport {
namespace {

// Meta key holding the id of the last sanction a pass has dealt with, as decimal text. It lives in
// the store, so a restarted process goes on from there.
constexpr std::string_view kCursor = "owner_reports_cursor";
constexpr auto kTick = std::chrono::seconds(30);
constexpr timeutil::Duration kPortWait = 45 * timeutil::kSecond;

// The whole text must be a number: "120" gives 120, while "120x" gives 0, which starts the pass
// again from the lowest id.
uint64_t parseCursor(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

timeutil::Time Sender::now() const { return Now ? Now() : timeutil::Time::Now(); }

void Sender::Run(std::stop_token stop) {
  // A process that stopped mid-send left rows that may have gone out.
  if (Store != nullptr) {
    auto n = Store->SettleUndelivered(kUnconfirmed);
    if (n && *n > 0 && Log) {
      Log->Warn("owner reports: delivery not confirmed before the last stop", {{"reports", *n}});
    }
  }
  {
    // Set before the first Pass. A Wake that comes earlier is dropped, which loses nothing because
    // that first pass runs without waiting.
    std::lock_guard lock(mu_);
    running_ = true;
  }
  mw::Context ctx(stop);
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  while (!stop.stop_requested()) {
    Pass(ctx);
    std::unique_lock lock(mu_);
    while (!stop.stop_requested() && !woken_) {
      auto until = next_tick;
      {
        // Taken while mu_ is held. later() lets go of laterMu_ before it takes mu_, so the two
        // locks never wait on each other in opposite order.
        std::lock_guard l(laterMu_);
        if (laterAt_ != std::chrono::steady_clock::time_point{} && laterAt_ < until)
          until = laterAt_;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      cv_.wait_until(lock, stop, until, [&] { return woken_; });
    }
    woken_ = false;
    auto t = std::chrono::steady_clock::now();
    // Counted from now and not from the missed tick, so a long pass is not followed by a burst of
    // overdue ones.
    if (t >= next_tick) next_tick = t + kTick;
    std::lock_guard l(laterMu_);
    // A wake time that has passed must be cleared, or it would end each later wait at once and the
    // loop would spin. One still ahead is kept.
    if (laterAt_ != std::chrono::steady_clock::time_point{} && laterAt_ <= t) laterAt_ = {};
  }
  std::lock_guard lock(mu_);
  running_ = false;
}

void Sender::Wake() {
  std::lock_guard lock(mu_);
  if (!running_) return;
  woken_ = true;
  cv_.notify_all();
}

void Sender::later(timeutil::Duration d) {
  // The floor keeps a sanction that is almost due from causing a run of very short waits.
  if (d < 100 * timeutil::kMillisecond) d = 100 * timeutil::kMillisecond;
  auto at =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  {
    std::lock_guard lock(laterMu_);
    // A nearer wake still ahead stands.
    auto pending = laterAt_;
    // With a wake pending in 5 s, a request for 12 s changes nothing; a request for 2 s replaces
    // it.
    if (pending != std::chrono::steady_clock::time_point{} && pending < at &&
        pending > std::chrono::steady_clock::now()) {
      return;
    }
    laterAt_ = at;
  }
  // The loop recomputes its wait.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Sender::Pass(const mw::Context& ctx) {
  bool expected = false;
  // One pass at a time: a second caller returns at once instead of queueing. The guard below
  // clears the flag on every way out.
  if (!passing_.compare_exchange_strong(expected, true)) return;
  struct clear {
    std::atomic<bool>& f;
    ~clear() { f.store(false); }
  } done{passing_};
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet) return;
  config::OwnerReports block = fleet->Controller.OwnerReports;
  uint64_t cursor = 0;
  if (auto m = Store->Meta(kCursor)) cursor = parseCursor(*m);
  if (!block.On()) {
    auto top = Store->MaxSanctionID();
    // While reporting is off the cursor still moves to the newest id, so switching it on does not
    // report what was banned in between.
    if (top && cursor < *top) {
      (void)Store->SetMeta(kCursor, std::to_string(*top));
      Considered.store(*top);
    }
    return;
  }
  timeutil::Duration delay = block.DelayOr();
  while (true) {
    auto batch = Store->EnforcedAfter(cursor, 200);
    if (!batch) {
      if (Log) Log->Warn("owner reports: reading sanctions", {{"err", batch.error().message()}});
      return;
    }
    if (batch->empty()) return;
    for (const store::Sanction& s : *batch) {
      if (ctx.Done()) return;
      // The settings are read again for each sanction, so switching reports off stops a long pass
      // before its next send.
      if (auto f = Fleet()) {
        fleet = f;
        block = f->Controller.OwnerReports;
      }
      if (!block.On()) return;
      timeutil::Duration age = now().Sub(s.Start);
      // With a delay of 15 s and a sanction 6 s old, the next pass is asked for in 9 s. The cursor
      // stays put, so that pass begins with this same sanction, and ids are never skipped.
      if (delay > timeutil::Duration::zero() && age < delay) {
        later(delay - age);
        return;
      }
      if (age < kPortWait && awaitsPort(*fleet, s)) {
        later(kPortWait - age);
        return;
      }
      consider(ctx, block, s);
      // Moves on whether or not a report went out, so a refused sanction is not tried again by
      // later passes.
      cursor = s.ID;
      (void)Store->SetMeta(kCursor, std::to_string(cursor));
      Considered.store(cursor);
    }
  }
}

// True only when the sanction's agent has an attribution log, evidence exists and no line of it
// has a source port yet. An unknown agent or a failed read answers false, so neither holds up the
// queue.
bool Sender::awaitsPort(const config::Fleet& fleet, const store::Sanction& s) {
  const config::Agent* a = nullptr;
  for (const auto& d : fleet.Agents) {
    if (d && d->Name == s.Agent) {
      a = d.get();
      break;
    }
  }
  if (a == nullptr) return false;
  bool attributed = false;
  for (const auto& in : a->LogInputs) attributed = attributed || !in.Attribution.empty();
  if (!attributed) return false;
  std::vector<store::Sanction> one{s};
  if (!Store->WithEvidence(one)) return false;
  if (one.front().Evidence.empty()) return false;
  for (const store::EvidenceLine& l : one.front().Evidence) {
    if (auto it = l.Fields.find("src_port"); it != l.Fields.end() && !it->second.empty()) {
      return false;
    }
  }
  return true;
}

// Filters by rule, then by the network's own setting against the default, and leaves the remaining
// refusals to send, whose reason ends up in the log.
void Sender::consider(const mw::Context& ctx, const config::OwnerReports& block,
                      const store::Sanction& s) {
  if (!block.Reports(s.Rule)) return;
  auto ns = Store->NetworkSetting(s.ASN);
  if (!Decide(block, ns && *ns ? &**ns : nullptr).On) return;
  auto r = send(ctx, block, s, "", false, false);
  if (!r && Log) {
    Log->Info("owner report not sent",
              {{"value", s.Value}, {"asn", s.ASN}, {"why", r.error().message()}});
  }
}

// The operator's path: it skips the rule and network checks of consider and calls send with the
// first flag set, which passes the limits.
Result<store::OwnerReport> Sender::Report(const mw::Context& ctx, store::Sanction s,
                                          std::string_view by) {
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet) return Fail("no configuration");
  return send(ctx, fleet->Controller.OwnerReports, std::move(s), by, true, false);
}

// Goes out under the name "bounce" with the second flag set instead, so the daily limits still
// hold.
Result<store::OwnerReport> Sender::Retry(const mw::Context& ctx, store::Sanction s) {
  auto fleet = Fleet ? Fleet() : nullptr;
  if (!fleet) return Fail("no configuration");
  return send(ctx, fleet->Controller.OwnerReports, std::move(s), "bounce", false, true);
}

// The Deliver hook, when set, takes the place of the real mail transport; the tests use it to slow
// deliveries down.
Status Sender::deliver(const mail::Settings& s, std::string_view message) {
  if (Deliver) return Deliver(s, message);
  return mail::SendMessage(s, message);
}

void Sender::logf(std::string_view msg, std::initializer_list<log::Attr> attrs) {
  if (Log) Log->Info(msg, attrs);
}

}  // namespace mw::ownerreport
