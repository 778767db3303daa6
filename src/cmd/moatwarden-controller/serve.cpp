// The service's start-up, signal loop, reload action and shutdown.
#include "cmd/moatwarden-controller/serve.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include "base/format.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "cmd/moatwarden-controller/summary.h"
#include "cmd/moatwarden-controller/tls.h"
#include "config/fleet.h"
#include "config/load.h"
#include "files/files.h"
#include "http/mux.h"
#include "http/server.h"
#include "log/log.h"
#include "logfile/logfile.h"
#include "store/store.h"
#include "transport/server.h"
#include "version/build.h"
#include "version/version.h"
#include "vitals/vitals.h"

// Engines that later parts of the program add; the service keeps a slot for
// each so they plug in without reshaping start-up.
namespace mw::console {
class Server;
}
namespace mw::lists {
class Applier;
}
namespace mw::sources {
class Runner;
}
namespace mw::reporting {
class Reporter;
class Sender;
class Poller;
class ContactsResolver;
class RegistriesDB;
class ReputationClient;
}  // namespace mw::reporting

namespace mw::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownGrace = 5s;
constexpr const char* kConsoleMissing = "the console is not in this build";

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Until the console is built: its paths answer 503 rather than 404, so a
// caller can tell a missing console from a wrong address.
http::Handler consolePlaceholder(bool json) {
  return [json](http::ResponseWriter& w, http::Request&) {
    if (json) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(503);
      w.Write(Sprintf("{\"error\":\"%s\"}\n", kConsoleMissing));
    } else {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(503);
      w.Write(Sprintf("%s\n", kConsoleMissing));
    }
  };
}

}  // namespace

// Every object of the running service, one of each for the process's life.
// Members are declared in the order they are built, so destruction runs in
// reverse: nothing outlives what it points into.
struct Service {
  std::string configDir;
  std::shared_ptr<logfile::Output> logOutput;
  log::Logger log;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<transport::Server> agents;
  TlsMaterial tls;
  vitals::Vitals vitals;
  std::stop_source vitalsStop;

  // Later engines, filled at their step of start-up.
  std::shared_ptr<console::Server> console;
  std::shared_ptr<lists::Applier> applier;
  std::shared_ptr<sources::Runner> runner;
  std::shared_ptr<reporting::Reporter> reporter;
  std::shared_ptr<reporting::Sender> sender;
  std::shared_ptr<reporting::Poller> poller;
  std::shared_ptr<reporting::ContactsResolver> contacts;
  std::shared_ptr<reporting::RegistriesDB> registries;
  std::shared_ptr<reporting::ReputationClient> reputation;

  // Run in order on every batch of new sanctions an agent reports.
  std::vector<std::function<void(const std::string& agent, const std::vector<store::Sanction>&)>>
      onSanctions;
  // Run in order after every accepted reload, under configMu.
  std::vector<std::function<void(const std::shared_ptr<const config::Fleet>&)>> onReload;
  // Serialises reloads, and every writer of the configuration directory,
  // so the tree on disk and the running snapshot never part.
  std::mutex configMu;

  std::unique_ptr<http::Runtime> runtime;
  std::unique_ptr<http::Server> agentServer;
  std::unique_ptr<http::Server> consoleServer;
  std::unique_ptr<JobRunner> jobs;

  // Final errors of the listeners.
  std::mutex servingMu;
  std::vector<std::pair<std::string, Error>> servingErrors;
  std::vector<std::jthread> listeners;

  Result<std::shared_ptr<const config::Fleet>> Reload();
  void serveInBackground(std::string which, http::Server& server);
  // The one order of every exit: servers, vitals writer, jobs joined, store
  // closed last.
  void stop(bool graceful);
};

Result<std::shared_ptr<const config::Fleet>> Service::Reload() {
  std::lock_guard lock(configMu);
  Result<std::shared_ptr<const config::Fleet>> fleet = config::Load(configDir);
  if (!fleet) return fleet;
  agents->Reload(*fleet);
  for (const auto& hook : onReload) hook(*fleet);
  size_t rules = (*fleet)->Defaults ? (*fleet)->Defaults->Rules.size() : 0;
  log.Info("configuration reloaded",
           {{"agents", (*fleet)->Agents.size()}, {"rules", rules}, {"lists", (*fleet)->Lists.size()}});
  return fleet;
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
  if (agentServer) agentServer->Shutdown(left());
  if (consoleServer) consoleServer->Shutdown(left());
  listeners.clear();  // joins
  vitalsStop.request_stop();
  if (jobs) jobs->Stop();
  if (store) {
    if (Status s = store->Close(); !s) log.Error("closing the store", {{"err", s.error()}});
  }
}

