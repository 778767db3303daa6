// Text made safe to stand in HTML.
#pragma once

#include <string>
#include <string_view>

namespace mw::text {

// The five characters & ' < > " as references, for text and attribute
// values alike (Go's html.EscapeString).
std::string EscapeHTML(std::string_view s);

}  // namespace mw::text
