// The service's start-up, signal loop, reload action and shutdown.
#include "cmd/moatwarden-controller/serve.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "agent/geoip/resolver.h"
#include "api/server.h"
#include "auth/auth.h"
#include "cmd/moatwarden-controller/abuse.h"
#include "cmd/moatwarden-controller/commands.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "cmd/moatwarden-controller/recidivism.h"
#include "cmd/moatwarden-controller/lists.h"
#include "cmd/moatwarden-controller/mailbox.h"
#include "cmd/moatwarden-controller/ownerreports.h"
#include "bounces/poller.h"
#include "ownerreport/ownerreport.h"
#include "cmd/moatwarden-controller/profiler.h"
#include "cmd/moatwarden-controller/public.h"
#include "cmd/moatwarden-controller/reload.h"
#include "cmd/moatwarden-controller/origins.h"
#include "cmd/moatwarden-controller/summary.h"
#include "cmd/moatwarden-controller/tls.h"
#include "config/fleet.h"
#include "files/files.h"
#include "geoip/dbip.h"
#include "http/mux.h"
#include "http/server.h"
#include "lists/lists.h"
#include "log/log.h"
#include "reporting/reporter.h"
#include "logfile/logfile.h"
#include "store/store.h"
#include "transport/server.h"
#include "ui/handler.h"
#include "updates/updates.h"
#include "version/build.h"
#include "version/version.h"
#include "vitals/vitals.h"

// Engines that later parts of the program add; the service keeps a slot for
// each so they plug in without reshaping start-up.
namespace mw::lists {
class Applier;
}
namespace mw::sources {
class Runner;
}
namespace mw::reporting {
class Sender;
class Poller;
}  // namespace mw::reporting

namespace mw::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownGrace = 5s;
constexpr auto kHitsEvery = 15s;

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Rows removed per table as Go prints a map: "map[evidence:3 hits:0]".
std::string removedText(const std::map<std::string, int64_t>& removed) {
  std::string out = "map[";
  for (const auto& [k, v] : removed) {
    if (out.size() > 4) out += ' ';
    out += k + ":" + std::to_string(v);
  }
  return out + "]";
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t) {
  return std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t);
}

}  // namespace

RetentionSpans retentionSpans(const config::Retention& r) {
  constexpr timeutil::Duration kDay = std::chrono::hours(24);
  auto pick = [](timeutil::Duration d, timeutil::Duration dflt) { return d > timeutil::Duration(0) ? d : dflt; };
  RetentionSpans s;
  s.evidence = pick(r.Evidence, 90 * kDay);
  s.samples = pick(r.Samples, 60 * kDay);
  s.sanctions = pick(r.Sanctions, timeutil::Duration(0));
  s.hits = pick(r.Hits, 30 * kDay);
  s.hitLines = pick(r.HitLines, s.hits);
  return s;
}

// Every object of the running service, one of each for the process's life.
// Members are declared in the order they are built, so destruction runs in
// reverse: nothing outlives what it points into.
struct Service {
  std::string configDir;
  std::shared_ptr<logfile::Output> logOutput;
  log::Logger log;
  // The profiler, on a runtime of its own: it lives until the process ends.
  std::unique_ptr<http::Runtime> profilerRuntime;
  std::unique_ptr<http::Server> profiler;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<transport::Server> agents;
  TlsMaterial tls;
  vitals::Vitals vitals;
  std::stop_source vitalsStop;
  std::unique_ptr<updates::Checker> releases;  // none when updates are off
  agent::geoip::Resolver geo;
  std::unique_ptr<geoip::DBIP> geoFetcher;  // none with local geo files
  std::unique_ptr<OriginCache> origins;

  // Later engines, filled at their step of start-up.
  std::unique_ptr<api::Server> console;
  std::shared_ptr<lists::Applier> applier;
  std::shared_ptr<sources::Runner> runner;
  // The registries index, the contacts, AbuseIPDB reporting, reputation.
  AbuseEngines abuse;
  std::shared_ptr<reporting::Sender> sender;
  std::shared_ptr<reporting::Poller> poller;

