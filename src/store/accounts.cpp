// Console accounts and their sessions, and the sealing of one-time-code
// secrets with the state directory's key.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "files/files.h"
#include "store/credentials.h"
#include "store/store.h"

namespace mw::store {
namespace {

// In seconds, 30 * 24 * 3600 = 2,592,000. SessionExpiry measures this age from created_at, so
// TouchSession can push expires_at forward but cannot keep a session alive beyond thirty days.
constexpr int64_t kSessionLifetime = 30 * 24 * 3600;
// The queries in totpKey and sealTOTPSecrets spell this prefix out as a literal, so all three must
// change together.
constexpr std::string_view kSealed = "enc1:";  // prefix of a sealed secret
// Sealed bytes are laid out as nonce, ciphertext, tag. The ciphertext is as long as the plain
// text, so a 20-byte secret takes 12 + 20 + 16 = 48 bytes before it is encoded as text.
constexpr size_t kNonce = 12, kTag = 16, kKey = 32;

// Folds by range rather than with tolower, so the locale has no say and bytes outside A-Z, UTF-8
// sequences included, pass unchanged.
char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality as the database's NOCASE collation sees it (ASCII letters only).
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldASCII(a[i]) != FoldASCII(b[i])) return false;
  }
  return true;
}

// Drops the count of changed rows and keeps the error, for statements where matching no row is an
// acceptable outcome.
Status Done(Result<sql::Written> w) {
  if (!w) return Fail(std::move(w.error()));
  return {};
}

Error Taken(std::string_view name) {
  return Errorf("an account named %q already exists (names are not case-sensitive)", name);
}

// Whether no account other than skip (exact name; empty: none) is named like
// name, in the write transaction; a failed count is an error.
Status NameFree(WriteTx& tx, std::string_view name) {
  int64_t n = 0;
  if (auto s = tx.QueryRow("SELECT count(*) FROM accounts WHERE name = ? COLLATE NOCASE", {name}, n);
      !s) {
    return Fail(std::move(s.error()));
  }
  // A name differing in case alone counts as taken: with "Alice" stored, "alice" gives n = 1.
  if (n > 0) return Fail(Taken(name));
  return {};
}

// Encrypts with AES-256-GCM. The key must hold 32 bytes, since OpenSSL reads that many through the
// bare pointer without learning the vector's size.
Result<std::string> Seal(const std::vector<uint8_t>& key, std::string_view plain) {
  // GCM breaks down if a nonce repeats under one key, so each call draws a new one. Sealing the
  // same secret twice therefore gives different texts, which cannot be compared for equality.
  auto nonce = RandomBytes(kNonce);
  if (!nonce) return Fail(std::move(nonce.error()));
  std::vector<uint8_t> out(*nonce);
  // Grown to full size before encrypting, because OpenSSL writes through raw pointers. The nonce
  // copied in above stays at the front, where Unseal looks for it.
  out.resize(kNonce + plain.size() + kTag);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  // The chain stops at the first failed step, a null context included. The tag can be fetched only
  // after the final step, so that order must stay.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce->data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + kNonce, &len,
                              reinterpret_cast<const uint8_t*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + kNonce + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag,
                                out.data() + kNonce + plain.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail("store: sealing a one-time-code secret failed");
  return std::string(kSealed) + EncodeRawURL(out);
}

// The caller must have checked the prefix already: its length is cut off here without a look at
// the characters.
Result<std::string> Unseal(const std::vector<uint8_t>& key, std::string_view sealed) {
  auto raw = DecodeRawURL(sealed.substr(kSealed.size()));
  // The least possible size is 12 + 16 = 28 bytes, which is an empty secret. Without this check
  // the unsigned subtraction below would wrap round to a huge length.
  if (!raw || raw->size() < kNonce + kTag) return Fail("store: a sealed one-time-code secret is damaged");
  size_t n = raw->size() - kNonce - kTag;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  // The final step compares the tag, so the tag must be set before it. Until it succeeds the
  // decrypted bytes are unverified, and for that reason plain is returned only once ok is true. A
  // wrong key or a changed byte ends in the failure below.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), raw->data()) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<uint8_t*>(plain.data()), &len,
                              raw->data() + kNonce, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, raw->data() + kNonce + n) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(plain.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail("store: a one-time-code secret does not open with the key on file");
  return plain;
}

