/*
 * Serves the console by wrapping a method-and-path mux in a handler that first sets the security
 * headers, so that refusals and mux errors carry them as well. The mux sends /ui/ to the static
 * files, the two sign-in POSTs to the caller's callbacks, and other GETs to a page picked by
 * sign-in state. One Console, shared by the routes, holds the callbacks, the origin filter and the
 * tags computed at construction. The head stage sets the same headers for answers given before the
 * handler runs.
 */
#include "ui/handler.h"

#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "embedded/ui_static.h"
#include "http/content.h"
#include "http/mux.h"
#include "log/log.h"
#include "ui/cookie.h"

namespace mw::ui {

namespace {

// "\"" + the first 8 bytes of SHA-256 in hex + "\"".
std::string etagOf(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Eight bytes give 16 hex digits, so a tag is 18 characters with its quotes.
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  out.push_back('"');
  return out;
}

// A space, semicolon or quote is not a host character, so PlainOrigin stops there and refuses the
// text.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

// The origins to allow: the plain ones, in the order given. A malformed one
// is reported once per distinct text, so a bad setting does not flood the log.
class OriginFilter {
 public:
  OriginFilter(Origins origins, const log::Logger* log) : origins_(std::move(origins)), log_(log) {}

  std::vector<std::string> operator()() {
    std::vector<std::string> out;
    if (!origins_) return out;
    for (auto& o : origins_()) {
      if (PlainOrigin(o)) {
        out.push_back(std::move(o));
        continue;
      }
      // Requests may run at the same time and share this filter; the lock covers only the set of
      // reported texts, not the caller's origins callback.
      std::lock_guard lock(mu_);
      // The set stops growing at 64 texts, which bounds memory when the setting keeps changing;
      // further malformed origins are still dropped, but without a warning.
      if (warned_.size() < 64 && warned_.insert(o).second && log_) {
        log_->Warn("console: an origin that is not scheme://host[:port] is left out of the page's policy",
                   {{"origin", o}});
      }
    }
    return out;
  }

 private:
  Origins origins_;
  const log::Logger* log_;
  std::mutex mu_;
  std::set<std::string> warned_;
};

struct Console {
  // Not owned: the tree has to outlive the handler, since pages are read from it at each request.
  const embed::Tree* tree;
  http::Handler login, logout;
  Authed authed;
  std::shared_ptr<OriginFilter> origins;
  // Tag by path relative to the tree root. The transparent comparator lets serveStatic look up a
  // string_view without building a string.
  std::map<std::string, std::string, std::less<>> etags;
  http::Handler files;  // the static-file facility under /ui/

  // With no authed callback nobody counts as signed in, so app.js is refused and the sign-in page
  // is served.
  bool signedIn(const http::Request& r) const { return authed && authed(r); }

  void serveStatic(http::ResponseWriter& w, http::Request& r) const {
    std::string_view rest = r.path;
    if (!rest.starts_with("/ui/")) return http::NotFound(w, r);
    rest.remove_prefix(4);
    // A doubled slash, as in /ui//app.js, also comes down to "app.js", so the check below covers
    // that spelling too.
    if (rest.starts_with('/')) rest.remove_prefix(1);
    // This comes before the tag lookup, so the refusal carries no ETag and a matching
    // If-None-Match cannot turn it into a 304.
    if (rest == "app.js" && !signedIn(r)) return http::Error(w, "sign in", http::kStatusUnauthorized);
    if (auto it = etags.find(rest); it != etags.end()) {
      w.header().Set("ETag", it->second);
      w.header().Set("Cache-Control", "no-cache");
      // Only an exact match is answered here. Other forms, such as a weak tag or a list, go on to
      // the file server with the ETag header already set.
      if (r.header.Get("If-None-Match") == it->second) {
        w.WriteHeader(http::kStatusNotModified);
        return;
      }
    }
    files(w, r);
  }

