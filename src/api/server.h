// The console API: one Server record whose fields start-up fills, and whose
// methods are the console's handlers and the access middleware around them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/access.h"
#include "api/delta.h"
#include "api/hashing.h"
#include "api/mailqueue.h"
#include "api/memo.h"
#include "api/public.h"
#include "api/reputation.h"
#include "api/report_rows.h"
#include "api/reputation_escalation.h"
#include "api/queries.h"
#include "api/routes.h"
#include "api/throttle.h"
#include "base/context.h"
#include "base/error.h"
#include "config/change.h"
#include "http/download.h"
#include "http/handler.h"
#include "json/writer.h"
#include "timeutil/duration.h"
#include "timeutil/time.h"
#include "version/version.h"

namespace mw::agent::geoip {
class Resolver;
struct Location;
}
namespace mw::bounces {
class Poller;
}
namespace mw::contacts {
class Resolver;
}
namespace mw::config {
struct Agent;
struct ControllerPatch;
struct DeclarationPatch;
struct Fleet;
struct List;
struct Public;
}
namespace mw::geoip {
class Downloads;
}
namespace mw::lists {
class Applier;
struct Preset;
}
namespace mw::reputation {
class Client;
}
namespace mw::log {
class Logger;
}
namespace mw::net {
class Addr;
class Prefix;
class Values;
}  // namespace mw::net
namespace mw::ownerreport {
class Sender;
}
namespace mw::reporting {
class Reporter;
}
namespace mw::rirdb {
class DB;
}
namespace mw::sources {
class Runner;
}
namespace mw::store {
class Store;
struct Agent;
struct ListFilter;
struct Sanction;
struct Reputation;
}  // namespace mw::store
namespace mw::transport {
class Server;
struct Watched;
}  // namespace mw::transport
namespace mw::updates {
class Checker;
}
namespace mw::vitals {
struct Counters;
struct Vitals;
}
namespace mw::xarf {
struct Context;
}

namespace mw::api {

struct liftOut;
struct exemptIn;
struct exemptKind;
struct recidivismEffective;
struct recidivismSink;
struct RecidivismResult;
class recidivismPlan;
class recidivismLedger;
struct agentOut;
struct declarationOut;
struct listMatcher;
struct listMatchers;
struct coverOut;
struct banBrief;
struct listOut;
struct listFile;
struct listIn;
struct configOut;
struct reportMeta;
struct summaryOut;

// What an edit hands back when it refuses itself: the status to answer with
// (400 when an edit's error carries none).
struct EditStatus {
  int code = http::kStatusBadRequest;
};

// The new bytes of a configuration file, given its previous bytes (absent
// when it does not exist); an error is answered with its EditStatus.
using Edit = std::function<Result<std::string>(const std::optional<std::string>& previous)>;

// What an edit of a configuration file under the configuration lock came
// to: it stands, or the status and text to answer with.
struct EditOutcome {
  bool stands = false;
  bool refused = false;  // the loader refused the edited tree (then put back, or not)
  int status = 0;
  std::string message;
  std::string err;  // the edit's, the file's or the loader's error
};

// The console listener's cap on request bodies: above readJSON's own 1 MiB,
// so a body up to here gets readJSON's 400 and only a larger one the 413.
inline constexpr std::size_t kConsoleBody = 2 << 20;

// The exemption-source refreshes that handlers queued on the job runner, by
// name: asking again for a queued name joins the refresh already queued.
class refreshQueue {
 public:
  // Whether name was not queued yet (it is now).
  bool add(const std::string& name);
  void done(const std::string& name);

 private:
  std::mutex mu_;
  std::set<std::string> names_;
};

struct Server {
  // A console with a configuration lock of its own (tests and tools).
  Server() : configMu(ownConfigMu_) {}
  // A console that shares the service's configuration lock, which must
  // outlive it.
  explicit Server(std::mutex& config_mu) : configMu(config_mu) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  store::Store* store = nullptr;
  // The agent link: the live configuration, declarations and the agents'
  // watched lists. Unset in some tests, where fleet stands in.
  transport::Server* agents = nullptr;
  // The live configuration snapshot; may be unset in tests.
  std::function<std::shared_ptr<const config::Fleet>()> fleet;
  // The snapshot in force: the agent link's, else fleet's; null without
  // either. Read once per use, never kept across requests.
  std::shared_ptr<const config::Fleet> liveFleet() const;
  // Address lookups; absent or not ready, rows go without geo detail.
  agent::geoip::Resolver* geo = nullptr;
  // The geo source chosen at start, for a console without agent link.
  std::string geoSource;
  // AbuseIPDB reporting on the machines' behalf; absent, no sanction is
  // shown as pending a report.
  reporting::Reporter* reporter = nullptr;
  // Tokens of the delta replies of polled lists.
  deltaCache deltas;
  const log::Logger* log = nullptr;
  vitals::Counters* vitals = nullptr;
  std::string build;  // sent as X-Moat-Build when not empty
  std::string configDir;
  // Loads the configuration directory again and puts it in service; called
  // with configMu held, so it must not take that lock itself.
  std::function<Status()> reload;
  // The service's configuration lock: held over a console edit's write, the
  // reload and the revert, so edits and the service's own reloads never
  // interleave.
  std::mutex& configMu;
  // The clock of credential checks and handlers.
  std::function<timeutil::Time()> now = [] { return timeutil::Time::Now(); };
  // The lists engine; absent when lists are not running.
  lists::Applier* Lists = nullptr;
  // The exemption-source runner; its refreshes take configMu themselves, so
  // a caller never holds that lock around one.
  ::mw::sources::Runner* sources = nullptr;

  // The X-ARF context of documents of `lines` log lines made at now: the
  // reporter identity, rule areas, machine addresses (by host and by
  // display name, the host name winning), targets and the AbuseIPDB
  // composer. Built anew on every call; a failing store leaves tables empty.
  xarf::Context xarfContextOf(int lines, const timeutil::Time& now);
  // The same, for the owner-report sender.
  xarf::Context XARFContext(int lines, const timeutil::Time& now);

