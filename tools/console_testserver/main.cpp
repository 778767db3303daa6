// A console for the browser tests: a store in a temporary directory with
// fixture people, a tenant and tokens, listening on a free loopback port.
// Two machines (web1 bans, web2 only detects) hold sanctions from several
// countries and ranges, and watched lists that reach the agent link through
// its sync route. Prints one JSON line (the address and the fixture's
// credentials), then serves until its standard input closes. "POST
// /test/build" changes the build the answers name, as an upgrade of the
// controller would; "POST /test/ban" records a new ban of web1's. Once the
// fixture's activity is in, the configuration tree over the shipped library
// (the same two machines declared, and db1 with a display name, enrolled
// too) is loaded and swapped in; console edits write it and reload from it.
// The lists engine and the exemption-source runner fetch from an https
// server of the fixture's own on loopback (the catalogue's list server, a
// published list and a source), the only address their fetcher may dial.
// The owner-report desk holds a few reports of those bans with their
// replies, and its sender mails an aiosmtpd sink (desk_fixture.h).
// The console's tasks (a fleet repair, list passes and fetches, source
// refreshes) run on threads joined before the store closes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/load.h"
#include "agent/geoip/resolver.h"
#include "agent/geoip/testwriter.h"
#include "api/server.h"
#include "auth/auth.h"
#include "config/fleet.h"
#include "config/library.h"
#include "config/load.h"
#include "files/files.h"
#include "geoip/dbip.h"
#include "http/handler.h"
#include "http/mux.h"
#include "http/server.h"
#include "json/writer.h"
#include "lists/lists.h"
#include "sources/fetch.h"
#include "sources/sources.h"
#include "tlsutil/tlsutil.h"
#include "desk_fixture.h"
#include "public_fixture.h"
#include "log/log.h"
#include "moatwarden/v1/agent.pb.h"
#include "shipped/shipped.h"
#include "store/store.h"
#include "transport/post_testing.h"
#include "transport/server.h"
#include "ui/handler.h"
#include "updates/updates.h"
#include "vitals/vitals.h"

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
  person lister;  // an owner of web2 whose tenant may read and write lists
  coded code;
  std::string adminToken, tenant;
  std::string publicURL, widgetURL;  // the public listener, the Turnstile widget
  std::string conf;                   // the configuration tree's folder
  std::string listsURL;               // the published lists' https server
  void WriteJSON(json::Writer& w) const {
    w.BeginObject()
        .Field("url", url)
        .Field("admin", admin)
        .Field("coded", code)
        .Field("owner", owner)
        .Field("victim", victim)
        .Field("changer", changer)
        .Field("themer", themer)
        .Field("lister", lister)
        .Field("adminToken", adminToken)
        .Field("tenant", tenant)
        .Field("public", publicURL)
        .Field("widget", widgetURL)
        .Field("conf", conf)
        .Field("lists", listsURL)
        .EndObject();
  }
};

// web1 enforces, web2 only detects; both run the rules sshd and web.
std::shared_ptr<const config::Fleet> fixtureFleet() {
  auto lib = std::make_shared<agent::config::Config>();
  for (const char* name : {"sshd", "web"}) {
    auto r = std::make_shared<agent::config::Rule>();
    r->Name = name;
    lib->Rules.push_back(r);
  }
  // The preset the library's validation adds, for the ban dialog.
  auto preset = std::make_shared<agent::config::ReportPreset>();
  preset->Name = "default";
  preset->Categories = {"hacking"};
  preset->Says = "Repeated abusive requests, blocked automatically";
  lib->Reports.push_back(preset);
  auto pack = std::make_shared<agent::config::Pack>();
  pack->Name = "base";
  pack->Rules = {"sshd", "web"};
  lib->Packs.push_back(pack);
  auto f = std::make_shared<config::Fleet>();
  f->Defaults = lib;
  f->Controller.Level = "normal";
  f->Controller.Packs.Items = {{"base", "", ""}};
  for (auto [name, state] : {std::pair{"web1", "enforce"}, {"web2", "detect-only"}}) {
    auto a = std::make_shared<config::Agent>();
    a->Name = name;
    a->State = state;
    a->Level = "normal";
    a->Reporting = "off";
    a->Packs.Items = {{"base", "", ""}};
    f->Agents.push_back(a);
  }
  return f;
}

