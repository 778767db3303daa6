// Server behaviour over loopback: keep-alive, time-outs, size caps, streams,
// cancellation, shutdown and TLS (with curl and openssl s_client).
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "http/download.h"
#include "http/mux.h"
#include "http/testutil.h"

namespace mw::http {
namespace {

using namespace std::chrono_literals;
using testutil::Have;
using testutil::Pem;
using testutil::SelfSigned;
using testutil::Shell;
using Clock = std::chrono::steady_clock;

// A raw TCP client (over TLS when asked, without checking the
// certificate), so tests control every byte and every pause.
class RawConn {
 public:
  explicit RawConn(const std::string& addr, bool tls = false) {
    int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (connected_ && tls) {
      // OpenSSL writes to the socket itself (an alert after the server has
      // gone): a broken pipe is an error to it, not the test's end.
      ::signal(SIGPIPE, SIG_IGN);
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~RawConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // The PEM of the certificate the TLS peer presented; empty without one.
  std::string PeerCertPem() const {
    if (!ssl_) return "";
    X509* x = SSL_get1_peer_certificate(ssl_);
    if (!x) return "";
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(x);
    return out;
  }
  void Send(std::string_view s) {
    if (ssl_) {
      if (!s.empty()) (void)!SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
      return;
    }
    (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
  }
  // Sends s whole; false once the peer has closed or reset the connection.
  bool SendAll(std::string_view s) {
    if (ssl_) return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Whether the peer has sent data or ended the connection, without
  // waiting (TLS session tickets do not count).
  bool Answered() {
    pollfd p{fd_, POLLIN, 0};
    if ((!ssl_ || SSL_pending(ssl_) == 0) && ::poll(&p, 1, 0) <= 0) return false;
    if (!ssl_) return true;
    int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char c;
    int n = SSL_peek(ssl_, &c, 1);
    int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
    ::fcntl(fd_, F_SETFL, flags);
    return err != SSL_ERROR_WANT_READ;
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  // Ends the client's side as a client that is done does: the server sees
  // the end of its stream while the client can still read.
  void ShutdownSend() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
  // Reads until `until` appears in what was read, the peer closes or the
  // time is up; returns everything read so far.
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    // Only the new bytes (and the few before them) are searched: a 4 MB
    // answer read 4 KiB at a time would otherwise be scanned a thousand times.
    size_t from = 0;
    while (until.empty() || got_.find(until, from) == std::string::npos) {
      from = got_.size() >= until.size() ? got_.size() - until.size() + 1 : 0;
      if (!ReadSome(end)) break;
    }
    return got_;
  }
  // Whether the peer closed the connection within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (ReadSome(end)) {
    }
    return eof_;
  }
  const std::string& got() const { return got_; }
  void Clear() { got_.clear(); }

 private:
  bool ReadSome(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if ((!ssl_ || SSL_pending(ssl_) == 0) && ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool eof_ = false;
  std::string got_;
};

ServerOptions Options() {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.read_header_timeout = 300ms;
  o.idle_timeout = 500ms;
  o.max_header_bytes = 4096;
  o.max_body_bytes = 1000;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Handler h, ServerOptions o = Options()) {
    auto s = Server::Listen(rt_, std::move(o), std::move(h));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    server_->Start();
  }
  // Rounds of single and pipelined requests from several clients, then a
  // shutdown while more keep coming.
  void ManyClientsThenShutdown(bool over_tls);
  Runtime rt_{Runtime::Options{2, 8}};
  std::unique_ptr<Server> server_;
};

// A TLS configuration with a fresh self-signed certificate.
Result<std::shared_ptr<const TlsConfig>> TestTls() {
  Pem pem = SelfSigned();
  return TlsConfig::FromPem(pem.cert, pem.key);
}

Handler Echo() {
  Mux mux;
  (void)mux.Handle("GET /hello/{name}", [](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "text/plain");
    w.Write("hello " + r.PathValue("name"));
  });
  (void)mux.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
    w.header().Set("Content-Type", "application/octet-stream");
    w.Write(r.body);
  });
  return mux.AsHandler();
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  StartServer(Echo());
  RawConn c(server_->Addr());
  ASSERT_TRUE(c.connected());
  c.Send("GET /hello/ann HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = c.ReadUntil("hello ann");
  EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Content-Length: 9\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Date: "), std::string::npos) << first;
  c.Clear();
  c.Send("HEAD /hello/bob HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  std::string next = c.ReadUntil("abcde");
  EXPECT_NE(next.find("Content-Length: 9\r\n"), std::string::npos) << next;  // HEAD keeps the length
  EXPECT_EQ(next.find("hello bob"), std::string::npos) << next;             // but sends no body
  EXPECT_NE(next.find("\r\n\r\nabcde"), std::string::npos) << next;
  EXPECT_EQ(server_->OpenConnections(), 1);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  ServerOptions o = Options();
  o.idle_timeout = 30s;
  o.max_conns = 2;
  StartServer(Echo(), o);
  auto served = [](RawConn& c, std::string_view name) {
    c.Send("GET /hello/" + std::string(name) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.ReadUntil("hello " + std::string(name)).find("hello " + std::string(name)) != std::string::npos;
  };
  auto a = std::make_unique<RawConn>(server_->Addr());
  RawConn b(server_->Addr());
  ASSERT_TRUE(served(*a, "a"));
  ASSERT_TRUE(served(b, "b"));
  // The third is accepted and closed unanswered; the two held go on.
  RawConn c(server_->Addr());
  c.Send("GET /hello/c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ClosedWithin(3000ms));
  EXPECT_EQ(c.got().find("hello c"), std::string::npos) << c.got();
  EXPECT_TRUE(served(b, "b2"));
  // Once one held connection ends, a new one is served.
  a.reset();
  bool later = false;
  for (auto end = Clock::now() + 5s; !later && Clock::now() < end;) {
    RawConn d(server_->Addr());
    later = served(d, "d");
  }
  EXPECT_TRUE(later);
}

TEST_F(ServerTest, RouterErrorsArePlainText) {
  StartServer(Echo());
  RawConn c(server_->Addr());
  c.Send("DELETE /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("Method Not Allowed\n");
  EXPECT_NE(got.find("HTTP/1.1 405 Method Not Allowed\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Allow: POST\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << got;
  c.Clear();
  c.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  got = c.ReadUntil("404 page not found\n");
  EXPECT_NE(got.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << got;
}

TEST_F(ServerTest, TimeOutsCloseSlowAndIdleConnections) {
  StartServer(Echo());
  {
    // A header that never ends is cut at the header time-out.
    RawConn c(server_->Addr());
    c.Send("GET /hello/x HTTP/1.1\r\n");
    auto start = Clock::now();
    EXPECT_TRUE(c.ClosedWithin(3000ms));
    EXPECT_LT(Clock::now() - start, 2000ms);
  }
  {
    // A header trickled byte by byte is cut too: the time-out counts from
    // its first byte, not from the last.
    RawConn c(server_->Addr());
    std::string req = "GET /hello/x HTTP/1.1\r\nHost: x\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
    bool answered = false;
    for (char ch : req) {
      c.Send(std::string(1, ch));
      std::this_thread::sleep_for(20ms);
      if (c.ReadUntil("", 1ms).find("HTTP/1.1") != std::string::npos) answered = true;
    }
    EXPECT_FALSE(answered);
    EXPECT_TRUE(c.ClosedWithin(1000ms));
  }
  {
    // A kept-alive connection is closed after the idle time-out.
    RawConn c(server_->Addr());
    c.Send("GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadUntil("hello x").find("hello x"), std::string::npos);
    auto start = Clock::now();
    EXPECT_TRUE(c.ClosedWithin(3000ms));
    EXPECT_GE(Clock::now() - start, 300ms);
  }
}

TEST_F(ServerTest, TrickledBodyIsCutAtTheIdleTimeOut) {
  StartServer(Echo());
  RawConn c(server_->Addr());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  auto start = Clock::now();
  bool closed = false;
  // One byte every 100 ms would take 10 s; the 500 ms idle time-out ends it.
  for (int i = 0; i < 30 && !closed; i++) {
    c.Send("a");
    closed = c.ClosedWithin(100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_GE(Clock::now() - start, 400ms);
}

TEST_F(ServerTest, SetTlsServesTheNewPairToLaterConnections) {
  Pem first = SelfSigned(), second = SelfSigned();
  auto a = TlsConfig::FromPem(first.cert, first.key);
  auto b = TlsConfig::FromPem(second.cert, second.key);
  ASSERT_TRUE(a && b);
  ServerOptions o = Options();
  o.tls = *a;
  StartServer(Echo(), o);
  RawConn before(server_->Addr(), true);
  ASSERT_TRUE(before.connected());
  EXPECT_EQ(before.PeerCertPem(), first.cert);
  server_->SetTls(nullptr);  // ignored
  server_->SetTls(*b);
  RawConn after(server_->Addr(), true);
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(after.PeerCertPem(), second.cert);
  // The connection made before goes on with its own pair.
  before.Send("GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(before.ReadUntil("hello x").find("hello x"), std::string::npos);
}

// Workers send buffered answers themselves; what the connection does next
// must not depend on who sent it.
TEST_F(ServerTest, ConnectionsGoOnRightAfterEachKindOfAnswer) {
  Mux mux;
  const std::string big = std::string(4 << 20, 'b') + "END";  // more than a socket buffer takes at once
  (void)mux.Handle("GET /big", [&](ResponseWriter& w, Request&) { w.Write(big); });
  (void)mux.Handle("GET /same", [](ResponseWriter& w, Request&) { w.WriteHeader(kStatusNotModified); });
  (void)mux.Handle("GET /bye", [](ResponseWriter& w, Request&) {
    w.header().Set("Connection", "close");
    w.Write("bye");
  });
  (void)mux.Handle("GET /hi", [](ResponseWriter& w, Request&) { w.Write("hi!"); });
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  // Over TLS the worker seals the answer itself, as far as the socket takes
  // it, and the loop writes the rest.
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    // The server is done with the 4 MB answer once the kernel holds it; a
    // busy client may take longer than the short idle time-out to read it.
    ServerOptions patient = Options();
    patient.idle_timeout = 10s;
    if (over_tls) patient.tls = *tls;
    StartServer(mux.AsHandler(), patient);
    {
      RawConn c(server_->Addr(), over_tls);
      c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string got = c.ReadUntil("END", 10000ms);
      EXPECT_EQ(got.size() - got.find("\r\n\r\n") - 4, big.size());
      c.Clear();
      c.Send("GET /same HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 304 Not Modified\r\n")) << c.got();
      c.Clear();
      c.Send("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(c.ReadUntil("hi!").find("\r\n\r\nhi!"), std::string::npos) << c.got();
    }
    server_->Shutdown(1s);
    ServerOptions o = Options();
    if (over_tls) o.tls = *tls;
    StartServer(mux.AsHandler(), o);
    // The handler's "Connection: close" and the client's both end it.
    for (const char* req : {"GET /bye HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            "GET /hi HTTP/1.0\r\n\r\n"}) {
      RawConn c(server_->Addr(), over_tls);
      c.Send(req);
      EXPECT_TRUE(c.ClosedWithin(3000ms)) << req;
      EXPECT_TRUE(c.got().starts_with("HTTP/1.")) << req << c.got();
    }
    if (over_tls) server_->Shutdown(1s);
  }
  StartServer(mux.AsHandler());
  {
    // A connection in use outlives the idle time-out (500 ms), then idles out.
    // Gaps of 100 ms leave a loaded machine 400 ms of slack per exchange.
    RawConn c(server_->Addr());
    auto start = Clock::now();
    int sent = 0, answered = 0;
    while (Clock::now() - start < 1300ms) {
      c.Clear();
      c.Send("GET /hi HTTP/1.1\r\nHost: x\r\n\r\n");
      ++sent;
      if (c.ReadUntil("hi!", 3000ms).find("hi!") == std::string::npos) break;
      ++answered;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, sent) << c.got();
    EXPECT_GE(answered, 3);
    auto idle_from = Clock::now();
    EXPECT_TRUE(c.ClosedWithin(3000ms));
    EXPECT_GE(Clock::now() - idle_from, 250ms);
  }
}

// A client that leaves a kept-alive connection after its answers is let go
// at once, not when the idle time-out comes: each such connection holds a
// descriptor until then.
TEST_F(ServerTest, ClientEndAfterAnswersClosesAtOnce) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  Semaphore slots(1);
  Mux mux;
  (void)mux.Handle("GET /now", [](ResponseWriter& w, Request&) { w.Write("now!"); });
  (void)mux.Handle("GET /later", [&](ResponseWriter& w, Request&) {
    w.Defer(slots, [](ResponseWriter& w2) { w2.Write("later!"); });
  });
  ServerOptions o = Options();
  o.idle_timeout = 60s;
  o.read_header_timeout = 60s;
  StartServer(mux.AsHandler(), o);
  ServerOptions ot = o;
  ot.tls = *tls;
  auto secure = Server::Listen(rt_, ot, mux.AsHandler());
  ASSERT_TRUE(secure.has_value());
  (*secure)->Start();
  struct Case {
    const char* name;
    const char* path;
    const char* answer;
    bool one_before;  // one exchange alone before the last batch
    int together;     // requests of the last batch, sent at once
  };
  const Case cases[] = {
      {"direct", "/now", "now!", false, 1},
      {"deferred", "/later", "later!", false, 1},
      {"direct twice", "/now", "now!", true, 1},
      {"direct then pipelined", "/now", "now!", true, 2},
      {"deferred pipelined", "/later", "later!", false, 2},
  };
  auto count = [](const std::string& s, std::string_view what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  for (bool secured : {false, true}) {
    for (const auto& c : cases) {
      std::string name = std::string(c.name) + (secured ? " (TLS)" : "");
      RawConn conn(secured ? (*secure)->Addr() : server_->Addr(), secured);
      ASSERT_TRUE(conn.connected()) << name;
      std::string req = std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
      if (c.one_before) {
        conn.Send(req);
        EXPECT_EQ(count(conn.ReadUntil(c.answer), c.answer), 1) << name;
        conn.Clear();
      }
      std::string batch;
      for (int i = 0; i < c.together; ++i) batch += req;
      conn.Send(batch);
      for (int i = 0; i < 30 && count(conn.got(), c.answer) < c.together; ++i) conn.ReadUntil("", 100ms);
      ASSERT_EQ(count(conn.got(), c.answer), c.together) << name << ": " << conn.got();
      conn.ShutdownSend();
      EXPECT_TRUE(conn.ClosedWithin(2000ms)) << name;
    }
  }
  (*secure)->Shutdown(1000ms);
}

// The exact head of buffered answers (Date left out): framing fields, the
// protocol version's keep-alive rules, sniffed types, dropped values.
TEST_F(ServerTest, BufferedAnswersHaveExactHeads) {
  Mux mux;
  (void)mux.Handle("GET /json", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    w.Write("{}");
  });
  (void)mux.Handle("GET /none", [](ResponseWriter& w, Request&) { w.WriteHeader(kStatusNoContent); });
  (void)mux.Handle("GET /sniff", [](ResponseWriter& w, Request&) { w.Write("<html></html>"); });
  (void)mux.Handle("GET /bad", [](ResponseWriter& w, Request&) {
    w.header().Set("X-Bad", "a\r\nSet-Cookie: x=1");
    w.header().Set("X-Good", "b");
    w.Write("ok");
  });
  (void)mux.Handle("GET /length", [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Length", "99");
    w.Write("ok");
  });
  StartServer(mux.AsHandler());
  struct Case {
    std::string request, head;
  } cases[] = {
      {"GET /json HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"GET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}"},
      {"GET /json HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"},
      {"HEAD /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: 2\r\n\r\n"},
      {"GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"GET /sniff HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
       "13\r\n\r\n<html></html>"},
      {"GET /bad HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-Good: b\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 2\r\n\r\nok"},
      {"GET /length HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 2\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->Addr());
    conn.Send(c.request);
    std::string got = conn.ReadUntil(c.head.substr(c.head.find("\r\n\r\n")), 2000ms);
    // Drop the Date line: it changes every second.
    if (size_t d = got.find("Date: "); d != std::string::npos) got.erase(d, got.find("\r\n", d) + 2 - d);
    EXPECT_EQ(got, c.head) << c.request;
  }
}

// Many kept-alive clients at once, some pipelining, then a shutdown while
// they still send: every answer is whole and in order, nothing is left open.
TEST_F(ServerTest, ManyClientsThenShutdownUnderLoad) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    ServerOptions o = Options();
    if (over_tls) o.tls = *tls;
    StartServer(Echo(), o);
    ManyClientsThenShutdown(over_tls);
  }
}

void ServerTest::ManyClientsThenShutdown(bool over_tls) {
  constexpr int kClients = 8, kRounds = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      RawConn c(server_->Addr(), over_tls);
      for (int r = 0; r < kRounds; ++r) {
        std::string a = "c" + std::to_string(i) + "r" + std::to_string(r), b = a + "b";
        c.Clear();
        if (r % 3 == 0) {
          c.Send("GET /hello/" + a + " HTTP/1.1\r\nHost: x\r\n\r\nGET /hello/" + b + " HTTP/1.1\r\nHost: x\r\n\r\n");
          std::string got = c.ReadUntil("hello " + b);
          size_t pa = got.find("hello " + a + "HTTP"), pb = got.find("hello " + b);
          if (pa == std::string::npos || pb == std::string::npos || pa > pb) ++wrong;
        } else {
          c.Send("GET /hello/" + a + " HTTP/1.1\r\nHost: x\r\n\r\n");
          if (c.ReadUntil("hello " + a).find("hello " + a) == std::string::npos) ++wrong;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      while (!stop) {
        RawConn c(server_->Addr(), over_tls);
        for (int r = 0; r < 20 && !stop; ++r) {
          c.Send("GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n");
          if (c.ReadUntil("hello x", 500ms).find("hello x") == std::string::npos) break;
          c.Clear();
        }
      }
    });
  }
  std::this_thread::sleep_for(200ms);
  server_->Shutdown(1s);
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_EQ(server_->OpenConnections(), 0);
}

TEST_F(ServerTest, SizeCapsAnswer413And431) {
  StartServer(Echo());
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n", "HTTP/1.1 413 "},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" + std::string(1001, 'a') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"GET /hello/x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'b') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /hello/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},  // no Host
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->Addr());
    conn.Send(c.request);
    std::string got = conn.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(got.starts_with(c.status)) << c.request.substr(0, 60) << " -> " << got;
    EXPECT_TRUE(conn.ClosedWithin(1000ms));
  }
  // Exactly at the cap is fine.
  RawConn conn(server_->Addr());
  conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'));
  EXPECT_TRUE(conn.ReadUntil(std::string(1000, 'z')).starts_with("HTTP/1.1 200 "));
}

// Routes with a head stage: one that answers before the body (a refused
// credential), and one that caps the body with its own text and deadline.
struct HeadRoutes {
  std::atomic<int> handled{0};
  Handler Build() {
    Mux mux;
    auto echo = [this](ResponseWriter& w, Request& r) {
      ++handled;
      auto who = std::static_pointer_cast<std::string>(r.head_state);
      w.Write((who ? *who : std::string("?")) + ":" + r.body);
    };
    (void)mux.Handle("POST /auth/{who}", echo, [](ResponseWriter& w, Request& r) -> std::optional<BodyLimit> {
      if (r.header.Get("Authorization") != "ok") {
        Error(w, "unauthorized", kStatusUnauthorized);
        return std::nullopt;
      }
      EXPECT_TRUE(r.body.empty());
      r.head_state = std::make_shared<std::string>(r.PathValue("who"));
      return BodyLimit{.max_bytes = 10, .too_large_text = "body too large", .read_timeout = 200ms};
    });
    (void)mux.Handle("POST /plain", echo);
    return mux.AsHandler();
  }
};

TEST_F(ServerTest, HeadStageAnswersOrCapsTheBody) {
  HeadRoutes routes;
  StartServer(routes.Build());
  auto post = [](std::string path, std::string auth, std::string extra, std::string body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + "\r\n" + extra + "\r\n" + body;
  };
  struct Case {
    std::string name, request, reply;
    bool closes;
  } cases[] = {
      // Refused before the body: 32 MiB announced, none of it sent or read,
      // and no 100 Continue invites it.
      {"refused", post("/auth/ann", "bad", "Content-Length: 33554432\r\nExpect: 100-continue\r\n", ""),
       "HTTP/1.1 401 Unauthorized", true},
      {"refused, no body", post("/auth/ann", "bad", "", ""), "HTTP/1.1 401 Unauthorized", false},
      {"at the cap", post("/auth/ann", "ok", "Content-Length: 10\r\n", "0123456789"), "ann:0123456789", false},
      {"one byte more", post("/auth/ann", "ok", "Content-Length: 11\r\n", "0123456789a"), "body too large\n", true},
      {"one byte more, chunked", post("/auth/ann", "ok", "Transfer-Encoding: chunked\r\n", "b\r\n0123456789a\r\n0\r\n\r\n"),
       "body too large\n", true},
      {"continue after the head stage", post("/auth/bo", "ok", "Content-Length: 2\r\nExpect: 100-continue\r\n", ""),
       "HTTP/1.1 100 Continue", true},  // then the body never comes: the deadline
      // Routes without one keep the listener's cap and text.
      {"no head stage", post("/plain", "", "Content-Length: 1000\r\n", std::string(1000, 'p')), ":ppp", false},
      {"no head stage, too large", post("/plain", "", "Content-Length: 1001\r\n", ""), "request body too large\n", true},
  };
  for (const auto& c : cases) {
    RawConn conn(server_->Addr());
    conn.Send(c.request);
    std::string got = conn.ReadUntil(c.reply);
    EXPECT_NE(got.find(c.reply), std::string::npos) << c.name << ": " << got;
    if (c.reply.find("401") != std::string::npos) {
      EXPECT_EQ(got.find("100 Continue"), std::string::npos) << c.name;
    }
    if (c.reply.find("too large") != std::string::npos) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << c.name << ": " << got;
      EXPECT_NE(got.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.name << ": " << got;
    }
    EXPECT_EQ(conn.ClosedWithin(c.closes ? 2000ms : 100ms), c.closes) << c.name;
  }
  EXPECT_EQ(routes.handled.load(), 2);

  // The head stage's deadline: a body that stops coming is cut, the
  // handler never runs.
  RawConn slow(server_->Addr());
  slow.Send(post("/auth/ann", "ok", "Content-Length: 10\r\n", "01234"));
  auto start = Clock::now();
  EXPECT_TRUE(slow.ClosedWithin(2000ms));
  EXPECT_LT(Clock::now() - start, 1000ms);
  EXPECT_EQ(slow.got().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(routes.handled.load(), 2);

  // A refusal without a body keeps the connection: the next request is served.
  RawConn again(server_->Addr());
  again.Send(post("/auth/x", "bad", "", "") + post("/auth/cy", "ok", "Content-Length: 2\r\n", "hi"));
  std::string got = again.ReadUntil("cy:hi");
  EXPECT_NE(got.find("401"), std::string::npos) << got;
  EXPECT_NE(got.find("cy:hi"), std::string::npos) << got;
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  StartServer(Echo());
  RawConn c(server_->Addr());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
  c.Send("xyz");
  EXPECT_NE(c.ReadUntil("xyz").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST_F(ServerTest, ClientGoingAwayClosesTheRequestSignal) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    std::atomic<bool> saw_done{false};
    std::atomic<bool> entered{false};
    ServerOptions o = Options();
    if (over_tls) o.tls = *tls;
    StartServer(
        [&](ResponseWriter& w, Request& r) {
          entered = true;
          saw_done = r.done.WaitFor(5s);
          w.Write("late");
        },
        o);
    {
      RawConn c(server_->Addr(), over_tls);
      c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      while (!entered) std::this_thread::sleep_for(5ms);
    }
    auto start = Clock::now();
    while (!saw_done && Clock::now() - start < 3s) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(saw_done);
    server_->Shutdown(1s);
  }
}

// Length-prefixed frames of increasing numbers; each turn waits on the wake.
struct Streamer {
  Broadcast wake;
  std::atomic<int> turns{0};
  std::chrono::milliseconds period = 10s;
  Semaphore* admit = nullptr;

  Handler handler() {
    return [this](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "application/x-protobuf");
      w.WriteHeader(200);
      w.Stream(
          [this](StreamWriter& out) -> std::optional<StreamWait> {
            Signal s = wake.Current();
            out.Write("frame" + std::to_string(++turns) + ";");
            return StreamWait{s, period};
          },
          admit);
    };
  }
};

TEST_F(ServerTest, StreamsTurnOnWakeAndTimer) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    Streamer st;
    st.period = 300ms;
    ServerOptions o = Options();
    if (over_tls) o.tls = *tls;
    StartServer(st.handler(), o);
    RawConn c(server_->Addr(), over_tls);
    c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = c.ReadUntil("frame1;");
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    auto start = Clock::now();
    st.wake.Wake();
    c.ReadUntil("frame2;");
    EXPECT_LT(Clock::now() - start, 250ms) << "a wake turns at once";
    got = c.ReadUntil("frame3;", 2000ms);
    EXPECT_NE(got.find("frame3;"), std::string::npos) << "the timer turns without a wake";
    EXPECT_GE(Clock::now() - start, 250ms);
    server_->Shutdown(1000ms);
  }
}

TEST_F(ServerTest, StreamEndsWhenClientLeaves) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    Streamer st;
    ServerOptions o = Options();
    if (over_tls) o.tls = *tls;
    StartServer(st.handler(), o);
    {
      RawConn c(server_->Addr(), over_tls);
      c.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
      c.ReadUntil("frame1;");
    }
    auto start = Clock::now();
    while (server_->OpenConnections() > 0 && Clock::now() - start < 3s) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(server_->OpenConnections(), 0);
    server_->Shutdown(1000ms);
  }
}

TEST_F(ServerTest, ShutdownEndsStreamsAndWaitsForHandlers) {
  Streamer st;
  Mux mux;
  std::atomic<bool> slow_done{false};
  ASSERT_TRUE(mux.Handle("GET /stream", st.handler()).has_value());
  ASSERT_TRUE(mux.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
                std::this_thread::sleep_for(300ms);
                slow_done = true;
                w.Write("slow");
              }).has_value());
  StartServer(mux.AsHandler());
  RawConn stream(server_->Addr());
  stream.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  stream.ReadUntil("frame1;");
  RawConn idle(server_->Addr());
  idle.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("not found\n");
  RawConn slow(server_->Addr());
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);

