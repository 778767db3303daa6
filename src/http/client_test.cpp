// The client against local servers: caps, gzip, time-outs, cancellation,
// conditional requests, redirects, the dial guard, proxies and TLS.
#include "http/client.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "files/gzip_testing.h"
#include "http/content.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/testutil.h"

namespace mw::http {
namespace {

using namespace std::chrono_literals;

// Exercises the client over real loopback connections. The fixture starts two plain servers with
// the same routes, so that a redirect can lead from one address to another, and Get builds
// requests for the first. The TLS tests do without the fixture and start their own servers through
// TlsServer with a self-signed certificate. Expected failures are checked by error kind or message
// where the reason matters, and elapsed time or a request counter shows how the exchange ended.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Mux mux;
    // ASSERT_TRUE returns only from this lambda: a failed registration is recorded as fatal, but
    // SetUp still runs on.
    auto must = [](Status st) { ASSERT_TRUE(st.has_value()) << st.error().message(); };
    must(mux.Handle("GET /bytes/{n}", [](ResponseWriter& w, Request& r) {
      w.Write(std::string(std::stoul(r.PathValue("n")), 'x'));
    }));
    must(mux.Handle("GET /gzip", [](ResponseWriter& w, Request& r) {
      std::string plain(5000, 'g');
      // Compresses only when asked, so the gzip test also depends on the client sending
      // Accept-Encoding by itself.
      if (r.header.Get("Accept-Encoding").find("gzip") == std::string::npos) {
        w.Write(plain);
        return;
      }
      w.header().Set("Content-Encoding", "gzip");
      w.Write(files::testing::Gzip(plain));
    }));
    must(mux.Handle("GET /slow", [](ResponseWriter& w, Request& r) {
      // Holds the answer back for up to 3 s, far longer than the 200 ms time-out and the 100 ms
      // cancel used against this route.
      r.done.WaitFor(3s);
      w.Write("slow");
    }));
    must(mux.Handle("GET /file", [](ResponseWriter& w, Request& r) {
      w.header().Set("Etag", "\"v1\"");
      // The fixed time 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT, the Last-Modified value the
      // conditional test expects.
      ServeContent(w, r, "list.txt", std::chrono::system_clock::from_time_t(1700000000),
                   StringContent("10.0.0.0/8\n"));
    }));
    must(mux.Handle("GET /redirect", [this](ResponseWriter& w, Request& r) {
      // Captures this rather than the address, because other_addr_ is filled in only after the
      // routes are registered; it is read when a request comes in.
      Redirect(w, r, "http://" + other_addr_ + "/bytes/3", kStatusFound);
    }));
    must(mux.Handle("POST /echo", [](ResponseWriter& w, Request& r) {
      w.Write(r.method + " " + r.header.Get("Content-Type") + " " + r.body);
    }));
    ServerOptions o;
    // Port 0 lets the system choose a free port, so the real address has to be asked from Addr()
    // after listening.
    o.addr = "127.0.0.1:0";
    auto s = Server::Listen(rt_, o, mux.AsHandler());
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    server_->Start();
    auto s2 = Server::Listen(rt_, o, mux.AsHandler());
    ASSERT_TRUE(s2.has_value());
    other_ = std::move(*s2);
    other_->Start();
    other_addr_ = other_->Addr();
    base_ = "http://" + server_->Addr();
  }

  ClientRequest Get(const std::string& path) {
    ClientRequest r;
    r.url = base_ + path;
    return r;
  }

  // Declared before the servers that are given it, so it is destroyed after them.
  Runtime rt_{Runtime::Options{1, 4}};
  std::unique_ptr<Server> server_, other_;
  std::string base_, other_addr_;
};

