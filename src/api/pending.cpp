// Whether the controller's own AbuseIPDB reporting still owes a sanction its
// report: the one place the sanction views ask the reporting engine.
#include "api/server.h"
#include "reporting/reporter.h"
#include "store/records.h"

namespace mw::api {

bool Server::reportPending(const store::Sanction& s) const {
  if (reporter == nullptr || !s.Enforced || !s.ReportState.empty()) return false;
  return reporter->ReportsFor(s.Agent) && reporter->Considered() < s.ID;
}

}  // namespace mw::api
