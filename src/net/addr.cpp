// Parsing, printing and arithmetic of addresses and prefixes, following the
// algorithms of Go's net/netip so results and error texts agree.
#include "net/addr.h"

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace mw::net {
namespace {

constexpr uint64_t kV4MappedHi = 0;
constexpr uint64_t kV4MappedLoTag = 0x0000ffff00000000ULL;

// Reads big-endian, so that comparing the integers orders addresses as comparing their bytes
// would; Compare relies on this.
uint64_t Load64(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// The 128-bit mask with the top `bits` bits set, as (hi, lo).
void Mask6(int bits, uint64_t& hi, uint64_t& lo) {
  // 0, 64 and 128 have branches of their own because shifting a 64-bit value by 64 is undefined.
  // For 100 bits, hi is all ones and lo is all ones shifted left by 28.
  if (bits <= 0) {
    hi = lo = 0;
  } else if (bits < 64) {
    hi = ~uint64_t{0} << (64 - bits);
    lo = 0;
  } else if (bits == 64) {
    hi = ~uint64_t{0};
    lo = 0;
  } else if (bits < 128) {
    hi = ~uint64_t{0};
    lo = ~uint64_t{0} << (128 - bits);
  } else {
    hi = lo = ~uint64_t{0};
  }
}

Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {},
                bool has_at = false) {
  std::string s = "ParseAddr(" + Quote(in) + "): ";
  s += msg;
  if (has_at && !at.empty()) s += " (at " + Quote(at) + ")";
  return Error(std::move(s));
}

// Dotted IPv4 as Go parses it: four decimal fields 0-255, no leading zeros.
Result<std::array<uint8_t, 4>> Parse4(std::string_view s) {
  std::array<uint8_t, 4> fields{};
  int val = 0, pos = 0, dig_len = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // Refuses a second digit after a zero: "0" passes, "01" fails at the 1.
      if (dig_len == 1 && val == 0) {
        return Fail(AddrError(s, "IPv4 field has octet with leading zero"));
      }
      val = val * 10 + (c - '0');
      ++dig_len;
      // Checked after each digit, so val stays at 2559 or less and a long run of digits cannot
      // overflow it.
      if (val > 255) return Fail(AddrError(s, "IPv4 field has value >255"));
    } else if (c == '.') {
      // The test for i == 0 must come first, as it keeps s[i - 1] in range. The other two catch a
      // trailing dot and "1..2".
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return Fail(AddrError(s, "IPv4 field must have at least one digit", s.substr(i), true));
      }
      if (pos == 3) return Fail(AddrError(s, "IPv4 address too long"));
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      dig_len = 0;
    } else {
      return Fail(AddrError(s, "unexpected character", s.substr(i), true));
    }
  }
  // Empty text ends up here too, with pos still 0.
  if (pos < 3) return Fail(AddrError(s, "IPv4 address too short"));
  fields[3] = static_cast<uint8_t>(val);
  return fields;
}

