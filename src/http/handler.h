// What a handler sees: the Request, the ResponseWriter it answers through,
// and the Handler and Middleware types. Handlers are plain synchronous
// functions; the server runs them on its worker pool. Nothing here depends on
// the server's networking, so handlers can be called directly in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/header.h"
#include "http/signal.h"

namespace mw::http {

// Status codes used across the code base.
inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusPartialContent = 206;
inline constexpr int kStatusMovedPermanently = 301;
inline constexpr int kStatusFound = 302;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusConflict = 409;
inline constexpr int kStatusPreconditionFailed = 412;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusRequestedRangeNotSatisfiable = 416;
inline constexpr int kStatusExpectationFailed = 417;
inline constexpr int kStatusUnprocessableEntity = 422;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusBadGateway = 502;
inline constexpr int kStatusServiceUnavailable = 503;

// The reason phrase of a status code as Go's http.StatusText gives it ("Not
// Found"); "" for an unknown code.
std::string_view StatusText(int code);

// One incoming request. The server fills every field before the handler
// runs; tests build one with NewRequest.
struct Request {
  std::string method;     // "GET", upper case as sent
  std::string target;     // the request target as sent ("/a%2Fb?x=1")
  std::string path;       // the path, unescaped ("/a/b" for "/a%2Fb" too)
  std::string raw_path;   // the path as sent, still escaped
  std::string raw_query;  // the text after "?", without it
  int proto_minor = 1;    // HTTP/1.x
  std::string host;       // the Host header
  Header header;
  std::string body;         // the whole body (bounded by the listener's cap)
  std::string remote_addr;  // the peer as "ip:port" ("[::1]:5000" for IPv6)
  bool tls = false;         // arrived over TLS
  // Closed when the client goes away, when the response is done, and when a
  // shutdown's deadline passes (a stream's at once when shutdown begins).
  // Long handlers should watch it.
  Signal done;
  std::string pattern;  // the router pattern that matched, once routed
  // Set by a route's head stage, read by its handler (say, the caller the
  // head stage authenticated); empty otherwise.
  std::shared_ptr<void> head_state;

  // The value of a path wildcard set by the router, "" when absent.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// A request for tests and for handing requests on: method and target as on
// the request line (target "/x?y=1"). Fails when the target is not a path.
Result<Request> NewRequest(std::string_view method, std::string_view target,
                           std::string body = "");

class ResponseWriter;

// The output of one stream turn: each Write is sent as one chunk, and the
// chunks of a turn are flushed together when the turn returns.
class StreamWriter {
 public:
  explicit StreamWriter(Signal done) : done_(std::move(done)) {}
  void Write(std::string_view bytes) { frames_.emplace_back(bytes); }
  // Closed when the client went away or the server stops the stream.
  const Signal& done() const { return done_; }

  std::vector<std::string>& frames() { return frames_; }

 private:
  Signal done_;
  std::vector<std::string> frames_;
};

// How a stream waits for its next turn: until `wake` closes or `timeout`
// passes, whichever comes first (no timer when timeout is zero), or until
// the request ends, which ends the stream.
struct StreamWait {
  std::optional<Signal> wake;
  std::chrono::steady_clock::duration timeout{};
};

// One turn of a stream, run on the worker pool. Returns how to wait before
// the next turn, or nothing to end the stream.
using StreamTurn = std::function<std::optional<StreamWait>(StreamWriter&)>;

// Reads up to n bytes of a response body into buf; 0 means the end.
using BodyReader = std::function<Result<size_t>(char* buf, size_t n)>;

// The answer under construction. A handler sets headers, then the status,
// then writes the body; the server sends it when the handler returns (the
// body is buffered). Instead of a buffered body a handler may hand over a
// body reader (files), a stream, or a deferred continuation.
class ResponseWriter {
 public:
  Header& header() { return header_; }
  const Header& header() const { return header_; }

  // Sets the status; only the first call counts, as in Go.
  void WriteHeader(int status);
  // Appends to the body; the status becomes 200 when none was written.
  void Write(std::string_view bytes);
  void Write(const char* bytes) { Write(std::string_view(bytes)); }
  // As Write; a whole body written at once is taken over, not copied.
  void Write(std::string&& bytes);

