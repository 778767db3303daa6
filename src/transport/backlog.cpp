// The sharing backlog, which replays the history of newly shared origins and
// rules batch by batch, and the exception lists of fleet-wide orders.
#include "moatwarden/v1/agent.pb.h"
#include "transport/convert.h"
#include "transport/server.h"

namespace mw::transport {

namespace {

constexpr int kDefaultBatch = 500;

// The pairs of now that record lacks; all of now without a record.
store::SharingMap newlyShared(const store::SharingMap& now, const std::optional<store::SharingMap>& record) {
  if (!record) return now;
  store::SharingMap out;
  for (const auto& [origin, rules] : now) {
    auto had = record->find(origin);
    for (const auto& [rule, on] : rules) {
      if (had == record->end() || !had->second.count(rule)) out[origin].emplace(rule, true);
    }
  }
  return out;
}

size_t pairCount(const store::SharingMap& m) {
  size_t n = 0;
  for (const auto& [origin, rules] : m) n += rules.size();
  return n;
}

}  // namespace

void Server::serveBacklog(pb::SyncResponse& resp, const std::string& host, const config::Agent& decl,
                          const store::SharingMap& sharing, const std::string& sig, const std::string& served_sig,
                          uint64_t position, const timeutil::Time& now) {
  std::optional<store::SharingMap> record;
  std::string target;
  if (auto rec = store_->SharedMap(host)) {
    record = std::move(rec->Map);
    target = std::move(rec->Target);
  } else {
    log_.Error("reading the sharing on record", {{"agent", host}, {"err", rec.error().message()}});
  }
  uint64_t from = target == sig ? position : 0;
  store::SharingMap pairs = newlyShared(sharing, record);

  int batch = decl.FleetBatch >= 1 && decl.FleetBatch <= INT32_MAX ? static_cast<int>(decl.FleetBatch) : kDefaultBatch;
  bool caught_up = true;
  uint64_t next = from;
  int served = 0;
  if (!pairs.empty()) {
    auto page = store_->FleetSince(host, from, pairs, now, batch);
    if (!page) {
      log_.Error("fleet backlog", {{"agent", host}, {"err", page.error().message()}});
      return;
    }
    for (const auto& s : page->Sanctions) toProto(s, resp.add_fleet());
    served = static_cast<int>(page->Sanctions.size());
    caught_up = page->Done;
    next = page->Cursor;
  }

  if (caught_up) {
    if (auto st = store_->SetSharedSync(host, sig, 0); !st) {
      log_.Error("saving the sharing state", {{"agent", host}, {"err", st.error().message()}});
      return;
    }
    if (auto st = store_->SetSharedMap(host, sharing, ""); !st) {
      log_.Error("saving the sharing on record", {{"agent", host}, {"err", st.error().message()}});
    }
    noted_.Store(host, std::make_shared<const bool>(true));
    if (!sig.empty()) {
      log_.Info("sharing caught up", {{"agent", host},
                                      {"served_now", served},
                                      {"replayed", static_cast<int64_t>(pairCount(pairs))},
                                      {"whole", !record.has_value()}});
    }
    return;
  }
  if (auto st = store_->SetSharedSync(host, served_sig, next); !st) {
    log_.Error("saving the sharing state", {{"agent", host}, {"err", st.error().message()}});
  }
  if (auto st = store_->SetSharedMap(host, record, sig); !st) {
    log_.Error("saving the sharing on record", {{"agent", host}, {"err", st.error().message()}});
  }
}

}  // namespace mw::transport
