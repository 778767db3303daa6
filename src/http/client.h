// The HTTP client for every outside call, over libcurl: a time-out for the
// whole exchange, a byte cap that refuses oversize answers, transparent gzip,
// cancellation, no proxy from the environment, and a hook that can refuse a
// connection by the address it is about to reach.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/header.h"
#include "http/signal.h"

namespace mw::http {

// A body longer than the caller's cap (Client::Do).
extern const ErrorKind kErrBodyTooLarge;
// The client's time-out passed.
extern const ErrorKind kErrTimeout;
// The request's cancel signal closed.
extern const ErrorKind kErrCanceled;

struct ClientOptions {
  // The whole exchange: connecting, sending, the answer's header and body.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Redirects followed (GET after 301/302/303, as Go does); 0 answers the
  // redirect itself.
  int max_redirects = 10;
  // A redirect from an https URL to an http one fails the request instead
  // of being followed, so that what was asked for over TLS never comes back
  // in the clear.
  bool refuse_downgrade = false;
  // Sent as User-Agent unless the request sets one.
  std::string user_agent = "moatwarden-controller";
  // Called with every address about to be connected, as "ip:port"
  // ("[2001:db8::1]:443" for IPv6), also for redirects and every address a
  // name resolves to. An error refuses that connection; the request then
  // fails with that error wrapped.
  std::function<Status(std::string_view address)> dial_guard;
  // Trusted certificates (PEM) used in place of the system's bundle; for
  // tests and pinned peers.
  std::string ca_pem;
  // A pinned peer: the SHA-256 of its leaf certificate, 64 hex digits. When
  // set, the certificate must have exactly that digest, checked during the
  // handshake before anything is sent, in place of the authority and name
  // checks (a self-signed certificate carries neither).
  std::string pin_sha256;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  Header header;
  std::string body;
  // Closing it abandons the request (kErrCanceled).
  std::optional<Signal> cancel;

  // Asks for the body only when it changed since the copy the caller holds:
  // If-None-Match with its entity tag and If-Modified-Since with its date
  // (either may be empty). A 304 answer means the held copy is current.
  void Conditional(std::string_view etag, std::string_view last_modified);
};

struct ClientResponse {
  int status = 0;
  Header header;  // of the final answer; without Content-Encoding when gzip was undone
  std::string body;
  std::string url;  // the final URL after redirects
};

// The answer of Client::Open, its body read as it arrives.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  virtual int status() const = 0;
  virtual const Header& header() const = 0;
  virtual const std::string& url() const = 0;
  // Reads up to n bytes of the body; 0 at its end. Fails on a transport
  // error, the time-out or cancellation.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Thread-safe: every call makes its own transfer.
class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends the request and reads the whole answer. More than max_bytes of body
  // (after gzip is undone) fails with kErrBodyTooLarge; exactly max_bytes is
  // fine. Any HTTP status is an answer, not an error.
  Result<ClientResponse> Do(const ClientRequest& request, int64_t max_bytes) const;

  // Sends the request and returns once the final answer's header is in; the
  // body is read through the stream. The time-out still covers the body.
  Result<std::unique_ptr<ClientStream>> Open(const ClientRequest& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace mw::http