  void servePage(http::ResponseWriter& w, const http::Request& r) const {
    // The same path gives a different page before and after sign-in, so a stored copy could show
    // the wrong one.
    w.header().Set("Cache-Control", "no-store");
    const char* name = signedIn(r) ? "index.html" : "login.html";
    auto data = tree->Read(name);
    if (!data) return http::Error(w, "404 page not found", http::kStatusNotFound);
    http::ServeContent(w, r, name, std::chrono::system_clock::time_point(),
                       http::StringContent(std::string(*data)));
  }
};

}  // namespace

const embed::Tree& Static() { return embedded::UIStatic(); }

bool PlainOrigin(std::string_view o) {
  size_t sep = o.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = o.substr(0, sep), rest = o.substr(sep + 3);
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-')) {
      return false;
    }
  }
  if (rest.empty()) return false;
  size_t i = 0;
  if (rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : rest.substr(1, close - 1)) {
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    // Past the bracket: for "[::1]:8080" close is 4, so i is 5 and points at the colon.
    i = close + 1;
  } else {
    while (i < rest.size() && hostChar(rest[i])) ++i;
    if (i == 0) return false;
  }
  if (i == rest.size()) return true;
  if (rest[i] != ':') return false;
  std::string_view port = rest.substr(i + 1);
  // At most five digits keeps n at 99999 or less, so the sum below cannot overflow before the
  // range check.
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= 65535;
}

void SetSecurityHeaders(http::Header& h, const std::vector<std::string>& origins) {
  std::string connect = "'self'";
  // Origins are joined in as they stand, so callers pass only text that PlainOrigin accepted.
  for (const auto& o : origins) connect += " " + o;
  h.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
        "data:; connect-src " +
            connect +
            "; frame-ancestors 'none'; base-uri 'self'; form-action 'self'; object-src 'none'");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
}

http::Handler HandlerFor(const embed::Tree& tree, http::Handler login, http::Handler logout,
                         Authed authed, Origins origins, const log::Logger* log) {
  auto c = std::make_shared<Console>();
  c->tree = &tree;
  c->login = std::move(login);
  c->logout = std::move(logout);
  c->authed = std::move(authed);
  c->origins = std::make_shared<OriginFilter>(std::move(origins), log);
  // Tags are computed once, here; the tree's contents must not change while the handler lives.
  tree.Walk(".", [&](std::string_view path, bool is_dir) {
    if (is_dir) return;
    if (auto data = tree.Read(path)) c->etags.emplace(std::string(path), etagOf(*data));
  });
  c->files = http::StripPrefix("/ui/", http::FileServer(tree));

  http::Mux mux;
  // The routes hold a plain pointer; the returned handler captures c next to the mux, which keeps
  // the Console alive as long as they can run.
  Console* raw = c.get();
  (void)mux.Handle("GET /ui/", [raw](http::ResponseWriter& w, http::Request& r) { raw->serveStatic(w, r); });
  (void)mux.Handle("POST /ui/login", [raw](http::ResponseWriter& w, http::Request& r) {
    if (raw->login) return raw->login(w, r);
    http::NotFound(w, r);
  });
  (void)mux.Handle("POST /ui/logout", [raw](http::ResponseWriter& w, http::Request& r) {
    if (raw->logout) return raw->logout(w, r);
    http::NotFound(w, r);
  });
  (void)mux.Handle("GET /", [raw](http::ResponseWriter& w, http::Request& r) { raw->servePage(w, r); });
  return [c, mux = std::move(mux)](http::ResponseWriter& w, http::Request& r) {
    SetSecurityHeaders(w.header(), (*c->origins)());
    SetTransportSecurity(w, r);
    mux.ServeHTTP(w, r);
  };
}

http::Handler Handler(http::Handler login, http::Handler logout, Authed authed, Origins origins,
                      const log::Logger* log) {
  return HandlerFor(Static(), std::move(login), std::move(logout), std::move(authed),
                    std::move(origins), log);
}

http::HeadStage Head(http::HeadStage head, Origins origins, const log::Logger* log) {
  // Shared because the filter holds a mutex and cannot be copied, while a std::function needs a
  // copyable callable. It keeps its own set of reported texts, apart from the handler's.
  auto filter = std::make_shared<OriginFilter>(std::move(origins), log);
  return [head = std::move(head), filter](http::ResponseWriter& w,
                                          http::Request& r) -> std::optional<http::BodyLimit> {
    if (!head) return http::BodyLimit{};
    SetSecurityHeaders(w.header(), (*filter)());
    SetTransportSecurity(w, r);
    return head(w, r);
  };
}

}  // namespace mw::ui
