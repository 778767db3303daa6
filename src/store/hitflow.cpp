// The hit flow: each machine's hits of the current minute held in memory
// until the minute ends, an even per-second spread of the last hour for fine
// series, and the flush of ended minutes to hit_samples.
#include <algorithm>
#include <climits>
#include <memory>

#include "store/store.h"

namespace mw::store {
namespace {

constexpr int64_t kFineKeep = 3600;  // seconds of per-second spread kept

// Rounds toward negative infinity, where C++ division truncates toward zero: -1 over 60 gives -1,
// not 0, so MinuteOf(-1) is -60 and times before the epoch still land in the minute that contains
// them.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t MinuteOf(int64_t unix) { return FloorDiv(unix, 60) * 60; }

// Steps under a second count as one second, which keeps the divisions by the step in both series
// from dividing by zero.
int64_t StepSeconds(timeutil::Duration step) {
  int64_t s = step / timeutil::kSecond;
  return s < 1 ? 1 : s;
}

// Agent and Agents must both admit the host when both are set; an empty one admits every host.
bool HostMatches(const ListFilter& f, const std::string& host) {
  if (!f.Agent.empty() && host != f.Agent) return false;
  if (!f.Agents.empty() && std::find(f.Agents.begin(), f.Agents.end(), host) == f.Agents.end()) {
    return false;
  }
  return true;
}

// Unset fields let everything through, and so does a Regime other than "prod" or "test".
bool CellMatches(const ListFilter& f, const std::string& country, uint32_t asn, bool test,
                 bool exempt) {
  if (!f.Country.empty() && country != f.Country) return false;
  if (f.ASN != 0 && asn != f.ASN) return false;
  if (f.excludesOrigin(country, asn)) return false;
  if (f.Regime == "prod" && test) return false;
  if (f.Regime == "test" && !test) return false;
  if (f.HitExempt && *f.HitExempt != exempt) return false;
  return true;
}

}  // namespace

// The hits go whole into the pending minute of now, even when their seconds reach back into the
// minute before; only the fine spread divides them. The flush also runs without cells, and after
// the lock is released because it takes the same mutex. An error comes from that flush: the cells
// are already held by then, so passing them again would count them twice.
Status Store::AddHitFlow(std::string_view host, const timeutil::Time& since,
                         const timeutil::Time& now, const std::vector<HitCell>& cells) {
  if (!cells.empty()) {
    int64_t now_s = now.Unix();
    // A since at or after now gives 1, putting all hits on now's second; a gap of 300 seconds
    // gives 60, so the full count is spread over the last minute only.
    int64_t span = std::clamp<int64_t>(now_s - since.Unix(), 1, 60);
    int64_t minute = MinuteOf(now_s);
    std::lock_guard lock(flow_->mu);
    auto& fine = flow_->fineF[std::string(host)];
    auto& pending = flow_->pending[std::string(host)];
    // A block that a reader may hold is copied before it changes.
    int64_t block_minute = INT64_MIN;
    fineBlock* block = nullptr;
    // The last block is remembered across cells. That holds because the mutex is kept throughout,
    // so no reader can borrow the block in between.
    auto writable = [&](int64_t m) -> fineBlock& {
      if (m == block_minute) return *block;
      fineSlot& slot = fine[m];
      if (!slot.block) {
        slot.block = std::make_shared<fineBlock>();
      } else if (slot.lent) {
        slot.block = std::make_shared<fineBlock>(*slot.block);
      }
      slot.lent = false;
      block_minute = m;
      block = slot.block.get();
      return *block;
    };
    for (const HitCell& c : cells) {
      if (c.N <= 0) continue;
      pending[minute][cellKey{c.Country, c.ASN, c.Test, c.Exempt}] += c.N;
      flow_->oldest = std::min(flow_->oldest, minute);
      double share = static_cast<double>(c.N) / static_cast<double>(span);
      // The seconds now - span + 1 to now, one run per minute they touch.
      for (int64_t s = now_s - span + 1; s <= now_s;) {
        int64_t m = MinuteOf(s);
        int64_t last = std::min(now_s, m + 59);
        // First and Last are inclusive offsets from 0 to 59. With now 70 seconds past a minute's
        // start and a span of 20, the runs are 51 to 59 there and 0 to 10 in the next minute.
        writable(m).runs.push_back(hitShare{c.Country, c.ASN, c.Test, c.Exempt, static_cast<uint8_t>(s - m),
                                            static_cast<uint8_t>(last - m), share});
        s = last + 1;
      }
    }
    // The walk over all machines runs only once the cut has moved by more than a minute.
    if (now_s - kFineKeep > flow_->lastCut + 60) {
      flow_->lastCut = now_s - kFineKeep;
      // Whole minutes before the cut go; readers skip the rest of a minute
      // that straddles it.
      for (auto& [h, minutes] : flow_->fineF) {
        // A minute starting at m ends at m + 59, so with a cut of 100 the minute at 0 goes and the
        // one at 60 stays.
        minutes.erase(minutes.begin(), minutes.lower_bound(flow_->lastCut - 59));
      }
    }
  }
  return flushHitMinutes(now);
}

Status Store::flushHitMinutes(const timeutil::Time& now) {
  return flushHitMinutesBefore(MinuteOf(now.Unix()));
}

// Rows leave the pending map under the lock and are written after it is released, so syncs and
// readers do not wait for the database. Concurrent flushes cannot take the same row.
Status Store::flushHitMinutesBefore(int64_t cut) {
  struct Row {
    std::string agent;
    int64_t minute;
    cellKey cell;
    int64_t hits;
  };
  std::vector<Row> rows;
  {
    std::lock_guard lock(flow_->mu);
    // No pending minute is older than this mark, so a flush with nothing ended returns without
    // walking the machines.
    if (flow_->oldest >= cut) return {};
    int64_t oldest = INT64_MAX;
    // Machines with nothing pending leave the map, so that a flush walks
    // only those that reported since the last.
    for (auto a = flow_->pending.begin(); a != flow_->pending.end();) {
      auto& minutes = a->second;
      for (auto it = minutes.begin(); it != minutes.end() && it->first < cut;) {
        for (auto& [cell, n] : it->second) rows.push_back({a->first, it->first, cell, n});
        it = minutes.erase(it);
      }
      if (!minutes.empty()) oldest = std::min(oldest, minutes.begin()->first);
      a = minutes.empty() ? flow_->pending.erase(a) : std::next(a);
    }
    flow_->oldest = oldest;
  }
  if (rows.empty()) return {};
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.minute < b.minute; });
  // Every failure inside returns to one place below, where the rows are put back.
  auto write = [&]() -> Status {
    auto tx = beginWrite();
    if (!tx) return Fail(std::move(tx.error()));
    for (const Row& r : rows) {
      auto w = tx->Exec(
          "INSERT INTO hit_samples (agent, at, country, asn, hits, test, exempt) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {r.agent, r.minute, r.cell.Country, r.cell.ASN, r.hits, r.cell.Test, r.cell.Exempt});
      if (!w) return Fail(std::move(w.error()));
    }
    return tx->Commit();
  };
  Status s = write();
  if (!s) {
    // Nothing was written: the rows go back, merged with what arrived since,
    // so that the next flush writes them instead of losing them.
    std::lock_guard lock(flow_->mu);
    for (Row& r : rows) {
      flow_->pending[r.agent][r.minute][r.cell] += r.hits;
      // Without lowering the mark again, the early return above would skip the restored rows.
      flow_->oldest = std::min(flow_->oldest, r.minute);
    }
  }
  return s;
}

