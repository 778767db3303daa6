// The service's abuse-reporting engines: the registries index and its
// rebuild on the operator's schedule, the abuse-contact resolver, AbuseIPDB
// reporting on the machines' behalf and the daily check of the fleet's own
// addresses. Built once at start; the service hooks them to its reloads,
// its new sanctions and the console.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "net/addr.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"

namespace mw::api {
struct Server;
}
namespace mw::config {
struct Fleet;
}
namespace mw::contacts {
class Resolver;
}
namespace mw::log {
class Logger;
}
namespace mw::reporting {
class Reporter;
}
namespace mw::reputation {
class Client;
}
namespace mw::rirdb {
class DB;
}
namespace mw::store {
class Store;
}
namespace mw::vitals {
struct Counters;
}

namespace mw::cmd {

class JobRunner;

struct AbuseEngines {
  AbuseEngines();
  ~AbuseEngines();
  std::unique_ptr<rirdb::DB> registries;
  std::unique_ptr<contacts::Resolver> contacts;
  std::shared_ptr<reporting::Reporter> reporter;
  std::unique_ptr<reputation::Client> reputation;  // none without a key at start
};

// Builds the engines over the store from the first snapshot, opens the
// index, logs how reporting stands, and starts their jobs on jobs: the
// registries rebuild (reading the snapshot in force through current), the
// report sender. The daily own-address check needs the console
// (startOwnCheck).
void startAbuse(AbuseEngines& e, const std::shared_ptr<const config::Fleet>& fleet,
                std::function<std::shared_ptr<const config::Fleet>()> current, store::Store& store,
                const log::Logger& log, vitals::Counters* counters, JobRunner& jobs);

// The daily check of the fleet's own addresses: 60 s after start, then 24 h
// and 60 s after each run ended; only with a reputation client.
void startOwnCheck(const AbuseEngines& e, api::Server& console, const log::Logger& log, JobRunner& jobs);

// The addresses of the values of sanctions (newest first): "/32" and
// "/128" dropped and read as an address, else read as a prefix whose
// address is taken; anything else skipped.
std::vector<net::Addr> addressesOf(const std::vector<std::string>& values);

// When the registries rebuild looks again: in an hour, or a minute after
// the next build falls due (last + span) when that is within the hour.
timeutil::Duration registriesWait(const timeutil::Time& last, timeutil::Duration span, const timeutil::Time& now);
// The registries_every span: under an hour or unreadable counts as 7 days.
timeutil::Duration registriesSpan(std::string_view every);

}  // namespace mw::cmd
