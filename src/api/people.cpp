// The admin's routes over console people: accounts, API tokens, the audit
// trail and tenants. Each handler decodes, calls one or two store
// operations and answers; the store writes most audit entries itself.
#include <charconv>

#include "agent/config/scalars.h"
#include "api/people.h"
#include "api/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/utf8.h"
#include "http/forms.h"
#include "store/people.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::ResponseWriter;
using http::Request;

// An answer object of text members, in the order given.
struct textObject {
  // The keys are views, not copies, so they must outlive the object; the handlers pass literals.
  // The values are owned.
  std::vector<std::pair<std::string_view, std::string>> members;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    for (const auto& [k, v] : members) w.Field(k, v);
    w.EndObject();
  }
};

// Records without JSON names are written with their field names as keys.
struct accountOut {
  // Only borrowed: the record must live until WriteJSON has run. The keys are picked by hand, so a
  // new field of the record stays out of the answer until it is added here.
  const store::Account* a;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("Name", a->Name)
        .Field("Role", a->Role)
        .Field("Owner", a->Owner)
        .Field("Email", a->Email)
        .Field("TOTP", a->TOTP)
        .Field("CreatedAt", a->CreatedAt)
        .Field("CreatedBy", a->CreatedBy)
        .Field("Disabled", a->Disabled)
        .Field("LastLogin", a->LastLogin)
        .EndObject();
  }
};

// Borrows its record as accountOut does. The secret has no key here; handleCreateToken is the one
// handler that answers it.
struct tokenOut {
  const store::APIToken* t;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("Name", t->Name)
        .Field("Role", t->Role)
        .Field("Owner", t->Owner)
        .Field("CreatedAt", t->CreatedAt)
        .Field("CreatedBy", t->CreatedBy)
        .Field("ExpiresAt", t->ExpiresAt)
        .Field("LastUsed", t->LastUsed)
        .Field("Revoked", t->Revoked)
        .EndObject();
  }
};

struct auditOut {
  const store::AuditEntry* e;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("ID", e->ID)
        .Field("At", e->At)
        .Field("Who", e->Who)
        .Field("Action", e->Action)
        .Field("Target", e->Target)
        .Field("Detail", e->Detail)
        .EndObject();
  }
};

struct countOut {
  const store::AuditCount* c;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("value", c->Value).Field("n", c->N).EndObject();
  }
};

// The counts in both lists point into the result of AuditFacets, which handleAuditFacets keeps
// alive while it answers.
struct facetsOut {
  std::vector<countOut> actions, who;
  int64_t total = 0;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("actions", actions).Field("who", who).Field("total", total).EndObject();
  }
};

struct areaOut {
  std::string area;
  std::vector<std::string> levels;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("area", area).Field("levels", levels).EndObject();
  }
};

// Wraps each record in an Out that holds a pointer to it, without copying the record. The input
// must therefore outlive the result and must not grow meanwhile. The handlers satisfy this by
// keeping the store's result in a local while ok writes the answer.
template <class Out, class In>
std::vector<Out> view(const std::vector<In>& in) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const auto& x : in) out.push_back(Out{&x});
  return out;
}

// There is no role member: the handler derives the role from owner, and a request that sends
// "role" is refused as having an unknown field.
struct accountIn {
  static constexpr std::string_view kJSONName = "api.accountIn";
  std::string name, password, email, owner;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("password", password);
    f.Field("email", email);
    f.Field("owner", owner);
  }
};

// Optional keeps an absent email, which changes nothing, apart from an empty one, which is handed
// to the store as the new value.
struct emailIn {
  static constexpr std::string_view kJSONName = "api.emailIn";
  json::Optional<std::string> email;
  void DecodeJSON(json::Fields& f) { f.Field("email", email); }
};

struct passwordIn {
  static constexpr std::string_view kJSONName = "api.passwordIn";
  std::string password;
  void DecodeJSON(json::Fields& f) { f.Field("password", password); }
};

struct tokenIn {
  static constexpr std::string_view kJSONName = "api.tokenIn";
  std::string name, expires, owner;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("expires", expires);
    f.Field("owner", owner);
  }
};

