// The hash of texts for unordered maps keyed by std::string (or views) that
// are looked up by a std::string_view: transparent, so a look-up copies
// nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace mw {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace mw
