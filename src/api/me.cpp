// The caller's own routes. Preferences follow a person from browser to
// browser, so they are kept with the account; an API token has none.
#include "api/me.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "api/object_out.h"
#include "api/people.h"
#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "json/reader.h"
#include "http/forms.h"
#include "json/writer.h"
#include "net/addr.h"
#include "net/url.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// The cap applies to `display` and `views` separately and is measured on the marshalled text that
// goes to the store, not on the request body. Exactly 65536 bytes still fits.
constexpr size_t kPrefBytes = 65536;
// Counted in bytes, after line ends are folded and outer white space is trimmed.
constexpr size_t kSignatureBytes = 2000;

// ---- exemptions ----

std::optional<net::Addr> parseIP(std::string_view s) {
  auto a = net::ParseAddrNoZone(s);
  if (!a) return std::nullopt;
  return a->Unmap();
}

// ---- display settings ----

using DisplayCheck = std::function<bool(const json::Value&)>;

// Both bounds are inclusive: with 1 and 60, the value 1 passes and 0.5 does not.
bool numberIn(const json::Value& v, double lo, double hi) {
  if (!v.IsNumber()) return false;
  double d = 0;
  auto [ptr, ec] = std::from_chars(v.text().data(), v.text().data() + v.text().size(), d);
  // A literal too large for a double, such as 1e999, comes back from from_chars as a range error
  // and is refused here, before the bounds are looked at.
  if (ec != std::errc() || std::isnan(d)) return false;
  return d >= lo && d <= hi;
}

// Accepts the empty string, two fixed names, or a hash sign with six hex digits in either letter
// case. "#A0b1C2" has size 7 and passes; "#abc" has size 4 and fails.
bool accentOK(const json::Value& v) {
  if (!v.IsString()) return false;
  const std::string& s = v.text();
  if (s.empty() || s == "blue" || s == "red") return true;
  if (s.size() != 7 || s[0] != '#') return false;
  // The parameter is unsigned char because isxdigit is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  return std::all_of(s.begin() + 1, s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// This table is the list of settings handlePutMePrefs will store: a key without a row is refused,
// so a new setting needs a row here first. Null passes none of the checks, so a client drops a
// setting by leaving it out of the object, not by sending null.
const std::map<std::string, DisplayCheck, std::less<>>& displayChecks() {
  static const std::map<std::string, DisplayCheck, std::less<>> kChecks = {
      {"tz", [](const json::Value& v) { return v.IsString() && v.text().size() <= 64; }},
      {"banAccent", accentOK},
      {"feedEvery", [](const json::Value& v) { return numberIn(v, 1, 60); }},
      {"feedRows", [](const json::Value& v) { return numberIn(v, 10, 200); }},
      {"showRequests", [](const json::Value& v) { return v.IsBool(); }},
      {"rail", [](const json::Value& v) { return v.IsBool(); }},
  };
  return kChecks;
}

// ---- bodies and answers ----

struct prefsIn {
  static constexpr std::string_view kJSONName = "api.prefsIn";
  // Held as raw JSON so that the handler can test for array or object itself and word the refusal
  // through malformed(). Optional keeps "not sent", which leaves the stored value alone, apart
  // from "sent empty".
  json::Optional<json::Value> views, display;
  json::Optional<std::string> theme, signature;
  void DecodeJSON(json::Fields& f) {
    f.Field("views", views);
    f.Field("theme", theme);
    f.Field("display", display);
    f.Field("signature", signature);
  }
};

struct meIn {
  static constexpr std::string_view kJSONName = "api.meIn";
  // Optional because an empty address is a real change, it clears the stored one. For the plain
  // strings below, empty and absent mean the same.
  json::Optional<std::string> email;
  std::string password, current_password, username;
  void DecodeJSON(json::Fields& f) {
    f.Field("email", email);
    f.Field("password", password);
    f.Field("current_password", current_password);
    f.Field("username", username);
  }
};

json::Value str(std::string s) { return json::Value::String(std::move(s)); }

json::Value strings(const std::vector<std::string>& list) {
  json::Value::Array a;
  for (const auto& s : list) a.push_back(str(s));
  return json::Value::MakeArray(std::move(a));
}

std::string cookieValue(const Request& r, std::string_view name) {
  auto c = http::GetCookie(r, name);
  return c ? c->value : std::string();
}

// Follows the wording of Go's JSON decoder, down to the Go type names passed in `want`, so clients
// that match on that text find it here.
std::string malformed(const std::string& member, std::string_view want, const json::Value& got) {
  return "malformed request: json: cannot unmarshal " + std::string(got.KindName()) +
         " into Go struct field prefsIn." + member + " of type " + std::string(want);
}

}  // namespace