// Fills ip from the left, with i as the next free byte, and notes in ellipsis the byte at which
// "::" stood. The zeros are put in after the loop, once the number of bytes that follow is known.
Result<Addr> Parse6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (size_t i = s.find('%'); i != std::string_view::npos) {
    zone = s.substr(i + 1);
    s = s.substr(0, i);
    if (zone.empty()) return Fail(AddrError(in, "zone must be a non-empty string"));
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    // A leading "::" is taken off here because the loop expects to start on a digit; "::" alone is
    // already the complete address.
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Addr::IPv6Unspecified().WithZone(zone);
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + (c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + (c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + (c - 'A' + 10);
      } else {
        break;
      }
      // The value is tested before the length, so "12345" is reported as too large while "00001"
      // passes this test and fails the next.
      if (acc > 0xffff) return Fail(AddrError(in, "IPv6 field has value >=2^16", s, true));
      // More than four digits ("00001") is refused even when the value fits,
      // as newer Go releases do.
      if (off > 3) return Fail(AddrError(in, "each group must have 4 or less digits", s, true));
    }
    if (off == 0) {
      return Fail(
          AddrError(in, "each colon-separated field must have at least one digit", s, true));
    }
    // The digits read so far were the first IPv4 field taken as hex. acc is dropped and Parse4
    // reads again from the start of the field, which works because s has not been advanced yet.
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) {
        return Fail(AddrError(
            in, "embedded IPv4 address must replace the final 2 fields of the address", s, true));
      }
      // With "::" present the position was not checked above: after seven groups i is 14, and four
      // more bytes would run past ip.
      if (i + 4 > 16) {
        return Fail(AddrError(
            in, "too many hex fields to fit an embedded IPv4 at the end of the address", s, true));
      }
      auto v4 = Parse4(s);
      if (!v4) return Fail(AddrError(in, v4.error().message(), s, true));
      for (int k = 0; k < 4; ++k) ip[i + k] = (*v4)[k];
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return Fail(AddrError(in, "unexpected character, want colon", s, true));
    // Besides refusing a trailing colon, this guarantees that s[0] exists after the prefix is
    // removed below.
    if (s.size() == 1) {
      return Fail(AddrError(in, "colon must be followed by more characters", s, true));
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return Fail(AddrError(in, "multiple :: in address", s, true));
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // A ninth group gets here: the loop stops at 16 bytes with its text still unread.
  if (!s.empty()) return Fail(AddrError(in, "trailing garbage after address", s, true));
  if (i < 16) {
    if (ellipsis < 0) return Fail(AddrError(in, "address string too short"));
    int n = 16 - i;
    // Moves the bytes after "::" to the end, then zeroes the gap. For "1::2", i is 4, ellipsis 2
    // and n 12: bytes 2 and 3 go to 14 and 15, and bytes 2 to 13 become zero. Going down from the
    // top keeps overlapping bytes from being overwritten before they are moved.
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return Fail(AddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return Addr::From16(ip).WithZone(zone);
}

// Eight characters are enough for what is passed here, octets, prefix lengths and ports, so the
// conversion result is not tested.
void AppendDecimal(std::string& out, unsigned v) {
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendHex16(std::string& out, unsigned v, bool pad) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = pad;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned d = (v >> shift) & 0xf;
    // The shift == 0 term makes a zero group print as "0". Without padding 0x0db8 gives "db8",
    // with it "0db8".
    if (d != 0 || started || shift == 0) {
      out.push_back(kDigits[d]);
      started = true;
    }
  }
}

size_t Mix(uint64_t a, uint64_t b) {
  // splitmix64 finaliser over both halves: cheap and spreads the low bits
  // that neighbouring addresses differ in.
  uint64_t x = a * 0x9e3779b97f4a7c15ULL ^ (b + 0x632be59bd9b4e019ULL + (a << 6) + (a >> 2));
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
  // The widening comes before the shift: a uint8_t is promoted to int, where 128 or more shifted
  // by 24 would not fit.
  uint64_t v = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  return Addr(kV4MappedHi, kV4MappedLoTag | v, 4);
}

Addr Addr::From16(const std::array<uint8_t, 16>& b) {
  return Addr(Load64(b.data()), Load64(b.data() + 8), 6);
}

// The length alone picks the family, so 16 bytes in the mapped form stay IPv6. A length other than
// 4 or 16 gives the invalid address.
Addr Addr::FromBytes(std::string_view b) {
  if (b.size() == 4) {
    std::array<uint8_t, 4> a;
    for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(b[i]);
    return From4(a);
  }
  if (b.size() == 16) {
    std::array<uint8_t, 16> a;
    for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(b[i]);
    return From16(a);
  }
  return Addr();
}

Addr Addr::IPv6Loopback() { return Addr(0, 1, 6); }

bool Addr::Is4In6() const { return family_ == 6 && hi_ == 0 && (lo_ >> 32) == 0xffff; }

Addr Addr::Unmap() const {
  // Just the family changes, as both forms hold the same bits. A zone is not carried over.
  if (Is4In6()) return Addr(hi_, lo_, 4);
  return *this;
}

Addr Addr::WithZone(std::string_view zone) const {
  // A zone belongs to IPv6; for other addresses the request is ignored without an error.
  if (family_ != 6) return *this;
  Addr a = *this;
  a.zone_ = std::string(zone);
  return a;
}

bool Addr::IsUnspecified() const {
  return *this == IPv4Unspecified() || *this == IPv6Unspecified();
}

bool Addr::IsLoopback() const {
  if (Is4()) return As4()[0] == 127;
  if (Is6()) return hi_ == 0 && lo_ == 1;
  return false;
}

bool Addr::IsMulticast() const {
  if (Is4()) return (As4()[0] & 0xf0) == 0xe0;
  if (Is6()) return (hi_ >> 56) == 0xff;
  return false;
}

bool Addr::IsPrivate() const {
  if (Is4()) {
    auto b = As4();
    // The middle test covers 172.16 to 172.31, whose second octets share the upper four bits.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit of the first byte accepts both fc and fd, that is fc00::/7.
  if (Is6()) return ((hi_ >> 56) & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (Is4() && (*this == IPv4Unspecified() || *this == From4({255, 255, 255, 255}))) return false;
  return *this != IPv6Unspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) {
    auto b = As4();
    return b[0] == 169 && b[1] == 254;
  }
  // The mask keeps ten bits, so fe80 through febf match.
  if (Is6()) return ((hi_ >> 48) & 0xffc0) == 0xfe80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  if (Is4()) {
    auto b = As4();
    return b[0] == 224 && b[1] == 0 && b[2] == 0;
  }
  // The mask skips the flags nibble and compares the scope, so ff12:: matches as well as ff02::.
  if (Is6()) return ((hi_ >> 48) & 0xff0f) == 0xff02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && ((hi_ >> 48) & 0xff0f) == 0xff01;
}

std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> b;
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi_ >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo_ >> (56 - 8 * i));
  }
  return b;
}

