// High-water marks of the fleet's sequences, kept in meta.
#include "store/sequence.h"

#include "base/format.h"

namespace mw::store {

// With 40 the highest key left and 57 recorded, the result is 57. Each coalesce is needed because
// SQLite's two-argument max is NULL if either is.
Result<int64_t> lastIssued(WriteTx& tx, const sequence& seq) {
  int64_t last = 0;
  auto s = tx.QueryRow(
      Sprintf("SELECT max(coalesce((SELECT max(%s) FROM %s), 0), "
              "coalesce((SELECT CAST(value AS INTEGER) FROM meta WHERE key = ?), 0))",
              seq.column, seq.table),
      {seq.key}, last);
  if (!s) return Fail(std::move(s.error()));
  return last;
}

// Overwrites the mark without comparing, so last must not be below lastIssued's result.
Status noteIssued(WriteTx& tx, const sequence& seq, int64_t last) {
  auto w = tx.Exec(
      "INSERT INTO meta (key, value) VALUES (?, ?) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {seq.key, std::to_string(last)});
  if (!w) return Fail(std::move(w.error()));
  return {};
}

}  // namespace mw::store
