/*
 * Turns two static tables of routes into the HTTP handler that serves the console. A row names its
 * handler as text and says which guard stands in front of it; the Server methods look that name up
 * among the handler families, wrap what they find in the guard and register the result in a mux.
 * Control runs from Handler() through buildMux() and mount() to wrap(), which asks a HandlerSource
 * for the bare handler. Names are resolved while the mux is being filled, not for each request. A
 * name that no family knows still gets its route, which then answers 503, and built() tells such
 * rows from the rest.
 */
#include "api/routes.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/reply.h"
#include "api/server.h"
#include "ui/cookie.h"

namespace mw::api {

namespace {

// clang-format off
constexpr Route kRoutes[] = {
    {"GET /v1/version", Wrap::kAnyRole, "", "", 15, "handleVersion"},
    {"GET /v1/me", Wrap::kAnyRole, "", "", 15, "handleMe"},
    {"GET /v1/me/prefs", Wrap::kAnyRole, "", "", 15, "handleMePrefs"},
    {"PUT /v1/me/prefs", Wrap::kAnyRole, "", "", 15, "handlePutMePrefs"},
    {"PATCH /v1/me", Wrap::kAnyRole, "", "", 15, "handlePatchMe"},
    {"POST /v1/ui/slow", Wrap::kAnyRole, "", "", 15, "handleUISlow"},
    {"GET /v1/geoip", Wrap::kAnyRole, "", "", 8, "handleGeoIP"},
    {"GET /v1/agents", Wrap::kScoped, "activity", "read", 9, "handleAgents"},
    {"GET /v1/agents/{host}", Wrap::kScoped, "activity", "read", 9, "handleAgent"},
    {"GET /v1/sanctions", Wrap::kScoped, "activity", "read", 8, "handleSanctions"},
    {"GET /v1/sanctions/{id}", Wrap::kScoped, "activity", "read", 8, "handleSanction"},
    {"GET /v1/sanctions/facets", Wrap::kScoped, "activity", "read", 8, "handleFacets"},
    {"GET /v1/sanctions/series", Wrap::kScoped, "activity", "read", 8, "handleSeries"},
    {"GET /v1/sanctions/export", Wrap::kScoped, "activity", "read", 8, "handleSanctionsExport"},
    {"GET /v1/sanctions/summary", Wrap::kScoped, "activity", "read", 8, "handleSanctionsSummary"},
    {"GET /v1/watched", Wrap::kScoped, "activity", "read", 8, "handleWatched"},
    {"GET /v1/hits", Wrap::kScoped, "activity", "read", 8, "handleHits"},
    {"GET /v1/networks/{asn}", Wrap::kScoped, "activity", "read", 8, "handleNetwork"},
    {"GET /v1/networks/{asn}/report", Wrap::kScoped, "activity", "read", 8, "handleNetworkReport"},
    {"GET /v1/rdns/{value}", Wrap::kScoped, "activity", "read", 13, "handleRDNS"},
    {"GET /v1/offenders/{value...}", Wrap::kScoped, "activity", "read", 8, "handleOffender"},
    {"GET /v1/covering", Wrap::kScoped, "activity", "read", 9, "handleCovering"},
    {"GET /v1/exemptions", Wrap::kScoped, "activity", "read", 9, "handleExemptions"},
    {"GET /v1/lists", Wrap::kScoped, "lists", "read", 10, "handleLists"},
    {"GET /v1/lists/catalogue", Wrap::kScoped, "lists", "read", 10, "handleListCatalogue"},
    {"GET /v1/lists/{name}", Wrap::kScoped, "lists", "read", 10, "handleList"},
    {"GET /v1/sources", Wrap::kScoped, "lists", "read", 10, "handleSources"},
    {"POST /v1/lists/own", Wrap::kScoped, "lists", "write", 10, "handleListOwn"},
    {"POST /v1/sources/own", Wrap::kScoped, "lists", "write", 10, "handleSourceOwn"},
    {"GET /v1/agents/{host}/declaration", Wrap::kScoped, "rules", "read", 9, "handleDeclaration"},
    {"GET /v1/agents/{host}/rules", Wrap::kScoped, "rules", "read", 14, "handleAgentRules"},
    {"POST /v1/lifts", Wrap::kScoped, "sanctions", "write", 9, "handleLift"},
    {"POST /v1/rules/{rule}/lift", Wrap::kScoped, "sanctions", "write", 9, "handleLiftByRule"},
    {"POST /v1/bans", Wrap::kScoped, "sanctions", "write", 9, "handleBan"},
    {"POST /v1/exemptions", Wrap::kScoped, "exemptions", "write", 9, "handleExempt"},
    {"DELETE /v1/exemptions", Wrap::kScoped, "exemptions", "write", 9, "handleUnexempt"},
    {"GET /v1/reputation/own", Wrap::kScoped, "reputation", "read", 11, "handleOwnReputation"},
    {"GET /v1/reputation/{value}", Wrap::kScoped, "reputation", "read", 15, "handleReputation"},
    {"POST /v1/agents/{host}/reputation/check", Wrap::kScoped, "reputation", "write", 11, "handleAgentReputationCheck"},
    {"PATCH /v1/reputation/own", Wrap::kScoped, "reputation", "write", 11, "handleOwnReputation"},
    {"POST /v1/reputation/own/check", Wrap::kScoped, "reputation", "write", 11, "handleOwnReputationCheck"},
    {"PATCH /v1/agents/{host}/declaration", Wrap::kOwned, "", "", 9, "handlePatchDeclaration"},
    {"GET /v1/accounts", Wrap::kAuth, "", "", 7, "handleAccounts"},
    {"POST /v1/accounts", Wrap::kAuth, "", "", 7, "handleCreateAccount"},
    {"PATCH /v1/accounts/{name}", Wrap::kAuth, "", "", 7, "handlePatchAccount"},
    {"POST /v1/accounts/{name}/password", Wrap::kAuth, "", "", 7, "handleSetPassword"},
    {"POST /v1/accounts/{name}/totp", Wrap::kAuth, "", "", 7, "handleEnrolTOTP"},
    {"DELETE /v1/accounts/{name}/totp", Wrap::kAuth, "", "", 7, "handleDropTOTP"},
    {"DELETE /v1/accounts/{name}", Wrap::kAuth, "", "", 7, "handleDisableAccount"},
    {"GET /v1/tokens", Wrap::kAuth, "", "", 7, "handleTokens"},
    {"POST /v1/tokens", Wrap::kAuth, "", "", 7, "handleCreateToken"},
    {"DELETE /v1/tokens/{name}", Wrap::kAuth, "", "", 7, "handleRevokeToken"},
    {"GET /v1/audit", Wrap::kAuth, "", "", 7, "handleAudit"},
    {"GET /v1/audit/facets", Wrap::kAuth, "", "", 7, "handleAuditFacets"},
    {"GET /v1/stats", Wrap::kAuth, "", "", 8, "handleStats"},
    {"GET /v1/networks", Wrap::kAuth, "", "", 8, "handleNetworkSearch"},
    {"GET /v1/networks/{asn}/activity", Wrap::kAuth, "", "", 8, "handleNetworkActivity"},
    {"GET /v1/networks/{asn}/sanctions", Wrap::kAuth, "", "", 8, "handlePrefixSanctions"},
    {"GET /v1/addresses/{addr}/network", Wrap::kAuth, "", "", 8, "handleAddressNetwork"},
    {"POST /v1/geoip/refresh", Wrap::kAuth, "", "", 8, "handleGeoIPRefresh"},
    {"PATCH /v1/geoip", Wrap::kAuth, "", "", 8, "handleGeoIPSettings"},
    {"GET /v1/fleet", Wrap::kAuth, "", "", 9, "handleFleet"},
    {"POST /v1/fleet/repair", Wrap::kAuth, "", "", 9, "handleFleetRepair"},
    {"POST /v1/agents/{host}/resync", Wrap::kAuth, "", "", 9, "handleResync"},
    {"POST /v1/agents/{host}/revoke", Wrap::kAuth, "", "", 9, "handleRevokeAgent"},
    {"POST /v1/addresses/check", Wrap::kAuth, "", "", 9, "handleCheckAddresses"},
    {"POST /v1/reports/withdraw", Wrap::kAuth, "", "", 9, "handleWithdrawReport"},
    {"GET /v1/bans", Wrap::kAuth, "", "", 9, "handleBansList"},
    {"GET /v1/presets", Wrap::kAuth, "", "", 9, "handlePresets"},
    {"GET /v1/join-tokens", Wrap::kAuth, "", "", 9, "handleJoinTokens"},
    {"POST /v1/join-tokens", Wrap::kAuth, "", "", 9, "handleJoinToken"},
    {"DELETE /v1/join-tokens/{id}", Wrap::kAuth, "", "", 9, "handleRevokeJoinToken"},
    {"POST /v1/lists", Wrap::kAuth, "", "", 10, "handleCreateList"},
    {"POST /v1/lists/preview", Wrap::kAuth, "", "", 10, "handleListPreview"},
    {"POST /v1/lists/{name}/refresh", Wrap::kAuth, "", "", 10, "handleRefreshList"},
    {"PATCH /v1/lists/{name}", Wrap::kAuth, "", "", 10, "handlePatchList"},
    {"DELETE /v1/lists/{name}", Wrap::kAuth, "", "", 10, "handleDeleteList"},
    {"GET /v1/networks/{asn}/offenders", Wrap::kAuth, "", "", 10, "handleNetworkOffenders"},
    {"PATCH /v1/sources", Wrap::kAuth, "", "", 10, "handlePatchSources"},
    {"POST /v1/sources/custom", Wrap::kAuth, "", "", 10, "handleAddCustomSource"},
    {"DELETE /v1/sources/custom/{name}", Wrap::kAuth, "", "", 10, "handleRemoveCustomSource"},
    {"POST /v1/sources/{name}/refresh", Wrap::kAuth, "", "", 10, "handleRefreshSource"},
    {"GET /v1/networks/browse", Wrap::kAuth, "", "", 12, "handleNetworksBrowse"},
    {"GET /v1/networks/{asn}/owner", Wrap::kAuth, "", "", 12, "handleNetworkOwner"},
    {"PATCH /v1/networks/{asn}/owner", Wrap::kAuth, "", "", 12, "handleNetworkOwnerSet"},
    {"POST /v1/networks/{asn}/contact", Wrap::kAuth, "", "", 12, "handleNetworkContactRefresh"},
    {"POST /v1/networks/{asn}/contact/switch", Wrap::kAuth, "", "", 12, "handleNetworkContactSwitch"},
    {"GET /v1/owner-reports", Wrap::kAuth, "", "", 12, "handleOwnerReports"},
    {"PATCH /v1/owner-reports", Wrap::kAuth, "", "", 12, "handleOwnerReportsSet"},
    {"GET /v1/owner-reports/networks", Wrap::kAuth, "", "", 12, "handleOwnerNetworks"},
    {"GET /v1/owner-reports/unsubscribes", Wrap::kAuth, "", "", 12, "handleDeskUnsubscribes"},
    {"POST /v1/owner-reports/unsubscribes", Wrap::kAuth, "", "", 12, "handleDeskUnsubscribeByHand"},
    {"DELETE /v1/owner-reports/unsubscribes/{email}", Wrap::kAuth, "", "", 12, "handleDeskResubscribe"},
    {"GET /v1/owner-reports/failing", Wrap::kAuth, "", "", 12, "handleFailingDesks"},
    {"DELETE /v1/owner-reports/failing/{email}", Wrap::kAuth, "", "", 12, "handleFailingDeskRetry"},
    {"POST /v1/owner-reports/failing/{email}/ack", Wrap::kAuth, "", "", 12, "handleFailingDeskAck"},
    {"POST /v1/owner-reports/send", Wrap::kAuth, "", "", 12, "handleOwnerReportSend"},
    {"POST /v1/owner-reports/bounces/check", Wrap::kAuth, "", "", 12, "handleBouncesCheck"},
    {"GET /v1/owner-reports/list", Wrap::kAuth, "", "", 12, "handleOwnerReportsList"},
    {"POST /v1/owner-reports/preview", Wrap::kAuth, "", "", 12, "handleOwnerReportPreview"},
    {"POST /v1/owner-reports/purge", Wrap::kAuth, "", "", 12, "handleMailboxPurge"},
    {"POST /v1/owner-reports/registries/refresh", Wrap::kAuth, "", "", 12, "handleRegistriesRefresh"},
    {"GET /v1/owner-reports/count", Wrap::kAuth, "", "", 12, "handleOwnerReportsCount"},
    {"GET /v1/owner-reports/{id}", Wrap::kAuth, "", "", 12, "handleOwnerReportGet"},
    {"POST /v1/owner-reports/{id}/reply", Wrap::kAuth, "", "", 12, "handleOwnerReportReply"},
    {"POST /v1/owner-reports/{id}/forward", Wrap::kAuth, "", "", 12, "handleOwnerReportForward"},
    {"POST /v1/owner-reports/{id}/handled", Wrap::kAuth, "", "", 12, "handleOwnerReportHandled"},
    {"GET /v1/owner-reports/replies", Wrap::kAuth, "", "", 12, "handleReplies"},
    {"PATCH /v1/owner-reports/replies/{id}", Wrap::kAuth, "", "", 12, "handleReplySet"},
    {"POST /v1/owner-reports/replies/{id}/reply", Wrap::kAuth, "", "", 12, "handleReplyAnswer"},
    {"POST /v1/owner-reports/replies/{id}/forward", Wrap::kAuth, "", "", 12, "handleReplyForward"},
    {"POST /v1/owner-reports/replies/acknowledge", Wrap::kAuth, "", "", 12, "handleRepliesAcknowledge"},
    {"POST /v1/owner-reports/replies/retie", Wrap::kAuth, "", "", 12, "handleRepliesRetie"},
    {"GET /v1/owner-reports/replies/{id}/files/{n}", Wrap::kAuth, "", "", 12, "handleReplyFile"},
    {"GET /v1/owner-reports/replies/{id}/thread", Wrap::kAuth, "", "", 12, "handleReplyThread"},
    {"GET /v1/templates", Wrap::kAuth, "", "", 12, "handleTemplates"},
    {"POST /v1/templates", Wrap::kAuth, "", "", 12, "handleSaveTemplate"},
    {"DELETE /v1/templates/{id}", Wrap::kAuth, "", "", 12, "handleDeleteTemplate"},
    {"GET /v1/requests", Wrap::kAuth, "", "", 13, "handleRequests"},
    {"GET /v1/requests/count", Wrap::kAuth, "", "", 13, "handleRequestCount"},
    {"GET /v1/requests/page", Wrap::kAuth, "", "", 13, "handleRequestPage"},
    {"POST /v1/requests/{id}/{decision}", Wrap::kAuth, "", "", 13, "handleRequestDecide"},
    {"GET /v1/packs", Wrap::kAuth, "", "", 14, "handlePacks"},
    {"POST /v1/packs", Wrap::kAuth, "", "", 14, "handleCreatePack"},
    {"PATCH /v1/packs/{name}", Wrap::kAuth, "", "", 14, "handlePatchPack"},
    {"DELETE /v1/packs/{name}", Wrap::kAuth, "", "", 14, "handleDeletePack"},
    {"GET /v1/rules", Wrap::kAuth, "", "", 14, "handleRules"},
    {"POST /v1/rules", Wrap::kAuth, "", "", 14, "handleCreateRule"},
    {"PATCH /v1/rules/{name}", Wrap::kAuth, "", "", 14, "handlePatchRule"},
    {"DELETE /v1/rules/{name}", Wrap::kAuth, "", "", 14, "handleDeleteRule"},
    {"GET /v1/parsers", Wrap::kAuth, "", "", 14, "handleParsers"},
    {"POST /v1/parsers", Wrap::kAuth, "", "", 14, "handleCreateParser"},
    {"POST /v1/parsers/test", Wrap::kAuth, "", "", 14, "handleTestRegex"},
    {"PATCH /v1/parsers/{name}", Wrap::kAuth, "", "", 14, "handlePatchParser"},
    {"DELETE /v1/parsers/{name}", Wrap::kAuth, "", "", 14, "handleDeleteParser"},
    {"GET /v1/policies", Wrap::kAuth, "", "", 14, "handlePolicies"},
    {"POST /v1/policies", Wrap::kAuth, "", "", 14, "handleCreatePolicy"},
    {"PATCH /v1/policies/{name}", Wrap::kAuth, "", "", 14, "handlePatchPolicy"},
    {"DELETE /v1/policies/{name}", Wrap::kAuth, "", "", 14, "handleDeletePolicy"},
    {"GET /v1/reports", Wrap::kAuth, "", "", 14, "handleReports"},
    {"POST /v1/reports", Wrap::kAuth, "", "", 14, "handleCreateReport"},
    {"PATCH /v1/reports/{name}", Wrap::kAuth, "", "", 14, "handlePatchReport"},
    {"DELETE /v1/reports/{name}", Wrap::kAuth, "", "", 14, "handleDeleteReport"},
    {"GET /v1/files/{path...}", Wrap::kAuth, "", "", 14, "handleGetFile"},
    {"PUT /v1/files/{path...}", Wrap::kAuth, "", "", 14, "handlePutFile"},
    {"GET /v1/me/exempt", Wrap::kAuth, "", "", 15, "handleMeExempt"},
    {"GET /v1/public", Wrap::kAuth, "", "", 15, "handlePublicSettings"},
    {"PATCH /v1/public", Wrap::kAuth, "", "", 15, "handlePublicSettings"},
    {"GET /v1/mail", Wrap::kAuth, "", "", 15, "handleMailSettings"},
    {"PATCH /v1/mail", Wrap::kAuth, "", "", 15, "handleMailSettings"},
    {"POST /v1/mail/test", Wrap::kAuth, "", "", 15, "handleMailTest"},
    {"GET /v1/agent-defaults", Wrap::kAuth, "", "", 15, "handleAgentDefaults"},
    {"PATCH /v1/agent-defaults", Wrap::kAuth, "", "", 15, "handleAgentDefaults"},
    {"GET /v1/ipv6", Wrap::kAuth, "", "", 15, "handleIPv6Settings"},
    {"PATCH /v1/ipv6", Wrap::kAuth, "", "", 15, "handleIPv6Settings"},
    {"GET /v1/console", Wrap::kAuth, "", "", 15, "handleConsoleGet"},
    {"PATCH /v1/console", Wrap::kAuth, "", "", 15, "handleConsoleSettings"},
    {"GET /v1/reporting", Wrap::kAuth, "", "", 15, "handleReportingSettings"},
    {"PATCH /v1/reporting", Wrap::kAuth, "", "", 15, "handleReportingSettings"},
    {"GET /v1/config", Wrap::kAuth, "", "", 15, "handleConfig"},
    {"POST /v1/config/reload", Wrap::kAuth, "", "", 15, "handleReload"},
    {"POST /v1/config/validate", Wrap::kAuth, "", "", 15, "handleValidate"},
    {"GET /v1/retention", Wrap::kAuth, "", "", 15, "handleRetention"},
    {"PATCH /v1/retention", Wrap::kAuth, "", "", 15, "handleRetention"},
    {"GET /v1/maintenance", Wrap::kAuth, "", "", 15, "handleMaintenance"},
    {"POST /v1/maintenance/prune", Wrap::kAuth, "", "", 15, "handlePrune"},
    {"POST /v1/maintenance/vacuum", Wrap::kAuth, "", "", 15, "handleVacuum"},
    {"GET /v1/vitals", Wrap::kAuth, "", "", 15, "handleVitals"},
    {"GET /v1/updates", Wrap::kAuth, "", "", 15, "handleUpdates"},
    {"GET /unblock", Wrap::kNone, "", "", 13, "handlePublicPage"},
    {"GET /unblock/", Wrap::kNone, "", "", 13, "redirectUnblock"},
    {"/unsubscribe", Wrap::kNone, "", "", 13, "handleUnsubscribe"},
    {"GET /public/enabled", Wrap::kCors, "", "", 13, "handlePublicEnabled"},
    {"/public/me", Wrap::kCors, "", "", 13, "handlePublicMe"},
    {"/public/unblock", Wrap::kCors, "", "", 13, "handlePublicUnblock"},
    {"/public/check", Wrap::kCors, "", "", 13, "handlePublicCheck"},
    {"/public/request", Wrap::kCors, "", "", 13, "handlePublicRequest"},
};

// Kept apart from kRoutes so that these rows can be listed by ownerRoutes() and mounted by
// mountOwners() without the others. buildMux() puts both tables into one mux, so a pattern here
// must not clash with one in kRoutes. Area and level stay empty because wrap() reads them for
// Wrap::kScoped rows and for no other kind.
constexpr Route kOwnerRoutes[] = {
    {"GET /v1/owners", Wrap::kAuth, "", "", 7, "handleOwners"},
    {"POST /v1/owners", Wrap::kAuth, "", "", 7, "handleCreateOwner"},
    {"GET /v1/owners/{name}", Wrap::kAuth, "", "", 7, "handleOwner"},
    {"PATCH /v1/owners/{name}", Wrap::kAuth, "", "", 7, "handlePatchOwner"},
    {"DELETE /v1/owners/{name}", Wrap::kAuth, "", "", 7, "handleDeleteOwner"},
    {"POST /v1/owners/{name}/resources", Wrap::kAuth, "", "", 7, "handleAddOwnerResource"},
    {"DELETE /v1/owners/{name}/resources", Wrap::kAuth, "", "", 7, "handleRemoveOwnerResource"},
    {"GET /v1/permissions", Wrap::kAuth, "", "", 7, "handlePermissionAreas"},
};
// clang-format on

// A route whose handler this build does not have yet.
void notBuilt(http::ResponseWriter& w) {
  fail(w, http::kStatusServiceUnavailable, "not in this build");
}
// The same as plain functions, so built() can tell them from handlers.
void notBuiltGuarded(http::ResponseWriter& w, http::Request&, const principal&) { notBuilt(w); }
// The signature has to stay identical to PlainFn, as that of notBuiltGuarded has to match
// GuardedFn. built() asks the stored callable for exactly that pointer type; were the two to drift
// apart, target() would give null and an absent handler would be reported as built.
void notBuiltPlain(http::ResponseWriter& w, http::Request&) { notBuilt(w); }
using GuardedFn = void (*)(http::ResponseWriter&, http::Request&, const principal&);
using PlainFn = void (*)(http::ResponseWriter&, http::Request&);

}  // namespace

// A view of the static array, good for the life of the program. It leaves out the rows of
// kOwnerRoutes, so a caller who wants every route of the console has to read ownerRoutes() as
// well.
std::span<const Route> routeTable() { return kRoutes; }
// The second half of what buildMux() mounts, as a view of static storage like routeTable().
std::span<const Route> ownerRoutes() { return kOwnerRoutes; }

// Finds the handler for a row whose guard hands over a principal. Each family is asked in turn and
// gives an empty callable for a name it does not know, so the first one that answers wins: a name
// claimed by two families goes to the earlier in this list. A new family has to be added to this
// chain before its routes can work. Rows may share a name, as GET and PATCH /v1/retention do with
// handleRetention; both then get what the same lookup returns.
Guarded Server::guardedHandler(const Route& rt) {
  if (auto h = peopleHandler(rt.handler)) return h;
  if (auto h = meHandler(rt.handler)) return h;
  if (auto h = fleetHandler(rt.handler)) return h;
  if (auto h = machinesHandler(rt.handler)) return h;
  if (auto h = reputationHandler(rt.handler)) return h;
  if (auto h = viewsHandler(rt.handler)) return h;
  if (auto h = listsHandler(rt.handler)) return h;
  if (auto h = publicGuarded(rt.handler)) return h;
  if (auto h = languageHandler(rt.handler)) return h;
  if (auto h = deskHandler(rt.handler)) return h;
  if (auto h = settingsHandler(rt.handler)) return h;
  // The result is never empty, so callers wrap it without a check. The price is that a misspelt
  // handler name in the table does not stop the mount: it shows up as a 503 on that route and as
  // false from built().
  return notBuiltGuarded;
}

http::Handler Server::plainHandler(const Route& rt) {
  // Answered here and not by publicHandler(), since it needs nothing from the Server. The row "GET
  // /unblock/" leads here and sends the browser to "/unblock", which has a row of its own. The 301
  // is permanent, so browsers may remember it and skip the first request next time.
  if (rt.handler == "redirectUnblock") {
    return [](http::ResponseWriter& w, http::Request& r) {
      http::Redirect(w, r, "/unblock", http::kStatusMovedPermanently);
    };
  }
  if (auto h = publicHandler(rt.handler)) return h;
  return notBuiltPlain;
}

bool Server::built(const Route& rt) {
  // This split has to agree with the one in wrap(): kNone and kCors rows take plain handlers, the
  // named others guarded ones. Should a new kind of Wrap use plain handlers, it must be added here
  // too, or its names would be sought among the guarded families and reported as not built.
  if (rt.wrap == Wrap::kNone || rt.wrap == Wrap::kCors) {
    auto h = plainHandler(rt);
    // target() gives null when the callable holds any type other than PlainFn. The lambda for
    // redirectUnblock is such a case: fn is null, so the row counts as built. A handler stored as
    // an ordinary function gives a pointer, but to another address, and counts as built as well.
    // For a name nobody knows, fn points at notBuiltPlain and the answer is false.
    const auto* fn = h.target<PlainFn>();
    return !(fn && *fn == &notBuiltPlain);
  }
  auto h = guardedHandler(rt);
  const auto* fn = h.target<GuardedFn>();
  return !(fn && *fn == &notBuiltGuarded);
}

// The source used in service: both lookups go back to this Server. Another HandlerSource passed to
// buildMux() or mount() keeps the same patterns and guards but puts different handlers behind
// them.
HandlerSource Server::ownHandlers() {
  // The lambdas hold a bare this, so the source must not be used once the Server is gone.
  return {[this](const Route& rt) { return guardedHandler(rt); },
          [this](const Route& rt) { return plainHandler(rt); }};
}

http::Handler Server::wrap(const Route& rt, const HandlerSource& src) {
  switch (rt.wrap) {
    // No guard at all: the handler gets the request just as the mux passes it on, so whatever has
    // to be checked is up to the handler.
    case Wrap::kNone:
      return src.plain(rt);
    case Wrap::kCors:
      return cors(src.plain(rt));
    case Wrap::kAuth:
      return auth(src.guarded(rt));
    case Wrap::kOwned:
      return owned(src.guarded(rt));
    // The one kind that reads area and level. The row "POST /v1/bans", for example, becomes
    // scoped("sanctions", "write", handler), while "GET /v1/hits" becomes scoped("activity",
    // "read", handler). Both fields must be filled in for such a row.
    case Wrap::kScoped:
      return scoped(std::string(rt.area), std::string(rt.level), src.guarded(rt));
    case Wrap::kAnyRole:
      return anyRole(src.guarded(rt));
  }
  return src.plain(rt);
}

// Registers the rows in table order and stops at the first one the mux refuses. Rows before it
// stay registered, so after a failure the mux is only partly filled and should be dropped, as
// buildMux() does. An empty span succeeds and changes nothing.
Status Server::mount(http::Mux& mux, std::span<const Route> routes, const HandlerSource& src) {
  for (const auto& rt : routes) {
    if (auto st = mux.Handle(rt.pattern, wrap(rt, src)); !st) {
      // The pattern goes in front because the caller sees one message for a whole table: a refusal
      // of the row "GET /v1/me" reads "GET /v1/me: " and then the reason given by the mux.
      return Fail(std::string(rt.pattern) + ": " + st.error().message());
    }
  }
  return {};
}

// Adds the owner rows to a mux the caller already has, with the same guards and the same form of
// error as mount().
Status Server::mountOwners(http::Mux& mux, const HandlerSource& src) {
  return mount(mux, kOwnerRoutes, src);
}

// Gives either a mux with both tables in it or the first error, never a half-filled one: on
// failure the local mux goes away with the return.
Result<http::Mux> Server::buildMux(const HandlerSource& src) {
  http::Mux mux;
  if (auto st = mount(mux, kRoutes, src); !st) return Fail(st.error());
  // Mounted second, so a clash between the two tables is reported under the pattern of the owner
  // row, even if the row to change is the one in kRoutes.
  if (auto st = mountOwners(mux, src); !st) return Fail(st.error());
  return mux;
}

// The entry point for serving: builds the mux with this Server's own handlers and returns it as a
// single handler. Each call builds a new mux, and a table that cannot be mounted ends the process
// here instead of leaving some routes out.
http::Handler Server::Handler() {
  auto mux = buildMux(ownHandlers());
  if (!mux) {
    // The table is fixed at build time: a conflict is a fault of this build.
    std::fprintf(stderr, "console routes: %s\n", mux.error().message().c_str());
    // abort() need not flush open streams. The message is still out by then, since stderr is not
    // fully buffered and the line ends in a newline.
    std::abort();
  }
  // Answers of the API hold credentials' views and secrets: no cache keeps
  // them, no browser reads them as anything but what they say. A handler
  // may still set its own Cache-Control. Set ahead of the routing rather
  // than around the mux, so the server still tells the routes apart: one
  // slow route holding the workers then leaves the others served.
  return mux->AsHandler([](http::ResponseWriter& w, const http::Request& r) {
    // Looks at the path of the request and not at a matched pattern, so a path under /v1/ that has
    // no route gets these headers too. The closing slash counts: "/v1/me" matches, while
    // "/unblock" and "/public/me" do not and get neither header from here.
    if (r.path.starts_with("/v1/")) {
      w.header().Set("X-Content-Type-Options", "nosniff");
      w.header().Set("Cache-Control", "no-store");
    }
    // Outside the test on the path, so it also runs for the public pages and the /public/ routes,
    // not just for the API.
    ui::SetTransportSecurity(w, r);
  });
}

}  // namespace mw::api
