// The sign-in path over a real listener on 127.0.0.1: the hashing pool under
// a blocking fake hasher, and the cookies curl sees over plain HTTP, TLS and
// a local proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "api/server.h"
#include "auth/auth.h"
#include "http/mux.h"
#include "http/server.h"
#include "http/testutil.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "ui/handler.h"

namespace mw::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A plain TCP client that sends one request and reads what comes back.
class Conn {
 public:
  explicit Conn(const std::string& addr) {
    int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  void Send(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until until appears or the limit passes.
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (got_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

// A hasher whose comparisons wait for the gate, counting how many run at once.
struct BlockingHasher {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, done = 0;

  Hasher hasher() {
    return {[](std::string_view) -> Result<std::string> { return std::string("h"); },
            [this](std::string_view, std::string_view) {
              std::unique_lock lock(mu);
              most = std::max(most, ++running);
              cv.wait(lock, [this] { return open; });
              --running;
              ++done;
              return false;
            }};
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A sign-in as ops with password, from the client address from (through the
// local proxy's X-Forwarded-For, as the listener's peer is 127.0.0.1).
std::string loginFrom(const std::string& from, const std::string& password = "nope") {
  std::string body = "{\"name\":\"ops\",\"password\":\"" + password + "\"}";
  return "POST /ui/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nX-Moat-UI: 1\r\n"
         "X-Forwarded-For: " + from + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kLogin = loginFrom("203.0.113.250");

TEST(HashPoolTest, QueueIsBoundedAndPlacesComeBack) {
  HashPool pool(1, BlockingHasher().hasher());
  std::vector<std::unique_ptr<http::ResponseWriter>> waiting;
  for (int i = 0; i < HashPool::kMaxWaiting; ++i) {
    waiting.push_back(std::make_unique<http::ResponseWriter>());
    EXPECT_TRUE(pool.Run(*waiting.back(), [](http::ResponseWriter&) {}));
  }
  EXPECT_EQ(pool.Waiting(), 64);
  http::ResponseWriter over;
  EXPECT_FALSE(pool.Run(over, [](http::ResponseWriter&) {}));
  EXPECT_EQ(over.status(), 503);
  EXPECT_EQ(over.body(), "{\"error\":\"sign-in is busy — try again in a moment\"}\n");
  // Clients that went away before their turn give their place back.
  waiting.clear();
  EXPECT_EQ(pool.Waiting(), 0);
  EXPECT_GE(HashPool::DefaultSlots(), 1);
}

class SigninServerTest : public store::testing::TempDirTest {
 protected:
  void SetUp() override {
    auth::SetCostForTests(4);
    TempDirTest::SetUp();
    auto& st = OpenStore();
    s_.store = &st;
    auto hash = auth::HashPassword("twelve chars");
    ASSERT_TRUE(st.CreateAccount("ops", *hash, "admin", "", "t", timeutil::Time::Now()));
    token_ = *st.CreateAPIToken("script", "admin", "", "t", timeutil::Time::Now(), timeutil::Time());
  }

  // The console listener as the service builds it: /v1/ by the API, the
  // rest by the web console with the sign-in head stage.
  void Listen(std::shared_ptr<const http::TlsConfig> tls = nullptr) {
    api_ = s_.Handler();
    ASSERT_TRUE(mux_.Handle("/v1/", api_));
    auto page = ui::Handler([this](http::ResponseWriter& w, http::Request& r) { s_.HandleLogin(w, r); },
                            [this](http::ResponseWriter& w, http::Request& r) { s_.HandleLogout(w, r); },
                            [this](const http::Request& r) { return s_.Authed(r); },
                            [this] { return s_.DetectOrigins(); });
    // Only the sign-in route has a head stage; the rest reads bodies up to
    // the listener's cap without the extra step.
    ASSERT_TRUE(mux_.Handle("POST /ui/login", page,
                            ui::Head([this](http::ResponseWriter& w, http::Request& r) { return s_.LoginHead(w, r); },
                                     [this] { return s_.DetectOrigins(); })));
    ASSERT_TRUE(mux_.Handle("/", page));
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.max_body_bytes = kConsoleBody;
    o.tls = std::move(tls);
    auto srv = http::Server::Listen(runtime_, o, mux_.AsHandler());
    ASSERT_TRUE(srv) << srv.error().message();
    server_ = std::move(*srv);
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Shutdown(1s);
    server_.reset();
    TempDirTest::TearDown();
  }

  Server s_;
  std::string token_;
  http::Runtime runtime_;
  http::Mux mux_;
  http::Handler api_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(SigninServerTest, HashesNeverPassTheSlotsAndTheQueueIsBounded) {
  BlockingHasher fake;
  s_.hashing = std::make_shared<HashPool>(2, fake.hasher());
  // Whatever fails below, the blocked workers are let go before the fake ends.
  struct Release {
    BlockingHasher& f;
    ~Release() { f.release(); }
  } release{fake};
  Listen();
  // From as many addresses: one address alone gets no more than the
  // throttle's checks.
  std::vector<std::unique_ptr<Conn>> conns;
  auto send = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      conns.push_back(std::make_unique<Conn>(server_->Addr()));
      ASSERT_TRUE(conns.back()->ok());
      conns.back()->Send(loginFrom("198.51.100." + std::to_string(i + 1)));
    }
  };
  auto wait = [&](int in_use, int waiting) {
    for (auto until = Clock::now() + 30s;
         (s_.hashing->InUse() < in_use || s_.hashing->Waiting() != waiting) && Clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
  };
  // The first two hold the slots and have begun: a sign-in that has its
  // slot still counts as waiting until a worker takes it up, which on a
  // loaded machine can be after the rest have come.
  send(0, 2);
  wait(2, 0);
  ASSERT_EQ(s_.hashing->InUse(), 2);
  send(2, 2 + HashPool::kMaxWaiting);
  wait(2, HashPool::kMaxWaiting);
  ASSERT_EQ(s_.hashing->Waiting(), HashPool::kMaxWaiting);
  // The next one is answered at once, and is no refusal.
  Conn over(server_->Addr());
  over.Send(kLogin);
  auto got = over.ReadUntil("moment\"}", 10s);
  EXPECT_NE(got.find("HTTP/1.1 503"), std::string::npos) << got;
  EXPECT_EQ(s_.failures.count("203.0.113.250", s_.now()), 0);
  // Waiting sign-ins hold no worker: other requests are answered meanwhile.
  Conn page(server_->Addr());
  page.Send("GET /v1/tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n");
  EXPECT_NE(page.ReadUntil("\r\n\r\n", 2s).find("HTTP/1.1 200"), std::string::npos);
  fake.release();
  for (auto& c : conns) EXPECT_NE(c->ReadUntil("refused", 20s).find("HTTP/1.1 401"), std::string::npos);
  std::lock_guard lock(fake.mu);
  EXPECT_EQ(fake.most, 2);
  EXPECT_EQ(fake.done, 2 + HashPool::kMaxWaiting);
}

// A hasher that counts its comparisons and takes a little while over each.
struct SlowCountingHasher {
  std::shared_ptr<std::atomic<int>> checks = std::make_shared<std::atomic<int>>(0);
  Hasher hasher() const {
    return {[](std::string_view) -> Result<std::string> { return std::string("h"); },
            [n = checks](std::string_view, std::string_view pw) {
              n->fetch_add(1);
              std::this_thread::sleep_for(20ms);
              return pw == "twelve chars";
            }};
  }
};

TEST_F(SigninServerTest, AFloodFromOneAddressCostsTheAllowedChecks) {
  SlowCountingHasher counter;
  s_.hashing = std::make_shared<HashPool>(2, counter.hasher());
  Listen();
  // Both ends of every connection live in this process.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = lim.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
  const int kFlood = static_cast<int>(std::min<rlim_t>(1000, (lim.rlim_cur - 100) / 2));
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kFlood; ++i) {
    conns.push_back(std::make_unique<Conn>(server_->Addr()));
    ASSERT_TRUE(conns.back()->ok()) << i;
    conns.back()->Send(loginFrom("203.0.113.66"));
  }
  // Meanwhile a sign-in from elsewhere goes through.
  Conn other(server_->Addr());
  other.Send(loginFrom("198.51.100.7", "twelve chars"));
  std::string got = other.ReadUntil("\r\n\r\n", 10s);
  EXPECT_NE(got.find("HTTP/1.1 204"), std::string::npos) << got;
  int refused = 0, held = 0;
  for (auto& c : conns) {
    std::string a = c->ReadUntil("}\n", 10s);
    if (a.find("HTTP/1.1 401") != std::string::npos) ++refused;
    if (a.find("HTTP/1.1 429") != std::string::npos) ++held;
  }
  EXPECT_EQ(refused, Throttle::kLimit);
  EXPECT_EQ(held, kFlood - Throttle::kLimit);
  // The ten the throttle allows, and the one from elsewhere.
  EXPECT_EQ(counter.checks->load(), Throttle::kLimit + 1);
}

TEST_F(SigninServerTest, BodyCap) {
  Listen();
  // Up to the listener's cap the JSON reader answers with its own 400...
  std::string big = "{\"name\":\"" + std::string(1 << 20, 'a') + "\"}";
  Conn a(server_->Addr());
  a.Send("POST /v1/tokens HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
         "\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  auto got = a.ReadUntil("\n", 5s);
  EXPECT_NE(got.find("HTTP/1.1 400"), std::string::npos) << got.substr(0, 200);
  EXPECT_NE(got.find("malformed request: http: request body too large"), std::string::npos);
  // ...past it the server refuses the body, on the sign-in route as well.
  for (std::string target : {"/v1/tokens", "/ui/login"}) {
    Conn b(server_->Addr());
    b.Send("POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
           "\r\nContent-Length: " + std::to_string(kConsoleBody + 1) + "\r\n\r\n");
    EXPECT_NE(b.ReadUntil("\r\n", 5s).find("HTTP/1.1 413"), std::string::npos) << target;
  }
}

TEST_F(SigninServerTest, CurlSeesTheCookies) {
  if (!http::testutil::Have("curl")) GTEST_SKIP() << "curl is not installed";
  auto pem = http::testutil::SelfSigned();
  auto tls = http::TlsConfig::FromPem(pem.cert, pem.key);
  ASSERT_TRUE(tls);
  struct Case {
    std::string name;
    bool tls;
    std::string args;
    std::string want;  // a header line part
    bool secure;
  } cases[] = {
      {"token over plain HTTP", false,
       "-H 'Content-Type: application/json' -H 'X-Moat-UI: 1' -d '{\"token\":\"" + token_ + "\"}'",
       "set-cookie: moat_token=" + token_ + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax", false},
      {"form post", false, "-d 'username=ops&password=twelve%20chars'", "location: /", false},
      {"behind a local proxy", false,
       "-H 'X-Forwarded-Proto: https' -d 'username=ops&password=twelve%20chars'", "; HttpOnly; Secure; SameSite=Lax",
       true},
      {"token over TLS", true,
       "-H 'Content-Type: application/json' -H 'X-Moat-UI: 1' -d '{\"token\":\"" + token_ + "\"}'",
       "; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax", true},
  };
  for (bool useTLS : {false, true}) {
    if (server_) server_->Shutdown(1s);
    server_.reset();
    mux_ = http::Mux();
    Listen(useTLS ? *tls : nullptr);
    std::string base = (useTLS ? "https://" : "http://") + server_->Addr() + "/ui/login";
    for (const auto& c : cases) {
      if (c.tls != useTLS) continue;
      std::string out = http::testutil::Shell("curl -sk -i --max-time 10 " + c.args + " " + base +
                                              " | tr 'A-Z' 'a-z'");
      std::string want = c.want;
      for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(out.find(want), std::string::npos) << c.name << ":\n" << out;
      EXPECT_EQ(out.find("; secure") != std::string::npos, c.secure) << c.name << ":\n" << out;
      EXPECT_NE(out.find("content-security-policy: default-src 'self'"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace mw::api
