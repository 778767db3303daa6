// The records of the console's people and tenants: accounts, API tokens,
// owners with their resources, and the fixed permission table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "timeutil/time.h"

namespace mw::json {
class Writer;
}

namespace mw::store {

// One console account as read; the one-time-code secret is never part of it.
struct Account {
  std::string Name;
  std::string Role;
  std::string Owner;
  std::string Email;
  bool TOTP = false;
  timeutil::Time CreatedAt;
  std::string CreatedBy;
  bool Disabled = false;
  timeutil::Time LastLogin;  // zero: never
};

// One API token as listed; its hash is never read back.
struct APIToken {
  std::string Name;
  std::string Role;
  std::string Owner;
  timeutil::Time CreatedAt;
  std::string CreatedBy;
  timeutil::Time ExpiresAt;  // zero: never expires
  timeutil::Time LastUsed;   // zero: never used
  bool Revoked = false;
};

// The sign-in material of an account.
struct AccountCredentials {
  std::string PasswordHash;
  std::string TOTPSecret;  // in plain, decrypted
  std::string Role;
  bool Enabled = false;  // exists and is not disabled
};

// A session as its look-up finds it.
struct SessionInfo {
  std::string Account;
  std::string Role;
  timeutil::Time Expires;
  bool Valid = false;
};

// A token as its authentication finds it.
struct TokenAuth {
  std::string Name;
  std::string Role;
  bool Accepted = false;
};

struct OwnerResource {
  std::string Kind;  // only "machine"
  std::string Value;
};

// A tenant: what its credentials may do and the machines it holds.
struct Owner {
  std::string Name;
  std::string Note;
  std::map<std::string, std::string> Permissions;  // area -> level
  std::vector<OwnerResource> Resources;            // by kind, then value
  timeutil::Time CreatedAt;
  std::string CreatedBy;

  // Whether the owner's level in area grants level.
  bool Can(std::string_view area, std::string_view level) const;
  // The values of its "machine" resources, in stored order.
  std::vector<std::string> Machines() const;
};
// Can of an owner that may be absent (false when there is none).
bool Can(const Owner* owner, std::string_view area, std::string_view level);

// The console's JSON of an owner (note and created_by left out when empty).
void WriteJSON(json::Writer& w, const Owner& o);
void WriteJSON(json::Writer& w, const OwnerResource& r);

// Whether role is the admin role ("admin", or its older word "operator").
bool IsAdmin(std::string_view role);

// The permission table: areas in alphabetical order, an area's levels in
// rank order (none for an unknown area), and whether have grants need.
std::vector<std::string> PermAreas();
std::vector<std::string> PermLevelsOf(std::string_view area);
bool PermSatisfies(std::string_view area, std::string_view have, std::string_view need);
// Refuses an entry that names an area or a level outside the table.
Status validPermissions(const std::map<std::string, std::string>& perms);

}  // namespace mw::store
