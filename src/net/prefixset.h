// An immutable set of prefixes with membership in O(log n) for millions of
// entries: block and exempt lists, exemptions and coverage checks. Build it
// once from the prefixes, then share it read-only between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/addr.h"

namespace mw::net {

class PrefixSet {
 public:
  PrefixSet() = default;
  // The set of every address in the given prefixes. Host bits are ignored,
  // invalid prefixes skipped, duplicates and nesting allowed. IPv4 and
  // IPv6 stay apart as in Prefix::Contains: 10.0.0.0/8 does not hold
  // ::ffff:10.0.0.1 (Unmap an address first to match it).
  explicit PrefixSet(std::span<const Prefix> prefixes);

  // Whether addr lies in one of the prefixes (never for an address with a
  // zone, as Prefix::Contains).
  bool Contains(const Addr& addr) const;
  // The longest of the given prefixes (masked) that holds addr, if any.
  std::optional<Prefix> Lookup(const Addr& addr) const;
  // Whether every address of p lies in the set (possibly across several of
  // the given prefixes).
  bool Covers(const Prefix& p) const;
  // Whether some address of p lies in the set.
  bool Overlaps(const Prefix& p) const;

  // The fewest prefixes that cover exactly the set, IPv4 first, in address
  // order (10.0.0.0/9 and 10.128.0.0/9 come back as 10.0.0.0/8).
  std::vector<Prefix> Prefixes() const;

  // The number of distinct masked prefixes given.
  size_t size() const { return v4_.prefixes.size() + v6_.prefixes.size(); }
  bool empty() const { return size() == 0; }

 private:
  // One family's tables, keyed by the address as an unsigned number.
  template <class U>
  struct Family {
    struct Net {
      U lo;
      uint8_t bits;
    };
    std::vector<Net> prefixes;  // distinct, sorted by lo then bits
    // The union as disjoint ranges, sorted, adjacent ones merged.
    std::vector<U> range_lo, range_hi;
    // Disjoint pieces each covered by the same innermost prefix.
    std::vector<U> piece_lo, piece_hi;
    std::vector<uint32_t> piece_net;  // index into prefixes

    void Build(std::vector<Net> nets, int width);
    bool Contains(U x) const;
    const Net* Lookup(U x) const;
    bool Covers(U lo, U hi) const;
    bool Overlaps(U lo, U hi) const;
  };
  using U128 = unsigned __int128;

  Family<uint32_t> v4_;
  Family<U128> v6_;
};

}  // namespace mw::net
