// Writing node trees and records as YAML text, laid out as yaml.v3 lays
// them out: block style with a settable indentation, sequences indented
// under their key, no line wrapping, UTF-8 as is, comments at their places.
#pragma once

#include <string>

#include "base/error.h"
#include "yaml/decode.h"
#include "yaml/node.h"

namespace mw::yaml {

struct EmitOptions {
  int indent = 2;  // spaces per level (yaml.v3's own default is 4)
  // Writes back the blank lines the parser recorded (Node::blank_above,
  // head_blanks, foot_blanks), as editors want; yaml.v3 writes none.
  bool blank_lines = false;
};

// The text of `n` (a document or any node), ending with a line feed; an
// empty document with no comments gives an empty text. Untouched styles are
// kept; a text scalar whose plain form would read as something else is
// double-quoted, one that cannot be plain is quoted, a multi-line one becomes
// a literal block. Fails on text that is not UTF-8 or an alias without a
// target.
Result<std::string> Emit(const Node& n, EmitOptions options = {});

// Emit(Encode(v)): a record as a mapping of its declared keys.
template <class T>
Result<std::string> Marshal(const T& v, EmitOptions options = {}) {
  NodePtr n = Encode(v);
  return Emit(*n, options);
}

// How the writer writes `text` as a lone text scalar: plain when it reads
// back as the same text, else quoted (a multi-line text as a literal block,
// its lines at `indent`). No line feed at the end of a single-line form.
std::string QuoteScalar(const std::string& text, EmitOptions options = {});

// text as a double-quoted scalar: quotes, backslashes, line breaks and
// unprintable characters escaped (\n, \", \x1B, \u200B ...), the rest as is.
std::string DoubleQuoted(std::string_view text);

}  // namespace mw::yaml
