// The server: one coroutine per connection on one of the I/O loops; handlers are
// posted to the worker pool and awaited; streams wait on timers, never on
// threads. Shutdown walks the connection table.
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include "http/server.h"
#include "net/addr.h"

#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <type_traits>
#include <vector>

#include <openssl/ssl.h>

#include "base/format.h"
#include "http/content.h"
#include "http/mux.h"
#include "http/tlsstream.h"
#include "http/util.h"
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

const ErrorKind kErrServerClosed{"http: Server closed"};

// ---------------------------------------------------------------- runtime

namespace {

// Hands freed memory back only when the heap holds far more free than it
// uses: a trim walks the whole heap, which a busy service pays for in
// latency.
void TrimIfWellAbove() {
  constexpr size_t kFreeAtLeast = size_t{64} << 20;
  struct mallinfo2 m = ::mallinfo2();
  if (m.fordblks >= kFreeAtLeast && m.fordblks >= m.uordblks / 2) ::malloc_trim(0);
}

}  // namespace

// One io_context per I/O thread: a connection lives on one of them, so its
// handlers never run concurrently and no strand is needed.
struct Runtime::Impl {
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io;
  internal::WorkerPool pool;
  std::atomic<size_t> next{0};

  explicit Impl(Options o) : pool(o.workers > 0 ? o.workers : 1, o.max_workers) {
    int n = o.io_threads > 0 ? o.io_threads : 1;
    for (int i = 0; i < n; ++i) {
      iocs.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(iocs.back()->get_executor());
    }
    for (auto& c : iocs) io.emplace_back([ctx = c.get(), log = o.log] { RunLoop(*ctx, log); });
  }
  ~Impl() {
    {
      // A trim still due must not keep its loop running.
      std::lock_guard lock(trim_mu);
      trims_stopped = true;
      if (auto t = trim_timer) asio::post(*iocs[0], [t] { t->cancel(); });
    }
    // Handlers finish first: they post their completions to the loops. Then
    // the loops run dry by themselves (servers closed their connections when
    // they were shut down); stopping them with coroutines still suspended
    // would destroy those after the objects they wait on.
    pool.Join();
    work.clear();
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (auto& c : iocs) {
      while (!c->stopped() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      c->stop();
    }
    for (auto& t : io) t.join();
  }
  asio::io_context& Next() { return *iocs[next.fetch_add(1) % iocs.size()]; }

  // After a burst of closed connections (stalled handshakes, a crowd of
  // clients gone) the allocator keeps their freed memory resident; it is
  // handed back to the system a moment after 1,000 closed, at most every
  // 10 s, so the end of a long burst is trimmed too.
  static constexpr int kTrimAfterClosed = 1000;
  static constexpr auto kTrimDelay = std::chrono::seconds(1);
  static constexpr auto kTrimEvery = std::chrono::seconds(10);
  std::atomic<int> closed_since_trim{0};
  std::mutex trim_mu;
  std::shared_ptr<asio::steady_timer> trim_timer;  // guarded by trim_mu; set while a trim is due
  std::chrono::steady_clock::time_point last_trim{};  // guarded by trim_mu
  bool trims_stopped = false;                          // guarded by trim_mu

  void ConnectionClosed() {
    if (closed_since_trim.fetch_add(1) + 1 < kTrimAfterClosed) return;
    std::lock_guard lock(trim_mu);
    if (trim_timer || trims_stopped) return;
    auto at = std::max(std::chrono::steady_clock::now() + kTrimDelay, last_trim + kTrimEvery);
    trim_timer = std::make_shared<asio::steady_timer>(*iocs[0], at);
    trim_timer->async_wait([this](error_code ec) {
      {
        std::lock_guard l(trim_mu);
        trim_timer.reset();
        if (ec) return;
        last_trim = std::chrono::steady_clock::now();
        closed_since_trim.store(0);
      }
      pool.Post([] { TrimIfWellAbove(); });
    });
  }

  // Runs a loop until it stops. A completion that throws is logged and the
  // loop goes on: one connection's fault must not end every listener.
  static void RunLoop(asio::io_context& ctx, log::Logger* log) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        if (log) log->Error("http: I/O completion failed", {{"err", std::string(e.what())}});
      } catch (...) {
        if (log) log->Error("http: I/O completion failed", {{"err", std::string("unknown exception")}});
      }
    }
  }
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

// ---------------------------------------------------------------- TLS

struct TlsConfig::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

TlsConfig::TlsConfig() : impl_(std::make_unique<Impl>()) {}
TlsConfig::~TlsConfig() = default;

