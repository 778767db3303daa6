// The public page under a flood, against the built program with its own
// public listener: wrk with 1,000 connections, each paced at 2 requests a
// second, asks /public/me and posts /public/check with wrong captchas, the
// callers given by X-Forwarded-For behind the loopback peer, in three runs:
// from one address, from 100,000 IPv6 addresses in 1,000 /64s, and from
// 20,000 /64s. Meanwhile a visitor asks /public/me and the console GET
// /v1/version, each once a second (2 requests/s in turns); their p99 during
// a flood is set against their p99 before it, in the same run. The child's
// resident memory after the 20,000-/64 flood is set against its idle size,
// and the public page's map sizes are read from its debug line.
//
// In process, over a store under $TMPDIR: one self-unblock (POST
// /public/unblock through its handler) beside the calls it is made of
// (lift, AddRequest, Audit) made directly, in turns; and 1,000
// self-unblocks from 1,000 addresses within a minute, with an e-mail
// address and an account told of each, through the console's mail queue
// to a sender that takes 50 ms a message: the notices and visitor mails
// started, the queue's largest length and the memory it left. The request
// queue's page over 1,000,000 rows (each view, a search, a period) through
// its handler beside RequestPage called directly, in turns, and the plan
// of the visitors' limits count.
//
//   build-bench/bench/public_bench --benchmark_filter=SelfUnblock
//
//   build-bench/bench/public_bench
//   MOAT_BENCH_SECONDS=60 shortens each flood (default 300),
//   MOAT_BENCH_IDLE_SECONDS=30 the probe before them (default 60), and
//   MOAT_BENCH_PACE_MS=0 lets wrk's connections go unpaced (default 500).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/fleetops.h"
#include "base/format.h"
#include "api/public.h"
#include "api/server.h"
#include "config/fleet.h"
#include "http/client.h"
#include "http/handler.h"
#include "service_fixture.h"
#include "service_heap.h"
#include "sql/sql.h"
#include "store/store.h"

