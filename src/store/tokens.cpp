// API tokens: made once in plain, kept as a hash, checked on every request
// that presents one.
#include "base/format.h"
#include "store/credentials.h"
#include "store/store.h"

namespace mw::store {
namespace {

// last_used is written at most this often per token, so that a busy
// automation does not write on every request.
constexpr int64_t kLastUsedEvery = 60;

}  // namespace

// The plain secret leaves through the return value only: the row gets cred->hash, and
// AuthenticateAPI later hashes what a caller presents and looks that up. An expires that IsZero is
// stored as 0, which the other methods read as "never expires".
Result<std::string> Store::CreateAPIToken(std::string_view name, std::string_view role,
                                          std::string_view owner, std::string_view by,
                                          const timeutil::Time& now,
                                          const timeutil::Time& expires) {
  if (auto s = checkRoleOwner(role, owner); !s) return Fail(std::move(s.error()));
  auto cred = secret();
  if (!cred) return Fail(std::move(cred.error()));
  auto w = db_->Exec(
      "INSERT INTO api_tokens (name, hash, role, owner, created_at, created_by, expires_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {name, cred->hash, role, owner, now.Unix(), by, expires.IsZero() ? 0 : expires.Unix()});
  if (!w) {
    // A name that is taken surfaces as a unique violation of the insert itself, so no lookup is
    // needed beforehand and two callers cannot both pass one.
    if (sql::IsUnique(w.error())) return Fail(Errorf("a token named %q already exists", name));
    return Fail(std::move(w.error()));
  }
  std::string detail = "api token created, role " + std::string(role);
  if (!owner.empty()) detail += ", owner " + std::string(owner);
  if (auto s = Audit(now, by, "token", name, detail); !s) return Fail(std::move(s.error()));
  return std::move(cred->plain);
}

// An unknown, revoked or expired token is an ordinary answer, a fresh TokenAuth{}, and not an
// error; Fail is kept for a query that broke. Accepted is set only after all checks have passed.
Result<TokenAuth> Store::AuthenticateAPI(std::string_view token, const timeutil::Time& now) {
  std::string hash = hashOf(token);
  TokenAuth out;
  int64_t expires = 0, last_used = 0;
  bool revoked = false;
  auto s = reader().QueryRow(
      "SELECT name, role, expires_at, revoked, last_used FROM api_tokens WHERE hash = ?", {hash},
      out.Name, out.Role, expires, revoked, last_used);
  if (!s) {
    if (s.error().Is(sql::kNoRows)) return TokenAuth{};
    return Fail(std::move(s.error()));
  }
  int64_t t = now.Unix();
  // The expiry second itself is already too late: with expires 1000 a request at 999 passes and
  // one at 1000 does not.
  if (revoked || (expires != 0 && expires <= t)) return TokenAuth{};
  // With last_used 1000, a request at 1059 writes nothing and one at 1060 does. The result is
  // dropped on purpose, so a failed write does not turn a valid token away.
  if (t - last_used >= kLastUsedEvery) {
    (void)db_->Exec("UPDATE api_tokens SET last_used = ? WHERE hash = ?", {t, hash});
  }
  out.Accepted = true;
  return out;
}

Status Store::RevokeAPIToken(std::string_view name, std::string_view by,
                             const timeutil::Time& now) {
  auto w = db_->Exec("UPDATE api_tokens SET revoked = 1 WHERE name = ?", {name});
  if (!w) return Fail(std::move(w.error()));
  // The WHERE does not look at revoked, so zero changes means that the name is unknown.
  if (w->changes == 0) return Fail(Errorf("no token named %q", name));
  return Audit(now, by, "revoke-token", name, "");
}

Status Store::DeleteAPIToken(std::string_view name, std::string_view by,
                             const timeutil::Time& now) {
  // The condition stands in the DELETE itself, so nothing can change between check and removal. A
  // token with expires_at 0 has to be revoked first.
  auto w = db_->Exec(
      "DELETE FROM api_tokens WHERE name = ? AND (revoked = 1 OR (expires_at != 0 AND expires_at < ?))",
      {name, now.Unix()});
  if (!w) return Fail(std::move(w.error()));
  if (w->changes > 0) return Audit(now, by, "delete-token", name, "");
  int64_t n = 0;
  // Nothing was deleted, either because the name is unknown or because the token is still in
  // force; the count tells the two apart.
  if (!db_->QueryRow("SELECT count(*) FROM api_tokens WHERE name = ?", {name}, n) || n == 0) {
    return Fail(Errorf("no token named %q", name));
  }
  return Fail(Errorf("%q is still valid — revoke it first", name));
}

Result<std::vector<APIToken>> Store::APITokens() {
  auto rows = db_->Query(
      "SELECT name, role, owner, created_at, created_by, expires_at, last_used, revoked "
      "FROM api_tokens ORDER BY name");
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<APIToken> out;
  auto s = rows->Each([&](sql::Rows& r) {
    APIToken t;
    int64_t created = 0, expires = 0, used = 0;
    r.Scan(t.Name, t.Role, t.Owner, created, t.CreatedBy, expires, used, t.Revoked);
    t.CreatedAt = timeutil::Time::Unix(created).UTC();
    // A stored 0 leaves the field at its default instead of becoming the year 1970.
    if (expires != 0) t.ExpiresAt = timeutil::Time::Unix(expires).UTC();
    if (used != 0) t.LastUsed = timeutil::Time::Unix(used).UTC();
    out.push_back(std::move(t));
  });
  if (!s) return Fail(std::move(s.error()));
  return out;
}

}  // namespace mw::store
