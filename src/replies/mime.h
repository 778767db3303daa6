// A bounded reader of inbound Internet mail. The structure (header blocks
// and multipart bodies) is walked here over views of the caller's bytes, so
// that the parts read and the depth stay within a budget however the mail
// is built; GMime reads what the headers say (media types and their RFC 2231
// parameters, encoded words, addresses, dates) and iconv converts charsets.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "timeutil/time.h"

namespace mw::replies {

// One header field: its name as written and its value unfolded (the line
// breaks of folding removed), not decoded.
struct Field {
  std::string Name;
  std::string Value;
};

// A message or a part: its header fields and its body, a view into the
// bytes it was read from (which must outlive it).
struct Entity {
  std::vector<Field> Header;
  std::string_view Body;
  bool Cut = false;  // a part cut at the walk's cap: its end is missing

  // The value of the first field of that name (any letter case); "" when
  // there is none.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// The header block and body of raw; none when raw does not begin with a
// header field or holds a line that is neither a field nor a continuation
// before the empty line. Without an empty line the body is empty.
std::optional<Entity> ReadEntity(std::string_view raw);

// A media type or disposition: the word(s) in lower case ("text/plain",
// "attachment") and the parameters by lower-case name, decoded.
struct Param {
  std::string Value;
  std::map<std::string, std::string> Params;
  std::string Get(std::string_view name) const;
};

// None when the value is empty or its type is not "word/word".
std::optional<Param> ParseMediaType(std::string_view value);
// None when the value is empty.
std::optional<Param> ParseDisposition(std::string_view value);

// What a walk may still read: parts over all levels, and levels of nesting.
struct Budget {
  int Parts = 1000;
  int Depth = 32;
};

// Calls each with every part of a multipart body, in order, its body cut to
// cap bytes, until each returns false, the parts end or the budget's parts
// run out; a part cut short is marked Cut. False when the walk met a broken structure (no opening boundary,
// a part whose header cannot be read); the parts before it were given.
bool EachPart(std::string_view body, std::string_view boundary, size_t cap, Budget& budget,
              const std::function<bool(const Entity&)>& each);

// The bytes of a body undone from its transfer encoding ("base64": white
// space dropped, the undecoded bytes kept when it does not decode;
// "quoted-printable"); other encodings leave it as it is.
std::string Undo(std::string_view body, std::string_view encoding);

// The body undone from its transfer encoding ("base64": white space dropped,
// the undecoded bytes kept when it does not decode; "quoted-printable"),
// then read in charset as UTF-8.
std::string DecodeBody(std::string_view body, std::string_view encoding, std::string_view charset);

// Bytes as UTF-8: as they are when they are valid UTF-8 and the charset is
// empty, UTF-8 or ASCII; else converted from the charset; every byte as its
// ISO 8859-1 character when the charset is unknown or the conversion fails.
std::string ToUTF8(std::string_view bytes, std::string_view charset);

// A header value with its encoded words decoded, white space runs made one
// space, trimmed.
std::string DecodeHeader(std::string_view raw);

// The one mailbox a From-like value names, as written (not lowered); none
// when it names none or several.
std::optional<std::string> ParseAddress(std::string_view raw);

// A mail date; none when it does not read.
std::optional<timeutil::Time> ParseDate(std::string_view raw);

// HTML character references, named and numeric, decoded.
std::string UnescapeHTML(std::string_view s);

}  // namespace mw::replies