std::array<uint8_t, 4> Addr::As4() const {
  if (!Is4() && !Is4In6()) return {};
  return {static_cast<uint8_t>(lo_ >> 24), static_cast<uint8_t>(lo_ >> 16),
          static_cast<uint8_t>(lo_ >> 8), static_cast<uint8_t>(lo_)};
}

// FromBytes can read the result back, except that a zone is lost; an invalid address gives an
// empty string.
std::string Addr::AsBytes() const {
  std::string out;
  if (Is4()) {
    for (uint8_t b : As4()) out.push_back(static_cast<char>(b));
  } else if (Is6()) {
    for (uint8_t b : As16()) out.push_back(static_cast<char>(b));
  }
  return out;
}

Addr Addr::Next() const {
  if (!IsValid()) return Addr();
  Addr a = *this;
  a.lo_ += 1;
  if (a.lo_ == 0) a.hi_ += 1;
  if (Is4() ? static_cast<uint32_t>(a.lo_) == 0 : (a.hi_ == 0 && a.lo_ == 0)) return Addr();
  return a;
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  if (Is4() ? static_cast<uint32_t>(lo_) == 0 : (hi_ == 0 && lo_ == 0)) return Addr();
  Addr a = *this;
  if (a.lo_ == 0) a.hi_ -= 1;
  a.lo_ -= 1;
  return a;
}

Result<Prefix> Addr::ToPrefix(int bits) const {
  if (bits < 0) return Fail("negative Prefix bits");
  int effective = bits;
  switch (family_) {
    case 0:
      // An invalid address with a non-negative length gives an invalid Prefix and no error.
      return Prefix();
    case 4:
      if (bits > 32) return Fail("prefix length " + std::to_string(bits) + " too large for IPv4");
      effective += 96;
      break;
    default:
      if (bits > 128) return Fail("prefix length " + std::to_string(bits) + " too large for IPv6");
  }
  uint64_t mh, ml;
  Mask6(effective, mh, ml);
  Addr a(hi_ & mh, lo_ & ml, family_);
  return Prefix(a, bits);
}