  // Under the configuration lock: reads path (absent: no file), replaces it
  // whole with edit's bytes (a new file 0600, its folder made) unless it
  // changed since the read (409 "%s changed on disk meanwhile — nothing
  // written, try again"), and reloads. On a refused reload puts the
  // previous bytes back or removes a new file, unless the file changed
  // again meanwhile, then leaves it as found and logs an error; answers 422
  // and returns false. A new file gets `fresh`; `subject` goes before each
  // 422 text ("the exemption was refused by the loader and reverted").
  bool reloadOrRevert(http::ResponseWriter& w, const std::string& path, const Edit& edit,
                      mode_t fresh = 0600, std::string_view subject = {});
  // reloadOrRevert's locked step, for a caller that answers otherwise.
  EditOutcome lockedEdit(const std::string& path, const Edit& edit, mode_t fresh = 0600,
                         std::string_view subject = {});

  // A change of the rule library or of a raw file: computes the Change
  // against the snapshot in force and writes it.
  using ChangeStep = std::function<Result<config::Change>(const config::Fleet& in_force)>;
  // Under the configuration lock: runs step with the snapshot in force
  // (liveFleet; its error answered 400, or its EditStatus, 409 when the file
  // changed since it was read), then reloads. A refused reload reverts the
  // change, unless the file changed again meanwhile, reloads once more
  // ("reload after revert" logged when that fails) and answers 422 with the
  // first errors; returns whether the change stands. (change.cpp)
  bool reloadOrRevertChange(http::ResponseWriter& w, const ChangeStep& step);
  // The answer to a refused reload after `change` was carried out: the
  // change reverted (unless its file changed again meanwhile, or the revert
  // fails: both logged at error level), the tree reloaded once more when
  // `reload_again`, and 422 with the loader's errors, `subject` before the
  // text. (server.cpp)
  void revertRefused(http::ResponseWriter& w, const config::Change& change, const Status& refused,
                     bool reload_again, std::string_view subject = {});
  EditOutcome revertOutcome(const config::Change& change, const Status& refused, bool reload_again,
                            std::string_view subject = {});

  // ---- access ----

  // Finds and checks the caller's credential, then runs h with it. Every
  // answer carries X-Moat-Build; requests over a second are logged.
  http::Handler resolve(Guarded h);
  // Admin roles only.
  http::Handler auth(Guarded h);
  // Admin roles and owners (with their tenant record).
  http::Handler owned(Guarded h);
  // Admins, and owners whose permissions cover area at level.
  http::Handler scoped(std::string area, std::string level, Guarded h);
  // Every authenticated caller; an owner's record is loaded first.
  http::Handler anyRole(Guarded h);

  // Fills p.Owner from the store.
  Status loadOwner(principal& p);
  // The console session's length: the controller's console_session when
  // positive, else 12 hours.
  timeutil::Duration sessionTTL() const;

  // The refusal throttle, shared with sign-in.
  bool throttled(std::string_view addr) { return failures.throttled(addr, now()); }
  void refused(std::string_view addr) { failures.refused(addr, now()); }

  Throttle failures;

  // ---- sign-in and sessions (login.cpp) ----

  // "POST /ui/login": a token, or a name, a password and maybe a one-time
  // code, as JSON (with X-Moat-UI) or as a form post; leaves a cookie.
  void HandleLogin(http::ResponseWriter& w, http::Request& r);
  // "POST /ui/logout": closes the session and clears both cookies; 204. Only
  // the console's own page (X-Moat-UI, or an Origin of this host) may.
  void HandleLogout(http::ResponseWriter& w, http::Request& r);
  // Whether r carries a valid session cookie or a token cookie that
  // authenticates. Store errors count as not signed in.
  bool Authed(const http::Request& r);
  // The sign-in route's head stage: a held-back address is answered 429
  // before its body is read; others read up to kConsoleBody bytes.
  std::optional<http::BodyLimit> LoginHead(http::ResponseWriter& w, http::Request& r);
  // The origins (scheme://host) of the public page's address-detection
  // URLs in the live configuration, sorted, without empty ones.
  std::vector<std::string> DetectOrigins();

  // Notes the client address of a sign-in or a refused credential, and
  // warns when the throttle can only ever see one address.
  void noteCaller(std::string_view from);
  CallerWatch callers;
  // The audit entry of a refused sign-in: who "sign-in:" and the address,
  // the name as typed (escaped, cut), what was refused.
  void auditRefusedSignIn(const timeutil::Time& t, std::string_view from, std::string_view typed,
                          std::string_view what);

  // Every bcrypt hash and comparison of the console goes through it.
  std::shared_ptr<HashPool> hashing = std::make_shared<HashPool>();
  // Wrong one-time codes per account: ten in ten minutes hold the code step
  // of that account, from whatever address they come.
  Throttle codeFailures{Throttle::kCapacity, std::chrono::minutes(10)};

  // ---- accounts, API tokens, audit views, tenants (people.cpp) ----

