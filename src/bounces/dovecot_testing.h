// Dovecot for the mailbox tests: dovecot-imapd started from a temporary
// configuration (its own base and state directories, a passwd-file, a
// Maildir, no chroot) on free loopback ports, STARTTLS on one and TLS from
// the first byte on the other, with a certificate of the mail tests' CA.
// Mail is seeded as Maildir files; flags are read from the files' names.
// Tests only.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mail/mail_testing.h"
#include "testing/ports.h"

extern char** environ;

namespace mw::bounces::testing {

inline constexpr const char* kDovecot = "/usr/sbin/dovecot";

struct DovecotOptions {
  // Folders live under "INBOX." (the namespace prefix of some servers).
  bool inboxPrefix = false;
};

// One message file of a folder: its bytes and the flags of its name.
struct Stored {
  std::string raw;
  std::string flags;  // "S" for seen, "" for none
  bool fresh = false;  // still in new/
};

class Dovecot {
 public:
  static std::unique_ptr<Dovecot> Start(std::string& why, DovecotOptions o = {}) {
    if (access(kDovecot, X_OK) != 0) {
      why = "dovecot-imapd is not installed";
      return nullptr;
    }
    auto d = std::unique_ptr<Dovecot>(new Dovecot());
    d->o_ = o;
    d->dir_ = mail::testing::TempDir("dovecot");
    chmod(d->dir_.c_str(), 0755);
    d->ca_ = mail::testing::MakeCA(d->dir_);
    chmod(d->ca_.key.c_str(), 0644);
    d->plain_ = ::mw::testing::FreePort();
    d->tls_ = ::mw::testing::FreePort();
    if (getuid() == 0) {
      d->uid_ = uidOf("dovecot");
      d->gid_ = gidOf("dovecot");
    } else {
      d->uid_ = getuid();
      d->gid_ = getgid();
    }
    std::filesystem::create_directories(d->Maildir(""));
    for (const char* s : {"cur", "new", "tmp"}) {
      std::filesystem::create_directories(d->Maildir("") + "/" + s);
    }
    d->writeConfig();
    d->own(d->dir_ + "/mail");
    if (!d->launch(why)) return nullptr;
    return d;
  }

  ~Dovecot() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  int PlainPort() const { return plain_; }
  int TLSPort() const { return tls_; }
  std::string PlainAddr() const { return "127.0.0.1:" + std::to_string(plain_); }
  std::string TLSAddr() const { return "127.0.0.1:" + std::to_string(tls_); }
  const mail::testing::CA& ca() const { return ca_; }
  static std::string User() { return "desk"; }
  static std::string Password() { return "secret"; }

  // The Maildir of a folder ("" or "INBOX" for the inbox; "Sent" and
  // "INBOX.Sent" both live in .Sent).
  std::string Maildir(std::string folder) const {
    std::string root = dir_ + "/mail/desk";
    if (folder.starts_with("INBOX.")) folder = folder.substr(6);
    if (folder.empty() || folder == "INBOX") return root;
    return root + "/." + folder;
  }

  void MakeFolder(const std::string& folder) {
    for (const char* s : {"cur", "new", "tmp"}) {
      std::filesystem::create_directories(Maildir(folder) + "/" + s);
    }
    own(dir_ + "/mail");
  }

  // Adds a message to a folder, seen or not, received at the given Unix
  // time (now when 0); the path of its file.
  std::string Seed(const std::string& folder, const std::string& raw, bool seen = false,
                   int64_t received = 0) {
    static std::atomic<int> n{0};
    std::string base = std::to_string(received ? received : time(nullptr)) + ".M" +
                       std::to_string(++n) + "P" + std::to_string(getpid()) + ".test";
    std::string dir = Maildir(folder);
    std::string path = seen ? dir + "/cur/" + base + ":2,S" : dir + "/new/" + base;
    std::string tmp = dir + "/tmp/" + base;
    mail::testing::WriteFile(tmp, raw);
    if (received) {
      timespec ts[2] = {{received, 0}, {received, 0}};
      utimensat(AT_FDCWD, tmp.c_str(), ts, 0);
    }
    if (chown(tmp.c_str(), uid_, gid_) != 0) {
    }
    std::filesystem::rename(tmp, path);
    return path;
  }

  // The file of a folder holding raw (line ends aside: dovecot keeps
  // appended mail with bare line feeds).
  std::optional<Stored> Find(const std::string& folder, const std::string& raw) const {
    auto all = Messages(folder);
    auto it = all.find(lf(raw));
    if (it == all.end()) return std::nullopt;
    return it->second;
  }

  // Every message file of a folder by its bytes, line ends as bare line
  // feeds.
  std::map<std::string, Stored> Messages(const std::string& folder) const {
    std::map<std::string, Stored> out;
    for (const char* sub : {"cur", "new"}) {
      std::error_code ec;
      for (auto& e : std::filesystem::directory_iterator(Maildir(folder) + "/" + sub, ec)) {
        std::string name = e.path().filename().string();
        Stored s;
        s.raw = mail::testing::ReadFile(e.path().string());
        s.fresh = std::string(sub) == "new";
        if (size_t c = name.find(":2,"); c != std::string::npos) s.flags = name.substr(c + 3);
        out[lf(s.raw)] = s;
      }
    }
    return out;
  }