// The start of the machine's earliest unwritten minute, or 0 when it has none.
int64_t Store::pendingSince(std::string_view host) {
  std::lock_guard lock(flow_->mu);
  auto it = flow_->pending.find(std::string(host));
  if (it == flow_->pending.end() || it->second.empty()) return 0;
  return it->second.begin()->first;
}

// Only the block pointers are collected under the lock; the summing runs without it. Marking a
// block lent makes the next AddHitFlow change a copy, so the runs read here stay as they were.
Store::FineSeries Store::fineSeries(const ListFilter& f, const timeutil::Time& since,
                                    timeutil::Duration step, int n) {
  FineSeries out;
  if (n < 0) n = 0;
  out.counts.assign(n, 0);
  int64_t since_s = since.Unix();
  int64_t step_s = StepSeconds(step);
  std::vector<std::pair<int64_t, std::shared_ptr<const fineBlock>>> taken;
  int64_t cut = 0;
  {
    std::lock_guard lock(flow_->mu);
    out.started = flow_->started;
    cut = flow_->lastCut;
    for (auto& [host, minutes] : flow_->fineF) {
      if (!HostMatches(f, host)) continue;
      // Starts 59 seconds early to include the minute whose last second is since.
      for (auto it = minutes.lower_bound(since_s - 59); it != minutes.end(); ++it) {
        it->second.lent = true;
        taken.emplace_back(it->first, it->second.block);
      }
    }
  }
  std::vector<double> acc(n, 0.0);
  for (const auto& [minute, block] : taken) {
    for (const hitShare& h : block->runs) {
      if (!CellMatches(f, h.Country, h.ASN, h.Test, h.Exempt)) continue;
      for (int64_t s = minute + h.First; s <= minute + h.Last; ++s) {
        if (s < since_s || s < cut) continue;
        int64_t index = (s - since_s) / step_s;
        // The index only grows along a run, so the rest of it lies past the end too.
        if (index >= n) break;
        acc[index] += h.N;
      }
    }
  }
  // Rounded once per bucket: three shares of a third make 1 in one bucket, but 0 in each of three.
  for (int i = 0; i < n; ++i) out.counts[i] = static_cast<int64_t>(acc[i] + 0.5);
  return out;
}

// Adds to the values already in series, placing each minute's whole count in the bucket that holds
// its start. A minute that began before since is left out entirely.
void Store::pendingSeries(const ListFilter& f, const timeutil::Time& since,
                          timeutil::Duration step, std::vector<int64_t>& series) {
  int64_t since_s = since.Unix();
  int64_t step_s = StepSeconds(step);
  auto n = static_cast<int64_t>(series.size());
  std::lock_guard lock(flow_->mu);
  for (const auto& [host, minutes] : flow_->pending) {
    if (!HostMatches(f, host)) continue;
    for (auto it = minutes.lower_bound(since_s); it != minutes.end(); ++it) {
      int64_t index = (it->first - since_s) / step_s;
      if (index >= n) continue;
      for (const auto& [cell, count] : it->second) {
        if (CellMatches(f, cell.Country, cell.ASN, cell.Test, cell.Exempt)) {
          series[index] += count;
        }
      }
    }
  }
}

}  // namespace mw::store
