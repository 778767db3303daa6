// HTTP layer: routing cost, requests per second through router and
// middleware against a bare Beast server and, when Go is installed, Go's
// net/http (wrk, loopback, bounded runs), and 10,000 idle streams, plain and
// TLS (memory and threads, against Go's in the same run).
#include <utility>  // before Asio

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <algorithm>
#include <optional>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include "http/mux.h"
#include "http/server.h"
#include "http/testutil.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace mw::http;

const char* kJSON = "{\n  \"version\": \"0.1.0\",\n  \"build\": \"dev\"\n}\n";

Mux ConsoleLikeMux() {
  Mux mux;
  auto h = [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    w.Write(kJSON);
  };
  for (const char* p :
       {"GET /v1/agents", "GET /v1/agents/{host}", "GET /v1/sanctions", "GET /v1/sanctions/{id}",
        "GET /v1/sanctions/facets", "GET /v1/sanctions/series", "GET /v1/sanctions/export", "GET /v1/hits",
        "GET /v1/networks/{asn}", "GET /v1/offenders/{value...}", "GET /v1/lists", "GET /v1/lists/{name}",
        "POST /v1/bans", "POST /v1/lifts", "GET /v1/me", "PATCH /v1/me", "GET /v1/version", "GET /ui/", "/unsubscribe",
        "GET /v1/owner-reports/{id}", "GET /v1/owner-reports/networks", "POST /v1/owner-reports/{id}/send"}) {
    (void)mux.Handle(p, h);
  }
  return mux;
}

// A middleware like the console's: looks at a header, sets one.
Handler Wrap(Handler next) {
  return [next](ResponseWriter& w, Request& r) {
    if (!r.header.Get("Authorization").empty()) w.header().Set("X-Seen", "1");
    w.header().Set("X-Moat-Build", "0.1.0+bench");
    next(w, r);
  };
}

void BM_MuxRoute(benchmark::State& state) {
  Mux mux = ConsoleLikeMux();
  auto req = NewRequest("GET", "/v1/sanctions/12345");
  for (auto _ : state) {
    ResponseWriter w;
    Request r = *req;
    mux.ServeHTTP(w, r);
    benchmark::DoNotOptimize(w.body().size());
  }
}
BENCHMARK(BM_MuxRoute);

// wrk with the same settings for both sides: 2 threads, 64 kept-alive
// connections, `seconds` long. Returns requests per second (0 on failure).
double Wrk(const std::string& url, int seconds, int connections = 64) {
  std::string cmd = "wrk -t2 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) + "s " + url + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512];
  double rps = 0;
  while (fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) break;
  }
  ::pclose(f);
  return rps;
}

// The baseline: Beast's own coroutine server answering from its I/O threads,
// no router, no worker pool, with the same bytes as the routed answer (the
// middleware's header and a Date included).
template <class Stream>
asio::awaitable<void> BareServe(Stream& stream) {
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    co_await bhttp::async_read(stream, buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "application/json");
    res.set("X-Moat-Build", "0.1.0+bench");
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    res.set(bhttp::field::date, date);
    res.keep_alive(req.keep_alive());
    res.body() = kJSON;
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> BareSession(asio::ip::tcp::socket sock, asio::ssl::context* tls) {
  if (!tls) {
    beast::tcp_stream stream(std::move(sock));
    co_await BareServe(stream);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *tls);
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await BareServe(stream);
}

// Over TLS (Asio's SSL stream) when tls is set.
asio::awaitable<void> BareAccept(asio::ip::tcp::acceptor& a, asio::ssl::context* tls) {
  for (;;) {
    boost::system::error_code ec;
    auto sock = co_await a.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    asio::co_spawn(a.get_executor(), BareSession(std::move(sock), tls), asio::detached);
  }
}

class BareServer {
 public:
  // Over TLS with the pair when given.
  explicit BareServer(int threads, const mw::http::testutil::Pem* pem = nullptr)
      : ioc_(threads), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (pem) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(pem->cert));
      tls_->use_private_key(asio::buffer(pem->key), asio::ssl::context::pem);
    }
    asio::co_spawn(ioc_, BareAccept(acceptor_, tls_ ? &*tls_ : nullptr), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string Url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/v1/version";
  }

 private:
  std::optional<asio::ssl::context> tls_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The resident set of a process from its /proc status file, in KiB.
long StatusRssKiB(const std::string& path) {
  std::ifstream in(path);
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
  }
  return 0;
}

