// What the service benchmarks share: the built program run in a child on a
// generated configuration tree with free loopback ports, and an HTTP probe
// of its listeners (plain or TLS, the certificate not checked).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/library.h"
#include "shipped/shipped.h"
#include "tree_fixture.h"

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

// The shipped library where the benchmark's copy of the program reads it,
// and where this process's own loads look too.
inline void UseBenchLibrary() {
  static const bool done = [] {
    if (!std::filesystem::exists(std::string(MOAT_LIBRARY_DIR) + "/packs")) mw::shipped::Write(MOAT_LIBRARY_DIR);
    mw::config::SetLibraryDir(MOAT_LIBRARY_DIR);
    return true;
  }();
  (void)done;
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A loopback port free now: the one the system picks for port 0.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t n = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), n);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A configuration tree: controller.yaml on free ports with its state
// directory inside the tree, and `machines` declarations m0, m1, … over the
// shipped library. Without default packs a machine that is not declared
// runs no rule and so shares with no one.
struct ServiceTree {
  std::filesystem::path dir, state;
  int agentsPort = 0, apiPort = 0;
  bool tls = false;
};

inline ServiceTree WriteServiceTree(const std::filesystem::path& dir, int machines, bool tls,
                                    bool default_packs = true) {
  UseBenchLibrary();
  ServiceTree t{dir, dir / "state", FreePort(), FreePort(), tls};
  std::string yaml = "listen:\n  agents: \"127.0.0.1:" + std::to_string(t.agentsPort) +
                     "\"\n  api: \"127.0.0.1:" + std::to_string(t.apiPort) + "\"\nstate: " + t.state.string() +
                     "\nlevel: standard\nagent_state: test\npacks: " + (default_packs ? "[openssh]" : "[]") +
                     "\nsync_every: 30s\nupdates: \"off\"\n";
  if (!tls) yaml += "tls: {off: true}\n";
  WriteFile(dir / "controller.yaml", yaml);
  WriteFile(dir / "lists/bad-net.yaml", "list: bad-net\nprefixes: [192.0.2.0/24, 198.51.100.0/24]\nblock: fleet\n");
  const char* packs[] = {"[openssh, web-essentials]", "[openssh, postfix-dovecot]", "[openssh, mariadb]",
                         "[openssh, bind]", ""};
  for (int i = 0; i < machines; ++i) {
    std::string name = "m" + std::to_string(i);
    std::string text = "agent: " + name + "\ngroup: " + (i % 2 ? "front" : "back") + "\n";
    if (const char* p = packs[i % 5]; *p != '\0') text += std::string("packs: ") + p + "\n";
    if (i % 3 == 0) text += "state: on\n";
    if (i % 4 == 0) text += "rules:\n  ssh:\n    threshold: 4/10m\n  ssh-root:\n    state: detect-only\n";
    WriteFile(dir / "agents" / (name + ".yaml"), text);
  }
  std::filesystem::create_directories(t.state);
  return t;
}

// Copies the database at from into to (which must not exist) as SQLite
// writes a fresh file; false on failure.
inline bool CopyDatabase(const std::string& from, const std::string& to) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "VACUUM INTO ?", -1, &st, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_bind_text(st, 1, to.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK;
  ok = ok && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

// The service in a child: standard error into log, standard output dropped.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Runs the service on the tree at config.
  bool Start(const std::filesystem::path& config, const std::filesystem::path& log) {
    return Run({"-config", config.string()}, log);
  }
  // Runs the program with args.
  bool Run(std::vector<std::string> args, const std::filesystem::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string program = MOAT_PROGRAM;
    std::vector<char*> argv{program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }
  bool Running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return false;
    }
    return true;
  }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The child's process id; -1 when none runs.
  pid_t pid() const { return pid_; }
  // Waits for the exit; its status, -1 for a signal, -2 after the timeout
  // (the child is killed then).
  int Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto until = Clock::now() + timeout;
    while (Running()) {
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -2;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// One GET of path on the loopback port; true once a status line came back
// within the timeout.
inline bool Answers(int port, bool tls, const std::string& path, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char buf[16] = {};
  if (ok && tls) {
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());  // no verification: a probe
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1 && SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0 &&
         SSL_read(ssl, buf, 8) == 8;
    SSL_free(ssl);
  } else if (ok) {
    ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size()) &&
         ::recv(fd, buf, 8, MSG_WAITALL) == 8;
  }
  ::close(fd);
  return ok && std::string_view(buf, 7) == "HTTP/1.";
}

// Polls both listeners until each has answered once, or the child ends, or
// the timeout passes.
inline bool WaitBothAnswer(Child& child, const ServiceTree& t, std::chrono::seconds timeout) {
  const auto until = Clock::now() + timeout;
  bool agents = false, api = false;
  while (!(agents && api)) {
    if (Clock::now() > until || !child.Running()) return false;
    if (!agents) agents = Answers(t.agentsPort, t.tls, "/", std::chrono::milliseconds(5000));
    if (!api) api = Answers(t.apiPort, false, "/v1/agents", std::chrono::milliseconds(5000));
    if (!(agents && api)) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace bench
