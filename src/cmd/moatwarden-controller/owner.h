// Who may run an administration command, the switch to the owner of the
// configuration directory, and giving a tree to the service user's group.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace mw::cmd {

// The account the service runs as.
inline constexpr const char* kServiceUser = "moatwarden";

// The service user's name as the user database has it, else the literal.
std::string serviceUserName();

// Whether the calling process may run an administration command on dir:
// root always, anyone else only when the directory (links followed) exists
// and belongs to its effective user. The name is the service user's, for
// the refusal, except when allowed as the owner (the caller's own name then).
std::pair<std::string, bool> mayAdminister(const std::string& dir);

// Run as root on a directory owned by someone other than root, takes that
// owner's user, group and only that group for the whole process, every
// thread included. Does nothing (no error) when not root, when the
// directory cannot be read, or when root owns it.
Status becomeOwnerOf(const std::string& dir);
// The call becomeOwnerOf sets the supplementary groups with (::setgroups);
// tests replace it to make it fail.
extern int (*setGroupsCall)(size_t n, const gid_t* groups);

// Advice for running the command line as root: "sudo LINE" or "doas LINE"
// when one of them is on PATH, else `su -c "LINE"` with the line quoted.
std::string asRoot(std::string_view line);

// Run as root with a "moatwarden" account, gives every entry of the tree
// under dir (dir first, directories before what they hold) to that
// account's group, owners unchanged. Symbolic links are never followed: a
// link gets the group itself. Returns the first failure (the walk's, or
// "chown PATH: reason"); does nothing when not root or without the account.
Status groupToServiceUser(const std::string& dir);

// Gives every entry of the tree under dir to uid and gid the same way,
// never following a symbolic link and never leaving the tree.
Status chownTree(const std::string& dir, int uid, int gid);

}  // namespace mw::cmd
