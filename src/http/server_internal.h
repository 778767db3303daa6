// The server's parts, shared by the files that build it: server.cpp (the
// listener and its accept loop), runtime.cpp (I/O loops and the worker
// pool), tlsconfig.cpp, connection.cpp (TLS admission and the connection
// loop), exchange.cpp (handlers on the pool), answer.cpp (writing answers),
// stream.cpp (streams) and shutdown.cpp. Internal to src/http: it pulls in
// Asio, Beast and OpenSSL.
#pragma once

#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/handler.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/workers.h"
#include "log/log.h"

namespace mw::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using tcp = asio::ip::tcp;

// One io_context per I/O thread: a connection lives on one of them, so its
// handlers never run concurrently and no strand is needed.
struct Runtime::Impl {
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io;
  internal::WorkerPool pool;
  std::atomic<size_t> next{0};

  explicit Impl(Options o);
  ~Impl();
  asio::io_context& Next() { return *iocs[next.fetch_add(1) % iocs.size()]; }

  // After a burst of closed connections (stalled handshakes, a crowd of
  // clients gone) the allocator keeps their freed memory resident; it is
  // handed back to the system a moment after 1,000 closed, at most every
  // 10 s (or 200 times what the last trim cost), so the end of a long burst
  // is trimmed too.
  static constexpr int kTrimAfterClosed = 1000;
  static constexpr auto kTrimDelay = std::chrono::seconds(1);
  static constexpr auto kTrimEvery = std::chrono::seconds(10);
  std::atomic<int> closed_since_trim{0};
  std::mutex trim_mu;
  std::shared_ptr<asio::steady_timer> trim_timer;  // guarded by trim_mu; set while a trim is due
  std::chrono::steady_clock::time_point last_trim{};  // guarded by trim_mu
  std::chrono::steady_clock::duration trim_gap = kTrimEvery;  // guarded by trim_mu
  bool trims_stopped = false;                          // guarded by trim_mu

  void ConnectionClosed();

  // Runs a loop until it stops. A completion that throws is logged and the
  // loop goes on: one connection's fault must not end every listener.
  static void RunLoop(asio::io_context& ctx, log::Logger* log);
};

struct TlsConfig::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

namespace internal {

class RequestParser;
class TlsStream;

// "ip:port", or "[ip]:port" for IPv6; a v4-mapped address as IPv4.
std::string FormatEndpoint(const tcp::endpoint& ep);


// Waits on the connection's loop for a notification from any thread.
class Event {
 public:
  explicit Event(asio::any_io_executor ex) : ex_(ex), timer_(ex) {}
  // Posts the wake to the loop; safe from any thread while the event lives
  // (callers hold it by shared_ptr).
  static void Notify(const std::shared_ptr<Event>& e) {
    asio::post(e->ex_, [e] {
      e->fired_ = true;
      e->timer_.cancel();
    });
  }
  // The same from the loop itself, without the hand-over.
  void NotifyHere() {
    fired_ = true;
    timer_.cancel();
  }
  // Waits for a notification or until `deadline` (time_point::max = none);
  // returns whether it was notified.
  awaitable<bool> Wait(std::chrono::steady_clock::time_point deadline) {
    if (!fired_) {
      timer_.expires_at(deadline);
      error_code ec;
      co_await timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    bool f = fired_;
    fired_ = false;
    co_return f;
  }

 private:
  asio::any_io_executor ex_;
  asio::steady_timer timer_;
  bool fired_ = false;
};

// Runs f on the pool, as a task of `kind`, and resumes the coroutine on its
// own executor after.
template <class F>
awaitable<void> RunOnPool(internal::WorkerPool& pool, uint64_t kind, F f) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, ex, kind, f = std::move(f)](auto handler) mutable {
        pool.Post(
            [f = std::move(f), handler = std::move(handler), ex]() mutable {
              f();
              asio::post(ex, std::move(handler));
            },
            kind);
      },
      use_awaitable);
}