// Serves both creating and patching a tenant. When patching, the tenant is the one in the path and
// name is not used. The Optional members let a patch that names only the note leave the
// permissions unmentioned.
struct ownerIn {
  static constexpr std::string_view kJSONName = "api.ownerIn";
  std::string name;
  json::Optional<std::string> note;
  json::Optional<std::map<std::string, std::string>> permissions;
  void DecodeJSON(json::Fields& f) {
    f.Field("name", name);
    f.Field("note", note);
    f.Field("permissions", permissions);
  }
};

struct ownerResourceIn {
  static constexpr std::string_view kJSONName = "api.ownerResourceIn";
  std::string kind, value;
  void DecodeJSON(json::Fields& f) {
    f.Field("kind", kind);
    f.Field("value", value);
  }
};

// Carries the difference between absent and empty over to the store: an absent member becomes
// nullopt, while {"permissions":{}} becomes an empty map.
template <class T>
std::optional<T> given(const json::Optional<T>& o) {
  if (!o.present()) return std::nullopt;
  return o.value();
}

// Folds only A to Z, so "ROOT" equals "root", while bytes beyond ASCII must match exactly. The
// early size check also keeps the index within b.
bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// A decimal number as strconv reads it; 0 when it does not read.
template <class T>
T number(std::string_view s) {
  // from_chars takes no plus sign, so one is removed first: "+5" reads as 5, while "++5" still
  // fails and gives 0.
  if (s.starts_with('+')) s.remove_prefix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Leftover text and overflow count as unreadable too, so "12x" gives 0 and not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return T{};
  return v;
}

}  // namespace

bool hasControl(std::string_view s) {
  // The bytes are read as unsigned char because char may be signed: the bytes of "ë" would then be
  // negative, fall below 0x20 and be taken for control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool plainEmail(std::string_view email) {
  // The space needs its own test because AllPrint lets it pass; tabs and line breaks already fail
  // AllPrint.
  return email.find('@') != std::string_view::npos && email.find(' ') == std::string_view::npos &&
         AllPrint(email);
}

NameFault nameFault(std::string_view name) {
  // The first fault found wins, and the order decides the message. "a b:c" is kBlank and not
  // kColon, and an escape character is kBlank because hasControl runs before AllPrint. An empty
  // name passes every check and gives kNone, so callers must test for emptiness themselves.
  if (name.find_first_of(" \t\n/@") != std::string_view::npos) return NameFault::kBlank;
  if (hasControl(name)) return NameFault::kBlank;
  if (name.find(':') != std::string_view::npos) return NameFault::kColon;
  if (!AllPrint(name)) return NameFault::kHidden;
  return NameFault::kNone;
}

namespace {
constexpr std::string_view kOnlyVisible =
    ": only visible characters — no control, direction or zero-width characters";
}  // namespace

// Only kBlank uses why, so callers with another fault may pass "". The return after the switch is
// reached only by a value outside the enum and gives the bare label.
std::string nameMessage(NameFault f, std::string_view label, std::string_view why) {
  std::string out(label);
  switch (f) {
    case NameFault::kNone:
      return "";
    case NameFault::kBlank:
      return out + ": no spaces — " + std::string(why);
    case NameFault::kColon:
      return out + ": no \":\" — in the audit trail that form stands for agents and commands";
    case NameFault::kHidden:
      return out + std::string(kOnlyVisible);
  }
  return out;
}

std::string labelProblem(std::string_view text, std::string_view label) {
  if (AllPrint(text)) return "";
  return std::string(label) + std::string(kOnlyVisible);
}

std::string tokenNameProblem(std::string_view name, std::string_view label) {
  // nameFault cannot be used here, because it would refuse the blanks a token's name may hold. The
  // colon is looked for first, so a name with both a colon and a hidden character gets the colon
  // message.
  if (name.find(':') != std::string_view::npos) return nameMessage(NameFault::kColon, label, "");
  return labelProblem(name, label);
}

bool accountNameOK(std::string_view name) { return nameFault(name) == NameFault::kNone; }

bool ownerNameOK(std::string_view name) {
  // The trim test is what refuses "", which nameFault lets pass.
  return !text::TrimSpace(name).empty() && nameFault(name) == NameFault::kNone;
}

// ---- accounts ----

void Server::handleAccounts(ResponseWriter& w, Request&, const principal&) {
  auto all = store->Accounts();
  if (!all) return fail(w, http::kStatusInternalServerError, all.error().message());
  ok(w, view<accountOut>(*all));
}

