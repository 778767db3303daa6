// The service's lists engine and exemption-source runner: built, hooked into
// the reload action and the agent link, and their jobs started.
#pragma once

#include <memory>

namespace mw::config {
struct Controller;
}
namespace mw::log {
class Logger;
}
namespace mw::store {
class Store;
}
namespace mw::transport {
class Server;
}
namespace mw::agent::geoip {
class Resolver;
}
namespace mw::lists {
class Applier;
}
namespace mw::sources {
class Runner;
}

namespace mw::cmd {

class JobRunner;
struct ReloadAction;

struct ListsEngines {
  std::shared_ptr<lists::Applier> applier;
  std::shared_ptr<sources::Runner> runner;
};

// Builds both engines over the service's objects (which must outlive the
// jobs): the held set files loaded and every snapshot's FeedFile hook set
// (the agent link's current one at once), agents reloaded when a held set
// changes, a lists pass after every accepted reload, and the jobs: published
// lists at once and every 60 s; lists 20 s after start (fleet lifts
// repaired, then the "start" pass) and every 600 s ("tick"); exemption
// sources 30 s after start and 60 s after each pass. Passes and hooks that
// outlive their caller run on jobs, which joins them before the store closes.
ListsEngines startLists(const config::Controller& c, const std::string& config_dir, store::Store& store,
                        transport::Server& agents, agent::geoip::Resolver& geo, ReloadAction& reload,
                        JobRunner& jobs, const log::Logger& log);

}  // namespace mw::cmd
