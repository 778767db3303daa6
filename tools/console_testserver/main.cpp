// A console for the browser tests: a store in a temporary directory with
// fixture people, a tenant and tokens, listening on a free loopback port.
// Prints one JSON line (the address and the fixture's credentials), then
// serves until its standard input closes. "POST /test/build" changes the
// build the answers name, as an upgrade of the controller would. A
// configuration tree over the shipped library (web1 and web2 declared, both
// enrolled with bans on record) is loaded, and reloaded by console edits.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/load.h"
#include "api/server.h"
#include "auth/auth.h"
#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "files/files.h"
#include "shipped/shipped.h"
#include "http/handler.h"
#include "http/mux.h"
#include "http/server.h"
#include "json/writer.h"
#include "log/log.h"
#include "store/store.h"
#include "transport/server.h"
#include "ui/handler.h"

namespace {

using namespace mw;

struct person {
  std::string name, password;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).Field("password", password).EndObject();
  }
};

struct coded {
  std::string name, password, secret;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("name", name).Field("password", password).Field("secret", secret).EndObject();
  }
};

struct fixture {
  std::string url;
  person admin, owner, victim, changer, themer;
  coded code;
  std::string adminToken, tenant;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("url", url)
        .Field("admin", admin)
        .Field("coded", code)
        .Field("owner", owner)
        .Field("victim", victim)
        .Field("changer", changer)
        .Field("themer", themer)
        .Field("adminToken", adminToken)
        .Field("tenant", tenant)
        .EndObject();
  }
};

int fatal(const std::string& what) {
  std::cerr << "console_testserver: " << what << "\n";
  return 1;
}

}  // namespace

