// Join tokens, enrolment of machines with them, the check of a machine's
// credential, revocation, and the contact data every sync records.
#include "base/format.h"
#include "store/credentials.h"
#include "store/store.h"

namespace mw::store {

// Callers tell this case apart with Is(). Unknown, expired and used-up tokens all give this one
// kind, so the answer does not reveal which it was.
const ErrorKind ErrJoinTokenRefused{"join token refused"};
const ErrorKind ErrAgentActive{"an agent by that name is active — revoke it first"};

namespace {
// How long after its last contact a machine still counts as active.
constexpr int64_t kActiveFor = 120;
}  // namespace

// Stores the hash alone and hands the plain token back here, so it cannot be read from the table
// later. A count of uses below 1 is stored as 1.
Result<Store::MintedToken> Store::CreateJoinToken(const timeutil::Time& now,
                                                  const timeutil::Time& expires, int uses,
                                                  std::string_view by) {
  auto cred = secret();
  if (!cred) return Fail(std::move(cred.error()));
  auto w = db_->Exec(
      "INSERT INTO join_tokens (hash, created_at, created_by, expires_at, uses_left) "
      "VALUES (?, ?, ?, ?, ?)",
      {cred->hash, now.Unix(), by, expires.Unix(), uses < 1 ? 1 : uses});
  if (!w) return Fail(Errorf("store: %w", w.error()));
  return MintedToken{std::move(cred->plain), w->last_id};
}

// Lists the tokens that can still be used, by the same test Enrol applies: the expiry must lie
// after now, and uses must be left. The id settles the order of tokens made within the same
// second.
Result<std::vector<JoinToken>> Store::JoinTokens(const timeutil::Time& now) {
  auto rows = db_->Query(
      "SELECT id, created_at, created_by, expires_at, uses_left, last_used FROM join_tokens "
      "WHERE expires_at > ? AND uses_left > 0 ORDER BY created_at DESC, id DESC",
      {now.Unix()});
  if (!rows) return Fail(Errorf("store: %w", rows.error()));
  std::vector<JoinToken> out;
  for (;;) {
    // Next can fail, report the end, or provide a row, and the three must be told apart: a failure
    // halfway may not pass for a short list.
    auto more = rows->Next();
    if (!more) return Fail(std::move(more.error()));
    if (!*more) break;
    JoinToken t;
    int64_t created = 0, expires = 0;
    // LastUsed is taken as it is and not turned into a time, because Enrol stores the host name
    // there.
    rows->Scan(t.ID, created, t.CreatedBy, expires, t.UsesLeft, t.LastUsed);
    t.CreatedAt = timeutil::Time::Unix(created);
    t.ExpiresAt = timeutil::Time::Unix(expires);
    out.push_back(std::move(t));
  }
  return out;
}

// Sets the uses to 0 and keeps the row, which takes the token out of JoinTokens and Enrol alike.
// An unknown id changes nothing and is no error.
Status Store::RevokeJoinToken(int64_t id) {
  auto w = db_->Exec("UPDATE join_tokens SET uses_left = 0 WHERE id = ?", {id});
  if (!w) return Fail(Errorf("store: %w", w.error()));
  return {};
}

// Checks the token, then the host name, then spends a use, stores the new credential and writes
// the audit entry, all in one write transaction. The checks come before the first change, so a
// refused machine costs no use. The plain credential is returned here and only its hash is kept.
Result<std::string> Store::Enrol(std::string_view hostname, std::string_view token,
                                 const timeutil::Time& now, std::string_view remote,
                                 std::string_view version, std::string_view min_controller) {
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  int64_t token_id = 0;
  if (auto s = tx->QueryRow(
          "SELECT id FROM join_tokens WHERE hash = ? AND expires_at > ? AND uses_left > 0",
          {hashOf(token), now.Unix()}, token_id);
      !s) {
    if (s.error().Is(sql::kNoRows)) return Fail(Error(ErrJoinTokenRefused));
    return Fail(std::move(s.error()));
  }
  int64_t last_seen = 0, revoked = 0;
  // No row is the normal case of a machine that is new; any other error ends the enrolment.
  auto s = tx->QueryRow("SELECT last_seen, revoked FROM agents WHERE hostname = ?", {hostname},
                        last_seen, revoked);
  if (!s && !s.error().Is(sql::kNoRows)) return Fail(std::move(s.error()));
  // A revoked machine, or one silent for a while, may enrol again; the new
  // credential replaces the old one at once.
  if (s && revoked == 0 && now.Unix() - last_seen < kActiveFor) {
    return Fail(Error(ErrAgentActive));
  }
  // The use is spent in the same transaction that checked it, so of two machines that arrive
  // together with a one-use token, one gets in.
  if (auto w = tx->Exec("UPDATE join_tokens SET uses_left = uses_left - 1, last_used = ? "
                        "WHERE id = ?",
                        {hostname, token_id});
      !w) {
    return Fail(std::move(w.error()));
  }
  auto cred = secret();
  if (!cred) return Fail(std::move(cred.error()));
  // A known host name has its row updated: the revocation is lifted and the cursor goes back to 0.
  // Columns not named here, such as clock_skew and config_revision, keep their values. last_seen
  // is set to now, so the machine counts as active from this moment.
  if (auto w = tx->Exec(
          "INSERT INTO agents (hostname, credential_hash, enrolled_at, enrolled_from, last_seen, "
          "last_addr, agent_version, min_controller) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT (hostname) DO UPDATE SET credential_hash = excluded.credential_hash, "
          "enrolled_at = excluded.enrolled_at, enrolled_from = excluded.enrolled_from, "
          "last_seen = excluded.last_seen, last_addr = excluded.last_addr, "
          "agent_version = excluded.agent_version, min_controller = excluded.min_controller, "
          "revoked = 0, sanctions_cursor = 0",
          {hostname, cred->hash, now.Unix(), remote, now.Unix(), remote, version,
           min_controller});
      !w) {
    return Fail(std::move(w.error()));
  }
  std::string who = "agent:" + std::string(hostname);
  std::string detail = "from " + std::string(remote) + ", " + std::string(version);
  if (auto w = tx->Exec("INSERT INTO audit (at, who, action, target, detail) "
                        "VALUES (?, ?, 'enrol', ?, ?)",
                        {now.Unix(), who, hostname, detail});
      !w) {
    return Fail(std::move(w.error()));
  }
  if (auto c = tx->Commit(); !c) return Fail(std::move(c.error()));
  tx->Release();
  // The state held in memory changes only after the commit, so a failed enrolment leaves it alone.
  // The memo is set to 0 to agree with the sanctions_cursor just written.
  credentialsChanged_.fetch_add(1);
  setSanctionsCursorMemo(hostname, 0);
  return std::move(cred->plain);
}

// Unknown host, revoked host and wrong credential all give false; an error means that the database
// could not be asked. The hashes are compared, since the plain credential is not stored.
Result<bool> Store::Authenticate(std::string_view hostname, std::string_view credential) {
  std::string stored;
  int64_t revoked = 0;
  auto s = db_->QueryRow("SELECT credential_hash, revoked FROM agents WHERE hostname = ?",
                         {hostname}, stored, revoked);
  if (!s) {
    if (s.error().Is(sql::kNoRows)) return false;
    return Fail(std::move(s.error()));
  }
  if (revoked != 0) return false;
  return SameHash(hashOf(credential), stored);
}

Status Store::Revoke(std::string_view hostname, std::string_view by, const timeutil::Time& now) {
  auto w = db_->Exec("UPDATE agents SET revoked = 1 WHERE hostname = ?", {hostname});
  if (!w) return Fail(std::move(w.error()));
  credentialsChanged_.fetch_add(1);
  // Nothing matched, so the host name is unknown: this is an error and leaves no audit entry.
  // Revoking a machine twice does match, and is recorded both times.
  if (w->changes == 0) return Fail(Errorf("agent %q is not enrolled", hostname));
  return Audit(now, by, "revoke", hostname, "");
}

// Packs the contact into SyncNotes and leaves the writing to Note, which SetClockSkew uses as
// well; each sets just its own part of the notes.
Status Store::Seen(std::string_view hostname, const timeutil::Time& now, std::string_view remote,
                   std::string_view version, std::string_view min_controller,
                   std::string_view revision, std::string_view enforcement) {
  SyncNotes n;
  n.Seen = SyncNotes::seen{std::string(remote), std::string(version), std::string(min_controller),
                           std::string(revision), std::string(enforcement)};
  return Note(hostname, n, now);
}

Status Store::SetClockSkew(std::string_view hostname, int64_t skew) {
  SyncNotes n;
  n.ClockSkew = skew;
  // The caller gives no time, so the store's own clock supplies it.
  return Note(hostname, n, clock_());
}

// Condenses the agents table into a short text to compare with an earlier one. Machines enrolled
// at 100 and 250, the first revoked, give "2/1/350"; if that one enrols again at 400, it becomes
// "2/0/650". An empty table gives "0/0/0".
Result<std::string> Store::CredentialsState() {
  int64_t n = 0, revoked = 0, enrolled = 0;
  if (auto s = db_->QueryRow("SELECT count(*), coalesce(sum(revoked), 0), coalesce(sum(enrolled_at), 0) FROM agents",
                             {}, n, revoked, enrolled);
      !s) {
    return Fail(std::move(s.error()));
  }
  return std::to_string(n) + "/" + std::to_string(revoked) + "/" + std::to_string(enrolled);
}

}  // namespace mw::store
