// The web console's side of the console listener: the embedded files under
// /ui/, the page every other path gets, the two sign-in routes, and the
// security headers on every answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embed.h"
#include "http/handler.h"

namespace mw::log {
class Logger;
}

namespace mw::ui {

// Whether a browser is signed in.
using Authed = std::function<bool(const http::Request&)>;
// The extra origins the page may connect to, read at every answer.
using Origins = std::function<std::vector<std::string>()>;

// The console's files, embedded in the program.
const embed::Tree& Static();

// The handler of the whole console tree over Static(): "GET /ui/..." files
// (app.js only when authed says so), "POST /ui/login" and "POST /ui/logout"
// by the callbacks, and the console or sign-in page for every other path.
// Any callback may be empty. Malformed origins are dropped with a warning
// on log (when given).
http::Handler Handler(http::Handler login, http::Handler logout, Authed authed, Origins origins,
                      const log::Logger* log = nullptr);
// The same over another tree (tests).
http::Handler HandlerFor(const embed::Tree& tree, http::Handler login, http::Handler logout,
                         Authed authed, Origins origins, const log::Logger* log = nullptr);

// The head stage to register beside Handler: runs head (the sign-in
// route's throttle check) with the security headers already set, so an
// answer it gives carries them too.
http::HeadStage Head(http::HeadStage head, Origins origins, const log::Logger* log = nullptr);

// Whether origin is the plain form scheme://host[:port], nothing more: the
// only text let into the policy, so a configured URL cannot add directives.
bool PlainOrigin(std::string_view origin);

// The four security headers, connect-src allowing origins (already checked).
void SetSecurityHeaders(http::Header& h, const std::vector<std::string>& origins);

}  // namespace mw::ui
