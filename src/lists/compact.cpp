// Compact prefixes.
#include "lists/compact.h"

#include <cstring>

namespace mw::lists {

namespace {

// Digits come out lowest first and are then copied backwards: 128 is stored as 8, 2, 1. The do
// loop makes 0 print as "0". The buffer holds four digits; the callers here pass at most 255.
void appendDecimal(std::string& out, unsigned v) {
  char buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

}  // namespace

Net Net::Of(const net::Prefix& in) {
  const net::Prefix p = in.Masked();
  Net n;
  n.bits = static_cast<uint8_t>(p.Bits());
  n.v6 = p.addr().Is6();
  if (n.v6) {
    n.hi = p.addr().Hi();
    n.lo = p.addr().Lo();
  } else {
    // Whatever the address carries above its low 32 bits is dropped and hi stays 0, so equal IPv4
    // prefixes compare equal.
    n.lo = p.addr().Lo() & 0xffffffffu;
  }
  return n;
}

net::Prefix Net::Prefix() const {
  if (!v6) {
    const uint32_t a = static_cast<uint32_t>(lo);
    return net::Prefix(net::Addr::From4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                         static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)}),
                       bits);
  }
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return net::Prefix(net::Addr::From16(b), bits);
}

bool Net::Holds(const Net& o) const {
  if (v6 != o.v6) return false;
  if (!v6) {
    // Shifting a 32-bit value by 32 is undefined, so /0 is answered first. For /24 the mask is
    // 0xffffff00.
    if (bits == 0) return true;
    const uint64_t mask = (0xffffffffu << (32 - bits)) & 0xffffffffu;
    return (o.lo & mask) == lo;
  }
  if (bits <= 64) {
    // /0 is set apart for the same reason, a shift by 64. Up to /64 only hi matters; beyond it hi
    // must match in full.
    const uint64_t mask = bits == 0 ? 0 : ~uint64_t{0} << (64 - bits);
    return (o.hi & mask) == hi;
  }
  const uint64_t mask = ~uint64_t{0} << (128 - bits);
  return o.hi == hi && (o.lo & mask) == lo;
}

void Net::AppendText(std::string& out) const {
  if (!v6) {
    const uint32_t a = static_cast<uint32_t>(lo);
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      appendDecimal(out, (a >> (24 - 8 * i)) & 0xff);
    }
  } else {
    out += Prefix().addr().String();
  }
  out += '/';
  appendDecimal(out, bits);
}

PrefixList::PrefixList(const std::vector<Net>& nets) {
  size_t bytes = 0;
  for (const Net& n : nets) bytes += n.v6 ? 17 : 5;
  bytes_.reserve(bytes);
  for (const Net& n : nets) push_back(n);
}

PrefixList::PrefixList(const std::vector<net::Prefix>& prefixes) {
  // Reserves as if all were IPv4. IPv6 entries make the buffer grow, and shrink() asks for the
  // excess back.
  bytes_.reserve(prefixes.size() * 5);
  for (const net::Prefix& p : prefixes) push_back(Net::Of(p));
  shrink();
}

void PrefixList::push_back(const Net& n) {
  // The head byte tells family and length: IPv4 /24 is 24, IPv6 /32 is 96. IPv4 ends at 32, below
  // kV6, and IPv6 at 192, so the ranges can't meet and fit a byte.
  bytes_.push_back(n.v6 ? static_cast<uint8_t>(kV6 + n.bits) : n.bits);
  uint8_t b[16];
  if (n.v6) {
    for (int i = 0; i < 8; ++i) {
      b[i] = static_cast<uint8_t>(n.hi >> (56 - 8 * i));
      b[8 + i] = static_cast<uint8_t>(n.lo >> (56 - 8 * i));
    }
    bytes_.insert(bytes_.end(), b, b + 16);
  } else {
    const uint32_t a = static_cast<uint32_t>(n.lo);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(a >> (24 - 8 * i));
    bytes_.insert(bytes_.end(), b, b + 4);
  }
  ++count_;
}

// Reads the big-endian bytes push_back wrote. There is no bounds check: eight bytes must follow
// at.
uint64_t PrefixList::load(size_t at) const {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | bytes_[at + i];
  return v;
}

uint32_t PrefixList::load32(size_t at) const {
  return (uint32_t{bytes_[at]} << 24) | (uint32_t{bytes_[at + 1]} << 16) | (uint32_t{bytes_[at + 2]} << 8) |
         bytes_[at + 3];
}

std::vector<Net> PrefixList::nets() const {
  std::vector<Net> out;
  out.reserve(count_);
  forEach([&](const Net& n) { out.push_back(n); });
  return out;
}

std::vector<net::Prefix> PrefixList::prefixes() const {
  std::vector<net::Prefix> out;
  out.reserve(count_);
  forEach([&](const Net& n) { out.push_back(n.Prefix()); });
  return out;
}

}  // namespace mw::lists
