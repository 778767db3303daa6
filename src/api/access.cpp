/*
 * Finds out who sent a request and decides whether its route may run. resolve is the base: it
 * takes a bearer token, else a session cookie, else a token cookie, asks the store about it and
 * hands the handler a principal. auth, owned, scoped and anyRole wrap it with role checks; owned
 * and anyRole also load the tenant through loadOwner, and scoped builds on owned because
 * permissions live in the tenant. A refusal is answered in the wrapper and the route's handler
 * does not run. Handlers then narrow their queries with the principal's own methods.
 */
#include "api/access.h"

#include <algorithm>
#include <chrono>

#include "api/reply.h"
#include "api/server.h"
#include "base/format.h"
#include "config/fleet.h"
#include "http/forms.h"
#include "log/log.h"
#include "store/list_filter.h"
#include "store/store.h"
#include "timeutil/duration.h"
#include "ui/cookie.h"
#include "vitals/vitals.h"

namespace mw::api {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::string_view kRoleRefused = "this credential's role cannot do that";
}  // namespace

bool principal::admin() const { return store::IsAdmin(Role); }

bool principal::can(std::string_view area, std::string_view level) const {
  if (admin()) return true;
  return store::Can(Owner ? &*Owner : nullptr, area, level);
}

// For an admin, or when the answer is false, f is left as it was. With machines web1 and web2, a
// filter on "other" is refused, while "web2" passes and Agents becomes both names.
bool principal::scopeList(store::ListFilter& f) const {
  if (admin()) return true;
  if (!Owner) return false;
  auto machines = Owner->Machines();
  if (!f.Agent.empty() && std::find(machines.begin(), machines.end(), f.Agent) == machines.end()) {
    return false;
  }
  // An empty Agents is also what an admin's filter has, so leaving it empty would lift the limit
  // instead of matching nothing.
  if (machines.empty()) machines.push_back("");
  f.Agents = std::move(machines);
  return true;
}

// An empty set and no set are opposites here: the first lets the caller see nothing, the second
// everything. A caller without a loaded tenant gets the empty set.
std::optional<std::set<std::string>> principal::allowSet() const {
  if (admin()) return std::nullopt;
  std::set<std::string> out;
  if (Owner) {
    for (auto& m : Owner->Machines()) out.insert(std::move(m));
  }
  return out;
}

std::optional<std::vector<std::string>> principal::scopeAgents() const {
  if (admin()) return std::nullopt;
  std::vector<std::string> out;
  if (Owner) out = Owner->Machines();
  if (out.empty()) out.push_back("");
  return out;
}

bool principal::allowedAgent(std::string_view host) const {
  if (admin()) return true;
  if (!Owner || host.empty()) return false;
  auto machines = Owner->Machines();
  return std::find(machines.begin(), machines.end(), host) != machines.end();
}

http::Handler cors(http::Handler h) {
  return [h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("Access-Control-Allow-Origin", "*");
    w.header().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.header().Set("Access-Control-Allow-Headers", "Content-Type");
    if (r.method == "OPTIONS") {
      w.WriteHeader(http::kStatusNoContent);
      return;
    }
    h(w, r);
  };
}

timeutil::Duration Server::sessionTTL() const {
  // Falls back to 12 hours when there is no fleet source, when it yields nothing or when the
  // setting is not positive.
  if (fleet) {
    if (auto f = fleet(); f && f->Controller.ConsoleSession > timeutil::Duration::zero()) {
      return f->Controller.ConsoleSession;
    }
  }
  return 12h;
}

Status Server::loadOwner(principal& p) {
  auto name = p.Account ? store->OwnerOfAccount(p.Name) : store->OwnerOfToken(p.Name);
  if (!name) return Fail(name.error());
  if (name->empty()) return Fail("this credential is bound to no owner");
  auto o = store->Owner(*name);
  if (!o) return Fail(o.error());
  // The read worked, but the tenant is gone while the credential still names it.
  if (!*o) return Fail(Errorf("owner %q no longer exists", *name));
  p.Owner = std::move(**o);
  return {};
}

namespace {

// A duration rounded to the millisecond, as the slow-request warning writes it.
std::string ms(Clock::duration d) {
  return timeutil::DurationString(std::chrono::round<std::chrono::milliseconds>(d));
}

// Runs when resolve's request is done, however it ended.
struct SlowReport {
  const log::Logger* log;
  const http::Request& r;
  Clock::time_point start = Clock::now();
  // These stay empty when the request ends before that point, and the warning then writes ? for
  // the part it cannot time.
  std::optional<Clock::time_point> reached{}, returned{};
  ~SlowReport() {
    auto took = Clock::now() - start;
    if (took <= 1s || log == nullptr) return;
    log->Warn("api: slow request",
              {{"method", r.method},
               {"path", r.target},
               {"took", ms(took)},
               {"resolve", reached ? ms(*reached - start) : std::string("?")},
               {"handler", reached && returned ? ms(*returned - *reached) : std::string("?")}});
  }
};

// The first cookie of name, "" when absent.
std::string cookie(const http::Request& r, std::string_view name) {
  auto c = http::GetCookie(r, name);
  return c ? c->value : std::string();
}

}  // namespace