bool exemptEverywhere(const config::Fleet* fleet, const timeutil::Time& now, std::string_view address) {
  auto ip = parseIP(address);
  if (!ip || !fleet || !fleet->Defaults) return false;
  for (const auto& e : fleet->Defaults->Exemptions) {
    // An entry narrowed by network, country or path covers just part of the traffic, so it cannot
    // support a yes for the address as a whole.
    if (!e || !e->ASN.empty() || !e->Country.empty() || !e->OnlyPaths.empty()) continue;
    if (!e->Until.empty()) {
      auto until = timeutil::ParseRFC3339(e->Until);
      // The comparison is strict: an entry whose Until equals now still counts.
      if (until && *until < now) continue;
    }
    if (!e->IP.empty()) {
      if (auto other = parseIP(e->IP); other && *other == *ip) return true;
    }
    if (!e->Range.empty()) {
      auto p = net::ParsePrefix(e->Range);
      if (p && p->IsValid()) {
        net::Prefix unmapped(p->addr().Unmap(),
                             p->addr().Is4In6() ? std::max(0, p->Bits() - 96) : p->Bits());
        if (unmapped.Contains(*ip)) return true;
      }
    }
  }
  return false;
}

// A family with neither host nor URL gets no key at all, so callers test for presence and not for
// an empty string.
std::map<std::string, std::string> detectURLs(const config::Public& pub) {
  std::map<std::string, std::string> out;
  auto one = [&](const char* family, const std::string& host, const std::string& url) {
    if (!host.empty()) {
      out[family] = "https://" + host + "/public/me";
    } else if (!url.empty()) {
      out[family] = url;
    }
  };
  one("ipv4", pub.IPv4Host, pub.IPv4URL);
  one("ipv6", pub.IPv6Host, pub.IPv6URL);
  return out;
}

