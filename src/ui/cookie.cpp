#include "ui/cookie.h"

#include <chrono>
#include <string>

#include "http/forms.h"
#include "net/addr.h"
#include "text/text.h"

namespace mw::ui {

namespace {
// The peer's host: the remote address without its port, or whole when it
// has none.
std::string peerHost(std::string_view remote) {
  auto hp = net::SplitHostPort(remote);
  return hp ? hp->host : std::string(remote);
}
}  // namespace

bool overTLS(const http::Request& r) {
  if (r.tls) return true;
  auto a = net::ParseAddr(peerHost(r.remote_addr));
  if (!a || !a->IsLoopback()) return false;
  return text::EqualFold(r.header.Get("X-Forwarded-Proto"), "https");
}

Status SetCookie(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                 std::string_view value, timeutil::Duration ttl) {
  http::Cookie c;
  c.name = std::string(name);
  c.value = std::string(value);
  c.path = "/";
  c.max_age = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (c.max_age <= 0) c.max_age = -1;
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  c.secure = overTLS(r);
  return http::SetCookie(w, c);
}

void ClearCookie(http::ResponseWriter& w, std::string_view name) {
  http::Cookie c;
  c.name = std::string(name);
  c.path = "/";
  c.max_age = -1;
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  (void)http::SetCookie(w, c);
}

void SetTransportSecurity(http::ResponseWriter& w, const http::Request& r) {
  // A year, the common floor; subdomains are left alone, as the console's
  // host may share its domain with sites it does not run.
  if (overTLS(r)) w.header().Set("Strict-Transport-Security", "max-age=31536000");
}

}  // namespace mw::ui
