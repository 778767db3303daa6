/*
 * Runs a periodic pass that first moves orders to the sharing and then handles repeat offenders,
 * and starts a one-time escalation worker when the console has a reputation client. The pass gets
 * its steps and its time as functions, so it can run without a console.
 */
#include "cmd/moatwarden-controller/recidivism.h"

#include <chrono>

#include "api/recidivism.h"
#include "api/server.h"
#include "cmd/moatwarden-controller/jobs.h"
#include "log/log.h"

namespace mw::cmd {

using namespace std::chrono_literals;

void sharingPass::operator()() const {
  if (Status st = follow(now()); !st) {
    if (log != nullptr)
      log->Warn("fleet orders: moving recidivism to the sharing", {{"err", st.error()}});
    return;
  }
  api::RecidivismResult r = recidivism(now());
  if (log == nullptr) return;
  // An error and a count are not exclusive: one pass can log both lines.
  if (!r.err) log->Warn("recidivism: ordering the machines", {{"err", r.err.error()}});
  if (r.addresses > 0) log->Info("recidivism: orders placed", {{"addresses", r.addresses}});
}

void startSharingJob(JobRunner& jobs, sharingPass pass) {
  jobs.After("sharing and repeat offenders", 0s, 600s,
             [pass = std::move(pass)](std::stop_token) { pass(); });
}

void startRecidivism(api::Server& console, const log::Logger& log, JobRunner& jobs) {
  // The jobs keep plain pointers to the console and the logger, so both must outlive them.
  api::Server* con = &console;
  sharingPass pass;
  pass.follow = [con](const timeutil::Time& t) { return con->FollowTheSharing(t); };
  pass.recidivism = [con](const timeutil::Time& t) { return con->Recidivism(t); };
  pass.now = [con] { return con->now(); };
  pass.log = &log;
  startSharingJob(jobs, std::move(pass));
  if (console.reputation != nullptr) {
    jobs.Once("reputation escalation", 0s,
              [con](std::stop_token stop) { con->RunEscalations(stop); });
  }
}

}  // namespace mw::cmd
