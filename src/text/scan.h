// Reading numbers from text as Go's fmt.Sscan reads them into an unsigned
// integer, for values that agents send in query strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mw::text {

// The unsigned number at the start of s as fmt.Sscan(s, &u) reads it into a
// uint64: leading white space (new lines included) skipped, a 0b, 0o or 0x
// prefix (either case) or a leading 0 for octal honoured, underscores
// between digits allowed, anything after the number ignored. Nothing when
// Sscan would fail (no digits, a sign, a bad underscore, overflow).
std::optional<uint64_t> SscanUint(std::string_view s);

}  // namespace mw::text
