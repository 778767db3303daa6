// HTTP/1.1 servers, plain or over TLS. Network I/O, time-outs and waiting
// streams are asynchronous on a few I/O threads; handlers run on a worker
// pool, so a blocked handler holds one worker and an idle stream holds none.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"

namespace mw::log {
class Logger;
}

namespace mw::http {

// The I/O threads and the worker pool that servers share. It must outlive
// every server built on it; destroying it waits for running handlers.
class Runtime {
 public:
  struct Options {
    int io_threads = 2;
    // Threads for handlers; when all are held and requests wait, more are
    // started, up to max_workers, and retired again when idle.
    int workers = 32;
    int max_workers = 1024;
    // Where a failure no connection could catch is logged; none when null.
    log::Logger* log = nullptr;
  };
  Runtime();
  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// TLS settings of a listener: one certificate (with its chain), TLS 1.2 or
// newer, ALPN answering "http/1.1" (the only protocol these servers speak).
// Shared read-only by every connection.
class TlsConfig {
 public:
  // From PEM texts: the certificate followed by its chain, and the matching
  // private key. Fails when either does not parse or they do not match.
  static Result<std::shared_ptr<const TlsConfig>> FromPem(std::string_view cert_pem, std::string_view key_pem);
  // The same from two files.
  static Result<std::shared_ptr<const TlsConfig>> FromFiles(const std::string& cert_path,
                                                            const std::string& key_path);
  ~TlsConfig();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  TlsConfig();
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  // "host:port"; an empty host (":17453") listens on every interface, port 0
  // picks a free port (see Server::Addr).
  std::string addr;
  // Time allowed for a request's header: the first request's from the
  // connection's start (after the TLS handshake, which has this much time of
  // its own), a later one's from its first byte.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // Time a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Time a client may take none of a stream's chunk before the connection
  // is closed: a client that stopped reading holds no connection for ever.
  std::chrono::milliseconds stream_write_timeout{std::chrono::seconds(120)};
  // Request line and header fields together; larger requests get 431.
  std::size_t max_header_bytes = 1 << 20;
  // Request bodies; larger ones get 413 "request body too large" and the
  // connection is closed. Reading a body is bounded by idle_timeout unless
  // its route's head stage gives a read time-out of its own.
  std::size_t max_body_bytes = 1 << 20;
  // Finds the head stage of a request's route (see HeadStage); a handler
  // that is a Mux's AsHandler() is asked by itself when this is unset.
  std::function<HeadStage(Request&)> head_lookup;
  // TLS when set, plain HTTP otherwise.
  std::shared_ptr<const TlsConfig> tls;
  // Where connection-level failures are logged (debug level); none when null.
  log::Logger* log = nullptr;
  // Connections held at once; one accepted beyond is closed at once, so
  // that the descriptors left stay for the rest of the process (0: no cap).
  std::size_t max_conns = 0;
};

// Serve's result after Shutdown, as Go's http.ErrServerClosed.
extern const ErrorKind kErrServerClosed;

class Server {
 public:
  // Binds the listener; nothing is accepted before Start or Serve. Fails
  // when the address does not parse or cannot be bound.
  static Result<std::unique_ptr<Server>> Listen(Runtime& runtime, ServerOptions options, Handler handler);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Shuts down at once (no grace) when still serving.
  ~Server();

  // The bound address as "ip:port" ("127.0.0.1:43121", "[::]:17453").
  std::string Addr() const;

  // Replaces the certificate pair of a TLS server for the connections
  // accepted from now on; a plain server, or a null pair, changes nothing.
  void SetTls(std::shared_ptr<const TlsConfig> tls);

  // Starts accepting connections and returns at once.
  void Start();
  // Starts (when not started) and blocks until the server is shut down;
  // returns an error of kind kErrServerClosed then.
  Status Serve();

  // Graceful shutdown: stops accepting, closes idle connections, ends open
  // streams, and waits for requests in progress until they finish or `grace`
  // has passed; then every connection still open is closed and the requests
  // still running see their done signal closed. Returns when all is closed or
  // at the deadline.
  void Shutdown(std::chrono::milliseconds grace);

  // Connections open now (for tests and vitals).
  int OpenConnections() const;
  // The read buffers the open connections hold, in bytes (for tests).
  size_t BufferedBytes() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The host part of a remote address ("192.0.2.1" of "192.0.2.1:5000", "::1"
// of "[::1]:5000"); the whole text when it carries no port.
std::string RemoteHost(std::string_view remote_addr);

}  // namespace mw::http
