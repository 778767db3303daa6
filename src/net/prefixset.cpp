// The prefix set: per family, sorted merged ranges answer membership and
// coverage; a sweep over the nested prefixes splits the space into pieces
// labelled with their innermost prefix, which answers the longest match.
#include "net/prefixset.h"

#include <algorithm>

namespace mw::net {
namespace {

using U128 = unsigned __int128;

template <class U>
U HostMask(int width, int bits) {
  if (bits >= width) return 0;
  if (bits <= 0) return ~U{0};
  return ~U{0} >> bits;
}

uint32_t Key4(const Addr& a) { return static_cast<uint32_t>(a.Lo()); }
U128 Key6(const Addr& a) { return (static_cast<U128>(a.Hi()) << 64) | a.Lo(); }

Addr FromKey4(uint32_t k) {
  return Addr::From4({static_cast<uint8_t>(k >> 24), static_cast<uint8_t>(k >> 16),
                      static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)});
}

Addr FromKey6(U128 k) {
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(k);
    k >>= 8;
  }
  return Addr::From16(b);
}

template <class U>
int TrailingZeros(U x, int width) {
  if (x == 0) return width;
  int n = 0;
  while ((x & 1) == 0) {
    x >>= 1;
    ++n;
  }
  return n;
}

// Appends the fewest prefixes covering [lo, hi].
template <class U, class Make>
void RangeToPrefixes(U lo, U hi, int width, Make make, std::vector<Prefix>& out) {
  while (true) {
    int host = TrailingZeros(lo, width);
    // Shrink the block until it ends within the range.
    while (host > 0 && (lo | HostMask<U>(width, width - host)) > hi) --host;
    U last = lo | HostMask<U>(width, width - host);
    out.emplace_back(make(lo), width - host);
    if (last >= hi) return;
    lo = last + 1;
  }
}

}  // namespace

template <class U>
void PrefixSet::Family<U>::Build(std::vector<Net> nets, int width) {
  auto hi_of = [width](const Net& n) { return n.lo | HostMask<U>(width, n.bits); };
  std::sort(nets.begin(), nets.end(), [](const Net& a, const Net& b) {
    return a.lo != b.lo ? a.lo < b.lo : a.bits < b.bits;
  });
  nets.erase(
      std::unique(nets.begin(), nets.end(),
                  [](const Net& a, const Net& b) { return a.lo == b.lo && a.bits == b.bits; }),
      nets.end());
  prefixes = std::move(nets);

  // Merged ranges. Prefixes sorted by start with the shorter first means an
  // enclosing prefix always comes before what it holds.
  for (const Net& n : prefixes) {
    U lo = n.lo, hi = hi_of(n);
    if (!range_hi.empty() && (range_hi.back() == ~U{0} || lo <= range_hi.back() + 1)) {
      range_hi.back() = std::max(range_hi.back(), hi);
    } else {
      range_lo.push_back(lo);
      range_hi.push_back(hi);
    }
  }

  // Pieces: a stack of the open prefixes, innermost on top; prefixes are
  // either nested or disjoint, so each new one lies inside the top or past it.
  struct Open {
    U hi;
    uint32_t index;
  };
  std::vector<Open> stack;
  U cur = 0;               // the first address not yet assigned to a piece
  bool exhausted = false;  // the pieces reached the family's last address
  auto emit = [&](U lo, U hi, uint32_t index) {
    if (exhausted || lo > hi) return;
    piece_lo.push_back(lo);
    piece_hi.push_back(hi);
    piece_net.push_back(index);
  };
  auto pop = [&] {
    Open top = stack.back();
    stack.pop_back();
    if (!exhausted && cur <= top.hi) {
      emit(cur, top.hi, top.index);
      if (top.hi == ~U{0}) {
        exhausted = true;
      } else {
        cur = top.hi + 1;
      }
    }
  };
  for (uint32_t i = 0; i < prefixes.size(); ++i) {
    U lo = prefixes[i].lo;
    while (!stack.empty() && stack.back().hi < lo) pop();
    if (!stack.empty() && cur < lo) emit(cur, lo - 1, stack.back().index);
    if (!exhausted) cur = std::max(cur, lo);
    stack.push_back({hi_of(prefixes[i]), i});
  }
  while (!stack.empty()) pop();
}

