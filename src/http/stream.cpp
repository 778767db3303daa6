// Streams: the head, then one chunk per frame of each turn, turns on wake-ups
// and timers (never on a thread), the client watched for its end; and the
// admission slots that stream turns and deferred parts wait for.
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <sys/socket.h>

#include <array>
#include <exception>
#include <string_view>

#include "http/server_internal.h"
#include "http/tlsstream.h"

namespace mw::http {

using namespace internal;

namespace internal {

// Takes a slot of sem without holding a thread; false when cancel closed
// first (no slot held then).
awaitable<bool> AcquireSlot(Semaphore& sem, const Signal& cancel, Semaphore::Priority priority) {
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

}  // namespace internal

namespace {

// Reads and drops what a streaming client sends; its end (or an error)
// closes done. Callbacks on the loop, not a coroutine of its own: a stream's
// end then costs no frame and no hand-over.
template <class Stream>
struct ClientWatch : std::enable_shared_from_this<ClientWatch<Stream>> {
  ClientWatch(Stream& s, Signal d, std::shared_ptr<Event> e) : stream(s), done(std::move(d)), ev(std::move(e)) {}
  void Read() {
    stream.async_read_some(asio::buffer(buf), [self = this->shared_from_this()](error_code ec, size_t) {
      if (!ec && !self->stop) {
        self->Read();
        return;
      }
      if (!self->stop) self->done.Close();
      self->finished = true;
      self->ev->NotifyHere();
    });
  }
  Stream& stream;
  Signal done;
  std::shared_ptr<Event> ev;
  bool stop = false;
  bool finished = false;
  std::array<char, 512> buf;
};

// Sends what the socket takes at once, held back for the close that
// follows (MSG_MORE): the last chunk then leaves with the FIN, one segment.
size_t SendBeforeClose(beast::tcp_stream& stream, std::string_view data) {
  ssize_t n = ::send(stream.socket().native_handle(), data.data(), data.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t SendBeforeClose(TlsStream& stream, std::string_view data) {
  error_code ec;
  // Nothing taken leaves the record, maybe begun, to the loop's write,
  // which offers the same bytes again.
  long n = stream.SealSome(data.data(), data.size(), ec, true);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

template <class Stream>
awaitable<void> Server::Impl::ServeStream(Stream& stream, std::shared_ptr<Conn> conn, Request& req, ResponseWriter& w) {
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
  // Shutdown ends the stream through its done signal, from this loop; one
  // that began before this stream was streaming is seen here.
  if (Stopping()) done.Close();

  // Watch the client: anything it sends now is ignored, its end ends us.
  auto ev = std::make_shared<Event>(co_await asio::this_coro::executor);
  auto watch = std::make_shared<ClientWatch<Stream>>(stream, done, ev);
  watch->Read();
  uint64_t done_id = done.OnClose([ev] { Event::Notify(ev); });

  StreamTurn& turn = w.stream_turn();
  Semaphore* const admit = w.stream_admit();
  const std::function<bool()>& needs_slot = w.stream_needs_slot();
  bool write_ok = true;
  while (!done.Closed()) {
    // Stream turns yield to waiting requests of the same semaphore.
    Semaphore* slot = admit && (!needs_slot || needs_slot()) ? admit : nullptr;
    if (slot && !co_await AcquireSlot(*slot, done, Semaphore::Priority::kLow)) break;
    StreamWriter out(done);
    std::optional<StreamWait> next;
    auto run = [&] {
      try {
        next = turn(out);
      } catch (const std::exception& e) {
        if (opt.log) opt.log->Error("http: stream turn failed", {{"err", std::string(e.what())}, {"path", req.path}});
        next.reset();
      }
    };
    if (w.stream_on_loop()) {
      run();
    } else {
      co_await RunOnPool(rt.pool, RouteKind(req), run);
    }
    if (slot) slot->Release();
    for (auto& f : out.frames()) {
      if (f.empty()) continue;
      // Only while a chunk is out: between turns the watching read has no
      // limit, since a download may take its time to produce the next.
      beast::get_lowest_layer(stream).expires_after(opt.stream_write_timeout);
      if (chunked) {
        co_await asio::async_write(stream, bhttp::make_chunk(asio::buffer(f)), asio::redirect_error(use_awaitable, ec));
      } else {
        co_await asio::async_write(stream, asio::buffer(f), asio::redirect_error(use_awaitable, ec));
      }
      beast::get_lowest_layer(stream).expires_never();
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
  if (write_ok && chunked) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    size_t sent = SendBeforeClose(stream, kLast);
    if (sent < kLast.size()) {
      beast::get_lowest_layer(stream).expires_after(opt.stream_write_timeout);
      co_await asio::async_write(stream, asio::buffer(kLast.substr(sent)), asio::redirect_error(use_awaitable, ec));
      beast::get_lowest_layer(stream).expires_never();
    }
  }
  // The watching read must be over before the stream object can go.
  watch->stop = true;
  RawSocket(stream).cancel(ec);
  while (!watch->finished) co_await ev->Wait(std::chrono::steady_clock::time_point::max());
  done.Close();
}

template awaitable<void> Server::Impl::ServeStream(beast::tcp_stream&, std::shared_ptr<Conn>, Request&,
                                                  ResponseWriter&);
template awaitable<void> Server::Impl::ServeStream(TlsStream&, std::shared_ptr<Conn>, Request&, ResponseWriter&);

}  // namespace mw::http
