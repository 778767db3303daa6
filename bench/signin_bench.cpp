// The sign-in path under load (wrk on loopback, one server, one run):
// - a flood of wrong-password sign-ins from 1,000 addresses (X-Forwarded-For
//   from loopback) beside a bearer-token JSON route: the route's rate with
//   the flood against its rate without, and the most bcrypt comparisons seen
//   at once against the pool's slots;
// - a 304 for a static file through the web console's handler against the
//   bare file server's 304 (same ETag set before it).
// MOAT_BENCH_SECONDS sets each wrk run's length (default 5).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/server.h"
#include "http/content.h"
#include "http/mux.h"
#include "http/server.h"
#include "store/store.h"
#include "ui/handler.h"

namespace {

using mw::timeutil::Time;
namespace api = mw::api;
namespace http = mw::http;
namespace ui = mw::ui;

int Seconds() {
  const char* s = getenv("MOAT_BENCH_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 5;
}

// wrk with 2 threads and 64 connections; requests per second, 0 on failure
// (an answer outside 2xx and 3xx counts as failure unless any is set).
double Wrk(const std::string& url, const std::string& header, const std::string& script = "",
           bool any = false) {
  std::string cmd = "wrk -t2 -c64 -d" + std::to_string(Seconds()) + "s";
  if (!header.empty()) cmd += " -H '" + header + "'";
  if (!script.empty()) cmd += " -s " + script;
  cmd += " " + url + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512];
  double rps = 0;
  int bad = 0;
  while (fgets(line, sizeof line, f)) {
    std::sscanf(line, "Requests/sec: %lf", &rps);
    std::sscanf(line, "  Non-2xx or 3xx responses: %d", &bad);
  }
  ::pclose(f);
  return bad > 0 && !any ? 0 : rps;
}

// Wraps a hasher to record how many comparisons run at once.
struct Counting {
  std::atomic<int> now{0}, most{0};
  api::Hasher wrap(api::Hasher h) {
    return {h.hash, [this, check = h.check](std::string_view hash, std::string_view pw) {
              int n = ++now;
              for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
              }
              bool ok = check(hash, pw);
              --now;
              return ok;
            }};
  }
};

struct Env {
  std::string dir, token, base, tag, script;
  std::unique_ptr<mw::store::Store> store;
  api::Server console;
  Counting counting;
  std::unique_ptr<http::Runtime> runtime;
  std::unique_ptr<http::Server> server;

  Env() {
    char tmpl[] = "/tmp/signin_bench.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto s = mw::store::Store::Open(dir + "/controller.db");
    if (!s) std::abort();
    store = std::move(*s);
    Time now = Time::Now();
    auto hash = api::BcryptHasher().hash("the right password");
    if (!hash || !store->CreateAccount("ops", *hash, "admin", "", "bench", now)) std::abort();
    auto t = store->CreateAPIToken("bench", "admin", "", "bench", now, Time());
    if (!t) std::abort();
    token = *t;
    console.store = store.get();
    console.hashing = std::make_shared<api::HashPool>(api::HashPool::DefaultSlots(),
                                                       counting.wrap(api::BcryptHasher()));

    auto page = ui::Handler([this](http::ResponseWriter& w, http::Request& r) { console.HandleLogin(w, r); },
                            [this](http::ResponseWriter& w, http::Request& r) { console.HandleLogout(w, r); },
                            [this](const http::Request& r) { return console.Authed(r); },
                            [this] { return console.DetectOrigins(); });
    // The bare file server, given the same tag the handler sets.
    auto probe = http::NewRequest("GET", "/ui/login.html");
    http::ResponseWriter pw;
    page(pw, *probe);
    tag = pw.header().Get("ETag");
    auto files = http::FileServer(ui::Static());
    auto bare = [files, t = tag](http::ResponseWriter& w, http::Request& r) {
      w.header().Set("ETag", t);
      files(w, r);
    };
    http::Mux mux;
    (void)mux.Handle("/v1/", console.Handler());
    (void)mux.Handle("GET /bare/", http::StripPrefix("/bare", bare));
    (void)mux.Handle("POST /ui/login", page,
                     ui::Head([this](http::ResponseWriter& w, http::Request& r) { return console.LoginHead(w, r); },
                              [this] { return console.DetectOrigins(); }));
    (void)mux.Handle("/", page);
    runtime = std::make_unique<http::Runtime>();
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.max_body_bytes = api::kConsoleBody;
    auto srv = http::Server::Listen(*runtime, o, mux.AsHandler());
    if (!srv) std::abort();
    server = std::move(*srv);
    server->Start();
    base = "http://" + server->Addr();

    script = dir + "/flood.lua";
    std::ofstream(script) << R"(local n = 0
request = function()
  n = n + 1
  local from = "10.9." .. math.floor((n % 1000) / 250) .. "." .. (n % 250 + 1)
  return wrk.format("POST", "/ui/login", {
    ["Content-Type"] = "application/json", ["X-Moat-UI"] = "1", ["X-Forwarded-For"] = from},
    '{"name":"ops","password":"not the password"}')
end
)";
  }
  ~Env() {
    server->Shutdown(std::chrono::seconds(1));
    server.reset();
    runtime.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

Env& E() {
  static Env env;
  return env;
}

// Target: with the flood the route keeps at least half its rate; the most
// comparisons at once never pass the slots (reported).
void BM_FloodBesideBearerRoute(benchmark::State& state) {
  Env& e = E();
  const std::string bearer = "Authorization: Bearer " + e.token;
  double alone = 0, flooded = 0;
  for (auto _ : state) {
    alone = Wrk(e.base + "/v1/tokens", bearer);
    std::thread flood([&] { Wrk(e.base + "/ui/login", "", e.script, true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    flooded = Wrk(e.base + "/v1/tokens", bearer);
    flood.join();
  }
  if (alone <= 0 || flooded <= 0) {
    state.SkipWithError("wrk gave no rate (is wrk installed? did every request succeed?)");
    return;
  }
  state.counters["alone_rps"] = alone;
  state.counters["flooded_rps"] = flooded;
  state.counters["ratio"] = flooded / alone;
  state.counters["slots"] = e.console.hashing->Slots();
  state.counters["most_at_once"] = e.counting.most.load();
}
BENCHMARK(BM_FloodBesideBearerRoute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Target: ratio at least 0.8.
void BM_StaticNotModified(benchmark::State& state) {
  Env& e = E();
  const std::string inm = "If-None-Match: " + e.tag;
  double handler = 0, bare = 0;
  for (auto _ : state) {
    double bare1 = Wrk(e.base + "/bare/login.html", inm);
    handler = Wrk(e.base + "/ui/login.html", inm);
    double bare2 = Wrk(e.base + "/bare/login.html", inm);
    bare = (bare1 + bare2) / 2;
  }
  if (handler <= 0 || bare <= 0) {
    state.SkipWithError("wrk gave no rate");
    return;
  }
  state.counters["bare_rps"] = bare;
  state.counters["handler_rps"] = handler;
  state.counters["ratio"] = handler / bare;
}
BENCHMARK(BM_StaticNotModified)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
