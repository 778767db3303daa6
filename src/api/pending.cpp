// Whether the controller's own AbuseIPDB reporting still owes a sanction its
// report: the one place the sanction views ask the reporting engine.
#include "api/server.h"
#include "store/records.h"

namespace mw::api {

bool Server::reportPending(const store::Sanction& s) const {
  if (reporter == nullptr || !s.Enforced || !s.ReportState.empty()) return false;
  // The engine's machine list and considered mark are read here once the
  // reporting engine is linked into the console; until then the service
  // sets no reporter.
  return false;
}

}  // namespace mw::api