  auto start = Clock::now();
  server_->Shutdown(5000ms);
  EXPECT_LT(Clock::now() - start, 2000ms);
  EXPECT_TRUE(slow_done);
  EXPECT_NE(slow.ReadUntil("slow").find("Connection: close"), std::string::npos);
  EXPECT_TRUE(stream.ClosedWithin(1000ms));
  EXPECT_TRUE(stream.got().ends_with("0\r\n\r\n")) << "the stream ends with its last chunk";
  EXPECT_TRUE(idle.ClosedWithin(1000ms));
  RawConn late(server_->Addr());
  EXPECT_FALSE(late.connected() && !late.ClosedWithin(500ms)) << "no new connections after shutdown";
}

// Whether a stream's body (after its head) is whole chunks, each one whole
// frame of `frame` bytes ("F...E"), closed by the last chunk; the frames.
int WholeFrames(const std::string& got, size_t frame, std::string* why) {
  size_t at = got.find("\r\n\r\n");
  if (at == std::string::npos) {
    *why = "no head";
    return -1;
  }
  at += 4;
  int frames = 0;
  for (;;) {
    size_t eol = got.find("\r\n", at);
    if (eol == std::string::npos) {
      *why = "cut inside a chunk line after " + std::to_string(frames) + " frames";
      return -1;
    }
    size_t n = std::stoul(got.substr(at, eol - at), nullptr, 16);
    at = eol + 2;
    if (n == 0) {
      if (got.substr(at) != "\r\n") *why = "bytes after the last chunk";
      return got.substr(at) == "\r\n" ? frames : -1;
    }
    if (n != frame || got.size() < at + n + 2 || got[at] != 'F' || got[at + n - 1] != 'E' ||
        got.compare(at + n, 2, "\r\n") != 0) {
      *why = "frame " + std::to_string(frames + 1) + " is not whole";
      return -1;
    }
    at += n + 2;
    ++frames;
  }
}

// Many streams, each taking turns as the stop comes, plain and over TLS:
// the stop ends every one within its grace, each after its last frame
// whole and the last chunk, and a client that connects again meanwhile is
// turned away at once (refused, closed unanswered, or an empty stream),
// never left waiting nor given a cut answer.
TEST_F(ServerTest, ShutdownEndsManyStreamsWithTheirLastFrameWhole) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  constexpr size_t kFrame = 24 * 1024;  // more than one TLS record
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    const int streams = over_tls ? 40 : 120;
    Broadcast wake;
    std::atomic<int> turns{0};
    ServerOptions o = Options();
    o.read_header_timeout = 10s;
    o.idle_timeout = 10s;
    if (over_tls) o.tls = *tls;
    StartServer(
        [&](ResponseWriter& w, Request&) {
          w.header().Set("Content-Type", "application/x-protobuf");
          w.Stream([&](StreamWriter& out) -> std::optional<StreamWait> {
            Signal s = wake.Current();
            out.Write("F" + std::string(kFrame - 2, static_cast<char>('a' + ++turns % 26)) + "E");
            return StreamWait{s, 10s};
          });
        },
        o);
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < streams; ++i) {
      conns.push_back(std::make_unique<RawConn>(server_->Addr(), over_tls));
      ASSERT_TRUE(conns.back()->connected());
      conns.back()->Send("GET /v1/agent/stream HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& c : conns) ASSERT_NE(c->ReadUntil("E\r\n", 5000ms).find("E\r\n"), std::string::npos);
    // Turns keep coming while the stop runs.
    std::atomic<bool> stopped{false};
    std::thread waker([&] {
      while (!stopped) {
        wake.Wake();
        std::this_thread::sleep_for(20ms);
      }
    });
    std::atomic<bool> stopping{false};
    std::thread shutdown([&] {
      std::this_thread::sleep_for(50ms);
      auto began = Clock::now();
      stopping = true;
      server_->Shutdown(5000ms);
      EXPECT_LT(Clock::now() - began, 4000ms) << "the stop waited for its grace";
      stopped = true;
    });
    // A client coming again during the stop, and once more after it.
    std::thread again([&] {
      while (!stopping) std::this_thread::sleep_for(1ms);
      for (bool last = false; !last;) {
        last = stopped;
        std::this_thread::sleep_for(5ms);
        RawConn c(server_->Addr(), over_tls);
        if (!c.connected()) continue;
        c.Send("GET /v1/agent/stream HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(c.ClosedWithin(2000ms)) << "a client coming again was left waiting";
        std::string why;
        EXPECT_TRUE(c.got().empty() || WholeFrames(c.got(), kFrame, &why) >= 0) << why << "\n" << c.got().substr(0, 200);
      }
    });
    // Read every stream to its end meanwhile, so no write waits on us.
    std::vector<bool> ended(conns.size(), false);
    const auto give_up = Clock::now() + 20s;
    for (size_t left = conns.size(); left > 0 && Clock::now() < give_up;) {
      for (size_t i = 0; i < conns.size(); ++i) {
        if (ended[i]) continue;
        // A few milliseconds each: the reader's clock counts whole ones.
        if (conns[i]->ClosedWithin(3ms)) {
          ended[i] = true;
          --left;
        }
      }
    }
    shutdown.join();
    waker.join();
    again.join();
    for (size_t i = 0; i < conns.size(); ++i) {
      std::string why;
      EXPECT_GE(WholeFrames(conns[i]->got(), kFrame, &why), 1) << "stream " << i << ": " << why;
    }
    EXPECT_EQ(server_->OpenConnections(), 0);
  }
}

TEST_F(ServerTest, ShutdownDeadlineCancelsStuckHandlers) {
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  StartServer([&](ResponseWriter& w, Request& r) {
    entered = true;
    cancelled = r.done.WaitFor(10s);
    w.Write("x");
  });
  RawConn c(server_->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  auto start = Clock::now();
  server_->Shutdown(200ms);
  EXPECT_LT(Clock::now() - start, 1000ms);
  auto wait = Clock::now();
  while (!cancelled && Clock::now() - wait < 2s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cancelled);
}

TEST_F(ServerTest, AdmissionHoldsNoThreadWhileWaiting) {
  // One worker only: if waiting for a slot held a worker, the holder could
  // never finish and the test would hang.
  Runtime rt(Runtime::Options{.io_threads = 1, .workers = 1, .max_workers = 1});
  Semaphore slots(1);
  std::atomic<int> inside{0}, most{0};
  auto h = [&](ResponseWriter& w, Request&) {
    w.Defer(slots, [&](ResponseWriter& w2) {
      int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(50ms);
      --inside;
      w2.Write("done");
    });
  };
  auto s = Server::Listen(rt, Options(), h);
  ASSERT_TRUE(s.has_value());
  (*s)->Start();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<RawConn>((*s)->Addr()));
    conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : conns) EXPECT_NE(c->ReadUntil("done").find("done"), std::string::npos);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(slots.InUse(), 0);
  (*s)->Shutdown(1000ms);
}

TEST_F(ServerTest, DeferredContinuationOwningItsState) {
  // A continuation that owns heap state: the server must destroy it once.
  Semaphore slots(1);
  auto h = [&](ResponseWriter& w, Request&) {
    std::string owned(64, 'x');
    auto shared = std::make_shared<std::string>("kept");
    w.Defer(slots, [owned, shared](ResponseWriter& w2) { w2.Write(*shared + " " + std::to_string(owned.size())); });
  };
  auto s = Server::Listen(rt_, Options(), h);
  ASSERT_TRUE(s.has_value());
  (*s)->Start();
  for (int i = 0; i < 3; ++i) {
    RawConn c((*s)->Addr());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.ReadUntil("kept 64").find("kept 64"), std::string::npos);
  }
  (*s)->Shutdown(1000ms);
}

