// One connection: TLS admission (the handshake under its own limit), then
// the request loop: heads parsed and refused as HTTP/1.1 asks, bodies read
// under their caps, each request handed to the exchange, and the close.
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <set>
#include <type_traits>

#include "http/server_internal.h"
#include "http/tlsstream.h"
#include "http/util.h"

namespace mw::http {

using namespace internal;

namespace internal {

// The request parser. Beast keeps a field's name and value behind 16-bit
// offsets and throws beyond them, from inside the read; such a field is kept
// beside Beast's fields instead, so the one bound is the header block's.
// Beast's own framing (length, chunking, keep-alive) sees every field.
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 public:
  struct Large {
    size_t before;  // how many of Beast's fields came before it
    std::string name, value;
  };
  const std::vector<Large>& large() const { return large_; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code&) override {
    constexpr size_t kMax = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name_string.size() > kMax || value.size() > kMax) {
      large_.push_back({static_cast<size_t>(std::distance(get().begin(), get().end())), std::string(SV(name_string)),
                        std::string(SV(value))});
      return;
    }
    get().insert(name, name_string, value);
  }
  std::vector<Large> large_;
};

}  // namespace internal

namespace {

// What a connection reads at a time of a body.
constexpr size_t kBodyChunk = 64 * 1024;
// What a chunk line (size and extensions) or the trailer section after the
// last chunk may hold while it is unfinished.
constexpr size_t kMaxChunkHead = 4096;
// How long a closing connection drops a body it was not asked to read.
constexpr std::chrono::milliseconds kLinger{1000};

}  // namespace

awaitable<void> Server::Impl::Session(tcp::socket sock, std::shared_ptr<Conn> conn) {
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

template <class Stream>
awaitable<void> Server::Impl::WriteSimple(Stream& stream, int status, std::string_view text, bool close) {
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

template <class Stream>
awaitable<void> Server::Impl::Serve(Stream& stream, std::shared_ptr<Conn> conn, const std::string& remote, bool tls) {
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
    if (!BuildRequest(parser, req)) {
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
    HeadStage head = FindHead(req);
    const uint64_t kind = RouteKind(req);
    if (head) {
      ResponseWriter hw;
      std::optional<BodyLimit> go_on;
      co_await RunHandler(stream, req, hw, kind, [&] { go_on = head(hw, req); });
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
      ec = co_await ReadBody(stream, buffer, parser, conn->buffered);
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
    {
      if (!idle_watch) idle_watch = std::make_shared<IdleWatch>(stream.get_executor());
      Prepared prepared;
      auto ex = co_await RunExchange(stream, conn, idle_watch, req, w, keep_alive, prepared, buffer, kind);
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
    }
    // Declared outside the loop, not in its body: g++ 12 destroys a
    // coroutine's loop-body locals again when the frame ends, which frees
    // a large continuation twice. Named, not a temporary of the co_await,
    // for the same reason.
    std::function<void(ResponseWriter&)> rest;
    std::function<void()> step;
    while (w.deferred() && !req.done.Closed()) {
      Semaphore* slot = w.defer_slot();
      const Semaphore::Priority priority = w.defer_priority();
      rest = w.TakeDeferred();
      if (!co_await AcquireSlot(*slot, req.done, priority)) break;
      step = [&w, &rest] { rest(w); };
      co_await RunHandler(stream, req, w, kind, step);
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
awaitable<void> Server::Impl::CloseStream(Stream& stream) {
  error_code ec;
  RawSocket(stream).shutdown(tcp::socket::shutdown_send, ec);
  RawSocket(stream).close(ec);
  co_return;
}

template <class Stream>
awaitable<error_code> Server::Impl::ReadBody(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                             std::atomic<size_t>& buffered) {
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
      if (parser.chunked() && buffer.size() > kMaxChunkHead) co_return bhttp::error::bad_chunk;
    }
    size_t n = co_await stream.async_read_some(buffer.prepare(kBodyChunk), asio::redirect_error(use_awaitable, ec));
    buffered.store(buffer.capacity());
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

bool Server::Impl::HasBareLF(const beast::flat_buffer& buffer) {
  auto d = buffer.data();
  const char* p = static_cast<const char*>(d.data());
  for (size_t i = 0; i < d.size(); ++i) {
    if (p[i] == '\n' && (i == 0 || p[i - 1] != '\r')) return true;
  }
  return false;
}

int Server::Impl::FramingRefusal(const Header& h) {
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

void Server::Impl::Dispatch(ResponseWriter& w, Request& req) {
  if (req.path == "*") {
    w.WriteHeader(kStatusOK);
    return;
  }
  handler(w, req);
}

uint64_t Server::Impl::RouteKind(const Request& req) {
  if (req.pattern.empty()) return 0;
  return std::hash<std::string>{}(req.pattern) | 1;
}

HeadStage Server::Impl::FindHead(Request& req) {
  if (!head_lookup) return nullptr;
  try {
    return head_lookup(req);
  } catch (const std::exception& e) {
    if (opt.log) opt.log->Error("http: head stage lookup failed", {{"err", std::string(e.what())}, {"path", req.path}});
    return nullptr;
  }
}

template <class Stream>
awaitable<void> Server::Impl::RefuseTooLarge(Stream& stream, Request& req, const BodyLimit& limit) {
  ResponseWriter w;
  Error(w, limit.too_large_text, kStatusRequestEntityTooLarge);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
  co_await WriteResponse(stream, req, w, false);
  beast::get_lowest_layer(stream).expires_never();
  req.done.Close();
  co_await LingerClose(stream);
}

template <class Stream>
awaitable<void> Server::Impl::LingerClose(Stream& stream) {
  auto& low = beast::get_lowest_layer(stream);
  error_code ec;
  low.socket().shutdown(tcp::socket::shutdown_send, ec);
  low.expires_after(kLinger);
  std::array<char, 4096> sink;
  while (!ec) co_await low.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
  low.expires_never();
  low.socket().close(ec);
}

bool Server::Impl::BuildRequest(const RequestParser& parser, Request& req) {
  const bhttp::request_header<>& msg = parser.get();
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
  const auto& large = parser.large();
  auto next_large = large.begin();
  size_t i = 0;
  for (const auto& f : msg) {
    for (; next_large != large.end() && next_large->before == i; ++next_large) {
      req.header.Add(next_large->name, next_large->value);
    }
    req.header.Add(std::string(f.name_string()), std::string(f.value()));
    ++i;
  }
  for (; next_large != large.end(); ++next_large) req.header.Add(next_large->name, next_large->value);
  req.host = req.header.Get("Host");
  if (msg.version() >= 11 && !req.header.Has("Host")) return false;
  return true;
}

}  // namespace mw::http
