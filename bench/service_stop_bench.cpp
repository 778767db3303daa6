// Shutdown of the service: from SIGTERM until the built program has exited,
// with 10,000 agent streams open against with none, both in every
// iteration. Target: streams_ms / none_ms at most 2. The machines are
// enrolled in the store before the first start; one thread holds every
// stream, each open once its first frame has arrived. Arg 0: the agent port
// in plain HTTP, on raw non-blocking sockets; 1: over TLS (the self-signed
// certificate, made by the first start), each stream's handshake and
// request made in turn on a blocking socket.
#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "store/store.h"
#include "timeutil/time.h"

namespace {

namespace fs = std::filesystem;

constexpr int kStreams = 10000;
constexpr rlim_t kFiles = 30000;
constexpr auto kSettle = std::chrono::seconds(3);

struct Machine {
  std::string host, credential;
};

// The enrolled machines, s00000 … s09999, their credentials in plain.
std::vector<Machine> Enrol(const std::string& db) {
  std::vector<Machine> out;
  auto st = mw::store::Store::Open(db);
  if (!st) return out;
  mw::store::Store& s = **st;
  const auto now = mw::timeutil::Time::Now();
  auto token = s.CreateJoinToken(now, now.Add(std::chrono::hours(1)), kStreams, "bench");
  if (!token) return out;
  for (int i = 0; i < kStreams; ++i) {
    char host[16];
    std::snprintf(host, sizeof host, "s%05d", i);
    auto cred = s.Enrol(host, token->token, now, "127.0.0.1", "0.1.0", "");
    if (!cred) return {};
    out.push_back(Machine{host, *cred});
  }
  (void)s.Close();
  return out;
}

// Raises the open-files limit for this process and its children, the hard
// one too when allowed; false when it stays below what one side of the
// streams needs (the limit is per process: each side holds one descriptor
// per stream).
bool RaiseFiles() {
  rlimit lim{kFiles, kFiles};
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 && ::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  return lim.rlim_cur >= kStreams + 1000;
}

// Streams held open on one thread.
class Streams {
 public:
  ~Streams() {
    for (Conn& c : conns_) {
      if (c.ssl) SSL_free(c.ssl);
      if (c.fd >= 0) ::close(c.fd);
    }
    if (ep_ >= 0) ::close(ep_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // The same over TLS, one stream after the other; the number open.
  int OpenTls(int port, const std::vector<Machine>& machines, std::chrono::seconds timeout, std::string* err) {
    ctx_ = SSL_CTX_new(TLS_client_method());  // no verification: the bench's own service
    conns_.resize(machines.size());
    const sockaddr_in addr = bench::Loopback(port);
    const auto until = bench::Clock::now() + timeout;
    int open = 0;
    for (size_t i = 0; i < machines.size(); ++i) {
      if (bench::Clock::now() > until) {
        *err = "timed out with " + std::to_string(open) + " streams open";
        return open;
      }
      Conn& c = conns_[i];
      c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      timeval tv{30, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        *err = std::string("connect: ") + std::strerror(errno);
        return open;
      }
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, c.fd);
      const std::string req = Request(machines[i]);
      if (SSL_connect(c.ssl) != 1 || SSL_write(c.ssl, req.data(), static_cast<int>(req.size())) <= 0) {
        *err = "a TLS stream could not be opened";
        return open;
      }
      // The head, then the first frame's length.
      for (;;) {
        char buf[4096];
        int r = SSL_read(c.ssl, buf, sizeof buf);
        if (r <= 0) {
          *err = "a stream ended early: " + c.in.substr(0, c.in.find('\r'));
          return open;
        }
        if (c.in.size() < 1024) c.in.append(buf, static_cast<size_t>(r));
        size_t head = c.in.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        if (!c.in.starts_with("HTTP/1.1 200")) {
          *err = "a stream was refused: " + c.in.substr(0, c.in.find('\r'));
          return open;
        }
        if (c.in.size() >= head + 4 + 4) break;
      }
      ++open;
    }
    return open;
  }

  // Opens one stream per machine, at most `window` connecting at a time;
  // the number whose first frame came within the timeout.
  int Open(int port, const std::vector<Machine>& machines, std::chrono::seconds timeout, std::string* err) {
    ep_ = ::epoll_create1(0);
    conns_.resize(machines.size());
    const sockaddr_in addr = bench::Loopback(port);
    const auto until = bench::Clock::now() + timeout;
    size_t next = 0;
    int pending = 0, open = 0;
    constexpr int window = 256;
    std::vector<epoll_event> events(512);
    while (open < static_cast<int>(machines.size())) {
      while (pending < window && next < machines.size()) {
        Conn& c = conns_[next];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c.fd < 0) {
          *err = std::string("socket: ") + std::strerror(errno);
          return open;
        }
        c.out = Request(machines[next]);
        int rc = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) {
          *err = std::string("connect: ") + std::strerror(errno);
          return open;
        }
        epoll_event ev{EPOLLIN | EPOLLOUT, {.u64 = next}};
        ::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
        ++next;
        ++pending;
      }
      if (bench::Clock::now() > until) {
        *err = "timed out with " + std::to_string(open) + " streams open";
        return open;
      }
      int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 100);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[i].data.u64];
        if (events[i].events & (EPOLLERR | EPOLLHUP)) {
          *err = "a stream connection failed";
          return open;
        }
        if ((events[i].events & EPOLLOUT) && !c.out.empty()) {
          ssize_t w = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
          if (w > 0) c.out.erase(0, static_cast<size_t>(w));
          if (c.out.empty()) {
            epoll_event ev{EPOLLIN, {.u64 = events[i].data.u64}};
            ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
          }
        }
        if (events[i].events & EPOLLIN) {
          char buf[4096];
          ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
          if (r == 0) {
            *err = "a stream ended early: " + c.in.substr(0, c.in.find('\r'));
            return open;
          }
          if (r > 0 && c.in.size() < 1024) c.in.append(buf, static_cast<size_t>(r));
          size_t head = c.in.find("\r\n\r\n");
          if (head == std::string::npos) continue;
          if (!c.in.starts_with("HTTP/1.1 200")) {
            *err = "a stream was refused: " + c.in.substr(0, c.in.find('\r'));
            return open;
          }
          // Past the head: the first frame has begun. What else comes
          // stays in the socket's buffer.
          if (c.in.size() >= head + 4 + 4) {
            ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            --pending;
            ++open;
          }
        }
      }
    }
    return open;
  }

 private:
  static std::string Request(const Machine& m) {
    return "GET /v1/agent/stream?agent_version=0.1.0&revision=&fleet=0&lift=0&order=0 HTTP/1.1\r\n"
           "Host: 127.0.0.1\r\nX-Moatwarden-Agent: " + m.host + "\r\nAuthorization: Bearer " + m.credential +
           "\r\n\r\n";
  }
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string out, in;
  };
  SSL_CTX* ctx_ = nullptr;
  int ep_ = -1;
  std::vector<Conn> conns_;
};

