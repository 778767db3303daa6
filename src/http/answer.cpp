// Writing answers: heads serialized (directly for the common answer,
// through Beast otherwise), buffered bodies, body readers.
#include <utility>  // before Asio: awaitable.hpp needs std::exchange

#include <array>
#include <ctime>

#include "http/content.h"
#include "http/server_internal.h"
#include "http/tlsstream.h"
#include "http/util.h"

namespace mw::http {

using namespace internal;

namespace {

// The Date header for now, formatted once a second per thread.
const std::string& DateNow() {
  // One copy per thread needs no lock. The reference returned stays valid, but a later call on the
  // same thread may change the text, so callers copy it at once.
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    text = internal::FormatHTTPDate(now);
    last = now;
  }
  return text;
}

// For these statuses the code below sends no body and no Content-Length, even when the handler
// wrote one.
bool IsBodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

void Server::Impl::FillHeader(bhttp::response_header<>& res, const ResponseWriter& w, const std::string& path) {
  for (const auto& [name, values] : w.header().All()) {
    if (!ValidHeaderName(name)) continue;
    for (const auto& v : values) {
      if (!ValidHeaderValue(v)) {
        // A value that would split the header never goes out.
        if (opt.log) opt.log->Warn("http: header value with a line break dropped", {{"field", name}, {"path", path}});
        continue;
      }
      // insert keeps repeated fields, so two Set-Cookie values both go out; set would leave only
      // the last.
      res.insert(name, v);
    }
  }
  if (!w.header().Has("Date")) res.set(bhttp::field::date, DateNow());
}

// Takes the direct head when it can and builds the same answer through Beast otherwise, so a
// change to the fields belongs in both paths. The body is not copied into the result: the caller
// passes it to WritePrepared.
Prepared Server::Impl::PrepareBuffered(const Request& req, ResponseWriter& w, bool keep_alive) {
  int status = w.status();
  bool head = req.method == "HEAD";
  if (auto direct = DirectHead(req, w, keep_alive)) {
    Prepared p;
    p.head = std::move(*direct);
    // A HEAD answer to a 120-byte body still says Content-Length: 120, but with_body is false and
    // no body byte follows.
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
    // The handler's own header is asked too: a Content-Type dropped for a bad value is missing
    // from res, yet must not be replaced by a guess. DirectHead behaves the same way.
    if (!res.count(bhttp::field::content_type) && !body.empty() && !w.header().Has("Content-Type")) {
      res.set(bhttp::field::content_type, DetectContentType(body));
    }
    if (!head) {
      res.content_length(body.size());
      // Outside HEAD the real size replaces a length the handler set. For HEAD the handler's
      // length stands, so it can announce 5000 bytes without producing them.
      p.with_body = !body.empty();
    } else if (!res.count(bhttp::field::content_length)) {
      res.content_length(body.size());
    }
  }
  p.head = SerializeHead(res);
  return p;
}

// Gives nullopt when the status has no text, or when the handler set one of the fields that frame
// the message or control the connection. This function writes such fields itself and would send
// them twice; Beast merges them.
std::optional<std::string> Server::Impl::DirectHead(const Request& req, const ResponseWriter& w, bool keep_alive) {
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
  // HTTP/1.0 closes by default and HTTP/1.1 keeps the connection open, so only the departure from
  // the default is written.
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

std::string Server::Impl::SerializeHead(bhttp::response<bhttp::empty_body>& res) {
  std::string out;
  bhttp::response_serializer<bhttp::empty_body> sr{res};
  // Split mode makes the serializer stop at the end of the header, which the loop condition waits
  // for.
  sr.split(true);
  error_code ec;
  while (!sr.is_header_done() && !ec) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // Tells the serializer how much was taken; without it, next would offer the same buffers
      // again.
      sr.consume(n);
    });
  }
  return out;
}

// g++ 12 pairs this coroutine's frame allocation (Asio's recycling
// allocator, plain operator new underneath) with its sized delete and warns of
// a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class Stream>
awaitable<bool> Server::Impl::WriteResponse(Stream& stream, Request& req, ResponseWriter& w, bool keep_alive) {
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
    // The reader's length replaces one the handler set, since the loop below sends exactly that
    // many bytes or fails. No Content-Type is guessed on this path.
    res.content_length(static_cast<uint64_t>(w.reader_length()));
    bhttp::response_serializer<bhttp::empty_body> sr{res};
    co_await bhttp::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    // The reader is not called for HEAD; the head alone carries the length.
    if (req.method == "HEAD") co_return true;
    std::vector<char> chunk(64 * 1024);
    int64_t left = w.reader_length();
    while (left > 0) {
      // Asks for no more than what is left, so a reader with extra data cannot run past the
      // announced length. With full reads, 150000 bytes go as 65536, 65536 and 18928. The call is
      // not awaited, so a slow reader holds up this thread.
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
#pragma GCC diagnostic pop

template <class Stream>
awaitable<bool> Server::Impl::WritePrepared(Stream& stream, const Prepared& p, const std::string& body, size_t skip) {
  // The buffers only point into p and body, so both must stay alive and unchanged until the write
  // completes.
  std::array<asio::const_buffer, 2> bufs{asio::buffer(p.head),
                                         asio::buffer(body.data(), p.with_body ? body.size() : 0)};
  size_t total = asio::buffer_size(bufs);
  if (skip >= total) co_return true;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(bufs);
  // skip counts bytes already sent, over head and body together. With a 200-byte head, a 1000-byte
  // body and skip 250, the write starts at byte 50 of the body and sends 950.
  rest.consume(skip);
  error_code ec;
  co_await asio::async_write(stream, rest, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

// The templates are defined in this source file, so other files can link only to the stream types
// listed here. A new stream type needs its own lines.
template awaitable<bool> Server::Impl::WriteResponse(beast::tcp_stream&, Request&, ResponseWriter&, bool);
template awaitable<bool> Server::Impl::WriteResponse(TlsStream&, Request&, ResponseWriter&, bool);
template awaitable<bool> Server::Impl::WritePrepared(beast::tcp_stream&, const Prepared&, const std::string&, size_t);
template awaitable<bool> Server::Impl::WritePrepared(TlsStream&, const Prepared&, const std::string&, size_t);

}  // namespace mw::http
