// The names of the desk routes of desk_routes.h.
#include "api/desk_routes.h"

#include <utility>

namespace mw::api {

// Finds a desk handler by its name in a fixed table and returns it as a plain function pointer, or
// null when the name is not listed, so the caller must test the result before calling it. The
// match is exact, including case.
deskRoute deskRouteNamed(std::string_view name) {
  // Built once, on the first call. A handler declared in the header can be found by name only if
  // it also has a row here.
  static const std::pair<std::string_view, deskRoute> kRoutes[] = {
      {"handleDeskUnsubscribes", &handleDeskUnsubscribes},
      {"handleDeskUnsubscribeByHand", &handleDeskUnsubscribeByHand},
      {"handleDeskResubscribe", &handleDeskResubscribe},
      {"handleFailingDesks", &handleFailingDesks},
      {"handleFailingDeskAck", &handleFailingDeskAck},
      {"handleFailingDeskRetry", &handleFailingDeskRetry},
      {"handleOwnerReports", &handleOwnerReports},
      {"handleOwnerReportsSet", &handleOwnerReportsSet},
      {"handleOwnerReportSend", &handleOwnerReportSend},
      {"handleOwnerReportPreview", &handleOwnerReportPreview},
      {"handleBouncesCheck", &handleBouncesCheck},
      {"handleMailboxPurge", &handleMailboxPurge},
      {"handleRegistriesRefresh", &handleRegistriesRefresh},
      {"handleNetworkOwner", &handleNetworkOwner},
      {"handleNetworkOwnerSet", &handleNetworkOwnerSet},
      {"handleNetworkContactRefresh", &handleNetworkContactRefresh},
      {"handleNetworkContactSwitch", &handleNetworkContactSwitch},
      {"handleOwnerNetworks", &handleOwnerNetworks},
      {"handleTemplates", &handleTemplates},
      {"handleSaveTemplate", &handleSaveTemplate},
      {"handleDeleteTemplate", &handleDeleteTemplate},
  };
  // Scanned in order, so the first row would win if a name appeared twice.
  for (const auto& [n, h] : kRoutes) {
    if (n == name) return h;
  }
  return nullptr;
}

}  // namespace mw::api
