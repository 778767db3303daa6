// Lookups over the generated tables: each class is a sorted list of
// inclusive ranges searched by bisection; ASCII is answered without tables.
#include "base/unicode_tables.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace mw::unicode {
namespace {

struct Range {
  char32_t lo, hi;
};

// A delta this large stands for "alternating upper and lower case", as
// Go's unicode.UpperLower.
constexpr int32_t kUpperLower = 0x110000;

struct CaseRange {
  char32_t lo, hi;
  int32_t delta[3];  // to upper, lower, title case
};

struct FoldPair {
  char32_t from, to;
};

#include "base/unicode_tables.inc"

template <size_t N>
bool In(const Range (&table)[N], char32_t r) {
  const Range* it = std::upper_bound(std::begin(table), std::end(table), r,
                                     [](char32_t v, const Range& g) { return v < g.lo; });
  return it != std::begin(table) && r <= (it - 1)->hi;
}

enum Case { kUpper_ = 0, kLower_ = 1, kTitle_ = 2 };

char32_t To(int which, char32_t r) {
  const CaseRange* it =
      std::upper_bound(std::begin(kCaseRanges), std::end(kCaseRanges), r,
                       [](char32_t v, const CaseRange& g) { return v < g.lo; });
  if (it == std::begin(kCaseRanges)) return r;
  --it;
  if (r > it->hi) return r;
  int32_t delta = it->delta[which];
  if (delta == kUpperLower) {
    // Upper case at even offsets from the run's start, lower at odd ones.
    return it->lo + (((r - it->lo) & ~char32_t{1}) | static_cast<char32_t>(which & 1));
  }
  return static_cast<char32_t>(static_cast<int32_t>(r) + delta);
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return In(kPrint, r);
}

bool IsSpace(char32_t r) {
  if (r < 0x100) {
    switch (r) {
      case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
        return true;
      default:
        return false;
    }
  }
  return In(kSpace, r);
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return In(kLetter, r);
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return In(kDigit, r);
}

bool IsUpper(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z';
  return In(kUpper, r);
}

bool IsLower(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z';
  return In(kLower, r);
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  return To(kUpper_, r);
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  return To(kLower_, r);
}

char32_t ToTitle(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  return To(kTitle_, r);
}

char32_t SimpleFold(char32_t r) {
  if (r > kMaxRune) return r;
  if (r < 0x80) {
    if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
    if (r >= 'a' && r <= 'z') {
      // The two ASCII letters whose orbit leaves ASCII.
      if (r == 'k') return 0x212A;
      if (r == 's') return 0x17F;
      return r - ('a' - 'A');
    }
    return r;
  }
  const FoldPair* it = std::lower_bound(std::begin(kCaseOrbit), std::end(kCaseOrbit), r,
                                        [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kCaseOrbit) && it->from == r) return it->to;
  if (char32_t l = ToLower(r); l != r) return l;
  return ToUpper(r);
}

}  // namespace mw::unicode
