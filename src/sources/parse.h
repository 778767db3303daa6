// The four text formats of published address lists, and the sanity check a
// fetched exemption list must pass before it is written.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/addr.h"

namespace mw::sources {

// The longest line "lines" and "cidr-lines" read: 64 KiB.
inline constexpr size_t kMaxLine = 64 << 10;

// The prefixes of body in format, in document order, duplicates kept; each
// masked, a bare address as its full-length prefix:
//   "lines": the first field of each line (fields split at tabs, spaces,
//     commas and semicolons), lines starting "#" or ";" skipped;
//   "cidr-lines": each line a prefix with its length, "#" lines skipped;
//   "ips-anywhere": every global unicast address or prefix in any text;
//     none at all fails;
//   "json-prefixes": {"prefixes": [{"ipv4Prefix": …, "ipv6Prefix": …}]}.
// Errors: "line %d: not an address or a range", "line %d: %w",
// "line %d: longer than 64 KiB", "no address or range found in the document",
// "not the expected JSON: %w", "entry %d: not a prefix",
// "unknown format %s".
Result<std::vector<net::Prefix>> Parse(std::string_view format, std::string_view body);
// The same, keeping only the first `keep` prefixes; *total counts all the
// document holds, so that an oversize list is refused without being held.
Result<std::vector<net::Prefix>> Parse(std::string_view format, std::string_view body, size_t keep, size_t* total);
// The same, handing each prefix to `each` in document order instead of
// holding them, so that a large list can be kept in a smaller form as it is
// read; answers how many were handed.
Result<size_t> ParseEach(std::string_view format, std::string_view body,
                         const std::function<void(const net::Prefix&)>& each);
// The most prefixes body can hold in format, for making room once: its
// lines for "lines" and "cidr-lines", 0 (not known) for the others.
size_t MostPrefixes(std::string_view format, std::string_view body);

// The most prefixes an exemption list may hold: 20000.
inline constexpr size_t kMaxEntries = 20000;

// Checks a collected exemption list and answers it without exact duplicates,
// sorted by address (IPv4 first) then length. Fetched lists (fixed false)
// must also hold nothing wider than /8 or /20 and cover at most 2^28 IPv4
// addresses and 2^48 IPv6 /64 networks. Errors: "no entries — refusing to
// write an empty list", "%d entries — more than any published list,
// refusing", "prefix %s is wider than a crawler list ever is — refusing the
// whole list", "the list covers more of the internet than a crawler list ever
// does — refusing the whole list".
Result<std::vector<net::Prefix>> sane(std::vector<net::Prefix> prefixes, bool fixed);

// What a prefix of that length spans: IPv4 addresses, or IPv6 /64 networks
// (2^(64−bits) up to /64; a longer one counts as `longer`). Saturates at
// the largest 64-bit count, as AddSaturating does.
uint64_t Span(bool v6, int bits, uint64_t longer);
uint64_t AddSaturating(uint64_t a, uint64_t b);

}  // namespace mw::sources