void Server::handleCreateAccount(ResponseWriter& w, Request& r, const principal& p) {
  accountIn in;
  if (!readJSON(w, r, in)) return;
  if (in.name.empty()) return fail(w, http::kStatusBadRequest, "an account has a name");
  // The name is checked before the password is hashed, so a refused name costs no hashing.
  if (auto f = nameFault(in.name); f != NameFault::kNone) {
    return fail(w, http::kStatusBadRequest, nameMessage(f, "name", "it is what the person signs in with"));
  }
  std::string email(text::TrimSpace(in.email));
  // The address goes into mail headers later: a line break would add headers.
  if (!email.empty() && !plainEmail(email)) {
    return fail(w, http::kStatusBadRequest, "that is not an email address");
  }
  // The job holds its own reference to the pool, so the pool stays alive until the job has run,
  // even if the server's member is replaced.
  auto pool = hashing;
  // The job may run after this handler has returned, when the request and the principal may be
  // gone. It therefore captures copies of what it needs and answers through the writer it is
  // given. Only this must stay valid for that long.
  pool->Run(w, [this, pool, by = p.Name, in = std::move(in), email](ResponseWriter& w) {
    // hash also judges the password: one of eleven characters fails here with 400, before anything
    // is stored.
    auto hash = pool->hasher().hash(in.password);
    if (!hash) return fail(w, http::kStatusBadRequest, hash.error().message());
    // The role follows from owner alone: without a tenant the account is an admin, with one it is
    // an owner bound to that tenant. handleCreateToken uses the same rule.
    std::string role = in.owner.empty() ? "admin" : "owner";
    // A name already taken and an unknown tenant both come back as store errors and are answered
    // with 409.
    if (auto st = store->CreateAccount(in.name, *hash, role, in.owner, by, now()); !st) {
      return fail(w, http::kStatusConflict, st.error().message());
    }
    // The address is set in a second step because CreateAccount takes none and SetEmail needs the
    // account to exist.
    if (!email.empty()) (void)store->SetEmail(in.name, email);
    ok(w, textObject{{{"name", in.name}, {"role", role}, {"owner", in.owner}}});
  });
}

void Server::handlePatchAccount(ResponseWriter& w, Request& r, const principal& p) {
  emailIn in;
  if (!readJSON(w, r, in)) return;
  std::string name = r.PathValue("name");
  // Without an email the store is not touched and the name is echoed, so an empty patch of an
  // unknown account answers 200. With one, SetEmail finds out whether the account exists, and an
  // audit entry is written only after it succeeds.
  if (in.email.present()) {
    std::string email(text::TrimSpace(in.email.value()));
    if (!email.empty() && !plainEmail(email)) {
      return fail(w, http::kStatusBadRequest, "that is not an email address");
    }
    if (auto st = store->SetEmail(name, email); !st) {
      return fail(w, http::kStatusNotFound, st.error().message());
    }
    (void)store->Audit(now(), p.Name, "account", name, "email set");
  }
  ok(w, textObject{{{"name", name}}});
}

void Server::handleSetPassword(ResponseWriter& w, Request& r, const principal& p) {
  passwordIn in;
  if (!readJSON(w, r, in)) return;
  auto pool = hashing;
  pool->Run(w, [this, pool, by = p.Name, name = r.PathValue("name"),
                in = std::move(in)](ResponseWriter& w) {
    // Hashing comes before the account is looked for, so a password that is too short gives 400
    // even for an unknown name.
    auto hash = pool->hasher().hash(in.password);
    if (!hash) return fail(w, http::kStatusBadRequest, hash.error().message());
    if (auto st = store->SetPassword(name, *hash); !st) {
      return fail(w, http::kStatusNotFound, st.error().message());
    }
    // Sessions are kept under the stored name, which may differ in case.
    std::string stored = name;
    // Changing "ops3" may concern an account stored as "Ops3", and closing the sessions of "ops3"
    // would miss those of "Ops3". If the lookup fails, the typed name is used.
    if (auto a = store->Account(name); a && *a) stored = (*a)->Name;
    (void)store->CloseOtherSessions(stored, "");
    (void)store->Audit(now(), by, "password", name, "changed");
    ok(w, textObject{{{"status", "password changed"}, {"name", name}}});
  });
}

