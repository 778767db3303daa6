// Text helpers of the resolver and the AS index.
#include "agent/geoip/text.h"

#include "base/utf8.h"

namespace mw::agent::geoip {

namespace {

// Calls fn(begin, end) for each maximal run of non-space characters.
template <class F>
void EachWord(std::string_view s, F fn) {
  // While start is npos the scan is between words, otherwise it holds the offset of the current
  // word's first byte.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const DecodedRune r = DecodeRune(s.substr(i));
    const bool space = IsSpace(r.rune);
    if (space && start != std::string_view::npos) {
      fn(start, i);
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    // Offsets move by whole decoded characters, so a white-space character of several bytes ends a
    // word at its first byte and is skipped in one step.
    i += r.size;
  }
  if (start != std::string_view::npos) fn(start, s.size());
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t first = std::string_view::npos, last = 0;
  EachWord(s, [&](size_t b, size_t e) {
    // The first word fixes the start and each later one moves the end, so inner gaps survive: "  a
    // b " gives first 2 and last 5, hence "a b".
    if (first == std::string_view::npos) first = b;
    last = e;
  });
  if (first == std::string_view::npos) return {};
  return s.substr(first, last - first);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // The words are views into s, so its buffer must outlive the returned vector.
  EachWord(s, [&](size_t b, size_t e) { out.push_back(s.substr(b, e - b)); });
  return out;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace mw::agent::geoip
