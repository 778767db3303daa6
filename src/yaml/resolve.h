// Scalar resolution as yaml.v3 does it (YAML 1.2 core schema with its
// extensions): which tag a plain scalar stands for, and its value. The
// decoder and the emitter share it, so what is written reads back the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace mw::yaml {

struct Node;

// A resolved value: null, bool, a signed or unsigned integer (unsigned only
// beyond the signed range), a float, or the text itself (strings and
// timestamps, which stay text here).
struct Resolved {
  std::string_view tag;  // one of the k*Tag constants
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string_view> value;
};

// Resolves a plain scalar's text.
Resolved ResolvePlain(std::string_view text);
// Resolves a scalar node: quoted and block scalars are strings; an explicit
// tag is honoured (ints and floats are parsed; a value that does not parse
// keeps the text with the tag).
Resolved ResolveScalar(const Node& n);

// Whether the text is a timestamp in one of yaml.v3's forms (2006-1-2,
// 2006-1-2T15:4:5.999999999Z07:00, with "t" or a space for "T").
bool IsTimestamp(std::string_view text);
// yaml.v3 quotes these when writing a string, as YAML 1.1 readers would
// take them for booleans (y, yes, on, off, ...) or sexagesimal floats.
bool IsOldBool(std::string_view text);
bool IsBase60Float(std::string_view text);

}  // namespace mw::yaml
