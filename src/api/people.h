// Checks of the names and addresses people type into the console.
#pragma once

#include <string_view>

namespace mw::api {

// Whether s holds a control character (below U+0020, or DEL).
bool hasControl(std::string_view s);
// An e-mail address fit for a mail header: it holds "@" and neither a
// blank nor a control character.
bool plainEmail(std::string_view email);
// An account name holds no blank, tab, line end, "/", "@" or control
// character (emptiness is checked apart).
bool accountNameOK(std::string_view name);
// A tenant name is not blank and holds none of those either.
bool ownerNameOK(std::string_view name);

}  // namespace mw::api