TEST_F(ClientTest, CapRefusesOversizeAnswers) {
  Client c;
  struct Case {
    int size;
    int64_t cap;
    // The pairs sit on the edge of the cap: 0 of 0 and 100 of 100 pass, while 101 of 100 fails by
    // a single byte. The last one goes over the cap long before its body ends.
    bool ok;
  } cases[] = {{0, 0, true}, {100, 100, true}, {101, 100, false}, {100000, 4096, false}};
  for (const auto& k : cases) {
    auto r = c.Do(Get("/bytes/" + std::to_string(k.size)), k.cap);
    ASSERT_EQ(r.has_value(), k.ok) << k.size << "/" << k.cap;
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.size(), static_cast<size_t>(k.size));
    } else {
      EXPECT_TRUE(r.error().Is(kErrBodyTooLarge)) << r.error().message();
    }
  }
  // A 404 is still an answer: has_value() is true, and the status and the 19-byte body come
  // through under the cap of 100.
  auto missing = c.Do(Get("/missing"), 100);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

TEST_F(ClientTest, GzipIsUndoneAndTheCapCountsPlainBytes) {
  Client c;
  auto r = c.Do(Get("/gzip"), 5000);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, std::string(5000, 'g'));
  // Settle removes the field because the body no longer has that encoding.
  EXPECT_FALSE(r->header.Has("Content-Encoding"));
  // The plain body has 5000 bytes, so a cap of 4999 is passed by one; together with the success at
  // 5000 this places the limit on decoded bytes.
  auto capped = c.Do(Get("/gzip"), 4999);
  ASSERT_FALSE(capped.has_value());
  EXPECT_TRUE(capped.error().Is(kErrBodyTooLarge));
}

TEST_F(ClientTest, TimeOutAndCancellationEndTheRequest) {
  ClientOptions o;
  o.timeout = 200ms;
  Client quick(o);
  auto start = std::chrono::steady_clock::now();
  auto r = quick.Do(Get("/slow"), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrTimeout)) << r.error().message();
  // The handler alone would take up to 3 s, so ending within 2 s shows that the time-out cut the
  // wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  Client c;
  ClientRequest req = Get("/slow");
  Signal cancel;
  req.cancel = cancel;
  // Closes its own copy of the signal from another thread while Do is blocked; the test relies on
  // copies sharing their state.
  std::thread closer([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.Close();
  });
  start = std::chrono::steady_clock::now();
  r = c.Do(req, 100);
  // Joined before the first assertion: a failing ASSERT returns at once, and destroying a thread
  // that is still joinable would terminate the program.
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kErrCanceled)) << r.error().message();
  // Pump may wait up to 1000 ms in one poll, so finishing within 1 s after a close at 100 ms
  // relies on the callback waking it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ClientTest, ConditionalRequestsGet304) {
  Client c;
  auto first = c.Do(Get("/file"), 1000);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  std::string etag = first->header.Get("Etag"), modified = first->header.Get("Last-Modified");
  EXPECT_EQ(etag, "\"v1\"");
  EXPECT_EQ(modified, "Tue, 14 Nov 2023 22:13:20 GMT");
  struct Case {
    std::string etag, modified;
    int status;
  } cases[] = {{etag, "", 304}, {"", modified, 304}, {"\"v0\"", "", 200}, {"W/\"v1\"", "", 304}};
  for (const auto& k : cases) {
    ClientRequest req = Get("/file");
    req.Conditional(k.etag, k.modified);
    auto r = c.Do(req, 1000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status) << k.etag << " " << k.modified;
  }
}

