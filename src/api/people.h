// Checks of the names and addresses people type into the console.
#pragma once

#include <string>
#include <string_view>

namespace mw::api {

// What keeps a text from being a name that people and the audit trail read
// safely.
enum class NameFault {
  kNone,
  kBlank,   // a blank, tab, line end, "/" or "@"
  kColon,   // "agent:web1" and "console:root" are how agents and commands sign
  kHidden,  // not printable: control, bidirectional, zero-width or other format
            // characters, private use, invalid UTF-8
};
NameFault nameFault(std::string_view name);
// The refusal of a fault, after the field's label; blank gives "<label>: no
// spaces — <why>".
std::string nameMessage(NameFault f, std::string_view label, std::string_view why);
// A label (a note, a machine's name in a list) holds only printable
// characters; "" when it does, else the refusal after label.
std::string labelProblem(std::string_view text, std::string_view label);
// A token's name (and a name given on the command line) may hold blanks,
// but no ":" and only printable characters; "" when it is fit, else the
// refusal after label.
std::string tokenNameProblem(std::string_view name, std::string_view label);

// Whether s holds a control character (below U+0020, or DEL).
bool hasControl(std::string_view s);
// An e-mail address fit for a mail header: it holds "@", no blank and only
// printable characters.
bool plainEmail(std::string_view email);
// An account name has no NameFault (emptiness is checked apart).
bool accountNameOK(std::string_view name);
// A tenant name is not blank and has no NameFault either.
bool ownerNameOK(std::string_view name);

}  // namespace mw::api
