// A fleet of simulated agents against the real program over loopback: N
// machines enrol with one join token, hold their streams and POST a sync
// every 30 s (jittered) in the agent link's own messages. The program runs
// in a child pinned to two cores, plain HTTP, with its store in a temporary
// directory. Measured after the ramp, for 60 s: sync latency, syncs and
// sanctions answered against offered, stream frames, and the child's CPU and
// resident memory. The baseline is the same load on our HTTP stack alone, in
// a child of its own whose handlers only decode the messages and answer a
// fixed reply. Then the reload wave: every declaration edited, SIGHUP, and
// the time until every stream has the new revision.
//
// New bans come at a fixed rate for the whole fleet, from origins spread
// over it; each machine on the origin's pack set that receives one (by
// stream frame or sync reply) reports its copy back with its next sync, as
// agents do. Measured: from the origin's sync to the last receiver's frame
// carrying the ban, and from the origin's answer to that frame (the ban's
// commit lies between the two, so these bound the delivery from the commit
// above and below), and the share of bans that reached every receiver.
//
//   build-bench/bench/agents_load_bench [--benchmark_filter=...]
//   MOAT_LOAD_SECONDS=20 shortens the measured window (default 60).
//   MOAT_LOAD_BAN_RATE=20 new bans a second fleet-wide (default 20).
//   MOAT_LOAD_ECHO=0 leaves the reported copies out (default on).
//   MOAT_LOAD_LOGS=DIR keeps each run's service log in DIR.
//   MOAT_LOAD_PROGRAM=PATH runs that build of the program instead of this
//   tree's (another branch's, side by side with the same generator).
//   MOAT_LOAD_TLS=1 runs the agent port (the program's and the baseline's)
//   over TLS, with a self-signed certificate the agents do not check.
#include <utility>  // before Asio

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/mux.h"
#include "http/server.h"
#include "moatwarden/v1/agent.pb.h"
#include "shipped/shipped.h"
#include "sql/sql.h"
#include "tlsutil/tlsutil.h"
#include "tree_fixture.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;
namespace pb = ::moatwarden::v1;
using tcp = asio::ip::tcp;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSyncEvery = 30s;
constexpr auto kSyncTimeout = 20s;
constexpr int kGeneratorThreads = 3;
constexpr int kEnrolInFlight = 32;  // across the generator
constexpr const char* kAgentVersion = "0.1.0";
// Ban values carry their index: 10.0.0.0/8 from here.
constexpr uint32_t kBanBase = 0x0A000000u;
constexpr size_t kBanSlots = size_t{1} << 20;

double EnvNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}
double BanRate() { return EnvNumber("MOAT_LOAD_BAN_RATE", 20); }
bool Echoes() { return EnvNumber("MOAT_LOAD_ECHO", 1) != 0; }
bool Tls() { return EnvNumber("MOAT_LOAD_TLS", 0) != 0; }
std::string Program() {
  const char* p = std::getenv("MOAT_LOAD_PROGRAM");
  return p && *p ? p : MOAT_PROGRAM;
}

// Bytes of every file under dir.
double DirBytes(const fs::path& dir) {
  double n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) n += static_cast<double>(it->file_size(ec));
  }
  return n;
}

// The store's live size (pages in use, WAL included, free pages not) and
// its newest sanction id, read through a connection of our own. The files'
// size counts the write-ahead log at its kept size whatever it holds.
struct StoreLive {
  double bytes = 0;
  double last_sanction = 0;
};
StoreLive LiveStore(const fs::path& db) {
  StoreLive out;
  mw::sql::Options o;
  o.read_only = true;
  o.busy_timeout_ms = 5000;
  auto c = mw::sql::Conn::Open(db.string(), o);
  if (!c) return out;
  int64_t pages = 0, free = 0, size = 0, last = 0;
  if ((*c)->QueryRow("PRAGMA page_count", {}, pages) && (*c)->QueryRow("PRAGMA freelist_count", {}, free) &&
      (*c)->QueryRow("PRAGMA page_size", {}, size)) {
    out.bytes = static_cast<double>((pages - free) * size);
  }
  if ((*c)->QueryRow("SELECT coalesce(max(id), 0) FROM sanctions", {}, last)) {
    out.last_sanction = static_cast<double>(last);
  }
  return out;
}

std::chrono::seconds MeasureSpan() {
  const char* s = std::getenv("MOAT_LOAD_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return std::chrono::seconds(n > 0 ? n : 60);
}

// ---- the children ---------------------------------------------------------

// A port free at the moment of asking (the child binds it soon after).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Both ends of every connection live on this machine: descriptors for the
// generator and for the child (which inherits the limit). Returns the soft
// limit reached.
rlim_t RaiseFileLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max < want) {
    rlimit more{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &more) == 0) lim = more;
  }
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// The first two processors this process may run on.
cpu_set_t TwoCores() {
  cpu_set_t all, two;
  CPU_ZERO(&all);
  CPU_ZERO(&two);
  ::sched_getaffinity(0, sizeof all, &all);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &two);
      ++n;
    }
  }
  return two;
}

struct ProcSample {
  double cpu_s = 0;  // user and system time so far
  double rss_mb = 0;
};