  // Owner reports to the networks' abuse desks; the lists applier's hook
  // reads subnetReports from its own task, and finds none until it is built.
  std::shared_ptr<ownerreport::Sender> ownerReports;
  std::atomic<std::shared_ptr<ownerreport::Sender>> subnetReports;
  // The reporting mailbox: bounces, delays and desk replies.
  std::shared_ptr<bounces::Poller> mailbox;

  // Run in order on every batch of new sanctions an agent reports.
  std::vector<std::function<void(const std::string& agent, const std::vector<store::Sanction>&)>>
      onSanctions;
  // The reload action, its hook lists and the configuration lock.
  ReloadAction reload;

  std::unique_ptr<http::Runtime> runtime;
  // The public listener's threads: a flood of visitors queues there, never
  // ahead of the agents' and the console's requests.
  std::unique_ptr<http::Runtime> publicRuntime;
  std::unique_ptr<publicFace> face;
  std::unique_ptr<http::Server> agentServer;
  std::unique_ptr<http::Server> consoleServer;
  // The console's pair, read again from these paths on every reload.
  std::string apiCert, apiKey;

  // Final errors of the listeners.
  std::mutex servingMu;
  std::vector<std::pair<std::string, Error>> servingErrors;
  std::vector<std::jthread> listeners;
  // The hits history's previous pass; written by its job, then by the last
  // pass of the stop once the job is joined.
  bool hitsStarted = false;
  timeutil::Time hitsPrevious;
  // Made first, declared last: its tasks use every member above, so they
  // are joined before any of them goes.
  std::unique_ptr<JobRunner> jobs;

  void serveInBackground(std::string which, http::Server& server);
  void rereadAPITls();
  void startJobs(const config::Controller& c);
  void startGeo(const config::Controller& c);
  // The console's multiplexer; the console engine replaces the placeholders.
  http::Mux consoleMux();
  // The one order of every exit: servers (streams ended at once), download
  // producers joined, vitals writer, jobs cancelled and joined, store closed
  // last.
  void stop(bool graceful);
};

void Service::rereadAPITls() {
  if (apiCert.empty() || !consoleServer) return;
  auto t = http::TlsConfig::FromFiles(apiCert, apiKey);
  if (!t) {
    log.Warn("listen.api_tls could not be read again — the console keeps its previous certificate",
             {{"cert", apiCert}, {"key", apiKey}, {"err", t.error()}});
    return;
  }
  consoleServer->SetTls(*t);
}

void Service::serveInBackground(std::string which, http::Server& server) {
  listeners.emplace_back([this, which = std::move(which), &server] {
    Status s = server.Serve();
    std::lock_guard lock(servingMu);
    servingErrors.emplace_back(which, s ? Error(http::kErrServerClosed) : s.error());
  });
}

