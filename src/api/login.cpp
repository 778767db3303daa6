// Sign-in, sign-out and the signed-in test of the web console. These routes
// sit outside the /v1 middleware, so they check their callers themselves.
#include <algorithm>
#include <chrono>

#include "api/me.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/utf8.h"
#include "config/fleet.h"
#include "http/forms.h"
#include "log/log.h"
#include "net/url.h"
#include "store/store.h"
#include "text/text.h"
#include "ui/cookie.h"

namespace mw::api {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHeld = "too many refused sign-ins from this address — wait a minute";
constexpr std::string_view kCodeHeld =
    "too many wrong one-time codes for this account — its code step is held for ten minutes";
constexpr std::string_view kOutside = "sign out from the console itself";
// The longest typed name the audit trail keeps of a refused sign-in.
constexpr size_t kTypedName = 64;
constexpr std::string_view kElsewhere = "sign in from the console itself";
constexpr std::string_view kFailed = "sign-in failed";
constexpr auto kTokenCookie = 30 * 24h;

struct loginIn {
  static constexpr std::string_view kJSONName = "api.loginRequest";
  std::string token, name, password, code;
  void DecodeJSON(json::Fields& f) {
    f.Field("token", token);
    f.Field("name", name);
    f.Field("password", password);
    f.Field("code", code);
  }
};

// The first cookie of name, "" when absent.
std::string cookieValue(const http::Request& r, std::string_view name) {
  auto c = http::GetCookie(r, name);
  return c ? c->value : std::string();
}

bool isForm(const http::Request& r) {
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  std::string ct = r.header.Get("Content-Type");
  return ct.size() >= kForm.size() && text::EqualFold(std::string_view(ct).substr(0, kForm.size()), kForm);
}

// Whether an Origin header, when one is sent, names the host the request
// was sent to.
bool sameOrigin(const http::Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = net::ParseURL(origin);
  if (!u || u->host.empty()) return false;
  std::string host = r.host.empty() ? r.header.Get("Host") : r.host;
  return text::EqualFold(u->host, host);
}

// The per-account key of the one-time-code window: names match without
// regard to ASCII case, and the prefix keeps a name from reading as an
// address.
std::string codeKey(std::string_view name) {
  std::string k = "account:";
  for (char c : name) k.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return k;
}

// Whether a cookie POST comes from the console's own page: it carries
// X-Moat-UI (which no other site can send without our consent), or an
// Origin that names this host.
bool fromConsole(const http::Request& r) {
  if (!r.header.Get("X-Moat-UI").empty()) return true;
  return !r.header.Get("Origin").empty() && sameOrigin(r);
}

// One password or token check under way for an address, settled once: a
// refusal when refused() is called, else (the check never ran, or it passed)
// nothing.
class Attempt {
 public:
  Attempt(Server& s, std::string from) : s_(s), from_(std::move(from)) {}
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;
  ~Attempt() { settle(false); }
  void refused() { settle(true); }

 private:
  void settle(bool refused) {
    if (done_) return;
    done_ = true;
    s_.failures.settle(from_, refused, s_.now());
  }
  Server& s_;
  std::string from_;
  bool done_ = false;
};

// How every outcome after the body is read is answered: a form post is
// redirected, JSON gets its status and object.
struct Reply {
  bool form;
  void success(http::ResponseWriter& w, const http::Request& r) const {
    if (form) return http::Redirect(w, r, "/", 303);
    w.WriteHeader(http::kStatusNoContent);
  }
  void refuse(http::ResponseWriter& w, const http::Request& r, int status,
              std::string_view error, std::string_view next = "") const {
    if (form) return http::Redirect(w, r, "/?login=refused", 303);
    json::Writer j;
    j.BeginObject().Field("error", error);
    if (!next.empty()) j.Field("next", next);
    j.EndObject();
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(j.text());
    w.Write("\n");
  }
};

}  // namespace

std::optional<http::BodyLimit> Server::LoginHead(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST" && r.path == "/ui/login" && failures.full(remoteAddr(r), now())) {
    fail(w, http::kStatusTooManyRequests, kHeld);
    return std::nullopt;
  }
  http::BodyLimit limit;
  limit.max_bytes = kConsoleBody;
  return limit;
}

void Server::noteCaller(std::string_view from) {
  if (callers.note(from, now()) && log) {
    log->Warn("console: the sign-in throttle sees one address — every caller arrives from it, so ten "
              "refusals hold everyone back; have the proxy send X-Forwarded-For",
              {{"addr", from}});
  }
}

void Server::auditRefusedSignIn(const timeutil::Time& t, std::string_view from, std::string_view typed,
                                std::string_view what) {
  std::string name(text::CutBytes(Printable(typed), kTypedName));
  (void)store->Audit(t, "sign-in:" + std::string(from), "sign-in-refused", name, what);
}