  void handleAccounts(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCreateAccount(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchAccount(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleSetPassword(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleEnrolTOTP(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDropTOTP(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDisableAccount(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleTokens(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCreateToken(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRevokeToken(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAudit(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAuditFacets(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleOwners(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCreateOwner(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleOwner(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchOwner(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDeleteOwner(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAddOwnerResource(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRemoveOwnerResource(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePermissionAreas(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The handler of that name among the above; empty when it is not one.
  Guarded peopleHandler(std::string_view name);
  // Answers the tenant name as stored now (null when there is none).
  void okOwner(http::ResponseWriter& w, std::string_view name);

  // ---- the caller's own routes (me.cpp) ----

  // The versions the agent link runs with and asks of agents.
  version::Version version;
  version::Version minAgent;

  // Whether a fleet-wide exemption covers address now; false without a
  // live configuration.
  bool exemptEverywhere(std::string_view address);
  // The live configuration's address-detection URLs by family.
  std::map<std::string, std::string> detectURLs();

  void handleVersion(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleMe(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleMeExempt(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleMePrefs(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePutMePrefs(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchMe(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The handler of that name among the above; empty when it is not one.
  Guarded meHandler(std::string_view name);

  // ---- fleet operations: bans, lifts, covering bans, exemptions ----

  // The lift core: lifts value (canonical) on agent, or with agent empty on
  // every machine whose ban in force covers it (cancelling the fleet-wide
  // orders of every covering value), except where the machine keeps lifting
  // to the administrator and p is none; wakes the agents; with withdraw and
  // a reporter, withdraws the controller's reports (20 s). An owner is only
  // ever passed with one of its machines. Errors: errLiftReserved, the
  // store's.
  Result<liftOut> lift(const std::string& value, const std::string& agent, const std::string& reason,
                       bool withdraw, const principal& p);
  // The lift core at a time the caller read.
  Result<liftOut> liftAt(const std::string& value, const std::string& agent, const std::string& reason,
                         bool withdraw, const principal& p, const timeutil::Time& t);
  // The bans in force at now whose value is value or one of its enclosing
  // networks: value's first, then from the narrowest network out.
  Result<std::vector<store::Sanction>> activeSanctionsCovering(std::string_view value, const timeutil::Time& now);
  // The first n sanctions f selects at t, in its order, read page by page.
  Result<std::vector<store::Sanction>> sanctionsUpTo(store::ListFilter f, const timeutil::Time& t, int n);
  // The machine's declaration in the live configuration (a default one for
  // an undeclared machine); null without a configuration.
  std::shared_ptr<const config::Agent> declarationOf(std::string_view host) const;
  // Wakes the agent streams of hosts (every stream without hosts), when
  // there is an agent link.
  void wakeAgents(const std::vector<std::string>* hosts = nullptr);

  void handleBan(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleBansList(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePresets(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCovering(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleLift(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleLiftByRule(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleWithdrawReport(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleExempt(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleExemptions(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleUnexempt(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The handler of that name among the above; empty when it is not one.
  Guarded fleetHandler(std::string_view name);
  // Adds a fleet-wide exemption entry at the end of path and reloads, as
  // reloadOrRevert does (a new file 0644); a refused reload puts the file
  // back as it was (or removes a new one). Answers every failure and
  // returns false.
  bool appendExemption(http::ResponseWriter& w, const std::string& path, std::string_view entry);
  // Adds or removes a machine's exemption in its declaration, reloading as
  // reloadOrRevert does; the declaration's path, or none once answered.
  std::optional<std::string> declarationExempt(http::ResponseWriter& w, const std::string& host,
                                               const exemptKind& kind, const std::string& until,
                                               const std::string& note);
  std::optional<std::string> declarationUnexempt(http::ResponseWriter& w, const std::string& host,
                                                 const std::string& value);
  // PatchDeclaration of host's declaration through reloadOrRevert: a host
  // that is no hostname, or a patch that fails, answers 400.
  std::optional<std::string> patchDeclaration(http::ResponseWriter& w, const std::string& host,
                                              const config::DeclarationPatch& patch);

  // ---- list coverage and the address check (api/list_match.h,
  // list_match.cpp, check.cpp) ----

  // The lists of the configuration in force that block or exempt somewhere,
  // compiled from what the lists engine holds now (a list with both scopes
  // blocks), with one problem per list whose prefixes cannot be had. Nothing
  // without a lists engine. Build once per request; never kept.
  listMatchers matchers();
  // One coverOut per matcher whose prefixes cover p, in the matchers'
  // order, with since and attackers for an offenders list's standing part.
  std::vector<coverOut> coverOf(const std::vector<listMatcher>& ms, const net::Prefix& p) const;
  // The sanctions on record of addr, stored as a full-length prefix or bare
  // (at most 20 of each form, any state), each machine, rule and start once;
  // a store failure leaves that form out.
  std::vector<banBrief> bansFor(const net::Addr& addr);
  // POST /v1/addresses/check.
  void handleCheckAddresses(http::ResponseWriter& w, http::Request& r, const principal& p);

  // ---- lists and exemption sources (api/lists_console.h, lists_views.cpp,
  // lists_writes.cpp, lists_preview.cpp, sources_console.cpp) ----

  // The catalogue of ready-made published lists; null: the build's own.
  std::shared_ptr<const std::vector<lists::Preset>> listPresets;
  const std::vector<lists::Preset>& presets() const;
  // The steps that wait on publishers within a request (manual refreshes,
  // published previews): a few at a time, the rest waiting without a thread.
  http::Semaphore outsideSteps{3};
  refreshQueue sourceRefreshes;

  // The view of a list of fleet, with the lists engine's state of it.
  listOut listOutOf(const config::List& l, const config::Fleet& fleet);
  // What the views show of each list file of f, in f's order; made once
  // per configuration in force.
  std::shared_ptr<const std::vector<listFile>> listFilesOf(const std::shared_ptr<const config::Fleet>& f);
  // v's lists engine state of l.
  void listStateOf(listOut& v, const config::List& l);
  // Starts a lists pass on the engine's task runner; nothing without one.
  void applyListsSoon(const std::string& reason);
  // Refreshes the named exemption sources, each on the job runner unless
  // already queued there; nothing without a runner or a task starter.
  void refreshSourcesSoon(const std::vector<std::string>& names);
  // The common tail of the list writes: the file, its reload or revert,
  // the audit entry, a pass, a published list's first fetch, the view.
  void writeList(http::ResponseWriter& w, http::Request& r, const config::Fleet& fleet,
                 const config::List& l, const principal& p);
  void previewOffenders(http::ResponseWriter& w, config::List scratch, const config::Fleet& fleet);

  void handleLists(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleListCatalogue(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleList(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleNetworkOffenders(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCreateList(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchList(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDeleteList(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRefreshList(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleListOwn(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleListPreview(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleSources(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchSources(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleSourceOwn(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAddCustomSource(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRemoveCustomSource(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRefreshSource(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The handler of that name among the above; empty when it is not one.
  Guarded listsHandler(std::string_view name);

  // ---- machines, declarations, join tokens, fleet repair (machines.cpp,
  // declaration.cpp, join_tokens.cpp, fleet_repair.cpp) ----

  // Starts a named task that the service joins before it closes the store
  // (its stop token asks it to end). Unset, the routes that start tasks
  // answer 503.
  std::function<void(std::string name, std::function<void(std::stop_token)> task)> spawn;
  // 1 while a fleet repair runs, in the whole process.
  std::atomic<int32_t> repairing{0};

  // Machine a as the machine views show it, with its bans in force; full
  // adds the rule differences and the own addresses. Never fails: a part
  // that cannot be had is left out.
  agentOut agentOutOf(const store::Agent& a, int64_t active_bans, bool full);
  // The declared name of host in the live configuration, else host.
  std::string displayName(std::string_view host) const;
  // The view of host's effective declaration in the live configuration.
  declarationOut declarationOutOf(const std::string& host) const;

  void handleFleet(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAgents(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAgent(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleResync(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRevokeAgent(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDeclaration(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchDeclaration(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleJoinTokens(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleJoinToken(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRevokeJoinToken(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleFleetRepair(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The handler of that name among the above; empty when it is not one.
  Guarded machinesHandler(std::string_view name);

  // ---- abuse reporting and reputation (reputation.cpp) ----

  // The reputation client; null when no AbuseIPDB key was set at start.
  reputation::Client* reputation = nullptr;
  // Tells the console accounts that asked for reputation alerts (the
  // service hands it notify); none: alerts go to the audit trail and the
  // log only.
  std::function<void(std::string_view kind, std::string_view subject, std::string_view body)> reputationNotice;

  // The stored rating of value when it is younger than freshness (0: ask
  // again), else a fresh check, stored. reputation::ErrNoKey without client.
  Result<store::Reputation> CheckReputation(const Context& ctx, std::string_view value,
                                            timeutil::Duration freshness);
  // The enrolled machines' own addresses; none when the store fails.
  std::vector<ownAddress> ownAddresses();
  // Fills each entry from the stored rating and alert.
  void withReputation(std::vector<ownAddress>& list);
  // Checks every own address (unless reputation checks are off), then
  // raises or clears alerts. Stops at ErrNoKey or the context's end.
  OwnCheck CheckOwnAddresses(const Context& ctx, timeutil::Duration freshness);
  // Raises an alert (log, audit, notice) on a rise above the threshold and
  // clears one that fell to it; entries without a check are passed over.
  void alertOwn(std::vector<ownAddress>& list);

  void handleOwnReputation(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleOwnReputationCheck(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAgentReputationCheck(http::ResponseWriter& w, http::Request& r, const principal& p);
  // PATCH of the reputation settings in controller.yaml.
  void patchOwnReputation(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The handler of that name among the above; empty when it is not one.
  Guarded reputationHandler(std::string_view name);

  // ---- repeat offenders and escalation by reputation (recidivism.cpp,
  // recidivism_migrate.cpp, reputation_escalation.cpp; api/recidivism.h) ----

  // One repeat-offender pass at now: nothing when it is switched off or
  // without a configuration; else orders of at most 200 addresses, their
  // audit entries and a wake of the machines ordered. The addresses ordered,
  // and the store failure that ended the pass early.
  RecidivismResult Recidivism(const timeutil::Time& now);
  // The pass with its orders and audit entries handed to sink.
  RecidivismResult recidivismPass(const timeutil::Time& now, const recidivismSink& sink);
  // The plan at now over the enrolled machines (read from the store when
  // not given), each machine's sharing from the agent link.
  Result<api::recidivismPlan> recidivismPlan(const recidivismEffective& s, const timeutil::Time& now,
                                             const std::vector<store::Agent>* enrolled = nullptr);
  // The orders in force at now, the pass's orders within again and the
  // others' lifts within within.
  Result<recidivismLedger> ledger(const recidivismEffective& s, const timeutil::Time& now);
  // The pass's walk over plan and ledger, writing through sink.
  RecidivismResult recidivismWalk(const api::recidivismPlan& plan, const recidivismLedger& book,
                                  const recidivismEffective& s, const timeutil::Time& now,
                                  const recidivismSink& sink);
  // The one-time move of the orders in force to the sharing, unless the
  // store marks it done; nothing without a configuration. A store failure
  // leaves the mark unset, and the next call runs it all again.
  Status FollowTheSharing(const timeutil::Time& now);
  // The new-sanctions hook: queues the machine's new bans that a reputation
  // step could lengthen (none without a reputation client); asks nothing.
  void EscalateByReputation(const std::string& host, const std::vector<store::Sanction>& sanctions);
  // The escalation worker: checks the queued bans one after another, each
  // batch under one time, ordering the longer bans, until stop.
  void RunEscalations(std::stop_token stop);
  // One queued ban checked and, at or above its step, escalated at at.
  void escalate(const escalation& e, const timeutil::Time& at, std::stop_token stop);
  escalationQueue escalations;

  // ---- the configuration view, reload and validate (config_view.cpp) ----

  // The summary of a snapshot, in force or not.
  configOut configOutOf(const std::shared_ptr<const config::Fleet>& f);
  // Each declared machine's bundle revision (or "error: " and why), for
  // the very snapshot f; memoised for the one snapshot last asked about.
  std::shared_ptr<const std::map<std::string, std::string>> revisionsOf(
      const std::shared_ptr<const config::Fleet>& f);
  // The controller-made reports by report state, read at most once a
  // minute on memoClock; the last good counts through store failures.
  std::optional<std::map<std::string, int64_t>> reportCountsCached();
  std::mutex revMu;  // over the four memo fields below
  std::shared_ptr<const config::Fleet> revFleet;
  std::shared_ptr<const std::map<std::string, std::string>> revs;
  std::optional<std::map<std::string, int64_t>> repCounts;
  timeutil::Time repCountsAt;
  // The memos' clock: the system's wall clock, whatever now says.
  std::function<timeutil::Time()> memoClock = [] { return timeutil::Time::Now(); };

  void handleConfig(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReload(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleValidate(http::ResponseWriter& w, http::Request& r, const principal& p);

  // ---- settings pages (settings.cpp) ----

  void handleConsoleGet(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleConsoleSettings(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReportingSettings(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePublicSettings(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleMailSettings(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleMailTest(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleIPv6Settings(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAgentDefaults(http::ResponseWriter& w, http::Request& r, const principal& p);
  // A PatchController of controller.yaml through reloadOrRevert; the
  // file's path, or none once answered.
  std::optional<std::string> patchControllerFile(http::ResponseWriter& w, const config::ControllerPatch& patch);
  // The test mail's wait on the mail server: a few at a time.
  http::Semaphore mailTestSlots{2};

  // ---- retention, maintenance, vitals, releases, slow pages, reputation
  // lookup (maintenance.cpp) ----

  // The database file, controller.db in the state directory.
  std::string storePath;
  // The process vitals with their last reading; may be absent.
  vitals::Vitals* processVitals = nullptr;
  // The release check; absent when updates were off at start.
  updates::Checker* updates = nullptr;
  std::string runningVersion;  // set with updates

  void handleRetention(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleMaintenance(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePrune(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleVacuum(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleVitals(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleUpdates(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleUISlow(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReputation(http::ResponseWriter& w, http::Request& r, const principal& p);
  // Answers rec with the reputation client's allowance and whether there
  // is a client.
  void writeReputation(http::ResponseWriter& w, const std::optional<store::Reputation>& rec);
  // Prune and vacuum run one at a time, each waiting without a worker.
  http::Semaphore maintenanceSlot{1};
  // Fresh reputation checks within requests: a few at a time.
  http::Semaphore reputationSlots{2};
  // When each caller's last slow-page line was logged (one a second).
  std::mutex slowMu;
  std::map<std::string, timeutil::Time> slowLogged;

  // The handler of that name among the settings, configuration and
  // maintenance routes; empty when it is not one.
  Guarded settingsHandler(std::string_view name);

  // ---- response memo ----

  // Answers r from the memo when p's answer to it is at most ttl old.
  bool memoHitFor(http::ResponseWriter& w, const http::Request& r, const principal& p,
                  timeutil::Duration ttl);
  // Answers v as compact JSON and keeps it for memoHitFor (json/writer.h
  // needed at the call).
  template <class T>
  void okMemoFor(http::ResponseWriter& w, const http::Request& r, const principal& p, const T& v,
                 timeutil::Duration ttl) {
    okMemoBytes(w, r, p, json::Marshal(v), ttl);
  }
  void okMemoBytes(http::ResponseWriter& w, const http::Request& r, const principal& p,
                   Result<std::string> encoded, timeutil::Duration ttl);

  Memo memo;

  // ---- sanction and watched-address views ----

  // Reads the sanction filter from r's query into f; on a refused parameter
  // answers 400 itself and returns false.
  bool listFilter(http::ResponseWriter& w, const http::Request& r, store::ListFilter& f);
  // The geo database source in force: the live configuration's, else the
  // one chosen at start.
  std::string geoSourceNow() const;
  // Whether the controller's own reporting will still report s.
  bool reportPending(const store::Sanction& s) const;
  // Answers a polled list as a delta: rows are JSON texts with one key
  // each; signing, when given, is signed in place of the rows; extras
  // (name -> JSON text) join every answer. Without a usable token, or with
  // delta=1, every row is sent under kind.
  void deltaRows(http::ResponseWriter& w, const http::Request& r, const principal& p, std::string_view kind,
                 const std::vector<std::string>& keys, const std::vector<std::string>& rows,
                 const std::vector<std::string>* signing, const std::map<std::string, std::string>& extras);
  // What a walk works out about one entry, each part only when asked (most
  // entries walked for a view make no row and are only counted): whether
  // its rule only detects on its machine, from the link's flags read at the
  // walk's start; its effective origin, its own or else looked up once;
  // whether it left its list. Valid during the visit only.
  class WatchedEntry {
   public:
    bool test() const;
    std::string_view country() const;
    uint32_t asn() const;
    std::string_view asName() const;
    bool departed() const;

   private:
    friend struct Server;
    struct walk;
    WatchedEntry(walk& w, const transport::Watched& e) : walk_(&w), e_(&e) {}
    // The looked-up origin, when the entry has none of its own.
    const agent::geoip::Location* found() const;
    walk* walk_;
    const transport::Watched* e_;
    mutable int8_t test_ = -1;  // not yet asked
    mutable bool looked_ = false;
  };
  // Gets each watched entry that passes scope (absent: every machine) and
  // the query's filters, with what is known about it; on the caller's
  // thread.
  using WatchedVisit = std::function<void(const transport::Watched& e, const WatchedEntry& about)>;
  void eachWatched(const net::Values& query, const std::optional<std::set<std::string>>& scope,
                   const WatchedVisit& visit);
  // Tells set(i, machines) for each row i whose value is under a ban in
  // force on some machine (among those given, when given); a store failure
  // flags nothing.
  void flagBannedElsewhere(size_t n, const std::function<std::string(size_t)>& value,
                           const std::function<void(size_t, std::vector<std::string>)>& set,
                           const std::optional<std::vector<std::string>>& among);
  // Whether a rule only detects on a machine, under one snapshot read now.
  std::function<bool(const std::string& host, const std::string& rule)> testOn() const;

  void handleSanctions(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleFacets(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleSeries(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleWatched(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleHits(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleSanction(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleOffender(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The handler of that name among the above and the network, geo and
  // statistics views; empty when it is not one.
  Guarded viewsHandler(std::string_view name);

  // ---- sanction downloads: export, summary, network report
  // (report_serve.cpp, export.cpp, summary.cpp) ----

  // Download producers: 4 run at once, the rest wait without a thread.
  http::Semaphore downloadSlots{4};
  // Every producer, so that the stop waits for them before the store goes.
  http::DownloadGroup downloads;
  // A client that takes nothing of a download for this long ends it.
  timeutil::Duration downloadIdle = std::chrono::minutes(2);
  // What serveReport's caller hears once the file has ended: the row
  // source's error (the file was cut short) and the rows the writer took.
  // Runs on the producer's thread.
  using reportDone = std::function<void(const Status& cut, int64_t rows)>;
  // Delivers a download: its headers (file as the attachment's name), the
  // writer of format over a download body, and src's rows into it on a
  // producer of its own; with ctx for xarf (its lines set from m), single
  // for one bare document. Nothing may be written to w before.
  void serveReport(http::ResponseWriter& w, const http::Request& r, const std::string& file,
                   const std::string& format, const reportMeta& m, const xarf::Context* ctx, bool single,
                   rowSource src, reportDone done);
  // The X-ARF context of a download made at t (no lines yet); none once
  // it answered 400 for a reporter identity with a gap.
  std::optional<xarf::Context> xarfReady(http::ResponseWriter& w, const timeutil::Time& t);
  void handleSanctionsExport(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleSanctionsSummary(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleNetworkReport(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The summary of f's selection at t: step "auto" (or empty), "1h", "24h"
  // or "168h"; top lists of n rows; the lines of at most sample sanctions
  // when lines. The first store error.
  Result<summaryOut> summarize(const store::ListFilter& f, std::string_view step, int n, int sample, bool lines,
                               const timeutil::Time& t);
  // Summaries by caller, logs flag and query, fresh for 120 s; at most 16.
  struct summaryMemo {
    timeutil::Time at;
    std::shared_ptr<const summaryOut> out;
  };
  std::map<std::string, summaryMemo> sumMemo;
  std::mutex sumMu;

  // ---- networks and their activity (networks.cpp, network_activity.cpp) ----

  void handleNetworkSearch(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleNetwork(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The activity of asn since the query's since, with addr (when valid)
  // and its announced prefix singled out; answers every failure itself.
  void networkActivity(http::ResponseWriter& w, const http::Request& r, uint32_t asn, const net::Addr& addr);
  void handleNetworkActivity(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAddressNetwork(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePrefixSanctions(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The lists covering p now, through matchers built for this one call.
  std::vector<coverOut> coverOfNow(const net::Prefix& p);

  // ---- geo databases (geo.cpp) ----

  // The DB-IP download when the controller fetches its geo databases
  // itself; unset with database files of the operator's own.
  geoip::Downloads* GeoFetcher = nullptr;
  // A background fetch started by a settings change runs or waits.
  std::atomic<bool> geoFetching{false};
  // Bounds of the background fetch and of the refresh route's.
  timeutil::Duration geoFetchTimeout = std::chrono::minutes(10);
  timeutil::Duration geoRefreshTimeout = std::chrono::minutes(5);
  // Refresh requests wait here for their turn without holding a worker.
  http::Semaphore geoRefreshSlot{1};
  // The geo status, key to encoded JSON value.
  std::map<std::string, std::string> geoStatus() const;
  // What in the live configuration needs a geo database, each once.
  std::vector<std::string> geoNeeds() const;
  // Starts one background fetch of the editions unless one runs or waits
  // (nothing without spawn).
  void startGeoFetch();
  void handleGeoIP(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleGeoIPSettings(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleGeoIPRefresh(http::ResponseWriter& w, http::Request& r, const principal& p);

  // ---- the owner-report desk (desk*.cpp, browse.cpp; api/desk.h) ----

  // The abuse-reporting engines; each may be absent, and the routes that
  // need one then answer 503.
  ownerreport::Sender* owners = nullptr;
  bounces::Poller* bouncer = nullptr;
  contacts::Resolver* contacts = nullptr;
  rirdb::DB* registries = nullptr;
  // The clock that times the steps of a report listing and of a summary
  // (tests inject it).
  std::function<std::chrono::steady_clock::time_point()> stepClock = [] {
    return std::chrono::steady_clock::now();
  };

  void handleOwnerReportsList(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleOwnerReportsCount(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleOwnerReportGet(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReplies(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReplySet(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRepliesAcknowledge(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRepliesRetie(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReplyFile(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReplyThread(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleOwnerReportReply(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleOwnerReportForward(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReplyAnswer(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReplyForward(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleOwnerReportHandled(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleNetworksBrowse(http::ResponseWriter& w, http::Request& r, const principal& p);
  // An answer (forward false) or a forward of a report, or of one reply.
  void ownerReportMail(http::ResponseWriter& w, http::Request& r, const principal& p, bool forward);
  void replyMail(http::ResponseWriter& w, http::Request& r, const principal& p, bool forward);
  // Drops the network browser's answers from the statistics memo; the
  // statistics view's stay.
  void forgetBrowse();
  // The handler of that name among the above; empty when it is not one.
  Guarded deskHandler(std::string_view name);

  // ---- the statistics memo (stats.cpp) ----

  struct statsMemo {
    timeutil::Time at;  // on statsClock
    std::string body;
  };
  static constexpr timeutil::Duration kStatsFresh = std::chrono::seconds(60);
  // Answers of every kind together ("%d|%d" of the statistics view,
  // "browse|" of the network browser): stale ones go at each store.
  static constexpr size_t kStatsEntries = 64;
  std::map<std::string, statsMemo> stats;
  std::mutex statsMu;
  // The memo's clock: the system's wall clock, whatever now says.
  std::function<timeutil::Time()> statsClock = [] { return timeutil::Time::Now(); };
  // The body kept under key when it is younger than kStatsFresh.
  std::optional<std::string> statsLookup(const std::string& key);
  // Keeps body under key, dropping stale entries and, past the cap, the
  // oldest.
  void statsKeep(const std::string& key, std::string body);
  void handleStats(http::ResponseWriter& w, http::Request& r, const principal& p);

  // Runs the facets' store queries, a few at a time.
  QueryPool queries;

  // ---- the public page (public_*.cpp) ----

  publicState pub;
  // Where Turnstile tokens are checked (with turnstileCA trusted when set,
  // PEM) and the widget's script is loaded from; the DNS server of reverse
  // lookups ("ipv4:port"; empty: the system's configuration). Tests point
  // them at fixtures.
  std::string turnstileVerifyURL = "https://challenges.cloudflare.com/turnstile/v0/siteverify";
  std::string turnstileScriptURL = "https://challenges.cloudflare.com/turnstile/v0/api.js";
  std::string turnstileCA;
  std::string rdnsServer;

  // What a public route does once its caller passed the gate.
  using publicNext = std::function<void(http::ResponseWriter&, const std::string& caller)>;
  // The gate of the public routes that answer about a ban: the page
  // switched on (else the plain 404, nothing counted), the caller within
  // its rate (429), and with a body the captcha of settings solved (400
  // "captcha"). Then runs next with the caller's address, at once, or for a
  // Turnstile check in a deferred step.
  void publicGate(http::ResponseWriter& w, http::Request& r, const publicIn* body,
                  const config::Public& settings, publicNext next);
  // Counts one request of addr; whether it is within the rate.
  bool publicAllowed(std::string_view addr);
  // A new built-in captcha: its id and picture (empty when the random
  // source fails).
  std::pair<std::string, std::string> newCaptcha();
  // Checks and consumes a built-in captcha.
  bool checkCaptcha(std::string_view id, int64_t answer);
  // Whether the Turnstile service accepts token from remoteip (10 s, and
  // ctx); an empty token is refused without a call.
  bool verifyTurnstile(const Context& ctx, const std::string& secret, const std::string& token,
                       const std::string& remoteip);
  // Answers a refusal of the gate (why "rate" or "captcha"), logged once per
  // key and minute.
  void refusePublic(http::ResponseWriter& w, std::string_view why, const std::string& addr);
  // The status of value (canonical when it is an address or range) over
  // the bans that cover it; lines and reasons only when asked. The store's
  // error.
  Result<publicStatus> publicStatusFor(std::string_view value, bool lines, bool rules);
  // The description shown for a rule's shown name, from f's rule library.
  static std::string ruleDescription(const config::Fleet* f, std::string_view shown);
  // The reverse names of addr: cached, else looked up (2 s at most) and
  // kept.
  std::vector<std::string> reverseNames(const Context& ctx, std::string_view addr);
  std::vector<std::string> lookupNames(const Context& ctx, std::string_view addr);
  // Runs next with addr's reverse names: at once from the cache, else after
  // a lookup in a deferred step; with every lookup slot taken, at once with
  // none (nothing kept).
  using namesNext = std::function<void(http::ResponseWriter&, const std::vector<std::string>&)>;
  void withNames(http::ResponseWriter& w, const http::Signal& done, const std::string& addr, namesNext next);
  // The head stage of the routes under /public/: bodies up to 64 KiB.
  static std::optional<http::BodyLimit> PublicHead(http::ResponseWriter& w, http::Request& r);

  // ---- notices, visitor mail, unsubscribe links, self-unblock
  // (notify.cpp, visitormail.cpp, unsubscribe.cpp, public_unblock.cpp) ----

  // The one queue of mail to people: notices and visitor mail. The
  // service drains it at its stop; tests set its sender and delay.
  mailQueue mails;
  // Queues j (the queue's warnings go to log); whether it was taken.
  bool queueMail(mailQueue::job j);

  // Mails each account that the live configuration subscribes to kind
  // ("request": public.notify_requests, "unblock": public.notify_unblocks,
  // "reputation": reputation.notify) through the queue, with its
  // unsubscribe link; at most 30 notices an hour window, however many
  // accounts each reaches. Nothing, not even a count, without mail.smtp
  // and mail.from. Never waits for a delivery.
  void notify(std::string_view kind, std::string_view subject, std::string_view body);
  // notify with the body made only when some account is to get it.
  void notifyWith(std::string_view kind, std::string_view subject, const std::function<std::string()>& body);
  // Counts a notice at now: whether it may go, and how many were refused in
  // the window this call closed (0 unless it opened a new one).
  std::pair<bool, int64_t> allowNotify(const timeutil::Time& now);
  // The accounts of names (any letter case) that are enabled and have an
  // address with an at sign, in list order; a name listed twice comes twice.
  std::vector<recipient> recipients(const std::vector<std::string>& names);
  // The live mail block's server, account, sender and security for to; no
  // copy, no unsubscribe link.
  mail::Settings mailSettings(const std::vector<std::string>& to);
  // console_url (trimmed, without trailing slashes) and path; "" without
  // console_url.
  std::string consoleLink(std::string_view path);
  // The body of the notice of value's self-unblock on machines machines at
  // at: its origin, bans and log lines, earlier self-unblocks, its page.
  std::string unblockMail(std::string_view value, int64_t machines, std::string_view email,
                          const timeutil::Time& at);
  // The notice allowance: one fixed hour window.
  std::mutex notifyMu;
  timeutil::Time notifySince;
  int64_t notifySent = 0;
  int64_t notifyDropped = 0;

  // The tag of payload: 16 bytes of HMAC-SHA256 under the store's
  // "unsubscribe" key, unpadded URL-safe base64; none without the key.
  std::optional<std::string> unsubscribeSign(std::string_view payload);
  // The token naming kind and who; none without the key.
  std::optional<std::string> unsubscribeToken(std::string_view kind, std::string_view who);
  // The kind and recipient of a token whose tag is right, for a kind links
  // may name ("request", "unblock", "reputation", "abuse"); none otherwise.
  std::optional<unsubscribeFor> unsubscribeRead(std::string_view token);
  // The link public.page_url's scheme and host give for kind and who: its
  // path "/unsubscribe", the query t; "" without a usable page_url or key.
  std::string unsubscribeURL(std::string_view kind, std::string_view who);
  // The owner-report sender's link for a desk: unsubscribeURL("abuse", email).
  std::string DeskUnsubscribeURL(std::string_view email);
  // "/unsubscribe": the confirmation (not a POST), or the unsubscribe; a
  // notice kind's list written and reloaded under the configuration lock.
  void handleUnsubscribe(http::ResponseWriter& w, http::Request& r);
  // The route's side of an abuse desk's link.
  void deskUnsubscribe(http::ResponseWriter& w, http::Request& r, const std::string& desk,
                       const std::string& token);

  // The visitor's address to use (empty: none) from email under settings'
  // e-mail mode, required making it so; false once it answered 400
  // "email".
  bool visitorEmail(http::ResponseWriter& w, const config::Public& settings, std::string_view email,
                    bool required, std::string& address);
  // Queues the mail telling email in lang what had blocked the addresses
  // of statuses; whether it did (the page's and mail settings, the hour's
  // cap of 60).
  bool mailVisitor(const std::string& email, const std::string& lang, const std::vector<publicStatus>& statuses);
  // The visitor mail's subject and body.
  std::pair<std::string, std::string> visitorMail(std::string_view lang, const std::vector<publicStatus>& statuses);
  // Counts one visitor mail at now against the hour's cap.
  bool allowVisitorMail(const timeutil::Time& now);

  void handlePublicUnblock(http::ResponseWriter& w, http::Request& r);

  // ---- visitor requests and their queue (public_request.cpp,
  // requests.cpp) ----

  // "/public/request": a whitelist of the visitor's own address, or the
  // unblocking of another, stored pending; a whitelist granted at once
  // under public.whitelist "lift" or "exempt".
  void handlePublicRequest(http::ResponseWriter& w, http::Request& r);
  // The automatic grant of stored whitelist request id (0: none stored) of
  // visitor, canonical value, as mode; answers the call.
  void grantWhitelist(http::ResponseWriter& w, uint64_t id, const std::string& visitor, const std::string& value,
                      const std::string& note, const std::string& mode, const timeutil::Time& at);
  void handleRequests(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRequestCount(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRequestPage(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRequestDecide(http::ResponseWriter& w, http::Request& r, const principal& p);
  // A fleet-wide exemption of in.IP (a single address), until now plus
  // in.For when given, with in.Note, appended to exemptions-cli.yaml and
  // reloaded under the configuration lock; a refused reload puts the file
  // back byte for byte (or removes a new one). Then audited and the
  // address lifted everywhere. The file's path, or the error.
  Result<std::string> exempt(const exemptIn& in, const principal& p);
  // Held from the count of a visitor's requests to the insert of its own,
  // so simultaneous calls from one address never pass a limit together.
  std::mutex publicRequestsMu;
  // Held over a decision or an automatic grant, from the row's read to its
  // update: one action per request.
  std::mutex decideMu;
  void handlePublicPage(http::ResponseWriter& w, http::Request& r);
  void handlePublicEnabled(http::ResponseWriter& w, http::Request& r);
  void handlePublicMe(http::ResponseWriter& w, http::Request& r);
  void handlePublicCheck(http::ResponseWriter& w, http::Request& r);
  void handleRDNS(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The handler of that name among the above; empty when it is not one.
  http::Handler publicHandler(std::string_view name);
  Guarded publicGuarded(std::string_view name);

  // ---- the rule-library editor and raw files (language.cpp) ----

  void handlePacks(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCreatePack(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchPack(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDeletePack(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleRules(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCreateRule(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchRule(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDeleteRule(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleAgentRules(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleParsers(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCreateParser(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchParser(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDeleteParser(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleTestRegex(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePolicies(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCreatePolicy(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchPolicy(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDeletePolicy(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleReports(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleCreateReport(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePatchReport(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleDeleteReport(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handleGetFile(http::ResponseWriter& w, http::Request& r, const principal& p);
  void handlePutFile(http::ResponseWriter& w, http::Request& r, const principal& p);
  // The handler of that name among the above; empty when it is not one.
  Guarded languageHandler(std::string_view name);

  // The known machines of f: its declarations, then each enrolled machine
  // without one as its default declaration; by host name.
  std::vector<std::shared_ptr<const config::Agent>> knownAgents(const config::Fleet& f);

  // The pattern tester's bounds: RE2's memory for the one program, the
  // work (program size times line length) a line may cost, and the time
  // after which no further line is tried (api/tester.h).
  int64_t testerMemory = 8 << 20;
  int64_t testerWork = 50'000'000;
  timeutil::Duration testerBudget = std::chrono::seconds(2);

  // A language write: op computed against the snapshot in force (write
  // false: the dry run's answer) and carried out under the configuration
  // lock, reloaded or reverted; on success audits action/target with
  // detail(shown path) and runs answer. (language.cpp)
  using LanguageOp = std::function<Result<config::Change>(const config::Fleet& f, bool write)>;
  void languageWrite(http::ResponseWriter& w, bool dry, const principal& p, const LanguageOp& op,
                     std::string_view action, const std::string& target,
                     const std::function<std::string(const std::string& shown)>& detail,
                     const std::function<void()>& answer);

  // ---- routes ----

  // A new multiplexer holding every route of the table, each behind its
  // wrapper. All multiplexers act on this one Server.
  http::Handler Handler();
  // Registers the tenants' routes on mux.
  Status mountOwners(http::Mux& mux, const HandlerSource& src);
  Status mountOwners(http::Mux& mux) { return mountOwners(mux, ownHandlers()); }
  // The multiplexer with handlers taken from src.
  Result<http::Mux> buildMux(const HandlerSource& src);
  HandlerSource ownHandlers();
  // The route's handler as this build has it; unbuilt ones answer 503.
  Guarded guardedHandler(const Route& rt);
  http::Handler plainHandler(const Route& rt);
  // Whether this build has the route's handler (else it answers 503).
  bool built(const Route& rt);

 private:
  std::mutex ownConfigMu_;  // configMu unless the service hands in its own
  std::mutex listFilesMu_;  // guards the two below
  std::weak_ptr<const config::Fleet> listFilesFleet_;
  std::shared_ptr<const std::vector<listFile>> listFiles_;
  std::once_flag mailsOnce_;
  http::Handler wrap(const Route& rt, const HandlerSource& src);
  Status mount(http::Mux& mux, std::span<const Route> routes, const HandlerSource& src);
};

}  // namespace mw::api