TEST_F(ClientTest, RedirectsAreFollowedAndGuarded) {
  Client c;
  auto r = c.Do(Get("/redirect"), 100);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Three bytes from /bytes/3 on the second server, so the redirect was followed to its target.
  EXPECT_EQ(r->body, "xxx");
  EXPECT_EQ(r->url, "http://" + other_addr_ + "/bytes/3");

  // The guard sees every address dialled, the redirect's target too.
  std::vector<std::string> seen;
  ClientOptions o;
  // A copy of the address, so the guard can hold it by value.
  std::string refused = other_addr_;
  o.dial_guard = [&seen, refused](std::string_view addr) -> Status {
    seen.emplace_back(addr);
    if (addr == refused) return Fail(std::string("refusing to fetch from ") + std::string(addr));
    return {};
  };
  Client guarded(o);
  r = guarded.Do(Get("/redirect"), 100);
  ASSERT_FALSE(r.has_value());
  // The guard's own text must survive in the final error, which Done wraps with the method and
  // URL.
  EXPECT_NE(r.error().message().find("refusing to fetch from " + other_addr_), std::string::npos)
      << r.error().message();
  // One call per hop: the first server, which is let through, and then the redirect's target,
  // which is refused.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], server_->Addr());

  ClientOptions none;
  // With 0 the client does not follow, so the 302 itself is the result.
  none.max_redirects = 0;
  r = Client(none).Do(Get("/redirect"), 1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
}

TEST_F(ClientTest, ProxyEnvironmentIsIgnored) {
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  // A client that heeded the variables would connect to port 9 instead of the test server. They
  // are unset before the result is checked, since a failing ASSERT returns early and would leave
  // them set for later tests in the process.
  auto r = Client().Do(Get("/bytes/2"), 10);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "xx");
}

TEST_F(ClientTest, PostsBodiesAndRefusesBadHeaders) {
  ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/echo";
  req.header.Set("Content-Type", "text/plain");
  req.body = std::string(3000, 'p');  // large enough that curl would ask to continue
  auto r = Client().Do(req, 10000);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The echoed method, content type and body show that all three arrived unchanged.
  EXPECT_EQ(r->body, "POST text/plain " + std::string(3000, 'p'));

  // Sent as it stands, this value would end its line and add a second field named Injected; Start
  // has to reject the request instead.
  req.header.Set("X-Bad", "a\r\nInjected: yes");
  EXPECT_FALSE(Client().Do(req, 10000).has_value());
  ClientRequest file;
  // The client allows curl only http and https, so this fails without reading the file.
  file.url = "file:///etc/passwd";
  EXPECT_FALSE(Client().Do(file, 10000).has_value());
}

// A started TLS server on loopback presenting pem.
Result<std::unique_ptr<Server>> TlsServer(Runtime& rt, const testutil::Pem& pem, Handler h) {
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  // The result is dereferenced unchecked, so pem must hold a valid certificate and key.
  o.tls = *TlsConfig::FromPem(pem.cert, pem.key);
  auto s = Server::Listen(rt, o, std::move(h));
  // A failure to listen is returned as it is, and callers assert on it before using the server.
  if (s) (*s)->Start();
  return s;
}

TEST(ClientTlsTest, TrustsTheGivenCertificate) {
  Runtime rt(Runtime::Options{1, 2});
  auto pem = testutil::SelfSigned();
  auto s = TlsServer(rt, pem, [](ResponseWriter& w, Request& r) { w.Write(r.tls ? "tls" : "plain"); });
  ASSERT_TRUE(s.has_value());
  // Addr() gives an IP and a port. Only the port is kept, because the URL must use the name
  // localhost for the certificate's name check to pass.
  std::string port = (*s)->Addr().substr((*s)->Addr().rfind(':') + 1);
  ClientRequest req;
  req.url = "https://localhost:" + port + "/";
  EXPECT_FALSE(Client().Do(req, 100).has_value()) << "an unknown certificate is refused";
  ClientOptions co;
  co.ca_pem = pem.cert;
  auto r = Client(co).Do(req, 100);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->body, "tls");
}

