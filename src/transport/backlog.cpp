// The sharing backlog, which replays the history of newly shared origins and
// rules batch by batch, and the exception lists of fleet-wide orders.
#include "moatwarden/v1/agent.pb.h"
#include "transport/answer.h"
#include "transport/convert.h"
#include "transport/server.h"

namespace mw::transport {

namespace {

constexpr int kDefaultBatch = 500;
constexpr size_t kPairsKept = 8;

size_t pairCount(const store::SharingMap& m) {
  size_t n = 0;
  for (const auto& [origin, rules] : m) n += rules.size();
  return n;
}

// The pairs of now that record lacks, every origin included.
store::SharingMap lacking(const store::SharingMap& now, const store::SharingMap& record) {
  store::SharingMap out;
  for (const auto& [origin, rules] : now) {
    auto had = record.find(origin);
    for (const auto& [rule, on] : rules) {
      if (!on) continue;
      if (had == record.end() || !had->second.contains(rule)) out[origin].emplace(rule, true);
    }
  }
  return out;
}

}  // namespace

Server::newPairs Server::newlyShared(const sharedEntry& now, const store::SharedRef& record) {
  // Without a record, the whole map: the feed leaves the machine's own bans
  // out. Counted once for every machine's first sync, not by each.
  newPairs all;
  {
    std::lock_guard lock(pairsMu_);
    for (const auto& m : pairs_) {
      if (m.now == now.map && m.record == record.Base) all = {m.pairs, m.n};
    }
  }
  if (!all.pairs) {
    if (record.Base) {
      all.pairs = std::make_shared<const store::SharingMap>(lacking(now.map->origins, *record.Base));
    } else {
      all.pairs = std::shared_ptr<const store::SharingMap>(now.map, &now.map->origins);
    }
    all.n = pairCount(*all.pairs);
    std::lock_guard lock(pairsMu_);
    pairs_.push_back({now.map, record.Base, all.pairs, all.n});
    if (pairs_.size() > kPairsKept) pairs_.erase(pairs_.begin());
  }
  // The record leaves out one origin (the machine itself, as a rule): its
  // pairs count as lacking. The machine's own pairs may stay in: the feeds
  // leave its own bans out, so no copy of the map is made for that alone.
  const bool less_counts = record.Base && !record.Less.empty() && record.Less != now.self &&
                           now.map->origins.contains(record.Less);
  if (!less_counts) return all;
  auto out = std::make_shared<store::SharingMap>(*all.pairs);
  out->erase(now.self);
  (*out)[record.Less] = now.map->origins.find(record.Less)->second;
  return {out, pairCount(*out)};
}

void Server::serveBacklog(SyncAnswer& resp, const std::string& host, const config::Agent& decl,
                          const sharedEntry& sharing, const std::string& served_sig, uint64_t position,
                          const timeutil::Time& now) {
  const std::string& sig = sharing.sig;
  store::SharedRef record;
  if (auto rec = store_->SharedMapRef(host)) {
    record = std::move(*rec);
  } else {
    log_.Error("reading the sharing on record", {{"agent", host}, {"err", rec.error().message()}});
  }
  uint64_t from = record.Target == sig ? position : 0;
  auto [pairs, n] = newlyShared(sharing, record);
  // The pairs may hold the machine's own, which are never replayed to it.
  size_t replayed = n;
  if (auto own = pairs->find(host); own != pairs->end()) replayed -= own->second.size();

  int batch = decl.FleetBatch >= 1 && decl.FleetBatch <= INT32_MAX ? static_cast<int>(decl.FleetBatch) : kDefaultBatch;
  bool caught_up = true;
  uint64_t next = from;
  int served = 0;
  if (replayed > 0) {
    auto page = fleetFeed(host, from, *pairs, now, batch, pairs);
    if (!page) {
      log_.Error("fleet backlog", {{"agent", host}, {"err", page.error().message()}});
      return;
    }
    resp.fleet.insert(resp.fleet.end(), page->Sanctions.begin(), page->Sanctions.end());
    served = static_cast<int>(page->Sanctions.size());
    caught_up = page->Done;
    next = page->Cursor;
  }

  if (caught_up) {
    store::SharedRef whole{std::shared_ptr<const store::SharingMap>(sharing.map, &sharing.map->origins), host, ""};
    if (auto st = store_->SetShared(host, {sig, 0}, whole); !st) {
      log_.Error("saving the sharing state", {{"agent", host}, {"err", st.error().message()}});
      return;
    }
    noted_.Store(host, std::make_shared<const bool>(true));
    if (!sig.empty()) {
      log_.Info("sharing caught up", {{"agent", host},
                                      {"served_now", served},
                                      {"replayed", static_cast<int64_t>(replayed)},
                                      {"whole", record.Base == nullptr}});
    }
    return;
  }
  record.Target = sig;
  if (auto st = store_->SetShared(host, {served_sig, next}, record); !st) {
    log_.Error("saving the sharing state", {{"agent", host}, {"err", st.error().message()}});
  }
}

}  // namespace mw::transport