void blockServiceSignals() {
  sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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
  auto svc = std::make_unique<Service>();
  svc->configDir = config_dir;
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
  svc->agents = transport::Server::New(*svc->store, fleet, self, *version::Parse("0.0.4"), log);
  svc->agents->RestoreWatched();
  {
    Service* s = svc.get();
    svc->agents->OnSanctions = [s](const std::string& agent, const std::vector<store::Sanction>& got) {
      for (const auto& hook : s->onSanctions) hook(agent, got);
    };
  }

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

  // 9. The summary.
  summary(std::cerr, *fleet);

  // 19. Vitals and their writer, stopped before the other jobs.
  svc->vitals.Version = std::string(version::BuildText());
  svc->vitals.Restart(timeutil::Time::Now());
  {
    transport::Server* agents = svc->agents.get();
    svc->vitals.Streams = [agents] { return agents->StreamCount(); };
    JobRunner* jobs = svc->jobs.get();
    svc->vitals.Tasks = [jobs] { return jobs->Running(); };
    Service* s = svc.get();
    const std::string path = c.State + "/controller.vitals";
    svc->jobs->Once("vitals writer", 0s, [s, path](std::stop_token stop) {
      std::stop_callback forward(stop, [s] { s->vitalsStop.request_stop(); });
      s->vitals.Run(s->vitalsStop.get_token(), 5s, path);
    });
  }

  // 32–35. The console listener; its paths answer 503 until the console
  // is built in.
  http::Mux mux;
  (void)mux.Handle("/v1/", consolePlaceholder(true));
  (void)mux.Handle("/unblock", consolePlaceholder(true));
  (void)mux.Handle("/unblock/", consolePlaceholder(true));
  (void)mux.Handle("/public/", consolePlaceholder(true));
  (void)mux.Handle("/unsubscribe", consolePlaceholder(true));
  (void)mux.Handle("/", consolePlaceholder(false));
  {
    http::ServerOptions o;
    o.addr = c.Listen.API;
    o.read_header_timeout = 10s;
    o.idle_timeout = 120s;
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
    }
    auto srv = http::Server::Listen(*svc->runtime, o, mux.AsHandler());
    if (!srv) {
      log.Error("listening for the API", {{"addr", c.Listen.API}, {"err", srv.error()}});
      return fail();
    }
    svc->consoleServer = std::move(*srv);
    log.Info("controller listening for the API and the console",
             {{"addr", c.Listen.API}, {"console", "http://" + c.Listen.API + "/"}});
    if (apiTLS) log.Info("the API and the Web UI answer over TLS", {{"cert", c.Listen.APITLS.Cert}});
  }

  // 36–37. Serving.
  svc->serveInBackground("agents", *svc->agentServer);
  svc->serveInBackground("console", *svc->consoleServer);

  // 39. The signal loop; signals that came during start-up are pending and
  // taken now.
  const sigset_t set = serviceSignals();
  while (true) {
    {
      std::lock_guard lock(svc->servingMu);
      if (!svc->servingErrors.empty()) {
        auto [which, err] = svc->servingErrors.front();
        if (err.Is(http::kErrServerClosed)) {
          svc->stop(false);
          return 0;
        }
        log.Error("agent listener", {{"listener", which}, {"err", err}});
        svc->servingErrors.clear();
        // Unlock before stopping: the other listener thread reports too.
        goto failed;
      }
    }
    {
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
        if (auto r = svc->Reload(); !r)
          log.Error("reload refused — the running configuration stays", {{"err", r.error()}});
      } else if (sig == SIGINT || sig == SIGTERM) {
        log.Info("stopping", {{"signal", sig == SIGINT ? "interrupt" : "terminated"}});
        svc->stop(true);
        return 0;
      }
    }
  }
failed:
  svc->stop(false);
  return 1;
}

}  // namespace mw::cmd
