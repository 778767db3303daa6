// Reputation checks and the watch over the fleet's own addresses: the
// cached look-up other views use, the daily and on-demand runs, the alert
// on a rise above the threshold, and the console routes of the watch.
#include "api/reputation.h"

#include <algorithm>
#include <map>
#include <set>
#include <stop_token>

#include "api/reply.h"
#include "api/server.h"
#include "config/fleet.h"
#include "config/patch.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/addr.h"
#include "reputation/reputation.h"
#include "store/store.h"
#include "text/text.h"

namespace mw::api {

namespace {

using http::Request;
using http::ResponseWriter;

// A context that stops when the request ends.
class requestContext {
 public:
  // Links the request's done signal to a stop token, so that a check started for a request can
  // notice that the request is over. The callback holds its own copy of the stop source, which
  // shares its state with src_.
  explicit requestContext(const Request& r) : done_(r.done) {
    id_ = done_.OnClose([src = src_]() mutable { src.request_stop(); });
  }
  // Takes the callback back, so that none is left registered on the signal once the handler has
  // returned.
  ~requestContext() { done_.Forget(id_); }
  Context ctx() const { return Context(src_.get_token()); }

 private:
  http::Signal done_;
  std::stop_source src_;
  uint64_t id_ = 0;
};

// The body of an own-address check answer.
struct checkAnswer {
  // Both members are references, so an answer may only be used while the list and status behind it
  // live, as in the handlers that build it right in the call to ok().
  const std::vector<ownAddress>& addresses;
  const Status& err;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("addresses", addresses);
    // A Status converts to true on success, so the key appears only when a check failed. The
    // addresses are written either way, each with its own error if it has one.
    if (!err) w.Field("error", err.error().message());
    w.EndObject();
  }
};

struct ownView {
  std::vector<ownAddress> addresses;
  int64_t alertAbove = 0;
  std::vector<std::string> notify;
  // These defaults are what a caller sees when no fleet configuration is loaded: both switches on,
  // no key set.
  bool keySet = false, check = true, alert = true;
  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.Field("addresses", addresses).Field("alert_above", alertAbove).Field("notify", notify);
    w.Field("key_set", keySet).Field("check", check).Field("alert", alert);
    w.EndObject();
  }
};

}  // namespace

void ownAddress::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("value", Value).Field("agents", Agents).Field("score", Score).Field("reports", Reports);
  // A zero time means that it never happened, or is not known, and the key is left out so that no
  // reader takes it for a real date.
  if (!LastReported.IsZero()) w.Field("last_reported", LastReported);
  if (!CheckedAt.IsZero()) w.Field("checked_at", CheckedAt);
  if (!AlertedAt.IsZero()) w.Field("alerted_at", AlertedAt);
  w.FieldOmitEmpty("alerted_score", AlertedScore).FieldOmitEmpty("error", Error);
  w.EndObject();
}

// Gathers the public addresses of all machines that are not revoked, from the address last seen
// and from the "addresses" list in the enforcement summary. Each address appears once, with the
// sorted, distinct names of the machines that have it.
std::vector<ownAddress> collectOwn(const std::vector<store::Agent>& machines) {
  std::map<std::string, std::set<std::string>> by;
  auto add = [&](std::string_view text, const std::string& machine) {
    auto a = net::ParseAddr(text::TrimSpace(text));
    if (!a) return;
    net::Addr addr = a->Unmap();
    if (!addr.IsGlobalUnicast() || addr.IsPrivate()) return;
    by[addr.String()].insert(machine);
  };
  for (const store::Agent& m : machines) {
    if (m.Revoked) continue;
    add(m.LastAddr, m.Hostname);
    auto summary = json::Parse(m.Enforcement);
    // A summary that does not parse only costs the extra addresses: the machine's last seen
    // address was added above.
    if (!summary || !summary->IsObject()) continue;
    if (const json::Value* list = summary->Find("addresses"); list && list->IsArray()) {
      for (const json::Value& v : list->array()) {
        if (v.IsString()) add(v.text(), m.Hostname);
      }
    }
  }
  std::vector<ownAddress> out;
  for (auto& [value, names] : by) {
    ownAddress o;
    o.Value = value;
    o.Agents.assign(names.begin(), names.end());
    out.push_back(std::move(o));
  }
  std::stable_sort(out.begin(), out.end(), [](const ownAddress& a, const ownAddress& b) {
    if (a.Agents.front() != b.Agents.front()) return a.Agents.front() < b.Agents.front();
    return a.Value < b.Value;
  });
  return out;
}

std::string ownReputationSubject(const ownAddress& a) {
  return Sprintf("[Moatwarden] %s (%s) is reported on AbuseIPDB: %d%%", a.Value, text::Join(a.Agents, ", "), a.Score);
}