namespace {

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHttp11 && std::equal(kHttp11, kHttp11 + len, in + i + 1)) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // A client that offers only other protocols gets no ALPN answer and may
  // still try HTTP/1.1.
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: failed", path));
  return ss.str();
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::FromPem(std::string_view cert_pem, std::string_view key_pem) {
  std::shared_ptr<TlsConfig> cfg(new TlsConfig());
  auto& ctx = cfg->impl_->ctx;
  error_code ec;
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                  ec);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.use_certificate_chain(asio::buffer(cert_pem.data(), cert_pem.size()), ec);
  if (ec) return Fail(Errorf("tls: certificate: %s", ec.message()));
  ctx.use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem, ec);
  if (ec) return Fail(Errorf("tls: private key: %s", ec.message()));
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Fail("tls: private key does not match public key");
  }
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), SelectAlpn, nullptr);
  // An idle connection (an agent's stream waits for minutes) keeps no read
  // or write buffer of its own: about 34 KiB each otherwise. Writes may end
  // after a record, as a stream's write_some does.
  SSL_CTX_set_mode(ctx.native_handle(),
                   SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A client that leaves without close_notify has simply ended the
  // connection; renegotiation, which Go's servers never offer, is refused.
  SSL_CTX_set_options(ctx.native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  return std::shared_ptr<const TlsConfig>(std::move(cfg));
}

Result<std::shared_ptr<const TlsConfig>> TlsConfig::FromFiles(const std::string& cert_path,
                                                              const std::string& key_path) {
  auto cert = ReadFile(cert_path);
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(key_path);
  if (!key) return Fail(key.error());
  return FromPem(*cert, *key);
}

// ---------------------------------------------------------------- helpers

namespace {

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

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

// Runs f on the pool and resumes the coroutine on its own executor after.
template <class F>
awaitable<void> RunOnPool(internal::WorkerPool& pool, F f) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, ex, f = std::move(f)](auto handler) mutable {
        pool.Post([f = std::move(f), handler = std::move(handler), ex]() mutable {
          f();
          asio::post(ex, std::move(handler));
        });
      },
      use_awaitable);
}

// Takes a slot of sem without holding a thread; false when cancel closed
// first (no slot held then).
awaitable<bool> AcquireSlot(Semaphore& sem, const Signal& cancel,
                            Semaphore::Priority priority = Semaphore::Priority::kNormal) {
  if (sem.TryAcquire(priority)) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto ev = std::make_shared<Event>(ex);
  auto got = std::make_shared<std::atomic<bool>>(false);
  uint64_t id = sem.AcquireAsync(
      [ev, got] {
        got->store(true);
        Event::Notify(ev);
      },
      priority);
  if (id == 0) co_return true;
  uint64_t cid = cancel.OnClose([ev] { Event::Notify(ev); });
  while (!got->load() && !cancel.Closed()) co_await ev->Wait(std::chrono::steady_clock::time_point::max());
  cancel.Forget(cid);
  if (got->load()) co_return true;
  if (sem.CancelAsync(id)) co_return false;
  // The slot was handed over as we gave up: it is ours, give it back.
  while (!got->load()) co_await ev->Wait(std::chrono::steady_clock::time_point::max());
  sem.Release();
  co_return false;
}

std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }
beast::string_view BSV(std::string_view s) { return {s.data(), s.size()}; }

// The Date header for now, formatted once a second per thread.
const std::string& DateNow() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = internal::FormatHTTPDate(now);
    last = now;
  }
  return text;
}

// The request parser. Beast keeps a field's name and value behind 16-bit
// offsets and throws beyond them, from inside the read; such a field is
// refused as too large a header instead.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code& ec) override {
    constexpr size_t kMax = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kMax || value.size() > kMax) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, name_string, value);
  }
};

// What a connection reads at a time while it waits for a request.
constexpr size_t kReadChunk = 4096;
// What a connection reads at a time of a body.
constexpr size_t kBodyChunk = 64 * 1024;
// How long a closing connection drops a body it was not asked to read.
constexpr std::chrono::milliseconds kLinger{1000};

bool IsBodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

std::string RemoteHost(std::string_view remote_addr) {
  auto hp = net::SplitHostPort(remote_addr);
  if (!hp) return std::string(remote_addr);
  return hp->host;
}

// ---------------------------------------------------------------- server

namespace {

enum class Phase { kIdle, kReading, kActive, kStreaming };

// What the server knows of one connection, shared with its coroutine.
struct Conn {
  uint64_t id = 0;
  asio::any_io_executor ex;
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
};

// The head of an answer with a buffered body, serialized, and whether the
// body follows it (not for HEAD and the statuses that carry none).
struct Prepared {
  std::string head;
  bool with_body = false;
};

// One request on a plain connection handed to the worker pool. The worker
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

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Runtime::Impl& rt;
  ServerOptions opt;
  Handler handler;
  std::function<HeadStage(Request&)> head_lookup;
  tcp::acceptor acceptor;
  std::string addr;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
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

  awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
      error_code ec;
      tcp::socket sock(rt.Next());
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
      {
        std::lock_guard lock(mu);
        if (stopping) continue;  // the socket closes as it goes out of scope
        conn->id = next_id++;
        conns.emplace(conn->id, conn);
      }
      asio::co_spawn(conn->ex, Session(std::move(sock), conn), asio::detached);
    }
  }

  void Forget(uint64_t id) {
    {
      std::lock_guard lock(mu);
      conns.erase(id);
      cv.notify_all();
    }
    rt.ConnectionClosed();
  }

  awaitable<void> Session(tcp::socket sock, std::shared_ptr<Conn> conn) {
    auto self = shared_from_this();
    std::string remote;
    {
      error_code ec;
      auto ep = sock.remote_endpoint(ec);
      remote = ec ? "" : FormatEndpoint(ep);
    }
    try {
      // The pair in force when the connection came (a reload may replace it
      // for later connections), held for the connection's life.
      std::shared_ptr<const TlsConfig> tls = std::atomic_load(&opt.tls);
      if (tls) {
        internal::TlsStream stream(std::move(sock), tls->impl().ctx.native_handle());
        {
          std::lock_guard lock(conn->mu);
          conn->close_socket = [&stream] {
            error_code ec;
            stream.socket().close(ec);
          };
        }
        stream.expires_after(opt.read_header_timeout);
        error_code ec;
        co_await stream.async_handshake(asio::redirect_error(use_awaitable, ec));
        stream.expires_never();
        if (ec) {
          Log("http: TLS handshake error", ec.message(), remote);
        } else {
          co_await Serve(stream, conn, remote, true);
        }
        ClearClose(*conn);
      } else {
        beast::tcp_stream tcp_stream(std::move(sock));
        {
          std::lock_guard lock(conn->mu);
          conn->close_socket = [&tcp_stream] {
            error_code ec;
            tcp_stream.socket().close(ec);
          };
        }
        co_await Serve(tcp_stream, conn, remote, false);
        ClearClose(*conn);
      }
    } catch (const std::exception& e) {
      Log("http: connection failed", e.what(), remote);
      ClearClose(*conn);
    } catch (...) {
      Log("http: connection failed", "unknown exception", remote);
      ClearClose(*conn);
    }
    Forget(conn->id);
  }

  static void ClearClose(Conn& conn) {
    std::lock_guard lock(conn.mu);
    conn.close_socket = nullptr;
  }

  static void SetPhase(Conn& conn, Phase p) {
    std::lock_guard lock(conn.mu);
    conn.phase = p;
  }

  template <class Stream>
  static tcp::socket& RawSocket(Stream& stream) {
    return beast::get_lowest_layer(stream).socket();
  }

  template <class Stream>
  awaitable<void> WriteSimple(Stream& stream, int status, std::string_view text, bool close) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.set(bhttp::field::date, internal::FormatHTTPDate(std::time(nullptr)));
    if (close) res.set(bhttp::field::connection, "close");
    res.body() = std::string(text);
    res.prepare_payload();
    error_code ec;
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await bhttp::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    beast::get_lowest_layer(stream).expires_never();
    // The client may still be sending what we refused.
    if (close && !ec) co_await LingerClose(stream);
  }

  // Serves requests on one connection until it closes.
  template <class Stream>
  awaitable<void> Serve(Stream& stream, std::shared_ptr<Conn> conn, const std::string& remote, bool tls) {
    beast::flat_buffer buffer;
    bool first = true;
    std::shared_ptr<IdleWatch> idle_watch;
    struct StopIdleWatch {
      std::shared_ptr<IdleWatch>& w;
      ~StopIdleWatch() {
        if (!w) return;
        w->alive = false;
        w->timer.cancel();
      }
    } stop_idle_watch{idle_watch};
    // The first request's head is due from the connection's start (the TLS
    // handshake had a limit of its own), a later one's from its first byte.
    auto header_deadline = std::chrono::steady_clock::now() + opt.read_header_timeout;
    for (;;) {
      SetPhase(*conn, Phase::kIdle);
      if (Stopping()) co_return;
      error_code ec;
      if (buffer.size() == 0) {
        // What a large request left behind is not kept while idle.
        if (buffer.capacity() > kReadChunk) buffer.shrink_to_fit();
        conn->buffered.store(buffer.capacity());
        if (first) {
          beast::get_lowest_layer(stream).expires_at(header_deadline);
        } else {
          beast::get_lowest_layer(stream).expires_after(opt.idle_timeout);
        }
        size_t n = co_await stream.async_read_some(buffer.prepare(kReadChunk), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(n);
      }
      if (!first) header_deadline = std::chrono::steady_clock::now() + opt.read_header_timeout;
      first = false;
      SetPhase(*conn, Phase::kReading);
      beast::get_lowest_layer(stream).expires_at(header_deadline);
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opt.max_header_bytes, UINT32_MAX)));
      // The body's cap is known once the route's head stage has run.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      beast::get_lowest_layer(stream).expires_never();
      conn->buffered.store(buffer.capacity());
      if (ec == bhttp::error::header_limit) {
        co_await WriteSimple(stream, kStatusRequestHeaderFieldsTooLarge, "431 Request Header Fields Too Large", true);
        co_return;
      }
      if (ec == beast::error::timeout || ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
          ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        co_return;
      }
      if (ec) {
        co_await WriteSimple(stream, kStatusBadRequest, "400 Bad Request", true);
        co_return;
      }

      Request req;
      if (!BuildRequest(parser.get(), req)) {
        co_await WriteSimple(stream, kStatusBadRequest, "400 Bad Request", true);
        co_return;
      }
      if (int refused = FramingRefusal(req.header)) {
        if (refused == kStatusNotImplemented) {
          co_await WriteSimple(stream, refused, "Unsupported transfer encoding", true);
        } else if (refused == kStatusExpectationFailed) {
          co_await WriteSimple(stream, refused, "", true);
        } else {
          co_await WriteSimple(stream, kStatusBadRequest, "400 Bad Request", true);
        }
        co_return;
      }
      req.remote_addr = remote;
      req.tls = tls;
      bool keep_alive = parser.keep_alive();
      {
        std::lock_guard lock(conn->mu);
        conn->phase = Phase::kActive;
        conn->req_done = req.done;
      }

      BodyLimit limit;
      limit.max_bytes = opt.max_body_bytes;
      if (HeadStage head = FindHead(req)) {
        ResponseWriter hw;
        std::optional<BodyLimit> go_on;
        co_await RunHandler(stream, req, hw, [&] { go_on = head(hw, req); });
        if (!go_on) {
          bool body_left = !parser.is_done();
          if (body_left || hw.header().Get("Connection") == "close" || Stopping()) keep_alive = false;
          bool ok = co_await WriteResponse(stream, req, hw, keep_alive);
          req.done.Close();
          if (body_left) {
            co_await LingerClose(stream);
            co_return;
          }
          if (!ok || !keep_alive) {
            co_await CloseStream(stream);
            co_return;
          }
          continue;
        }
        limit = std::move(*go_on);
      }
      if (!parser.is_done()) {
        if (auto len = parser.content_length(); len && *len > limit.max_bytes) {
          co_await RefuseTooLarge(stream, req, limit);
          co_return;
        }
        parser.body_limit(limit.max_bytes);
        if (auto expect = parser.get()[bhttp::field::expect];
            internal::EqualFoldASCII(SV(expect), "100-continue") && parser.get().version() >= 11) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
          if (ec) co_return;
        }
        // A body that trickles in holds a connection and its buffer: without
        // a limit of the route's own, the idle time-out bounds reading it.
        beast::get_lowest_layer(stream).expires_after(limit.read_timeout.count() > 0 ? limit.read_timeout
                                                                                      : opt.idle_timeout);
        ec = co_await ReadBody(stream, buffer, parser);
        beast::get_lowest_layer(stream).expires_never();
        if (ec == bhttp::error::body_limit) {
          co_await RefuseTooLarge(stream, req, limit);
          co_return;
        }
        if (ec == beast::error::timeout || ec == asio::error::eof || ec == bhttp::error::end_of_stream ||
            ec == bhttp::error::partial_message || ec == asio::error::operation_aborted ||
            ec == asio::error::bad_descriptor || ec == asio::error::connection_reset) {
          co_return;
        }
        if (ec) {
          co_await WriteSimple(stream, kStatusBadRequest, "400 Bad Request", true);
          co_return;
        }
        req.body = std::move(parser.get().body());
      }

      ResponseWriter w;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        if (!idle_watch) idle_watch = std::make_shared<IdleWatch>(stream.get_executor());
        Prepared prepared;
        auto ex = co_await RunExchange(stream, conn, idle_watch, req, w, keep_alive, prepared, buffer);
        if (ex->timed_out || ex->send_failed) co_return;
        // The end the watcher read is not seen again: asio reads at once no
        // more after a read that found it, and epoll reports it only once, so
        // the next read would wait for the idle time-out. Close after this
        // answer instead.
        if (ex->client_ended) keep_alive = false;
        if (ex->sent > 0 || ex->idle) {
          // The worker answered (maybe not all of it).
          bool ok = ex->idle || co_await WritePrepared(stream, prepared, w.body(), ex->sent);
          req.done.Close();
          if (!ok || !keep_alive) {
            co_await CloseStream(stream);
            co_return;
          }
          continue;
        }
      } else {
        co_await RunHandler(stream, req, w, [this, &w, &req] { Dispatch(w, req); });
      }
      // Declared outside the loop, not in its body: g++ 12 destroys a
      // coroutine's loop-body locals again when the frame ends, which frees
      // a large continuation twice. Named, not a temporary of the co_await,
      // for the same reason.
      std::function<void(ResponseWriter&)> rest;
      std::function<void()> step;
      while (w.deferred() && !req.done.Closed()) {
        Semaphore* slot = w.defer_slot();
        rest = w.TakeDeferred();
        if (!co_await AcquireSlot(*slot, req.done)) break;
        step = [&w, &rest] { rest(w); };
        co_await RunHandler(stream, req, w, step);
        slot->Release();
      }
      if (w.header().Get("Connection") == "close" || Stopping()) keep_alive = false;
      bool ok;
      if (w.streaming()) {
        // A stream reads no more requests: its read buffer goes while it
        // lasts (an agent's stream, for hours).
        if (buffer.size() == 0) {
          buffer.shrink_to_fit();
          conn->buffered.store(buffer.capacity());
        }
        co_await ServeStream(stream, conn, req, w);
        ok = false;
      } else {
        ok = co_await WriteResponse(stream, req, w, keep_alive);
      }
      req.done.Close();
      if (!ok || !keep_alive) {
        co_await CloseStream(stream);
        co_return;
      }
    }
  }

  template <class Stream>
  awaitable<void> CloseStream(Stream& stream) {
    error_code ec;
    RawSocket(stream).shutdown(tcp::socket::shutdown_send, ec);
    RawSocket(stream).close(ec);
    co_return;
  }

  // Reads the rest of the body into the parser. Beast waits for a CR LF
  // after each chunk line; a bare LF, which it would wait after for ever, is
  // refused as soon as it is buffered.
  template <class Stream>
  static awaitable<error_code> ReadBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser) {
    error_code ec;
    parser.eager(true);
    for (;;) {
      if (buffer.size() > 0) {
        size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec && ec != bhttp::error::need_more) co_return ec;
        ec = {};
        if (parser.is_done()) co_return ec;
        if (parser.chunked() && HasBareLF(buffer)) co_return bhttp::error::bad_line_ending;
      }
      size_t n = co_await stream.async_read_some(buffer.prepare(kBodyChunk), asio::redirect_error(use_awaitable, ec));
      if (ec) co_return ec;
      buffer.commit(n);
    }
  }

  // Whether what is buffered holds a line end without its CR: the parser
  // left these bytes as an unfinished chunk line or trailer.
  static bool HasBareLF(const beast::flat_buffer& buffer) {
    auto d = buffer.data();
    const char* p = static_cast<const char*>(d.data());
    for (size_t i = 0; i < d.size(); ++i) {
      if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) return true;
    }
    return false;
  }

  // Framing that the parser lets through and HTTP/1.1 forbids, as the
  // status to refuse it with (0 when fine): more than one Host or
  // Content-Length, a length that is not plain digits, transfer codings
  // other than one final "chunked" (501 for a coding we cannot decode, 400
  // for a body whose end cannot be found) or beside a Content-Length, and
  // an Expect other than 100-continue.
  static int FramingRefusal(const Header& h) {
    if (h.Values("Host").size() > 1) return kStatusBadRequest;
    const auto& lengths = h.Values("Content-Length");
    if (lengths.size() > 1) return kStatusBadRequest;
    if (lengths.size() == 1) {
      const std::string& v = lengths[0];
      if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return kStatusBadRequest;
      }
    }
    const auto& te = h.Values("Transfer-Encoding");
    if (!te.empty()) {
      std::vector<std::string> codings;
      for (std::string_view v : te) {
        while (!v.empty()) {
          size_t comma = std::min(v.find(','), v.size());
          std::string part(internal::TrimOWS(v.substr(0, comma)));
          for (char& c : part) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
          if (!part.empty()) codings.push_back(std::move(part));
          v.remove_prefix(std::min(comma + 1, v.size()));
        }
      }
      static const std::set<std::string, std::less<>> kKnown = {"chunked", "gzip", "x-gzip", "deflate", "compress",
                                                                "x-compress"};
      for (const auto& c : codings) {
        if (!kKnown.contains(c)) return kStatusNotImplemented;
      }
      if (codings.empty() || codings.back() != "chunked") return kStatusBadRequest;
      if (codings.size() > 1) {
        // chunked twice, or a coding under it we do not decode
        return std::count(codings.begin(), codings.end(), "chunked") > 1 ? kStatusBadRequest : kStatusNotImplemented;
      }
      if (!lengths.empty()) return kStatusBadRequest;
    }
    for (const auto& v : h.Values("Expect")) {
      if (!internal::EqualFoldASCII(internal::TrimOWS(v), "100-continue")) return kStatusExpectationFailed;
    }
    return 0;
  }

  // Runs the server's handler; "OPTIONS *" asks about the server itself and
  // is answered here, as Go's net/http does.
  void Dispatch(ResponseWriter& w, Request& req) {
    if (req.path == "*") {
      w.WriteHeader(kStatusOK);
      return;
    }
    handler(w, req);
  }

  // The head stage of the route req takes; none when it has none.
  HeadStage FindHead(Request& req) {
    if (!head_lookup) return nullptr;
    try {
      return head_lookup(req);
    } catch (const std::exception& e) {
      if (opt.log) opt.log->Error("http: head stage lookup failed", {{"err", std::string(e.what())}, {"path", req.path}});
      return nullptr;
    }
  }

  // 413 with the route's own text; the body stays unread.
  template <class Stream>
  awaitable<void> RefuseTooLarge(Stream& stream, Request& req, const BodyLimit& limit) {
    ResponseWriter w;
    Error(w, limit.too_large_text, kStatusRequestEntityTooLarge);
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await WriteResponse(stream, req, w, false);
    beast::get_lowest_layer(stream).expires_never();
    req.done.Close();
    co_await LingerClose(stream);
  }

  // Closes a connection whose client may still be sending a body we did not
  // read: our side is shut first, and what arrives meanwhile is dropped for
  // a moment, so the answer is not lost to a reset.
  template <class Stream>
  awaitable<void> LingerClose(Stream& stream) {
    auto& low = beast::get_lowest_layer(stream);
    error_code ec;
    low.socket().shutdown(tcp::socket::shutdown_send, ec);
    low.expires_after(kLinger);
    std::array<char, 4096> sink;
    while (!ec) co_await low.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    low.expires_never();
    low.socket().close(ec);
  }

  static bool BuildRequest(const bhttp::request_header<>& msg, Request& req) {
    req.method = std::string(msg.method_string());
    std::string_view target = SV(msg.target());
    req.target = std::string(target);
    // Absolute form from proxies and some clients: keep only the path.
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t start = target.find("//") + 2;
      size_t slash = target.find('/', start);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target == "*" && req.method == "OPTIONS") {
      req.path = "*";
      req.raw_path = "*";
    } else {
      if (target.empty() || target[0] != '/') return false;
      size_t q = target.find('?');
      req.raw_path = std::string(target.substr(0, q));
      if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
      auto p = internal::PathUnescape(req.raw_path);
      if (!p) return false;
      req.path = std::move(*p);
    }
    req.proto_minor = msg.version() % 10;
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.header.Get("Host");
    if (msg.version() >= 11 && !req.header.Has("Host")) return false;
    return true;
  }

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

  static void ArmIdle(const std::shared_ptr<IdleWatch>& iw, std::chrono::steady_clock::time_point at,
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

  // Runs the handler on the pool as one Exchange. Returns when the exchange
  // is over: the worker sent the whole answer and the client's next bytes,
  // its end or the idle time-out came; or the answer needs the loop (streams,
  // deferred parts, body readers, an unfinished send, pipelined bytes already
  // read, a connection that closes after this answer). keep_alive and
  // prepared are set when the worker prepared the answer.
  awaitable<std::shared_ptr<Exchange>> RunExchange(beast::tcp_stream& stream, std::shared_ptr<Conn> conn,
                                                   std::shared_ptr<IdleWatch> iw, Request& req, ResponseWriter& w,
                                                   bool& keep_alive, Prepared& prepared, beast::flat_buffer& buffer) {
    bool buffered = buffer.size() > 0;
    auto& sock = stream.socket();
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
          // the connection's buffer (the coroutine is suspended, the worker
          // does not touch it): a wait or a peek would cost one more system
          // call per request, and asio tries a read at once without
          // registering anything with epoll.
          if (!buffered) {
            sock.async_read_some(buffer.prepare(kReadChunk), [ex, done, &buffer](error_code ec, size_t n) {
              ex->watching = false;
              buffer.commit(n);
              // Bytes are the next (maybe pipelined) request: the client is
              // still there.
              if (ec && ec != asio::error::operation_aborted) {
                ex->client_ended = true;
                done.Close();
              }
              if (ex->pending.fetch_sub(1) == 1) ex->Resume();
            });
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
          rt.pool.Post([this, ex, conn, loop, fd, buffered, &req, &w, &keep_alive, &prepared] {
            RunGuarded(req, w, [&] { Dispatch(w, req); });
            bool need_loop = true;
            if (!w.streaming() && !w.deferred() && !w.has_reader()) {
              if (w.header().Get("Connection") == "close" || Stopping()) keep_alive = false;
              prepared = PrepareBuffered(req, w, keep_alive);
              SendPrepared(*ex, *conn, fd, prepared, w.body(), keep_alive);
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
          });
        },
        use_awaitable);
    co_return result.lock();
  }

  // Sends a prepared answer from a worker without blocking, as far as the
  // socket takes it; records the outcome in ex.
  void SendPrepared(Exchange& ex, Conn& conn, int fd, const Prepared& p, const std::string& body, bool keep_alive) {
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

  // Runs a handler step on the pool while watching the socket, so the
  // request's done signal closes when the client goes away.
  template <class Stream>
  awaitable<void> RunHandler(Stream& stream, Request& req, ResponseWriter& w, std::function<void()> step) {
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
    co_await RunOnPool(rt.pool, [&] { RunGuarded(req, w, step); });
    *watching = false;
    error_code ec;
    sock.cancel(ec);
  }

  void FillHeader(bhttp::response_header<>& res, const ResponseWriter& w, const std::string& path) {
    for (const auto& [name, values] : w.header().All()) {
      if (!ValidHeaderName(name)) continue;
      for (const auto& v : values) {
        if (!ValidHeaderValue(v)) {
          // A value that would split the header never goes out.
          if (opt.log) opt.log->Warn("http: header value with a line break dropped", {{"field", name}, {"path", path}});
          continue;
        }
        res.insert(name, v);
      }
    }
    if (!w.header().Has("Date")) res.set(bhttp::field::date, DateNow());
  }

  Prepared PrepareBuffered(const Request& req, ResponseWriter& w, bool keep_alive) {
    int status = w.status();
    bool head = req.method == "HEAD";
    if (auto direct = DirectHead(req, w, keep_alive)) {
      Prepared p;
      p.head = std::move(*direct);
      p.with_body = !head && !IsBodyless(status) && !w.body().empty();
      return p;
    }
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), req.proto_minor == 0 ? 10 : 11};
    if (!StatusText(status).empty()) res.reason(BSV(StatusText(status)));
    FillHeader(res.base(), w, req.path);
    res.keep_alive(keep_alive);
    Prepared p;
    if (IsBodyless(status)) {
      res.erase(bhttp::field::content_length);
      res.erase(bhttp::field::transfer_encoding);
    } else {
      const std::string& body = w.body();
      if (!res.count(bhttp::field::content_type) && !body.empty() && !w.header().Has("Content-Type")) {
        res.set(bhttp::field::content_type, DetectContentType(body));
      }
      if (!head) {
        res.content_length(body.size());
        p.with_body = !body.empty();
      } else if (!res.count(bhttp::field::content_length)) {
        res.content_length(body.size());
      }
    }
    p.head = SerializeHead(res);
    return p;
  }

  // The head PrepareBuffered would serialize, written directly, for the
  // common answer: a known status and none of the fields that framing
  // rewrites (those go through Beast). Nothing otherwise.
  std::optional<std::string> DirectHead(const Request& req, const ResponseWriter& w, bool keep_alive) {
    int status = w.status();
    std::string_view reason = StatusText(status);
    if (reason.empty()) return std::nullopt;
    const auto& fields = w.header().All();
    for (const auto& [name, values] : fields) {
      if (name == "Connection" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Keep-Alive") {
        return std::nullopt;
      }
    }
    std::string out;
    out.reserve(256);
    out += req.proto_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason;
    out += "\r\n";
    bool has_date = false, has_type = false;
    for (const auto& [name, values] : fields) {
      if (!ValidHeaderName(name)) continue;
      has_date = has_date || name == "Date";
      has_type = has_type || name == "Content-Type";
      for (const auto& v : values) {
        if (!ValidHeaderValue(v)) {
          // A value that would split the header never goes out.
          if (opt.log) {
            opt.log->Warn("http: header value with a line break dropped", {{"field", name}, {"path", req.path}});
          }
          continue;
        }
        out += name;
        out += ": ";
        out += v;
        out += "\r\n";
      }
    }
    if (!has_date) {
      out += "Date: ";
      out += DateNow();
      out += "\r\n";
    }
    if (req.proto_minor == 0) {
      if (keep_alive) out += "Connection: keep-alive\r\n";
    } else if (!keep_alive) {
      out += "Connection: close\r\n";
    }
    if (!IsBodyless(status)) {
      const std::string& body = w.body();
      if (!has_type && !body.empty()) {
        out += "Content-Type: ";
        out += DetectContentType(body);
        out += "\r\n";
      }
      out += "Content-Length: ";
      out += std::to_string(body.size());
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  static std::string SerializeHead(bhttp::response<bhttp::empty_body>& res) {
    std::string out;
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    sr.split(true);
    error_code ec;
    while (!sr.is_header_done() && !ec) {
      sr.next(ec, [&](error_code&, const auto& buffers) {
        size_t n = 0;
        for (auto b : beast::buffers_range_ref(buffers)) {
          out.append(static_cast<const char*>(b.data()), b.size());
          n += b.size();
        }
        sr.consume(n);
      });
    }
    return out;
  }

  template <class Stream>
  awaitable<bool> WriteResponse(Stream& stream, Request& req, ResponseWriter& w, bool keep_alive) {
    error_code ec;
    if (w.has_reader()) {
      int status = w.status();
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(status), req.proto_minor == 0 ? 10 : 11};
      if (!StatusText(status).empty()) res.reason(BSV(StatusText(status)));
      FillHeader(res.base(), w, req.path);
      res.keep_alive(keep_alive);
      if (IsBodyless(status)) {
        res.erase(bhttp::field::content_length);
        res.erase(bhttp::field::transfer_encoding);
        bhttp::response_serializer<bhttp::empty_body> sr{res};
        co_await bhttp::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
        co_return !ec;
      }
      res.content_length(static_cast<uint64_t>(w.reader_length()));
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      co_await bhttp::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return false;
      if (req.method == "HEAD") co_return true;
      std::vector<char> chunk(64 * 1024);
      int64_t left = w.reader_length();
      while (left > 0) {
        auto n = w.reader()(chunk.data(), static_cast<size_t>(std::min<int64_t>(left, chunk.size())));
        if (!n || *n == 0) co_return false;  // short body: the client sees the connection drop
        co_await asio::async_write(stream, asio::buffer(chunk.data(), *n), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return false;
        left -= static_cast<int64_t>(*n);
      }
      co_return true;
    }
    Prepared p = PrepareBuffered(req, w, keep_alive);
    co_return co_await WritePrepared(stream, p, w.body(), 0);
  }

  // Writes a prepared answer from byte `skip` on (what the worker already
  // sent). Head and body go in one write: two small writes would meet
  // Nagle's algorithm and the peer's delayed acknowledgement.
  template <class Stream>
  awaitable<bool> WritePrepared(Stream& stream, const Prepared& p, const std::string& body, size_t skip) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(p.head), asio::buffer(body.data(), p.with_body ? body.size() : 0)};
    size_t total = asio::buffer_size(bufs);
    if (skip >= total) co_return true;
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
    rest.consume(skip);
    error_code ec;
    co_await asio::async_write(stream, rest, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  struct Watch {
    bool stop = false;
    bool finished = false;
  };

  // Reads and drops what a streaming client sends; its end (or an error)
  // closes done. Parameters, not lambda captures: they live in the frame.
  template <class Stream>
  static awaitable<void> WatchClient(Stream& stream, Signal done, std::shared_ptr<Watch> watch,
                                     std::shared_ptr<Event> ev) {
    std::array<char, 512> buf;
    error_code ec;
    while (!watch->stop) {
      co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    if (!watch->stop) done.Close();
    watch->finished = true;
    Event::Notify(ev);
  }

  template <class Stream>
  awaitable<void> ServeStream(Stream& stream, std::shared_ptr<Conn> conn, Request& req, ResponseWriter& w) {
    error_code ec;
    bool chunked = req.proto_minor >= 1;
    bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(w.status()), chunked ? 11 : 10};
    if (!StatusText(w.status()).empty()) res.reason(BSV(StatusText(w.status())));
    FillHeader(res.base(), w, req.path);
    res.erase(bhttp::field::content_length);
    if (chunked) res.chunked(true);
    res.keep_alive(false);
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (req.method == "HEAD") co_return;

    Signal done = req.done;
    {
      std::lock_guard lock(conn->mu);
      conn->phase = Phase::kStreaming;
    }
    auto self = shared_from_this();
    // Shutdown ends the stream through its done signal.
    uint64_t stop_id = closed.OnClose([done] { done.Close(); });

    // Watch the client: anything it sends now is ignored, its end ends us.
    auto ev = std::make_shared<Event>(co_await asio::this_coro::executor);
    auto watch = std::make_shared<Watch>();
    asio::co_spawn(co_await asio::this_coro::executor, WatchClient(stream, done, watch, ev), asio::detached);
    uint64_t done_id = done.OnClose([ev] { Event::Notify(ev); });

    StreamTurn& turn = w.stream_turn();
    Semaphore* admit = w.stream_admit();
    bool write_ok = true;
    while (!done.Closed()) {
      // Stream turns yield to waiting requests of the same semaphore.
      if (admit && !co_await AcquireSlot(*admit, done, Semaphore::Priority::kLow)) break;
      StreamWriter out(done);
      std::optional<StreamWait> next;
      co_await RunOnPool(rt.pool, [&] {
        try {
          next = turn(out);
        } catch (const std::exception& e) {
          if (opt.log) opt.log->Error("http: stream turn failed", {{"err", std::string(e.what())}, {"path", req.path}});
          next.reset();
        }
      });
      if (admit) admit->Release();
      for (auto& f : out.frames()) {
        if (f.empty()) continue;
        if (chunked) {
          co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(f)), asio::redirect_error(use_awaitable, ec));
        } else {
          co_await asio::async_write(stream, asio::buffer(f), asio::redirect_error(use_awaitable, ec));
        }
        if (ec) {
          write_ok = false;
          break;
        }
      }
      if (!write_ok || !next) break;
      uint64_t wake_id = 0;
      if (next->wake) wake_id = next->wake->OnClose([ev] { Event::Notify(ev); });
      auto deadline = next->timeout.count() > 0 ? std::chrono::steady_clock::now() + next->timeout
                                                : std::chrono::steady_clock::time_point::max();
      co_await ev->Wait(deadline);
      if (next->wake) next->wake->Forget(wake_id);
    }
    done.Forget(done_id);
    closed.Forget(stop_id);
    if (write_ok && chunked) {
      co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::redirect_error(use_awaitable, ec));
    }
    // The watching read must be over before the stream object can go.
    watch->stop = true;
    RawSocket(stream).cancel(ec);
    while (!watch->finished) co_await ev->Wait(std::chrono::steady_clock::time_point::max());
    done.Close();
  }

};

