// UTF-8 decoding and Go-compatible quoting of text (strconv.Quote), shared by
// every %q in messages and by the log line writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mw {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid or truncated sequence
  int size;       // bytes consumed: 1 for an invalid byte, 0 for empty input
};

// Decodes the first character of s as Go's utf8.DecodeRuneInString does:
// overlong forms, surrogates and values past U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of r (U+FFFD for an invalid value).
void AppendRune(std::string& out, char32_t r);

// Whether r is printable as Go's strconv.IsPrint defines it: letters, marks,
// numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// Whether r is white space as Go's unicode.IsSpace defines it.
bool IsSpace(char32_t r);

// Go's strconv.Quote: s in double quotes, printable characters kept, the
// rest escaped (\n, \x for invalid bytes, \u and \U for other characters).
std::string Quote(std::string_view s);

// Go's strconv.QuoteRune: r in single quotes with the same escapes (an
// invalid rune as the replacement character).
std::string QuoteRune(char32_t r);

// Go's strconv.QuoteToASCII and QuoteRuneToASCII: only printable ASCII kept.
std::string QuoteToASCII(std::string_view s);
std::string QuoteRuneToASCII(char32_t r);

// Go's strconv.CanBackquote: s can be written between backquotes.
bool CanBackquote(std::string_view s);

// Whether s is valid UTF-8 whose every character is printable (IsPrint):
// no control, format (bidirectional overrides, zero-width characters),
// private-use or unassigned character and no space but the ASCII one. Names
// and labels that people read are held to it, so none can hide or reorder
// what a screen shows.
bool AllPrint(std::string_view s);

// s for a terminal or a screen: invalid bytes, C0 controls and DEL as \xNN,
// every other character that is not printable (other than the ASCII space)
// as \uNNNN or \UNNNNNNNN; the rest unchanged, unquoted.
std::string Printable(std::string_view s);

}  // namespace mw
