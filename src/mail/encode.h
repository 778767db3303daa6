// The transfer encodings of the composers: quoted-printable bodies, RFC 2047
// Q-encoded subjects, base64 in 76-character lines, and the folding of an
// overlong header line.
#pragma once

#include <string>
#include <string_view>

namespace mw::mail {

// RFC 2045 quoted-printable of a text: encoded lines of at most 76
// characters with soft breaks, every LF or CR LF a CR LF, a space or tab
// before a line break encoded.
std::string quotedPrintable(std::string_view s);

// The subject as it stands when it holds only printable ASCII and tabs;
// otherwise RFC 2047 Q-encoded words in utf-8, each at most 75 characters,
// separated by one space, no character split between two words.
std::string encodeSubject(std::string_view s);

// Standard base64 with padding, cut into lines of 76 characters, each
// followed by CR LF.
std::string base64Lines(std::string_view data);

// A header line of at most 998 bytes as it is; a longer one with CR LF
// inserted before spaces so that each piece keeps within the limit where
// the text allows it.
std::string foldHeader(std::string_view line);

}  // namespace mw::mail