void Server::HandleLogin(http::ResponseWriter& w, http::Request& r) {
  const std::string from = remoteAddr(r);
  noteCaller(from);
  if (failures.full(from, now())) return fail(w, http::kStatusTooManyRequests, kHeld);
  const bool form = isForm(r);
  // A cross-site page can post a form, or text/plain that happens to be
  // JSON; neither can send X-Moat-UI, and a browser names the page's origin.
  if (!sameOrigin(r) || (!form && r.header.Get("X-Moat-UI").empty())) {
    return fail(w, http::kStatusForbidden, kElsewhere);
  }
  loginIn in;
  if (form) {
    auto values = http::PostForm(r);
    if (!values) return fail(w, http::kStatusBadRequest, "malformed form");
    in.token = values->Get("token");
    in.name = values->Get("username");
    in.password = values->Get("password");
    in.code = values->Get("otp");
  } else if (!readJSON(w, r, in)) {
    return;
  }
  const Reply reply{form};
  const timeutil::Time t = now();
  // Checks under way count against the address before any is made, so a
  // burst sent at once gets no more of them than one sent in turn.
  if (!failures.begin(from, t)) return fail(w, http::kStatusTooManyRequests, kHeld);
  auto attempt = std::make_shared<Attempt>(*this, from);
  // The session this browser held ends with the new sign-in.
  const std::string old = cookieValue(r, "moat_session");

  if (!in.token.empty()) {
    auto a = store->AuthenticateAPI(in.token, t);
    if (!a || !a->Accepted) {
      attempt->refused();
      auditRefusedSignIn(t, from, "", "API token refused");
      return reply.refuse(w, r, http::kStatusUnauthorized, "refused");
    }
    // An older session would outrank the token at the next request.
    if (!old.empty()) (void)store->CloseSession(old);
    ui::ClearCookie(w, "moat_session");
    (void)ui::SetCookie(w, r, "moat_token", in.token, kTokenCookie);
    return reply.success(w, r);
  }

  auto cred = store->Credentials(in.name);
  if (!cred) return fail(w, http::kStatusInternalServerError, kFailed);
  auto pool = hashing;
  pool->Run(w, [this, pool, &r, from, t, reply, attempt, old, in = std::move(in),
                cred = std::move(*cred)](http::ResponseWriter& w) mutable {
    const std::string& hash = cred.PasswordHash.empty() ? auth::DummyHash() : cred.PasswordHash;
    bool match = pool->hasher().check(hash, in.password);
    if (!cred.Enabled || !match) {
      attempt->refused();
      if (log) log->Warn("sign-in refused", {{"from", from}, {"name", in.name}});
      auditRefusedSignIn(t, from, in.name, "password refused");
      return reply.refuse(w, r, http::kStatusUnauthorized, "refused");
    }
    std::string name = in.name;
    if (!cred.TOTPSecret.empty()) {
      // Codes are counted per account too, so that whoever holds the
      // password cannot spread guesses over many addresses.
      std::string key = codeKey(name);
      if (codeFailures.throttled(key, t)) return fail(w, http::kStatusTooManyRequests, kCodeHeld);
      if (in.code.empty()) {
        return reply.refuse(w, r, http::kStatusUnauthorized, "one-time code required", "code");
      }
      auto m = auth::TOTPStep(cred.TOTPSecret, in.code, t);
      Result<bool> used = false;
      if (m.ok) used = store->UseTOTPStep(name, m.step);
      if (!m.ok || !used || !*used) {
        attempt->refused();
        codeFailures.refused(key, t);
        if (log) log->Warn("sign-in refused", {{"from", from}, {"name", name}, {"why", "code"}});
        auditRefusedSignIn(t, from, name, "one-time code refused");
        return reply.refuse(w, r, http::kStatusUnauthorized, "refused");
      }
    }
    if (auto a = store->Account(name); a && *a) name = (*a)->Name;
    auto id = store->OpenSession(name, from, t, t.Add(sessionTTL()));
    if (!id) return fail(w, http::kStatusInternalServerError, kFailed);
    if (!old.empty()) (void)store->CloseSession(old);
    (void)store->Audit(t, name, "sign-in", "", "from " + from);
    // A token cookie left behind would stay usable after sign-out of this
    // session, and a later token sign-in must not be outranked by it.
    ui::ClearCookie(w, "moat_token");
    (void)ui::SetCookie(w, r, "moat_session", *id, sessionTTL());
    reply.success(w, r);
  });
}

void Server::HandleLogout(http::ResponseWriter& w, http::Request& r) {
  // Any page may post here; only the console's own may end its session.
  if (!fromConsole(r)) return fail(w, http::kStatusForbidden, kOutside);
  if (std::string id = cookieValue(r, "moat_session"); !id.empty()) (void)store->CloseSession(id);
  ui::ClearCookie(w, "moat_session");
  ui::ClearCookie(w, "moat_token");
  w.WriteHeader(http::kStatusNoContent);
}

bool Server::Authed(const http::Request& r) {
  const timeutil::Time t = now();
  if (std::string id = cookieValue(r, "moat_session"); !id.empty()) {
    auto si = store->SessionExpiry(id, t);
    if (si && si->Valid) return true;
  }
  if (std::string token = cookieValue(r, "moat_token"); !token.empty()) {
    auto a = store->AuthenticateAPI(token, t);
    if (a && a->Accepted) return true;
  }
  return false;
}

std::vector<std::string> Server::DetectOrigins() {
  if (!fleet) return {};
  auto f = fleet();
  if (!f) return {};
  return detectOrigins(f->Controller.Public);
}

}  // namespace mw::api