template <class U>
bool PrefixSet::Family<U>::Contains(U x) const {
  auto it = std::upper_bound(range_lo.begin(), range_lo.end(), x);
  if (it == range_lo.begin()) return false;
  return x <= range_hi[it - range_lo.begin() - 1];
}

template <class U>
const typename PrefixSet::Family<U>::Net* PrefixSet::Family<U>::Lookup(U x) const {
  auto it = std::upper_bound(piece_lo.begin(), piece_lo.end(), x);
  if (it == piece_lo.begin()) return nullptr;
  size_t i = it - piece_lo.begin() - 1;
  if (x > piece_hi[i]) return nullptr;
  return &prefixes[piece_net[i]];
}

template <class U>
bool PrefixSet::Family<U>::Covers(U lo, U hi) const {
  auto it = std::upper_bound(range_lo.begin(), range_lo.end(), lo);
  if (it == range_lo.begin()) return false;
  return hi <= range_hi[it - range_lo.begin() - 1];
}

template <class U>
bool PrefixSet::Family<U>::Overlaps(U lo, U hi) const {
  // The first range that ends at or after lo must start by hi.
  auto it = std::lower_bound(range_hi.begin(), range_hi.end(), lo);
  if (it == range_hi.end()) return false;
  return range_lo[it - range_hi.begin()] <= hi;
}

PrefixSet::PrefixSet(std::span<const Prefix> prefixes) {
  std::vector<Family<uint32_t>::Net> n4;
  std::vector<Family<U128>::Net> n6;
  for (const Prefix& p : prefixes) {
    if (!p.IsValid()) continue;
    Prefix m = p.Masked();
    auto bits = static_cast<uint8_t>(m.Bits());
    if (m.addr().Is4()) {
      n4.push_back({Key4(m.addr()), bits});
    } else {
      n6.push_back({Key6(m.addr()), bits});
    }
  }
  v4_.Build(std::move(n4), 32);
  v6_.Build(std::move(n6), 128);
}

bool PrefixSet::Contains(const Addr& addr) const {
  if (!addr.Zone().empty()) return false;
  if (addr.Is4()) return v4_.Contains(Key4(addr));
  if (addr.Is6()) return v6_.Contains(Key6(addr));
  return false;
}

std::optional<Prefix> PrefixSet::Lookup(const Addr& addr) const {
  if (!addr.Zone().empty()) return std::nullopt;
  if (addr.Is4()) {
    if (const auto* n = v4_.Lookup(Key4(addr))) return Prefix(FromKey4(n->lo), n->bits);
  } else if (addr.Is6()) {
    if (const auto* n = v6_.Lookup(Key6(addr))) return Prefix(FromKey6(n->lo), n->bits);
  }
  return std::nullopt;
}

bool PrefixSet::Covers(const Prefix& p) const {
  if (!p.IsValid()) return false;
  Prefix m = p.Masked();
  if (m.addr().Is4()) {
    uint32_t lo = Key4(m.addr());
    return v4_.Covers(lo, lo | HostMask<uint32_t>(32, m.Bits()));
  }
  U128 lo = Key6(m.addr());
  return v6_.Covers(lo, lo | HostMask<U128>(128, m.Bits()));
}

bool PrefixSet::Overlaps(const Prefix& p) const {
  if (!p.IsValid()) return false;
  Prefix m = p.Masked();
  if (m.addr().Is4()) {
    uint32_t lo = Key4(m.addr());
    return v4_.Overlaps(lo, lo | HostMask<uint32_t>(32, m.Bits()));
  }
  U128 lo = Key6(m.addr());
  return v6_.Overlaps(lo, lo | HostMask<U128>(128, m.Bits()));
}

std::vector<Prefix> PrefixSet::Prefixes() const {
  std::vector<Prefix> out;
  for (size_t i = 0; i < v4_.range_lo.size(); ++i) {
    RangeToPrefixes<uint32_t>(v4_.range_lo[i], v4_.range_hi[i], 32, FromKey4, out);
  }
  for (size_t i = 0; i < v6_.range_lo.size(); ++i) {
    RangeToPrefixes<U128>(v6_.range_lo[i], v6_.range_hi[i], 128, FromKey6, out);
  }
  return out;
}

}  // namespace mw::net