// A machine's sync carrying its watched list, whole.
moatwarden::v1::SyncRequest watchedSync(const std::string& host, const timeutil::Time& now) {
  moatwarden::v1::SyncRequest req;
  req.set_hostname(host);
  req.set_agent_version("0.1.0");
  req.mutable_enforcement()->set_state("enforce");
  for (int i = 0; i < 3; ++i) {
    auto* m = req.add_watched();
    m->set_rule(i == 2 ? "web" : "sshd");
    m->set_threshold("5/10m");
    m->set_value(host == "web1" ? "192.0.2." + std::to_string(30 + i) : "203.0.113." + std::to_string(30 + i));
    m->set_count(i + 1);
    m->set_need(5);
    m->set_first_unix(now.Unix() - 600);
    m->set_last_unix(now.Unix() - 10 * (i + 1));
    auto* l = m->add_lines();
    l->set_at_unix(now.Unix() - 10);
    l->set_raw("<script>x()</script> attempt on " + host);
    (*l->mutable_fields())["target"] = "<i>target</i>";
  }
  return req;
}

// Sanctions of the last day on both machines, and their watched lists sent
// through the agent link's sync route as the agents would. The machines'
// credentials go to held, for the syncs that follow.
Status fixtureActivity(store::Store& st, transport::Server& link, const timeutil::Time& now,
                       std::map<std::string, std::string>* held) {
  struct row {
    const char* host;
    const char* value;
    const char* country;
    uint32_t asn;
    int minutes_ago;
  };
  const row rows[] = {
      {"web1", "192.0.2.7", "DE", 3320, 5},         {"web1", "192.0.2.8", "DE", 3320, 50},
      {"web1", "198.51.100.0/24", "FR", 3215, 90},  {"web1", "198.51.100.9", "FR", 3215, 200},
      {"web1", "203.0.113.5", "US", 7018, 400},     {"web1", "2001:db8::7", "BR", 28573, 700},
      {"web2", "203.0.113.6", "CN", 4134, 30},      {"web2", "203.0.113.7", "CN", 4134, 600},
      {"web2", "192.0.2.99", "SG", 7473, 1000},
  };
  // Sanctions take their origin at ingest, here from the table above.
  std::map<std::string, store::Origin> origins;
  for (const row& r : rows) origins[r.value] = {r.country, r.asn, "AS-" + std::to_string(r.asn), ""};
  origins["203.0.113."] = {"NL", 64501, "AS-64501", ""};
  st.Resolve = [origins](std::string_view addr) -> std::optional<store::Origin> {
    if (auto it = origins.find(std::string(addr)); it != origins.end()) return it->second;
    if (addr.starts_with("203.0.113.")) return origins.at("203.0.113.");
    return std::nullopt;
  };
  std::map<std::string, std::vector<store::Sanction>> batches;
  uint64_t id = 0;
  for (const row& r : rows) {
    auto x = testserver::FixtureBan(r.host, r.value, r.minutes_ago % 2 ? "web" : "sshd", now.Add(-std::chrono::minutes(r.minutes_ago)),
                        r.country, r.asn);
    x.AgentID = ++id;
    if (id == 1) {
      x.Evidence = {{now.Add(-std::chrono::minutes(6)), "<img src=x onerror=alert(1)> Failed password for root from 192.0.2.7",
                     {{"user", "root"}, {"target", "<b>shop</b>"}}}};
    }
    if (id == 2) {
      // A web request whose path and user agent carry markup.
      x.Evidence = {{now.Add(-std::chrono::minutes(51)),
                     "192.0.2.8 - - [13/Sep/2026:14:05:09 +0000] \"GET /<script>alert(1)</script>?q=1 HTTP/1.1\" "
                     "404 12 \"-\" \"<b>bot</b>/2.1\"",
                     {}}};
    }
    batches[r.host].push_back(std::move(x));
  }
  auto join = st.CreateJoinToken(now, now.Add(std::chrono::hours(1)), 2, "fixture");
  if (!join) return Fail(join.error());
  std::map<std::string, std::string> creds;
  for (const char* host : {"web1", "web2"}) {
    auto cred = st.Enrol(host, join->token, now, "203.0.113.1", "0.1.0", "");
    if (!cred) return Fail(cred.error());
    creds[host] = *cred;
  }
  for (const auto& [host, batch] : batches) {
    if (auto rec = st.Record(host, batch, now); !rec) return Fail(rec.error());
  }
  for (const auto& [host, cred] : creds) {
    if (Status sent = transport::testing::PostSync(link, host, cred, watchedSync(host, now)); !sent) return sent;
  }
  if (held != nullptr) *held = std::move(creds);
  return {};
}

