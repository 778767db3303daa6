// Tenants ("owners"): their permissions checked against one fixed table,
// their machines, and the audit entries of every change.
#include <algorithm>

#include "base/format.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::store {
namespace {

// Area -> levels, each level granting those before it.
const std::map<std::string, std::vector<std::string>, std::less<>>& PermTable() {
  // Built on the first call and then shared, so references and iterators into it stay valid. The
  // order inside a level list is its rank: PermSatisfies compares positions, so a new level must
  // go in at its proper strength. std::less<> lets find take a string_view without building a
  // string.
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"activity", {"read"}},
      {"logs", {"read"}},
      {"sanctions", {"write"}},
      {"exemptions", {"write"}},
      {"lists", {"read", "write"}},
      {"reputation", {"read"}},
      {"rules", {"read", "switch", "write"}},
      {"fleet", {"write"}},
  };
  return table;
}

// No permissions given is stored as "null" and an empty map as "{}". Store::Owner reads both back
// as an owner with no permissions.
std::string EncodePermissions(const std::optional<std::map<std::string, std::string>>& perms) {
  if (!perms) return "null";
  json::Writer w;
  w.BeginObject();
  for (const auto& [area, level] : *perms) w.Key(area).String(level);  // std::map: sorted keys
  w.EndObject();
  return w.text();
}

// Drops the number of changed rows, so it suits statements where zero rows is a fine result. Where
// zero means "not found", the caller checks changes itself.
Status Done(Result<sql::Written> w) {
  if (!w) return Fail(std::move(w.error()));
  return {};
}

}  // namespace

std::vector<std::string> PermAreas() {
  std::vector<std::string> out;
  for (const auto& [area, levels] : PermTable()) out.push_back(area);
  return out;
}

// An unknown area gives an empty list, not an error.
std::vector<std::string> PermLevelsOf(std::string_view area) {
  auto it = PermTable().find(area);
  if (it == PermTable().end()) return {};
  return it->second;
}

// Compares positions in the area's level list. For "rules", having "write" (2) covers a need for
// "switch" (1), while having "read" (0) does not.
bool PermSatisfies(std::string_view area, std::string_view have, std::string_view need) {
  auto it = PermTable().find(area);
  if (it == PermTable().end()) return false;
  const auto& levels = it->second;
  auto h = std::find(levels.begin(), levels.end(), have);
  auto n = std::find(levels.begin(), levels.end(), need);
  // The two end checks must stay ahead of the comparison. An unknown level held by the owner is
  // found at end(), which is not below any position, so h >= n alone would grant everything.
  return h != levels.end() && n != levels.end() && h >= n;
}

// Stops at the first bad entry in key order and names the valid choices in the message. An empty
// level is refused too, so an area without rights has to be left out of the map. An empty map
// passes.
Status validPermissions(const std::map<std::string, std::string>& perms) {
  for (const auto& [area, level] : perms) {
    auto it = PermTable().find(area);
    if (it == PermTable().end()) {
      return Fail(Errorf("no permission area named %q (have: %s)", area, text::Join(PermAreas(), ", ")));
    }
    if (std::find(it->second.begin(), it->second.end(), level) == it->second.end()) {
      return Fail(Errorf("area %s has levels %s, not %q", area, text::Join(it->second, ", "), level));
    }
  }
  return {};
}

// An area the owner doesn't have becomes an empty level, which is in no level list, so
// PermSatisfies refuses it.
bool Owner::Can(std::string_view area, std::string_view level) const {
  auto it = Permissions.find(std::string(area));
  return PermSatisfies(area, it == Permissions.end() ? std::string_view() : it->second, level);
}

// With no owner the answer is no, so callers can pass a pointer that may be null.
bool Can(const Owner* owner, std::string_view area, std::string_view level) {
  return owner != nullptr && owner->Can(area, level);
}

std::vector<std::string> Owner::Machines() const {
  std::vector<std::string> out;
  for (const OwnerResource& r : Resources) {
    if (r.Kind == "machine") out.push_back(r.Value);
  }
  return out;
}

void WriteJSON(json::Writer& w, const OwnerResource& r) {
  w.BeginObject().Field("kind", r.Kind).Field("value", r.Value).EndObject();
}

// Permissions and resources are written even when empty, as {} and [], while note and created_by
// are left out when empty. Readers can count on the first two being there.
void WriteJSON(json::Writer& w, const Owner& o) {
  w.BeginObject().Field("name", o.Name).FieldOmitEmpty("note", o.Note);
  w.Key("permissions").BeginObject();
  for (const auto& [area, level] : o.Permissions) w.Key(area).String(level);
  w.EndObject();
  w.Key("resources").BeginArray();
  for (const OwnerResource& r : o.Resources) WriteJSON(w, r);
  w.EndArray();
  w.Field("created_at", o.CreatedAt).FieldOmitEmpty("created_by", o.CreatedBy).EndObject();
}