// Takes a slot of sem without holding a thread; false when cancel closed
// first (no slot held then).
awaitable<bool> AcquireSlot(Semaphore& sem, const Signal& cancel,
                            Semaphore::Priority priority = Semaphore::Priority::kNormal);

inline std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }
inline beast::string_view BSV(std::string_view s) { return {s.data(), s.size()}; }

// What a connection reads at a time while it waits for a request.
constexpr size_t kReadChunk = 4096;

enum class Phase { kIdle, kReading, kActive, kStreaming };

// What the server knows of one connection, shared with its coroutine.
struct Conn {
  uint64_t id = 0;
  asio::any_io_executor ex;
  asio::io_context* loop = nullptr;  // the I/O loop it lives on
  std::mutex mu;  // guards the fields below
  Phase phase = Phase::kIdle;
  Signal req_done;                     // of the request in progress
  std::function<void()> close_socket;  // runs on the connection's loop
  bool closed = false;
  std::atomic<size_t> buffered{0};  // bytes of read buffer held (for tests)

  // Closes the socket on the connection's loop, unless the connection has
  // already finished by then.
  static void Close(const std::shared_ptr<Conn>& c) {
    {
      std::lock_guard lock(c->mu);
      if (c->closed) return;
      c->closed = true;
    }
    // Under the lock: a worker sending an answer holds it too, so it never
    // writes to a descriptor closed (and perhaps reused) under it.
    asio::post(c->ex, [c] {
      std::lock_guard lock(c->mu);
      if (c->close_socket) c->close_socket();
    });
  }

  // The stop's part on the connection's own loop: an idle connection is
  // closed, a stream told to end (it writes its last chunk and closes
  // itself); one busy with a request is left to finish it.
  static void EndForStop(const std::shared_ptr<Conn>& c) {
    Signal done;
    {
      std::lock_guard lock(c->mu);
      if (c->closed) return;
      if (c->phase == Phase::kIdle) {
        c->closed = true;
        if (c->close_socket) c->close_socket();
        return;
      }
      if (c->phase != Phase::kStreaming) return;
      done = c->req_done;
    }
    done.Close();
  }
};

// The head of an answer with a buffered body, serialized, and whether the
// body follows it (not for HEAD and the statuses that carry none).
struct Prepared {
  std::string head;
  bool with_body = false;
};

// One request on a connection handed to the worker pool. The worker
// runs the handler and, for a buffered answer, sends it itself; meanwhile the
// loop waits for the connection's next bytes. So a kept-alive request crosses
// between threads once: the loop sees the connection again only when the
// client speaks, leaves, or idles out.
struct Exchange {
  virtual ~Exchange() = default;
  // Resumes the connection's coroutine; on its loop, once.
  virtual void Resume() = 0;

  std::atomic<int> pending{2};  // the worker's part and the watcher's
  // Set by the worker before its part ends, read by the loop after.
  size_t sent = 0;          // bytes of the answer the worker sent
  bool send_failed = false;
  bool idle = false;  // the whole answer went out and the connection stays open
  std::atomic<int64_t> idle_since{0};  // steady clock ticks when idle was set
  // Loop only.
  bool resumed = false;
  bool watching = true;    // the watcher's wait is still pending
  bool timed_out = false;  // the idle time-out ended the wait
  bool client_ended = false;  // the watcher's read found the client's end
  tcp::socket* sock = nullptr;

  // Ends the watcher's wait, unless it is over or the coroutine went on.
  void StopWatching() {
    if (resumed || !watching) return;
    error_code ec;
    sock->cancel(ec);
  }
};

template <class Handler>
struct ExchangeOp final : Exchange {
  explicit ExchangeOp(Handler h) : handler(std::move(h)) {}
  void Resume() override {
    resumed = true;
    auto h = std::move(handler);
    std::move(h)();
  }
  Handler handler;
};

