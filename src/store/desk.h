// Records of the abuse desk's side of the store: the desks of networks and
// address blocks, the operator's per-network settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/addr.h"
#include "timeutil/time.h"

namespace mw::store {

// A desk counts as bouncing this long after its last bounce.
inline constexpr int64_t kBounceSeconds = 30 * 86400;

// The abuse desk of an autonomous system.
struct NetworkContact {
  uint32_t ASN = 0;
  std::string Email;
  std::string Source;  // "abusix", "rdap", "manual" or empty
  std::string Sample;  // the address the lookup was made for
  timeutil::Time CheckedAt;
  std::string Error;         // the lookup's failure; empty when a desk was found
  timeutil::Time BouncedAt;  // zero when it never bounced
  std::string Bounce;
  std::vector<std::string> Tried;  // addresses given up on, oldest first
  std::string Block;               // set by the lookup when a block's desk answered; never stored
  // Whether the last bounce lies less than 30 days before now (or after it).
  bool Bouncing(const timeutil::Time& now) const;
};

// The desk of one address range inside a network: a looked-up cell or a
// range the operator set by hand (Source "manual").
struct BlockContact {
  std::string Block;  // the key (BlockKey)
  net::Addr Lo;
  net::Addr Hi;
  std::string Net;  // the registry's block, or the operator's prefix
  uint32_t ASN = 0;
  std::string Email;
  std::string Source;
  std::string Sample;
  timeutil::Time CheckedAt;
  std::string Error;
  timeutil::Time BouncedAt;
  std::string Bounce;
  std::vector<std::string> Tried;
  bool Bouncing(const timeutil::Time& now) const;
  // The range as a prefix when it is one, else "lo - hi"; the key when an
  // end is unset.
  std::string Prefix() const;
};

// The operator's report settings for a network.
struct NetworkSetting {
  uint32_t ASN = 0;
  std::string Reporting;  // "", "on" or "off"
  std::string Format;     // "", "xarf" or "text"
  std::string Contact;    // the operator's own desk for it
  std::string Note;
  timeutil::Time UpdatedAt;
  std::string UpdatedBy;
};

// The latest bounce of a desk address.
struct DeskBounce {
  timeutil::Time At;  // zero when none
  std::string Reason;
  bool Bouncing = false;
};

// A switch of many desks: how many moved and the first failure.
struct SwitchResult {
  int64_t Switched = 0;
  Status Err;
};

// The key and column values of a range.
struct BlockKeyParts {
  std::string key;  // "lo-hi"
  int family = 0;   // 4 or 6
  std::string lo;   // 4 or 16 bytes
  std::string hi;
};

// The /24 (IPv4) or /48 (IPv6) around addr, first and last address;
// 4-in-6 addresses count as IPv4. Unset addresses for an unset addr.
std::pair<net::Addr, net::Addr> CellOf(const net::Addr& addr);
BlockKeyParts BlockKey(const net::Addr& lo, const net::Addr& hi);
// The last address of the prefix.
net::Addr lastOf(const net::Prefix& p);
// The entries of a stored comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> splitList(std::string_view s);

}  // namespace mw::store