// Thousands of connections, with both ends in this process tree: the soft
// limit on descriptors goes up to the hard one. False when that is still
// below `need`.
bool RaiseFileLimit(rlim_t need) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur >= need;
}

// The same routes in Go's net/http, built from source when Go is installed:
// /v1/version as above and /v1/agent/stream as an idle stream.
const char* kGoServer = R"(package main

import (
	"crypto/tls"
	"fmt"
	"net"
	"net/http"
	"os"
	"time"
)

func main() {
	mux := http.NewServeMux()
	mux.HandleFunc("/v1/version", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.Header().Set("X-Moat-Build", "0.1.0+bench")
		w.Write([]byte("{\n  \"version\": \"0.1.0\",\n  \"build\": \"dev\"\n}\n"))
	})
	mux.HandleFunc("/v1/agent/stream", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/x-protobuf")
		w.Write([]byte{0, 0, 0, 0})
		w.(http.Flusher).Flush()
		select {
		case <-r.Context().Done():
		case <-time.After(300 * time.Second):
		}
	})
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		os.Exit(1)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	srv := &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second, IdleTimeout: 300 * time.Second}
	if len(os.Args) > 2 {
		cert, err := tls.LoadX509KeyPair(os.Args[1], os.Args[2])
		if err != nil {
			os.Exit(1)
		}
		srv.TLSConfig = &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{"http/1.1"}}
		srv.ServeTLS(ln, "", "")
	} else {
		srv.Serve(ln)
	}
}
)";

