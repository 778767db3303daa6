// Compact prefixes for the large sets the lists engine holds: a plain
// 24-byte value to sort and compare, and a list that keeps each entry in
// 5 (IPv4) or 17 (IPv6) bytes, in any order.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/addr.h"

namespace mw::lists {

// A masked prefix without zone. IPv4 keeps its address in the low 32 bits
// of lo; hi is 0.
struct Net {
  uint64_t hi = 0, lo = 0;
  uint8_t bits = 0;
  bool v6 = false;

  // The masked prefix of p.
  static Net Of(const net::Prefix& p);
  net::Prefix Prefix() const;
  // Whether o's first address lies in this prefix (same family).
  bool Holds(const Net& o) const;
  // Canonical text: "192.0.2.0/24", "2001:db8::/32".
  void AppendText(std::string& out) const;

  // IPv4 before IPv6, then by address, then shorter first.
  friend std::strong_ordering operator<=>(const Net& a, const Net& b) {
    if (a.v6 != b.v6) return a.v6 <=> b.v6;
    if (a.hi != b.hi) return a.hi <=> b.hi;
    if (a.lo != b.lo) return a.lo <=> b.lo;
    return a.bits <=> b.bits;
  }
  friend bool operator==(const Net&, const Net&) = default;
};

// An append-only list of prefixes in the order given.
class PrefixList {
 public:
  PrefixList() = default;
  explicit PrefixList(const std::vector<Net>& nets);
  explicit PrefixList(const std::vector<net::Prefix>& prefixes);

  void push_back(const Net& n);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Gives back the room reserved beyond what is held.
  void shrink() { bytes_.shrink_to_fit(); }
  // Bytes held for the entries.
  size_t memory() const { return bytes_.capacity(); }

  // Calls f(Net) for each entry in order.
  template <class F>
  void forEach(F&& f) const {
    size_t at = 0;
    while (at < bytes_.size()) {
      Net n;
      const uint8_t head = bytes_[at++];
      n.v6 = head >= kV6;
      n.bits = n.v6 ? static_cast<uint8_t>(head - kV6) : head;
      if (n.v6) {
        n.hi = load(at);
        n.lo = load(at + 8);
        at += 16;
      } else {
        n.lo = static_cast<uint32_t>(load32(at));
        at += 4;
      }
      f(n);
    }
  }
  std::vector<Net> nets() const;
  std::vector<net::Prefix> prefixes() const;

 private:
  static constexpr uint8_t kV6 = 64;  // a head byte: the length, plus 64 for IPv6
  uint64_t load(size_t at) const;
  uint32_t load32(size_t at) const;
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

}  // namespace mw::lists
