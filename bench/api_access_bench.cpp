// The console's access path under load: a JSON handler that reads 50
// accounts from the store, answered bare and behind resolve + auth with a
// bearer token and with a session cookie (wrk on loopback, same server, same
// run); a trivial handler likewise. The bare rate is measured before and
// after the guarded ones and averaged, so drift on a shared machine weighs
// on both sides. MOAT_BENCH_SECONDS sets each wrk run's length (default 5).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "api/reply.h"
#include "api/server.h"
#include "http/mux.h"
#include "http/server.h"
#include "store/people.h"
#include "store/store.h"

namespace {

using mw::timeutil::Time;
namespace api = mw::api;
namespace http = mw::http;

// The accounts as the console lists them, field names as keys.
struct AccountList {
  const std::vector<mw::store::Account>& rows;
  void WriteJSON(mw::json::Writer& w) const {
    w.BeginArray();
    for (const auto& a : rows) {
      w.BeginObject();
      w.Field("Name", a.Name).Field("Role", a.Role).Field("Owner", a.Owner);
      w.Field("Email", a.Email).Field("TOTP", a.TOTP).Field("CreatedBy", a.CreatedBy);
      w.Field("Disabled", a.Disabled);
      w.EndObject();
    }
    w.EndArray();
  }
};

int Seconds() {
  const char* s = getenv("MOAT_BENCH_SECONDS");
  int n = s ? std::atoi(s) : 0;
  return n > 0 ? n : 5;
}

// wrk with 2 threads and 64 kept-alive connections; requests per second,
// 0 on failure. header is one "Name: value" or empty.
double Wrk(const std::string& url, const std::string& header) {
  std::string cmd = "wrk -t2 -c64 -d" + std::to_string(Seconds()) + "s";
  if (!header.empty()) cmd += " -H '" + header + "'";
  cmd += " " + url + " 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512];
  double rps = 0;
  int non2xx = 0;
  while (fgets(line, sizeof line, f)) {
    std::sscanf(line, "Requests/sec: %lf", &rps);
    std::sscanf(line, "  Non-2xx or 3xx responses: %d", &non2xx);
  }
  ::pclose(f);
  // A run answered by refusals measures nothing.
  return non2xx > 0 ? 0 : rps;
}

struct Env {
  std::string dir;
  std::unique_ptr<mw::store::Store> store;
  api::Server console;
  std::string token, session;
  std::unique_ptr<http::Runtime> runtime;
  std::unique_ptr<http::Server> server;
  std::string base;

  Env() {
    char tmpl[] = "/tmp/api_access_bench.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto s = mw::store::Store::Open(dir + "/controller.db");
    if (!s) std::abort();
    store = std::move(*s);
    Time now = Time::Now();
    for (int i = 0; i < 50; ++i) {
      std::string name = "operator" + std::to_string(i);
      if (!store->CreateAccount(name, "$2b$12$x", "admin", "", "bench", now)) std::abort();
      (void)store->SetEmail(name, name + "@example.com");
    }
    auto t = store->CreateAPIToken("bench", "admin", "", "bench", now, Time());
    auto se = store->OpenSession("operator0", "127.0.0.1", now, now.Add(std::chrono::hours(12)));
    if (!t || !se) std::abort();
    token = *t;
    session = *se;
    console.store = store.get();
    console.build = "0.1.0+bench";

    auto accounts = [this](http::ResponseWriter& w, http::Request&) {
      auto rows = store->Accounts();
      if (!rows) return api::fail(w, 500, rows.error().message());
      api::ok(w, AccountList{*rows});
    };
    auto trivial = [](http::ResponseWriter& w, http::Request&) { api::okRaw(w, "{}\n"); };
    auto guarded = [](http::Handler h) {
      return [h](http::ResponseWriter& w, http::Request& r, const api::principal&) { h(w, r); };
    };
    http::Mux mux;
    (void)mux.Handle("GET /bare/accounts", accounts);
    (void)mux.Handle("GET /bare/trivial", trivial);
    (void)mux.Handle("GET /v1/accounts", console.auth(guarded(accounts)));
    (void)mux.Handle("GET /v1/trivial", console.auth(guarded(trivial)));
    runtime = std::make_unique<http::Runtime>();
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    auto srv = http::Server::Listen(*runtime, o, mux.AsHandler());
    if (!srv) std::abort();
    server = std::move(*srv);
    server->Start();
    base = "http://" + server->Addr();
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

// One path's three rates and their ratios to bare.
void Access(benchmark::State& state, const std::string& what) {
  Env& e = E();
  double bearer = 0, cookie = 0, bare = 0;
  for (auto _ : state) {
    double bare1 = Wrk(e.base + "/bare/" + what, "");
    bearer = Wrk(e.base + "/v1/" + what, "Authorization: Bearer " + e.token);
    cookie = Wrk(e.base + "/v1/" + what, "Cookie: moat_session=" + e.session);
    double bare2 = Wrk(e.base + "/bare/" + what, "");
    bare = (bare1 + bare2) / 2;
  }
  if (bare <= 0 || bearer <= 0 || cookie <= 0) {
    state.SkipWithError("wrk gave no rate (is wrk installed? did every request succeed?)");
    return;
  }
  state.counters["bare_rps"] = bare;
  state.counters["bearer_rps"] = bearer;
  state.counters["cookie_rps"] = cookie;
  state.counters["bearer_ratio"] = bearer / bare;
  state.counters["cookie_ratio"] = cookie / bare;
}

// Target: both ratios at least 0.8.
void BM_Accounts50(benchmark::State& state) { Access(state, "accounts"); }
BENCHMARK(BM_Accounts50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Reported only.
void BM_Trivial(benchmark::State& state) { Access(state, "trivial"); }
BENCHMARK(BM_Trivial)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