// Writes a new key file whole, then links it into place, so that the name
// never shows a partial key and an existing key is never replaced.
Status CreateKeyFile(const std::string& path, const std::vector<uint8_t>& key) {
  // The temporary file shares the key's directory because a hard link cannot cross file systems.
  // Linking, unlike renaming, fails when the target exists.
  std::string tmp = path + ".XXXXXX";
  // mkstemp fills in the X's in place, so from here on tmp holds the real name that link and
  // unlink need.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(Sprintf("store: creating %s: %s", path, std::strerror(errno)));
  ::fchmod(fd, 0600);
  std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
  auto w = files::WriteAll(fd, bytes, tmp);
  // The bytes are synced before the final name appears, so a crash after linking does not leave
  // that name on a file whose contents were never written out.
  bool synced = w && ::fsync(fd) == 0;
  ::close(fd);
  int rc = synced ? ::link(tmp.c_str(), path.c_str()) : -1;
  // Saved at once, since unlink may overwrite errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (!w) return Fail(std::move(w.error()));
  // EEXIST counts as success: another process has put its key in place first, this one is
  // discarded, and totpKey goes on to read the winner's.
  if (rc != 0 && err != EEXIST) return Fail(Sprintf("store: creating %s: %s", path, std::strerror(err)));
  return {};
}

}  // namespace

// The key lives beside the database: /data/main.db gives /data/totp.key. Moving the database
// without it leaves the sealed secrets unreadable.
std::string Store::totpKeyPath() const {
  return (std::filesystem::path(db_->path()).parent_path() / "totp.key").string();
}

// Loads the key once and then answers from memory, so a later change of the file goes unnoticed by
// this Store. The mutex is held throughout, which keeps two threads from creating a key at once.
// With create false a missing file is an error.
Result<std::vector<uint8_t>> Store::totpKey(bool create) {
  std::lock_guard lock(totpKeyMu_);
  if (!totpKey_.empty()) return totpKey_;
  std::string path = totpKeyPath();
  // The first pass may find no file and create one; the second then takes the key from disk, never
  // straight from the generated bytes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Asks for up to 33 bytes, one more than a key, so that a longer file cannot pass for a
    // 32-byte one.
    auto data = files::ReadFile(path, kKey + 1);
    if (data) {
      if (data->size() != kKey) {
        return Fail(Sprintf("store: one-time-code key %s is not %d bytes", path, int(kKey)));
      }
      totpKey_.assign(data->begin(), data->end());
      return totpKey_;
    }
    // Absence alone leads on to creation. After a permission or read error a key may well exist,
    // so the attempt ends here.
    if (files::Errno(data.error()) != ENOENT) return Fail(Errorf("store: %w", data.error()));
    if (!create) return Fail(Sprintf("store: one-time-code key %s is missing", path));
    // A new key would make every sealed secret unreadable for good.
    int64_t sealed = 0;
    if (auto s = db_->QueryRow("SELECT count(*) FROM accounts WHERE totp_secret LIKE 'enc1:%'", {},
                               sealed);
        !s) {
      return Fail(std::move(s.error()));
    }
    if (sealed > 0) {
      return Fail(Sprintf("store: one-time-code key %s is missing while %d secrets are sealed with it",
                          path, sealed));
    }
    auto key = RandomBytes(kKey);
    if (!key) return Fail(std::move(key.error()));
    if (auto s = CreateKeyFile(path, *key); !s) return Fail(std::move(s.error()));
    // Read back: another process may have linked its key first.
  }
  // Reached when the file is still absent on the second pass, for instance because it was removed
  // between being linked and being read.
  return Fail(Sprintf("store: one-time-code key %s cannot be read", path));
}