std::string Addr::String() const {
  std::string out;
  switch (family_) {
    case 0:
      return "invalid IP";
    case 4: {
      auto b = As4();
      out.reserve(15);
      for (int i = 0; i < 4; ++i) {
        if (i > 0) out.push_back('.');
        AppendDecimal(out, b[i]);
      }
      return out;
    }
  }
  if (Is4In6()) {
    out = "::ffff:" + Unmap().String();
    if (!zone_.empty()) out += "%" + zone_;
    return out;
  }
  auto group = [this](int i) {
    uint64_t half = i < 4 ? hi_ : lo_;
    // Each half holds four groups, highest first: group 5 is lo_ shifted right by 32.
    return static_cast<unsigned>((half >> (48 - 16 * (i % 4))) & 0xffff);
  };
  // The longest run of two or more zero groups (the first one on a tie)
  // becomes "::", as RFC 5952 asks.
  int zero_start = 255, zero_end = 255;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    // The strict comparison keeps the first of two equal runs. Starting at 255 for both ends makes
    // the initial run length zero.
    if (int l = j - i; l >= 2 && l > zero_end - zero_start) {
      zero_start = i;
      zero_end = j;
    }
  }
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == zero_start) {
      out += "::";
      // Continues with the first group after the run, which needs no colon since "::" already ends
      // in one. For 2001:db8::1 the run is groups 2 to 6 and i becomes 7; a run up to the end
      // leaves nothing to print.
      i = zero_end;
      if (i >= 8) break;
    } else if (i > 0) {
      out.push_back(':');
    }
    AppendHex16(out, group(i), false);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::string Addr::StringExpanded() const {
  if (family_ != 6) return String();
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i > 0) out.push_back(':');
    uint64_t half = i < 4 ? hi_ : lo_;
    AppendHex16(out, static_cast<unsigned>((half >> (48 - 16 * (i % 4))) & 0xffff), true);
  }
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

int Addr::Compare(const Addr& o) const {
  // The bit length is compared first, so IPv4 sorts before IPv6 whatever the values; the zone
  // decides last.
  int f1 = BitLen(), f2 = o.BitLen();
  if (f1 != f2) return f1 < f2 ? -1 : 1;
  if (hi_ != o.hi_) return hi_ < o.hi_ ? -1 : 1;
  if (lo_ != o.lo_) return lo_ < o.lo_ ? -1 : 1;
  if (Is6()) {
    int c = zone_.compare(o.zone_);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

Result<Addr> ParseAddr(std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '.': {
        auto b = Parse4(s);
        if (!b) return Fail(b.error());
        return Addr::From4(*b);
      }
      case ':':
        return Parse6(s);
      case '%':
        return Fail(AddrError(s, "missing IPv6 address"));
    }
  }
  return Fail(AddrError(s, "unable to parse IP"));
}

Result<Addr> ParseAddrNoZone(std::string_view s) {
  auto a = ParseAddr(s);
  if (a && !a->Zone().empty()) return Fail(AddrError(s, "IPv6 zone not allowed here"));
  return a;
}

Prefix::Prefix(const Addr& addr, int bits) : addr_(addr.WithZone("")), bits_(bits) {
  if (bits < 0 || bits > addr.BitLen()) bits_ = -1;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  auto p = addr_.ToPrefix(bits_);
  return p ? *p : Prefix();
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.Zone().empty()) return false;
  if (ip.BitLen() != addr_.BitLen()) return false;
  int effective = bits_ + (ip.Is4() ? 96 : 0);
  uint64_t mh, ml;
  Mask6(effective, mh, ml);
  // XOR leaves the bits that differ and the mask keeps those of the network part, so host bits in
  // addr_ do no harm.
  return ((ip.hi_ ^ addr_.hi_) & mh) == 0 && ((ip.lo_ ^ addr_.lo_) & ml) == 0;
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid()) return false;
  if (*this == o) return true;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  int min_bits = std::min(bits_, o.bits_);
  if (min_bits == 0) return true;
  auto a = addr_.ToPrefix(min_bits);
  auto b = o.addr_.ToPrefix(min_bits);
  return a && b && a->addr_ == b->addr_;
}

Addr Prefix::Last() const {
  if (!IsValid()) return Addr();
  int effective = bits_ + (addr_.Is4() ? 96 : 0);
  uint64_t mh, ml;
  Mask6(effective, mh, ml);
  Addr a = addr_;
  a.hi_ |= ~mh;
  a.lo_ |= ~ml;
  return a;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out = addr_.String();
  out.push_back('/');
  AppendDecimal(out, static_cast<unsigned>(bits_));
  return out;
}