ProcSample Sample(pid_t pid) {
  ProcSample s;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which may hold blanks: state is field 3,
  // utime and stime are 14 and 15.
  if (size_t close = text.rfind(')'); close != std::string::npos) {
    std::vector<std::string> f;
    std::string cur;
    for (char c : text.substr(close + 2)) {
      if (c == ' ') {
        f.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (f.size() > 12) s.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(base + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      s.rss_mb = static_cast<double>(kib) / 1024.0;
      break;
    }
  }
  return s;
}

double SelfCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A child process pinned to two cores, its output in log.
class Child {
 public:
  Child(std::vector<std::string> args, const std::string& log) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    cpu_set_t cores = TwoCores();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a bench that died
      ::sched_setaffinity(0, sizeof cores, &cores);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Child() { Stop(); }
  pid_t pid() const { return pid_; }
  bool Alive() {
    if (pid_ <= 0) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void Signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // A clean stop, killed when it takes longer than 60 s.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string SelfPath() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// ---- the baseline's server --------------------------------------------------

// Our HTTP stack with the service's settings; the handlers decode the
// messages and answer fixed bytes, and the stream sends a frame every 30 s.
// With tls_dir set, over TLS with a self-signed pair kept there.
int BaselineServer(int port, const std::string& tls_dir) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pb::SyncResponse fixed;
  fixed.set_controller_version("0.1.0");
  fixed.mutable_verdict()->set_status(pb::Verdict::STATUS_OK);
  auto* st = fixed.mutable_settings();
  st->set_state("on");
  st->set_enforce_fleet(true);
  st->set_offer_fleet(true);
  st->set_reporting("agent");
  st->set_level("standard");
  st->set_sync_seconds(30);
  st->set_fleet_batch(500);
  fixed.set_accepts_watched_delta(true);
  const std::string reply = fixed.SerializeAsString();
  std::string frame(4, '\0');
  uint32_t n = htonl(static_cast<uint32_t>(reply.size()));
  std::memcpy(frame.data(), &n, 4);
  frame += reply;

  mw::http::Runtime rt;
  mw::http::Mux mux;
  (void)mux.Handle("POST /v1/agent/enrol", [](mw::http::ResponseWriter& w, mw::http::Request& r) {
    pb::EnrolRequest req;
    if (!req.ParseFromString(r.body)) {
      mw::http::Error(w, "malformed message", mw::http::kStatusBadRequest);
      return;
    }
    pb::EnrolResponse resp;
    resp.set_credential("baseline-credential");
    resp.set_controller_version("0.1.0");
    resp.set_agent_id(req.hostname());
    w.header().Set("Content-Type", "application/x-protobuf");
    w.Write(resp.SerializeAsString());
  });
  (void)mux.Handle("POST /v1/agent/sync", [&reply](mw::http::ResponseWriter& w, mw::http::Request& r) {
    pb::SyncRequest req;
    if (!req.ParseFromString(r.body)) {
      mw::http::Error(w, "malformed message", mw::http::kStatusBadRequest);
      return;
    }
    w.header().Set("Content-Type", "application/x-protobuf");
    w.Write(reply);
  });
  (void)mux.Handle("GET /v1/agent/stream", [&frame](mw::http::ResponseWriter& w, mw::http::Request&) {
    w.header().Set("Content-Type", "application/x-protobuf");
    w.header().Set("Cache-Control", "no-store");
    w.Stream([&frame](mw::http::StreamWriter& out) -> std::optional<mw::http::StreamWait> {
      out.Write(frame);
      return mw::http::StreamWait{std::nullopt, kSyncEvery};
    });
  });
  mw::http::ServerOptions o;
  o.addr = "127.0.0.1:" + std::to_string(port);
  o.read_header_timeout = 10s;
  o.idle_timeout = 300s;
  o.max_body_bytes = size_t{32} << 20;
  if (!tls_dir.empty()) {
    auto pair = mw::tlsutil::EnsureSelfSigned(tls_dir);
    if (!pair) {
      std::fprintf(stderr, "baseline: %s\n", pair.error().message().c_str());
      return 1;
    }
    auto cfg = mw::http::TlsConfig::FromPem(pair->first.CertPEM, pair->first.KeyPEM);
    if (!cfg) {
      std::fprintf(stderr, "baseline: %s\n", cfg.error().message().c_str());
      return 1;
    }
    o.tls = std::move(*cfg);
  }
  auto s = mw::http::Server::Listen(rt, o, mux.AsHandler());
  if (!s) {
    std::fprintf(stderr, "baseline: %s\n", s.error().message().c_str());
    return 1;
  }
  (*s)->Start();
  int sig = 0;
  ::sigwait(&stop, &sig);
  (*s)->Shutdown(2s);
  return 0;
}

// ---- the program on a generated tree -------------------------------------

struct Tree {
  fs::path conf, state;
  int agents_port = 0, api_port = 0;
};

std::string Name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%05d", i);
  return buf;
}

// With packs > 1, machine i uses pack set i % packs alone.
void WriteDeclarations(const Tree& t, int n, bool edited, int packs) {
  for (int i = 0; i < n; ++i) {
    std::string text = "agent: " + Name(i) + "\n";
    if (packs > 1) text += "packs: [bench-p" + std::to_string(i % packs) + "]\n";
    if (edited) text += "rules:\n  ssh:\n    threshold: 4/10m\n";
    bench::WriteFile(t.conf / "agents" / (Name(i) + ".yaml"), text);
  }
}

// controller.yaml (plain HTTP on loopback, no release check), the shipped
// library as the tree's own files (the program's library directory need not
// exist) and n declarations sharing its packs.
Tree WriteTree(const fs::path& root, int n, int packs) {
  Tree t;
  t.conf = root / "conf";
  t.state = root / "state";
  fs::remove_all(root);
  t.agents_port = FreePort();
  t.api_port = FreePort();
  bench::WriteFile(t.conf / "controller.yaml",
                   "listen:\n  agents: \"127.0.0.1:" + std::to_string(t.agents_port) + "\"\n  api: 127.0.0.1:" +
                       std::to_string(t.api_port) + "\nstate: " + t.state.string() +
                       (Tls() ? "\n" : "\ntls: {off: true}\n") + "updates: \"off\"\npacks: [openssh]\n");
  mw::shipped::Write(t.conf.string());
  for (int p = 0; packs > 1 && p < packs; ++p) {
    bench::WriteFile(t.conf / "packs" / ("bench-p" + std::to_string(p) + ".yaml"),
                     "pack: bench-p" + std::to_string(p) + "\ndescription: one of the bench's pack sets\nrules:\n  - ssh\n");
  }
  WriteDeclarations(t, n, false, packs);
  return t;
}

// A join token for n machines, minted by the program's own command.
std::string MintToken(const Tree& t, int n) {
  std::string cmd = std::string("'") + Program() + "' -config '" + t.conf.string() + "' token -uses " +
                    std::to_string(n) + " -expires 3h 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Wall time of the program's own check ("-t": every agent's assembly) on
// the tree, pinned to the cores the service ran on: what the reload wave is
// measured against.
double CheckSeconds(const Tree& t) {
  auto start = Clock::now();
  Child check({Program(), "-config", t.conf.string(), "-t"}, (t.conf.parent_path() / "check.log").string());
  while (check.Alive()) std::this_thread::sleep_for(20ms);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the generator ---------------------------------------------------------

struct SyncRec {
  Clock::time_point due, sent;
  int32_t latency_us = -1;  // -1: not answered
  int16_t sanctions = 0;
  bool ingested = false;  // the reply acknowledged every sanction sent
  bool refused = false;   // 429: the controller's sync queue was full
};

struct Shared {
  tcp::endpoint server;
  std::string token;
  int agents = 0;
  std::atomic<int> enrolled{0}, enrol_failed{0}, streams_open{0}, streams_ended{0};
  std::atomic<int64_t> epoch_ns{0};  // when syncs start; 0 before
  std::atomic<int64_t> wave_ns{0};   // when the reload was signalled; 0 before
  std::atomic<int> wave_done{0};
  std::atomic<int64_t> wave_last_ns{0};
  std::atomic<bool> stop{false};
  bool keep_alive = true;  // syncs reuse their connection
  asio::ssl::context* tls = nullptr;  // set: every connection runs TLS
  // New bans: when each origin's sync carrying it was sent, how many of its
  // pack set's other machines have it, and when the last got it.
  int packs = 1;
  double bans_per_sync = 0;  // per agent, on average
  bool echo = true;
  struct Ban {
    std::atomic<int64_t> sent_ns{0};
    std::atomic<int64_t> answered_ns{0};  // the origin's answer, its commit behind it
    std::atomic<int64_t> last_ns{0};
    std::atomic<int32_t> got{0};
    int32_t pack = 0;
  };
  std::unique_ptr<Ban[]> bans{new Ban[kBanSlots]};
  std::atomic<uint32_t> next_ban{0};
  int PackOf(int agent) const { return agent % packs; }
  int Receivers(int pack) const { return agents / packs + (pack < agents % packs ? 1 : 0) - 1; }
};

struct Context {
  asio::io_context ioc{1};
  std::vector<SyncRec> syncs;
  std::vector<Clock::time_point> frames;
  int enrolling = 0;
};

struct Agent {
  int index = 0;
  std::string name;
  asio::ip::address_v4 local;
  std::string credential;
  std::string revision;         // the bundle the agent runs
  std::string stream_revision;  // what the stream last carried
  uint64_t fleet = 0, lift = 0, order = 0, acked = 0;
  uint64_t own_seq = 0;
  int syncs = 0;
  bool wave_seen = false;
  std::mt19937_64 rng;
  double ban_credit = 0;
  std::vector<bool> seen;  // ban indices already received
  std::vector<pb::Sanction> echoes;  // copies to report with the next sync
  std::vector<uint32_t> fresh;       // the new bans of the sync in flight
};

int64_t Ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Clock::time_point FromNs(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

asio::awaitable<void> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A connection from the agent's own loopback address, so each agent has
// its own attempt window at the controller.
template <class S>
asio::awaitable<std::unique_ptr<S>> Connect(Shared& g, const Agent& a) {
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind(tcp::endpoint(a.local, 0), ec);
  if (!ec) co_await sock.async_connect(g.server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return nullptr;
  sock.set_option(tcp::no_delay(true), ec);
  if constexpr (std::is_same_v<S, PlainStream>) {
    co_return std::make_unique<PlainStream>(std::move(sock));
  } else {
    auto s = std::make_unique<TlsStream>(PlainStream(std::move(sock)), *g.tls);
    beast::get_lowest_layer(*s).expires_after(kSyncTimeout);
    co_await s->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return nullptr;
    co_return s;
  }
}

std::string V4(uint32_t n) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255);
  return buf;
}

void AddLine(pb::EvidenceLine* l, int64_t at, const std::string& addr, int k) {
  l->set_at_unix(at);
  l->set_raw("sshd[" + std::to_string(1000 + k) + "]: Failed password for root from " + addr + " port " +
             std::to_string(40000 + k) + " ssh2");
  (*l->mutable_fields())["src_port"] = std::to_string(40000 + k);
  (*l->mutable_fields())["user"] = "root";
}

// One sync's body: an enforcement block, 20 hit counts, 10 watched entries
// (the whole list the first time, then a delta), the agent's share of the
// fleet's new bans (5 lines each) and the copies it took since its last
// sync, reported back as its own.
std::string SyncBody(Shared& g, Agent& a, int& sanctions, uint64_t& last_id) {
  pb::SyncRequest r;
  const int64_t now = std::time(nullptr);
  r.set_hostname(a.name);
  r.set_agent_version(kAgentVersion);
  r.set_config_revision(a.revision);
  r.set_fleet_cursor(a.fleet);
  r.set_lift_cursor(a.lift);
  r.set_order_cursor(a.order);
  r.set_acked_cursor(a.acked);
  r.set_sanctions_cursor(a.own_seq);
  r.set_now_unix(now);
  auto* e = r.mutable_enforcement();
  e->set_state("on");
  e->set_active(static_cast<int64_t>(a.own_seq));
  e->set_lines(1000 * (a.syncs + 1));
  e->set_hits(50 * (a.syncs + 1));
  e->set_bans(static_cast<int64_t>(a.own_seq));
  e->set_uptime_seconds(30 * a.syncs);
  e->set_memory_rss_bytes(40 << 20);
  e->set_lines_per_minute(2000);
  e->set_hits_per_minute(100);
  e->add_addresses("192.0.2." + std::to_string(a.index % 250 + 1));
  std::uniform_int_distribution<uint32_t> addr(0x0B000000, 0x0BFFFFFF);  // 11.0.0.0/8
  for (int i = 0; i < 20; ++i) {
    auto* h = r.add_hits();
    h->set_value(V4(addr(a.rng)));
    h->set_count(static_cast<int32_t>(1 + a.rng() % 9));
    if (i % 4 == 0) h->set_exempt(1);
  }
  r.set_watched_delta(a.syncs > 0);
  for (int i = 0; i < 10; ++i) {
    auto* w = r.add_watched();
    std::string v = V4(0x0C000000u + static_cast<uint32_t>(a.index) * 16 + static_cast<uint32_t>(i));
    w->set_rule("ssh");
    w->set_threshold("5/10m");
    w->set_value(v);
    w->set_count(1 + (a.syncs + i) % 4);
    w->set_need(5);
    w->set_first_unix(now - 300);
    w->set_last_unix(now);
    AddLine(w->add_lines(), now, v, i);
    auto* p = w->add_progress();
    p->set_threshold("5/10m");
    p->set_count(w->count());
    p->set_need(5);
  }
  sanctions = 0;
  a.ban_credit += g.bans_per_sync;
  const int fresh = static_cast<int>(a.ban_credit);
  a.ban_credit -= fresh;
  for (const pb::Sanction& copy : a.echoes) {
    pb::Sanction* s = r.add_sanctions();
    *s = copy;
    s->set_id(++a.own_seq);
  }
  a.echoes.clear();
  a.fresh.clear();
  {
    for (int i = 0; i < fresh; ++i) {
      uint32_t idx = g.next_ban.fetch_add(1);
      if (idx >= kBanSlots) break;
      a.fresh.push_back(idx);
      auto& ban = g.bans[idx];
      ban.pack = g.PackOf(a.index);
      ban.sent_ns = Ns(Clock::now());
      auto* s = r.add_sanctions();
      s->set_id(++a.own_seq);
      std::string v = V4(kBanBase + idx);
      s->set_value(v);
      s->set_rule("ssh");
      s->set_threshold("5/10m");
      s->set_start_unix(now);
      s->set_end_unix(now + 3600);
      s->set_enforced(true);
      s->set_hits(5);
      s->set_last_hit_unix(now);
      s->set_state("active");
      s->set_need(5);
      for (int k = 0; k < 5; ++k) AddLine(s->add_evidence(), now - 60 + k, v, k);
      ++sanctions;
    }
    r.set_sanctions_cursor(a.own_seq);
  }
  last_id = a.own_seq;
  a.syncs++;
  return r.SerializeAsString();
}

// The cursors a reply moves, the bundle it carries, and the fleet's bans it
// delivers (each counted once per receiver, and kept to report back).
void Apply(Shared& g, Agent& a, const pb::SyncResponse& resp) {
  const int64_t now = Ns(Clock::now());
  for (const pb::Sanction& f : resp.fleet()) {
    uint32_t v = 0;
    if (inet_pton(AF_INET, f.value().c_str(), &v) != 1) continue;
    uint32_t idx = ntohl(v) - kBanBase;
    if (ntohl(v) < kBanBase || idx >= kBanSlots || idx >= g.next_ban.load()) continue;
    if (a.seen.size() <= idx) a.seen.resize(std::max<size_t>(idx + 1, a.seen.size() * 2), false);
    if (a.seen[idx]) continue;
    a.seen[idx] = true;
    auto& ban = g.bans[idx];
    ban.got.fetch_add(1);
    int64_t last = ban.last_ns.load();
    while (now > last && !ban.last_ns.compare_exchange_weak(last, now)) {
    }
    if (g.echo) {
      pb::Sanction copy = f;
      copy.set_rule("fleet:" + f.origin_agent() + "/" + f.rule());
      copy.clear_origin_agent();
      a.echoes.push_back(std::move(copy));
    }
  }
  if (resp.has_config()) a.revision = resp.config().revision();
  a.fleet = std::max(a.fleet, resp.fleet_cursor());
  a.lift = std::max(a.lift, resp.lift_cursor());
  a.order = std::max(a.order, resp.order_cursor());
}

template <class Body>
void Prepare(bhttp::request<Body>& req, const Agent& a, const std::string& target) {
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "controller");
  req.set("X-Moatwarden-Agent", a.name);
  req.set(bhttp::field::authorization, "Bearer " + a.credential);
}

template <class S>
asio::awaitable<bool> Enrol(Shared& g, Context& c, Agent& a) {
  while (c.enrolling >= kEnrolInFlight / kGeneratorThreads) co_await Sleep(5ms);
  c.enrolling++;
  bool ok = false;
  for (int attempt = 0; attempt < 3 && !ok && !g.stop; ++attempt) {
    auto s = co_await Connect<S>(g, a);
    if (!s) {
      co_await Sleep(1s);
      continue;
    }
    pb::EnrolRequest er;
    er.set_hostname(a.name);
    er.set_join_token(g.token);
    er.set_agent_version(kAgentVersion);
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/agent/enrol", 11};
    req.set(bhttp::field::host, "controller");
    req.set(bhttp::field::content_type, "application/x-protobuf");
    // Closed by the server after its answer: a kept-alive connection that
    // the client drops stays open at the server until its idle time-out.
    req.keep_alive(false);
    req.body() = er.SerializeAsString();
    req.prepare_payload();
    boost::system::error_code ec;
    // Generous: a retry after the controller enrolled it would be refused
    // as an active agent.
    beast::get_lowest_layer(*s).expires_after(600s);
    co_await bhttp::async_write(*s, req, asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    if (!ec) co_await bhttp::async_read(*s, buf, res, asio::redirect_error(asio::use_awaitable, ec));
    pb::EnrolResponse resp;
    if (!ec && res.result_int() == 200 && resp.ParseFromString(res.body())) {
      a.credential = resp.credential();
      ok = true;
    } else if (!ec) {
      std::fprintf(stderr, "enrolment of %s: %d %s\n", a.name.c_str(), res.result_int(), res.body().c_str());
      break;  // the answer will not change
    } else {
      co_await Sleep(1s);
    }
  }
  c.enrolling--;
  co_return ok;
}

// The stream: frames counted, cursors and the bundle's revision carried;
// reopened a second after it ends.
template <class S>
asio::awaitable<void> StreamLoop(Shared& g, Context& c, Agent& a) {
  while (!g.stop) {
    auto s = co_await Connect<S>(g, a);
    if (!s) {
      co_await Sleep(1s);
      continue;
    }
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "", 11};
    Prepare(req, a,
            "/v1/agent/stream?agent_version=" + std::string(kAgentVersion) + "&revision=" + a.stream_revision +
                "&fleet=" + std::to_string(a.fleet) + "&lift=" + std::to_string(a.lift) +
                "&order=" + std::to_string(a.order));
    boost::system::error_code ec;
    beast::get_lowest_layer(*s).expires_after(60s);
    co_await bhttp::async_write(*s, req, asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> p;
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::string pending;
    auto on_chunk = [&pending](std::uint64_t, beast::string_view body, boost::system::error_code&) -> std::size_t {
      pending.append(body.data(), body.size());
      return body.size();
    };
    p.on_chunk_body(on_chunk);
    if (!ec) co_await bhttp::async_read_header(*s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && p.get().result_int() != 200) ec = asio::error::connection_refused;
    if (ec) {
      g.streams_ended++;
      co_await Sleep(1s);
      continue;
    }
    beast::get_lowest_layer(*s).expires_never();
    g.streams_open++;
    while (!g.stop && !ec) {
      co_await bhttp::async_read_some(*s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
      while (pending.size() >= 4) {
        uint32_t n;
        std::memcpy(&n, pending.data(), 4);
        n = ntohl(n);
        if (pending.size() < 4 + size_t{n}) break;
        pb::SyncResponse resp;
        auto now = Clock::now();
        if (resp.ParseFromArray(pending.data() + 4, static_cast<int>(n))) {
          c.frames.push_back(now);
          Apply(g, a, resp);
          if (resp.has_config()) {
            bool changed = resp.config().revision() != a.stream_revision;
            a.stream_revision = resp.config().revision();
            if (changed && !a.wave_seen && g.wave_ns.load() != 0) {
              a.wave_seen = true;
              g.wave_done++;
              int64_t t = Ns(now), last = g.wave_last_ns.load();
              while (t > last && !g.wave_last_ns.compare_exchange_weak(last, t)) {
              }
            }
          }
        }
        pending.erase(0, 4 + size_t{n});
      }
    }
    g.streams_open--;
    g.streams_ended++;
    if (!g.stop) co_await Sleep(1s);
  }
}

template <class S>
asio::awaitable<void> SyncLoop(Shared& g, Context& c, Agent& a) {
  while (g.epoch_ns.load() == 0 && !g.stop) co_await Sleep(100ms);
  std::uniform_int_distribution<int64_t> spread(0, std::chrono::nanoseconds(kSyncEvery).count());
  std::uniform_int_distribution<int64_t> jitter(-2'000'000'000, 2'000'000'000);
  Clock::time_point base = FromNs(g.epoch_ns.load() + spread(a.rng));
  std::unique_ptr<S> s;
  for (int k = 0; !g.stop; ++k) {
    Clock::time_point due = base + k * kSyncEvery + std::chrono::nanoseconds(k == 0 ? 0 : jitter(a.rng));
    if (due > Clock::now()) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_at(due);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (g.stop) break;
    SyncRec rec;
    rec.due = due;
    uint64_t last_id = 0;
    int sanctions = 0;
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/v1/agent/sync", 11};
    Prepare(req, a, "/v1/agent/sync");
    req.set(bhttp::field::content_type, "application/x-protobuf");
    req.keep_alive(g.keep_alive);
    req.body() = SyncBody(g, a, sanctions, last_id);
    req.prepare_payload();
    rec.sanctions = static_cast<int16_t>(sanctions);
    rec.sent = Clock::now();
    if (!s) s = co_await Connect<S>(g, a);
    boost::system::error_code ec = s ? boost::system::error_code{} : asio::error::connection_refused;
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    if (!ec) {
      beast::get_lowest_layer(*s).expires_after(kSyncTimeout);
      co_await bhttp::async_write(*s, req, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) co_await bhttp::async_read(*s, buf, res, asio::redirect_error(asio::use_awaitable, ec));
    pb::SyncResponse resp;
    rec.refused = !ec && res.result_int() == 429;
    if (!ec && res.result_int() == 200 && resp.ParseFromString(res.body())) {
      rec.latency_us = static_cast<int32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - rec.sent).count());
      Apply(g, a, resp);
      a.acked = std::max(a.acked, resp.acked_cursor());
      rec.ingested = sanctions > 0 && resp.acked_cursor() >= last_id;
      // The baseline acknowledges nothing: its answer is fixed.
      if (g.token.empty()) rec.ingested = sanctions > 0;
      if (rec.ingested) {
        const int64_t at = Ns(rec.sent) + int64_t{rec.latency_us} * 1000;
        for (uint32_t idx : a.fresh) g.bans[idx].answered_ns = at;
      }
    }
    if (ec || !res.keep_alive()) s.reset();
    c.syncs.push_back(rec);
  }
}

template <class S>
asio::awaitable<void> RunAgentOver(Shared& g, Context& c, Agent& a) {
  // (A co_await in a condition miscompiles in g++ 12: keep it a statement.)
  bool enrolled = true;
  if (g.token.empty()) a.credential = "baseline-credential";
  else enrolled = co_await Enrol<S>(g, c, a);
  if (!enrolled) {
    g.enrol_failed++;
    co_return;
  }
  g.enrolled++;
  asio::co_spawn(c.ioc, StreamLoop<S>(g, c, a), asio::detached);
  co_await SyncLoop<S>(g, c, a);
}

asio::awaitable<void> RunAgent(Shared& g, Context& c, Agent& a) {
  if (g.tls) {
    co_await RunAgentOver<TlsStream>(g, c, a);
  } else {
    co_await RunAgentOver<PlainStream>(g, c, a);
  }
}

// The generator: a few threads, each with its own loop and its share of
// the agents, so an agent's coroutines never meet across threads.
class Generator {
 public:
  Generator(Shared& g, int n) : g_(g), agents_(n), contexts_(kGeneratorThreads) {
    for (auto& c : contexts_) c = std::make_unique<Context>();
    for (int i = 0; i < n; ++i) {
      Agent& a = agents_[i];
      a.index = i;
      a.name = Name(i);
      a.local = asio::ip::address_v4(0x7F010000u + static_cast<uint32_t>(i) + 1);  // 127.1.0.1 on
      a.rng.seed(0x5eed + static_cast<uint64_t>(i));
      // A phase of its own, so that the fleet's rate is the one asked for
      // even when each agent's share per sync is below one.
      a.ban_credit = static_cast<double>(a.rng() % 1024) / 1024.0;
      Context& c = *contexts_[i % kGeneratorThreads];
      asio::co_spawn(c.ioc, RunAgent(g_, c, a), asio::detached);
    }
    for (auto& c : contexts_) {
      Context* cp = c.get();
      threads_.emplace_back([cp] {
        auto work = asio::make_work_guard(cp->ioc);
        cp->ioc.run();
      });
    }
  }
  ~Generator() { Stop(); }
  void Stop() {
    g_.stop = true;
    for (auto& c : contexts_) c->ioc.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  // After Stop.
  std::vector<SyncRec> Syncs() const {
    std::vector<SyncRec> all;
    for (auto& c : contexts_) all.insert(all.end(), c->syncs.begin(), c->syncs.end());
    return all;
  }
  std::vector<Clock::time_point> Frames() const {
    std::vector<Clock::time_point> all;
    for (auto& c : contexts_) all.insert(all.end(), c->frames.begin(), c->frames.end());
    return all;
  }

 private:
  Shared& g_;
  std::vector<Agent> agents_;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<std::thread> threads_;
};

// ---- one run ---------------------------------------------------------------

struct Result {
  bool ok = false;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  double offered = 0, answered = 0, over_2s = 0, refused = 0;
  double syncs_per_s = 0, offered_per_s = 0;
  double sanctions_per_s = 0, sanctions_offered_per_s = 0;
  double frames_per_s = 0;
  double cpu_cores = 0, cpu_per_sync_ms = 0, rss_mb = 0, gen_cores = 0;
  double ramp_s = 0;
  double wave_s = -1, wave_p99_ms = 0, wave_streams = 0, wave_reached = 0;
  double check_s = 0;  // "-t" on the edited tree, pinned to the same two cores
  // New bans sent in the window: the share that reached every machine of
  // their pack set, and the time from the origin's sync to the last one.
  // The commit lies between the origin's sync being sent and its answer:
  // the time from that answer bounds the delivery from the commit below.
  double bans = 0, bans_to_all = 0, ban_p50_ms = 0, ban_p99_ms = 0;
  double ban_after_answer_p50_ms = 0, ban_after_answer_p99_ms = 0;
  double store_kib_per_agent_ramp = 0, store_kib_per_agent_end = 0;
  // Live pages: what the enrolment and the first syncs added, what the
  // window added, and that per sanction row the window added.
  double live_kib_per_agent_from = 0, live_kib_per_agent_growth = 0, live_bytes_per_sanction = 0;
  double cpu_per_ban_ms = 0;
};

double Percentile(std::vector<int32_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)] / 1000.0;
}

// By (program, agents, pack sets).
std::map<std::tuple<bool, int, int>, Result>& Results() {
  static std::map<std::tuple<bool, int, int>, Result> r;
  return r;
}

// Each agent holds its stream and a kept-alive connection for its syncs, so
// both sides need two descriptors per agent. Where the hard limit cannot be
// raised (no CAP_SYS_RESOURCE) and stays below 25,000, every run of the
// process opens a fresh connection per sync instead, so that one descriptor
// per agent is held and 10,000 agents still fit.
bool KeepAlive() {
  static const bool keep = RaiseFileLimit(45000) >= 25000;
  return keep;
}

// The machine is shared: a child growing past this (MOAT_LOAD_MAX_RSS_MB,
// default 6 GiB) ends the run before it takes the memory of others.
double MaxRssMb() {
  const char* s = std::getenv("MOAT_LOAD_MAX_RSS_MB");
  double v = s ? std::atof(s) : 0;
  return v > 0 ? v : 6144;
}

// Waits until `done` holds or `until` passes while watching the child.
// False, with why set, when it died or outgrew the memory bound.
template <class Done>
bool Watch(Child& child, Clock::time_point until, Done done, const char* phase, std::string& why) {
  while (Clock::now() < until && !done()) {
    if (!child.Alive()) {
      why = std::string("the server died during ") + phase;
      return false;
    }
    if (double rss = Sample(child.pid()).rss_mb; rss > MaxRssMb()) {
      why = "the server grew past " + std::to_string(static_cast<int>(rss)) + " MB during " + phase + ": run stopped";
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// One load of n agents against the program (controller) or the baseline.
Result Run(bool controller, int n, int packs, std::string& why) {
  Result res;
  static const fs::path root = bench::ScratchRoot("agents-load-bench");
  const fs::path dir =
      root / ((controller ? "controller-" : "baseline-") + std::to_string(n) + "-" + std::to_string(packs));
  Tree tree;
  std::optional<Child> child;
  Shared g;
  g.agents = n;
  g.keep_alive = KeepAlive();
  g.packs = std::max(1, packs);
  g.echo = Echoes();
  // The agents do not check the certificate: both ends are this machine.
  std::optional<asio::ssl::context> tls;
  if (Tls()) {
    tls.emplace(asio::ssl::context::tls_client);
    tls->set_verify_mode(asio::ssl::verify_none);
    g.tls = &*tls;
  }
  const auto ramp_limit = 120s + n * 60ms;
  if (controller) {
    tree = WriteTree(dir, n, packs);
    g.token = MintToken(tree, n);
    if (g.token.empty()) {
      why = "the program minted no join token";
      return res;
    }
    child.emplace(std::vector<std::string>{Program(), "-config", tree.conf.string()}, (dir / "service.log").string());
  } else {
    fs::create_directories(dir);
    tree.agents_port = FreePort();
    std::vector<std::string> args{SelfPath(), "--baseline-server", std::to_string(tree.agents_port)};
    if (Tls()) args.push_back((dir / "tls").string());
    child.emplace(args, (dir / "service.log").string());
  }
  auto start = Clock::now();
  while (!Accepts(tree.agents_port)) {
    if (!child->Alive() || Clock::now() - start > ramp_limit) {
      why = "the server did not start; see " + (dir / "service.log").string();
      return res;
    }
    std::this_thread::sleep_for(100ms);
  }
  g.server = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(tree.agents_port));

  StoreLive live_empty;
  if (controller) live_empty = LiveStore(tree.state / "controller.db");
  auto ramp_start = Clock::now();
  Generator gen(g, n);
  bool ramped = Watch(
      *child, ramp_start + ramp_limit,
      [&] { return g.enrolled + g.enrol_failed >= n && g.streams_open >= g.enrolled; }, "the ramp", why);
  if (!ramped) {
    why += " (" + std::to_string(g.enrolled.load()) + " enrolled, " + std::to_string(g.streams_open.load()) +
           " streams open)";
    return res;
  }
  res.ramp_s = std::chrono::duration<double>(Clock::now() - ramp_start).count();
  if (controller) res.store_kib_per_agent_ramp = DirBytes(tree.state) / 1024 / n;
  if (g.enrolled < n) {
    why = std::to_string(g.enrol_failed.load()) + " of " + std::to_string(n) + " agents did not enrol, " +
          std::to_string(n - g.enrolled - g.enrol_failed) + " still enrolling";
    return res;
  }
  // Every agent sends its whole watched list in the first 30 s; then the
  // measured window.
  const auto epoch = Clock::now() + 1s;
  g.bans_per_sync = BanRate() * std::chrono::duration<double>(kSyncEvery).count() / n;
  g.epoch_ns = Ns(epoch);
  const auto span = MeasureSpan();
  const auto from = epoch + kSyncEvery, to = from + span;
  auto never = [] { return false; };
  if (!Watch(*child, from, never, "the first syncs", why)) return res;
  ProcSample a = Sample(child->pid());
  double gen_a = SelfCpu();
  StoreLive live_a;
  if (controller) live_a = LiveStore(tree.state / "controller.db");
  if (!Watch(*child, to, never, "the measured window", why)) return res;
  ProcSample b = Sample(child->pid());
  double gen_b = SelfCpu();
  if (controller) {
    StoreLive live_b = LiveStore(tree.state / "controller.db");
    res.live_kib_per_agent_from = (live_a.bytes - live_empty.bytes) / 1024 / n;
    res.live_kib_per_agent_growth = (live_b.bytes - live_a.bytes) / 1024 / n;
    if (double rows = live_b.last_sanction - live_a.last_sanction; rows > 0)
      res.live_bytes_per_sanction = (live_b.bytes - live_a.bytes) / rows;
  }
  const uint32_t bans_by_end = g.next_ban.load();
  // Answers to syncs due in the window come in up to the time-out after it.
  if (!Watch(*child, Clock::now() + kSyncTimeout + 1s, never, "the last answers", why)) return res;

  if (controller) res.store_kib_per_agent_end = DirBytes(tree.state) / 1024 / n;

  Clock::time_point wave_at{}, wave_end{};
  // MOAT_LOAD_NO_WAVE=1 leaves the reload wave out (it assembles every bundle again).
  const char* no_wave = std::getenv("MOAT_LOAD_NO_WAVE");
  if (controller && !(no_wave && std::string_view(no_wave) == "1")) {
    WriteDeclarations(tree, n, true, packs);
    res.wave_streams = g.streams_open;
    wave_at = Clock::now();
    g.wave_ns = Ns(wave_at);
    child->Signal(SIGHUP);
    // Every machine's bundle is assembled again: bounded by the fleet's size.
    if (!Watch(*child, wave_at + 60s + n * 50ms, [&] { return g.wave_done >= res.wave_streams; }, "the reload wave",
               why))
      return res;
    res.wave_reached = g.wave_done;
    wave_end = Clock::now();
    if (g.wave_done >= res.wave_streams)
      res.wave_s = std::chrono::duration<double>(FromNs(g.wave_last_ns.load()) - wave_at).count();
  }
  gen.Stop();

  std::vector<int32_t> lat, wave_lat;
  double offered_sanctions = 0, ingested = 0;
  for (const SyncRec& r : gen.Syncs()) {
    if (r.due >= from && r.due < to) {
      res.offered++;
      res.refused += r.refused;
      offered_sanctions += r.sanctions;
      if (r.latency_us >= 0) {
        lat.push_back(r.latency_us);
        res.answered++;
        if (r.latency_us > 2'000'000) res.over_2s++;
        if (r.ingested) ingested += r.sanctions;
      }
    }
    if (controller && r.sent >= wave_at && r.sent < wave_end && r.latency_us >= 0) wave_lat.push_back(r.latency_us);
  }
  double frames = 0;
  for (auto t : gen.Frames()) frames += t >= from && t < to;
  const double secs = std::chrono::duration<double>(span).count();
  res.p50_ms = Percentile(lat, 0.50);
  res.p99_ms = Percentile(lat, 0.99);
  res.max_ms = Percentile(lat, 1.0);
  res.wave_p99_ms = Percentile(wave_lat, 0.99);
  res.syncs_per_s = res.answered / secs;
  res.offered_per_s = res.offered / secs;
  res.sanctions_per_s = ingested / secs;
  res.sanctions_offered_per_s = offered_sanctions / secs;
  res.frames_per_s = frames / secs;
  res.cpu_cores = (b.cpu_s - a.cpu_s) / secs;
  res.cpu_per_sync_ms = res.answered > 0 ? (b.cpu_s - a.cpu_s) * 1000 / res.answered : 0;
  res.rss_mb = b.rss_mb;
  res.gen_cores = (gen_b - gen_a) / secs;
  // Bans sent in the window, each given the last answers' grace to arrive.
  std::vector<int32_t> ban_lat, after_answer;
  double delivered = 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(bans_by_end, kBanSlots); ++i) {
    const auto& ban = g.bans[i];
    Clock::time_point sent = FromNs(ban.sent_ns.load());
    if (sent < from || sent >= to) continue;
    res.bans++;
    delivered += ban.got.load();
    if (ban.got.load() >= g.Receivers(ban.pack)) {
      res.bans_to_all++;
      ban_lat.push_back(static_cast<int32_t>(
          std::min<int64_t>((ban.last_ns.load() - ban.sent_ns.load()) / 1000, std::numeric_limits<int32_t>::max())));
      if (int64_t answered = ban.answered_ns.load(); answered > 0) {
        after_answer.push_back(static_cast<int32_t>(std::clamp<int64_t>(
            (ban.last_ns.load() - answered) / 1000, 0, std::numeric_limits<int32_t>::max())));
      }
    }
  }
  res.ban_p50_ms = Percentile(ban_lat, 0.50);
  res.ban_p99_ms = Percentile(ban_lat, 0.99);
  res.ban_after_answer_p50_ms = Percentile(after_answer, 0.50);
  res.ban_after_answer_p99_ms = Percentile(after_answer, 0.99);
  res.cpu_per_ban_ms = delivered > 0 ? (b.cpu_s - a.cpu_s) * 1000 / delivered : 0;
  res.ok = true;
  child->Stop();
  // MOAT_LOAD_LOGS=DIR keeps each run's service log there.
  if (const char* logs = std::getenv("MOAT_LOAD_LOGS"); logs && *logs) {
    std::error_code ec;
    fs::copy_file(dir / "service.log", fs::path(logs) / (dir.filename().string() + ".log"),
                  fs::copy_options::overwrite_existing, ec);
  }
  if (controller && wave_at != Clock::time_point{}) res.check_s = CheckSeconds(tree);
  return res;
}

void Report(benchmark::State& state, const Result& r) {
  state.counters["ramp_s"] = r.ramp_s;
  state.counters["p50_ms"] = r.p50_ms;
  state.counters["p99_ms"] = r.p99_ms;
  state.counters["max_ms"] = r.max_ms;
  state.counters["answered"] = r.offered > 0 ? r.answered / r.offered : 0;
  state.counters["over_2s"] = r.over_2s;
  state.counters["refused_429"] = r.refused;
  state.counters["syncs_s"] = r.syncs_per_s;
  state.counters["offered_s"] = r.offered_per_s;
  state.counters["sanctions_s"] = r.sanctions_per_s;
  state.counters["sanct_offered_s"] = r.sanctions_offered_per_s;
  state.counters["frames_s"] = r.frames_per_s;
  state.counters["cpu_cores"] = r.cpu_cores;
  state.counters["cpu_ms_sync"] = r.cpu_per_sync_ms;
  state.counters["rss_mb"] = r.rss_mb;
  state.counters["gen_cores"] = r.gen_cores;
  state.counters["keepalive"] = KeepAlive() ? 1 : 0;
  state.counters["tls"] = Tls() ? 1 : 0;
  if (r.bans > 0) {
    state.counters["bans"] = r.bans;
    state.counters["bans_to_all"] = r.bans_to_all / r.bans;
    state.counters["ban_p50_ms"] = r.ban_p50_ms;
    state.counters["ban_p99_ms"] = r.ban_p99_ms;
    state.counters["ban_after_answer_p50_ms"] = r.ban_after_answer_p50_ms;
    state.counters["ban_after_answer_p99_ms"] = r.ban_after_answer_p99_ms;
    state.counters["cpu_ms_delivery"] = r.cpu_per_ban_ms;
  }
  if (r.store_kib_per_agent_ramp > 0) {
    state.counters["store_kib_agent_ramp"] = r.store_kib_per_agent_ramp;
    state.counters["store_kib_agent_end"] = r.store_kib_per_agent_end;
    state.counters["store_kib_agent_growth"] = r.store_kib_per_agent_end - r.store_kib_per_agent_ramp;
  }
  if (r.live_kib_per_agent_from > 0) {
    state.counters["live_kib_agent_ramp"] = r.live_kib_per_agent_from;
    state.counters["live_kib_agent_window"] = r.live_kib_per_agent_growth;
    state.counters["live_bytes_sanction"] = r.live_bytes_per_sanction;
  }
  if (r.wave_streams > 0) {
    state.counters["wave_s"] = r.wave_s;
    state.counters["wave_reached"] = r.wave_reached / r.wave_streams;
    state.counters["wave_p99_ms"] = r.wave_p99_ms;
    if (r.check_s > 0) {
      state.counters["check_s"] = r.check_s;
      state.counters["wave_vs_check"] = r.wave_s / r.check_s;  // <= 2
    }
  }
}

// Arguments: agents, 1 for the program or 0 for the baseline, and the
// number of pack sets the machines are spread over.
void BM_Agents(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool controller = state.range(1) != 0;
  const int packs = static_cast<int>(state.range(2));
  // Per agent and side: the stream, and the sync's connection unless it is
  // closed after each sync; plus the store's files and syncs in flight.
  const rlim_t limit = RaiseFileLimit(45000);
  if (limit < static_cast<rlim_t>((KeepAlive() ? 2 : 1) * n + 2000)) {
    state.SkipWithError("too few descriptors allowed for this many agents: the run is skipped");
    return;
  }
  static bool told = false;
  if (!KeepAlive() && !told) {
    std::fprintf(stderr,
                 "descriptors: the limit stays at %lu (below 25,000): every sync of every run opens its own "
                 "connection, so that one descriptor per agent is held on each side\n",
                 static_cast<unsigned long>(limit));
    told = true;
  }
  for (auto _ : state) {
    std::string why;
    Result r = Run(controller, n, packs, why);
    if (!r.ok) {
      state.SkipWithError(why.c_str());
      return;
    }
    Report(state, r);
    Results()[{controller, n, packs}] = r;
  }
}
BENCHMARK(BM_Agents)
    ->ArgNames({"agents", "program", "packs"})
    ->Args({1000, 0, 1})
    ->Args({1000, 1, 1})
    ->Args({3000, 0, 1})
    ->Args({3000, 1, 1})
    ->Args({10000, 0, 1})
    ->Args({10000, 1, 1})
    ->Args({10000, 0, 10})
    ->Args({10000, 1, 10})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The targets at 10,000 agents, from the runs above (in the same process).
void BM_Targets(benchmark::State& state) {
  auto& r = Results();
  auto have = [&](bool c, int n) { return r.count({c, n, 1}) > 0; };
  for (auto _ : state) {
  }
  if (!have(true, 10000)) {
    state.SkipWithError("the 10,000-agent run of the program did not complete");
    return;
  }
  const Result& p10 = r[{true, 10000, 1}];
  state.counters["answered"] = p10.offered > 0 ? p10.answered / p10.offered : 0;  // >= 0.99
  state.counters["over_2s"] = p10.over_2s;                                           // 0
  if (have(true, 1000) && r[{true, 1000, 1}].cpu_per_ban_ms > 0)
    state.counters["cpu_delivery_vs_1k"] = p10.cpu_per_ban_ms / r[{true, 1000, 1}].cpu_per_ban_ms;  // <= 1.5
  if (have(true, 1000) && r[{true, 1000, 1}].cpu_per_sync_ms > 0)
    state.counters["cpu_sync_vs_1k"] = p10.cpu_per_sync_ms / r[{true, 1000, 1}].cpu_per_sync_ms;  // <= 2
  if (have(true, 1000) && have(true, 3000) && r[{true, 1000, 1}].cpu_per_sync_ms > 0)
    state.counters["cpu_sync_3k_vs_1k"] =
        r[{true, 3000, 1}].cpu_per_sync_ms / r[{true, 1000, 1}].cpu_per_sync_ms;  // <= 1.5
  if (have(false, 10000) && r[{false, 10000, 1}].cpu_per_sync_ms > 0)
    state.counters["cpu_sync_vs_base"] = p10.cpu_per_sync_ms / r[{false, 10000, 1}].cpu_per_sync_ms;  // <= 4
  if (r.count({true, 10000, 10}) && r.count({true, 1000, 1}) && r[{true, 1000, 1}].cpu_per_ban_ms > 0)
    state.counters["cpu_delivery_10x1k_vs_1k"] =
        r[{true, 10000, 10}].cpu_per_ban_ms / r[{true, 1000, 1}].cpu_per_ban_ms;
  if (have(false, 10000) && r[{false, 10000, 1}].p99_ms > 0)
    state.counters["p99_vs_base"] = p10.p99_ms / r[{false, 10000, 1}].p99_ms;  // <= 10
  if (have(true, 1000) && have(false, 1000) && have(false, 10000)) {
    double ours = (p10.rss_mb - r[{true, 1000, 1}].rss_mb) / 9000.0;
    double base = (r[{false, 10000, 1}].rss_mb - r[{false, 1000, 1}].rss_mb) / 9000.0;
    state.counters["kib_agent"] = ours * 1024;
    state.counters["base_kib_agent"] = base * 1024;
    if (base > 0) state.counters["rss_agent_vs_base"] = ours / base;  // <= 3
  }
}
BENCHMARK(BM_Targets)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--baseline-server") {
    return BaselineServer(std::atoi(argv[2]), argc == 4 ? argv[3] : "");
  }
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