void Server::handleEnrolTOTP(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  // Each call makes a new secret and stores it over the last one, so enrolling again makes codes
  // from the earlier secret useless.
  auto secret = auth::NewTOTPSecret();
  if (!secret) return fail(w, http::kStatusInternalServerError, secret.error().message());
  // SetTOTP seals the secret: it is never stored in the clear.
  if (auto st = store->SetTOTP(name, *secret); !st) {
    return fail(w, http::kStatusNotFound, st.error().message());
  }
  (void)store->Audit(now(), p.Name, "totp", name, "enrolled");
  // The secret goes out through okSecret, which marks the answer no-store, and both as text and
  // inside the URI for an authenticator app. The account list shows only whether TOTP is set, so
  // this answer is where the person gets it.
  okSecret(w, textObject{{{"name", name},
                          {"secret", *secret},
                          {"uri", auth::TOTPURI(*secret, name, "Moatwarden")}}});
}

void Server::handleDropTOTP(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  if (auto st = store->SetTOTP(name, ""); !st) {
    return fail(w, http::kStatusNotFound, st.error().message());
  }
  (void)store->Audit(now(), p.Name, "totp", name, "removed");
  ok(w, textObject{{{"status", "one-time codes no longer required"}, {"name", name}}});
}

void Server::handleDisableAccount(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  // Stands before the purge branch so that it covers both disabling and removing. It applies only
  // to callers signed in with an account: a token may disable the account whose name it happens to
  // share. Case is folded because the store's names are not case-sensitive.
  if (p.Account && sameNoCase(name, p.Name)) {
    return fail(w, http::kStatusForbidden,
                "you cannot disable your own account — another administrator can");
  }
  // Only the exact value "1" purges; anything else falls through to disabling. An account must be
  // disabled first, so purging an active one is refused by the store with 409.
  if (http::Query(r).Get("purge") == "1") {
    if (auto st = store->PurgeAccount(name, p.Name, now()); !st) {
      return fail(w, http::kStatusConflict, st.error().message());
    }
    return ok(w, textObject{{{"status", "removed"}, {"name", name}}});
  }
  if (auto st = store->DisableAccount(name, p.Name, now()); !st) {
    return fail(w, http::kStatusNotFound, st.error().message());
  }
  ok(w, textObject{{{"status", "disabled, sessions closed"}, {"name", name}}});
}

// ---- API tokens ----

void Server::handleTokens(ResponseWriter& w, Request&, const principal&) {
  auto all = store->APITokens();
  if (!all) return fail(w, http::kStatusInternalServerError, all.error().message());
  ok(w, view<tokenOut>(*all));
}

void Server::handleCreateToken(ResponseWriter& w, Request& r, const principal& p) {
  tokenIn in;
  if (!readJSON(w, r, in)) return;
  if (in.name.empty()) return fail(w, http::kStatusBadRequest, "a token has a name");
  // Token names reach logs, the audit trail (as who) and screens; blanks
  // are allowed.
  if (auto bad = tokenNameProblem(in.name, "a token's name"); !bad.empty()) {
    return fail(w, http::kStatusBadRequest, bad);
  }
  // Read once, so that the creation time and the expiry are measured from the same instant.
  const timeutil::Time t = now();
  timeutil::Time expires;
  // Without expires the zero time is handed on. With "30d" it is t plus 720 hours.
  if (!in.expires.empty()) {
    auto d = agent::config::ParseDuration(in.expires);
    if (!d) return fail(w, http::kStatusBadRequest, d.error().message());
    expires = t.Add(*d);
  }
  std::string role = in.owner.empty() ? "admin" : "owner";
  // The store makes the secret and returns it here; the token list does not show it, so the caller
  // has to keep it from this answer.
  auto secret = store->CreateAPIToken(in.name, role, in.owner, p.Name, t, expires);
  if (!secret) return fail(w, http::kStatusConflict, secret.error().message());
  okSecret(w, textObject{{{"name", in.name}, {"role", role}, {"owner", in.owner}, {"token", *secret}}});
}

void Server::handleRevokeToken(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  // Here every non-empty value purges, "yes" as well as "1", unlike for accounts.
  if (!http::Query(r).Get("purge").empty()) {
    if (auto st = store->DeleteAPIToken(name, p.Name, now()); !st) {
      const std::string& msg = st.error().message();
      // The status hangs on the wording of the store's error: a message starting with "no token"
      // gives 404, others such as a token still valid give 409. Rewording that message in the
      // store changes the status here.
      return fail(w, msg.starts_with("no token") ? http::kStatusNotFound : http::kStatusConflict, msg);
    }
    return ok(w, textObject{{{"deleted", name}}});
  }
  // Revoking a token twice succeeds both times; only an unknown name is refused.
  if (auto st = store->RevokeAPIToken(name, p.Name, now()); !st) {
    return fail(w, http::kStatusNotFound, st.error().message());
  }
  ok(w, textObject{{{"revoked", name}}});
}

