// Handlers on the worker pool: a plain connection's request as one Exchange
// (the worker sends a buffered answer itself while the loop watches the
// socket), and any handler step run while the client is watched.
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>

#include "http/server_internal.h"
#include "http/tlsstream.h"

namespace mw::http {

using namespace internal;

void Server::Impl::ArmIdle(const std::shared_ptr<IdleWatch>& iw, std::chrono::steady_clock::time_point at,
                           std::chrono::milliseconds idle) {
  iw->armed = true;
  iw->timer.expires_at(at);
  iw->timer.async_wait([iw, idle](error_code) {
    if (!iw->alive) return;
    iw->armed = false;
    auto cur = iw->current.lock();
    if (!cur || cur->resumed) return;  // the next exchange arms it again
    auto now = std::chrono::steady_clock::now();
    int64_t since = cur->idle_since.load();
    if (since == 0) {  // the handler still runs: idleness has not begun
      ArmIdle(iw, now + idle, idle);
      return;
    }
    auto due = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since)) + idle;
    if (now < due) {
      ArmIdle(iw, due, idle);
      return;
    }
    cur->timed_out = true;
    cur->StopWatching();
  });
}

template <class Stream>
awaitable<std::shared_ptr<Exchange>> Server::Impl::RunExchange(Stream& stream, std::shared_ptr<Conn> conn,
                                                               std::shared_ptr<IdleWatch> iw, Request& req,
                                                               ResponseWriter& w, bool& keep_alive, Prepared& prepared,
                                                               beast::flat_buffer& buffer, uint64_t kind) {
  bool buffered = buffer.size() > 0;
  if constexpr (std::is_same_v<Stream, TlsStream>) buffered = buffered || stream.Buffered();
  auto& sock = RawSocket(stream);
  auto loop = stream.get_executor();
  // Weak: the exchange holds the suspended coroutine, whose frame this is.
  // Whoever resumes it holds it while the coroutine runs on.
  std::weak_ptr<Exchange> result;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto resume) {
        auto ex = std::make_shared<ExchangeOp<decltype(resume)>>(std::move(resume));
        result = ex;
        ex->sock = &sock;
        int fd = sock.native_handle();
        Signal done = req.done;
        // The watcher: during the handler, the client's end closes done;
        // afterwards, its next bytes end the exchange. It reads them into
        // the connection's buffer (over TLS raw, into the stream's stash;
        // the coroutine is suspended, the worker does not touch either): a
        // wait or a peek would cost one more system call per request, and
        // asio tries a read at once without registering anything with epoll.
        auto watched = [ex, done](error_code ec) {
          ex->watching = false;
          // Bytes are the next (maybe pipelined) request: the client is
          // still there.
          if (ec && ec != asio::error::operation_aborted) {
            ex->client_ended = true;
            done.Close();
          }
          if (ex->pending.fetch_sub(1) == 1) ex->Resume();
        };
        if (!buffered) {
          if constexpr (std::is_same_v<Stream, TlsStream>) {
            stream.async_watch([watched](error_code ec, size_t) { watched(ec); });
          } else {
            sock.async_read_some(buffer.prepare(kReadChunk), [watched, &buffer](error_code ec, size_t n) {
              buffer.commit(n);
              watched(ec);
            });
          }
        } else {
          // Pipelined requests are buffered already: reading more before
          // they are answered would let a client that never reads fill our
          // memory instead of its socket. Only watch for its end.
          sock.async_wait(tcp::socket::wait_read, [ex, done, fd](error_code ec) {
            ex->watching = false;
            if (ec && ec != asio::error::operation_aborted) {
              done.Close();
            } else if (!ec) {
              char c;
              ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
              if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) done.Close();
            }
            if (ex->pending.fetch_sub(1) == 1) ex->Resume();
          });
        }
        iw->current = ex;
        if (!iw->armed) ArmIdle(iw, std::chrono::steady_clock::now() + opt.idle_timeout, opt.idle_timeout);
        rt.pool.Post([this, ex, conn, loop, fd, buffered, &stream, &req, &w, &keep_alive, &prepared] {
          RunGuarded(req, w, [&] { Dispatch(w, req); });
          bool need_loop = true;
          if (!w.streaming() && !w.deferred() && !w.has_reader()) {
            if (w.header().Get("Connection") == "close" || Stopping()) keep_alive = false;
            prepared = PrepareBuffered(req, w, keep_alive);
            if constexpr (std::is_same_v<Stream, TlsStream>) {
              SealPrepared(*ex, *conn, stream, prepared, w.body(), keep_alive);
            } else {
              (void)stream;
              SendPrepared(*ex, *conn, fd, prepared, w.body(), keep_alive);
            }
            if (ex->idle) {
              req.done.Close();
              // Stopping is read after the phase went idle: a shutdown
              // either closes this idle connection or is seen here.
              need_loop = buffered || Stopping();
            }
          }
          if (ex->pending.fetch_sub(1) == 1) {
            asio::post(loop, [ex] { ex->Resume(); });
          } else if (need_loop) {
            asio::post(loop, [ex] { ex->StopWatching(); });
          }
        }, kind);
      },
      use_awaitable);
  co_return result.lock();
}