// Geo databases for the fixture's addresses, written and loaded as the
// service loads the real ones: rows get their place and coordinates.
Result<std::unique_ptr<agent::geoip::Resolver>> fixtureGeo(const std::string& dir) {
  namespace enc = agent::geoip::testwriter::enc;
  using agent::geoip::testwriter::Writer;
  Writer c(6, 24), a(6, 28), t(6, 32);
  c.Meta("database_type", enc::Str("DBIP-Country-Lite"));
  a.Meta("database_type", enc::Str("DBIP-ASN-Lite"));
  t.Meta("database_type", enc::Str("DBIP-City-Lite"));
  for (Writer* x : {&c, &a, &t}) x->Meta("build_epoch", enc::U64(1714521600));
  struct net {
    const char* prefix;
    const char* country;
    uint32_t asn;
    const char* org;
    const char* city;
    double lat, lon;
  };
  for (const net& n : {net{"192.0.2.0/24", "DE", 3320, "Deutsche Telekom", "Berlin", 52.52, 13.40},
                       net{"198.51.100.0/24", "FR", 3215, "Orange", "Paris", 48.85, 2.35},
                       net{"203.0.113.0/24", "CN", 4134, "Chinanet", "Beijing", 39.90, 116.40}}) {
    c.Insert(n.prefix, enc::Map({{"country", enc::Map({{"iso_code", enc::Str(n.country)}})}}));
    a.Insert(n.prefix, enc::Map({{"autonomous_system_number", enc::U32(n.asn)},
                                 {"autonomous_system_organization", enc::Str(n.org)}}));
    t.Insert(n.prefix, enc::Map({{"city", enc::Map({{"names", enc::Map({{"en", enc::Str(n.city)}})}})},
                                 {"location", enc::Map({{"latitude", enc::Dbl(n.lat)}, {"longitude", enc::Dbl(n.lon)}})}}));
  }
  for (Writer* x : {&c, &a, &t}) x->AliasIPv4();
  std::vector<std::string> paths;
  for (auto [name, w] : {std::pair{"country.mmdb", &c}, {"asn.mmdb", &a}, {"city.mmdb", &t}}) {
    paths.push_back(dir + "/" + name);
    if (Status s = files::WriteFile(paths.back(), w->Build(), O_TRUNC, 0644); !s) return Fail(s.error());
  }
  auto geo = std::make_unique<agent::geoip::Resolver>();
  if (Status s = geo->Load(paths[0], paths[1]); !s) return Fail(s.error());
  if (Status s = geo->LoadCity(paths[2]); !s) return Fail(s.error());
  if (Status s = geo->Index(); !s) return Fail(s.error());
  return geo;
}