// Starts the service and waits for both listeners; false with the reason.
bool Up(bench::Child& child, const bench::ServiceTree& t, const fs::path& log, benchmark::State& state) {
  if (!child.Start(t.dir, log) || !bench::WaitBothAnswer(child, t, std::chrono::seconds(120))) {
    state.SkipWithError(("the service did not come up; see " + log.string()).c_str());
    return false;
  }
  return true;
}

// SIGTERM until exit, in seconds; negative when the exit was not clean.
double StopTime(bench::Child& child) {
  auto began = bench::Clock::now();
  child.Signal(SIGTERM);
  int st = child.Wait(std::chrono::seconds(120));
  double took = std::chrono::duration<double>(bench::Clock::now() - began).count();
  return st == 0 ? took : -1;
}

void BM_StopWithStreams(benchmark::State& state) {
  if (!RaiseFiles()) {
    state.SkipWithError("the open-files limit stays below 11000: raise the hard limit (ulimit -Hn)");
    return;
  }
  const bool tls = state.range(0) != 0;
  static const fs::path scratch = bench::ScratchRoot("service-stop");
  const fs::path root = scratch / (tls ? "tls" : "plain");
  // The streaming machines are not declared and, without default packs,
  // share with no one: their first turns stay cheap.
  const bench::ServiceTree t = bench::WriteServiceTree(root / "conf", 100, tls, false);
  const fs::path log = root / "log";
  const std::vector<Machine> machines = Enrol((t.state / "controller.db").string());
  if (machines.size() != kStreams) {
    state.SkipWithError("enrolling the machines in the store failed");
    return;
  }
  double none_s = 0, streams_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      bench::Child child;
      if (!Up(child, t, log, state)) return;
      // Settled as the other run is after opening its streams: the
      // start's one-shot jobs are done.
      std::this_thread::sleep_for(kSettle);
      double took = StopTime(child);
      if (took < 0) {
        state.SkipWithError(("the stop without streams failed; see " + log.string()).c_str());
        return;
      }
      none_s += took;
    }
    bench::Child child;
    if (!Up(child, t, log, state)) return;
    Streams streams;
    std::string err;
    const int open = tls ? streams.OpenTls(t.agentsPort, machines, std::chrono::seconds(600), &err)
                         : streams.Open(t.agentsPort, machines, std::chrono::seconds(300), &err);
    if (open != kStreams) {
      state.SkipWithError(("opening the streams: " + err).c_str());
      return;
    }
    state.ResumeTiming();
    double took = StopTime(child);
    state.PauseTiming();
    if (took < 0) {
      state.SkipWithError(("the stop with streams failed; see " + log.string()).c_str());
      return;
    }
    streams_s += took;
    state.SetIterationTime(took);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["none_ms"] = none_s / n * 1000;
  state.counters["streams_ms"] = streams_s / n * 1000;
  state.counters["ratio"] = none_s > 0 ? streams_s / none_s : 0;
}
BENCHMARK(BM_StopWithStreams)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