namespace {

using mw::timeutil::Time;
namespace fs = std::filesystem;

int envSeconds(const char* name, int otherwise) {
  const char* s = getenv(name);
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : otherwise;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(0.99 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// The visitor and the console, in turns every 500 ms, each request on a
// connection of its own.
class Probe {
 public:
  Probe(int publicPort, int apiPort, std::string token)
      : public_("http://127.0.0.1:" + std::to_string(publicPort)),
        api_("http://127.0.0.1:" + std::to_string(apiPort)),
        token_(std::move(token)) {}
  ~Probe() { stop(); }

  void start() {
    visitor_.clear();
    console_.clear();
    bad_ = 0;
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // Each visitor once, unmeasured: their reverse names are then cached as
  // before the first probe, so the probe times the page, not the resolver.
  void warm() {
    mw::http::Client c;
    for (int i = 0; i < kVisitors; ++i) {
      mw::http::ClientRequest req;
      req.url = public_ + "/public/me";
      req.header.Set("X-Forwarded-For", visitorAddr(i));
      (void)c.Do(req, 1 << 20);
    }
    // And the console's first answers, which fill its caches.
    for (int i = 0; i < 5; ++i) {
      mw::http::ClientRequest req;
      req.url = api_ + "/v1/version";
      req.header.Set("Authorization", "Bearer " + token_);
      (void)c.Do(req, 1 << 20);
    }
  }
  double visitorP99() const { return p99(visitor_); }
  double consoleP99() const { return p99(console_); }
  size_t answers() const { return visitor_.size() + console_.size(); }
  int bad() const { return bad_; }
  std::string lastBad() const { return lastBad_; }

 private:
  static constexpr int kVisitors = 40;
  static std::string visitorAddr(int i) { return "192.0.2." + std::to_string(10 + i % kVisitors); }
  void run() {
    mw::http::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    mw::http::Client c(o);
    int turn = 0;
    auto next = bench::Clock::now();
    while (running_) {
      next += std::chrono::milliseconds(500);
      mw::http::ClientRequest req;
      const bool visitor = turn % 2 == 0;
      if (visitor) {
        // Forty visitors in turn: each one asks well within its rate.
        req.url = public_ + "/public/me";
        req.header.Set("X-Forwarded-For", visitorAddr(turn / 2));
      } else {
        req.url = api_ + "/v1/version";
        req.header.Set("Authorization", "Bearer " + token_);
      }
      ++turn;
      auto began = bench::Clock::now();
      auto got = c.Do(req, 1 << 20);
      double ms = std::chrono::duration<double, std::milli>(bench::Clock::now() - began).count();
      if (!got || got->status != 200) {
        ++bad_;
        lastBad_ = req.url + ": " + (got ? std::to_string(got->status) + " " + got->body : got.error().message());
      }
      (visitor ? visitor_ : console_).push_back(ms);
      std::this_thread::sleep_until(next);
    }
  }

  std::string public_, api_, token_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::vector<double> visitor_, console_;
  std::atomic<int> bad_{0};
  std::string lastBad_;
};

// The flood's request script: the caller of request n, and the route.
std::string floodScript(const std::string& kind, int pace_ms) {
  std::string from;
  if (kind == "one") {
    from = R"(local from = "203.0.113.50")";
  } else if (kind == "spread") {
    from = R"(local i = n % 100000
  local from = string.format("2001:db8:1:%x::%x", i % 1000, math.floor(i / 1000) + 1))";
  } else {
    from = R"(local i = n % 20000
  local from = string.format("2001:db8:%x:%x::1", math.floor(i / 65536) + 2, i % 65536))";
  }
  std::string delay = pace_ms > 0 ? "delay = function()\n  return " + std::to_string(pace_ms) + "\nend\n" : "";
  return delay + R"(local threads = 0
function setup(thread)
  thread:set("id", threads)
  threads = threads + 1
end
function init(args)
  n = id * 7919
end
request = function()
  n = n + 1
  )" + from + R"(
  if n % 2 == 0 then
    return wrk.format("GET", "/public/me", {["X-Forwarded-For"] = from})
  end
  return wrk.format("POST", "/public/check", {["X-Forwarded-For"] = from, ["Content-Type"] = "application/json"},
    '{"value":"198.51.100.1","captcha_id":"00000000000000000000000a","answer":1}')
end
)";
}

struct Flood {
  double rps = 0;
  long non2xx = 0;
  std::string summary;
};

Flood runWrk(int port, const std::string& script, int seconds) {
  std::string cmd = "wrk -t4 -c1000 --timeout 30s -d" + std::to_string(seconds) + "s -s " + script +
                    " http://127.0.0.1:" + std::to_string(port) + "/ 2>&1";
  Flood f;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return f;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    f.summary += line;
    std::sscanf(line, "Requests/sec: %lf", &f.rps);
    std::sscanf(line, "  Non-2xx or 3xx responses: %ld", &f.non2xx);
  }
  ::pclose(p);
  return f;
}

// The last "public page maps" line of the log: its sizes as text.
std::string mapSizes(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find("msg=\"public page maps\"") != std::string::npos) last = line;
  }
  auto at = last.find("rate_keys=");
  return at == std::string::npos ? "(no line yet)" : last.substr(at);
}

