// Lifting bans from the console: the lift core every lift goes through (the
// lift routes, exemptions, the public page), lifting what a rule holds, and
// withdrawing the controller's own abuse reports.
#include <algorithm>
#include <chrono>
#include <set>
#include <stop_token>
#include <utility>

#include "agent/config/scalars.h"
#include "api/fleetops.h"
#include "api/reply.h"
#include "api/server.h"
#include "base/context.h"
#include "base/format.h"
#include "config/fleet.h"
#include "log/log.h"
#include "reporting/reporter.h"
#include "store/list_filter.h"
#include "store/store.h"
#include "text/text.h"
#include "transport/server.h"

namespace mw::api {

// liftAt returns this only when at least one machine refused the caller and none was lifted.
// handleLift matches it with Is to answer 403 instead of 500.
const ErrorKind errLiftReserved{"lifting on these machines is reserved to the administrator"};

namespace {

using http::Request;
using http::ResponseWriter;

constexpr auto kWithdrawTime = std::chrono::seconds(20);
// Most rows one rule lift reads. A read that fills this cap sets more in the reply, and the caller
// repeats the request for the rest.
constexpr int kRuleLiftRows = 5000;

// An empty agent means each machine holding a ban that covers value. A named one limits the lift
// to that machine.
struct liftIn {
  static constexpr std::string_view kJSONName = "api.liftIn";
  std::string value, agent, reason;
  bool withdraw_report = false;
  void DecodeJSON(json::Fields& f) {
    f.Field("value", value);
    f.Field("agent", agent);
    f.Field("reason", reason);
    f.Field("withdraw_report", withdraw_report);
  }
};

struct ruleLiftIn {
  static constexpr std::string_view kJSONName = "api.ruleLiftIn";
  std::string since, reason;
  void DecodeJSON(json::Fields& f) {
    f.Field("since", since);
    f.Field("reason", reason);
  }
};

// Both counts are of liftAt calls, not of machines: an administrator's lift of one value held on
// two machines adds 1 to lifted.
struct ruleLiftOut {
  int64_t lifted = 0;
  bool more = false;
  int64_t refused = 0;
  std::string rule;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject().Field("lifted", lifted).Field("more", more).Field("refused", refused).Field("rule", rule).EndObject();
  }
};

struct withdrawIn {
  static constexpr std::string_view kJSONName = "api.withdrawIn";
  std::string value;
  void DecodeJSON(json::Fields& f) { f.Field("value", value); }
};

struct withdrawOut {
  std::string detail, value;
  void WriteJSON(json::Writer& w) const { w.BeginObject().Field("detail", detail).Field("value", value).EndObject(); }
};

// Appends s to list unless it is there.
void once(std::vector<std::string>& list, const std::string& s) {
  // A linear search rather than a set, so the list keeps the order of first appearance for replies
  // and notes.
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

bool reservedToAdmin(std::string_view setting) { return setting == "admin" || setting == "operator"; }

// A context that stops when the request's client goes away, for as long as
// it lives.
class requestContext {
 public:
  explicit requestContext(const Request& r) : done_(r.done) {
    // The callback captures this, which is why the class can't be copied and why the destructor
    // has to take the callback back before stop_ goes away.
    id_ = done_.OnClose([this] { stop_.request_stop(); });
  }
  ~requestContext() { done_.Forget(id_); }
  requestContext(const requestContext&) = delete;
  requestContext& operator=(const requestContext&) = delete;
  Context ctx() const { return Context(stop_.get_token()); }

 private:
  http::Signal done_;
  std::stop_source stop_;
  uint64_t id_ = 0;
};

}  // namespace

void liftOut::WriteJSON(json::Writer& w) const {
  // agents is written even when empty, as [], so a client can tell that nothing was lifted.
  // covering and note are left out when empty.
  w.BeginObject()
      .Field("value", value)
      .Field("agents", agents)
      .FieldOmitEmpty("covering", covering)
      .FieldOmitEmpty("note", note)
      .EndObject();
}

std::shared_ptr<const config::Agent> Server::declarationOf(std::string_view host) const {
  // The agent link answers when there is one; otherwise the live fleet is searched. A null result
  // reaches liftAt as "no restriction declared", so the lift goes ahead there.
  if (agents != nullptr) return agents->Declaration(host);
  auto f = liveFleet();
  if (!f) return nullptr;
  return transport::Server::declarationIn(f, host);
}

void Server::wakeAgents(const std::vector<std::string>* hosts) {
  if (agents == nullptr) return;
  // A null hosts wakes all agents, while a list wakes just those named in it.
  if (hosts != nullptr) {
    agents->WakeHosts(*hosts);
  } else {
    agents->Wake();
  }
}

Result<std::vector<store::Sanction>> Server::sanctionsUpTo(store::ListFilter f, const timeutil::Time& t, int n) {
  // The store hands out at most a page of 1000 at a time.
  constexpr int kPage = 1000;
  std::vector<store::Sanction> out;
  // f is a copy, so paging through Offset and Limit leaves the caller's filter alone. For n = 2500
  // the limits are 1000, 1000 and 500, and t is the same for each page so they judge "active" at
  // one moment.
  f.Offset = 0;
  while (static_cast<int>(out.size()) < n) {
    f.Limit = std::min(kPage, n - static_cast<int>(out.size()));
    auto page = store->ListSanctions(f, t);
    if (!page) return Fail(std::move(page.error()));
    const size_t got = page->size();
    for (auto& s : *page) out.push_back(std::move(s));
    // A page shorter than asked for is the last one. This also ends the loop on an empty page,
    // which would otherwise repeat forever.
    if (got < static_cast<size_t>(f.Limit)) break;
    f.Offset += static_cast<int>(got);
  }
  return out;
}

Result<liftOut> Server::lift(const std::string& value, const std::string& agent, const std::string& reason,
                             bool withdraw, const principal& p) {
  return liftAt(value, agent, reason, withdraw, p, now());
}

// Runs in a fixed order: find the covering bans, pick (machine, value) targets, drop those the
// caller may not lift, write the rest, wake the machines, then withdraw the report. value must
// already be canonical, because it is compared with stored values as text.
Result<liftOut> Server::liftAt(const std::string& value, const std::string& agent, const std::string& reason,
                               bool withdraw, const principal& p, const timeutil::Time& t) {
  auto bans = activeSanctionsCovering(value, t);
  if (!bans) return Fail(std::move(bans.error()));

  std::vector<store::Lift> targets;
  // Holds views, not copies, so add may only be given strings that outlive it: the parameters and
  // the rows in bans. A view into targets would dangle once the vector grows or its strings are
  // moved out.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  auto add = [&](const std::string& host, const std::string& v) {
    if (!seen.emplace(host, v).second) return;
    store::Lift l;
    l.Agent = host;
    l.Value = v;
    targets.push_back(std::move(l));
  };
  if (!agent.empty()) {
    add(agent, value);
    for (const auto& s : *bans) {
      if (s.Agent == agent && s.Value != value) add(agent, s.Value);
    }
  } else {
    for (const auto& v : coveringValues(value)) {
      auto n = store->CancelFleetOrders(v, t);
      if (n && *n > 0 && log) {
        log->Info("fleet orders cancelled by the lift", {{"value", v}, {"orders", *n}, {"by", p.Name}});
      }
    }
    for (const auto& s : *bans) add(s.Agent, s.Value);
  }

