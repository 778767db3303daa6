// Path and text helpers shared inside the http module (not for handlers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mw::http::internal {

// The router's form of a request path: rooted, cleaned, trailing slash kept.
std::string CleanRequestPath(std::string_view p);
// Percent-decoding of a path ("+" stays "+"); nothing on a bad escape.
std::optional<std::string> PathUnescape(std::string_view s);
// Percent-encodes a path as Go's url.URL does for its Path.
std::string EscapePath(std::string_view s);
// Escapes bytes outside printable ASCII as %XX (Go's hexEscapeNonASCII).
std::string HexEscapeNonASCII(std::string_view s);
// Escapes & ' < > " for HTML text and attributes.
std::string HtmlEscape(std::string_view s);
// ASCII-only case folding compare.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Trims spaces and tabs at both ends.
std::string_view TrimOWS(std::string_view s);

// Unix seconds as Go's http.TimeFormat ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHTTPDate(int64_t unix_seconds);
// Parses the three date forms HTTP allows (Go's http.ParseTime): the one
// above, RFC 850 and ANSI C asctime; nothing when none fits.
std::optional<int64_t> ParseHTTPDate(std::string_view s);

}  // namespace mw::http::internal
