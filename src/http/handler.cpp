// Request, ResponseWriter and the small answers every handler shares.
#include "http/handler.h"
#include "text/match.h"

#include "http/util.h"

namespace mw::http {

// Implements what a handler works with: a request built from its target, the writer that records
// the answer, and the ready-made error and redirect answers. The writer sends nothing itself. It
// keeps status, headers and body, or a reader, stream turn or continuation that its caller picks
// up once the handler has returned. Status 0 means none was set, and the first status recorded
// stays, so a code other than 200 must be set before the first write. Error and Redirect build on
// the same calls in that order: headers, status, body.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return "";
}

// Replaces the value of a name already present, so names stay unique and PathValue's first hit is
// the only one. A nested mux that binds the same wildcard name thus overwrites the outer value.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

Result<Request> NewRequest(std::string_view method, std::string_view target, std::string body) {
  if (target.empty() || target[0] != '/') return Fail("http: request target must be a path: " + std::string(target));
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  // Without a "?" q is npos, and substr(0, npos) takes the whole target. "/a%2Fb?x=1" gives
  // raw_path "/a%2Fb", raw_query "x=1" and path "/a/b".
  size_t q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  auto p = internal::PathUnescape(r.raw_path);
  if (!p) return Fail("http: invalid escape in path: " + r.raw_path);
  r.path = std::move(*p);
  // Fixed values, with the header left empty; a caller that needs another host or peer sets the
  // fields afterwards.
  r.host = "example.com";
  r.remote_addr = "192.0.2.1:1234";
  r.body = std::move(body);
  return r;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) status_ = kStatusOK;
  body_.append(bytes);
}

void ResponseWriter::Write(std::string&& bytes) {
  if (status_ == 0) status_ = kStatusOK;
  // Taking the buffer over is right only while the body is empty; later it would drop what was
  // written before. After "ab", a moved "cd" is appended and gives "abcd".
  if (body_.empty()) {
    body_ = std::move(bytes);
  } else {
    body_.append(bytes);
  }
}

void ResponseWriter::SetBodyReader(int64_t length, BodyReader reader) {
  if (status_ == 0) status_ = kStatusOK;
  reader_length_ = length;
  reader_ = std::move(reader);
}

void ResponseWriter::Stream(StreamTurn turn, Semaphore* admit, std::function<bool()> needs_slot) {
  if (status_ == 0) status_ = kStatusOK;
  turn_ = std::move(turn);
  admit_ = admit;
  needs_slot_ = std::move(needs_slot);
  // Cleared here so that a stream set after StreamOnLoop goes back to the pool. StreamOnLoop must
  // therefore set the flag after this call.
  on_loop_ = false;
}

void ResponseWriter::StreamOnLoop(StreamTurn turn) {
  Stream(std::move(turn));
  on_loop_ = true;
}

void ResponseWriter::Defer(Semaphore& slot, std::function<void(ResponseWriter&)> rest, Semaphore::Priority priority) {
  // Only the address is kept, so the semaphore must live until the continuation has run. The
  // status stays untouched, and a second Defer before the first is taken replaces it.
  defer_slot_ = &slot;
  defer_priority_ = priority;
  rest_ = std::move(rest);
}

std::function<void(ResponseWriter&)> ResponseWriter::TakeDeferred() {
  auto rest = std::move(rest_);
  // A moved-from std::function is in an unspecified state. Clearing it makes deferred() false,
  // which ends the loop in RunDeferred.
  rest_ = nullptr;
  return rest;
}

void ResponseWriter::RunDeferred() {
  // A loop, because the continuation may call Defer again on this writer. The slot pointer is read
  // before rest runs, since such a call overwrites it, and each round's slot is held until that
  // round ends.
  while (deferred()) {
    Semaphore* slot = defer_slot_;
    auto rest = TakeDeferred();
    SemaphoreSlot hold(*slot);
    rest(*this);
  }
}

Handler Chain(Handler h, std::initializer_list<Middleware> middleware) {
  // Wraps from the last to the first, so the first ends up outermost; an empty list returns h
  // unchanged.
  for (auto it = std::rbegin(middleware); it != std::rend(middleware); ++it) h = (*it)(std::move(h));
  return h;
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  // Go's http.Error drops these so a body meant for another encoding or
  // length is not mislabelled.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  // Must come before Write, which would otherwise record 200. If a status was already set, that
  // one stays and the message is added to the body written so far.
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", kStatusNotFound); }

namespace {

// True when a letter, then letters, digits, "+", "-" or ".", lead up to a colon. "mailto:x" has a
// scheme; "a/b:c" has none, as the slash ends the search first.
bool HasScheme(std::string_view url) {
  if (url.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return true;
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url_in, int code) {
  std::string url(url_in);
  // Targets with a scheme or a leading "//" name their own host and are sent without path
  // resolution.
  if (!HasScheme(url) && !url.starts_with("//")) {
    std::string oldpath = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      // Keeps the request path up to its last slash: "c?x=1" asked from "/a/b" becomes "/a/c?x=1".
      url = oldpath.substr(0, oldpath.rfind('/') + 1) + url;
    }
    // The query is set aside so that cleaning changes only the path, not dots or slashes inside
    // the query.
    std::string query;
    if (size_t i = url.find('?'); i != std::string::npos) {
      query = url.substr(i);
      url.resize(i);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = text::CleanPath(url);
    // Puts back a final slash that cleaning dropped, since with and without it are different
    // routes.
    if (trailing && url.back() != '/') url += '/';
    url += query;
  }
  // Read before the header is set below, because both later checks need the handler's own choice.
  // A Content-Type set by the handler means no HTML body is added; HEAD gets the type but no body.
  bool had_ct = w.header().Has("Content-Type");
  w.header().Set("Location", internal::HexEscapeNonASCII(url));
  if (!had_ct && (r.method == "GET" || r.method == "HEAD")) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_ct && r.method == "GET") {
    w.Write("<a href=\"" + internal::HtmlEscape(url) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

}  // namespace mw::http
