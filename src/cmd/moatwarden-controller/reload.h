// The reload action: the configuration directory loaded again and put in
// service, one reload at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/fleet.h"

namespace mw::log {
class Logger;
}
namespace mw::transport {
class Server;
}

namespace mw::cmd {

class publicFace;

// Set up once at start, before the first call; thread-safe after.
struct ReloadAction {
  std::string configDir;
  const log::Logger* log = nullptr;
  transport::Server* agents = nullptr;  // takes every accepted snapshot
  publicFace* face = nullptr;           // none: no public listener to move
  // The set file of a published list, set by the lists engine; every
  // snapshot installed carries it.
  config::FeedFileFunc feedFile;
  // Run in order after every accepted reload, with the lock held.
  std::vector<std::function<void(const std::shared_ptr<const config::Fleet>&)>> onReload;

  // Serialises reloads, and every writer of the configuration directory
  // (console edits and their reverts), so the tree on disk and the running
  // snapshot never part and the reload that starts last is the one that
  // stays.
  std::mutex mu;

  // Takes mu, loads the directory and puts the snapshot in service; a
  // refusal (every problem listed) changes nothing. Logs one line on
  // success; the caller reports a refusal.
  Result<std::shared_ptr<const config::Fleet>> Reload();
  // Reload for a caller that holds mu.
  Result<std::shared_ptr<const config::Fleet>> Held();
  // The snapshot with the service's hooks set.
  std::shared_ptr<const config::Fleet> Hooked(std::shared_ptr<const config::Fleet> fleet) const;
};

}  // namespace mw::cmd