TEST(ClientTlsTest, PinnedDigestReplacesAuthorityAndName) {
  Runtime rt(Runtime::Options{1, 2});
  auto pem = testutil::SelfSigned();
  // The handler runs on the server's side while the test thread reads the count, hence atomic.
  // Declared before the server, it also outlives the handler that refers to it.
  std::atomic<int> served{0};
  auto s = TlsServer(rt, pem, [&](ResponseWriter& w, Request&) {
    served++;
    w.Write("pinned");
  });
  ASSERT_TRUE(s.has_value());
  // The digest of the leaf's DER bytes.
  BIO* bio = BIO_new_mem_buf(pem.cert.data(), static_cast<int>(pem.cert.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  X509_free(x);
  BIO_free(bio);
  std::string hex;
  // Two digits per byte, with the leading zero kept: 0x0a becomes "0a".
  for (unsigned int i = 0; i < n; i++) hex += Sprintf("%02x", md[i]);
  std::string other = hex;
  // Changes just the first digit, to a value it surely did not have, so this pin is well formed
  // but differs from the digest in one place.
  other[0] = other[0] == '0' ? '1' : '0';

  ClientRequest req;
  req.url = "https://" + (*s)->Addr() + "/";  // an IP the certificate does not name
  struct Case {
    std::string pin;
    bool ok;
  } cases[] = {{hex, true}, {[&] {
                               std::string up = hex;
                               for (char& c : up) c = static_cast<char>(std::toupper(c));
                               return up;
                             }(),
                             true},
               {other, false}};
  for (const Case& c : cases) {
    ClientOptions co;
    co.pin_sha256 = c.pin;
    auto r = Client(co).Do(req, 100);
    EXPECT_EQ(r.has_value(), c.ok) << c.pin;
    if (r) {
      EXPECT_EQ(r->body, "pinned");
    }
  }
  // The two matching pins each reach the handler once. The third connection ends in the handshake,
  // before a request is sent.
  EXPECT_EQ(served.load(), 2) << "nothing is sent to a peer whose digest differs";
}

TEST(ClientTlsTest, RefusesARedirectFromHttpsToHttp) {
  Runtime rt(Runtime::Options{1, 2});
  auto pem = testutil::SelfSigned();
  ServerOptions po;
  po.addr = "127.0.0.1:0";
  auto plain = Server::Listen(rt, po, [](ResponseWriter& w, Request&) { w.Write("clear"); });
  ASSERT_TRUE(plain.has_value());
  (*plain)->Start();
  const std::string clear = "http://" + (*plain)->Addr() + "/";
  auto s = TlsServer(rt, pem, [clear](ResponseWriter& w, Request& r) {
    if (r.path == "/down") return Redirect(w, r, clear, kStatusFound);
    // The same target with its scheme written as "HTTP", since the check must ignore case.
    if (r.path == "/DOWN") return Redirect(w, r, "HTTP" + clear.substr(4), kStatusMovedPermanently);
    // A relative target has no scheme of its own, so the hop stays on https. "/end" matches none
    // of the paths above and gets the plain "tls" answer.
    if (r.path == "/within") return Redirect(w, r, "/end", 307);
    w.Write("tls");
  });
  ASSERT_TRUE(s.has_value());
  const std::string base = "https://localhost:" + (*s)->Addr().substr((*s)->Addr().rfind(':') + 1);
  ClientOptions co;
  co.ca_pem = pem.cert;
  // Client takes its options by value, so setting refuse_downgrade afterwards affects only the
  // strict client.
  Client lenient(co);
  co.refuse_downgrade = true;
  Client strict(co);
  struct Case {
    std::string path;
    const Client* client;
    // The first two rows use the same path and differ only in the client, so the flag alone
    // decides between following and refusing.
    std::string body;  // empty: refused
  } cases[] = {{"/down", &lenient, "clear"},
               {"/down", &strict, ""},
               {"/DOWN", &strict, ""},
               {"/within", &strict, "tls"}};
  for (const Case& c : cases) {
    ClientRequest req;
    req.url = base + c.path;
    auto r = c.client->Do(req, 100);
    if (c.body.empty()) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_NE(r.error().message().find("refusing a redirect from https to http"), std::string::npos)
          << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->body, c.body);
    }
  }
  // Plain to plain is no downgrade.
  ClientRequest req;
  req.url = clear;
  // The strict option concerns redirects that start from https; a request made over http from the
  // start still goes through.
  EXPECT_TRUE(strict.Do(req, 100).has_value());
}

}  // namespace
}  // namespace mw::http
