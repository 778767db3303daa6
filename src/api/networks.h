// The network views' shared arithmetic: the size of address space in
// IPv4 addresses and IPv6 /64 networks, and the start of a counted period.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/addr.h"
#include "timeutil/time.h"

namespace mw::api {

// The prefixes of one AS counted by family; the sums saturate rather than
// wrap (an IPv6 /0 alone is 2^64 networks).
struct prefixCounts {
  uint64_t ipv4_addresses = 0;
  int64_t ipv4_prefixes = 0;
  uint64_t ipv6_networks = 0;
  int64_t ipv6_prefixes = 0;
};
prefixCounts prefixTotals(const std::vector<net::Prefix>& prefixes);

// The units of p: 2^(32-n) for IPv4, 2^(64-n) for IPv6 shorter than /64,
// else 1.
double prefixSize(const net::Prefix& p);

// The holder search over one AS's announced prefixes: the prefix holding
// an address is found among at most 8 prefixes before the first that starts
// past it, so of nested prefixes the innermost holding it is found, and an
// enclosing one further back is not.
class prefixHolders {
 public:
  explicit prefixHolders(const std::vector<net::Prefix>& announced);
  // The announced prefix holding a (its family's), or null; valid while
  // this lives.
  const net::Prefix* holder(const net::Addr& a) const;

 private:
  std::vector<net::Prefix> v4_, v6_;  // by start address
};

// The start of the period a since parameter asks for at now: empty is 30
// days back, "all" everything (the flag set, the zero time), a positive
// duration (30d, 2w, 12h) that far back, else an RFC 3339 time; otherwise
// the RFC 3339 reader's error.
struct sinceValue {
  timeutil::Time start;
  bool all = false;
};
Result<sinceValue> sinceParam(std::string_view text, const timeutil::Time& now);

}  // namespace mw::api
