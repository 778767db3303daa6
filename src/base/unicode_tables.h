// Character property tables matching Go's unicode package.
#pragma once

namespace mw::unicode {

// IsPrint for characters at or above U+0080.
bool IsPrintNonASCII(char32_t r);

}  // namespace mw::unicode
