// The service's owner-report sender: built once at start over the store,
// the abuse engines' contact resolver and reporting, and the console's
// X-ARF context, its loop run as a background job, woken by new sanctions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mail/mail.h"

namespace mw::api {
struct Server;
}
namespace mw::config {
struct Controller;
struct Fleet;
}  // namespace mw::config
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
struct AbuseEngines;

// The outbound account of owner reports to these recipients: the
// owner_reports account when it names an SMTP server (its From, else its
// user when that is an address), else the controller's mail block with an
// empty From (the sender then writes from the reporter's contact).
mail::Settings ownerReportSMTP(const config::Controller& c, const std::vector<std::string>& to);

// Builds the sender and starts its loop on jobs. current reads the
// snapshot in force; the desks come from abuse's contact resolver, AbuseOn
// from its AbuseIPDB reporting; the console gives the X-ARF context. abuse
// and the console stay alive as long as the jobs. keep files the sent
// copies (may be empty).
std::shared_ptr<ownerreport::Sender> startOwnerReports(
    store::Store& store, const log::Logger& log,
    std::function<std::shared_ptr<const config::Fleet>()> current, const AbuseEngines& abuse,
    api::Server& console, JobRunner& jobs,
    std::function<Status(const mw::Context&, std::string_view)> keep = {});

}  // namespace mw::cmd