TEST_F(ServerTest, ServeReturnsServerClosedAfterShutdown) {
  auto s = Server::Listen(rt_, Options(), Echo());
  ASSERT_TRUE(s.has_value());
  Status result;
  std::thread serving([&] { result = (*s)->Serve(); });
  RawConn c((*s)->Addr());
  c.Send("GET /hello/x HTTP/1.0\r\n\r\n");
  std::string got = c.ReadUntil("hello x");
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200 OK\r\n")) << got;
  EXPECT_TRUE(c.ClosedWithin(1000ms)) << "HTTP/1.0 without keep-alive closes";
  (*s)->Shutdown(1000ms);
  serving.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kErrServerClosed));
}

TEST_F(ServerTest, ListenRefusesBadAddresses) {
  for (const char* addr : {"127.0.0.1", "127.0.0.1:99999", "[::1:80", "1:2:3:80", "256.0.0.1:80"}) {
    ServerOptions o = Options();
    o.addr = addr;
    EXPECT_FALSE(Server::Listen(rt_, o, Echo()).has_value()) << addr;
  }
}

// ---------------------------------------------------------------- TLS

TEST_F(ServerTest, TlsServesHttp11AndRefusesOldProtocols) {
  Pem pem = SelfSigned();
  auto tls = TlsConfig::FromPem(pem.cert, pem.key);
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  ServerOptions o = Options();
  o.tls = *tls;
  o.read_header_timeout = 2000ms;
  StartServer(Echo(), o);
  std::string port = server_->Addr().substr(server_->Addr().rfind(':') + 1);
  if (Have("curl")) {
    std::string out = Shell("curl -sk --tlsv1.2 https://127.0.0.1:" + port + "/hello/tls -w ' %{http_version}'");
    EXPECT_EQ(out, "hello tls 1.1");
    out = Shell("curl -sk --tlsv1.1 --tls-max 1.1 https://127.0.0.1:" + port + "/hello/tls; echo rc=$?");
    EXPECT_EQ(out.find("hello tls"), std::string::npos) << out;
  }
  if (Have("openssl")) {
    std::string out = Shell("echo | openssl s_client -connect 127.0.0.1:" + port + " -alpn h2,http/1.1 2>&1");
    EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
    out = Shell("echo | openssl s_client -connect 127.0.0.1:" + port + " -tls1_1 2>&1");
    EXPECT_EQ(out.find("BEGIN CERTIFICATE"), std::string::npos) << "TLS 1.1 must not get a handshake";
  }
  // A plain request to the TLS port gets no answer but a closed connection.
  RawConn c(server_->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.ClosedWithin(3000ms));
  EXPECT_EQ(c.got().find("HTTP/1.1 200"), std::string::npos);
}

