#include "text/scan.h"

#include <string>

#include "base/utf8.h"

namespace mw::text {
namespace {

// fmt's own table of white space.
bool ScanSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0d) || r == 0x20 || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f ||
         r == 0x3000;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// strconv's rule for underscores in a base-0 number (prefix included).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(tok, 0, 64).
std::optional<uint64_t> ParseUintBase0(std::string_view tok) {
  if (tok.empty()) return std::nullopt;
  std::string_view s = tok;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t max = UINT64_MAX;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !UnderscoreOK(tok)) return std::nullopt;
  return n;
}

}  // namespace

std::optional<uint64_t> SscanUint(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune r = DecodeRune(s.substr(i));
    if (!ScanSpace(r.rune)) break;
    i += static_cast<size_t>(r.size);
  }
  if (i >= s.size()) return std::nullopt;
  // The token: an optional base prefix, then digits of its set and
  // underscores, as fmt gathers them before handing them to strconv.
  std::string_view digits = "0123456789_";
  size_t start = i;
  bool have = false;
  if (s[i] == '0') {
    ++i;
    have = true;
    char p = i < s.size() ? s[i] : '\0';
    if (p == 'b' || p == 'B') {
      ++i;
      digits = "01_";
    } else if (p == 'o' || p == 'O') {
      ++i;
      digits = "01234567_";
    } else if (p == 'x' || p == 'X') {
      ++i;
      digits = "0123456789aAbBcCdDeEfF_";
    } else {
      digits = "01234567_";
    }
  }
  while (i < s.size() && digits.find(s[i]) != std::string_view::npos) {
    ++i;
    have = true;
  }
  if (!have) return std::nullopt;
  return ParseUintBase0(s.substr(start, i - start));
}

}  // namespace mw::text