int Prefix::Compare(const Prefix& o) const {
  if (int c = Masked().addr_.Compare(o.Masked().addr_); c != 0) return c;
  if (bits_ != o.bits_) return bits_ < o.bits_ ? -1 : 1;
  return addr_.Compare(o.addr_);
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [s](std::string_view why) {
    return Fail("netip.ParsePrefix(" + Quote(s) + "): " + std::string(why));
  };
  size_t i = s.rfind('/');
  if (i == std::string_view::npos) return fail("no '/'");
  auto ip = ParseAddr(s.substr(0, i));
  if (!ip) return fail(ip.error().message());
  if (!ip->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_str = s.substr(i + 1);
  // A sign or leading zero ("+8", "08") is refused, as newer Go releases do;
  // a length that is a number but too long is out of range.
  int64_t bits = 0;
  bool ok = !bits_str.empty() && !(bits_str.size() > 1 && bits_str[0] == '0');
  for (char c : bits_str) {
    if (c < '0' || c > '9') ok = false;
  }
  if (ok) {
    auto r = std::from_chars(bits_str.data(), bits_str.data() + bits_str.size(), bits);
    // A number too large for int64_t fails here and is reported as bad bits; "33" after an IPv4
    // address gets the range error below.
    ok = r.ec == std::errc();
  }
  if (!ok) return fail("bad bits after slash: " + Quote(bits_str));
  // Compared as a 64-bit value, before the cast to int could cut it short.
  if (bits > ip->BitLen()) return fail("prefix length out of range");
  return Prefix(*ip, static_cast<int>(bits));
}

std::string AddrPort::String() const {
  std::string out;
  switch (addr_.BitLen()) {
    case 0:
      return "invalid AddrPort";
    case 32:
      out = addr_.String();
      break;
    default:
      out = "[" + addr_.String() + "]";
  }
  out.push_back(':');
  AppendDecimal(out, port_);
  return out;
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  // The last colon is the separator, because an IPv6 address has colons of its own.
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return Fail("not an ip:port");
  std::string_view ip = s.substr(0, i), port = s.substr(i + 1);
  if (ip.empty()) return Fail("no IP");
  if (port.empty()) return Fail("no port");
  bool v6 = false;
  if (ip[0] == '[') {
    if (ip.size() < 2 || ip.back() != ']') return Fail("missing ]");
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  unsigned p = 0;
  bool ok = true;
  for (char c : port) {
    // Testing p before the multiplication stops long input before it can overflow; the test after
    // the loop catches a last digit that went over.
    if (c < '0' || c > '9' || p > 65535) {
      ok = false;
      break;
    }
    p = p * 10 + (c - '0');
  }
  if (!ok || p > 65535) {
    return Fail("invalid port " + Quote(port) + " parsing " + Quote(s));
  }
  auto a = ParseAddr(ip);
  if (!a) return Fail(a.error());
  if (v6 && a->Is4()) {
    return Fail("invalid ip:port " + Quote(s) +
                ", square brackets can only be used with IPv6 addresses");
  }
  // Without brackets "::1:80" could be an address or an address and port, so it is refused.
  if (!v6 && a->Is6()) {
    return Fail("invalid ip:port " + Quote(s) +
                ", IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(std::move(*a), static_cast<uint16_t>(p));
}

// Splits text and does not check that the host is an address or the port a number: "host:" gives
// an empty port.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [hostport](std::string_view why) {
    std::string s(why);
    if (!hostport.empty()) s = "address " + std::string(hostport) + ": " + s;
    return Fail(std::move(s));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t j = 0, k = 0;
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The closing bracket must stand right before the last colon. "[::1]:80:90" has too many
    // colons, "[::1]x:80" no port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // j skips the opening bracket and k the bracketed host, so what is found from there on is a
  // stray bracket.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

// Expects an IPv6 host without brackets, as SplitHostPort returns it, and adds them itself.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace mw::net

size_t std::hash<mw::net::Addr>::operator()(const mw::net::Addr& a) const noexcept {
  size_t h = mw::net::Mix(a.Hi(), a.Lo() ^ static_cast<uint64_t>(a.BitLen()));
  if (!a.Zone().empty()) h ^= std::hash<std::string>()(a.Zone()) * 31;
  return h;
}

size_t std::hash<mw::net::Prefix>::operator()(const mw::net::Prefix& p) const noexcept {
  // Adding 1 turns the -1 of an invalid prefix into 0 before the cast and lets /0 contribute as
  // well.
  return std::hash<mw::net::Addr>()(p.addr()) ^ (static_cast<size_t>(p.Bits() + 1) * 0x9e3779b9);
}

size_t std::hash<mw::net::AddrPort>::operator()(const mw::net::AddrPort& p) const noexcept {
  return std::hash<mw::net::Addr>()(p.addr()) ^
         (static_cast<size_t>(p.Port()) * 0x9e3779b97f4a7c15ULL);
}
