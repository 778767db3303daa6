// The fleet feed's tail: the newest bans the fleet may take, each converted
// to its wire form once when its commit is told, in id order, so that syncs
// and stream turns whose cursor lies inside it are answered from memory.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/fleet.h"
#include "timeutil/time.h"

namespace mw::transport {

// A fleet ban in its wire form: the encoding of a moatwarden.v1.Sanction.
struct WireSanction {
  uint64_t id = 0;
  std::string bytes;
};

// s converted and encoded.
std::shared_ptr<const WireSanction> toWire(const store::Sanction& s);

// A page of the feed as wire sanctions, shared with the tail.
struct TailPage {
  std::vector<std::shared_ptr<const WireSanction>> Sanctions;
  uint64_t Cursor = 0;
  bool Done = false;
};

// The tail's default byte budget.
inline constexpr size_t kTailBudget = size_t{16} << 20;

class FeedTail {
 public:
  // A tail that starts complete above head (the store's sanctions head at
  // start) and keeps at most budget bytes, the oldest going first.
  FeedTail(uint64_t head, size_t budget);
  FeedTail(const FeedTail&) = delete;
  FeedTail& operator=(const FeedTail&) = delete;

  // One commit of the store, in commit order: new rows enter at the end,
  // changed ones replace what is held, a reset forgets everything below the
  // head.
  void Enter(const store::SanctionsCommit& c);

  // The store's FleetSince answered from memory, or nothing when the cursor
  // lies below what the tail holds whole. kept, when set, holds origins
  // itself: the machines of one pack set pass one map, and whether the map
  // shares a held ban is then looked up once between them.
  std::optional<TailPage> Since(std::string_view host, uint64_t cursor, const store::SharingMap& origins,
                                const timeutil::Time& now, int limit,
                                const std::shared_ptr<const store::SharingMap>& kept = nullptr) const;

  size_t Bytes() const;
  uint64_t Start() const;
  uint64_t Head() const;

 private:
  // Maps whose verdicts the entries keep, the most recently used first out.
  static constexpr size_t kKeptMaps = 4;
  struct entry {
    uint64_t id = 0;
    std::string agent, rule;
    int64_t end = 0;
    bool live = false;  // enforced, active, not a copy
    size_t bytes = 0;
    std::shared_ptr<const WireSanction> wire;
    // Per kept map: its use's number times two, plus one when it shares
    // this ban; 0 for none yet. Written by readers, under the shared lock.
    mutable std::array<std::atomic<uint64_t>, kKeptMaps> verdict{};

    entry() = default;
    entry(entry&& o) noexcept { *this = std::move(o); }
    entry& operator=(entry&& o) noexcept;
  };
  static entry make(const store::Sanction& s);
  void trim();
  // The slot and use number of kept, taking the least recently used slot
  // for a map not kept yet.
  std::pair<size_t, uint64_t> keep(const std::shared_ptr<const store::SharingMap>& kept) const;

  mutable std::shared_mutex mu_;
  std::vector<entry> entries_;  // ids ascending, from first_
  size_t first_ = 0;            // entries before it are gone
  uint64_t start_;              // complete for ids above it
  uint64_t head_;
  size_t bytes_ = 0;
  const size_t budget_;

  mutable std::mutex keptMu_;  // guards the three below
  mutable std::array<std::shared_ptr<const store::SharingMap>, kKeptMaps> kept_;
  mutable std::array<uint64_t, kKeptMaps> keptUse_{};  // the use each slot's map came in with
  mutable std::array<uint64_t, kKeptMaps> keptLast_{};  // when each slot was last asked for
  mutable uint64_t uses_ = 0;
};

}  // namespace mw::transport
