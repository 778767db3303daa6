// The one way the console sets a cookie, and whether a request came over
// TLS (directly, or through a proxy on this machine).
#pragma once

#include <string_view>

#include "http/handler.h"
#include "timeutil/duration.h"

namespace mw::ui {

// True for a TLS request, or a request from a loopback peer whose
// X-Forwarded-Proto is "https" (any letter case).
bool overTLS(const http::Request& r);

// Strict-Transport-Security on an answer to a request that came over TLS
// (overTLS): the browser then never tries the plain address again.
void SetTransportSecurity(http::ResponseWriter& w, const http::Request& r);

// Sets name=value for Path "/", HttpOnly, SameSite=Lax, Secure over TLS, and
// Max-Age in whole seconds of ttl. Refuses a value that would split the
// header.
Status SetCookie(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                 std::string_view value, timeutil::Duration ttl);

// Deletes the cookie name at once: an empty value, Path "/", HttpOnly,
// SameSite=Lax, Max-Age=0, no Secure.
void ClearCookie(http::ResponseWriter& w, std::string_view name);

}  // namespace mw::ui