  // 200 when nothing was written yet.
  int status() const { return status_ == 0 ? kStatusOK : status_; }
  bool wrote_header() const { return status_ != 0; }
  const std::string& body() const { return body_; }
  std::string& mutable_body() { return body_; }

  // The body is `length` bytes read from `reader` after the handler returns
  // (Content-Length is set to length). The reader runs on a server thread.
  void SetBodyReader(int64_t length, BodyReader reader);

  // Turns the answer into a chunked stream: the status and headers are sent
  // when the handler returns, then `turn` runs at once and again after each
  // wait it asks for. With `admit`, each turn holds one slot of it; the slot
  // is awaited without holding a thread, behind every waiter of the normal
  // class (Defer, Acquire). The semaphore must outlive the
  // server. A turn for which needs_slot answers false runs without a slot
  // (one that has nothing new to send); needs_slot runs on the
  // connection's loop before each turn, so it must not block.
  void Stream(StreamTurn turn, Semaphore* admit = nullptr, std::function<bool()> needs_slot = {});
  // As Stream, for a turn that never blocks and costs next to nothing (it
  // hands over bytes another thread made): it runs on the connection's own
  // loop, without the round trip to the worker pool.
  void StreamOnLoop(StreamTurn turn);

  // Finishes the answer later: after the handler returns, one slot of `slot`
  // is awaited without holding a thread (in the priority class given), then
  // `rest` runs on the worker pool with this writer while it holds the slot.
  // Outside a server (tests) the caller runs it with RunDeferred.
  void Defer(Semaphore& slot, std::function<void(ResponseWriter&)> rest,
             Semaphore::Priority priority = Semaphore::Priority::kNormal);

  // What the server (or a test) takes over after the handler returned.
  bool has_reader() const { return static_cast<bool>(reader_); }
  int64_t reader_length() const { return reader_length_; }
  BodyReader& reader() { return reader_; }
  bool streaming() const { return static_cast<bool>(turn_); }
  StreamTurn& stream_turn() { return turn_; }
  Semaphore* stream_admit() const { return admit_; }
  const std::function<bool()>& stream_needs_slot() const { return needs_slot_; }
  bool stream_on_loop() const { return on_loop_; }
  bool deferred() const { return static_cast<bool>(rest_); }
  Semaphore* defer_slot() const { return defer_slot_; }
  Semaphore::Priority defer_priority() const { return defer_priority_; }
  // Takes the continuation out (it runs once).
  std::function<void(ResponseWriter&)> TakeDeferred();
  // Runs the deferred continuation here, holding its slot (blocking); for
  // tests and for callers outside a server.
  void RunDeferred();

 private:
  Header header_;
  int status_ = 0;
  std::string body_;
  BodyReader reader_;
  int64_t reader_length_ = 0;
  StreamTurn turn_;
  Semaphore* admit_ = nullptr;
  std::function<bool()> needs_slot_;
  bool on_loop_ = false;
  std::function<void(ResponseWriter&)> rest_;
  Semaphore* defer_slot_ = nullptr;
  Semaphore::Priority defer_priority_ = Semaphore::Priority::kNormal;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// What a head stage lets through: the body is read up to max_bytes; one
// byte more is answered 413 with too_large_text (a plain-text line, as
// http::Error writes it) and the connection is closed. A zero read_timeout
// means the listener's own limit.
struct BodyLimit {
  std::size_t max_bytes = 1 << 20;
  std::string too_large_text = "request body too large";
  std::chrono::milliseconds read_timeout{0};
};
// Runs after the head, before the body (r.body is empty). Returns the body
// limit to go on with, or nothing when it answered through w already. The
// answer of a head stage is sent as it is buffered (or from its body
// reader); when a body was announced and not read, the connection is closed
// after it.
using HeadStage = std::function<std::optional<BodyLimit>(ResponseWriter&, Request&)>;

using Middleware = std::function<Handler(Handler)>;

// h wrapped in the middleware, the first one outermost: Chain(h, {a, b})
// is a(b(h)).
Handler Chain(Handler h, std::initializer_list<Middleware> middleware);

// Answers with a plain-text body of message and a line end, as Go's
// http.Error does (text/plain; charset=utf-8, nosniff).
void Error(ResponseWriter& w, std::string_view message, int status);
// The router's 404 answer: "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// Redirects to url with the code, as Go's http.Redirect does: a relative url
// is resolved against the request path; GET and HEAD get a short HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

}  // namespace mw::http
