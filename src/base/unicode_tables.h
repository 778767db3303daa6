// Character classes and case mappings exactly as Go's unicode package has
// them (the tables are generated from Go; see tools/unicodegen).
#pragma once

namespace mw::unicode {

// Largest valid character.
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Whether r is printable as strconv.IsPrint says: letters, marks, numbers,
// punctuation, symbols and the ASCII space (no other space).
bool IsPrint(char32_t r);
// Whether r has the White_Space property, as unicode.IsSpace.
bool IsSpace(char32_t r);
// unicode.IsLetter, IsDigit (decimal digits), IsUpper and IsLower.
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);
bool IsUpper(char32_t r);
bool IsLower(char32_t r);

// Simple (one character to one character) case mappings, as unicode.ToUpper,
// ToLower and ToTitle; r itself when it has no such mapping.
char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);
char32_t ToTitle(char32_t r);

// The next character after r in its case-folding orbit, as
// unicode.SimpleFold: SimpleFold('A') is 'a', SimpleFold('a') is 'A',
// SimpleFold('K') is 'k', SimpleFold('k') is U+212A (Kelvin sign).
// Values past kMaxRune come back unchanged.
char32_t SimpleFold(char32_t r);

}  // namespace mw::unicode
