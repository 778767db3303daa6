// The server: the listener and its accept loop, and the Server handle. The
// connection loop, the exchange, answers, streams and shutdown each have a
// file of their own (see server_internal.h).
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <cstdlib>

#include "http/server_internal.h"
#include "net/addr.h"

namespace mw::http {

using namespace internal;

// Binds the listening socket, accepts connections and starts a Session coroutine for each, behind
// the Server handle its owner holds. Listen resolves and binds before it returns, so address
// errors show up there; Start then spawns AcceptLoop, and Serve does the same and blocks until the
// server is closed. A connection stays in conns, guarded by mu, from its accept until Forget, and
// the limit and the counters go by that map.
const ErrorKind kErrServerClosed{"http: Server closed"};

namespace internal {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace internal

std::string RemoteHost(std::string_view remote_addr) {
  auto hp = net::SplitHostPort(remote_addr);
  if (!hp) return std::string(remote_addr);
  return hp->host;
}

awaitable<void> Server::Impl::AcceptLoop() {
  // The coroutine is detached, so it holds the Impl alive itself while it waits.
  auto self = shared_from_this();
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    error_code ec;
    // The socket is tied to the loop picked here, not to the acceptor's, and Session is later
    // spawned on that socket's executor.
    asio::io_context& loop = rt.Next();
    tcp::socket sock(loop);
    co_await acceptor.async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (Stopping() || ec == asio::error::operation_aborted) {
        std::lock_guard lock(mu);
        accepting = false;
        cv.notify_all();
        co_return;
      }
      // Out of descriptors and the like: back off a little, as Go does.
      Log("http: accept error", ec.message(), addr);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>();
    conn->ex = sock.get_executor();
    conn->loop = &loop;
    {
      // The check and the insertion share one lock, so a connection is either in conns when
      // stopping is set or dropped here.
      std::lock_guard lock(mu);
      if (stopping) continue;  // the socket closes as it goes out of scope
      if (opt.max_conns > 0 && conns.size() >= opt.max_conns) {
        Log("http: connection refused", "too many connections", addr);
        continue;  // closed the same way: the client tries again later
      }
      conn->id = next_id++;
      conns.emplace(conn->id, conn);
    }
    asio::co_spawn(conn->ex, Session(std::move(sock), conn), asio::detached);
  }
}

void Server::Impl::Forget(uint64_t id) {
  {
    std::lock_guard lock(mu);
    conns.erase(id);
    // Only the stop waits, for the last one: a wake-up per connection would
    // have it contend with the loops for the lock ten thousand times.
    if (conns.empty()) cv.notify_all();
  }
  // Called after mu is released, as it may take the runtime's trim lock.
  rt.ConnectionClosed();
}

Result<std::unique_ptr<Server>> Server::Listen(Runtime& runtime, ServerOptions options, Handler handler) {
  auto hp = net::SplitHostPort(options.addr);
  if (!hp) return Fail(Errorf("listen tcp %s: %w", options.addr, hp.error()));
  auto impl = std::make_shared<Impl>(runtime.impl(), std::move(options), std::move(handler));
  auto& [host, port] = *hp;  // net::HostPort
  error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    // The first endpoint that binds wins. "::" is tried first and takes both families with v6_only
    // off; plain IPv4 is for hosts where that fails.
    eps.emplace_back(asio::ip::address_v6::any(), 0);
    eps.emplace_back(asio::ip::address_v4::any(), 0);
  } else {
    tcp::resolver resolver(*runtime.impl().iocs[0]);
    auto results = resolver.resolve(host, port.empty() ? "0" : port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Fail(Errorf("listen tcp %s: %s", impl->opt.addr, ec.message()));
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
  // The whole text must be a number: "80x" stops at x and is refused. "0" passes and lets the
  // system choose a port.
  char* end = nullptr;
  unsigned long pnum = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || pnum > 65535) {
    return Fail(Errorf("listen tcp %s: invalid port %q", impl->opt.addr, port));
  }
  std::string last_err = "no address";
  for (auto ep : eps) {
    ep.port(static_cast<unsigned short>(pnum));
    tcp::acceptor& a = impl->acceptor;
    a.open(ep.protocol(), ec);
    if (ec) {
      last_err = ec.message();
      continue;
    }
    a.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.address().is_v6() && host.empty()) a.set_option(asio::ip::v6_only(false), ec);
    a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    last_err = ec.message();
    error_code ignored;
    // Closing lets the next endpoint open the same acceptor, and makes is_open() below mean that
    // one succeeded.
    a.close(ignored);
  }
  if (!impl->acceptor.is_open()) return Fail(Errorf("listen tcp %s: %s", impl->opt.addr, last_err));
  // Read back from the socket, so a port given as 0 shows as the one really bound.
  impl->addr = FormatEndpoint(impl->acceptor.local_endpoint(ec));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  bool running;
  {
    std::lock_guard lock(impl_->mu);
    running = impl_->started && !impl_->stopping;
  }
  if (running) Shutdown(std::chrono::milliseconds(0));
}

std::string Server::Addr() const { return impl_->addr; }

void Server::SetTls(std::shared_ptr<const TlsConfig> tls) {
  // Only replaces a configuration: a server set up without TLS stays without, and a null one is
  // ignored.
  if (!tls || !std::atomic_load(&impl_->opt.tls)) return;
  std::atomic_store(&impl_->opt.tls, std::move(tls));
}

void Server::Start() {
  {
    std::lock_guard lock(impl_->mu);
    // A second call does nothing, and a stopped server can't be started again.
    if (impl_->started || impl_->stopping) return;
    impl_->started = true;
    impl_->accepting = true;
  }
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->AcceptLoop(), asio::detached);
}

Status Server::Serve() {
  Start();
  impl_->closed.Wait();
  return Fail(mw::Error(kErrServerClosed));
}

size_t Server::BufferedBytes() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  // The lock keeps the map still but not the counters, so the sum is a moment's estimate.
  for (const auto& [id, c] : impl_->conns) n += c->buffered.load();
  return n;
}

int Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

}  // namespace mw::http
