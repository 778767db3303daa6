// An https server on loopback for the tests of fetched documents: its
// self-signed certificate kept in a folder of its own, and the options of a
// fetch client that pins that certificate and lets the server's own address
// past the public-only guard (every other address is judged as in service).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "http/client.h"
#include "http/handler.h"
#include "http/server.h"
#include "sources/fetch.h"
#include "tlsutil/tlsutil.h"

namespace mw::sources::testing {

class LoopbackHTTPS {
 public:
  // Serves handler on 127.0.0.1 with a certificate made in dir (removed
  // again at the end); check ok() after.
  LoopbackHTTPS(std::string dir, const http::Handler& handler) : dir_(std::move(dir)) {
    auto pair = tlsutil::EnsureSelfSigned(dir_);
    if (!pair) {
      ADD_FAILURE() << pair.error().message();
      return;
    }
    rt_ = std::make_unique<http::Runtime>(http::Runtime::Options{1, 4});
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.tls = *http::TlsConfig::FromPem(pair->first.CertPEM, pair->first.KeyPEM);
    auto s = http::Server::Listen(*rt_, o, handler);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server_ = std::move(*s);
    server_->Start();
    addr_ = server_->Addr();
    options_ = FetchOptions();
    options_.pin_sha256 = tlsutil::Fingerprint(pair->first);
    options_.dial_guard = [own = addr_](std::string_view a) -> Status {
      if (a == own) return {};
      return publicOnly(a);
    };
  }
  ~LoopbackHTTPS() {
    if (server_) server_->Shutdown(std::chrono::milliseconds(0));
    server_.reset();  // before the runtime it runs on
    rt_.reset();
    std::filesystem::remove_all(dir_);
  }
  LoopbackHTTPS(const LoopbackHTTPS&) = delete;
  LoopbackHTTPS& operator=(const LoopbackHTTPS&) = delete;

  bool ok() const { return server_ != nullptr; }
  // "127.0.0.1:port".
  const std::string& addr() const { return addr_; }
  std::string URL(const std::string& path) const { return "https://" + addr_ + path; }
  // FetchOptions with the pin and the guard that admits this server.
  const http::ClientOptions& clientOptions() const { return options_; }

 private:
  std::string dir_;
  std::unique_ptr<http::Runtime> rt_;
  std::unique_ptr<http::Server> server_;
  std::string addr_;
  http::ClientOptions options_;
};

}  // namespace mw::sources::testing
