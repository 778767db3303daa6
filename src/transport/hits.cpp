// The hits history: every pass turns the machines' watched lists into hit
// records for the store. Departures are numbered as they happen and each
// machine remembers the highest number written, so a departure is written
// exactly once: a failed write is retried in the next pass, and a departure
// stored by a sync while a pass was running is not skipped.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_map>

#include "config/rules.h"
#include "transport/server.h"

namespace mw::transport {

std::vector<store::HitRecord> Server::hitRecords(const std::vector<Watched>& list, const TestFunc& test) {
  std::vector<store::HitRecord> out;
  out.reserve(list.size());
  for (const Watched& w : list) {
    store::HitRecord r;
    r.Value = w.Value;
    r.Rule = w.Rule;
    r.Threshold = w.Threshold;
    for (auto it = w.Lines.rbegin(); it != w.Lines.rend(); ++it) {
      auto f = it->Fields.find("target");
      if (f != it->Fields.end() && !f->second.empty()) {
        r.Target = f->second;
        break;
      }
    }
    r.Country = w.Country;
    r.ASN = w.ASN;
    r.Exempt = w.Exempt;
    r.Reason = w.GoneReason;
    r.First = w.First;
    r.Last = w.Last;
    r.Count = w.Count;
    r.Need = w.Need;
    r.Test = w.Test || (test && test(w.Agent, w.Rule));
    r.Lines = w.Lines;
    out.push_back(std::move(r));
  }
  return out;
}

Server::TestFunc Server::testOn() const {
  auto f = Fleet();
  // Hashed: a walk asks once per entry, over every machine's list.
  auto flags = std::make_shared<std::unordered_map<std::string, std::unordered_map<std::string, bool>>>();
  return [f, flags](const std::string& host, const std::string& rule) {
    auto it = flags->find(host);
    if (it == flags->end()) {
      std::unordered_map<std::string, bool> m;
      if (f) {
        std::shared_ptr<const config::Agent> decl = declarationIn(f, host);
        for (const config::RuleOn& on : f->RulesOf(*decl)) {
          if (!on.Rule) continue;
          bool test = decl->State == "detect-only" ||
                      f->Resolve(*decl, *on.Rule, on.Packs, on.Added).State == "detect-only";
          m.insert_or_assign(on.Rule->Name, test);
        }
      }
      it = flags->emplace(host, std::move(m)).first;
    }
    auto r = it->second.find(rule);
    return r != it->second.end() && r->second;
  };
}

uint64_t Server::hitsWritten(std::string_view host) const {
  std::lock_guard lock(hitsMu_);
  auto it = hitsWritten_.find(host);
  return it == hitsWritten_.end() ? 0 : it->second;
}

void Server::capGone(const std::string& host, std::vector<Watched>& gone, uint64_t written) {
  if (gone.size() <= kWatchedGone) return;
  size_t over = gone.size() - kWatchedGone;
  size_t drop = 0;
  // Departures are kept in the order they left, so the written ones lead.
  while (drop < over && gone[drop].GoneSeq <= written) ++drop;
  size_t unwritten = gone.size() - drop;
  if (unwritten > kWatchedGoneUnwritten) {
    size_t lost = unwritten - kWatchedGoneUnwritten;
    drop += lost;
    log_.Warn("departures dropped before the hits history took them", {{"agent", host}, {"dropped", lost}});
  }
  gone.erase(gone.begin(), gone.begin() + static_cast<ptrdiff_t>(drop));
}

void Server::persistHitsPass(const timeutil::Time& previous, const timeutil::Time& now,
                             timeutil::Duration interval) {
  // Machines are written many to a transaction: at thousands of machines a
  // commit each cost a quarter of the pass.
  constexpr size_t kMachinesPerWrite = 64;
  struct pending {
    uint64_t top, seq;
  };
  TestFunc test = testOn();
  const timeutil::Time horizon = previous.Add(-2 * interval);
  std::vector<store::MachineHits> batch;
  std::vector<pending> marks;
  auto flush = [&] {
    std::vector<Status> done = store_->RecordHitsOf(batch, now);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (done[i]) continue;
      log_.Warn("hits history not written", {{"agent", batch[i].Agent}, {"err", done[i].error().message()}});
    }
    std::lock_guard lock(hitsMu_);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!done[i]) continue;
      uint64_t& mark = hitsWritten_[batch[i].Agent];
      mark = std::max(mark, marks[i].top);
      hitsSnap_.insert_or_assign(batch[i].Agent, marks[i].seq);
    }
    batch.clear();
    marks.clear();
  };
  watched_.Range([&](const std::string& host, const std::shared_ptr<const watchedSnapshot>& snap) {
    // A snapshot whose live entries are all stored as they stand has none
    // to write again: its entries only fall past the horizon from now on.
    uint64_t written = 0;
    bool same = false;
    {
      std::lock_guard lock(hitsMu_);
      if (auto it = hitsWritten_.find(host); it != hitsWritten_.end()) written = it->second;
      auto it = hitsSnap_.find(host);
      same = it != hitsSnap_.end() && it->second == snap->seq;
    }
    std::vector<Watched> departed;
    uint64_t top = written;
    for (const Watched& g : snap->gone) {
      if (g.GoneSeq <= written) continue;
      departed.push_back(g);
      top = std::max(top, g.GoneSeq);
    }
    std::vector<Watched> live;
    if (!same) {
      for (const Watched& e : snap->list) {
        if (e.Last > horizon) live.push_back(e);
      }
    }
    if (live.empty() && departed.empty()) return true;
    batch.push_back({host, hitRecords(live, test), hitRecords(departed, test)});
    marks.push_back({top, snap->seq});
    if (batch.size() >= kMachinesPerWrite) flush();
    return true;
  });
  if (!batch.empty()) flush();
}

void Server::PersistHits(std::stop_token stop, timeutil::Duration interval) {
  timeutil::Time previous = now();
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (true) {
    next += interval;
    {
      std::unique_lock lock(mu);
      if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
    timeutil::Time at = now();
    persistHitsPass(previous, at, interval);
    previous = at;
  }
}

}  // namespace mw::transport