// Runs an update of one owner. The name is appended after the given arguments, so the last
// placeholder in q must be the one that selects the owner. Zero changed rows is reported as an
// unknown name.
Status Store::ownerExec(std::string_view name, std::string_view q, std::vector<sql::Arg> args) {
  args.emplace_back(name);
  auto w = db_->Exec(q, args);
  if (!w) return Fail(std::move(w.error()));
  if (w->changes == 0) return Fail(Errorf("no owner named %q", name));
  return {};
}

Status Store::CreateOwner(std::string_view name, std::string_view note,
                          const std::optional<std::map<std::string, std::string>>& perms,
                          std::string_view by, const timeutil::Time& at) {
  // The trimmed name is what gets stored, audited and quoted in errors, so " acme " and "acme" are
  // the same owner.
  std::string_view trimmed = text::TrimSpace(name);
  if (trimmed.empty()) return Fail("an owner needs a name");
  if (perms) {
    if (auto s = validPermissions(*perms); !s) return s;
  }
  auto w = db_->Exec(
      "INSERT INTO owners (name, note, permissions, created_at, created_by) VALUES (?, ?, ?, ?, ?)",
      {trimmed, note, EncodePermissions(perms), at.Unix(), by});
  if (!w) {
    // There is no look-up before the insert. The database's unique constraint decides, so two
    // callers creating the same name at once can't both succeed.
    if (sql::IsUnique(w.error())) return Fail(Errorf("an owner named %q already exists", trimmed));
    return Fail(std::move(w.error()));
  }
  return Audit(at, by, "owner", trimmed, "created");
}

// An absent note or permission map means "leave as it is". A map that is present replaces the old
// one whole, so an empty map takes all permissions away.
Status Store::UpdateOwner(std::string_view name, const std::optional<std::string>& note,
                          const std::optional<std::map<std::string, std::string>>& perms,
                          std::string_view by, const timeutil::Time& at) {
  if (perms) {
    // Checked before the first write, so a bad area or level leaves the stored permissions and the
    // note untouched.
    if (auto s = validPermissions(*perms); !s) return s;
    std::string encoded = EncodePermissions(perms);
    if (auto s = ownerExec(name, "UPDATE owners SET permissions = ? WHERE name = ?", {encoded}); !s) {
      return s;
    }
    if (auto s = Audit(at, by, "owner", name, "permissions set to " + encoded); !s) return s;
  }
  if (note) return ownerExec(name, "UPDATE owners SET note = ? WHERE name = ?", {*note});
  return {};
}

Status Store::DeleteOwner(std::string_view name, std::string_view by, const timeutil::Time& at) {
  {
    // Count, delete and drop the resources together: a resource left behind
    // would pass to the next owner of that name.
    auto tx = beginWrite();
    if (!tx) return Fail(std::move(tx.error()));
    // Enabled accounts and unrevoked tokens added together: one account and two tokens give 3.
    // Disabled and revoked ones don't hold up the deletion.
    int64_t live = 0;
    if (auto s = tx->QueryRow(
            "SELECT (SELECT count(*) FROM accounts WHERE owner = ?1 AND disabled = 0) + "
            "(SELECT count(*) FROM api_tokens WHERE owner = ?1 AND revoked = 0)",
            {name}, live);
        !s) {
      return Fail(std::move(s.error()));
    }
    if (live > 0) {
      return Fail(Errorf("%d account(s) or token(s) still belong to %q — disable or revoke them first",
                         live, name));
    }
    auto w = tx->Exec("DELETE FROM owners WHERE name = ?", {name});
    if (!w) return Fail(std::move(w.error()));
    // Returns before Commit, so a name that doesn't exist ends without an audit entry for a
    // deletion.
    if (w->changes == 0) return Fail(Errorf("no owner named %q", name));
    // An owner without resources deletes zero rows here, which is not an error.
    if (auto s = Done(tx->Exec("DELETE FROM owner_resources WHERE owner = ?", {name})); !s) return s;
    if (auto s = tx->Commit(); !s) return s;
  }
  // Called after the block above has closed, so the transaction is committed and its object gone
  // before the audit entry is made.
  return Audit(at, by, "owner", name, "deleted");
}

// Gives a machine to one owner. The checks run from cheap to costly: kind, value, owner, then the
// current holder.
Status Store::AddOwnerResource(std::string_view owner, std::string_view kind,
                               std::string_view value, std::string_view by,
                               const timeutil::Time& at) {
  if (kind != "machine") return Fail(Errorf("resource kind %q does not exist yet (have: machine)", kind));
  std::string_view v = text::TrimSpace(value);
  if (v.empty()) return Fail("a resource needs a value");
  int64_t n = 0;
  if (auto s = db_->QueryRow("SELECT count(*) FROM owners WHERE name = ?", {owner}, n); !s) {
    return Fail(std::move(s.error()));
  }
  if (n == 0) return Fail(Errorf("no owner named %q", owner));
  std::string holder;
  // Searches by kind and value across all owners, because a resource may have one holder at a
  // time.
  auto s = db_->QueryRow("SELECT owner FROM owner_resources WHERE kind = ? AND value = ?", {kind, v},
                         holder);
  if (s) {
    // Adding what the owner already holds succeeds without a second row or audit entry, so the
    // call can be repeated.
    if (holder == owner) return {};
    return Fail(Errorf("%s %s already belongs to %q", kind, v, holder));
  }
  // "No rows" is the one error that means the resource is free. Treating another error that way
  // would go on to insert without knowing the holder.
  if (!s.error().Is(sql::kNoRows)) return Fail(std::move(s.error()));
  if (auto w = Done(db_->Exec(
          "INSERT INTO owner_resources (owner, kind, value, added_at) VALUES (?, ?, ?, ?)",
          {owner, kind, v, at.Unix()}));
      !w) {
    return w;
  }
  return Audit(at, by, "owner", owner, std::string(kind) + " " + std::string(v) + " added");
}

