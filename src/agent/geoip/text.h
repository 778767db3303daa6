// Small text helpers of the resolver and the AS index (white space as Go's
// unicode.IsSpace defines it; case changes of ASCII letters only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mw::agent::geoip {

// s without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);
// The white-space separated words of s.
std::vector<std::string_view> Fields(std::string_view s);
std::string UpperASCII(std::string_view s);
std::string LowerASCII(std::string_view s);

}  // namespace mw::agent::geoip