  std::vector<std::string> refused;
  std::vector<store::Lift> pairs;
  pairs.reserve(targets.size());
  for (auto& l : targets) {
    // An administrator is never refused: only an owner looks at the setting.
    if (!p.admin()) {
      // The setting is read for each target, so one request can be refused on some machines and
      // carried out on others.
      auto decl = declarationOf(l.Agent);
      if (decl && reservedToAdmin(decl->Lift)) {
        // A machine may appear in several targets, once per value, but is named once in the audit
        // entry and the note.
        once(refused, l.Agent);
        continue;
      }
    }
    pairs.push_back(std::move(l));
  }

  liftOut out;
  out.value = value;
  auto written = store->AddLiftPairs(pairs, p.Name, reason, withdraw, t);
  // Only the first written.n pairs count as lifted, so the reply and the wake-up follow what the
  // store wrote, not what was asked.
  for (size_t i = 0; i < written.n; ++i) {
    once(out.agents, pairs[i].Agent);
    if (pairs[i].Value != value) once(out.covering, pairs[i].Value);
  }
  if (!written.err) return Fail(std::move(written.err.error()));

  if (!refused.empty()) {
    (void)store->Audit(t, p.Name, "lift-refused", value,
                       "reserved to the administrator on " + text::Join(refused, ", "));
    // Nothing lifted and something refused is an error; a partly refused lift succeeds and says so
    // in the note.
    if (out.agents.empty()) return Fail(Error(errLiftReserved));
    out.note = "not lifted on " + text::Join(refused, ", ") + ": lifting there is the administrator's";
  } else if (out.agents.empty()) {
    // Reached only without a named machine, since naming one yields a target. It is a success with
    // an empty agents list, not an error.
    out.note = "not active on any machine on record — name one with agent to lift it there regardless";
  }
  // Only the machines lifted have anything new to fetch.
  if (!out.agents.empty()) wakeAgents(&out.agents);