std::vector<std::string> detectOrigins(const config::Public& pub) {
  std::vector<std::string> out;
  // The map hands out ipv4 before ipv6, but the sort below orders by the origin's text, so a
  // position in the result says nothing about the family. Two families with the same origin give
  // two equal entries.
  for (const auto& [family, raw] : detectURLs(pub)) {
    if (std::string o = originOf(raw); !o.empty()) out.push_back(std::move(o));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string shownVersion(const version::Version& v) { return v.String(); }

// ---- the Server's side ----

bool Server::exemptEverywhere(std::string_view address) {
  if (!fleet) return false;
  // The local `f` holds on to the fleet during the call, because the free function receives a bare
  // pointer. The api:: prefix is needed too: inside the class the plain name finds this member
  // instead.
  auto f = fleet();
  return api::exemptEverywhere(f.get(), now(), address);
}

std::map<std::string, std::string> Server::detectURLs() {
  if (!fleet) return {};
  auto f = fleet();
  // Unlike exemptEverywhere, the free detectURLs takes a reference, so a missing fleet has to be
  // caught here.
  if (!f) return {};
  return api::detectURLs(f->Controller.Public);
}

void Server::handleVersion(ResponseWriter& w, Request&, const principal&) {
  ok(w, objectOut{{{"controller", str(shownVersion(version))}, {"min_agent", str(shownVersion(minAgent))}}});
}

void Server::handleMe(ResponseWriter& w, Request& r, const principal& p) {
  objectOut out;
  out.members["name"] = str(p.Name);
  out.members["role"] = str(p.Role);
  out.members["kind"] = str(p.Account ? "account" : "token");
  std::string addr = remoteAddr(r);
  out.members["address"] = str(addr);
  out.members["address_exempt"] = json::Value::Bool(exemptEverywhere(addr));
  // `detect` is left out when no family has a URL, so clients must treat it as optional.
  if (auto urls = detectURLs(); !urls.empty()) {
    json::Value::Object d;
    for (auto& [k, v] : urls) d.emplace_back(k, str(v));
    out.members["detect"] = json::Value::MakeObject(std::move(d));
  }
  if (p.Owner) {
    out.members["owner"] = str(p.Owner->Name);
    json::Value::Object perms;
    for (const auto& [k, v] : p.Owner->Permissions) perms.emplace_back(k, str(v));
    out.members["permissions"] = json::Value::MakeObject(std::move(perms));
    std::vector<std::string> servers;
    for (const auto& res : p.Owner->Resources) {
      if (res.Kind == "machine") servers.push_back(res.Value);
    }
    // With no resource of kind "machine" the answer carries a default json::Value instead of an
    // empty array, so a client must not count on a list here.
    out.members["servers"] = servers.empty() ? json::Value() : strings(servers);
  }
  if (p.Account) {
    // Two things are tested: that the read worked and that the account was found. If either fails,
    // `email` and `totp` are missing and the rest of the answer still goes out.
    if (auto a = store->Account(p.Name); a && *a) {
      out.members["email"] = str((*a)->Email);
      out.members["totp"] = json::Value::Bool((*a)->TOTP);
    }
  }
  ok(w, out);
}

void Server::handleMeExempt(ResponseWriter& w, Request& r, const principal&) {
  std::string value(text::TrimSpace(http::Query(r).Get("value")));
  if (!parseIP(value)) return fail(w, http::kStatusBadRequest, "value must be an address");
  ok(w, objectOut{{{"value", str(value)}, {"exempt", json::Value::Bool(exemptEverywhere(value))}}});
}

// `views` is in each successful answer, if need be as an empty list; `theme`, `signature` and
// `display` appear just when something is stored.
void Server::handleMePrefs(ResponseWriter& w, Request&, const principal& p) {
  objectOut out;
  if (!p.Account) {
    out.members["views"] = json::Value::MakeArray();
    return ok(w, out);
  }
  auto views = store->AccountPref(p.Name, "views");
  // A failed read of `views` fails the request, while a failed read of the other keys below merely
  // leaves them out.
  if (!views) return fail(w, http::kStatusInternalServerError, views.error().message());
  json::Value list = json::Value::MakeArray();
  if (!views->empty()) {
    // Stored text that does not parse, or is not an array, falls back to the empty list set above.
    if (auto v = json::Parse(*views); v && v->IsArray()) list = std::move(*v);
  }
  out.members["views"] = std::move(list);
  for (const char* key : {"theme", "signature"}) {
    if (auto v = store->AccountPref(p.Name, key); v && !v->empty()) out.members[key] = str(*v);
  }
  if (auto d = store->AccountPref(p.Name, "display"); d && !d->empty()) {
    if (auto v = json::Parse(*d); v && v->IsObject()) out.members["display"] = std::move(*v);
  }
  ok(w, out);
}

// Fields are handled in the order signature, display, views, theme, and each is stored by its own
// call before the next is checked. A field not sent keeps what was stored.
void Server::handlePutMePrefs(ResponseWriter& w, Request& r, const principal& p) {
  if (!p.Account) {
    return fail(w, http::kStatusForbidden,
                "an API token has no account to keep settings for — sign in as a person");
  }
  prefsIn in;
  if (!readJSON(w, r, in)) return;
  // The shapes of `views` and `display` are settled before the first put, so a body of the wrong
  // shape stores nothing.
  if (in.views.present() && !in.views.value().IsArray()) {
    return fail(w, http::kStatusBadRequest, malformed("views", "[]json.RawMessage", in.views.value()));
  }
  if (in.display.present() && !in.display.value().IsObject()) {
    return fail(w, http::kStatusBadRequest,
                malformed("display", "map[string]json.RawMessage", in.display.value()));
  }
  // Taken once, so that all keys saved by one request carry the same time.
  auto t = now();
  // On failure this has already written the 500 answer, so callers return at once and must not
  // answer again.
  auto put = [&](std::string_view key, std::string_view value) {
    if (auto st = store->SetAccountPref(p.Name, key, value, t); !st) {
      fail(w, http::kStatusInternalServerError, st.error().message());
      return false;
    }
    return true;
  };
  if (in.signature.present()) {
    // Folding and trimming come before the count: 1999 letters followed by three newlines are 2002
    // bytes as sent, 1999 as measured, and accepted.
    std::string sig = text::ReplaceAll(in.signature.value(), "\r\n", "\n");
    sig = std::string(text::TrimSpace(sig));
    if (sig.size() > kSignatureBytes) {
      return fail(w, http::kStatusBadRequest, "signature: 2000 characters at most");
    }
    if (!put("signature", sig)) return;
  }
  if (in.display.present()) {
    const auto& checks = displayChecks();
    // One unknown key or unfit value refuses the whole object, since the put comes after the loop.
    for (const auto& [key, value] : in.display.value().object()) {
      auto c = checks.find(key);
      if (c == checks.end() || !c->second(value)) {
        return fail(w, http::kStatusBadRequest,
                    "display: " + key + " is not a preference this console keeps, or not a value it accepts");
      }
    }
    // The object is stored whole under one key and is not merged with the earlier one, so a client
    // has to send all the settings it wants kept.
    auto text = json::Marshal(in.display.value());
    if (!text) return fail(w, http::kStatusInternalServerError, text.error().message());
    if (text->size() > kPrefBytes) return fail(w, http::kStatusBadRequest, "display: too much to keep");
    if (!put("display", *text)) return;
  }
  if (in.views.present()) {
    auto text = json::Marshal(in.views.value());
    if (!text) return fail(w, http::kStatusInternalServerError, text.error().message());
    if (text->size() > kPrefBytes) return fail(w, http::kStatusBadRequest, "views: too much to keep");
    if (!put("views", *text)) return;
  }
  if (in.theme.present()) {
    const std::string& theme = in.theme.value();
    if (theme != "system" && theme != "dark" && theme != "light") {
      return fail(w, http::kStatusBadRequest, "theme: system, dark or light");
    }
    if (!put("theme", theme)) return;
  }
  ok(w, objectOut{{{"saved", json::Value::Bool(true)}}});
}

// Works in two parts. The rename happens right here; password and e-mail are left to `rest`, which
// runs at once when there is no password to hash and otherwise as a job of the hash pool. `rest`
// writes the final answer in both cases.
void Server::handlePatchMe(ResponseWriter& w, Request& r, const principal& p) {
  if (!p.Account) {
    return fail(w, http::kStatusForbidden, "an API token has no account to change — sign in as a person");
  }
  meIn in;
  if (!readJSON(w, r, in)) return;
  // The checks that need no hashing come first, so a refusal there costs no
  // slot of the pool.
  std::string name = p.Name;
  std::vector<std::string> changed;
  std::string username(text::TrimSpace(in.username));
  // Compared letter for letter, so "Root" for "root" counts as a rename, while sending the present
  // name changes nothing.
  if (!username.empty() && username != name) {
    if (auto f = nameFault(username); f != NameFault::kNone) {
      return fail(w, http::kStatusBadRequest, nameMessage(f, "username", "it is what you sign in with"));
    }
    if (auto st = store->RenameAccount(name, username, p.Name, now()); !st) {
      return fail(w, http::kStatusConflict, st.error().message());
    }
    changed.push_back("username");
    // From here on the account is known to the store by its new name; the credentials, the
    // updates, the session closing and the audit entry in `rest` all look it up by this variable.
    name = username;
  }
  // Has to be read before `in` is moved into the lambda below.
  bool hashes = !in.password.empty();
  // All it needs from the request is copied or moved in, because the pool may run it after this
  // handler has returned. The cookie and the address are therefore read now and `r` is not
  // captured.
  auto rest = [this, name, changed, in = std::move(in), session = cookieValue(r, "moat_session"),
               addr = remoteAddr(r)](ResponseWriter& w, const Hasher* hasher) mutable {
    if (!in.password.empty()) {
      // A stolen session must not be enough to take the account over: the
      // current password is always asked.
      if (in.current_password.empty()) {
        return fail(w, http::kStatusForbidden, "the current password is not right");
      }
      auto cred = store->Credentials(name);
      // A failed lookup, an account without a password hash and a wrong password all give the same
      // answer. `hasher` is null just when no new password was sent, so it can be used inside this
      // branch.
      if (!cred || cred->PasswordHash.empty() || !hasher->check(cred->PasswordHash, in.current_password)) {
        refused(addr);
        return fail(w, http::kStatusForbidden, "the current password is not right");
      }
      auto hash = hasher->hash(in.password);
      // A new password the hasher turns down, for instance one that is too short, is the caller's
      // mistake and gets 400, unlike a failed store update.
      if (!hash) return fail(w, http::kStatusBadRequest, hash.error().message());
      if (auto st = store->updateAccount(name, "password_hash = ?", {sql::Arg(*hash)}); !st) {
        return fail(w, http::kStatusInternalServerError, st.error().message());
      }
      (void)store->CloseOtherSessions(name, session);
      changed.push_back("password");
    }
    if (in.email.present()) {
      std::string email(text::TrimSpace(in.email.value()));
      if (!email.empty() && !plainEmail(email)) {
        return fail(w, http::kStatusBadRequest, "that is not an email address");
      }
      if (auto st = store->updateAccount(name, "email = ?", {sql::Arg(email)}); !st) {
        return fail(w, http::kStatusInternalServerError, st.error().message());
      }
      changed.push_back("email");
    }
    // A body of {} changes nothing, leaves no audit entry and still answers 200 with an empty
    // list.
    if (!changed.empty()) {
      (void)store->Audit(now(), name, "account", name, text::Join(changed, ", ") + " changed by the person");
    }
    objectOut out;
    out.members["name"] = str(name);
    out.members["changed"] = strings(changed);
    ok(w, out);
  };
  if (!hashes) return rest(w, nullptr);
  // The job keeps its own shared pointer to the pool, because it uses the pool's hasher when it
  // runs.
  auto pool = hashing;
  pool->Run(w, [pool, rest = std::move(rest)](ResponseWriter& w) mutable { rest(w, &pool->hasher()); });
}

// Turns a handler's name into a callable bound to this server, which must outlive it. An unknown
// name yields an empty Guarded, so the caller has to test the result before calling.
Guarded Server::meHandler(std::string_view name) {
  using Method = void (Server::*)(ResponseWriter&, Request&, const principal&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleVersion", &Server::handleVersion},   {"handleMe", &Server::handleMe},
      {"handleMeExempt", &Server::handleMeExempt}, {"handleMePrefs", &Server::handleMePrefs},
      {"handlePutMePrefs", &Server::handlePutMePrefs}, {"handlePatchMe", &Server::handlePatchMe},
  };
  for (const auto& [n, m] : kHandlers) {
    if (n == name) {
      return [this, m](ResponseWriter& w, Request& r, const principal& p) { (this->*m)(w, r, p); };
    }
  }
  return nullptr;
}

}  // namespace mw::api
