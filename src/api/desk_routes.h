// The owner-report desk's routes over its settings, engines, network
// owners, desk lists and reply templates: handlers taking the console
// server they run in, looked up by name beside its own desk handlers.
#pragma once

#include <string_view>

#include "api/access.h"

namespace mw::http {
class ResponseWriter;
struct Request;
}  // namespace mw::http

namespace mw::api {

struct Server;

using deskRoute = void (*)(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);

// The handler of that name among these routes; null when it is not one.
deskRoute deskRouteNamed(std::string_view name);

// Settings and status (desk_settings.cpp).
void handleOwnerReports(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleOwnerReportsSet(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
// Manual send and preview (desk_send.cpp).
void handleOwnerReportSend(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleOwnerReportPreview(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
// Mailbox and registries (desk_engines.cpp).
void handleBouncesCheck(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleMailboxPurge(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleRegistriesRefresh(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
// Network owners (desk_owners.cpp).
void handleNetworkOwner(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleNetworkOwnerSet(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleNetworkContactRefresh(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleNetworkContactSwitch(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleOwnerNetworks(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
// Unsubscribed and failing desks (desk_desks.cpp).
void handleDeskUnsubscribes(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleDeskUnsubscribeByHand(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleDeskResubscribe(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleFailingDesks(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleFailingDeskAck(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleFailingDeskRetry(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
// Reply templates (desk_templates.cpp).
void handleTemplates(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleSaveTemplate(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);
void handleDeleteTemplate(Server& s, http::ResponseWriter& w, http::Request& r, const principal& p);

}  // namespace mw::api