class GoServer {
 public:
  // Builds once per run; nothing when Go is missing or the build fails.
  static const std::string& Binary() {
    static std::string bin = [] {
      if (!mw::http::testutil::Have("go")) return std::string();
      char dir[] = "/tmp/http_bench_goXXXXXX";
      if (!::mkdtemp(dir)) return std::string();
      std::string d = dir;
      std::ofstream(d + "/srv.go") << kGoServer;
      std::string out = mw::http::testutil::Shell("cd " + d + " && GOPATH=/usr/share/gocode GO111MODULE=off go build -o srv srv.go");
      return ::access((d + "/srv").c_str(), X_OK) == 0 ? d + "/srv" : std::string();
    }();
    return bin;
  }
  // Starts the server (TLS with the two files when given).
  explicit GoServer(const std::string& cert = "", const std::string& key = "") {
    if (Binary().empty()) return;
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (cert.empty()) {
        ::execl(Binary().c_str(), "srv", static_cast<char*>(nullptr));
      } else {
        ::execl(Binary().c_str(), "srv", cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[32] = {};
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 10000) > 0 && ::read(out[0], buf, sizeof buf - 1) > 0) port_ = std::atoi(buf);
    ::close(out[0]);
  }
  ~GoServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  long RssKiB() const { return StatusRssKiB("/proc/" + std::to_string(pid_) + "/status"); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The pair as two files for Go's server; the paths are left empty on failure.
void WritePem(const mw::http::testutil::Pem& pem, std::string& cert, std::string& key) {
  char dir[] = "/tmp/http_bench_certXXXXXX";
  if (!::mkdtemp(dir)) return;
  cert = std::string(dir) + "/cert.pem";
  key = std::string(dir) + "/key.pem";
  std::ofstream(cert) << pem.cert;
  std::ofstream(key) << pem.key;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Our stack (I/O threads, worker pool, router, two middleware) and the bare
// server run side by side; wrk measures them in turns, several rounds, so
// both see the same machine load. Arguments: our I/O threads, our workers,
// the bare server's threads, connections, TLS (1) or plain (0). The ratio is
// the median of the rounds' ratios.
void BM_RouterAndMiddlewareVsBare(benchmark::State& state) {
  constexpr int kRounds = 5;
  const int conns = static_cast<int>(state.range(3));
  if (!RaiseFileLimit(static_cast<rlim_t>(4 * conns + 100))) {
    state.SkipWithError("not enough file descriptors");
    return;
  }
  const bool tls = state.range(4) != 0;
  mw::http::testutil::Pem pem = mw::http::testutil::SelfSigned();
  std::string cert, key;
  if (tls) WritePem(pem, cert, key);
  Runtime rt(Runtime::Options{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))});
  ServerOptions o;
  o.addr = "127.0.0.1:0";
  if (tls) o.tls = *TlsConfig::FromPem(pem.cert, pem.key);
  auto s = Server::Listen(rt, o, Chain(ConsoleLikeMux().AsHandler(), {Wrap, Wrap}));
  (*s)->Start();
  BareServer bare(static_cast<int>(state.range(2)), tls ? &pem : nullptr);
  GoServer go(cert, key);
  std::string scheme = tls ? "https://" : "http://";
  std::string ours_url = scheme + (*s)->Addr() + "/v1/version";
  std::string go_url = go.port() ? scheme + "127.0.0.1:" + std::to_string(go.port()) + "/v1/version" : "";
  for (auto _ : state) {
    std::vector<double> ours, base, ratio, go_rps, go_ratio;
    for (int i = 0; i < kRounds; ++i) {
      ours.push_back(Wrk(ours_url, 2, conns));
      base.push_back(Wrk(bare.Url(), 2, conns));
      ratio.push_back(base.back() > 0 ? ours.back() / base.back() : 0);
      if (!go_url.empty()) {
        go_rps.push_back(Wrk(go_url, 2, conns));
        go_ratio.push_back(go_rps.back() > 0 ? ours.back() / go_rps.back() : 0);
      }
    }
    state.counters["ours_rps"] = Median(ours);
    state.counters["bare_rps"] = Median(base);
    state.counters["ratio"] = Median(ratio);
    if (!go_url.empty()) {
      state.counters["go_rps"] = Median(go_rps);
      state.counters["ratio_to_go"] = Median(go_ratio);
    }
  }
  (*s)->Shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_RouterAndMiddlewareVsBare)
    ->ArgNames({"io", "workers", "bare", "conns", "tls"})
    ->Args({2, 32, 4, 64, 0})  // the Runtime's defaults
    ->Args({2, 32, 4, 512, 0})
    ->Args({4, 32, 4, 512, 0})
    ->Args({2, 2, 4, 64, 0})  // as many server threads on each side
    ->Args({4, 16, 4, 64, 0})
    ->Args({4, 4, 8, 64, 0})
    ->Args({2, 32, 4, 64, 1})  // TLS: the bare side on Asio's SSL stream
    ->Args({2, 32, 4, 512, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

long RssKiB() { return StatusRssKiB("/proc/self/status"); }

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// What each client connection does before it waits.
enum class ClientMode {
  kPlain,      // asks for the stream
  kTls,        // the same over TLS
  kSilent,     // connects and says nothing
  kHalfHello,  // stops inside its TLS hello
};

// Opens n connections to port from a child process (so each side needs only
// its own descriptors); the child holds them until Release. Count() is how
// many it opened.
class StreamClients {
 public:
  StreamClients(int port, int n, bool tls) : StreamClients(port, n, tls ? ClientMode::kTls : ClientMode::kPlain) {}
  StreamClients(int port, int n, ClientMode mode) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(release_) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(release_[1]);
      const char req[] = "GET /v1/agent/stream HTTP/1.1\r\nHost: x\r\n\r\n";
      SSL_CTX* ctx = mode == ClientMode::kTls ? SSL_CTX_new(TLS_client_method()) : nullptr;
      // A record header announcing a 512-byte hello, and its first bytes.
      const char half_hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
      int opened = 0;
      for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
        if (ctx) {
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, fd);
          if (SSL_connect(ssl) != 1) break;
          SSL_write(ssl, req, sizeof req - 1);
        } else if (mode == ClientMode::kPlain) {
          (void)!::send(fd, req, sizeof req - 1, 0);
        } else if (mode == ClientMode::kHalfHello) {
          (void)!::send(fd, half_hello, sizeof half_hello - 1, 0);
        }
        ++opened;
      }
      (void)!::write(ready[1], &opened, sizeof opened);
      char c;
      (void)!::read(release_[0], &c, 1);  // until the parent is done measuring
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release_[0]);
    (void)!::read(ready[0], &opened_, sizeof opened_);
    ::close(ready[0]);
  }
  ~StreamClients() { Release(); }
  int Count() const { return opened_; }
  void Release() {
    if (child_ <= 0) return;
    ::close(release_[1]);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int release_[2] = {-1, -1};
  int opened_ = 0;
};