void Service::stop(bool graceful) {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  auto left = [&] {
    if (!graceful) return std::chrono::milliseconds(0);
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  // Mail to people still queued leaves while the rest stops, within the
  // same grace; what is left then is dropped.
  if (console) console->mails.Drain(graceful ? deadline : std::chrono::steady_clock::now());
  if (agentServer) agentServer->Shutdown(left());
  if (consoleServer) consoleServer->Shutdown(left());
  if (face) face->shutdown(left());
  listeners.clear();  // joins
  // Downloads whose answers the shutdown ended may still be on their way
  // out of a store read.
  if (console) console->downloads.Wait();
  vitalsStop.request_stop();
  if (jobs) jobs->Stop();
  if (console) console->mails.Stop();
  // Departures since the last pass would otherwise never reach the hits
  // history: the watched lists are not saved with them, so their episodes
  // would stay open for ever. The servers are down, nothing adds more.
  if (hitsStarted) agents->persistHitsPass(hitsPrevious, agents->now(), kHitsEvery);
  if (store) {
    if (Status s = store->Close(); !s) log.Error("closing the store", {{"err", s.error()}});
  }
}

void Service::startJobs(const config::Controller& c) {
  // Counters: kept after a clean stop, else rebuilt while agents already sync.
  jobs->Once("counters rebuild", 0s, [this](std::stop_token stop) {
    if (store->CountersTrusted()) {
      log.Info("counters: kept from the last clean stop — no rebuild");
      return;
    }
    auto began = std::chrono::steady_clock::now();
    log.Info("counters: rebuilding in the background — counts shown are the last run's until it finishes");
    // In steps that watch the stop: a stop ends it, and the next start
    // rebuilds (the counters are not marked clean).
    Status s = store->RebuildCounters(timeutil::Time::Now(), [&stop] { return stop.stop_requested(); });
    if (!s && s.error().Is(store::kCanceled)) return;
    if (!s) {
      log.Error("counters: rebuild failed — counts stay at the last run's until the next start or sweep",
                {{"err", s.error()}});
      return;
    }
    log.Info("counters: rebuilt", {{"took", since(began)}});
  });
  jobs->Every("counters sweep", 30s, 30s, [this](std::stop_token) {
    if (Status s = store->SweepCounters(timeutil::Time::Now()); !s) log.Warn("sweeping the counters", {{"err", s.error()}});
  });
  jobs->Every("fleet sample", 60s, 60s, [this](std::stop_token) {
    if (Status s = store->SampleFleet(timeutil::Time::Now()); !s) log.Warn("sampling the fleet", {{"err", s.error()}});
  });
  // Ended hit minutes, written here rather than by the first sync after a
  // minute's end, which would otherwise write every machine's.
  jobs->Every("hits flush", 5s, 5s, [this](std::stop_token) {
    if (Status s = store->FlushHitMinutes(timeutil::Time::Now()); !s) log.Warn("writing the hit minutes", {{"err", s.error()}});
  });
  // The hits history: the watched lists' episodes, written every 15 s.
  hitsPrevious = agents->now();
  hitsStarted = true;
  jobs->Every("hits history", kHitsEvery, kHitsEvery, [this](std::stop_token) {
    timeutil::Time at = agents->now();
    agents->persistHitsPass(hitsPrevious, at, kHitsEvery);
    hitsPrevious = at;
  });
  // Vitals and their writer, stopped before the other jobs.
  const std::string path = c.State + "/controller.vitals";
  jobs->Once("vitals writer", 0s, [this, path](std::stop_token stop) {
    std::stop_callback forward(stop, [this] { vitalsStop.request_stop(); });
    vitals.Run(vitalsStop.get_token(), 5s, path);
  });

  jobs->After("retention", 24h, 24h, [this](std::stop_token) {
    RetentionSpans r = retentionSpans(agents->Fleet()->Controller.Retention);
    store::PruneResult got = store->Prune(timeutil::Time::Now(), r.evidence, r.samples, r.sanctions, r.hits, r.hitLines);
    if (!got.Err) {
      log.Warn("retention sweep failed", {{"err", got.Err.error()}});
      return;
    }
    log.Info("retention sweep", {{"removed", removedText(got.Removed)}});
  });

  if (c.Updates != "off") {
    releases = std::make_unique<updates::Checker>();
    releases->Log = &log;
    jobs->Once("release check", 0s, [this](std::stop_token stop) { releases->Run(stop); });
  }
}

void Service::startGeo(const config::Controller& c) {
  if (!c.GeoIP.Country.empty() || !c.GeoIP.ASN.empty()) {
    if (Status s = geo.Load(c.GeoIP.Country, c.GeoIP.ASN); !s) {
      log.Error("geoip: the databases did not load — addresses stay without origin", {{"err", s.error()}});
    } else {
      std::pair<std::string, std::string> paths{c.GeoIP.Country, c.GeoIP.ASN};
      agents->GeoFiles = [paths] { return paths; };
      jobs->Once("AS index", 0s, [this](std::stop_token) {
        if (Status s = geo.Index(); !s) log.Warn("geoip: indexing the networks", {{"err", s.error()}});
      });
      log.Info("geoip: databases loaded — served to the agents", {{"country", c.GeoIP.Country}, {"asn", c.GeoIP.ASN}});
    }
  } else {
    geoFetcher = std::make_unique<geoip::DBIP>();
    geoip::DBIP& f = *geoFetcher;
    f.Dir = c.State + "/geoip";
    f.Resolver = &geo;
    f.Log = log;
    f.On = [this] { return agents->Fleet()->Controller.GeoIP.Source == "dbip"; };
    f.City = [this] {
      const std::string& city = agents->Fleet()->Controller.GeoIP.City;
      return !city.empty() && city != "off" && city != "no";
    };
    f.OnChange = [this] {
      jobs->Once("geo update", 0s, [this](std::stop_token stop) {
        if (Status s = geo.Index(); !s) log.Warn("geoip: indexing the networks", {{"err", s.error()}});
        applier->Apply(stop, "geoip update");
        if (!geo.CityStatus().held) return;
        if (auto rows = store->ResetCityBackfill(); rows && *rows > 0)
          log.Info("geoip: city database loaded — origins being completed", {{"rows", *rows}});
      });
    };
    const bool dbip = c.GeoIP.Source == "dbip";
    jobs->Once("geoip load", 0s, [this, dbip](std::stop_token stop) {
      auto began = std::chrono::steady_clock::now();
      const std::string& dir = geoFetcher->Dir;
      if (dbip)
        log.Info("geoip: loading the databases in the background — addresses have no origin until it is ready",
                 {{"dir", dir}});
      if (Status s = geoFetcher->LoadExisting(); !s && dbip)
        log.Warn("geoip: loading the databases held — addresses stay without origin", {{"err", s.error()}});
      if (Status s = geo.Index(); !s)
        log.Warn("geoip: indexing the networks — asn/country lists cannot resolve yet", {{"err", s.error()}});
      applier->Apply(stop, "geoip loaded");
      if (geo.Ready()) {
        log.Info("geoip: databases ready", {{"dir", dir}, {"took", since(began)}});
      } else if (dbip) {
        log.Warn("geoip: databases not ready — addresses stay without origin, asn/country lists keep their current "
                 "orders",
                 {{"dir", dir}});
      }
    });
    jobs->Once("geoip download", 0s, [this](std::stop_token stop) { geoFetcher->Run(stop); });
    agents->GeoFiles = [this] { return geoFetcher->Paths(); };
    if (!dbip) {
      log.Info("geoip: off — addresses have no country or network until it is turned on (Settings → Geo data, or "
               "geoip.source in controller.yaml)");
    } else {
      log.Info("geoip: DB-IP lite, fetched monthly — served to the agents",
               {{"dir", f.Dir}, {"attribution", "IP geolocation by DB-IP (https://db-ip.com), licensed CC BY 4.0"}});
    }
  }

  // The origin cache behind the store's geolocation hook.
  origins = std::make_unique<OriginCache>(geo);
  store->Resolve = [this](std::string_view addr) { return origins->Resolve(addr); };
  jobs->Every("origin cache reset", 24h, 24h, [this](std::stop_token) { origins->Reset(); });
  jobs->After("origin backfill", 0s, 600s, [this](std::stop_token stop) {
    if (!geo.Ready()) return;
    store::BackfillResult got = store->Backfill(stop, timeutil::Time::Now());
    if (!got.Err && !stop.stop_requested()) {
      log.Warn("geoip: backfilling origins", {{"err", got.Err.error()}});
    } else if (got.Filled > 0) {
      log.Info("geoip: origins backfilled", {{"sanctions", got.Filled}});
    }
  });
}

http::Mux Service::consoleMux() {
  http::Handler api = console->Handler();
  http::Mux mux;
  (void)mux.Handle("/v1/", api);
  (void)face->mount(mux, api, &api::Server::PublicHead);
  // The web console takes every other path; sign-in has a head stage, so
  // a held-back address is answered before its body is read.
  api::Server* con = console.get();
  auto origins = [con] { return con->DetectOrigins(); };
  http::Handler page =
      ui::Handler([con](http::ResponseWriter& w, http::Request& r) { con->HandleLogin(w, r); },
                  [con](http::ResponseWriter& w, http::Request& r) { con->HandleLogout(w, r); },
                  [con](const http::Request& r) { return con->Authed(r); }, origins, &log);
  (void)mux.Handle("POST /ui/login", page,
                   ui::Head([con](http::ResponseWriter& w, http::Request& r) { return con->LoginHead(w, r); },
                            origins, &log));
  (void)mux.Handle("/", page);
  return mux;
}

void blockServiceSignals() {
  sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // An ignored signal is discarded, never pending: a service started under
  // nohup, or in the background of a script, would miss its reloads and
  // stops. Blocked first, the default action cannot strike in between.
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
}

void tuneMalloc() {
  // With glibc's sliding thresholds every large decode buffer freed is
  // handed back to the system and mapped again for the next request; fixed
  // thresholds keep such buffers on the heap. 32 MiB holds a whole agent
  // body (the largest the agent port reads), so only rarer, larger blocks
  // are mapped on their own; free memory is given back once more than 1 GiB
  // lies unused at the top of the heap.
  (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

int serve(const std::string& config_dir, std::shared_ptr<const config::Fleet> fleet) {
  blockServiceSignals();
  // A peer that hangs up mid-answer is an error to the writer, not a kill.
  ::signal(SIGPIPE, SIG_IGN);
  // One descriptor per agent stream: take all the system allows.
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  // The agent port takes them all but a reserve: the store, reloads, the log
  // and the console keep theirs however many agents connect.
  size_t agentConns = 0;
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const size_t limit = lim.rlim_cur;
    const size_t reserve = std::max<size_t>(256, std::min<size_t>(limit / 8, 2048));
    agentConns = limit > 2 * reserve ? limit - reserve : limit / 2;
  }
  auto svc = std::make_unique<Service>();
  svc->configDir = config_dir;
  svc->reload.configDir = config_dir;
  const config::Controller& c = fleet->Controller;

  // 1–2. Logging: standard error, plus the log file when one is set.
  svc->logOutput = std::make_shared<logfile::Output>(2);
  auto out = std::make_shared<log::Output>(svc->logOutput);
  const char* debug = std::getenv("MOATWARDEN_DEBUG");
  out->SetLevel(debug && std::string_view(debug) == "1" ? log::Level::kDebug : log::Level::kInfo);
  svc->log = log::Logger(out);
  const log::Logger& log = svc->log;
  svc->jobs = std::make_unique<JobRunner>(RealClock(), &svc->log);
  bool logFileOpen = false;
  if (!c.LogFile.empty()) {
    if (Status s = svc->logOutput->AddFile(c.LogFile); !s) {
      log.Error("could not open the log file; the journal has the log",
                {{"path", c.LogFile}, {"err", s.error()}});
      svc->logOutput->Settle();
    } else {
      log.Info("log file open", {{"path", c.LogFile}});
      logFileOpen = true;
    }
  } else {
    svc->logOutput->Settle();
  }
  if (logFileOpen) {
    Service* s = svc.get();
    svc->jobs->Every("log-file rotation check", 30s, 30s, [s](std::stop_token) {
      if (Status st = s->logOutput->CheckRotation(); !st)
        s->log.Error("could not reopen the log file", {{"path", s->logOutput->Path()}, {"err", st.error()}});
    });
  }
  // 3. The profiler, when asked for.
  if (const char* pprof = std::getenv("MOATWARDEN_PPROF"); pprof && *pprof) {
    http::Runtime::Options small;
    small.io_threads = 1;
    small.workers = 2;
    svc->profilerRuntime = std::make_unique<http::Runtime>(small);
    svc->profiler = startProfiler(*svc->profilerRuntime, pprof, svc->log);
  }
  auto fail = [&] {
    svc->stop(false);
    return 1;
  };

  // 4–5. State directory and store.
  if (Status s = files::MkdirAll(c.State, 0700); !s) {
    log.Error("state directory", {{"path", c.State}, {"err", s.error()}});
    return fail();
  }
  {
    auto st = store::Store::Open(c.State + "/controller.db");
    if (!st) {
      log.Error("opening the store", {{"err", st.error()}});
      return fail();
    }
    svc->store = std::move(*st);
  }

  // 6. Agent link; a build text that does not parse is a development build.
  version::Version self{};
  if (auto v = version::Parse(version::BuildText())) self = *v;
  svc->agents = transport::Server::New(*svc->store, svc->reload.Hooked(fleet), self, *version::Parse("0.0.4"), log);
  svc->agents->RestoreWatched();
  svc->reload.log = &svc->log;
  svc->reload.agents = svc->agents.get();

  // 7–8. TLS and the agent listener.
  {
    auto m = tlsMaterial(*fleet);
    if (!m) {
      log.Error("tls", {{"err", m.error()}});
      return fail();
    }
    svc->tls = std::move(*m);
  }
  svc->runtime = std::make_unique<http::Runtime>();
  {
    http::ServerOptions o;
    o.addr = c.Listen.Agents;
    o.read_header_timeout = 10s;
    o.idle_timeout = 300s;
    o.tls = svc->tls.Config;
    o.log = &svc->log;
    o.max_conns = agentConns;
    auto srv = http::Server::Listen(*svc->runtime, o, svc->agents->Handler());
    if (!srv) {
      log.Error("listening for agents", {{"addr", c.Listen.Agents}, {"err", srv.error()}});
      return fail();
    }
    svc->agentServer = std::move(*srv);
  }
  if (svc->tls.Config) {
    if (c.TLS.Cert.empty()) svc->agents->SetFingerprint(svc->tls.Fingerprint);
    log.Info("controller listening for agents", {{"addr", c.Listen.Agents},
                                                 {"tls", "on"},
                                                 {"fingerprint", svc->tls.Fingerprint},
                                                 {"version", self.String()}});
  } else {
    log.Info("controller listening for agents", {{"addr", c.Listen.Agents},
                                                 {"tls", "off (behind a proxy that terminates it)"},
                                                 {"version", self.String()}});
  }
  warnIfLoopback(log, c.Listen.Agents);

  // 9. The summary, in one write: standard error is unbuffered, and a
  // hundred machines' lines each a write of its own show in the start-up.
  {
    std::ostringstream text;
    summary(text, *fleet);
    std::cerr << text.view() << std::flush;
  }

  // 12. The public face; its listener is bound once the console serves.
  {
    http::Runtime::Options o;
    o.io_threads = 1;
    o.workers = 8;
    o.log = &svc->log;
    svc->publicRuntime = std::make_unique<http::Runtime>(o);
  }
  svc->face = std::make_unique<publicFace>(svc->log, *svc->publicRuntime);
  svc->reload.face = svc->face.get();

  // 11, 13–15. The lists engine and the exemption sources, with their jobs.
  {
    Service* s = svc.get();
    // New offending subnets go to the owner-report sender once it is built.
    auto subnets = [s](const config::List& l, const std::vector<store::ListPart>& parts) {
      if (auto sender = s->subnetReports.load()) sender->SubnetsBlocked(l, parts);
    };
    ListsEngines e = startLists(c, svc->configDir, *svc->store, *svc->agents, svc->geo, svc->reload, *svc->jobs, log,
                                subnets);
    svc->applier = std::move(e.applier);
    svc->runner = std::move(e.runner);
  }

  // 17–29. Vitals, the counters, retention and the release check.
  svc->vitals.Version = std::string(version::BuildText());
  svc->vitals.Restart(timeutil::Time::Now());
  {
    transport::Server* agents = svc->agents.get();
    svc->vitals.Streams = [agents] { return agents->StreamCount(); };
    JobRunner* jobs = svc->jobs.get();
    svc->vitals.Tasks = [jobs] { return jobs->Running(); };
    svc->agents->Vitals = &svc->vitals;
  }
  {
    Service* s = svc.get();
    svc->agents->OnSanctions = [s](const std::string& agent, const std::vector<store::Sanction>& got) {
      for (const auto& hook : s->onSanctions) hook(agent, got);
    };
  }
  svc->startJobs(c);

  // 30–31. Geo databases and the origin cache.
  svc->startGeo(c);

  // Abuse reporting: the registries index, contacts, reports on the
  // machines' behalf (woken by new sanctions, reloaded with the tree).
  {
    Service* s = svc.get();
    startAbuse(svc->abuse, svc->agents->Fleet(), [s] { return s->agents->Fleet(); }, *svc->store, svc->log,
               &svc->vitals.C, *svc->jobs);
    std::shared_ptr<reporting::Reporter> reporter = svc->abuse.reporter;
    // First of the new-sanction hooks: a wake costs it no more than a clock read.
    svc->onSanctions.insert(svc->onSanctions.begin(),
                            [reporter](const std::string&, const std::vector<store::Sanction>&) { reporter->Wake(); });
    svc->reload.onReload.push_back([reporter](const std::shared_ptr<const config::Fleet>& f) { reporter->Reload(f); });
  }

  // 16, 18. The console, sharing the configuration lock with reloads.
  {
    Service* s = svc.get();
    svc->console = std::make_unique<api::Server>(svc->reload.mu);
    api::Server& con = *svc->console;
    con.store = svc->store.get();
    con.agents = svc->agents.get();
    con.fleet = [s] { return s->agents->Fleet(); };
    con.geo = &svc->geo;
    con.geoSource = c.GeoIP.Source;
    con.GeoFetcher = svc->geoFetcher.get();
    con.log = &svc->log;
    con.vitals = &svc->vitals.C;
    con.processVitals = &svc->vitals;
    con.storePath = c.State + "/controller.db";
    if (svc->releases) {
      con.updates = svc->releases.get();
      con.runningVersion = std::string(version::BuildText());
    }
    con.build = std::string(version::BuildText());
    if (!version::BuildCommit().empty()) con.build += "+" + std::string(version::BuildCommit());
    con.configDir = svc->configDir;
    con.version = svc->agents->Version();
    con.minAgent = svc->agents->MinAgent();
    con.Lists = svc->applier.get();
    con.sources = svc->runner.get();
    con.reload = [s]() -> Status {
      auto r = s->reload.Held();
      if (!r) return Fail(r.error());
      return {};
    };
    // The console's own tasks (a fleet repair) are jobs: the stop joins
    // them before it closes the store they write to.
    con.spawn = svc->jobs->Spawner();
    con.reporter = svc->abuse.reporter.get();
    con.reputation = svc->abuse.reputation.get();
    api::Server* notices = &con;
    con.reputationNotice = [notices](std::string_view kind, std::string_view subject, std::string_view body) {
      notices->notify(kind, subject, body);
    };
    startOwnCheck(svc->abuse, con, svc->log, *svc->jobs);
    // The public page's maps, bounded each, told at debug level.
    svc->jobs->Every("public page maps", 60s, 60s, [s, pub = &con.pub](std::stop_token) {
      s->log.Debug("public page maps",
                   {{"rate_keys", pub->rateKeys()}, {"captchas", pub->captchas()}, {"names", pub->names()}});
    });
  }

  // Owner reports, woken by new sanctions after the hooks before them, and
  // the mailbox: the sender files its sent copies there, the poller sends
  // bounced reports again through the sender. A reload wakes the poller, so
  // that new mailbox settings count at once.
  {
    Service* s = svc.get();
    svc->mailbox = makeMailbox(*svc->store, svc->log, [s] { return s->agents->Fleet(); }, svc->configDir,
                               svc->abuse.contacts.get());
    std::shared_ptr<bounces::Poller> poller = svc->mailbox;
    svc->ownerReports = startOwnerReports(
        *svc->store, svc->log, [s] { return s->agents->Fleet(); }, svc->abuse, *svc->console, *svc->jobs,
        [poller](const Context& ctx, std::string_view m) { return poller->Keep(ctx, m); });
    std::shared_ptr<ownerreport::Sender> sender = svc->ownerReports;
    svc->subnetReports.store(sender);
    svc->onSanctions.push_back(
        [sender](const std::string&, const std::vector<store::Sanction>&) { sender->Wake(); });
    startMailbox(poller, sender, *svc->store, *svc->jobs);
    // The desk's routes reach the engines through the console; it serves
    // nothing before its listener is bound below.
    svc->console->owners = sender.get();
    svc->console->bouncer = poller.get();
    svc->console->contacts = svc->abuse.contacts.get();
    svc->console->registries = svc->abuse.registries.get();
    svc->reload.onReload.push_back([poller](const std::shared_ptr<const config::Fleet>&) { poller->Wake(); });
  }

  // 25. The sharing and repeat-offender job; escalation by reputation, the
  // last of the new-sanction hooks.
  {
    api::Server* con = svc->console.get();
    startRecidivism(*con, svc->log, *svc->jobs);
    svc->onSanctions.push_back([con](const std::string& agent, const std::vector<store::Sanction>& got) {
      con->EscalateByReputation(agent, got);
    });
  }

  // 32–35. The console listener.
  http::Mux mux = svc->consoleMux();
  {
    http::ServerOptions o;
    o.addr = c.Listen.API;
    o.read_header_timeout = 10s;
    o.idle_timeout = 120s;
    // Above readJSON's 1 MiB, so that bodies up to here get its 400.
    o.max_body_bytes = api::kConsoleBody;
    o.log = &svc->log;
    const bool apiTLS = !c.Listen.APITLS.Cert.empty() && !c.Listen.APITLS.Key.empty();
    if (apiTLS) {
      // Read before serving, so a bad file stops the start with its path.
      auto t = http::TlsConfig::FromFiles(c.Listen.APITLS.Cert, c.Listen.APITLS.Key);
      if (!t) {
        log.Error("listening for the API", {{"addr", c.Listen.API}, {"err", t.error()}});
        return fail();
      }
      o.tls = *t;
      svc->apiCert = c.Listen.APITLS.Cert;
      svc->apiKey = c.Listen.APITLS.Key;
    }
    auto srv = http::Server::Listen(*svc->runtime, o, mux.AsHandler());
    if (!srv) {
      log.Error("listening for the API", {{"addr", c.Listen.API}, {"err", srv.error()}});
      return fail();
    }
    svc->consoleServer = std::move(*srv);
    Service* s = svc.get();
    svc->reload.onReload.push_back([s](const std::shared_ptr<const config::Fleet>&) { s->rereadAPITls(); });
    if (!apiTLS) warnIfPlainAPI(log, c.Listen.API);
    log.Info("controller listening for the API and the console",
             {{"addr", c.Listen.API}, {"console", consoleURL(*fleet)}});
    if (apiTLS) log.Info("the API and the Web UI answer over TLS", {{"cert", c.Listen.APITLS.Cert}});
  }

  // 36–37. Serving.
  svc->serveInBackground("agents", *svc->agentServer);
  svc->serveInBackground("console", *svc->consoleServer);

  // 38. The public page's own listener, when listen.public names one; the
  // console API handler stands behind it.
  svc->face->setHandler(publicMux(svc->console->Handler(), &api::Server::PublicHead));
  if (Status s = svc->face->apply(*fleet); !s) {
    log.Error("listening for the public page", {{"err", s.error()}});
    return fail();
  }

  // The dummy hash (a full-cost bcrypt) is made behind, once the listeners
  // serve: not in the way of the start's own work. A sign-in before it is
  // ready waits for it.
  svc->jobs->Once("sign-in dummy hash", 0s, [](std::stop_token) { auth::PrepareDummyHash(); });

  // 39. The signal loop; signals that came during start-up are pending and
  // taken now.
  const sigset_t set = serviceSignals();
  while (true) {
    {
      std::unique_lock lock(svc->servingMu);
      if (!svc->servingErrors.empty()) {
        auto [which, err] = svc->servingErrors.front();
        svc->servingErrors.clear();
        // Unlock before stopping: the other listener thread reports too.
        lock.unlock();
        if (err.Is(http::kErrServerClosed)) {
          svc->stop(false);
          return 0;
        }
        log.Error("agent listener", {{"listener", which}, {"err", err}});
        return fail();
      }
    }
    timespec wait{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGHUP) {
      // Reloads queued behind this one add nothing: take them together.
      timespec none{0, 0};
      sigset_t hup;
      sigemptyset(&hup);
      sigaddset(&hup, SIGHUP);
      while (sigtimedwait(&hup, nullptr, &none) == SIGHUP) {
      }
      if (auto r = svc->reload.Reload(); !r)
        log.Error("reload refused — the running configuration stays", {{"err", r.error()}});
    } else if (sig == SIGINT || sig == SIGTERM) {
      log.Info("stopping", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
      svc->stop(true);
      return 0;
    }
  }
}

}  // namespace mw::cmd
