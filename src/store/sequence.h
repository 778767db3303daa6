// The fleet's sequences (sanction ids, resend queue positions, lift ids) kept
// growing across retention: machines hold cursors on them, so a number once
// given out must never come again, even after the newest rows were deleted.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace mw::store {

// A sequence: its table, its integer key column and the meta key that holds
// the highest number ever given out.
struct sequence {
  std::string_view table;
  std::string_view column;
  std::string_view key;
};
inline constexpr sequence kSanctionIDs{"sanctions", "id", "sanctions_seq"};
inline constexpr sequence kResendSeqs{"fleet_resend", "seq", "fleet_resend_seq"};
inline constexpr sequence kLiftIDs{"lifts", "id", "lifts_seq"};

// The highest number given out so far: the larger of the table's highest
// key and the recorded one. Call inside the write transaction that inserts.
Result<int64_t> lastIssued(WriteTx& tx, const sequence& seq);
// Records last as the highest number given out, in the same transaction.
Status noteIssued(WriteTx& tx, const sequence& seq, int64_t last);

}  // namespace mw::store