http::Handler Server::resolve(Guarded h) {
  return [this, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
    // Declared first so that it is destroyed last and times the whole request, early returns
    // included.
    SlowReport slow{log, r};
    if (!build.empty()) w.header().Set("X-Moat-Build", build);
    std::string from = remoteAddr(r);
    principal p;
    bool found = false;
    // checked holds a store failure and found holds the verdict: the first ends in a 500, while a
    // credential not found ends in a 401 that counts as a refusal.
    Status checked;
    std::string authz = r.header.Get("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    auto fromToken = [&](std::string_view token) {
      auto a = store->AuthenticateAPI(token, now());
      if (!a) {
        checked = Fail(a.error());
        return;
      }
      found = a->Accepted;
      p.Name = a->Name;
      p.Role = a->Role;
    };
    // The scheme is matched with its capital B and needs something after it; otherwise the header
    // is ignored and the cookies are tried.
    if (authz.size() > kBearer.size() && authz.starts_with(kBearer)) {
      fromToken(std::string_view(authz).substr(kBearer.size()));
      // Checked first: behind a proxy or NAT that hides its clients, other
      // callers' refusals must not lock out a valid token. A token is too
      // long to guess, so the check itself gives a guesser nothing.
      if (checked && !found && throttled(from)) {
        // Returns before refused() below, so a 429 adds nothing to the address's count.
        return fail(w, http::kStatusTooManyRequests,
                    "too many refused tokens from this address — wait a minute");
      }
    } else {
      std::string session = cookie(r, "moat_session");
      // A session cookie, even an expired one, rules out the token cookie; an empty one counts as
      // absent.
      std::string token = session.empty() ? cookie(r, "moat_token") : "";
      if (!session.empty()) {
        auto t = now();
        auto si = store->SessionExpiry(session, t);
        if (!si) {
          checked = Fail(si.error());
        } else if (si->Valid) {
          found = true;
          p.Name = si->Account;
          p.Role = si->Role;
          p.Account = true;
          auto ttl = sessionTTL();
          // Renews once over a tenth of the lifetime is used, which spares a store write per
          // request. With 12 h the line is at 10 h 48 min: 11 h left stays as it is, 10 h left is
          // extended to 12.
          if (si->Expires.Sub(t) < ttl - ttl / 10) {
            if (store->TouchSession(session, t.Add(ttl))) {
              (void)ui::SetCookie(w, r, "moat_session", session, ttl);
            }
          }
        }
      } else if (!token.empty()) {
        fromToken(token);
      } else {
        w.header().Set("WWW-Authenticate", "Bearer");
        return fail(w, http::kStatusUnauthorized,
                    "an API token is required (Authorization: Bearer …)");
      }
      // A browser attaches cookies by itself, even to a form sent from another site, but such a
      // form cannot add this header. Bearer tokens are not sent that way and skip the check. HEAD
      // and OPTIONS need the header too.
      if (checked && found && r.method != "GET" && r.header.Get("X-Moat-UI").empty()) {
        return fail(w, http::kStatusForbidden,
                    "console requests that change state carry X-Moat-UI");
      }
    }
    // Comes before the test of found, so a store failure is not counted against the address.
    if (!checked) return fail(w, http::kStatusInternalServerError, "authentication failed");
    if (!found) {
      refused(from);
      noteCaller(from);
      if (log) log->Warn("credential refused", {{"from", from}});
      return fail(w, http::kStatusUnauthorized, "token or session unknown, expired or revoked");
    }
    // Only the handler's time goes into the vitals. A refusal by a role wrapper happens inside h
    // and is counted; one made above is not.
    auto counted = Clock::now();
    slow.reached = counted;
    h(w, r, p);
    slow.returned = Clock::now();
    if (vitals != nullptr) {
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*slow.returned - counted)
                       .count();
      vitals->APIRequests.fetch_add(1, std::memory_order_relaxed);
      vitals->APINS.fetch_add(ns, std::memory_order_relaxed);
      vitals::Max(vitals->APISlowest, ns);
    }
  };
}

http::Handler Server::auth(Guarded h) {
  return resolve([h = std::move(h)](http::ResponseWriter& w, http::Request& r, const principal& p) {
    if (!p.admin()) return fail(w, http::kStatusForbidden, kRoleRefused);
    h(w, r, p);
  });
}

namespace {
// The owned check without resolve, so scoped can run after it.
Guarded ownedInner(Server* s, Guarded h) {
  return [s, h = std::move(h)](http::ResponseWriter& w, http::Request& r, const principal& p) {
    if (p.admin()) return h(w, r, p);
    if (p.Role != "owner") return fail(w, http::kStatusForbidden, kRoleRefused);
    principal with = p;
    if (auto st = s->loadOwner(with); !st) {
      return fail(w, http::kStatusForbidden, st.error().message());
    }
    h(w, r, with);
  };
}
}  // namespace

http::Handler Server::owned(Guarded h) { return resolve(ownedInner(this, std::move(h))); }

http::Handler Server::scoped(std::string area, std::string level, Guarded h) {
  // Goes through owned because can reads the tenant's permissions; with resolve alone a tenant
  // would be refused every area.
  return owned([area = std::move(area), level = std::move(level), h = std::move(h)](
                   http::ResponseWriter& w, http::Request& r, const principal& p) {
    if (!p.can(area, level)) {
      return fail(w, http::kStatusForbidden,
                  "your permissions do not cover that (" + area + ": " + level + " needed)");
    }
    h(w, r, p);
  });
}

http::Handler Server::anyRole(Guarded h) {
  return resolve([this, h = std::move(h)](http::ResponseWriter& w, http::Request& r,
                                          const principal& p) {
    // A role that is neither admin nor owner passes with no tenant, so the principal's methods
    // give it no machines and the handler has to narrow by them.
    if (p.admin() || p.Role != "owner") return h(w, r, p);
    principal with = p;
    if (auto st = loadOwner(with); !st) {
      return fail(w, http::kStatusForbidden, st.error().message());
    }
    h(w, r, with);
  });
}

}  // namespace mw::api
