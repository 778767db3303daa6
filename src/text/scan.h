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

// strconv.ParseUint(s, 0, 64): a base prefix or a leading 0 for octal,
// underscores between digits. On a range error out holds the maximum, as Go
// returns it.
enum class NumErr { kNone, kSyntax, kRange };
NumErr ParseUint0(std::string_view s, uint64_t& out);

}  // namespace mw::text