// Seals the secrets still stored in clear text. Rows already sealed are not selected, so running
// it again does no harm.
Status Store::sealTOTPSecrets() {
  std::vector<std::pair<std::string, std::string>> clear;
  {
    // The rows are copied out and the query ends with this scope, before the write transaction
    // begins.
    auto rows = db_->Query(
        "SELECT name, totp_secret FROM accounts WHERE totp_secret != '' AND totp_secret NOT LIKE "
        "'enc1:%'");
    if (!rows) return Fail(std::move(rows.error()));
    if (auto s = rows->Each([&](sql::Rows& r) { clear.emplace_back(r.Text(0), r.Text(1)); }); !s) {
      return Fail(std::move(s.error()));
    }
  }
  // Leaving here also avoids creating a key file when there is nothing to seal.
  if (clear.empty()) return {};
  auto key = totpKey(true);
  if (!key) return Fail(std::move(key.error()));
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  for (const auto& [name, secret] : clear) {
    auto sealed = Seal(*key, secret);
    if (!sealed) return Fail(std::move(sealed.error()));
    // Only the row still holding that clear secret: exact name, exact text.
    if (auto s = Done(tx->Exec("UPDATE accounts SET totp_secret = ? WHERE name = ? AND totp_secret = ?",
                               {*sealed, name, secret}));
        !s) {
      return s;
    }
  }
  // A secret changed since it was read matches no row, and Done lets that pass, so the newer value
  // stands.
  return tx->Commit();
}

Status Store::checkRoleOwner(std::string_view role, std::string_view owner) {
  if (role == "owner") {
    if (owner.empty()) return Fail("an owner credential must name its owner");
    auto o = Owner(owner);
    if (!o) return Fail(std::move(o.error()));
    // The outer result carries a failed lookup, handled above; the inner one says whether the
    // owner exists.
    if (!*o) return Fail(Errorf("no owner named %q", owner));
    return {};
  }
  // IsAdmin accepts the same two names, so keep the pair in step.
  if (role == "admin" || role == "operator") {
    if (!owner.empty()) return Fail("an admin credential belongs to no owner");
    return {};
  }
  return Fail(Errorf("no role named %q (have: %s, %s)", role, "admin", "owner"));
}

namespace {

// ScanAccount reads these by position, so the order must match there. The secret itself is not
// selected, just whether one is set.
constexpr std::string_view kAccountColumns =
    "name, role, owner, email, totp_secret != '', created_at, created_by, disabled, last_login";

store::Account ScanAccount(sql::Rows& r) {
  store::Account a;
  int64_t created = 0, login = 0;
  r.Scan(a.Name, a.Role, a.Owner, a.Email, a.TOTP, created, a.CreatedBy, a.Disabled, login);
  a.CreatedAt = timeutil::Time::Unix(created).UTC();
  // Zero stands for no login yet; LastLogin then keeps its default instead of showing 1970.
  if (login != 0) a.LastLogin = timeutil::Time::Unix(login).UTC();
  return a;
}

}  // namespace

// Three outcomes: an error for a failed query, an empty optional for an unknown name, or the
// account, found whatever the case of its letters.
Result<std::optional<store::Account>> Store::Account(std::string_view name) {
  auto rows = db_->Query(Sprintf("SELECT %s FROM accounts WHERE name = ? COLLATE NOCASE LIMIT 1",
                                 kAccountColumns),
                         {name});
  if (!rows) return Fail(std::move(rows.error()));
  auto more = rows->Next();
  if (!more) return Fail(std::move(more.error()));
  if (!*more) return std::optional<store::Account>();
  return std::optional<store::Account>(ScanAccount(*rows));
}

