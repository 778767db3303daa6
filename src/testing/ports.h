// Free loopback ports for the servers tests start. For tests only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <mutex>
#include <random>
#include <set>

namespace mw::testing {

// A loopback port that was free a moment ago for every socket type given
// (SOCK_STREAM, SOCK_DGRAM; a DNS server wants both). It is drawn below the
// kernel's ephemeral range, where the servers of tests running beside this
// one (bound to port 0) and their outgoing connections never land, so the
// moment between this check and the server's own bind is not a race. No
// port is handed out twice in one process.
inline int FreePort(std::initializer_list<int> types = {SOCK_STREAM}) {
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  static std::set<int> given;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> below(20000, 32767);
  for (int tries = 0;; ++tries) {
    // Should that range be full, the kernel's choice.
    int port = tries < 200 ? below(pick) : 0;
    if (given.contains(port)) continue;
    bool free = true;
    for (int type : types) {
      const int fd = ::socket(AF_INET, type, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      socklen_t len = sizeof a;
      free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
      if (fd >= 0) ::close(fd);
      if (!free) break;
      port = ntohs(a.sin_port);
    }
    if (free && !given.contains(port)) {
      given.insert(port);
      return port;
    }
  }
}

}  // namespace mw::testing