// ---- audit trail ----

void Server::handleAudit(ResponseWriter& w, Request& r, const principal&) {
  auto q = http::Query(r);
  store::AuditFilter f;
  f.Who = q.Get("who");
  f.Action = q.Get("action");
  f.Q = q.Get("q");
  // Missing or unreadable numbers become 0 and raise no error. For the limit the store then
  // applies its own default, so "abc" gives the same page as no limit.
  f.Limit = number<int>(q.Get("limit"));
  f.Before = number<uint64_t>(q.Get("before"));
  // Both bounds share one parser through pointers into f. A bound that is absent keeps its
  // default, and a date without a time is refused under the name of its key.
  for (auto [key, target] : {std::pair{"since", &f.Since}, std::pair{"until", &f.Until}}) {
    std::string v = q.Get(key);
    if (v.empty()) continue;
    auto t = timeutil::ParseRFC3339(v);
    if (!t) return fail(w, http::kStatusBadRequest, std::string(key) + ": a time like 2026-09-12T10:00:00Z");
    *target = *t;
  }
  auto rows = store->AuditQuery(f);
  if (!rows) return fail(w, http::kStatusInternalServerError, rows.error().message());
  ok(w, view<auditOut>(*rows));
}

void Server::handleAuditFacets(ResponseWriter& w, Request&, const principal&) {
  auto f = store->AuditFacets();
  if (!f) return fail(w, http::kStatusInternalServerError, f.error().message());
  // The views point into f, which is still alive while ok writes them.
  ok(w, facetsOut{view<countOut>(f->actions), view<countOut>(f->authors), f->total});
}

// ---- tenants ----

void Server::handleOwners(ResponseWriter& w, Request&, const principal&) {
  auto all = store->Owners();
  if (!all) return fail(w, http::kStatusInternalServerError, all.error().message());
  ok(w, *all);
}

// Answers the tenant as stored now (null when there is none).
void Server::okOwner(ResponseWriter& w, std::string_view name) {
  // A missing tenant is not an error here, so an empty patch of an unknown tenant answers null
  // with 200.
  auto o = store->Owner(name);
  if (!o) return fail(w, http::kStatusInternalServerError, o.error().message());
  ok(w, *o);
}

void Server::handleCreateOwner(ResponseWriter& w, Request& r, const principal& p) {
  ownerIn in;
  if (!readJSON(w, r, in)) return;
  // One message covers every fault of a tenant's name, the empty name included.
  if (!ownerNameOK(in.name)) {
    return fail(w, http::kStatusBadRequest, "name: one word, no spaces — it names the client everywhere");
  }
  auto note = given(in.note);
  if (note) {
    if (auto bad = labelProblem(*note, "note"); !bad.empty()) return fail(w, http::kStatusBadRequest, bad);
  }
  // Absent permissions go on as nullopt and not as an empty map, so the store can tell "not said"
  // from "none".
  if (auto st = store->CreateOwner(in.name, note ? *note : "", given(in.permissions), p.Name, now());
      !st) {
    return fail(w, http::kStatusConflict, st.error().message());
  }
  okOwner(w, in.name);
}

void Server::handleOwner(ResponseWriter& w, Request& r, const principal&) {
  std::string name = r.PathValue("name");
  auto o = store->Owner(name);
  if (!o) return fail(w, http::kStatusInternalServerError, o.error().message());
  // Unlike okOwner, a direct read of an unknown tenant is a 404.
  if (!*o) return fail(w, http::kStatusNotFound, "no owner named " + name);
  ok(w, **o);
}

void Server::handlePatchOwner(ResponseWriter& w, Request& r, const principal& p) {
  ownerIn in;
  if (!readJSON(w, r, in)) return;
  std::string name = r.PathValue("name");
  if (auto note = given(in.note)) {
    if (auto bad = labelProblem(*note, "note"); !bad.empty()) return fail(w, http::kStatusBadRequest, bad);
  }
  // Absent members go on as nullopt. Unknown tenants and bad permissions share the 400.
  if (auto st = store->UpdateOwner(name, given(in.note), given(in.permissions), p.Name, now()); !st) {
    return fail(w, http::kStatusBadRequest, st.error().message());
  }
  okOwner(w, name);
}