// 10,000 idle streams on our server and on Go's (when installed), plain
// (argument 0) or TLS (1): the memory each server process adds.
void BM_IdleStreams(benchmark::State& state) {
  const int kStreams = static_cast<int>(state.range(0));
  const bool tls = state.range(1) != 0;
  if (!RaiseFileLimit(static_cast<rlim_t>(kStreams + 100))) {
    state.SkipWithError("not enough file descriptors");
    return;
  }
  mw::http::testutil::Pem pem = mw::http::testutil::SelfSigned();
  std::string cert, key;
  if (tls) WritePem(pem, cert, key);
  for (auto _ : state) {
    {
      Runtime rt(Runtime::Options{2, 16});
      Broadcast wake;
      ServerOptions o;
      o.addr = "127.0.0.1:0";
      o.idle_timeout = std::chrono::seconds(300);
      if (tls) o.tls = *TlsConfig::FromPem(pem.cert, pem.key);
      auto s = Server::Listen(rt, o, [&wake](ResponseWriter& w, Request&) {
        w.header().Set("Content-Type", "application/x-protobuf");
        w.Stream([&wake](StreamWriter& out) -> std::optional<StreamWait> {
          out.Write(std::string("\0\0\0\0", 4));
          return StreamWait{wake.Current(), std::chrono::seconds(30)};
        });
      });
      (*s)->Start();
      int threads_before = Threads();
      long rss_before = RssKiB();
      int port = std::stoi((*s)->Addr().substr((*s)->Addr().rfind(':') + 1));
      StreamClients clients(port, kStreams, tls);
      for (int i = 0; i < 400 && (*s)->OpenConnections() < clients.Count(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      state.counters["streams"] = (*s)->OpenConnections();
      state.counters["rss_mb"] = static_cast<double>(RssKiB() - rss_before) / 1024.0;
      state.counters["threads_added"] = Threads() - threads_before;
      wake.Wake();  // one wake releases every stream; each takes a turn
      std::this_thread::sleep_for(std::chrono::seconds(1));
      state.counters["rss_mb_after_wake"] = static_cast<double>(RssKiB() - rss_before) / 1024.0;
      clients.Release();
      (*s)->Shutdown(std::chrono::seconds(5));
    }
    GoServer go(cert, key);
    if (go.port() == 0) continue;
    long go_before = go.RssKiB();
    StreamClients clients(go.port(), kStreams, tls);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["go_streams"] = clients.Count();
    state.counters["go_rss_mb"] = static_cast<double>(go.RssKiB() - go_before) / 1024.0;
  }
}
BENCHMARK(BM_IdleStreams)->ArgNames({"n", "tls"})->Args({10000, 0})->Args({10000, 1})->Iterations(1)->Unit(benchmark::kSecond);

// 10,000 stalled TLS handshakes, silent (argument 0) or stopped inside the
// hello (1): the memory they hold, and what stays resident once the
// handshake limit has cut them all.
void BM_StalledHandshakes(benchmark::State& state) {
  const int kConns = static_cast<int>(state.range(0));
  const auto mode = state.range(1) != 0 ? ClientMode::kHalfHello : ClientMode::kSilent;
  if (!RaiseFileLimit(static_cast<rlim_t>(kConns + 100))) {
    state.SkipWithError("not enough file descriptors");
    return;
  }
  mw::http::testutil::Pem pem = mw::http::testutil::SelfSigned();
  for (auto _ : state) {
    Runtime rt(Runtime::Options{2, 16});
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.read_header_timeout = std::chrono::seconds(8);
    o.tls = *TlsConfig::FromPem(pem.cert, pem.key);
    auto s = Server::Listen(rt, o, [](ResponseWriter& w, Request&) { w.Write("x"); });
    (*s)->Start();
    long rss_before = RssKiB();
    int port = std::stoi((*s)->Addr().substr((*s)->Addr().rfind(':') + 1));
    auto start = std::chrono::steady_clock::now();
    StreamClients clients(port, kConns, mode);
    for (int i = 0; i < 400 && (*s)->OpenConnections() < clients.Count(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["conns"] = (*s)->OpenConnections();
    state.counters["rss_mb"] = static_cast<double>(RssKiB() - rss_before) / 1024.0;
    // Every handshake is cut at its limit; the trim follows the burst.
    std::this_thread::sleep_until(start + std::chrono::seconds(8));
    for (int i = 0; i < 400 && (*s)->OpenConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Trims come at most every 10 s: the last one covers the burst's end.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    state.counters["left_open"] = (*s)->OpenConnections();
    state.counters["rss_mb_after_cut"] = static_cast<double>(RssKiB() - rss_before) / 1024.0;
    clients.Release();
    (*s)->Shutdown(std::chrono::seconds(1));
  }
}
BENCHMARK(BM_StalledHandshakes)
    ->ArgNames({"n", "half_hello"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
