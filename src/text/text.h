// Text helpers with Go's semantics on UTF-8 (package strings): trimming,
// splitting, case mapping and folding, character counts and cuts that never
// split a character. Invalid bytes count as one character each and are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mw::text {

// s without leading and trailing white space (Unicode White_Space, as
// strings.TrimSpace). The result points into s.
std::string_view TrimSpace(std::string_view s);

// The runs of s separated by white space, none empty (strings.Fields).
// The pieces point into s.
std::vector<std::string_view> Fields(std::string_view s);

// s with every character mapped by Unicode's simple case mapping
// (strings.ToLower / ToUpper). Invalid bytes are copied unchanged, where Go
// would write U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Whether a and b are equal under simple Unicode case folding
// (strings.EqualFold): "Straße" and "STRASSE" are not, "K" and the Kelvin
// sign are. As in Go, every invalid byte reads as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// The number of characters in s, each invalid byte counting as one
// (utf8.RuneCountInString).
size_t RuneCount(std::string_view s);

// Whether s is entirely valid UTF-8 (utf8.ValidString).
bool ValidUTF8(std::string_view s);

// The longest prefix of s of at most max_bytes bytes that does not end
// inside a (valid) multi-byte character. The result points into s.
std::string_view CutBytes(std::string_view s, size_t max_bytes);

// strings.Cut: the text before and after the first sep, and whether sep
// was found (when not, before is s and after is empty).
struct CutResult {
  std::string_view before;
  std::string_view after;
  bool found;
};
CutResult Cut(std::string_view s, std::string_view sep);

// strings.Split: the pieces of s between each sep. An empty s gives one
// empty piece; an empty sep splits after each character. The pieces point
// into s.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// strings.Join: the pieces with sep between them.
std::string Join(const std::vector<std::string_view>& pieces, std::string_view sep);
std::string Join(const std::vector<std::string>& pieces, std::string_view sep);

// s without prefix / suffix when it has it, else s unchanged.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// s without the leading and/or trailing characters found in cutset
// (strings.Trim, TrimLeft, TrimRight; cutset is read as UTF-8).
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);

// s with every non-overlapping old replaced by new_text, left to right
// (strings.ReplaceAll; an empty old inserts new_text around each character).
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view new_text);

}  // namespace mw::text
