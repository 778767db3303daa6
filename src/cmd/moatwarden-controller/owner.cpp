// Identity checks and changes of the administration commands. They run as
// root on trees that other users may write, so no path is ever followed
// through a symbolic link while owners change.
#include "cmd/moatwarden-controller/owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "files/files.h"

namespace mw::cmd {

namespace {

std::string userNameOf(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

// An executable file named `name` in a directory of PATH; relative entries
// are skipped, so the advice never names a program of the current folder.
bool onPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest = path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir[0] == '/') {
      std::string file = std::string(dir) + "/" + name;
      struct stat st;
      if (::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0)
        return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// Gives the entry `name` of the open directory dirfd (path is its name for
// messages), and all it holds, to uid and gid (-1 leaves one unchanged).
Status chownAt(int dirfd, const char* name, const std::string& path, uid_t uid, gid_t gid) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Sprintf("lstat %s: %s", path, files::ErrnoText(errno)));
  }
  if (::fchownat(dirfd, name, uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Sprintf("chown %s: %s", path, files::ErrnoText(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  // O_NOFOLLOW: a directory swapped for a link since the status query is
  // refused, not entered.
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, files::ErrnoText(errno)));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(Sprintf("open %s: %s", path, files::ErrnoText(e)));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) {
    int e = errno;
    ::closedir(d);
    return Fail(Sprintf("readdirent %s: %s", path, files::ErrnoText(e)));
  }
  std::sort(names.begin(), names.end());
  std::string prefix = path.ends_with('/') ? path : path + "/";
  for (const std::string& n : names) {
    if (Status st = chownAt(fd, n.c_str(), prefix + n, uid, gid); !st) {
      ::closedir(d);
      return st;
    }
  }
  ::closedir(d);
  return {};
}

}  // namespace

int (*setGroupsCall)(size_t n, const gid_t* groups) = ::setgroups;

std::string serviceUserName() {
  if (const passwd* pw = ::getpwnam(kServiceUser)) return pw->pw_name;
  return kServiceUser;
}

std::pair<std::string, bool> mayAdminister(const std::string& dir) {
  std::string name = serviceUserName();
  uid_t euid = ::geteuid();
  if (euid == 0) return {name, true};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {name, false};
  if (st.st_uid != euid) return {name, false};
  if (const passwd* pw = ::getpwuid(euid)) name = pw->pw_name;
  return {name, true};
}

Status becomeOwnerOf(const std::string& dir) {
  if (::geteuid() != 0) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return {};
  if (st.st_uid == 0) return {};
  std::string name = userNameOf(st.st_uid);
  gid_t gid = st.st_gid;
  // Keeping root's supplementary groups would leave the process in them
  // after the switch, so a failure here stops it like the other two steps.
  if (setGroupsCall(1, &gid) != 0) {
    Error cause(files::ErrnoText(errno));
    return Fail(Errorf("becoming %s (group) to work on %s: %w", name, dir, cause));
  }
  // glibc applies both changes to every thread of the process.
  if (::setgid(st.st_gid) != 0) {
    Error cause(files::ErrnoText(errno));
    return Fail(Errorf("becoming %s (group) to work on %s: %w", name, dir, cause));
  }
  if (::setuid(st.st_uid) != 0) {
    Error cause(files::ErrnoText(errno));
    return Fail(Errorf("becoming %s to work on %s: %w", name, dir, cause));
  }
  return {};
}

std::string asRoot(std::string_view line) {
  for (const char* prog : {"sudo", "doas"}) {
    if (onPath(prog)) return std::string(prog) + " " + std::string(line);
  }
  return "su -c " + Quote(line);
}

Status chownTree(const std::string& dir, int uid, int gid) {
  return chownAt(AT_FDCWD, dir.c_str(), dir, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

Status groupToServiceUser(const std::string& dir) {
  if (::geteuid() != 0) return {};
  const passwd* pw = ::getpwnam(kServiceUser);
  if (pw == nullptr) return {};
  return chownTree(dir, -1, static_cast<int>(pw->pw_gid));
}

}  // namespace mw::cmd