void Server::handleDeleteOwner(ResponseWriter& w, Request& r, const principal& p) {
  std::string name = r.PathValue("name");
  // Every refusal is a 409: an unknown tenant as well as one that accounts or tokens still belong
  // to.
  if (auto st = store->DeleteOwner(name, p.Name, now()); !st) {
    return fail(w, http::kStatusConflict, st.error().message());
  }
  ok(w, textObject{{{"deleted", name}}});
}

void Server::handleAddOwnerResource(ResponseWriter& w, Request& r, const principal& p) {
  ownerResourceIn in;
  if (!readJSON(w, r, in)) return;
  // A request with only a value means a machine; handleRemoveOwnerResource fills in the same
  // default, so what was added without a kind can be removed without one.
  if (in.kind.empty()) in.kind = "machine";
  std::string name = r.PathValue("name");
  if (auto bad = labelProblem(in.value, "value"); !bad.empty()) return fail(w, http::kStatusBadRequest, bad);
  // The store refuses a machine that belongs to another tenant, which gives 409, while adding one
  // the tenant already holds succeeds.
  if (auto st = store->AddOwnerResource(name, in.kind, in.value, p.Name, now()); !st) {
    return fail(w, http::kStatusConflict, st.error().message());
  }
  okOwner(w, name);
}

void Server::handleRemoveOwnerResource(ResponseWriter& w, Request& r, const principal& p) {
  // The resource to remove is named in the body of the DELETE, because the path holds only the
  // tenant.
  ownerResourceIn in;
  if (!readJSON(w, r, in)) return;
  if (in.kind.empty()) in.kind = "machine";
  std::string name = r.PathValue("name");
  if (auto st = store->RemoveOwnerResource(name, in.kind, in.value, p.Name, now()); !st) {
    return fail(w, http::kStatusNotFound, st.error().message());
  }
  okOwner(w, name);
}

void Server::handlePermissionAreas(ResponseWriter& w, Request&, const principal&) {
  std::vector<areaOut> out;
  for (auto& area : store::PermAreas()) out.push_back({area, store::PermLevelsOf(area)});
  ok(w, out);
}

// ---- dispatch ----

Guarded Server::peopleHandler(std::string_view name) {
  using Method = void (Server::*)(ResponseWriter&, Request&, const principal&);
  // Built once and shared by all servers: the entries are pointers to members, bound to a server
  // only when a handler is handed out. A handler missing from this table cannot be reached by
  // name.
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleAccounts", &Server::handleAccounts},
      {"handleCreateAccount", &Server::handleCreateAccount},
      {"handlePatchAccount", &Server::handlePatchAccount},
      {"handleSetPassword", &Server::handleSetPassword},
      {"handleEnrolTOTP", &Server::handleEnrolTOTP},
      {"handleDropTOTP", &Server::handleDropTOTP},
      {"handleDisableAccount", &Server::handleDisableAccount},
      {"handleTokens", &Server::handleTokens},
      {"handleCreateToken", &Server::handleCreateToken},
      {"handleRevokeToken", &Server::handleRevokeToken},
      {"handleAudit", &Server::handleAudit},
      {"handleAuditFacets", &Server::handleAuditFacets},
      {"handleOwners", &Server::handleOwners},
      {"handleCreateOwner", &Server::handleCreateOwner},
      {"handleOwner", &Server::handleOwner},
      {"handlePatchOwner", &Server::handlePatchOwner},
      {"handleDeleteOwner", &Server::handleDeleteOwner},
      {"handleAddOwnerResource", &Server::handleAddOwnerResource},
      {"handleRemoveOwnerResource", &Server::handleRemoveOwnerResource},
      {"handlePermissionAreas", &Server::handlePermissionAreas},
  };
  for (const auto& [n, m] : kHandlers) {
    if (n == name) {
      // Captures this and the member pointer by value, so the server must outlive the handler it
      // returns.
      return [this, m](ResponseWriter& w, Request& r, const principal& p) { (this->*m)(w, r, p); };
    }
  }
  // An unknown name gives an empty handler, which the caller must check for before calling it.
  return nullptr;
}

}  // namespace mw::api