  // Makes the folder's next SELECT report a new UIDVALIDITY.
  void Renumber(const std::string& folder) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(Maildir(folder), ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("dovecot-uidlist") || name.starts_with("dovecot.index")) {
        std::filesystem::remove(e.path(), ec);
      }
    }
    // UIDVALIDITY comes from the clock: a new second gives a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }

  // The server goes down as a whole: its login and mail processes can
  // outlive the master by seconds, holding their clients' connections.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waited for but not yet reaped, the master's id cannot name
      // another group when the rest of its own is killed.
      siginfo_t info;
      waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
      kill(-pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = 0;
    }
  }

  bool Restart(std::string& why) {
    Stop();
    return launch(why);
  }

 private:
  Dovecot() = default;

  static std::string lf(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      out += s[i];
    }
    return out;
  }

  static uid_t uidOf(const char* name) {
    std::string line;
    std::ifstream f("/etc/passwd");
    while (std::getline(f, line)) {
      if (line.starts_with(std::string(name) + ":")) {
        auto p = line.find(':', line.find(':') + 1);
        return static_cast<uid_t>(std::stoul(line.substr(p + 1)));
      }
    }
    return 0;
  }
  static gid_t gidOf(const char* name) {
    std::string line;
    std::ifstream f("/etc/passwd");
    while (std::getline(f, line)) {
      if (line.starts_with(std::string(name) + ":")) {
        auto p = line.find(':', line.find(':') + 1);
        p = line.find(':', p + 1);
        return static_cast<gid_t>(std::stoul(line.substr(p + 1)));
      }
    }
    return 0;
  }
  void own(const std::string& path) {
    std::error_code ec;
    if (chown(path.c_str(), uid_, gid_) != 0) {
    }
    for (auto& e : std::filesystem::recursive_directory_iterator(path, ec)) {
      if (chown(e.path().c_str(), uid_, gid_) != 0) {
      }
    }
  }

  void writeConfig() {
    bool root = getuid() == 0;
    std::string me = root ? "" : std::string(getpwuid(getuid())->pw_name);
    std::string users = root ? "default_internal_user = dovecot\ndefault_internal_group = dovecot\n"
                               "default_login_user = dovenull\n"
                             : "default_internal_user = " + me + "\ndefault_internal_group = " +
                                   std::string(getgrgid(getgid())->gr_name) +
                                   "\ndefault_login_user = " + me + "\n";
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::create_directories(dir_ + "/state");
    mail::testing::WriteFile(
        dir_ + "/passwd", "desk:{PLAIN}secret:" + std::to_string(uid_) + ":" + std::to_string(gid_) +
                              "::" + dir_ + "/mail/desk::\n");
    std::string conf =
        "base_dir = " + dir_ + "/run\n" + "state_dir = " + dir_ + "/state\n" + "log_path = " +
        dir_ + "/dovecot.log\n" +
        "protocols = imap\nlisten = 127.0.0.1\nssl = yes\n" + "ssl_cert = <" + ca_.cert + "\n" +
        "ssl_key = <" + ca_.key + "\n" +
        "ssl_min_protocol = TLSv1.2\ndisable_plaintext_auth = yes\nauth_mechanisms = plain\n"
        "auth_failure_delay = 0\nfirst_valid_uid = 0\nmail_max_userip_connections = 200\n" +
        users + "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " +
        dir_ + "/passwd\n}\n" + "userdb {\n  driver = passwd-file\n  args = username_format=%u " +
        dir_ + "/passwd\n}\n" + "mail_location = maildir:" + dir_ + "/mail/%u\n" +
        "namespace inbox {\n  inbox = yes\n  separator = .\n" +
        (o_.inboxPrefix ? "  prefix = INBOX.\n" : "") + "}\n" +
        "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = " +
        std::to_string(plain_) + "\n  }\n  inet_listener imaps {\n    port = " +
        std::to_string(tls_) + "\n    ssl = yes\n  }\n}\n" +
        "service anvil {\n  chroot =\n}\n" + (root ? "service auth {\n  user = root\n}\n" : "") +
        "service imap {\n  process_limit = 256\n}\n";
    mail::testing::WriteFile(dir_ + "/dovecot.conf", conf);
  }

  bool launch(std::string& why) {
    std::string conf = dir_ + "/dovecot.conf";
    std::vector<std::string> args{kDovecot, "-F", "-c", conf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = dir_ + "/stdout.log";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // A process group of its own, so that Stop reaches every process.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, kDovecot, &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      why = "cannot start dovecot";
      return false;
    }
    // Ready when both ports take connections.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
      if (accepts(plain_) && accepts(tls_)) return true;
      int st;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        why = "dovecot stopped: " + mail::testing::ReadFile(out) +
              mail::testing::ReadFile(dir_ + "/dovecot.log");
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "dovecot did not listen: " + mail::testing::ReadFile(dir_ + "/dovecot.log");
    return false;
  }

  static bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  DovecotOptions o_;
  std::string dir_;
  mail::testing::CA ca_;
  int plain_ = 0, tls_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  pid_t pid_ = 0;
};

}  // namespace mw::bounces::testing
