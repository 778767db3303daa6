// IP addresses, prefixes and address:port pairs with the parsing, printing
// and classification of Go's net/netip, so texts we exchange with agents
// (and store) read and print the same on both sides.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace mw::net {

class Prefix;

// An IPv4 or IPv6 address, optionally with an IPv6 zone ("fe80::1%eth0"),
// or the invalid zero value. A 4-in-6 address (::ffff:1.2.3.4) is an IPv6
// address distinct from 1.2.3.4; Unmap turns it into the IPv4 one.
// Equality, ordering and hashing include the zone.
class Addr {
 public:
  // The invalid address (IsValid is false, String is "invalid IP").
  Addr() = default;

  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);
  // 4 bytes give IPv4, 16 bytes IPv6; any other length the invalid address.
  static Addr FromBytes(std::string_view b);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // Whether this is an IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  int BitLen() const { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }

  // The address with a 4-in-6 prefix removed (and its zone dropped); any
  // other address unchanged.
  Addr Unmap() const;
  const std::string& Zone() const { return zone_; }
  // The same IPv6 address with this zone ("" removes it); IPv4 and the
  // invalid address are returned unchanged, as they carry no zone.
  Addr WithZone(std::string_view zone) const;

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsPrivate() const;
  bool IsGlobalUnicast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;

  // The 16-byte form (IPv4 as 4-in-6).
  std::array<uint8_t, 16> As16() const;
  // The 4 bytes of an IPv4 or 4-in-6 address; zeros for any other.
  std::array<uint8_t, 4> As4() const;
  // 4 or 16 bytes (none for the invalid address).
  std::string AsBytes() const;
  // The high and low 64 bits of the 16-byte form.
  uint64_t Hi() const { return hi_; }
  uint64_t Lo() const { return lo_; }

  // The following / preceding address of the same family, or the invalid
  // address past the end of the family's range.
  Addr Next() const;
  Addr Prev() const;

  // The prefix of `bits` length holding this address, host bits cleared and
  // the zone dropped. Fails when bits is negative or past BitLen. The invalid
  // address gives the invalid prefix.
  Result<Prefix> ToPrefix(int bits) const;

  // Go's form: "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0",
  // "invalid IP" for the invalid address.
  std::string String() const;
  // Every IPv6 group written out in four digits ("2001:0db8:0000:…").
  std::string StringExpanded() const;

  // Family first (IPv4 before IPv6), then the bits, then the zone.
  int Compare(const Addr& o) const;
  friend bool operator==(const Addr& a, const Addr& b) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  Addr(uint64_t hi, uint64_t lo, uint8_t family) : hi_(hi), lo_(lo), family_(family) {}
  friend class Prefix;
  friend Result<Addr> ParseAddr(std::string_view s);

  uint64_t hi_ = 0;  // the 16-byte form, big-endian halves
  uint64_t lo_ = 0;
  uint8_t family_ = 0;  // 0 invalid, 4 or 6
  std::string zone_;    // IPv6 only
};

// Parses an address as Go's netip.ParseAddr: dotted IPv4 without leading
// zeros, IPv6 with an optional trailing IPv4 part and optional "%zone".
// Errors read `ParseAddr("1.2.3"): IPv4 address too short`.
Result<Addr> ParseAddr(std::string_view s);

// Like ParseAddr, but refuses a zone (for addresses that name hosts
// elsewhere than on this machine's links).
Result<Addr> ParseAddrNoZone(std::string_view s);

// An address and a prefix length. Parsing keeps host bits ("10.1.2.3/8");
// Masked clears them. The invalid prefix has Bits() == -1.
class Prefix {
 public:
  Prefix() = default;
  // Go's netip.PrefixFrom: the zone is dropped; a length outside
  // 0..addr.BitLen() gives an invalid prefix. Host bits are kept.
  Prefix(const Addr& addr, int bits);

  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // Whether the prefix covers one address (/32 or /128).
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

  // The same prefix with host bits cleared; invalid stays invalid.
  Prefix Masked() const;
  // Whether ip lies in the prefix. Families must match: 10.0.0.0/8 does not
  // hold ::ffff:10.0.0.1, and an address with a zone is never held.
  bool Contains(const Addr& ip) const;
  // Whether the two prefixes share any address (same family only).
  bool Overlaps(const Prefix& o) const;
  // The first and last address covered.
  Addr First() const { return Masked().addr(); }
  Addr Last() const;

  // "10.0.0.0/8", "2001:db8::/32"; "invalid Prefix" when invalid.
  std::string String() const;

  // By masked address (family first), then length, then the unmasked address.
  int Compare(const Prefix& o) const;
  friend bool operator==(const Prefix& a, const Prefix& b) = default;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
    return a.Compare(b) <=> 0;
  }

 private:
  Addr addr_;
  int bits_ = -1;
};

// Parses "addr/bits" as Go's netip.ParsePrefix: no zone, the length a plain
// decimal within the family's range. Errors read
// `netip.ParsePrefix("10.0.0.0/33"): prefix length out of range`.
Result<Prefix> ParsePrefix(std::string_view s);

// An address and a port.
class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}

  const Addr& addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }

  // "1.2.3.4:80", "[::1]:80", "invalid AddrPort" when the address is invalid.
  std::string String() const;

  friend bool operator==(const AddrPort& a, const AddrPort& b) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    if (int c = a.addr_.Compare(b.addr_); c != 0) return c <=> 0;
    return a.port_ <=> b.port_;
  }

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// Parses "1.2.3.4:80" or "[::1]:80" as Go's netip.ParseAddrPort: IPv6 must
// be in brackets and only IPv6 may be.
Result<AddrPort> ParseAddrPort(std::string_view s);

// Go's net.SplitHostPort: splits "host:port", "[host]:port" or
// "[host%zone]:port" without checking either part. Errors read
// `address x: missing port in address`.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> SplitHostPort(std::string_view hostport);

// Go's net.JoinHostPort: brackets a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace mw::net

template <>
struct std::hash<mw::net::Addr> {
  size_t operator()(const mw::net::Addr& a) const noexcept;
};
template <>
struct std::hash<mw::net::Prefix> {
  size_t operator()(const mw::net::Prefix& p) const noexcept;
};
template <>
struct std::hash<mw::net::AddrPort> {
  size_t operator()(const mw::net::AddrPort& p) const noexcept;
};
