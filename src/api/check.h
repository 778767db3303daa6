// The address check: typed or pasted addresses answered with their origin,
// the lists that cover them and the bans on record, one row each.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "api/list_match.h"
#include "net/addr.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
}

namespace mw::api {

// One sanction in brief: the machine, rule, state as stored, start and end.
struct banBrief {
  std::string agent, rule, state;
  timeutil::Time start, end;
  void WriteJSON(json::Writer& w) const;
};

// One checked entry: as typed, and why it could not be checked or what was
// found (each part left out when empty).
struct checkRow {
  std::string address;
  std::string error;
  uint32_t asn = 0;
  std::string as_name, country;
  std::vector<banBrief> banned;
  std::vector<coverOut> covered;
  void WriteJSON(json::Writer& w) const;
};

// Why one entry cannot be checked; its text is all it carries.
struct checkError {
  std::string text;
  const std::string& message() const { return text; }
};

// The address of one trimmed entry: a bare address (a zone allowed) or a
// full-length prefix, an IPv4-mapped IPv6 address taken as its IPv4 form.
// Errors "a single address, not a range", "not an address".
std::expected<net::Addr, checkError> checkAddr(std::string_view entry);

// The entries of a request: the addresses items as they are, then the
// pieces of text split at white space and at " , ; ', each trimmed, empty
// ones and repeats dropped (the first kept in place).
std::vector<std::string> checkEntries(const std::vector<std::string>& addresses, std::string_view text);

// The most entries one request checks.
inline constexpr size_t kCheckMax = 1000;

}  // namespace mw::api
