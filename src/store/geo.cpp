// Filling the origin of stored sanctions through the geolocation hook, for
// rows stored while the geo databases were not ready.
#include "store/store.h"

namespace mw::store {

const ErrorKind kCanceled{"context canceled"};

BackfillResult Store::Backfill(std::stop_token stop, const timeutil::Time& now) {
  BackfillResult out;
  if (!Resolve) return out;
  const int64_t t = now.Unix();
  while (!stop.stop_requested()) {
    std::vector<std::pair<int64_t, std::string>> batch;
    {
      auto rows = db_->Query(
          "SELECT id, value FROM sanctions WHERE geo_at = 0 ORDER BY id DESC LIMIT 500");
      if (!rows) {
        out.Err = Fail(std::move(rows.error()));
        return out;
      }
      for (;;) {
        auto more = rows->Next();
        if (!more) {
          out.Err = Fail(std::move(more.error()));
          return out;
        }
        if (!*more) break;
        batch.emplace_back(rows->Int(0), rows->Text(1));
      }
    }
    if (batch.empty()) return out;
    auto tx = beginWrite();
    if (!tx) {
      out.Err = Fail(std::move(tx.error()));
      return out;
    }
    for (const auto& [id, value] : batch) {
      // The hook runs under the write lock; it must not write through the
      // store. Not ready: this batch is undone and the next run starts over.
      std::optional<Origin> o = Resolve(value);
      if (!o) return out;
      auto w = tx->Exec(
          "UPDATE sanctions SET country = ?, asn = ?, as_name = ?, city = ?, geo_at = ? "
          "WHERE id = ?",
          {o->Country, o->ASN, o->ASName, o->City, t, id});
      if (!w) {
        out.Err = Fail(std::move(w.error()));
        return out;
      }
    }
    if (auto s = tx->Commit(); !s) {
      out.Err = s;
      return out;
    }
    tx->Release();
    out.Filled += static_cast<int64_t>(batch.size());
  }
  out.Err = Fail(Error(kCanceled));
  return out;
}

Result<int64_t> Store::ResetCityBackfill() {
  auto w = db_->Exec("UPDATE sanctions SET geo_at = 0 WHERE city = '' AND country <> ''");
  if (!w) return Fail(std::move(w.error()));
  return w->changes;
}

}  // namespace mw::store