std::string ownReputationMail(const ownAddress& a, int threshold, const timeutil::Time& at,
                              std::string_view console_url) {
  std::string s = Sprintf("%s — one of our own addresses, on %s — scores %d%% confidence of abuse on AbuseIPDB, "
                          "%d report(s)",
                          a.Value, text::Join(a.Agents, ", "), a.Score, a.Reports);
  if (!a.LastReported.IsZero()) {
    // The last report is shown in the zone that at carries, so both times read alike to the
    // recipient; without a zone name it falls back to UTC.
    const timeutil::Time last = at.ZoneName().empty() ? a.LastReported.UTC()
                                                      : a.LastReported.In(at.ZoneOffset(), at.ZoneName());
    s += ", the last one " + last.Format("Mon, 02 Jan 2006 15:04:05 MST");
  }
  s += Sprintf(".\nThe alert threshold is %d%%.\n\n", threshold);
  s += "What it means: something on that machine is sending what others report — a compromised site, an open "
       "relay, a scanner — or somebody reports it wrongly. Look at the machine's outgoing traffic first.\n\n";
  s += "The provider's page: " + std::string(reputation::kCheckPage) + a.Value + "\n";
  // Trailing slashes go first, so that adding the path below does not double them. A URL that is
  // empty or only slashes leaves the console line out.
  std::string_view url = text::TrimSpace(console_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (!url.empty()) s += Sprintf("The console: %s/settings#reporting/abuseipdb\n", url);
  s += "\nYou are mailed once per rise of the score; it stops when the score falls back under the threshold.\n";
  return s;
}

Result<store::Reputation> Server::CheckReputation(const Context& ctx, std::string_view value,
                                                  timeutil::Duration freshness) {
  // A freshness of zero skips the cache and forces a request. With 24 hours, an answer 23 hours
  // old is returned and one exactly 24 hours old is not. The look comes before the client test, so
  // held answers are served even without a key, and a failed read counts as nothing held.
  if (freshness > timeutil::Duration::zero()) {
    if (auto held = store->Reputation(value); held && *held && now().Sub((*held)->CheckedAt) < freshness) {
      return **held;
    }
  }
  if (reputation == nullptr) return Fail(Error(reputation::ErrNoKey));
  auto fresh = reputation->Check(ctx, value);
  if (!fresh) return Fail(fresh.error());
  // The saved copy is what withReputation reads later, so a result that could not be stored is
  // reported as a failure.
  if (auto st = store->SaveReputation(*fresh); !st) return Fail(st.error());
  return *fresh;
}

std::vector<ownAddress> Server::ownAddresses() {
  auto machines = store->Agents();
  if (!machines) return {};
  return collectOwn(*machines);
}

// Fills in scores and alerts from the store alone, without asking the provider. It leaves Error
// untouched, so an address whose check just failed shows that error beside its last known score.
// It has to run before alertOwn, which judges by Score and CheckedAt.
void Server::withReputation(std::vector<ownAddress>& list) {
  for (ownAddress& a : list) {
    if (auto r = store->Reputation(a.Value); r && *r) {
      a.Score = (*r)->Score;
      a.Reports = (*r)->Reports;
      a.CheckedAt = (*r)->CheckedAt;
      if (!(*r)->LastReported.IsZero()) a.LastReported = (*r)->LastReported;
    }
    if (auto alert = store->ReputationAlert(a.Value); alert && alert->Found) {
      a.AlertedAt = alert->At;
      a.AlertedScore = alert->Score;
    }
  }
}

// Alerts once per rise by comparing each score with the one last alerted. With a threshold of 25,
// scores 40, 40, 60, 50, 20, 40 alert at the first 40, at 60 and at the last 40: 50 is under the
// standing 60, and 20 clears it.
void Server::alertOwn(std::vector<ownAddress>& list) {
  auto f = liveFleet();
  const config::ReputationWatch watch = f ? f->Controller.Reputation : config::ReputationWatch{};
  // Leaves before anything is compared, so alerts that already stand are neither raised nor
  // cleared while the switch is off.
  if (watch.Alert == "off") return;
  const int threshold = static_cast<int>(watch.AlertAbove.value_or(0));
  const timeutil::Time at = now();
  for (ownAddress& a : list) {
    // An address without a stored check has no score to judge; its default must not be taken for a
    // fall that ends a standing alert.
    if (a.CheckedAt.IsZero()) continue;
    auto alert = store->ReputationAlert(a.Value);
    const bool standing = alert && alert->Found;
    if (a.Score > threshold && (!standing || alert->Score < a.Score)) {
      if (log) {
        log->Warn("reputation: one of our addresses is listed on AbuseIPDB",
                  {{"value", a.Value}, {"agents", text::Join(a.Agents, ",")}, {"score", a.Score}, {"reports", a.Reports}});
      }
      (void)store->Audit(at, "controller", "reputation-alert", a.Value,
                         Sprintf("%d%% on %s, %d report(s)", a.Score, text::Join(a.Agents, ","), a.Reports));
      // The mail is the optional part. Without recipients the rise is still logged, audited and
      // remembered below, so setting recipients later does not bring a mail for a score already
      // alerted.
      if (!watch.Notify.empty() && reputationNotice) {
        reputationNotice("reputation", ownReputationSubject(a),
               ownReputationMail(a, threshold, at, f ? f->Controller.ConsoleURL : ""));
      }
      (void)store->SetReputationAlert(a.Value, a.Score, at);
      a.AlertedAt = at;
      a.AlertedScore = a.Score;
    } else if (a.Score <= threshold && standing) {
      (void)store->ClearReputationAlert(a.Value);
      a.AlertedAt = timeutil::Time();
      a.AlertedScore = 0;
    }
  }
}

// Checks the addresses one after another, then overlays the stored results and raises alerts. Each
// early return still calls withReputation, so the caller gets known scores, but skips alertOwn:
// alerts come only from a run that went through the whole list.
OwnCheck Server::CheckOwnAddresses(const Context& ctx, timeutil::Duration freshness) {
  OwnCheck out;
  out.List = ownAddresses();
  auto f = liveFleet();
  if (f && f->Controller.Reputation.Check == "off") {
    withReputation(out.List);
    return out;
  }
  for (ownAddress& a : out.List) {
    auto r = CheckReputation(ctx, a.Value, freshness);
    if (r) continue;
    // A missing key would fail every further request the same way, so the run ends at once instead
    // of marking each address with the same error.
    if (r.error().Is(reputation::ErrNoKey)) {
      withReputation(out.List);
      out.Err = Fail(r.error());
      return out;
    }
    a.Error = r.error().message();
    // The error may only mean that the caller's context has ended. In that case the rest is not
    // tried, and the context's own error is reported in place of the provider's.
    if (auto done = ctx.Err(); !done) {
      withReputation(out.List);
      out.Err = done;
      return out;
    }
    // Err still being true means no failure so far: the first error is kept for the run as a
    // whole, while each address keeps its own in a.Error.
    if (out.Err) out.Err = Fail(r.error());
  }
  withReputation(out.List);
  alertOwn(out.List);
  return out;
}

void Server::handleOwnReputation(ResponseWriter& w, Request& r, const principal& p) {
  if (r.method == "PATCH") return patchOwnReputation(w, r, p);
  std::vector<ownAddress> list = ownAddresses();
  withReputation(list);
  ownView v;
  auto f = liveFleet();
  if (p.admin()) {
    // Tells only whether a key is set, not the key itself, and only to an administrator; for
    // others key_set stays false.
    v.keySet = f && f->Defaults && !f->Defaults->Secrets.AbuseIPDB.Key.empty();
    v.addresses = std::move(list);
  } else {
    // Only the caller's machines, and of an address's machines only its own:
    // another tenant's machine names are none of its business.
    auto mine = p.allowSet().value_or(std::set<std::string>{});
    for (ownAddress& a : list) {
      // The names are filtered first, and an address left without one is dropped: if web-1 and
      // web-2 share an address, a caller allowed only web-1 sees it with web-1 alone.
      std::erase_if(a.Agents, [&](const std::string& m) { return !mine.contains(m); });
      if (!a.Agents.empty()) v.addresses.push_back(std::move(a));
    }
  }
  if (f) {
    const auto& watch = f->Controller.Reputation;
    v.alertAbove = watch.AlertAbove.value_or(0);
    v.notify = watch.Notify;
    v.check = watch.Check != "off";
    v.alert = watch.Alert != "off";
  }
  ok(w, v);
}

namespace {

// PATCH /v1/reputation/own: every key optional.
struct reputationPatch {
  static constexpr std::string_view kJSONName = "api.reputationPatch";
  json::Optional<int64_t> alert_above;
  json::Optional<std::string> notify;
  json::Optional<bool> check, alert;
  void DecodeJSON(json::Fields& f) {
    f.Field("alert_above", alert_above);
    f.Field("notify", notify);
    f.Field("check", check);
    f.Field("alert", alert);
  }
};

}  // namespace

void Server::patchOwnReputation(ResponseWriter& w, Request& r, const principal& p) {
  reputationPatch in;
  if (!readJSON(w, r, in)) return;
  std::map<std::string, std::string> changes;
  // Only "off" is read as off elsewhere in this code, so switching on writes an empty value.
  if (in.check.present()) changes["check"] = in.check.value() ? "" : "off";
  if (in.alert.present()) changes["alert"] = in.alert.value() ? "" : "off";
  if (in.alert_above.present()) {
    if (in.alert_above.value() < 0 || in.alert_above.value() > 100) {
      return fail(w, http::kStatusBadRequest, "alert_above: a percentage, 0 to 100");
    }
    changes["alert_above"] = std::to_string(in.alert_above.value());
  }
  // An empty text is still a change: it is passed on as an empty value, while leaving the key out
  // keeps the present recipients.
  if (in.notify.present()) changes["notify"] = std::string(text::TrimSpace(in.notify.value()));
  if (changes.empty()) return fail(w, http::kStatusBadRequest, "nothing to set");
  config::ControllerPatch patch;
  patch.Reputation = changes;
  const std::string path = config::ControllerPath(configDir);
  // The patch is made from the file's previous content, which the callback receives. The helper
  // also gets w, and when the change does not stand the handler ends without a second reply or an
  // audit entry.
  bool stands = reloadOrRevert(w, path, [&](const std::optional<std::string>& previous) {
    return config::PatchController(path, previous, patch);
  });
  if (!stands) return;
  std::vector<std::string> pairs;
  // The map keeps its keys sorted, so the audit text has a fixed order whatever the request's: for
  // example "alert_above=50 check=off".
  for (const auto& [key, value] : changes) pairs.push_back(key + "=" + value);
  (void)store->Audit(now(), p.Name, "reputation-settings", "", text::Join(pairs, " "));
  ok(w, std::map<std::string, std::string>{{"status", "loaded"}, {"written", path}});
}

void Server::handleOwnReputationCheck(ResponseWriter& w, Request& r, const principal& p) {
  requestContext rc(r);
  OwnCheck got = CheckOwnAddresses(rc.ctx(), timeutil::Duration::zero());
  // Only a missing key turns into an error status. Other failures are sent with the list in a
  // normal answer, since some addresses may have been checked.
  if (!got.Err && got.Err.error().Is(reputation::ErrNoKey)) {
    return fail(w, http::kStatusNotFound, got.Err.error().message());
  }
  (void)store->Audit(now(), p.Name, "reputation-check", "", Sprintf("%d address(es)", got.List.size()));
  ok(w, checkAnswer{got.List, got.Err});
}

void Server::handleAgentReputationCheck(ResponseWriter& w, Request& r, const principal& p) {
  const std::string host = r.PathValue("host");
  // A host the caller may not see gives the same answer as one that is not enrolled, so the reply
  // does not tell the two apart.
  auto machine = p.allowedAgent(host) ? store->Agent(host) : Result<std::optional<store::Agent>>(std::nullopt);
  if (!machine || !*machine) return fail(w, http::kStatusNotFound, "no such agent enrolled");
  // Collecting from this one machine leaves its name alone in Agents, so the answer names no other
  // machine that shares the address, and neither does an alert raised from here.
  std::vector<ownAddress> list = collectOwn({**machine});
  requestContext rc(r);
  Status first;
  for (ownAddress& a : list) {
    auto got = CheckReputation(rc.ctx(), a.Value, timeutil::Duration::zero());
    if (got) continue;
    if (got.error().Is(reputation::ErrNoKey)) return fail(w, http::kStatusNotFound, got.error().message());
    a.Error = got.error().message();
    // Status starts out as success, so this keeps the first failure and lets the remaining
    // addresses still be tried.
    if (first) first = Fail(got.error());
  }
  withReputation(list);
  alertOwn(list);
  (void)store->Audit(now(), p.Name, "reputation-check", host, Sprintf("%d address(es)", list.size()));
  ok(w, checkAnswer{list, first});
}

// Finds a route's method by its name and binds it to this server. The handler keeps the bare this
// pointer, so the server must outlive it. An unknown name yields nullptr, so a new route needs its
// entry in the table.
Guarded Server::reputationHandler(std::string_view name) {
  using Method = void (Server::*)(ResponseWriter&, Request&, const principal&);
  static const std::pair<std::string_view, Method> kHandlers[] = {
      {"handleOwnReputation", &Server::handleOwnReputation},
      {"handleOwnReputationCheck", &Server::handleOwnReputationCheck},
      {"handleAgentReputationCheck", &Server::handleAgentReputationCheck},
  };
  for (const auto& [n, m] : kHandlers) {
    if (n == name) {
      return [this, m](ResponseWriter& w, Request& r, const principal& p) { (this->*m)(w, r, p); };
    }
  }
  return nullptr;
}

}  // namespace mw::api