  // Comes after the lifts are written, so a provider that fails or takes the full 20 seconds can't
  // hold them back. A failure is logged and added to the note, and the lift still succeeds.
  if (withdraw && reporter != nullptr) {
    auto detail = reporter->Withdraw(Context().WithTimeout(kWithdrawTime), value);
    if (!detail) {
      if (log) log->Warn("withdrawing the controller's report failed", {{"value", value}, {"err", detail.error().message()}});
      if (!out.note.empty()) out.note += "; ";
      // An empty detail means there was nothing to withdraw, and is not logged.
      out.note += "the controller's own report could not be withdrawn: " + detail.error().message();
    } else if (!detail->empty() && log) {
      log->Info("report withdrawn", {{"value", value}, {"detail", *detail}, {"by", p.Name}});
    }
  }
  return out;
}

void Server::handleLift(ResponseWriter& w, Request& r, const principal& p) {
  liftIn in;
  if (!readJSON(w, r, in)) return;
  auto value = canonical(in.value);
  if (!value) return fail(w, http::kStatusBadRequest, value.error().message());
  if (!p.admin()) {
    // An owner has to name a machine of their own; an empty agent would reach the whole fleet.
    // Withdrawing the controller's report stays with the administrator, so the flag is dropped
    // without an error.
    if (in.agent.empty() || !p.allowedAgent(in.agent)) {
      return fail(w, http::kStatusForbidden, "name one of your servers (agent)");
    }
    in.withdraw_report = false;
  }
  if (!in.agent.empty()) {
    // liftAt writes a lift for a named machine whether or not it holds a ban, so an unknown name
    // has to be stopped here.
    auto a = store->Agent(in.agent);
    if (!a || !*a) return fail(w, http::kStatusNotFound, "no such agent enrolled: " + in.agent);
  }
  // One time for both the lift and its audit entry.
  const timeutil::Time t = now();
  auto out = liftAt(*value, in.agent, in.reason, in.withdraw_report, p, t);
  if (!out) {
    if (out.error().Is(errLiftReserved)) return fail(w, http::kStatusForbidden, out.error().message());
    return fail(w, http::kStatusInternalServerError, out.error().message());
  }
  std::string detail = "on ";
  if (!in.agent.empty()) {
    detail += in.agent;
  } else if (out->agents.size() == 1) {
    detail += out->agents.front();
  } else if (out->agents.size() > 1) {
    // With no machine named, the audit detail gives the machine if one was lifted, a count if
    // there were more, and "the fleet" if there were none.
    detail += Sprintf("%d servers", out->agents.size());
  } else {
    detail += "the fleet";
  }
  if (!in.reason.empty()) detail += " — " + in.reason;
  if (in.withdraw_report) detail += " (report withdrawn)";
  (void)store->Audit(t, p.Name, "lift", *value, detail);
  ok(w, *out);
}