void BM_PublicFlood(benchmark::State& state) {
  const int seconds = envSeconds("MOAT_BENCH_SECONDS", 300);
  const int idle = envSeconds("MOAT_BENCH_IDLE_SECONDS", 60);
  const char* paceText = getenv("MOAT_BENCH_PACE_MS");
  const int pace = paceText ? std::atoi(paceText) : 500;
  for (auto _ : state) {
    char tmpl[] = "/tmp/public_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return state.SkipWithError("no temporary directory");
    const fs::path dir = tmpl;
    bench::UseBenchLibrary();
    const int agents = bench::FreePort(), api = bench::FreePort(), pub = bench::FreePort();
    bench::WriteFile(dir / "controller.yaml",
                     "listen:\n  agents: \"127.0.0.1:" + std::to_string(agents) + "\"\n  api: \"127.0.0.1:" +
                         std::to_string(api) + "\"\n  public: \"127.0.0.1:" + std::to_string(pub) +
                         "\"\nstate: " + (dir / "state").string() +
                         "\nlevel: standard\nagent_state: test\npacks: []\nupdates: \"off\"\ntls: {off: true}\n"
                         "public:\n  unblock: \"on\"\n  captcha: \"on\"\n");
    fs::create_directories(dir / "state");
    // Bans to look at: 10,000 addresses and their networks.
    {
      auto st = mw::store::Store::Open((dir / "state/controller.db").string());
      if (!st) return state.SkipWithError(st.error().message().c_str());
      const int64_t now = Time::Now().Unix();
      auto tx = (*st)->db().Begin();
      if (!tx) return state.SkipWithError(tx.error().message().c_str());
      for (int i = 0; i < 10000; ++i) {
        std::string value = "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250 + 1) + "/32";
        (void)tx->Exec(
            "INSERT INTO sanctions (agent, agent_id, value, rule, start_at, end_at, enforced, state, hits, "
            "received_at) VALUES ('m0', ?, ?, 'ssh', ?, ?, 1, 'active', 5, ?)",
            {i + 1, value, now - 600, now + 86400, now});
      }
      if (mw::Status c = tx->Commit(); !c) return state.SkipWithError(c.error().message().c_str());
    }
    // An admin token for the console's probe.
    std::string token;
    {
      std::string cmd = std::string(MOAT_PROGRAM) + " -config " + dir.string() + " api-token -name bench 2>/dev/null";
      FILE* p = ::popen(cmd.c_str(), "r");
      char buf[256] = {};
      if (p && fgets(buf, sizeof buf, p)) token = buf;
      if (p) ::pclose(p);
      while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    }
    if (token.empty()) return state.SkipWithError("no API token");
    ::setenv("MOATWARDEN_DEBUG", "1", 1);
    bench::Child child;
    const fs::path log = dir / "service.log";
    if (!child.Start(dir, log)) return state.SkipWithError("the program did not start");
    ::unsetenv("MOATWARDEN_DEBUG");
    bool up = false;
    for (int i = 0; i < 600 && !up; ++i) {
      up = bench::Answers(api, false, "/v1/version", std::chrono::milliseconds(2000)) &&
           bench::Answers(pub, false, "/public/enabled", std::chrono::milliseconds(2000));
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) return state.SkipWithError("the listeners did not answer");

    Probe probe(pub, api, token);
    probe.warm();
    probe.start();
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    probe.stop();
    const long idleKiB = rssKiB(child.pid());
    const double baseVisitor = probe.visitorP99(), baseConsole = probe.consoleP99();
    std::fprintf(stderr, "pace: %d ms between a connection's requests (0: none)\n", pace);
    std::fprintf(stderr, "idle: visitor p99 %.1f ms, console p99 %.1f ms, %d not 200 of %zu, RSS %ld KiB\n",
                 baseVisitor, baseConsole, probe.bad(), probe.answers(), idleKiB);
    state.counters["idle_visitor_p99_ms"] = baseVisitor;
    state.counters["idle_console_p99_ms"] = baseConsole;
    state.counters["idle_rss_mib"] = static_cast<double>(idleKiB) / 1024.0;
    int bad = probe.bad();

    for (const std::string kind : {"one", "spread", "wide"}) {
      const std::string script = (dir / ("flood-" + kind + ".lua")).string();
      bench::WriteFile(script, floodScript(kind, pace));
      probe.warm();
      probe.start();
      Flood f = runWrk(pub, script, seconds);
      probe.stop();
      bad += probe.bad();
      const long kib = rssKiB(child.pid());
      // The debug line comes once a minute: wait for the one after the flood.
      std::this_thread::sleep_for(std::chrono::seconds(61));
      std::fprintf(stderr,
                   "%s: wrk %.0f req/s (%ld not 2xx); visitor p99 %.1f ms (%.2fx), console p99 %.1f ms (%.2fx); "
                   "%d not 200 of %zu%s%s; RSS %ld KiB (+%ld); maps %s\n",
                   kind.c_str(), f.rps, f.non2xx, probe.visitorP99(), probe.visitorP99() / baseVisitor,
                   probe.consoleP99(), probe.consoleP99() / baseConsole, probe.bad(), probe.answers(),
                   probe.bad() ? ", last: " : "", probe.lastBad().c_str(), kib, kib - idleKiB,
                   mapSizes(log).c_str());
      if (f.rps == 0) std::fprintf(stderr, "%s", f.summary.c_str());
      state.counters[kind + "_rps"] = f.rps;
      state.counters[kind + "_visitor_x"] = probe.visitorP99() / baseVisitor;
      state.counters[kind + "_console_x"] = probe.consoleP99() / baseConsole;
      state.counters[kind + "_rss_plus_mib"] = static_cast<double>(kib - idleKiB) / 1024.0;
    }
    state.counters["probe_not_200"] = bad;
    child.Signal(SIGTERM);
    child.Wait();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_PublicFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- self-unblock, in process ----

// A console over a fresh store with `per_side` banned addresses for each of
// two sides (web1 and web2 each ban every one), mail set up, one account
// told of self-unblocks, and a sender that only counts (and waits `send`).
class unblockFixture {
 public:
  unblockFixture(int per_side, std::chrono::milliseconds send) {
    const char* tmp = getenv("TMPDIR");
    dir_ = fs::path(tmp && *tmp ? tmp : "/tmp") / ("public-unblock-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto st = mw::store::Store::Open((dir_ / "controller.db").string());
    if (!st) std::abort();
    store_ = std::move(*st);
    const Time now = Time::Now();
    for (const char* h : {"web1", "web2"}) {
      (void)store_->db().Exec("INSERT INTO agents (hostname, credential_hash, enrolled_at) VALUES (?, 'h', 1)", {h});
      std::vector<mw::store::Sanction> bans;
      uint64_t id = 0;
      for (int side = 0; side < 2; ++side) {
        for (int i = 0; i < per_side; ++i) {
          mw::store::Sanction x;
          x.AgentID = ++id;
          x.Value = address(side, i) + "/32";
          x.Rule = "sshd";
          x.Threshold = "5/10m";
          x.Start = now.Add(-mw::timeutil::kMinute);
          x.End = now.Add(mw::timeutil::kHour);
          x.Enforced = true;
          x.Hits = 5;
          x.State = "active";
          x.Evidence = {{now.Add(-mw::timeutil::kMinute), "sshd[9]: Failed password for root from " + address(side, i), {}}};
          bans.push_back(std::move(x));
          if (bans.size() == 500) {
            if (!store_->Record(h, bans, now)) std::abort();
            bans.clear();
          }
        }
      }
      if (!bans.empty() && !store_->Record(h, bans, now)) std::abort();
    }
    if (!store_->CreateAccount("ops", "x", "admin", "", "bench", now) || !store_->SetEmail("ops", "ops@example.org")) {
      std::abort();
    }
    auto f = std::make_shared<mw::config::Fleet>();
    f->Controller.Public.Unblock = "on";
    f->Controller.Public.Email = "optional";
    f->Controller.Public.PageURL = "https://unblock.example/";
    f->Controller.Public.NotifyUnblocks = {"ops"};
    f->Controller.Mail.SMTP = "127.0.0.1:9";
    f->Controller.Mail.From = "moatwarden@example.org";
    f->Controller.ConsoleURL = "https://console.example/";
    fleet_ = f;
    s_.store = store_.get();
    s_.fleet = [this] { return fleet_; };
    s_.mails.send = [this, send](const mw::mail::Settings& m, std::string_view, std::string_view, std::stop_token) {
      std::this_thread::sleep_for(send);
      (m.To.front() == "ops@example.org" ? notices : visitorMails).fetch_add(1);
      return mw::Status();
    };
  }
  ~unblockFixture() {
    s_.mails.Stop();
    store_.reset();
    fs::remove_all(dir_);
  }

  static std::string address(int side, int i) {
    return "10." + std::to_string(side + 1) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  }

  // POST /public/unblock from addr; its status.
  int unblock(const std::string& addr, const std::string& body) {
    auto r = mw::http::NewRequest("POST", "/public/unblock", body);
    if (!r) std::abort();
    r->remote_addr = addr + ":40000";
    r->header.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) bench");
    mw::http::ResponseWriter w;
    s_.handlePublicUnblock(w, *r);
    w.RunDeferred();
    return w.status();
  }
  // What the handler does of the store and the lift core, made directly.
  void direct(const std::string& addr) {
    const std::string v = addr + "/32";
    const Time t = s_.now();
    const mw::api::principal p{"unblock:" + addr, "admin", false, std::nullopt};
    auto lifted = s_.lift(v, "", "self-service unblock from the public page (visitor " + addr + ")", false, p);
    if (!lifted) std::abort();
    mw::store::Request row;
    row.At = t;
    row.IP = addr;
    row.Value = v;
    row.Kind = "unblock";
    row.UA = "Mozilla/5.0 (X11; Linux x86_64) bench";
    row.Outcome = lifted->agents.empty() ? "nothing" : "done";
    (void)store_->AddRequest(row);
    (void)store_->Audit(t, "public:" + addr, "unblock", v, "self-service, 2 machine(s)");
  }

  mw::api::Server s_;
  std::atomic<int> notices{0}, visitorMails{0};

 private:
  fs::path dir_;
  std::unique_ptr<mw::store::Store> store_;
  std::shared_ptr<const mw::config::Fleet> fleet_;
};

// One self-unblock against its own calls made directly, in turns (which
// goes first alternating), after both sides warmed up (the notice cap of
// the hour then reached, as it is under load). The store's commits and
// checkpoints make single calls jump, so besides the ratio of all the time
// taken the ratio of the median calls is reported.
void BM_SelfUnblockBesideItsCalls(benchmark::State& state) {
  constexpr int kWarm = 40, kCalls = 3600;
  bench::WarmHeap(256 << 20);
  unblockFixture fx(kWarm + kCalls, std::chrono::milliseconds(0));
  using clock = std::chrono::steady_clock;
  std::vector<double> handler, direct;
  for (auto _ : state) {
    int next = 0;
    for (; next < kWarm; ++next) {
      if (fx.unblock(unblockFixture::address(0, next), "{}") != 200) state.SkipWithError("unblock refused");
      fx.direct(unblockFixture::address(1, next));
    }
    auto timed = [](auto&& call) {
      auto t0 = clock::now();
      call();
      return std::chrono::duration<double, std::micro>(clock::now() - t0).count();
    };
    for (int i = 0; i < kCalls; ++i, ++next) {
      auto viaHandler = [&] {
        if (fx.unblock(unblockFixture::address(0, next), "{}") != 200) state.SkipWithError("unblock refused");
      };
      auto made = [&] { fx.direct(unblockFixture::address(1, next)); };
      if (i % 2 == 0) {
        handler.push_back(timed(viaHandler));
        direct.push_back(timed(made));
      } else {
        direct.push_back(timed(made));
        handler.push_back(timed(viaHandler));
      }
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
  state.counters["handler_median_us"] = median(handler);
  state.counters["direct_median_us"] = median(direct);
  state.counters["ratio_of_medians"] = median(handler) / median(direct);
  state.counters["ratio_of_totals"] = sum(handler) / sum(direct);
}
BENCHMARK(BM_SelfUnblockBesideItsCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 self-unblocks from 1,000 addresses within a minute of the console's
// clock, each with an e-mail address: at most 30 notices and 60 visitor
// mails are started, and the queue never holds more than those.
void BM_SelfUnblockThousandInAMinute(benchmark::State& state) {
  constexpr int kVisitors = 1000;
  bench::WarmHeap(128 << 20);
  unblockFixture fx(kVisitors, std::chrono::milliseconds(50));
  const Time start = Time::Now();
  int step = 0;
  fx.s_.now = [&] { return start.Add(step * 60 * mw::timeutil::kMillisecond); };
  size_t most = 0;
  long before = rssKiB(::getpid()), tenth = 0, after = 0;
  for (auto _ : state) {
    for (step = 0; step < kVisitors; ++step) {
      if (step == kVisitors / 10) tenth = rssKiB(::getpid());
      const std::string a = unblockFixture::address(0, step);
      if (fx.unblock(a, "{\"email\":\"v" + std::to_string(step) + "@example.org\"}") != 200) {
        state.SkipWithError("unblock refused");
      }
      most = std::max(most, fx.s_.mails.Pending());
    }
    after = rssKiB(::getpid());
    while (fx.s_.mails.Pending() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  state.counters["notices"] = fx.notices.load();
  state.counters["visitor_mails"] = fx.visitorMails.load();
  state.counters["queue_most"] = static_cast<double>(most);
  // The first tenth fills the queue to its most; the rest of the growth is
  // the store's page cache over the rows written.
  state.counters["rss_first_tenth_kib"] = static_cast<double>(tenth - before);
  state.counters["rss_rest_kib"] = static_cast<double>(after - tenth);
}
BENCHMARK(BM_SelfUnblockThousandInAMinute)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the request queue, in process ----

// The queue's page (GET /v1/requests/page through its handler) over
// 1,000,000 request rows beside RequestPage called directly, in turns, for
// each view, a search and a period; and the plan of the limits' count.
void BM_RequestQueueBesideTheStore(benchmark::State& state) {
  constexpr int kRows = 1000000, kTurns = 12;
  const char* tmp = getenv("TMPDIR");
  const fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("public-queue-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto opened = mw::store::Store::Open((dir / "controller.db").string());
  if (!opened) std::abort();
  auto& st = **opened;
  const Time now = Time::Now();
  // Self-unblocks mostly, a twentieth of the rows pending, over 90 days.
  const std::string fill = mw::Sprintf(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
      "INSERT INTO requests (at, ip, value, kind, note, email, ua, outcome, by, decided_at) "
      "SELECT %d - (i * 7919) %% 7776000, '10.' || (i %% 200) || '.' || (i / 200 %% 250) || '.' || (i %% 251), "
      "'10.' || (i %% 200) || '.' || (i / 200 %% 250) || '.' || (i %% 251) || '/32', "
      "CASE WHEN i %% 10 = 0 THEN 'whitelist' WHEN i %% 10 = 1 THEN 'unblock-other' ELSE 'unblock' END, "
      "CASE WHEN i %% 7 = 0 THEN 'please let me in, number ' || i ELSE '' END, "
      "CASE WHEN i %% 3 = 0 THEN 'visitor' || i || '@example.org' ELSE '' END, 'Mozilla/5.0 bench', "
      "CASE WHEN i %% 10 > 1 THEN 'done' WHEN i %% 20 < 2 THEN 'pending' ELSE 'denied' END, '', 0 FROM n",
      kRows, now.Unix());
  if (!st.db().ExecScript("BEGIN; " + fill + "; COMMIT; ANALYZE;")) std::abort();

  mw::api::Server s;
  s.store = &st;
  s.now = [now] { return now; };
  const mw::api::principal admin{"bench", "admin", false, std::nullopt};
  struct query {
    std::string name, target, view, q;
    int64_t span;  // seconds; 0 none
  };
  const std::vector<query> queries = {
      {"all", "", "", "", 0},
      {"pending", "view=pending", "pending", "", 0},
      {"decided", "view=decided", "decided", "", 0},
      {"self", "view=self", "self", "", 0},
      {"search", "q=10.17.3.", "", "10.17.3.", 0},
      {"period", "period=7d", "", "", 7 * 86400},
  };
  using clock = std::chrono::steady_clock;
  std::map<std::string, std::pair<double, double>> took;  // handler, direct (ms)
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      for (const auto& qy : queries) {
        auto viaHandler = [&] {
          auto r = mw::http::NewRequest("GET", "/v1/requests/page?" + qy.target);
          mw::http::ResponseWriter w;
          s.handleRequestPage(w, *r, admin);
          if (w.status() != 200) state.SkipWithError("page refused");
        };
        auto direct = [&] {
          const Time since = qy.span ? now.Add(-std::chrono::seconds(qy.span)) : Time();
          if (!st.RequestPage(qy.view, since, qy.q, 40, 0)) state.SkipWithError("store refused");
        };
        auto timed = [](auto&& call) {
          auto t0 = clock::now();
          call();
          return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        };
        // The first turn warms the cache and is not counted.
        double h = 0, d = 0;
        if (turn % 2 == 0) {
          h = timed(viaHandler);
          d = timed(direct);
        } else {
          d = timed(direct);
          h = timed(viaHandler);
        }
        if (turn > 0) {
          took[qy.name].first += h;
          took[qy.name].second += d;
        }
      }
    }
  }
  double worst = 0;
  for (const auto& [name, hd] : took) {
    state.counters[name + "_handler_ms"] = hd.first / (kTurns - 1);
    state.counters[name + "_direct_ms"] = hd.second / (kTurns - 1);
    state.counters[name + "_ratio"] = hd.first / hd.second;
    worst = std::max(worst, hd.first / hd.second);
  }
  state.counters["worst_ratio"] = worst;
  std::string plan;
  auto rows = st.db().Query(
      "EXPLAIN QUERY PLAN SELECT count(*) FROM requests WHERE ip = ? AND kind = ? AND at >= ?",
      {std::string("10.1.2.3"), std::string("unblock"), now.Unix() - 3600});
  if (rows) {
    (void)rows->Each([&](const mw::sql::Rows& row) { plan += (plan.empty() ? "" : "; ") + row.Text(3); });
  }
  state.SetLabel("RequestsBy: " + plan);
  opened->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_RequestQueueBesideTheStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