// The per-connection idle timer of the exchanges: armed when a wait begins
// without one, it checks the current exchange when it fires.
struct IdleWatch {
  explicit IdleWatch(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::weak_ptr<Exchange> current;  // loop only
  bool armed = false;
  bool alive = true;  // false once the connection's coroutine is gone
};

}  // namespace internal

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Runtime::Impl& rt;
  ServerOptions opt;
  Handler handler;
  std::function<HeadStage(Request&)> head_lookup;
  tcp::acceptor acceptor;
  std::string addr;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<internal::Conn>> conns;
  uint64_t next_id = 1;
  bool started = false;
  bool stopping = false;
  bool accepting = false;
  Signal closed;  // closed when Shutdown begins

  Impl(Runtime::Impl& r, ServerOptions o, Handler h)
      : rt(r), opt(std::move(o)), handler(std::move(h)), acceptor(r.Next()) {
    head_lookup = opt.head_lookup;
    if (!head_lookup) {
      if (const auto* mux = handler.target<internal::MuxHandler>()) head_lookup = mux->mux.AsHeadLookup();
    }
  }

  void Log(std::string_view msg, const std::string& err, const std::string& from) {
    if (opt.log) opt.log->Debug(msg, {{"err", err}, {"from", from}});
  }

  bool Stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  awaitable<void> AcceptLoop();

  void Forget(uint64_t id);

  awaitable<void> Session(tcp::socket sock, std::shared_ptr<internal::Conn> conn);

  static void ClearClose(internal::Conn& conn) {
    std::lock_guard lock(conn.mu);
    conn.close_socket = nullptr;
  }

  static void SetPhase(internal::Conn& conn, internal::Phase p) {
    std::lock_guard lock(conn.mu);
    conn.phase = p;
  }

  template <class Stream>
  static tcp::socket& RawSocket(Stream& stream) {
    return beast::get_lowest_layer(stream).socket();
  }

  template <class Stream>
  awaitable<void> WriteSimple(Stream& stream, int status, std::string_view text, bool close);

  // Serves requests on one connection until it closes.
  template <class Stream>
  awaitable<void> Serve(Stream& stream, std::shared_ptr<internal::Conn> conn, const std::string& remote, bool tls);

  template <class Stream>
  awaitable<void> CloseStream(Stream& stream);

  // Reads the rest of the body into the parser. Beast waits for a CR LF
  // after each chunk line; a bare LF, which it would wait after for ever, is
  // refused as soon as it is buffered. Beast also buffers a chunk line or the
  // trailer section until it ends, however long: what it leaves unparsed is
  // held to kMaxChunkHead, as Go holds both to its 4 KiB read buffer.
  template <class Stream>
  static awaitable<error_code> ReadBody(Stream& stream, beast::flat_buffer& buffer, internal::RequestParser& parser,
                                        std::atomic<size_t>& buffered);

  // Whether what is buffered holds a line end without its CR: the parser
  // left these bytes as an unfinished chunk line or trailer.
  static bool HasBareLF(const beast::flat_buffer& buffer);

  // Framing that the parser lets through and HTTP/1.1 forbids, as the
  // status to refuse it with (0 when fine): more than one Host or
  // Content-Length, a length that is not plain digits, transfer codings
  // other than one final "chunked" (501 for a coding we cannot decode, 400
  // for a body whose end cannot be found) or beside a Content-Length, and
  // an Expect other than 100-continue.
  static int FramingRefusal(const Header& h);

  // Runs the server's handler; "OPTIONS *" asks about the server itself and
  // is answered here, as Go's net/http does.
  void Dispatch(ResponseWriter& w, Request& req);

  // The pool's kind for the tasks of req: its route, once the head lookup
  // has found it; 0 otherwise.
  static uint64_t RouteKind(const Request& req);

  // The head stage of the route req takes; none when it has none.
  HeadStage FindHead(Request& req);

  // 413 with the route's own text; the body stays unread.
  template <class Stream>
  awaitable<void> RefuseTooLarge(Stream& stream, Request& req, const BodyLimit& limit);

  // Closes a connection whose client may still be sending a body we did not
  // read: our side is shut first, and what arrives meanwhile is dropped for
  // a moment, so the answer is not lost to a reset.
  template <class Stream>
  awaitable<void> LingerClose(Stream& stream);

  static bool BuildRequest(const internal::RequestParser& parser, Request& req);

  // Runs a handler step, answering 500 when it throws.
  template <class F>
  void RunGuarded(Request& req, ResponseWriter& w, F&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      if (opt.log) opt.log->Error("http: handler failed", {{"err", std::string(e.what())}, {"path", req.path}});
      w = ResponseWriter();
      Error(w, "Internal Server Error", kStatusInternalServerError);
    } catch (...) {
      w = ResponseWriter();
      Error(w, "Internal Server Error", kStatusInternalServerError);
    }
  }

  static void ArmIdle(const std::shared_ptr<internal::IdleWatch>& iw, std::chrono::steady_clock::time_point at,
                      std::chrono::milliseconds idle);

  // Runs the handler on the pool as one Exchange. Returns when the exchange
  // is over: the worker sent the whole answer and the client's next bytes,
  // its end or the idle time-out came; or the answer needs the loop (streams,
  // deferred parts, body readers, an unfinished send, pipelined bytes already
  // read, a connection that closes after this answer). keep_alive and
  // prepared are set when the worker prepared the answer.
  template <class Stream>
  awaitable<std::shared_ptr<internal::Exchange>> RunExchange(Stream& stream,
                                                             std::shared_ptr<internal::Conn> conn,
                                                             std::shared_ptr<internal::IdleWatch> iw, Request& req,
                                                             ResponseWriter& w, bool& keep_alive,
                                                             internal::Prepared& prepared, beast::flat_buffer& buffer,
                                                             uint64_t kind);

  // Sends a prepared answer from a worker without blocking, as far as the
  // socket takes it; records the outcome in ex.
  void SendPrepared(internal::Exchange& ex, internal::Conn& conn, int fd, const internal::Prepared& p,
                    const std::string& body, bool keep_alive);
  // The same over TLS: the worker seals the answer itself.
  void SealPrepared(internal::Exchange& ex, internal::Conn& conn, internal::TlsStream& stream,
                    const internal::Prepared& p, const std::string& body, bool keep_alive);

  // Runs a handler step on the pool while watching the socket, so the
  // request's done signal closes when the client goes away.
  template <class Stream>
  awaitable<void> RunHandler(Stream& stream, Request& req, ResponseWriter& w, uint64_t kind,
                             std::function<void()> step);

  void FillHeader(bhttp::response_header<>& res, const ResponseWriter& w, const std::string& path);

  internal::Prepared PrepareBuffered(const Request& req, ResponseWriter& w, bool keep_alive);

  // The head PrepareBuffered would serialize, written directly, for the
  // common answer: a known status and none of the fields that framing
  // rewrites (those go through Beast). Nothing otherwise.
  std::optional<std::string> DirectHead(const Request& req, const ResponseWriter& w, bool keep_alive);

  static std::string SerializeHead(bhttp::response<bhttp::empty_body>& res);

  template <class Stream>
  awaitable<bool> WriteResponse(Stream& stream, Request& req, ResponseWriter& w, bool keep_alive);

  // Writes a prepared answer from byte `skip` on (what the worker already
  // sent). Head and body go in one write: two small writes would meet
  // Nagle's algorithm and the peer's delayed acknowledgement.
  template <class Stream>
  awaitable<bool> WritePrepared(Stream& stream, const internal::Prepared& p, const std::string& body, size_t skip);

  template <class Stream>
  awaitable<void> ServeStream(Stream& stream, std::shared_ptr<internal::Conn> conn, Request& req, ResponseWriter& w);

};


}  // namespace mw::http