template awaitable<std::shared_ptr<Exchange>> Server::Impl::RunExchange(beast::tcp_stream&, std::shared_ptr<Conn>,
                                                                        std::shared_ptr<IdleWatch>, Request&,
                                                                        ResponseWriter&, bool&, Prepared&,
                                                                        beast::flat_buffer&, uint64_t);
template awaitable<std::shared_ptr<Exchange>> Server::Impl::RunExchange(TlsStream&, std::shared_ptr<Conn>,
                                                                        std::shared_ptr<IdleWatch>, Request&,
                                                                        ResponseWriter&, bool&, Prepared&,
                                                                        beast::flat_buffer&, uint64_t);

void Server::Impl::SendPrepared(Exchange& ex, Conn& conn, int fd, const Prepared& p, const std::string& body,
                                bool keep_alive) {
  iovec iov[2] = {{const_cast<char*>(p.head.data()), p.head.size()},
                  {const_cast<char*>(body.data()), p.with_body ? body.size() : 0}};
  size_t total = iov[0].iov_len + iov[1].iov_len;
  std::lock_guard lock(conn.mu);
  if (conn.closed) {  // a shutdown is closing it
    ex.send_failed = true;
    return;
  }
  while (ex.sent < total) {
    size_t skip = ex.sent;
    iovec part[2];
    int n = 0;
    for (auto& v : iov) {
      if (skip >= v.iov_len) {
        skip -= v.iov_len;
        continue;
      }
      part[n++] = {static_cast<char*>(v.iov_base) + skip, v.iov_len - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = part;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer leaves the rest to the loop.
      if (errno != EAGAIN && errno != EWOULDBLOCK) ex.send_failed = true;
      return;
    }
    ex.sent += static_cast<size_t>(r);
  }
  // Without keep-alive the loop closes the connection.
  if (ex.sent == total && keep_alive) {
    conn.phase = Phase::kIdle;
    ex.idle_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
    ex.idle = true;
  }
}

void Server::Impl::SealPrepared(Exchange& ex, Conn& conn, TlsStream& stream, const Prepared& p,
                                const std::string& body, bool keep_alive) {
  const size_t body_size = p.with_body ? body.size() : 0;
  const size_t total = p.head.size() + body_size;
  std::lock_guard lock(conn.mu);
  if (conn.closed) {  // a shutdown is closing it
    ex.send_failed = true;
    return;
  }
  std::string first;
  while (ex.sent < total) {
    const char* data;
    size_t len;
    if (ex.sent < p.head.size()) {
      // The head and the start of the body in one record, as the loop's
      // write gathers them: a retry there offers the same bytes.
      size_t head_left = p.head.size() - ex.sent;
      size_t take = std::min(body_size, TlsStream::kRecord > head_left ? TlsStream::kRecord - head_left : 0);
      if (take == 0) {
        data = p.head.data() + ex.sent;
        len = head_left;
      } else {
        first.assign(p.head, ex.sent, head_left);
        first.append(body, 0, take);
        data = first.data();
        len = first.size();
      }
    } else {
      data = body.data() + (ex.sent - p.head.size());
      len = total - ex.sent;
    }
    error_code ec;
    long n = stream.SealSome(data, len, ec);
    if (n < 0) {
      ex.send_failed = true;
      return;
    }
    // A full socket leaves the rest to the loop.
    if (n == 0) return;
    ex.sent += static_cast<size_t>(n);
  }
  // Without keep-alive the loop closes the connection.
  if (keep_alive) {
    conn.phase = Phase::kIdle;
    ex.idle_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
    ex.idle = true;
  }
}

template <class Stream>
awaitable<void> Server::Impl::RunHandler(Stream& stream, Request& req, ResponseWriter& w, uint64_t kind,
                                         std::function<void()> step) {
  auto& sock = RawSocket(stream);
  auto watching = std::make_shared<bool>(true);
  Signal done = req.done;
  auto fd = sock.native_handle();
  sock.async_wait(tcp::socket::wait_read, [watching, done, fd](error_code ec) {
    if (!*watching) return;
    if (ec) {
      if (ec != asio::error::operation_aborted) done.Close();
      return;
    }
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // Bytes waiting are the next pipelined request (or TLS records): the
    // client is still there.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) done.Close();
  });
  co_await RunOnPool(rt.pool, kind, [&] { RunGuarded(req, w, step); });
  *watching = false;
  error_code ec;
  sock.cancel(ec);
}

template awaitable<void> Server::Impl::RunHandler(beast::tcp_stream&, Request&, ResponseWriter&, uint64_t,
                                                 std::function<void()>);
template awaitable<void> Server::Impl::RunHandler(TlsStream&, Request&, ResponseWriter&, uint64_t,
                                                 std::function<void()>);

}  // namespace mw::http
