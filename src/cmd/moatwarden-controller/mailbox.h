// The service's mailbox poller: reads the reporting mailbox's bounces and
// desk replies with the pattern set in force, finds other desks through the
// contact resolver and sends bounced reports again through the owner-report
// sender, whose sent copies it files.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace mw::bounces {
class Poller;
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
namespace mw::ownerreport {
class Sender;
}
namespace mw::store {
class Store;
}

namespace mw::cmd {

class JobRunner;

// The poller over the store, its settings from the snapshot in force, the
// reply patterns of config_dir; not started. contacts may be null.
std::shared_ptr<bounces::Poller> makeMailbox(
    store::Store& store, const log::Logger& log,
    std::function<std::shared_ptr<const config::Fleet>()> current, std::string config_dir,
    contacts::Resolver* contacts);

// Resends through sender (a report whose sanction is gone is not sent) and
// starts the poller's loop on jobs.
void startMailbox(const std::shared_ptr<bounces::Poller>& poller,
                  std::shared_ptr<ownerreport::Sender> sender, store::Store& store, JobRunner& jobs);

}  // namespace mw::cmd
