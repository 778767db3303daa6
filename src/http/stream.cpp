// Streams: the head, then one chunk per frame of each turn, turns on wake-ups
// and timers (never on a thread), the client watched for its end; and the
// admission slots that stream turns and deferred parts wait for.
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <array>
#include <exception>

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

template <class Stream>
awaitable<void> Server::Impl::WatchClient(Stream& stream, Signal done, std::shared_ptr<Watch> watch,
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
    co_await RunOnPool(rt.pool, RouteKind(req), [&] {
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
  closed.Forget(stop_id);
  if (write_ok && chunked) {
    beast::get_lowest_layer(stream).expires_after(opt.stream_write_timeout);
    co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::redirect_error(use_awaitable, ec));
    beast::get_lowest_layer(stream).expires_never();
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