// Binary order puts capitals first, so "Zoe" comes before "adam".
Result<std::vector<store::Account>> Store::Accounts() {
  auto rows = db_->Query(Sprintf("SELECT %s FROM accounts ORDER BY name COLLATE BINARY", kAccountColumns));
  if (!rows) return Fail(std::move(rows.error()));
  std::vector<store::Account> out;
  if (auto s = rows->Each([&](sql::Rows& r) { out.push_back(ScanAccount(r)); }); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

Result<AccountCredentials> Store::Credentials(std::string_view name) {
  AccountCredentials c;
  bool disabled = false;
  auto s = db_->QueryRow(
      "SELECT password_hash, totp_secret, role, disabled FROM accounts "
      "WHERE name = ? COLLATE NOCASE LIMIT 1",
      {name}, c.PasswordHash, c.TOTPSecret, c.Role, disabled);
  if (!s) {
    // An unknown name is not an error: the caller gets default credentials.
    if (s.error().Is(sql::kNoRows)) return AccountCredentials{};
    return Fail(std::move(s.error()));
  }
  c.Enabled = !disabled;
  // A value without the prefix is returned as it stands: empty when no secret is set, or clear
  // text not yet sealed.
  if (std::string_view(c.TOTPSecret).starts_with(kSealed)) {
    // Creation is off because a new key could not open a secret sealed with the old one.
    auto key = totpKey(false);
    if (!key) return Fail(std::move(key.error()));
    auto plain = Unseal(*key, c.TOTPSecret);
    if (!plain) return Fail(std::move(plain.error()));
    c.TOTPSecret = std::move(*plain);
  }
  return c;
}

Status Store::CreateAccount(std::string_view name, std::string_view password_hash,
                            std::string_view role, std::string_view owner, std::string_view by,
                            const timeutil::Time& now) {
  if (auto s = checkRoleOwner(role, owner); !s) return s;
  {
    // The case-blind check and the insert share one immediate transaction,
    // so that two creations of "Alice" and "alice" cannot both pass it.
    auto tx = beginWrite();
    if (!tx) return Fail(std::move(tx.error()));
    if (auto s = NameFree(*tx, name); !s) return s;
    auto w = tx->Exec(
        "INSERT INTO accounts (name, password_hash, role, owner, created_at, created_by) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {name, password_hash, role, owner, now.Unix(), by});
    if (!w) {
      if (sql::IsUnique(w.error())) return Fail(Errorf("an account named %q already exists", name));
      return Fail(std::move(w.error()));
    }
    if (auto s = tx->Commit(); !s) return s;
  }
  // The account is committed by now, so an error from Audit concerns the audit entry alone.
  std::string detail = "created, role " + std::string(role);
  if (!owner.empty()) detail += ", owner " + std::string(owner);
  return Audit(now, by, "account", name, detail);
}

Status Store::RenameAccount(std::string_view from, std::string_view to, std::string_view by,
                            const timeutil::Time& now) {
  // The account, its sessions, its preferences and the audit entry change in one transaction, so
  // no reader sees sessions under a name that has no account.
  auto tx = beginWrite();
  if (!tx) return Fail(std::move(tx.error()));
  // Going from "alice" to "Alice" skips NameFree, which would count the account itself as the
  // clash. An unchanged name is not a recase and is reported as taken.
  bool recase = from != to && SameNoCase(from, to);
  if (!recase) {
    if (auto s = NameFree(*tx, to); !s) return s;
  }
  auto w = tx->Exec("UPDATE accounts SET name = ? WHERE name = ? COLLATE NOCASE", {to, from});
  if (!w) return Fail(std::move(w.error()));
  if (w->changes == 0) return Fail(Errorf("no account named %q", from));
  // SessionExpiry joins sessions to accounts by exact spelling, so even a change of case must be
  // carried over or the open sessions would stop working.
  if (auto s = Done(tx->Exec("UPDATE sessions SET account = ? WHERE account = ? COLLATE NOCASE",
                             {to, from}));
      !s) {
    return s;
  }
  // Preferences follow the account, so that they are neither lost nor left
  // for a later account of the old name.
  if (auto s = Done(tx->Exec(
          "UPDATE OR REPLACE account_prefs SET account = ? WHERE account = ? COLLATE NOCASE",
          {to, from}));
      !s) {
    return s;
  }
  if (auto s = Done(tx->Exec(
          "INSERT INTO audit (at, who, action, target, detail) VALUES (?, ?, 'account', ?, ?)",
          {now.Unix(), by, to, "renamed from " + std::string(from)}));
      !s) {
    return s;
  }
  return tx->Commit();
}

Status Store::updateAccount(std::string_view name, std::string_view clause,
                            std::vector<sql::Arg> values) {
  // The secret is sealed on its way in; no other path may write it.
  if (clause.find("totp_secret") != std::string_view::npos) {
    return Fail("store: the one-time-code secret is set through SetTOTP only");
  }
  return updateAccountRow(name, clause, std::move(values));
}

// The clause becomes part of the SQL text, so it must be fixed text with placeholders and never
// user input. The name is appended last to fill the final placeholder: SetEmail binds the address,
// then the name.
Status Store::updateAccountRow(std::string_view name, std::string_view clause,
                               std::vector<sql::Arg> values) {
  values.emplace_back(name);
  auto w = db_->Exec(Sprintf("UPDATE accounts SET %s WHERE name = ? COLLATE NOCASE", clause), values);
  if (!w) return Fail(std::move(w.error()));
  // SQLite counts matched rows even when the value stays the same, so zero means there is no such
  // account.
  if (w->changes == 0) return Fail(Errorf("no account named %q", name));
  return {};
}

Status Store::SetPassword(std::string_view name, std::string_view hash) {
  return updateAccount(name, "password_hash = ?", {hash});
}

Status Store::SetEmail(std::string_view name, std::string_view email) {
  return updateAccount(name, "email = ?", {email});
}

// An empty secret switches one-time codes off. It is stored empty rather than sealed, because the
// account queries test for an empty column, and it needs no key.
Status Store::SetTOTP(std::string_view name, std::string_view secret) {
  std::string stored;
  if (!secret.empty()) {
    auto key = totpKey(true);
    if (!key) return Fail(std::move(key.error()));
    auto sealed = Seal(*key, secret);
    if (!sealed) return Fail(std::move(sealed.error()));
    stored = std::move(*sealed);
  }
  // Resetting the step lets a new secret start afresh, whatever steps were used under the old one.
  // This calls updateAccountRow directly because updateAccount refuses the column.
  return updateAccountRow(name, "totp_secret = ?, totp_step = 0", {stored});
}

Status Store::DisableAccount(std::string_view name, std::string_view by,
                             const timeutil::Time& now) {
  // SessionExpiry reads the disabled flag on each check, so open sessions become invalid with this
  // update, even before their rows are deleted.
  if (auto s = updateAccount(name, "disabled = 1", {}); !s) return s;
  (void)db_->Exec("DELETE FROM sessions WHERE account = ?", {name});
  return Audit(now, by, "disable-account", name, "");
}

Status Store::PurgeAccount(std::string_view name, std::string_view by, const timeutil::Time& now) {
  // The disabled test is part of the delete itself, so no other writer can change the flag between
  // check and removal.
  auto w = db_->Exec("DELETE FROM accounts WHERE name = ? COLLATE NOCASE AND disabled = 1", {name});
  if (!w) return Fail(std::move(w.error()));
  if (w->changes == 0) return Fail(Errorf("no disabled account named %q — disable it first", name));
  (void)db_->Exec("DELETE FROM account_prefs WHERE account = ? COLLATE NOCASE", {name});
  (void)db_->Exec("DELETE FROM sessions WHERE account = ? COLLATE NOCASE", {name});
  return Audit(now, by, "account", name, "removed");
}

// Claims a step in one statement, so of two logins presenting the same code just one succeeds.
// With 100 stored, 101 returns true; a second 101, or 100, returns false, as does an unknown
// account.
Result<bool> Store::UseTOTPStep(std::string_view name, int64_t step) {
  auto w = db_->Exec(
      "UPDATE accounts SET totp_step = ? WHERE name = ? COLLATE NOCASE AND totp_step < ?",
      {step, name, step});
  if (!w) return Fail(std::move(w.error()));
  return w->changes == 1;
}

bool IsAdmin(std::string_view role) { return role == "admin" || role == "operator"; }

// The table receives the hash alone. The plain value is handed back once and cannot be recovered
// from the database later.
Result<std::string> Store::OpenSession(std::string_view account, std::string_view from,
                                       const timeutil::Time& now,
                                       const timeutil::Time& expires) {
  auto cred = secret();
  if (!cred) return Fail(std::move(cred.error()));
  auto w = db_->Exec(
      "INSERT INTO sessions (hash, account, created_at, expires_at, from_addr) VALUES (?, ?, ?, ?, ?)",
      {cred->hash, account, now.Unix(), expires.Unix(), from});
  // This insert alone decides the outcome: the login stamp and the sweep of expired sessions below
  // may fail without refusing the session.
  if (!w) return Fail(std::move(w.error()));
  (void)db_->Exec("UPDATE accounts SET last_login = ? WHERE name = ?", {now.Unix(), account});
  (void)db_->Exec("DELETE FROM sessions WHERE expires_at < ?", {now.Unix()});
  return std::move(cred->plain);
}

// A session that is unknown, expired, too old or of a disabled account gives the same blank
// SessionInfo without an error. Errors are kept for database failures.
Result<SessionInfo> Store::SessionExpiry(std::string_view id, const timeutil::Time& now) {
  SessionInfo info;
  int64_t expires = 0, created = 0;
  bool disabled = false;
  auto s = reader().QueryRow(
      "SELECT s.account, s.expires_at, s.created_at, a.role, a.disabled FROM sessions s "
      "JOIN accounts a ON a.name = s.account COLLATE BINARY WHERE s.hash = ?",
      {hashOf(id)}, info.Account, expires, created, info.Role, disabled);
  if (!s) {
    if (s.error().Is(sql::kNoRows)) return SessionInfo{};
    return Fail(std::move(s.error()));
  }
  int64_t t = now.Unix();
  // The two limits differ at the edge: a session is over in the very second it expires, but at an
  // age of exactly 2,592,000 seconds it still holds.
  if (disabled || expires <= t || t - created > kSessionLifetime) return SessionInfo{};
  info.Expires = timeutil::Time::Unix(expires).UTC();
  info.Valid = true;
  return info;
}

// An id that matches no session still gives success, so this does not show whether the session
// exists.
Status Store::TouchSession(std::string_view id, const timeutil::Time& expires) {
  return Done(db_->Exec("UPDATE sessions SET expires_at = ? WHERE hash = ?", {expires.Unix(), hashOf(id)}));
}

// Closing a session that is already gone succeeds too.
Status Store::CloseSession(std::string_view id) {
  return Done(db_->Exec("DELETE FROM sessions WHERE hash = ?", {hashOf(id)}));
}

Status Store::CloseOtherSessions(std::string_view account, std::string_view keep) {
  // With no session to keep, all of the account's sessions are closed.
  if (keep.empty()) return Done(db_->Exec("DELETE FROM sessions WHERE account = ?", {account}));
  return Done(db_->Exec("DELETE FROM sessions WHERE account = ? AND hash != ?", {account, hashOf(keep)}));
}

}  // namespace mw::store