Status Store::RemoveOwnerResource(std::string_view owner, std::string_view kind,
                                  std::string_view value, std::string_view by,
                                  const timeutil::Time& at) {
  // The owner is part of the condition, so naming a resource held by someone else removes nothing
  // and ends in the error below.
  auto w = db_->Exec("DELETE FROM owner_resources WHERE owner = ? AND kind = ? AND value = ?",
                     {owner, kind, value});
  if (!w) return Fail(std::move(w.error()));
  if (w->changes == 0) return Fail(Errorf("%q holds no %s %s", owner, kind, value));
  return Audit(at, by, "owner", owner, std::string(kind) + " " + std::string(value) + " removed");
}

// A missing owner is an empty optional and a failed query is an error, so callers can tell the two
// apart. The type is written store::Owner because plain Owner means this method inside Store.
Result<std::optional<store::Owner>> Store::Owner(std::string_view name) {
  store::Owner o;
  std::string perms;
  int64_t created = 0;
  auto s = db_->QueryRow(
      "SELECT name, note, permissions, created_at, created_by FROM owners WHERE name = ?", {name},
      o.Name, o.Note, perms, created, o.CreatedBy);
  if (!s) {
    if (s.error().Is(sql::kNoRows)) return std::optional<store::Owner>();
    return Fail(std::move(s.error()));
  }
  o.CreatedAt = timeutil::Time::Unix(created).UTC();
  if (!perms.empty()) {
    // A text that does not decode leaves the owner with no permissions.
    if (auto v = json::Parse(perms); v && v->IsObject()) {
      for (const auto& [area, level] : v->object()) {
        // Entries whose level isn't a string are skipped. Area and level names aren't checked
        // against the table here; an unknown one grants nothing, since PermSatisfies refuses it.
        if (level.IsString()) o.Permissions[area] = level.text();
      }
    }
  }
  auto rows = db_->Query("SELECT kind, value FROM owner_resources WHERE owner = ? ORDER BY kind, value",
                         {name});
  if (!rows) return Fail(std::move(rows.error()));
  if (auto e = rows->Each([&](sql::Rows& r) { o.Resources.push_back({r.Text(0), r.Text(1)}); }); !e) {
    return Fail(std::move(e.error()));
  }
  return std::optional<store::Owner>(std::move(o));
}

Result<std::vector<store::Owner>> Store::Owners() {
  // Names are collected first, in a scope of their own, so the result set is closed before Owner
  // starts its queries for each name.
  std::vector<std::string> names;
  {
    auto rows = db_->Query("SELECT name FROM owners ORDER BY name");
    if (!rows) return Fail(std::move(rows.error()));
    if (auto s = rows->Each([&](sql::Rows& r) { names.push_back(r.Text(0)); }); !s) {
      return Fail(std::move(s.error()));
    }
  }
  std::vector<store::Owner> out;
  for (const std::string& n : names) {
    auto o = Owner(n);
    if (!o) return Fail(std::move(o.error()));
    // An owner deleted between the two reads comes back empty and is left out of the list.
    if (*o) out.push_back(std::move(**o));
  }
  return out;
}

namespace {

// The query must take the name as its one placeholder and select one text column. No matching row
// gives an empty string, the same answer as a row whose owner is empty, so callers can't tell
// those cases apart.
Result<std::string> OwnerOf(sql::Pool& db, std::string_view q, std::string_view name) {
  std::string owner;
  auto s = db.QueryRow(q, {name}, owner);
  if (!s) {
    if (s.error().Is(sql::kNoRows)) return std::string();
    return Fail(std::move(s.error()));
  }
  return owner;
}

}  // namespace

Result<std::string> Store::OwnerOfAccount(std::string_view account) {
  // Account names match without regard to ASCII case, and LIMIT 1 keeps the answer to one row.
  // Token names in OwnerOfToken are compared without that rule.
  return OwnerOf(*db_, "SELECT owner FROM accounts WHERE name = ? COLLATE NOCASE LIMIT 1", account);
}

Result<std::string> Store::OwnerOfToken(std::string_view token) {
  return OwnerOf(*db_, "SELECT owner FROM api_tokens WHERE name = ?", token);
}

}  // namespace mw::store
