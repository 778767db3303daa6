// Printable-character ranges. A first approximation of Go's tables: controls,
// format characters, separators, surrogates, private use and noncharacters
// are not printable; everything else assigned is.
#include "base/unicode_tables.h"

#include <algorithm>
#include <iterator>

namespace mw::unicode {
namespace {

struct Range {
  char32_t lo, hi;
};

// Sorted, non-overlapping ranges of characters that are not printable.
constexpr Range kNotPrint[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

}  // namespace

bool IsPrintNonASCII(char32_t r) {
  if ((r & 0xFFFE) == 0xFFFE) return false;
  auto it = std::upper_bound(std::begin(kNotPrint), std::end(kNotPrint), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kNotPrint)) return true;
  --it;
  return r > it->hi;
}

}  // namespace mw::unicode
