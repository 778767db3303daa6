// dnsmasq on a free loopback port for the tests of DNS lookups: started
// once per test program, stopped at its exit. Tests only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/ports.h"

extern char** environ;

namespace mw::net::testing {

// Starts dnsmasq answering only from what it is given: conf (written to a
// file: only there does it read a quoted text with a comma as one string)
// and args. Its "127.0.0.1:port" once ready(server) holds; none when
// dnsmasq is missing or never answers (a loaded machine may take seconds).
inline std::optional<std::string> StartDnsmasq(const std::string& conf, std::vector<std::string> args,
                                               const std::function<bool(const std::string&)>& ready) {
  if (::access("/usr/sbin/dnsmasq", X_OK) != 0) return std::nullopt;
  char tmpl[] = "/tmp/dnsmasq_test.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return std::nullopt;
  const std::string dir = tmpl;
  // dnsmasq answers on UDP and TCP alike.
  const int port = ::mw::testing::FreePort({SOCK_DGRAM, SOCK_STREAM});
  std::ofstream(dir + "/dnsmasq.conf") << conf;
  args.insert(args.begin(), {"dnsmasq", "--keep-in-foreground", "--conf-file=" + dir + "/dnsmasq.conf",
                             "--no-resolv", "--no-hosts", "--port=" + std::to_string(port),
                             "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=" + dir + "/pid",
                             "--log-facility=" + dir + "/log"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/usr/sbin/dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  // Every one started is stopped, and its folder removed, at exit.
  static std::vector<std::pair<pid_t, std::string>> started;
  if (started.empty()) {
    std::atexit([] {
      for (const auto& [p, d] : started) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
        std::filesystem::remove_all(d);
      }
    });
  }
  started.emplace_back(pid, dir);
  const std::string server = "127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 300; ++i) {
    if (ready(server)) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace mw::net::testing
