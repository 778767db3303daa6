// Reading the registries' database dumps: gzip-compressed RPSL text, one
// object per paragraph, attributes as "key: value" lines with
// continuation lines. Also the address forms the block objects use.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace mw::rirdb {

// One attribute of an object: key and value, both trimmed.
struct attr {
  std::string key;
  std::string value;
};

// The longest line a dump may hold.
inline constexpr size_t kMaxLine = 1 << 20;

// Reads the gzip-compressed dump at path and hands every object to fn: its
// type (the first attribute's key) and its attributes in file order (the
// span lives only for the call). `want`, when set, is asked once per object
// with its type; an object it refuses is skipped without collecting its
// attributes. `keep`, when set, is asked for every further attribute's key;
// one it refuses is left out with its continuation lines. Stops with ctx's
// error once it is done (looked at every 200,000 lines). Errors: the open
// error unchanged; "%s: %w" (the file's base name) for a bad gzip stream;
// "%s: line %d is longer than %d bytes"; "%s: larger than %d bytes" once the
// text passes max_text bytes.
Status readObjects(const Context& ctx, const std::string& path, int64_t max_text,
                   const std::function<bool(std::string_view type)>& want,
                   const std::function<void(std::string_view type, std::span<const attr> attrs)>& fn,
                   const std::function<bool(std::string_view key)>& keep = nullptr);

// The value of the first attribute named key, or empty.
std::string_view first(std::span<const attr> attrs, std::string_view key);

// Bounds of a block as stored: 4 bytes for IPv4, 16 for IPv6, big-endian.
struct Bounds {
  std::string lo;
  std::string hi;
};

// An inetnum range "a - b": both sides IPv4 (a mapped IPv6 form does not
// count), the end not below the start. Nothing for anything else, a
// prefix written as address/length included.
std::optional<Bounds> parseRange4(std::string_view text);

// The bounds of a prefix with its host bits ignored: the masked address,
// and that address with every bit from the prefix length on set. An IPv4
// prefix gives 4-byte bounds. Nothing when text is no prefix.
std::optional<Bounds> prefixBounds(std::string_view text);

}  // namespace mw::rirdb