// Bodies of many TLS records both ways, answered to a client that is slow
// to read (the server's writes wait for the socket), from memory and from a
// body reader: every byte arrives, in order, on one connection.
TEST_F(ServerTest, TlsLargeBodiesArriveWhole) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  std::string body(700 * 1024, 0);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  body += "END-OF-BODY";
  Mux mux;
  (void)mux.Handle("POST /echo", [](ResponseWriter& w, Request& r) { w.Write(r.body); });
  (void)mux.Handle("GET /file", [&body](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/octet-stream");
    w.SetBodyReader(static_cast<int64_t>(body.size()), [&body, off = size_t{0}](char* buf, size_t n) mutable {
      size_t k = std::min(n, body.size() - off);
      std::memcpy(buf, body.data() + off, k);
      off += k;
      return Result<size_t>(k);
    });
  });
  ServerOptions o = Options();
  o.tls = *tls;
  o.max_body_bytes = 1 << 20;
  o.read_header_timeout = 3000ms;
  o.idle_timeout = 3000ms;
  StartServer(mux.AsHandler(), o);
  RawConn c(server_->Addr(), true);
  ASSERT_TRUE(c.connected());
  for (std::string req : {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body,
                          std::string("GET /file HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    SCOPED_TRACE(req.substr(0, 10));
    c.Clear();
    c.Send(req);
    std::this_thread::sleep_for(300ms);
    std::string got = c.ReadUntil("END-OF-BODY", 5000ms);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 200);
    EXPECT_NE(got.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    size_t head = got.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_TRUE(got.substr(head + 4) == body) << "body of " << got.size() - head - 4 << " bytes differs";
  }
  EXPECT_EQ(server_->OpenConnections(), 1);
}

// A TLS client's handshake over fd, its hello sent in two writes `pause`
// apart, then one request; what came back (empty when the handshake failed).
std::string RequestWithSplitHello(int fd, std::chrono::milliseconds pause, std::string_view request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* out = BIO_new(BIO_s_mem());
  BIO* in = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  bool first = true, ok = false;
  for (int i = 0; i < 50 && !ok; ++i) {
    int r = SSL_do_handshake(ssl);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string bytes(data, static_cast<size_t>(std::max(n, 0L)));
    (void)BIO_reset(out);
    size_t split = first ? std::min<size_t>(11, bytes.size()) : 0;
    if (split > 0) {
      (void)!::send(fd, bytes.data(), split, MSG_NOSIGNAL);
      std::this_thread::sleep_for(pause);
      first = false;
    }
    if (bytes.size() > split) (void)!::send(fd, bytes.data() + split, bytes.size() - split, MSG_NOSIGNAL);
    if (r == 1) {
      ok = true;
      break;
    }
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) break;
    pollfd p{fd, POLLIN, 0};
    char buf[16384];
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    BIO_write(in, buf, static_cast<int>(k));
  }
  std::string got;
  if (ok && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    (void)!::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
    char buf[16384];
    pollfd p{fd, POLLIN, 0};
    while (got.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 2000) > 0) {
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) break;
      BIO_write(in, buf, static_cast<int>(k));
      int m;
      while ((m = SSL_read(ssl, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(m));
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return got;
}

// A client on the TLS port that says nothing, or stops inside its hello, is
// cut when the handshake's own limit is up, not before; one that leaves
// inside its hello is closed at once; a hello that comes in two parts is
// answered.
TEST_F(ServerTest, TlsHandshakeHasItsOwnLimit) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  ServerOptions o = Options();  // 300 ms
  o.tls = *tls;
  StartServer(Echo(), o);
  const std::string half_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  struct Case {
    const char* name;
    std::string bytes;
    bool then_leave;
  } cases[] = {
      {"silent", "", false},
      {"half a hello", half_hello, false},
      {"four bytes", half_hello.substr(0, 4), false},
      {"half a hello, then gone", half_hello, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(server_->Addr());
    auto start = Clock::now();
    c.Send(tc.bytes);
    if (tc.then_leave) ::shutdown(c.fd(), SHUT_WR);
    EXPECT_TRUE(c.ClosedWithin(2000ms));
    auto took = Clock::now() - start;
    if (tc.then_leave) {
      EXPECT_LT(took, 200ms);
    } else {
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 700ms);
    }
    EXPECT_TRUE(c.got().empty());
  }
  RawConn c(server_->Addr());
  std::string got = RequestWithSplitHello(c.fd(), 100ms, "GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
}

// A TLS client over memory BIOs on a raw socket: the test decides how its
// records reach the server.
class PieceClient {
 public:
  explicit PieceClient(const std::string& addr, bool tls12 = false) : conn_(addr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (tls12) SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~PieceClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  int fd() const { return conn_.fd(); }
  SSL* ssl() { return ssl_; }
  // Drives a handshake (the first, or one SSL_renegotiate asked for) with
  // whole writes; whether it completed.
  bool Handshake() {
    for (int i = 0; i < 50; ++i) {
      int r = SSL_do_handshake(ssl_);
      Flush();
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !Receive(2000ms)) return false;
    }
    return false;
  }
  // The records of one write, not sent.
  std::string Seal(std::string_view plain) {
    (void)!SSL_write(ssl_, plain.data(), static_cast<int>(plain.size()));
    return Pending();
  }
  // Reads and decrypts until `until` shows up, the peer closes or the time is up.
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds limit = 3000ms) {
    auto end = Clock::now() + limit;
    while (got_.find(until) == std::string::npos && Clock::now() < end) {
      if (!Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) break;
    }
    return got_;
  }

 private:
  std::string Pending() {
    char* data = nullptr;
    long n = BIO_get_mem_data(out_, &data);
    std::string bytes(data, static_cast<size_t>(std::max(n, 0L)));
    (void)BIO_reset(out_);
    return bytes;
  }
  void Flush() { conn_.SendAll(Pending()); }
  bool Receive(std::chrono::milliseconds limit) {
    pollfd p{fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(limit.count(), 0))) <= 0) return false;
    char buf[16384];
    ssize_t k = ::recv(fd(), buf, sizeof buf, 0);
    if (k <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(k));
    int m;
    while ((m = SSL_read(ssl_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(m));
    Flush();
    return true;
  }
  RawConn conn_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO *in_, *out_;
  std::string got_;
};

// What reaches the TLS port in odd pieces: records split across reads,
// several in one read, a peer that leaves inside a record, a renegotiation.
TEST_F(ServerTest, TlsRecordsInPiecesAndPeersThatLeave) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  ServerOptions o = Options();
  o.tls = *tls;
  o.read_header_timeout = 20s;  // nothing here may end by a clock
  o.idle_timeout = 20s;
  StartServer(Echo(), o);
  const std::string get = "GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n";
  auto send = [](PieceClient& c, std::string_view bytes) { (void)!::send(c.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL); };
  {
    SCOPED_TRACE("one record in three reads");
    PieceClient c(server_->Addr());
    ASSERT_TRUE(c.Handshake());
    std::string rec = c.Seal(get);
    send(c, rec.substr(0, 3));
    std::this_thread::sleep_for(30ms);
    send(c, rec.substr(3, 20));
    std::this_thread::sleep_for(30ms);
    send(c, rec.substr(23));
    EXPECT_NE(c.ReadUntil("hello x").find("hello x"), std::string::npos);
  }
  {
    SCOPED_TRACE("two requests and half of a third in one read, then the rest");
    PieceClient c(server_->Addr());
    ASSERT_TRUE(c.Handshake());
    // One statement each: records carry their order.
    std::string recs = c.Seal(get);
    recs += c.Seal(get);
    std::string third = c.Seal("GET /hello/z HTTP/1.1\r\nHost: x\r\n\r\n");
    send(c, recs + third.substr(0, 9));
    std::this_thread::sleep_for(30ms);
    send(c, third.substr(9));
    std::string got = c.ReadUntil("hello z");
    EXPECT_NE(got.find("hello xHTTP/1.1 200 OK"), std::string::npos) << got;
    EXPECT_NE(got.find("hello z"), std::string::npos) << got;
  }
  {
    SCOPED_TRACE("a peer that leaves inside a record");
    PieceClient c(server_->Addr());
    ASSERT_TRUE(c.Handshake());
    std::string rec = c.Seal(get);
    send(c, rec.substr(0, rec.size() / 2));
    std::this_thread::sleep_for(30ms);
    ::shutdown(c.fd(), SHUT_WR);
    for (int i = 0; i < 2000 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(server_->OpenConnections(), 0) << "the end inside a record closes the connection";
  }
  {
    SCOPED_TRACE("a renegotiation");
    PieceClient c(server_->Addr(), true);
    ASSERT_TRUE(c.Handshake());
    ASSERT_EQ(SSL_renegotiate(c.ssl()), 1);
    EXPECT_FALSE(c.Handshake()) << "renegotiation is refused";
    for (int i = 0; i < 2000 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(server_->OpenConnections(), 0) << "the refused client's alert ends the connection";
  }
  // After all of it, the port answers as ever.
  RawConn after(server_->Addr(), true);
  after.Send(get);
  EXPECT_NE(after.ReadUntil("hello x").find("hello x"), std::string::npos);
}

TEST(TlsConfigTest, RefusesBadMaterial) {
  Pem a = SelfSigned(), b = SelfSigned();
  EXPECT_FALSE(TlsConfig::FromPem(a.cert, b.key).has_value()) << "mismatched pair";
  EXPECT_FALSE(TlsConfig::FromPem("junk", a.key).has_value());
  EXPECT_FALSE(TlsConfig::FromPem(a.cert, "junk").has_value());
  EXPECT_FALSE(TlsConfig::FromFiles("/nonexistent/cert.pem", "/nonexistent/key.pem").has_value());
}

TEST(RemoteHostTest, SplitsHostFromPort) {
  EXPECT_EQ(RemoteHost("192.0.2.1:5000"), "192.0.2.1");
  EXPECT_EQ(RemoteHost("[::1]:5000"), "::1");
  EXPECT_EQ(RemoteHost("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(RemoteHost("@"), "@");
}


// Requests whose framing is refused (or, at the edges, accepted), over plain
// and TLS connections: the status and whether the connection closes.
TEST_F(ServerTest, FramingTable) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  auto req = [](std::string fields, std::string body = "") {
    return "POST /echo HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
  };
  std::string big(65534, 'a');
  struct Case {
    std::string name, request, status;
    bool closes;
  } cases[] = {
      // One bound for the whole header block, as Go's: fields past Beast's
      // 16-bit offsets are taken too.
      {"64 KB field", "GET /hello/x HTTP/1.1\r\nHost: x\r\nX-A: " + big + "\r\n\r\n", "200", false},
      {"128 KB cookie", "GET /hello/x HTTP/1.1\r\nHost: x\r\nCookie: " + big + big + "\r\n\r\n", "200", false},
      {"64 KB name", "GET /hello/x HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n", "200", false},
      {"64 KB target", "GET /hello/" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", "200", false},
      {"below Beast's field limit", "GET /hello/x HTTP/1.1\r\nHost: x\r\nX-A: " + big.substr(0, 65000) + "\r\n\r\n",
       "200", false},
      {"64 KB length field", req("Content-Length: " + std::string(65534, '0') + "3\r\n", "abc"), "200", false},
      {"past the header limit", "GET /hello/x HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "431", true},
      {"gzip only", req("Transfer-Encoding: gzip\r\n", "abc"), "400", true},
      {"identity", req("Transfer-Encoding: identity\r\n", "abc"), "501", true},
      {"chunked, identity", req("Transfer-Encoding: chunked, identity\r\n", "3\r\nabc\r\n0\r\n\r\n"), "501", true},
      {"xchunked", req("Transfer-Encoding: xchunked\r\n", "abc"), "501", true},
      {"gzip, chunked", req("Transfer-Encoding: gzip, chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), "501", true},
      {"chunked twice", req("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), "400",
       true},
      {"chunked and a length", req("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "3\r\nabc\r\n0\r\n\r\n"),
       "400", true},
      {"chunked", req("Transfer-Encoding: Chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"), "200", false},
      {"length list", req("Content-Length: 5, 5\r\n", "abcde"), "400", true},
      {"two lengths", req("Content-Length: 5\r\nContent-Length: 5\r\n", "abcde"), "400", true},
      {"signed length", req("Content-Length: +5\r\n", "abcde"), "400", true},
      {"two hosts", req("Host: y\r\nContent-Length: 0\r\n"), "400", true},
      {"bad chunk size", req("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"), "400", true},
      {"bare LF chunk lines", req("Transfer-Encoding: chunked\r\n", "3\nabc\n0\n\n"), "400", true},
      {"bare LF after data", req("Transfer-Encoding: chunked\r\n", "3\r\nabc\n0\r\n\r\n"), "400", true},
      {"expect other", req("Content-Length: 3\r\nExpect: 200-ok\r\n", "abc"), "417", true},
      {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "200", false},
      {"expect continue", req("Content-Length: 3\r\nExpect: 100-Continue\r\n", "abc"), "100", false},
  };
  ServerOptions o = Options();
  o.max_header_bytes = 1 << 20;
  for (bool over_tls : {false, true}) {
    ServerOptions lo = o;
    if (over_tls) lo.tls = *tls;
    StartServer(Echo(), lo);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (over_tls ? " (TLS)" : ""));
      RawConn conn(server_->Addr(), over_tls);
      ASSERT_TRUE(conn.connected());
      conn.Send(c.request);
      std::string got = conn.ReadUntil("\r\n\r\n");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.status + " ")) << got.substr(0, 200);
      // A refusal closes after its drain; the wide window only matters on a loaded machine.
      EXPECT_EQ(conn.ClosedWithin(c.closes ? 5000ms : 150ms), c.closes);
    }
    server_->Shutdown(1000ms);
  }
}

// A field past Beast's 16-bit limit reaches the handler whole and in its
// place among the others.
TEST_F(ServerTest, LargeHeaderFieldsKeepTheirPlace) {
  Mux mux;
  (void)mux.Handle("GET /fields", [](ResponseWriter& w, Request& r) {
    for (const auto& v : r.header.Values("X-A")) w.Write(std::to_string(v.size()) + v.substr(0, 1) + " ");
    w.Write(r.host);
  });
  ServerOptions o = Options();
  o.max_header_bytes = 1 << 20;
  StartServer(mux.AsHandler(), o);
  RawConn conn(server_->Addr());
  conn.Send("GET /fields HTTP/1.1\r\nX-A: a\r\nX-A: " + std::string(70000, 'b') + "\r\nX-A: c\r\nX-A: " +
            std::string(65534, 'd') + "\r\nHost: h\r\n\r\n");
  EXPECT_NE(conn.ReadUntil("1a 70000b 1c 65534d h").find("\r\n\r\n1a 70000b 1c 65534d h"), std::string::npos)
      << conn.got();
}

// A chunk line or a trailer section that never ends: the server cuts the
// connection while what it holds stays small, plain and over TLS.
TEST_F(ServerTest, EndlessChunkLineOrTrailerIsCut) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, start, filler;
  } cases[] = {
      {"chunk extension", "1", ";" + std::string(64 << 10, 'a')},
      {"chunk size", "", std::string(64 << 10, '0')},
      {"trailer lines", "1\r\na\r\n0\r\n", "X-T: " + std::string(100, 'b') + "\r\n"},
      {"one trailer line", "0\r\nX-T: ", std::string(64 << 10, 'b')},
  };
  constexpr size_t kGiveUp = size_t{16} << 20;
  for (bool over_tls : {false, true}) {
    ServerOptions o = Options();
    o.idle_timeout = 30s;  // the cut must come from the framing, not a clock
    if (over_tls) o.tls = *tls;
    StartServer(Echo(), o);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (over_tls ? " (TLS)" : ""));
      // The buffers counted are this connection's alone.
      for (int i = 0; i < 2000 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(1ms);
      RawConn conn(server_->Addr(), over_tls);
      ASSERT_TRUE(conn.connected());
      ASSERT_TRUE(conn.SendAll(head + c.start));
      std::string piece;
      while (piece.size() < (64 << 10)) piece += c.filler;
      size_t sent = 0, most = 0;
      while (sent < kGiveUp && !conn.Answered() && conn.SendAll(piece)) {
        sent += piece.size();
        most = std::max(most, server_->BufferedBytes());
      }
      EXPECT_LT(sent, kGiveUp) << "the server went on reading";
      EXPECT_LT(most, size_t{128} << 10);
      EXPECT_TRUE(conn.ClosedWithin(5000ms));
    }
    server_->Shutdown(1000ms);
  }
}

// The header time-out: the first request's from the connection's start,
// over plain and TLS, a kept-alive one's from its first byte.
TEST_F(ServerTest, HeaderTimeOutCountsFromConnect) {
  auto tls = TestTls();
  ASSERT_TRUE(tls.has_value());
  for (bool over_tls : {false, true}) {
    SCOPED_TRACE(over_tls ? "TLS" : "plain");
    ServerOptions o = Options();  // 300 ms for the header, 500 ms idle
    o.idle_timeout = 2000ms;
    if (over_tls) o.tls = *tls;
    StartServer(Echo(), o);
    {
      RawConn c(server_->Addr(), over_tls);
      auto start = Clock::now();
      std::this_thread::sleep_for(200ms);
      c.Send("GET /hello/x HTTP/1.1\r\n");
      EXPECT_TRUE(c.ClosedWithin(2000ms));
      EXPECT_LT(Clock::now() - start, 450ms);
    }
    {
      RawConn c(server_->Addr(), over_tls);
      c.Send("GET /hello/x HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(c.ReadUntil("hello x").find("hello x"), std::string::npos);
      std::this_thread::sleep_for(400ms);  // idle, well past the header limit
      auto start = Clock::now();
      c.Send("GET /hello/x HTTP/1.1\r\n");
      EXPECT_TRUE(c.ClosedWithin(2000ms));
      auto took = Clock::now() - start;
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 450ms);
    }
    server_->Shutdown(1000ms);
  }
}

// A client that pipelines requests and never reads an answer: the server
// stops reading once its socket buffers are full, so what it holds stays
// near one request head.
TEST_F(ServerTest, PipeliningClientThatNeverReadsIsBounded) {
  StartServer(Echo());
  RawConn c(server_->Addr());
  std::string one = "GET /hello/" + std::string(200, 'n') + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += one;
  auto end = Clock::now() + 1500ms;
  size_t sent = 0;
  while (Clock::now() < end) {
    ssize_t n = ::send(c.fd(), batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_GT(sent, size_t{1} << 20);  // far more than the bound below
  EXPECT_LT(server_->BufferedBytes(), size_t{128} << 10) << "sent " << sent;
  EXPECT_EQ(server_->OpenConnections(), 1);
}


// 64 handlers that wait (a slow database, a mail server) on 8 workers: a
// trivial route is still answered at once.
TEST_F(ServerTest, SlowHandlersDoNotDelayAFastRoute) {
  Signal release;
  std::atomic<int> waiting{0};
  Mux mux;
  (void)mux.Handle("GET /slow", [&](ResponseWriter& w, Request&) {
    ++waiting;
    release.WaitFor(10s);
    w.Write("slow");
  });
  (void)mux.Handle("GET /fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  StartServer(mux.AsHandler());
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<RawConn>(server_->Addr()));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 2000 && waiting.load() < 64; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting.load(), 64);
  RawConn fast(server_->Addr());
  auto start = Clock::now();
  fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(fast.ReadUntil("fast").find("fast"), std::string::npos);
  auto took = Clock::now() - start;
  EXPECT_LT(took, 500ms);
  std::printf("fast route beside 64 waiting handlers: %.2f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  release.Close();
  for (auto& c : slow) EXPECT_NE(c->ReadUntil("slow").find("slow"), std::string::npos);
}

// More waiting handlers than the pool may have threads: a trivial route is
// still answered at once (by the reserve), and the waiting ones all finish.
TEST_F(ServerTest, PastTheWorkerCapAFastRouteIsStillServed) {
  Runtime rt(Runtime::Options{1, 2, 8});
  Signal release;
  std::atomic<int> waiting{0};
  Mux mux;
  (void)mux.Handle("GET /slow/{n}", [&](ResponseWriter& w, Request&) {
    ++waiting;
    release.WaitFor(10s);
    w.Write("slow");
  });
  (void)mux.Handle("GET /fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  auto s = Server::Listen(rt, Options(), mux.AsHandler());
  ASSERT_TRUE(s.has_value());
  (*s)->Start();
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConn>((*s)->Addr()));
    slow.back()->Send("GET /slow/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 2000 && waiting.load() < 8; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting.load(), 8);
  for (int round = 0; round < 3; ++round) {
    // Before the waiting handlers let go (10 s), however loaded the machine.
    RawConn fast((*s)->Addr());
    fast.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(fast.ReadUntil("fast", 5000ms).find("fast"), std::string::npos);
  }
  release.Close();
  for (auto& c : slow) EXPECT_NE(c->ReadUntil("slow", 5000ms).find("slow"), std::string::npos);
  (*s)->Shutdown(1000ms);
}

// Past 1,000 closed connections a memory trim is due; a runtime that goes
// away meanwhile neither waits for it nor runs it late.
TEST_F(ServerTest, RuntimeEndsPromptlyWithATrimDue) {
  auto start = Clock::now();
  {
    Runtime rt(Runtime::Options{1, 2});
    auto s = Server::Listen(rt, Options(), Echo());
    ASSERT_TRUE(s.has_value());
    (*s)->Start();
    for (int i = 0; i < 1010; ++i) {
      RawConn c((*s)->Addr());
      c.Send("GET /hello/x HTTP/1.0\r\n\r\n");
      ASSERT_TRUE(c.ClosedWithin(2000ms));
    }
    for (int i = 0; i < 200 && (*s)->OpenConnections() > 0; ++i) std::this_thread::sleep_for(5ms);
    (*s)->Shutdown(1000ms);
    start = Clock::now();
  }
  EXPECT_LT(Clock::now() - start, 1000ms);
}

// ---- downloads ----

// A producer of n pieces of 1 KiB, telling how far it got.
struct Producer {
  int n = 0;
  std::atomic<int> written{0};
  std::atomic<bool> refused{false}, ended{false};
  Handler handler(DownloadOptions o) {
    return [this, o](ResponseWriter& w, Request& r) {
      w.header().Set("Content-Type", "text/csv");
      Download(
          w, r,
          [this](DownloadPipe& p) {
            for (int i = 0; i < n; ++i) {
              if (!p.Write(std::string(1023, static_cast<char>('a' + i % 26)) + "\n")) {
                refused = true;
                break;
              }
              ++written;
            }
            ended = true;
          },
          o);
    };
  }
  bool EndsWithin(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!ended && Clock::now() < end) std::this_thread::sleep_for(5ms);
    return ended;
  }
};

TEST_F(ServerTest, DownloadsStreamThroughABoundedBuffer) {
  Producer pr;
  pr.n = 2000;  // 2 MB through a 16 KiB buffer
  DownloadOptions o;
  o.buffer = 16 << 10;
  ServerOptions so = Options();
  so.idle_timeout = 10s;
  StartServer(pr.handler(o), so);
  RawConn c(server_->Addr());
  c.Send("GET /export HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got = c.ReadUntil("0\r\n\r\n", 10000ms);
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_TRUE(pr.EndsWithin(1000ms));
  EXPECT_EQ(pr.written, 2000);
  EXPECT_FALSE(pr.refused);
  // The body, chunk heads taken out, is every piece in order.
  std::string body, rest = got.substr(got.find("\r\n\r\n") + 4);
  while (!rest.empty()) {
    size_t eol = rest.find("\r\n");
    size_t len = std::stoul(rest.substr(0, eol), nullptr, 16);
    if (len == 0) break;
    body += rest.substr(eol + 2, len);
    rest = rest.substr(eol + 2 + len + 2);
  }
  ASSERT_EQ(body.size(), 2000u * 1024);
  EXPECT_EQ(body[1999 * 1024], static_cast<char>('a' + 1999 % 26));
}

TEST_F(ServerTest, ADownloadEndsWhenItsClientLeaves) {
  Producer pr;
  pr.n = 1 << 20;  // a gigabyte, were it read to the end
  DownloadOptions o;
  o.buffer = 16 << 10;
  ServerOptions so = Options();
  so.idle_timeout = 10s;
  StartServer(pr.handler(o), so);
  {
    RawConn c(server_->Addr());
    c.Send("GET /export HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntil("aaaa");
  }
  EXPECT_TRUE(pr.EndsWithin(3000ms));
  EXPECT_TRUE(pr.refused);
  EXPECT_LT(pr.written, 1 << 16);
}

TEST_F(ServerTest, AStalledDownloadIsCut) {
  Producer pr;
  pr.n = 1 << 20;
  DownloadOptions o;
  o.buffer = 16 << 10;
  o.idle = 300ms;
  ServerOptions so = Options();
  so.idle_timeout = 10s;
  so.stream_write_timeout = 300ms;
  StartServer(pr.handler(o), so);
  RawConn c(server_->Addr());
  c.Send("GET /export HTTP/1.1\r\nHost: x\r\n\r\n");
  c.ReadUntil("aaaa");
  // The client reads nothing more: once the socket buffers are full the
  // producer waits, and after the idle limit gives up.
  EXPECT_TRUE(pr.EndsWithin(10000ms));
  EXPECT_TRUE(pr.refused);
  EXPECT_LT(pr.written, 1 << 18);
  // The chunk the connection was writing when the client stopped reading
  // has its own deadline: the connection goes too.
  for (int i = 0; i < 400 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->OpenConnections(), 0);
}

// A producer that finished while its last chunk is still out: nothing but
// the write deadline ends the connection of a client that reads no more.
TEST_F(ServerTest, AStalledStreamWriteIsCut) {
  ServerOptions so = Options();
  so.idle_timeout = 10s;
  so.stream_write_timeout = 300ms;
  StartServer(
      [](ResponseWriter& w, Request&) {
        auto left = std::make_shared<int>(64);
        w.Stream([left](StreamWriter& out) -> std::optional<StreamWait> {
          out.Write(std::string(1 << 20, 'x'));
          if (--*left == 0) return std::nullopt;
          return StreamWait{std::nullopt, 1ms};
        });
      },
      so);
  RawConn c(server_->Addr());
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  c.ReadUntil("xxxx");
  auto began = Clock::now();
  for (int i = 0; i < 500 && server_->OpenConnections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->OpenConnections(), 0);
  EXPECT_LT(Clock::now() - began, 4000ms);
}

TEST_F(ServerTest, DownloadsWaitForASlotWithoutAThread) {
  Semaphore slots(1);
  DownloadGroup group;
  Producer a, b;
  a.n = b.n = 64;
  DownloadOptions o;
  o.slots = &slots;
  o.group = &group;
  std::atomic<bool> a_began{false};
  ServerOptions so = Options();
  so.idle_timeout = 10s;
  Signal hold;
  StartServer(
      [&](ResponseWriter& w, Request& r) {
        Producer& pr = r.path == "/a" ? a : b;
        Download(
            w, r,
            [&, is_a = &pr == &a](DownloadPipe& p) {
              if (is_a) {
                a_began = true;
                hold.Wait();
              }
              for (int i = 0; i < 4; ++i) p.Write("x\n");
              (is_a ? a : b).ended = true;
            },
            o);
      },
      so);
  RawConn ca(server_->Addr()), cb(server_->Addr());
  ca.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 200 && !a_began; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(a_began);
  cb.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(b.ended) << "the second waits for the slot";
  EXPECT_EQ(group.Running(), 2) << "the waiting one counts too";
  hold.Close();
  EXPECT_TRUE(b.EndsWithin(3000ms));
  EXPECT_NE(cb.ReadUntil("0\r\n\r\n").find("x\n"), std::string::npos);
  group.Wait();
  EXPECT_EQ(group.Running(), 0);
}

// A download's turns only hand over what its producer made: they run on the
// connection's loop, so handlers holding every worker do not stall it.
TEST_F(ServerTest, ADownloadGoesOnWhileHandlersHoldEveryWorker) {
  Runtime rt(Runtime::Options{1, 1, 1});
  Producer pr;
  pr.n = 512;  // 512 KiB through a 16 KiB buffer: many turns
  DownloadOptions o;
  o.buffer = 16 << 10;
  Handler download = pr.handler(o);
  Signal hold;
  std::atomic<bool> holding{false};
  ServerOptions so = Options();
  so.idle_timeout = 10s;
  auto s = Server::Listen(rt, so, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/export") return download(w, r);
    holding = true;
    hold.Wait();
  });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  (*s)->Start();
  RawConn dl((*s)->Addr());
  dl.Send("GET /export HTTP/1.1\r\nHost: x\r\n\r\n");
  dl.ReadUntil("aaaa");
  RawConn blocker((*s)->Addr());
  blocker.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 400 && !holding; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(holding);
  std::string got = dl.ReadUntil("0\r\n\r\n", 10000ms);
  hold.Close();
  EXPECT_TRUE(got.ends_with("\n\r\n0\r\n\r\n")) << "the download stalled behind the held worker";
  EXPECT_TRUE(pr.EndsWithin(1000ms));
  EXPECT_EQ(pr.written, 512);
  (*s)->Shutdown(1000ms);
}

}  // namespace
}  // namespace mw::http