Result<std::unique_ptr<Server>> Server::Listen(Runtime& runtime, ServerOptions options, Handler handler) {
  auto hp = net::SplitHostPort(options.addr);
  if (!hp) return Fail(Errorf("listen tcp %s: %w", options.addr, hp.error()));
  auto impl = std::make_shared<Impl>(runtime.impl(), std::move(options), std::move(handler));
  auto& [host, port] = *hp;  // net::HostPort
  error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    eps.emplace_back(asio::ip::address_v6::any(), 0);
    eps.emplace_back(asio::ip::address_v4::any(), 0);
  } else {
    tcp::resolver resolver(*runtime.impl().iocs[0]);
    auto results = resolver.resolve(host, port.empty() ? "0" : port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return Fail(Errorf("listen tcp %s: %s", impl->opt.addr, ec.message()));
    for (const auto& r : results) eps.push_back(r.endpoint());
  }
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
    a.close(ignored);
  }
  if (!impl->acceptor.is_open()) return Fail(Errorf("listen tcp %s: %s", impl->opt.addr, last_err));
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
  if (!tls || !std::atomic_load(&impl_->opt.tls)) return;
  std::atomic_store(&impl_->opt.tls, std::move(tls));
}

void Server::Start() {
  {
    std::lock_guard lock(impl_->mu);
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

void Server::Shutdown(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  std::vector<std::shared_ptr<Conn>> all;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    for (auto& [id, c] : impl_->conns) all.push_back(c);
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    error_code ec;
    impl->acceptor.close(ec);
  });
  impl_->closed.Close();  // streams end through it
  for (auto& c : all) {
    bool idle;
    {
      std::lock_guard lock(c->mu);
      idle = c->phase == Phase::kIdle;
    }
    if (idle) Conn::Close(c);
  }
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_until(lock, deadline, [&] { return impl_->conns.empty(); });
  all.clear();
  for (auto& [id, c] : impl_->conns) all.push_back(c);
  lock.unlock();
  for (auto& c : all) {
    Signal done;
    {
      std::lock_guard l(c->mu);
      done = c->req_done;
    }
    done.Close();
    Conn::Close(c);
  }
  // Closed connections unwind at once unless a handler still runs; give them
  // a moment so nothing outlives the server by much.
  lock.lock();
  impl_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->conns.empty() && !impl_->accepting; });
}

size_t Server::BufferedBytes() const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& [id, c] : impl_->conns) n += c->buffered.load();
  return n;
}

int Server::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

}  // namespace mw::http