int main() {
  // Sign-ins in the tests need not cost a quarter second each.
  auth::SetCostForTests(4);
  char tmpl[] = "/tmp/console_testserver.XXXXXX";
  if (!mkdtemp(tmpl)) return fatal("no temporary directory");
  std::string dir = tmpl;
  struct cleanup {
    std::string d;
    ~cleanup() { std::filesystem::remove_all(d); }
  } gone{dir};

  auto opened = store::Store::Open(dir + "/controller.db");
  if (!opened) return fatal(opened.error().message());
  auto& st = **opened;
  auto now = timeutil::Time::Now();

  fixture fx;
  fx.admin = {"ada", "ada's long password"};
  fx.owner = {"olga", "olga's long password"};
  fx.victim = {"victor", "victor's long password"};
  fx.changer = {"chang", "chang's long password"};
  fx.themer = {"thea", "thea's long password"};
  fx.code = {"otto", "otto's long password", ""};
  fx.tenant = "acme";
  auto must = [](Status s, const char* what) {
    if (!s) {
      std::cerr << "console_testserver: " << what << ": " << s.error().message() << "\n";
      std::exit(1);
    }
  };
  must(st.CreateOwner(fx.tenant, "the fixture's client", std::map<std::string, std::string>{{"rules", "read"}},
                      "fixture", now),
       "tenant");
  must(st.AddOwnerResource(fx.tenant, "machine", "web1", "fixture", now), "machine");
  for (const auto* p : {&fx.admin, &fx.victim, &fx.changer, &fx.themer}) {
    auto h = auth::HashPassword(p->password);
    if (!h) return fatal(h.error().message());
    must(st.CreateAccount(p->name, *h, "admin", "", "fixture", now), "account");
  }
  {
    auto h = auth::HashPassword(fx.owner.password);
    if (!h) return fatal(h.error().message());
    must(st.CreateAccount(fx.owner.name, *h, "owner", fx.tenant, "fixture", now), "owner account");
    auto c = auth::HashPassword(fx.code.password);
    if (!c) return fatal(c.error().message());
    must(st.CreateAccount(fx.code.name, *c, "admin", "", "fixture", now), "coded account");
    auto secret = auth::NewTOTPSecret();
    if (!secret) return fatal(secret.error().message());
    fx.code.secret = *secret;
    must(st.SetTOTP(fx.code.name, *secret), "one-time code");
  }
  auto token = st.CreateAPIToken("fixture-admin", "admin", "", "fixture", now, timeutil::Time());
  if (!token) return fatal(token.error().message());
  fx.adminToken = *token;
  // A name stored before names were checked: it must show escaped.
  if (!st.CreateAPIToken("rtl\u202Egnp.exe", "admin", "", "fixture", now, timeutil::Time())) {
    return fatal("the odd token");
  }
  // More than one page of the audit trail.
  for (int i = 0; i < 120; ++i) {
    must(st.Audit(now, "fixture", "note", "entry " + std::to_string(i), "older history"), "audit");
  }

  log::Logger logger;
  api::Server srv;
  srv.store = &st;
  srv.log = &logger;
  // The configuration tree: the shipped library beside it, two machines.
  const std::string lib = dir + "/lib", conf = dir + "/conf";
  if (auto w = shipped::Write(lib); !w.status) return fatal(w.status.error().message());
  config::SetLibraryDir(lib);
  agent::config::SetLibraryDir(lib);
  std::filesystem::create_directories(conf + "/agents");
  for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"controller.yaml", "agent_state: on\n"},
           {"agents/web1.yaml", "agent: web1\ngroup: web\n"},
           {"agents/web2.yaml", "agent: web2\ngroup: web/eu\nlift: admin\n"}}) {
    must(files::WriteFile(conf + "/" + path, text, O_TRUNC, 0644), "configuration tree");
  }
  auto loaded = config::Load(conf);
  if (!loaded) return fatal(loaded.error().message());
  std::shared_ptr<const config::Fleet> fleet = *loaded;
  auto join = st.CreateJoinToken(now, now.Add(std::chrono::hours(1)), 10, "fixture");
  if (!join) return fatal(join.error().message());
  int64_t agentID = 0;
  for (const auto& [host, value] : std::vector<std::pair<std::string, std::string>>{
           {"web1", "203.0.113.5/32"}, {"web2", "203.0.113.0/24"}, {"web1", "198.51.100.77/32"}}) {
    if (agentID < 2) {
      auto e = st.Enrol(host, join->token, now, "192.0.2.10", "0.4.1", "0.3.0");
      if (!e) return fatal(e.error().message());
    }
    store::Sanction x;
    x.Agent = host;
    x.AgentID = static_cast<uint64_t>(++agentID);
    x.Value = value;
    x.Rule = "ssh-auth";
    x.Start = now.Add(-std::chrono::minutes(10));
    x.End = now.Add(std::chrono::hours(24));
    x.Enforced = true;
    x.Hits = 5;
    x.State = "active";
    if (auto rec = st.Record(host, {x}, now); !rec) return fatal(rec.error().message());
  }
  auto v = version::Parse("0.1.0");
  if (!v) return fatal("version");
  auto agents = transport::Server::New(st, fleet, *v, *v, logger);
  srv.agents = agents.get();
  srv.configDir = conf;
  srv.reload = [&agents, conf]() -> Status {
    auto f = config::Load(conf);
    if (!f) return Fail(f.error());
    agents->Reload(*f);
    return {};
  };
  srv.fleet = [&agents] { return agents->Fleet(); };
  srv.hashing = std::make_shared<api::HashPool>(2);
  srv.version = srv.minAgent = *v;

  auto origins = [&srv] { return srv.DetectOrigins(); };
  auto login = [&srv](http::ResponseWriter& w, http::Request& r) { srv.HandleLogin(w, r); };
  auto logout = [&srv](http::ResponseWriter& w, http::Request& r) { srv.HandleLogout(w, r); };
  auto authed = [&srv](const http::Request& r) { return srv.Authed(r); };
  http::Handler console = ui::Handler(login, logout, authed, origins, &logger);
  http::Handler apiHandler = srv.Handler();

  http::Mux mux;
  for (const char* p : {"/v1/", "/unblock", "/unblock/", "/public/", "/unsubscribe"}) {
    (void)mux.Handle(p, apiHandler);
  }
  (void)mux.Handle("POST /ui/login", console,
                   ui::Head([&srv](http::ResponseWriter& w, http::Request& r) { return srv.LoginHead(w, r); },
                            origins, &logger));
  (void)mux.Handle("/", console);
  std::atomic<int> build{1};
  (void)mux.Handle("POST /test/build", [&build](http::ResponseWriter& w, http::Request&) {
    build.fetch_add(1);
    w.WriteHeader(204);
  });

  // The build header is set here rather than by the console, so a test can
  // change it while the server runs.
  http::Handler top = [&mux, &build](http::ResponseWriter& w, http::Request& r) {
    w.header().Set("X-Moat-Build", "test-" + std::to_string(build.load()));
    mux.ServeHTTP(w, r);
  };

  http::Runtime runtime;
  http::ServerOptions opt;
  opt.addr = "127.0.0.1:0";
  opt.max_body_bytes = api::kConsoleBody;
  opt.head_lookup = mux.AsHeadLookup();
  auto server = http::Server::Listen(runtime, opt, top);
  if (!server) return fatal(server.error().message());
  (*server)->Start();
  fx.url = "http://" + (*server)->Addr();
  auto line = json::Marshal(fx);
  if (!line) return fatal(line.error().message());
  std::cout << *line << std::endl;

  // Serve until the test closes our input.
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (*server)->Shutdown(std::chrono::seconds(2));
  return 0;
}
