// The service's repeat-offender job and its escalation worker: the move of
// the orders to the sharing and the repeat-offender pass at start and 600 s
// after each pass, and the one worker that checks the reputation of the
// bans the new-sanctions hook queues.
#pragma once

#include <functional>

#include "base/error.h"
#include "timeutil/time.h"

namespace mw::api {
struct Server;
struct RecidivismResult;
}  // namespace mw::api
namespace mw::log {
class Logger;
}

namespace mw::cmd {

class JobRunner;

// One pass of the job: the move to the sharing, and only when it did not
// fail, the repeat-offender pass, each at the time now then reads; every
// outcome logged.
struct sharingPass {
  std::function<Status(const timeutil::Time&)> follow;
  std::function<api::RecidivismResult(const timeutil::Time&)> recidivism;
  std::function<timeutil::Time()> now;
  const log::Logger* log = nullptr;
  void operator()() const;
};

// Runs pass at once and 600 s after each pass ends, until the jobs stop.
void startSharingJob(JobRunner& jobs, sharingPass pass);

// The job over the console's passes and, with a reputation client, the
// escalation worker, which ends with the jobs (before the store closes).
void startRecidivism(api::Server& console, const log::Logger& log, JobRunner& jobs);

}  // namespace mw::cmd