// The DB-IP editions, all held this month: a refresh has nothing to fetch,
// so the geo settings and their refresh answer at once and dial nowhere.
class heldEditions : public geoip::Downloads {
 public:
  explicit heldEditions(std::string month) : month_(std::move(month)) {}
  std::vector<geoip::Edition> Editions() const override {
    std::vector<geoip::Edition> out;
    for (auto [key, name, gives] : {std::tuple{"country", "IP to Country Lite", "country"},
                                    {"asn", "IP to ASN Lite", "network (AS)"},
                                    {"city", "IP to City Lite", "city and coordinates"}}) {
      out.push_back({key, name, gives, "https://download.db-ip.com/free/dbip-" + std::string(key) + "-lite-" + month_ + ".mmdb.gz",
                     true, 4096, month_});
    }
    return out;
  }
  mw::Status Refresh(std::stop_token) override { return {}; }
  geoip::HeldStatus Status() const override { return {month_, at_}; }

 private:
  std::string month_;
  timeutil::Time at_ = timeutil::Time::Now();
};

// Release listings as the forge answers them: the controller's is newer
// than the fixture's 0.1.0, the agent's a prerelease.
void forgeListing(http::ResponseWriter& w, http::Request& r) {
  const bool controller = r.path.find("/moatwarden-controller/") != std::string::npos;
  const std::string repo = controller ? "moatwarden-controller" : "moatwarden-agent";
  w.header().Set("Content-Type", "application/json");
  w.Write(std::string(R"([{"tag_name":")") + (controller ? "v0.2.0" : "v0.1.5-rc.1") +
          R"(","html_url":"https://forge.example/Moatwarden/)" + repo + R"(/releases","prerelease":)" +
          (controller ? "false" : "true") + R"(,"published_at":"2026-12-01T10:00:00Z"}])");
}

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
  fx.lister = {"lena", "lena's long password"};
  fx.code = {"otto", "otto's long password", ""};
  fx.tenant = "acme";
  auto must = [&dir](Status s, const char* what) {
    if (!s) {
      std::cerr << "console_testserver: " << what << ": " << s.error().message() << "\n";
      std::filesystem::remove_all(dir);  // exit skips the cleanup's destructor
      std::exit(1);
    }
  };
  must(st.CreateOwner(fx.tenant, "the fixture's client",
                      std::map<std::string, std::string>{{"rules", "read"}, {"activity", "read"}}, "fixture", now),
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
    must(st.CreateOwner("listers", "a client that keeps its own lists",
                        std::map<std::string, std::string>{{"lists", "write"}, {"activity", "read"}}, "fixture", now),
         "listing tenant");
    must(st.AddOwnerResource("listers", "machine", "web2", "fixture", now), "listing tenant's machine");
    auto l = auth::HashPassword(fx.lister.password);
    if (!l) return fatal(l.error().message());
    must(st.CreateAccount(fx.lister.name, *l, "owner", "listers", "fixture", now), "listing owner account");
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
  // The tree console edits write and reload: the shipped library beside it,
  // the fixture's two machines declared.
  const std::string lib = dir + "/lib", conf = dir + "/conf";
  if (auto w = shipped::Write(lib); !w.status) return fatal(w.status.error().message());
  config::SetLibraryDir(lib);
  agent::config::SetLibraryDir(lib);
  std::filesystem::create_directories(conf + "/agents");
  std::filesystem::create_directories(conf + "/lists");
  for (const char* d : {"/rules", "/packs", "/parsers"}) std::filesystem::create_directories(conf + d);
  for (auto [path, text] : std::vector<std::pair<std::string, std::string>>{
           {"controller.yaml", "agent_state: on\n"},
           {"agents/web1.yaml", "agent: web1\ngroup: web\nrules:\n  local-ssh:\n    threshold: 3/1m\n"},
           {"agents/web2.yaml", "agent: web2\ngroup: web/eu\nstate: test\nlift: admin\n"},
           {"agents/db1.yaml", "agent: db1\nname: Database one\ngroup: db\npacks: [openssh]\n"},
           // A list the address check finds (no set file is published, so
           // no bundle carries it).
           {"lists/blocked.yaml", "list: blocked\nprefixes: [192.0.2.0/28]\nblock: [\"group:web\"]\n"},
           // A few entities of the operator's own for the Rules page: a
           // rule web1 adds, a pack, a parser.
           {"rules/local-ssh.yaml",
            "# SPDX-License-Identifier: CC0-1.0\nrule: local-ssh\ndescription: SSH guessing, the local way\n"
            "parsers: [ssh-auth-fail]\nthreshold: 5/10m\n"},
           {"packs/local.yaml", "# SPDX-License-Identifier: CC0-1.0\npack: local\nrules:\n  - local-ssh\n"},
           {"parsers/local-login.yaml",
            "# SPDX-License-Identifier: CC0-1.0\nparser: local-login\nlog: http\nprefilter: login\n"
            "regex: '^(?P<ip>\\S+) login (?P<user>\\w+)'\n"}}) {
    must(files::WriteFile(conf + "/" + path, text, O_TRUNC, 0644), "configuration tree");
  }
  auto v = version::Parse("0.1.0");
  if (!v) return fatal("version");
  auto agents = transport::Server::New(st, fixtureFleet(), *v, *v, logger);
  std::map<std::string, std::string> creds;
  if (Status s = fixtureActivity(st, *agents, now, &creds); !s) return fatal(s.error().message());
  // The machines sync their watched lists again every minute, as agents do:
  // a list not renewed for five minutes leaves the console's views, and a
  // test file on a loaded machine can run longer than that.
  std::mutex watchMu;
  std::condition_variable watchCv;
  bool watchStop = false;
  std::thread watching([&] {
    std::unique_lock lock(watchMu);
    while (!watchCv.wait_for(lock, std::chrono::seconds(60), [&] { return watchStop; })) {
      lock.unlock();
      for (const auto& [host, cred] : creds) {
        (void)transport::testing::PostSync(*agents, host, cred, watchedSync(host, now));
      }
      lock.lock();
    }
  });
  struct stopOnExit {
    std::function<void()> stop;
    ~stopOnExit() { stop(); }
  } stopWatching{[&] {
    {
      std::lock_guard lock(watchMu);
      watchStop = true;
    }
    watchCv.notify_all();
    if (watching.joinable()) watching.join();
  }};
  // A third machine, declared in the tree only, seen from a public address.
  {
    auto join = st.CreateJoinToken(now, now.Add(std::chrono::hours(1)), 1, "fixture");
    if (!join) return fatal(join.error().message());
    if (auto cred = st.Enrol("db1", join->token, now, "198.51.100.77", "0.1.0", ""); !cred) {
      return fatal(cred.error().message());
    }
    must(st.Seen("db1", now, "198.51.100.77", "0.1.0", "", "", R"({"state":"enforce","addresses":["198.51.100.77"]})"),
         "db1 seen");
  }
  {
    auto tree = config::Load(conf);
    if (!tree) return fatal(tree.error().message());
    agents->Reload(*tree);
  }
  srv.agents = agents.get();
  // The desk's reports, replies and sender, about the bans just recorded.
  auto desk = testserver::DeskFixture::Start(srv, st, *agents);
  if (!desk) return fatal(desk.error().message());
  auto geo = fixtureGeo(dir);
  if (!geo) return fatal(geo.error().message());
  srv.geo = geo->get();
  lists::Applier applier;
  applier.Store = &st;
  applier.Fleet = [&agents] { return agents->Fleet(); };
  applier.Log = logger;
  applier.State = dir + "/state";
  srv.Lists = &applier;

  // The published lists' server: its own certificate, pinned by the
  // fetcher, whose guard admits this one address and nothing else.
  http::Mux listMux;
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/drop.txt", "# a published blocklist\n198.51.100.9\n203.0.113.0/25\n2001:db8:77::/48\n"},
           {"/baidu.txt", "180.76.0.0/16\n"},
           {"/aws-ireland-scanners.txt", "52.16.0.0/15\n"},
           {"/office.txt", "192.0.2.64/26\n"}}) {
    (void)listMux.Handle("GET " + path, [body](http::ResponseWriter& w, http::Request&) { w.Write(body); });
  }
  auto listPair = tlsutil::EnsureSelfSigned(dir + "/lists-tls");
  if (!listPair) return fatal(listPair.error().message());
  http::Runtime listRuntime(http::Runtime::Options{1, 4});
  http::ServerOptions lo;
  lo.addr = "127.0.0.1:0";
  lo.tls = *http::TlsConfig::FromPem(listPair->first.CertPEM, listPair->first.KeyPEM);
  auto listServer = http::Server::Listen(listRuntime, lo, listMux.AsHandler());
  if (!listServer) return fatal(listServer.error().message());
  (*listServer)->Start();
  const std::string listAddr = (*listServer)->Addr();
  fx.listsURL = "https://" + listAddr;
  http::ClientOptions fetchOpt = sources::FetchOptions();
  fetchOpt.pin_sha256 = tlsutil::Fingerprint(listPair->first);
  fetchOpt.dial_guard = [listAddr](std::string_view a) -> Status {
    if (a == listAddr) return {};
    return Fail("refusing to fetch from " + std::string(a) + ": not the fixture's list server");
  };
  http::Client fetchClient(fetchOpt);
  applier.Fetch = [&fetchClient](std::stop_token stop, const std::string& url) {
    return sources::FetchBounded(fetchClient, stop, url, lists::kFeedCap);
  };
  applier.Geo = geo->get();
  applier.OnFeedChange = [&agents] { agents->Reload(agents->Fleet()); };
  srv.listPresets = std::make_shared<const std::vector<lists::Preset>>(lists::PresetsAt(fx.listsURL));
  sources::Runner runner;
  runner.Root = conf;
  runner.Store = &st;
  runner.ConfigMu = &srv.configMu;
  runner.Log = logger;
  runner.Fetch = [&fetchClient](std::stop_token stop, const std::string& url) {
    return sources::FetchBounded(fetchClient, stop, url, sources::kDefaultCap);
  };
  runner.Extra = [&agents] {
    auto f = agents->Fleet();
    return f ? f->Controller.SourceCatalogue() : std::vector<config::Source>{};
  };
  runner.Reload = [&srv] { return srv.reload(); };
  srv.sources = &runner;

  std::mutex tasksMu;
  std::vector<std::jthread> tasks;  // joined before srv, agents and the store go
  srv.spawn = [&tasksMu, &tasks](std::string, std::function<void(std::stop_token)> task) {
    std::lock_guard lock(tasksMu);
    tasks.emplace_back(std::move(task));
  };
  applier.Spawn = srv.spawn;
  srv.configDir = conf;
  fx.conf = conf;
  srv.reload = [&agents, conf]() -> Status {
    auto f = config::Load(conf);
    if (!f) return Fail(f.error());
    agents->Reload(*f);
    return {};
  };
  srv.fleet = [&agents] { return agents->Fleet(); };
  srv.hashing = std::make_shared<api::HashPool>(2);
  srv.version = srv.minAgent = *v;
  srv.storePath = dir + "/controller.db";
  // One reading of the vitals, as the service's writer takes them.
  vitals::Vitals vit;
  vit.Version = "0.1.0";
  (void)vit.Take(timeutil::Time::Now());
  srv.processVitals = &vit;
  // The release check asks the test server's own forge stand-in, once it
  // listens.
  updates::Checker releases;
  srv.updates = &releases;
  srv.runningVersion = "0.1.0";
  std::string month;
  {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[8];
    std::strftime(buf, sizeof buf, "%Y-%m", &tm);
    month = buf;
  }
  heldEditions editions(month);
  srv.GeoFetcher = &editions;

  auto origins = [&srv] { return srv.DetectOrigins(); };
  auto login = [&srv](http::ResponseWriter& w, http::Request& r) { srv.HandleLogin(w, r); };
  auto logout = [&srv](http::ResponseWriter& w, http::Request& r) { srv.HandleLogout(w, r); };
  auto authed = [&srv](const http::Request& r) { return srv.Authed(r); };
  http::Handler console = ui::Handler(login, logout, authed, origins, &logger);
  http::Handler apiHandler = srv.Handler();

  http::Mux mux;
  for (const char* p : {"/v1/", "/unblock", "/unblock/", "/unsubscribe"}) {
    (void)mux.Handle(p, apiHandler);
  }
  (void)mux.Handle("/public/", apiHandler, &api::Server::PublicHead);
  std::unique_ptr<testserver::PublicFixture> pub;
  (void)mux.Handle("POST /test/public", [&pub](http::ResponseWriter& w, http::Request& r) { pub->Handle(w, r); });
  (void)mux.Handle("GET /test/mail", [&pub](http::ResponseWriter& w, http::Request& r) { pub->Mail(w, r); });
  (void)mux.Handle("POST /test/smtp", [&pub](http::ResponseWriter& w, http::Request& r) { pub->SMTP(w, r); });
  (void)mux.Handle("GET /test/forge/", forgeListing);
  (void)mux.Handle("GET /test/desk-mail", [&desk](http::ResponseWriter& w, http::Request& r) { (*desk)->Mail(w, r); });
  (void)mux.Handle("POST /test/desk-reply", [&desk](http::ResponseWriter& w, http::Request& r) { (*desk)->Reply(w, r); });
  (void)mux.Handle("/test/beacon", [&desk](http::ResponseWriter& w, http::Request& r) { (*desk)->Beacon(w, r); });
  (void)mux.Handle("POST /ui/login", console,
                   ui::Head([&srv](http::ResponseWriter& w, http::Request& r) { return srv.LoginHead(w, r); },
                            origins, &logger));
  (void)mux.Handle("/", console);
  std::atomic<int> bans{0};
  (void)mux.Handle("POST /test/ban", [&st, &bans](http::ResponseWriter& w, http::Request&) {
    int n = bans.fetch_add(1);
    store::Sanction x = testserver::FixtureBan("web1", "203.0.113." + std::to_string(100 + n), "sshd", timeutil::Time::Now(),
                                   "NL", 64501);
    x.AgentID = 1000 + n;
    auto r = st.Record("web1", {x}, timeutil::Time::Now());
    w.WriteHeader(r ? 204 : 500);
  });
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
  {
    auto started = testserver::PublicFixture::Start(runtime, srv, st, *agents, apiHandler);
    if (!started) return fatal(started.error().message());
    pub = std::move(*started);
    fx.publicURL = pub->publicURL;
    fx.widgetURL = pub->widgetURL;
  }
  http::ServerOptions opt;
  opt.addr = "127.0.0.1:0";
  opt.max_body_bytes = api::kConsoleBody;
  opt.head_lookup = mux.AsHeadLookup();
  auto server = http::Server::Listen(runtime, opt, top);
  if (!server) {
    pub.reset();  // its servers before the runtime they run on
    return fatal(server.error().message());
  }
  (*server)->Start();
  fx.url = "http://" + (*server)->Addr();
  releases.Base = fx.url + "/test/forge";
  releases.Check();
  auto line = json::Marshal(fx);
  if (!line) return fatal(line.error().message());
  std::cout << *line << std::endl;

  // Serve until the test closes our input.
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  stopWatching.stop();
  (*server)->Shutdown(std::chrono::seconds(2));
  {
    std::lock_guard lock(tasksMu);
    tasks.clear();
  }
  (*listServer)->Shutdown(std::chrono::seconds(0));
  listServer->reset();  // before the runtime it runs on
  pub.reset();
  return 0;
}