void Server::handleLiftByRule(ResponseWriter& w, Request& r, const principal& p) {
  ruleLiftIn in;
  if (!readJSON(w, r, in)) return;
  const std::string rule = r.PathValue("rule");
  store::ListFilter f;
  f.Rules = {rule};
  f.State = "active";
  // Narrows the filter to the caller's own machines before any row is read.
  if (!p.scopeList(f)) return fail(w, http::kStatusForbidden, "not your servers");
  const timeutil::Time t = now();
  // A blank since means no time limit. Otherwise the text is parsed untrimmed, so " 1h" is
  // answered with 400.
  const bool since = !text::TrimSpace(in.since).empty();
  if (since) {
    auto d = agent::config::ParseDuration(in.since);
    if (!d) return fail(w, http::kStatusBadRequest, "since: " + d.error().message());
    f.Since = t.Add(-timeutil::Duration(*d));
  }
  // All rows are read before the first lift. Lifting while paging would shrink the active set
  // under the offset and skip bans.
  auto rows = sanctionsUpTo(f, t, kRuleLiftRows);
  if (!rows) return fail(w, http::kStatusInternalServerError, rows.error().message());
  std::string reason(text::TrimSpace(in.reason));
  if (reason.empty()) {
    reason = "every ban held by rule " + rule;
    if (since) reason += " in the last " + in.since;
  }
  ruleLiftOut out;
  out.rule = rule;
  // For an administrator the key is ("", value), so a value held on several machines is lifted
  // once. For an owner it is the machine and the value.
  std::set<std::pair<std::string, std::string>> done;
  for (const auto& s : *rows) {
    // An administrator lifts the value everywhere; an owner on its machine.
    std::string host = p.admin() ? std::string() : s.Agent;
    if (!done.emplace(host, s.Value).second) continue;
    // The administrator's lift goes by value, so it also ends bans of the same value placed by
    // other rules. Reports are left alone.
    if (liftAt(s.Value, host, reason, false, p, t)) {
      ++out.lifted;
    } else {
      ++out.refused;
    }
  }
  out.more = rows->size() == static_cast<size_t>(kRuleLiftRows);
  (void)store->Audit(t, p.Name, "lift-rule", rule,
                     Sprintf("%d lifted, %d refused%s", out.lifted, out.refused, out.more ? " (more remain)" : ""));
  ok(w, out);
}

void Server::handleWithdrawReport(ResponseWriter& w, Request& r, const principal& p) {
  withdrawIn in;
  bool read = false;
  if (auto v = json::DecodeFirst(r.body)) {
    // Decodes leniently, unlike readJSON in the other handlers here: unknown fields are ignored.
    // An empty body, a non-object or a wrong type all end in the same "value is required".
    json::Decoder d(false);
    d.Decode(*v, in);
    read = v->IsObject() && !d.error();
  }
  if (!read || text::TrimSpace(in.value).empty()) return fail(w, http::kStatusBadRequest, "value is required");
  auto value = canonical(in.value);
  if (!value) return fail(w, http::kStatusBadRequest, value.error().message());
  if (reporter == nullptr) return fail(w, http::kStatusConflict, "reporting is not configured");
  // Ties the call to the client as well as to the 20 seconds: if the client leaves, the withdrawal
  // is told to stop.
  requestContext rc(r);
  auto detail = reporter->Withdraw(rc.ctx().WithTimeout(kWithdrawTime), *value);
  if (!detail) return fail(w, http::kStatusBadGateway, detail.error().message());
  // Having nothing to withdraw is a 200 with an explanation; only a failed call gives 502.
  if (detail->empty()) {
    return ok(w, withdrawOut{"nothing to withdraw — the controller reported nothing about it", *value});
  }
  if (log) log->Info("report withdrawn", {{"value", *value}, {"detail", *detail}, {"by", p.Name}});
  ok(w, withdrawOut{*detail, *value});
}

// Looks a route's handler up by name and returns null for an unknown one. The returned function
// holds this, so the server must outlive it.
Guarded Server::fleetHandler(std::string_view name) {
  using Method = void (Server::*)(ResponseWriter&, Request&, const principal&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleBan", &Server::handleBan},
      {"handleBansList", &Server::handleBansList},
      {"handlePresets", &Server::handlePresets},
      {"handleCovering", &Server::handleCovering},
      {"handleLift", &Server::handleLift},
      {"handleLiftByRule", &Server::handleLiftByRule},
      {"handleWithdrawReport", &Server::handleWithdrawReport},
      {"handleExempt", &Server::handleExempt},
      {"handleExemptions", &Server::handleExemptions},
      {"handleUnexempt", &Server::handleUnexempt},
      {"handleCheckAddresses", &Server::handleCheckAddresses},
  };
  for (const auto& [n, m] : kHandlers) {
    if (n == name) {
      return [this, m](ResponseWriter& w, Request& r, const principal& p) { (this->*m)(w, r, p); };
    }
  }
  return nullptr;
}

}  // namespace mw::api
