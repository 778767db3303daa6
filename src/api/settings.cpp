// The settings pages: console, AbuseIPDB reporting, public page, mail with
// its test message, IPv6 widening and the fleet defaults. A GET shows the
// snapshot in force; a PATCH checks everything first, then edits the file
// under the configuration lock, reloads (reverting on refusal) and audits.
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "agent/config/config.h"
#include "agent/config/scalars.h"
#include "api/object_out.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/settings.h"
#include "base/format.h"
#include "config/fleet.h"
#include "config/patch.h"
#include "mail/mail.h"
#include "net/addr.h"
#include "net/url.h"
#include "reporting/reporter.h"
#include "store/people.h"
#include "store/store.h"
#include "text/text.h"
#include "vitals/vitals.h"

namespace mw::api {

using http::Request;
using http::ResponseWriter;

namespace {

constexpr int64_t kBad = http::kStatusBadRequest;

json::Value str(std::string s) { return json::Value::String(std::move(s)); }
json::Value boolean(bool b) { return json::Value::Bool(b); }
// The integer goes straight to its decimal text without passing through a double, so large
// counters keep every digit.
json::Value number(int64_t n) { return json::Value::Number(std::to_string(n)); }
json::Value strings(const std::vector<std::string>& list) {
  json::Value::Array a;
  for (const auto& s : list) a.push_back(str(s));
  return json::Value::MakeArray(std::move(a));
}
// An empty list comes out as a default-constructed Value instead of an empty array. The two notify
// lists of the public page use this; the agent and rule lists use strings() and stay arrays even
// when empty.
json::Value stringsOrNull(const std::vector<std::string>& list) {
  return list.empty() ? json::Value() : strings(list);
}
json::Value identity(const config::Identity& id) {
  json::Value::Object o;
  o.emplace_back("org", str(id.Org));
  o.emplace_back("contact", str(id.Contact));
  o.emplace_back("domain", str(id.Domain));
  return json::Value::MakeObject(std::move(o));
}

// A JSON number as Go prints a float64 with %v: 48, 2.5, 1e+21.
std::string numberText(const std::string& literal) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  // A literal that a double cannot hold, such as 1e999, makes from_chars report an error. It is
  // then passed on as it was written, so the caller's own check still sees the original text.
  if (ec != std::errc() || !std::isfinite(d)) return literal;
  return FormatFloat(d, 'g', -1);
}

// A value in Go's default printed form (%v of what encoding/json decodes).
std::string goText(const json::Value& v) {
  // Recurses through lists and objects. The plain kinds give the bare text with no quotes, so 56
  // and "56" in a request look the same to the checks that follow.
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "<nil>";
    case json::Value::Kind::kBool:
      return v.bool_value() ? "true" : "false";
    case json::Value::Kind::kNumber:
      return numberText(v.text());
    case json::Value::Kind::kString:
      return v.text();
    case json::Value::Kind::kArray: {
      std::vector<std::string> parts;
      // Elements are joined by single spaces: [1, "a", null] prints as [1 a <nil>].
      for (const auto& e : v.array()) parts.push_back(goText(e));
      return "[" + text::Join(parts, " ") + "]";
    }
    case json::Value::Kind::kObject: {
      // The map orders the keys, because Go prints maps sorted by key: {"b":1,"a":true} gives
      // map[a:true b:1] whatever order the request used.
      std::map<std::string, std::string> sorted;
      for (const auto& [k, e] : v.object()) sorted[k] = goText(e);
      std::vector<std::string> parts;
      for (const auto& [k, e] : sorted) parts.push_back(k + ":" + e);
      return "map[" + text::Join(parts, " ") + "]";
    }
  }
  return "";
}

// The text of a flat page's value: texts, numbers and booleans; none for
// null, lists and objects, which such a page does not take.
std::optional<std::string> scalarText(const json::Value& v) {
  // Returning nothing lets the caller refuse the setting by name. With goText alone a null would
  // turn into the text "<nil>" and could be written to the file as a value.
  if (v.IsString() || v.IsNumber() || v.IsBool()) return goText(v);
  return std::nullopt;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }


// ---- the console page ----

struct consoleIn {
  static constexpr std::string_view kJSONName = "api.consoleIn";
  json::Optional<std::string> session, console_url;
  json::Optional<reporterIn> reporter;
  void DecodeJSON(json::Fields& f) {
    f.Field("session", session);
    f.Field("console_url", console_url);
    f.Field("reporter", reporter);
  }
};

// True when s holds at least one of the characters in chars; an empty s therefore never matches.
// The checks below that use it list the characters they forbid.
bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// ---- the reporting page ----

struct reportingIn {
  static constexpr std::string_view kJSONName = "api.reportingIn";
  json::Optional<std::string> key, daily_limit;
  json::Optional<bool> enabled;
  json::Optional<std::vector<std::string>> rules_except;
  void DecodeJSON(json::Fields& f) {
    f.Field("key", key);
    f.Field("daily_limit", daily_limit);
    f.Field("enabled", enabled);
    f.Field("rules_except", rules_except);
  }
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A decimal integer as Go's strconv.Atoi reads it (a sign allowed).
std::optional<int64_t> atoi(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so one plus is taken off by hand. A
  // second one, as in "++5", is refused by the next line.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The parse must also end at the last character, so "12a" is refused instead of being read as
  // 12. A number too large for int64 fails through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A whole decimal number without sign.
std::optional<int64_t> wholeNumber(std::string_view s) {
  // With digits alone let through here, from_chars consumes the whole text and can fail only on
  // overflow, which is why the end pointer is not compared as in atoi. Leading zeros are accepted:
  // "0080" reads as 80.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// ---- the public page ----

const std::set<std::string, std::less<>>& publicKeys() {
  // The complete list of settings a PATCH on the public page may name; any other key refuses the
  // whole request. listen_public is on it too, although the handler files that one under the
  // listeners instead of the public section.
  static const std::set<std::string, std::less<>> kKeys = {
      "unblock",       "unblock_other",   "page_url",    "captcha",     "email",           "turnstile_site",
      "turnstile_secret", "language",     "whitelist_after", "whitelist", "contact",       "title",
      "footer",        "footer_url",      "ipv4_host",   "ipv6_host",   "ipv4_url",        "ipv6_url",
      "detect_secret", "show_lines",      "show_rule",   "mail_visitor", "notify_requests", "notify_unblocks",
      "listen_public"};
  return kKeys;
}

const std::set<std::string, std::less<>>& mailKeys() {
  // The keys a PATCH on the mail page may name. The GET also shows keep_sent and sent_folder,
  // which come from the owner reports section and cannot be set through this page.
  static const std::set<std::string, std::less<>> kKeys = {"smtp", "user", "password", "from", "security",
                                                          "imap", "imap_user", "imap_password", "imap_security"};
  return kKeys;
}

}  // namespace

// The shared write step of the handlers that edit the controller file. It returns the path written
// once the new configuration stands. On nullopt the handlers return without a reply of their own,
// relying on reloadOrRevert, which holds w, to have answered.
std::optional<std::string> Server::patchControllerFile(ResponseWriter& w, const config::ControllerPatch& patch) {
  const std::string path = config::ControllerPath(configDir);
  // The edit runs as a callback, so the patch is applied to the text reloadOrRevert hands over and
  // not to a copy read earlier. That keeps the edit and the reload one step from the handler's
  // point of view.
  bool stands = reloadOrRevert(w, path, [&](const std::optional<std::string>& previous) {
    return config::PatchController(path, previous, patch);
  });
  if (!stands) return std::nullopt;
  return path;
}

// ---- GET and PATCH /v1/console ----

void Server::handleConsoleGet(ResponseWriter& w, Request&, const principal&) {
  // The snapshot is fetched once and kept in f, so the address and both reporter identities below
  // come from the same configuration. Before any configuration is loaded there is nothing to show
  // and the answer is 503.
  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration loaded");
  objectOut o;
  o.members["session"] = str(agent::config::FormatDuration(sessionTTL()));
  o.members["console_url"] = str(f->Controller.ConsoleURL);
  o.members["reporter"] = identity(f->Controller.Reporter);
  // Next to the reporter block as configured stands the identity that ReporterIdentity() works out
  // from the controller section, so a reader can see both what is set and what is used.
  o.members["reporter_effective"] = identity(f->Controller.ReporterIdentity());
  ok(w, o);
}

// Collects the fields that were sent into one patch, checking session, then reporter, then
// console_url. The first bad value ends the request before the file is touched, so the three are
// either written together or not at all.
void Server::handleConsoleSettings(ResponseWriter& w, Request& r, const principal& p) {
  consoleIn in;
  if (!readJSON(w, r, in)) return;
  if (!in.session.present() && !in.console_url.present() && !in.reporter.present()) {
    return fail(w, kBad, "nothing to set");
  }
  config::ControllerPatch patch;
  std::string target, detail;
  if (in.session.present()) {
    const std::string& s = in.session.value();
    // An empty session skips the parse and the limits and goes into the patch as it is.
    if (!s.empty()) {
      auto d = agent::config::ParseDuration(s);
      if (!d) return fail(w, kBad, "session: " + d.error().message());
      // Both ends are allowed: exactly 10m and exactly 30d pass, 9m and 31d do not.
      if (*d < std::chrono::minutes(10) || *d > 30 * agent::config::kDay) {
        return fail(w, kBad, "session: between 10m and 30d");
      }
    }
    // The text is stored as it was typed; the parsed duration serves only for the check.
    patch.ConsoleSession = s;
    target = "session";
    detail = s;
  }
  if (in.reporter.present()) {
    config::Identity id{trimmed(in.reporter.value().org), trimmed(in.reporter.value().contact),
                        trimmed(in.reporter.value().domain)};
    if (!id.Contact.empty() && (id.Contact.find('@') == std::string::npos || hasAny(id.Contact, " <>"))) {
      return fail(w, kBad, "reporter contact: an e-mail address, like abuse@example.org");
    }
    if (!id.Domain.empty() && hasAny(id.Domain, "/: ")) {
      return fail(w, kBad, "reporter domain: a domain name, like example.org");
    }
    patch.ReporterBlock = id;
    target = "reporter";
    detail = id.Org + " <" + id.Contact + "> " + id.Domain;
  }
  if (in.console_url.present()) {
    std::string u = trimmed(in.console_url.value());
    if (!u.empty()) {
      auto parsed = net::ParseURL(u);
      // Scheme and host must both be there. A bare moat.example.org has no scheme and is refused,
      // as is a path on its own.
      if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
        return fail(w, kBad, "console_url: an absolute address, like https://moat.example.org");
      }
      u = parsed->String();
      while (!u.empty() && u.back() == '/') u.pop_back();
    } else {
      u.clear();
    }
    patch.ConsoleURL = u;
    // The audit entry has room for one target. Reporter wins over console_url, and console_url
    // over session: a request with a session and an address is filed under console_url with the
    // address as its detail.
    if (target != "reporter") {
      target = "console_url";
      detail = u;
    }
  }
  // Nothing is audited unless the new configuration stands, so a refused change leaves no entry of
  // this kind.
  if (!patchControllerFile(w, patch)) return;
  (void)store->Audit(now(), p.Name, "console", target, detail);
  // Fetched again after the reload, so the reply shows the values now in force and not an echo of
  // the request. A missing snapshot gives blanks here, since the change itself has already gone
  // through.
  auto f = liveFleet();
  objectOut o;
  o.members["session"] = str(agent::config::FormatDuration(sessionTTL()));
  o.members["console_url"] = str(f ? f->Controller.ConsoleURL : "");
  o.members["reporter"] = identity(f ? f->Controller.Reporter : config::Identity{});
  ok(w, o);
}

// ---- GET and PATCH /v1/reporting ----

void Server::handleReportingSettings(ResponseWriter& w, Request& r, const principal& p) {
  // Any method other than GET is handled as a change.
  if (r.method != "GET") {
    reportingIn in;
    if (!readJSON(w, r, in)) return;
    if (!in.key.present() && !in.daily_limit.present() && !in.enabled.present() && !in.rules_except.present()) {
      return fail(w, kBad, "nothing to set");
    }
    std::string written;
    // The rule list has its own file, and so its own write, reload and audit entry. When it was
    // the only thing sent, the reply is given here and the secrets file is not touched.
    if (in.rules_except.present()) {
      // The set trims away blanks, drops duplicates and sorts: [" b", "a", "b", ""] becomes a, b.
      // The file then does not change merely because the same names came in another order.
      std::set<std::string> names;
      for (const auto& n : in.rules_except.value()) {
        if (std::string t = trimmed(n); !t.empty()) names.insert(std::move(t));
      }
      std::vector<std::string> list(names.begin(), names.end());
      config::ControllerPatch patch;
      patch.AbuseIPDBExcept = list;
      auto path = patchControllerFile(w, patch);
      if (!path) return;
      (void)store->Audit(now(), p.Name, "reporting-rules", "abuseipdb", "not reported: " + text::Join(list, " "));
      written = *path;
      if (!in.key.present() && !in.daily_limit.present() && !in.enabled.present()) {
        return ok(w, std::map<std::string, std::string>{{"status", "loaded"}, {"written", written}});
      }
    }
    // nullopt tells PatchSecrets that the field was not sent, which differs from an empty text
    // sent on purpose. Both checks below let the empty text through.
    std::optional<std::string> key, limit;
    if (in.key.present()) {
      key = trimmed(in.key.value());
      // The ends are already trimmed, so whitespace found here is inside the key. Quotes are
      // refused as well, and anything shorter than 20 characters.
      if (!key->empty() && (key->size() < 20 || hasAny(*key, " \t\n\"'"))) {
        return fail(w, kBad, "key: not an AbuseIPDB API key");
      }
    }
    if (in.daily_limit.present()) {
      // Lower-casing makes " AUTO " count as auto.
      limit = text::ToLower(text::TrimSpace(in.daily_limit.value()));
      if (!limit->empty() && *limit != "auto") {
        auto n = atoi(*limit);
        if (!n || *n < 1) return fail(w, kBad, "daily_limit: auto or a number of reports a day");
        // Written back from the parsed number, so that "+050" reaches the file as 50.
        limit = std::to_string(*n);
      }
    }
    std::optional<bool> enabled;
    if (in.enabled.present()) enabled = in.enabled.value();
    const std::string path = config::SecretsPath(configDir);
    bool stands = reloadOrRevert(w, path, [&](const std::optional<std::string>& previous) {
      return config::PatchSecrets(path, previous, key, limit, enabled);
    });
    // The audit entry that follows says only "changed", which keeps the key out of the trail.
    if (!stands) return;
    (void)store->Audit(now(), p.Name, "reporting-settings", "", "changed");
    return ok(w, std::map<std::string, std::string>{{"status", "loaded"}, {"written", path}});
  }

  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration loaded");
  objectOut o;
  o.members["configured"] = boolean(reporter != nullptr && reporter->Configured());
  std::string key;
  // Reporting counts as enabled when there is no defaults section to say otherwise; daily_limit is
  // then left out of the answer altogether.
  bool on = true;
  if (f->Defaults) {
    const auto& s = f->Defaults->Secrets.AbuseIPDB;
    key = s.Key;
    on = s.On();
    const auto& l = s.DailyLimit;
    // Three cases: auto, a positive number, or an empty text when neither is set.
    o.members["daily_limit"] = str(l.Auto ? "auto" : l.N > 0 ? std::to_string(l.N) : "");
  }
  o.members["key_set"] = boolean(!key.empty());
  if (key.size() > 4) o.members["key_hint"] = str("\u2026" + key.substr(key.size() - 4));
  if (!key.empty()) {
    // Only a key longer than 12 characters shows its first and last six; with 12 or fewer those
    // two pieces would reveal all of it. The run of 16 dots is fixed, so the mask does not give
    // away the key's length.
    o.members["key_masked"] = str(key.size() > 12 ? key.substr(0, 6) + repeat("\u2022", 16) + key.substr(key.size() - 6)
                                                   : repeat("\u2022", 12));
  }
  // The one answer that shows the key: asked for exactly, audited, and
  // never kept by a cache.
  const bool reveal = !key.empty() && net::QueryValues(r.raw_query).Get("reveal") == "1";
  if (reveal) o.members["key"] = str(key);
  o.members["enabled"] = boolean(on);
  // An agent lands in the first list when the controller reports for it and in the second when it
  // reports by itself. Any other value of Reporting puts it in neither.
  std::vector<std::string> agents, own;
  for (const auto& a : f->Agents) {
    if (a->Reporting == "controller") agents.push_back(a->Name);
    if (a->Reporting == "agent") own.push_back(a->Name);
  }
  std::sort(agents.begin(), agents.end());
  std::sort(own.begin(), own.end());
  o.members["agents"] = strings(agents);
  // The agents list is always present, even empty, while own_reporters appears only when it has
  // names.
  if (!own.empty()) o.members["own_reporters"] = strings(own);
  if (reporter != nullptr) {
    // One reading of the clock serves both calls, so the allowance and today's counts refer to the
    // same moment, even around the reset.
    const timeutil::Time t = now();
    reporting::Budget b = reporter->Allowance(t);
    reporting::Today today = reporter->Today(t);
    json::Value::Object a;
    a.emplace_back("limit", number(b.Limit));
    a.emplace_back("remaining", number(b.Remaining));
    a.emplace_back("auto", boolean(b.Auto));
    a.emplace_back("resets_at", str(timeutil::FormatRFC3339(b.ResetAt)));
    a.emplace_back("sent_today", number(today.Sent));
    a.emplace_back("provider_remaining", number(today.Remaining));
    a.emplace_back("provider_said", boolean(today.Told));
    o.members["allowance"] = json::Value::MakeObject(std::move(a));
  }
  if (vitals != nullptr) o.members["sent_total"] = number(vitals->ReportsSent.load());
  json::Value::Object rules;
  rules.emplace_back("only", strings(f->Controller.AbuseIPDB.Rules.Only));
  rules.emplace_back("except", strings(f->Controller.AbuseIPDB.Rules.Except));
  o.members["rules"] = json::Value::MakeObject(std::move(rules));
  // The audit entry is made before the key leaves, and the reply goes through okSecret instead of
  // ok.
  if (reveal) {
    (void)store->Audit(now(), p.Name, "reporting-key-reveal", "abuseipdb", "");
    return okSecret(w, o);
  }
  ok(w, o);
}

// ---- GET and PATCH /v1/public ----

void Server::handlePublicSettings(ResponseWriter& w, Request& r, const principal& p) {
  if (r.method != "GET") {
    // A std::map hands the settings over in key order, so the audit detail reads the same whatever
    // order the request had.
    std::map<std::string, json::Value> in;
    if (!readJSON(w, r, in)) return;
    config::ControllerPatch patch;
    std::vector<std::string> detail;
    // Kept apart from the other settings until the loop is done. An empty text here still counts
    // as sent, which is why this is an optional and not a plain string.
    std::optional<std::string> listener;
    for (const auto& [key, value] : in) {
      // Returning from inside the loop is harmless to the configuration: the patch is local and is
      // written only after every key has passed.
      if (!publicKeys().contains(key)) return fail(w, kBad, "unknown setting " + key);
      auto raw = scalarText(value);
      if (!raw) return fail(w, kBad, key + ": a text");
      std::string t = trimmed(*raw);
      if (key == "listen_public") {
        if (!t.empty()) {
          auto hp = net::SplitHostPort(t);
          // The host may be empty, as in :8080, but the port may not.
          if (!hp || hp->port.empty()) {
            return fail(w, kBad, "listen_public: an address and a port, like 127.0.0.1:17455 or :8080");
          }
          // The port has to be digits, so a service name such as "http" is refused, and so are
          // signs. Port 0 is refused by the range.
          auto port = wholeNumber(hp->port);
          if (!port || *port < 1 || *port > 65535) {
            return fail(w, kBad, "listen_public: the port is a number between 1 and 65535");
          }
        }
        listener = t;
        continue;
      }
      // A zero is stored as an empty text, the same as clearing the setting.
      if (key == "whitelist_after" && t == "0") t.clear();
      if (key == "email") {
        if (!t.empty() && t != "off" && t != "optional" && t != "required") {
          return fail(w, kBad, "email: off, optional or required");
        }
        // Off has no text of its own in the file: it is stored empty, and the GET reports the mode
        // through EmailMode().
        if (t == "off") t.clear();
      }
      patch.Public[key] = t;
      // The secrets stay out of the audit trail.
      const bool secret = key == "turnstile_secret" || key == "detect_secret";
      detail.push_back(key + "=" + (secret ? std::string("\u2026") : t));
    }
    if (listener) {
      patch.Listen["public"] = *listener;
      detail.push_back("listen_public=" + *listener);
    }
    auto path = patchControllerFile(w, patch);
    if (!path) return;
    (void)store->Audit(now(), p.Name, "public-settings", "", text::Join(detail, " "));
    return ok(w, std::map<std::string, std::string>{{"status", "loaded"}, {"written", *path}});
  }

  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration loaded");
  // This is a copy, and the table below holds pointers into it, so it has to live until the loop
  // has read them.
  const config::Public pub = f->Controller.Public;
  objectOut o;
  const std::pair<const char*, const std::string*> texts[] = {
      {"unblock", &pub.Unblock},         {"captcha", &pub.Captcha},     {"turnstile_site", &pub.TurnstileSite},
      {"language", &pub.Language},       {"page_url", &pub.PageURL},    {"whitelist", &pub.Whitelist},
      {"contact", &pub.Contact},         {"title", &pub.Title},         {"footer", &pub.Footer},
      {"footer_url", &pub.FooterURL},    {"ipv4_host", &pub.IPv4Host},  {"ipv6_host", &pub.IPv6Host},
      {"ipv4_url", &pub.IPv4URL},        {"ipv6_url", &pub.IPv6URL},    {"show_lines", &pub.ShowLines},
      {"show_rule", &pub.ShowRule},      {"mail_visitor", &pub.MailVisitor}};
  for (const auto& [k, v] : texts) o.members[k] = str(*v);
  // The setting as stored is already in the table above as captcha; this is the mode that
  // CaptchaMode() derives from it.
  o.members["captcha_mode"] = str(pub.CaptchaMode());
  // For the two secrets the page tells only whether one is set, never the text.
  o.members["turnstile_secret_set"] = boolean(!pub.TurnstileSecret.empty());
  o.members["detect_secret_set"] = boolean(!pub.DetectSecret.empty());
  // Everything but an explicit "off" reads as on, including an empty setting.
  o.members["unblock_other"] = str(pub.UnblockOther == "off" ? "off" : "on");
  o.members["whitelist_after"] = number(pub.WhitelistAfter);
  o.members["email"] = str(pub.EmailMode());
  o.members["notify_requests"] = stringsOrNull(pub.NotifyRequests);
  o.members["notify_unblocks"] = stringsOrNull(pub.NotifyUnblocks);
  auto mf = liveFleet();
  o.members["mail_configured"] = boolean(mf && mf->Controller.Mail.Configured());
  auto lf = liveFleet();
  o.members["listen_public"] = str(lf ? lf->Controller.Listen.Public : "");
  ok(w, o);
}

// ---- GET and PATCH /v1/mail, POST /v1/mail/test ----

void Server::handleMailSettings(ResponseWriter& w, Request& r, const principal& p) {
  if (r.method != "GET") {
    std::map<std::string, json::Value> in;
    if (!readJSON(w, r, in)) return;
    config::ControllerPatch patch;
    for (const auto& [key, value] : in) {
      if (!mailKeys().contains(key)) return fail(w, kBad, "unknown setting " + key);
      auto raw = scalarText(value);
      if (!raw) return fail(w, kBad, key + ": a text");
      // Only the key's name and the kind of value are checked here; whether the values make a
      // valid configuration is decided by the reload in patchControllerFile. The audit entry below
      // names no values, as a password may be among them.
      patch.Mail[key] = trimmed(*raw);
    }
    auto path = patchControllerFile(w, patch);
    if (!path) return;
    (void)store->Audit(now(), p.Name, "mail-settings", "", "changed");
    return ok(w, std::map<std::string, std::string>{{"status", "loaded"}, {"written", *path}});
  }
  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration loaded");
  const config::Mail& m = f->Controller.Mail;
  objectOut o;
  o.members["smtp"] = str(m.SMTP);
  o.members["user"] = str(m.User);
  o.members["from"] = str(m.From);
  o.members["security"] = str(m.Security);
  o.members["imap"] = str(m.IMAP);
  o.members["imap_user"] = str(m.IMAPUser);
  o.members["imap_security"] = str(m.IMAPSecurity);
  o.members["password_set"] = boolean(!m.Password.empty());
  o.members["imap_password_set"] = boolean(!m.IMAPPassword.empty());
  // Sending needs a server and a sender, reading a server and a user. Passwords do not count
  // towards either.
  o.members["configured"] = boolean(!m.SMTP.empty() && !m.From.empty());
  o.members["imap_configured"] = boolean(!m.IMAP.empty() && !m.IMAPUser.empty());
  o.members["keep_sent"] = boolean(f->Controller.OwnerReports.KeepSent == "on");
  o.members["sent_folder"] = str(f->Controller.OwnerReports.SentFolder);
  ok(w, o);
}

namespace {

// One bare mailbox: it goes into the To header as it is.
bool oneAddress(std::string_view to) {
  if (to.empty() || to.find('@') == std::string_view::npos) return false;
  // The bytes are taken as unsigned so that those of a UTF-8 character, 0x80 and up, are not
  // negative and do not fall under the control character test.
  for (unsigned char c : to) {
    // Line breaks are among the control characters and would start a new header line; a comma
    // would start a second recipient; angle brackets and spaces belong to the form with a display
    // name.
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '<' || c == '>' || c == ',') return false;
  }
  return true;
}

// The date form of RFC 1123 with the zone's abbreviation.
std::string rfc1123(const timeutil::Time& t) { return t.Format("Mon, 02 Jan 2006 15:04:05 MST"); }

}  // namespace

void Server::handleMailTest(ResponseWriter& w, Request& r, const principal& p) {
  std::string to = trimmed(net::QueryValues(r.raw_query).Get("to"));
  // Without ?to= the message goes to the address on the caller's own account. A failed lookup, an
  // unknown account or an address without @ all leave the text empty, and the check further down
  // answers for them.
  if (to.empty()) {
    if (auto a = store->Account(p.Name); a && *a && (*a)->Email.find('@') != std::string::npos) to = (*a)->Email;
  } else if (!oneAddress(to)) {
    // The address goes into a header: anything but one bare mailbox could
    // add headers or recipients of its own.
    return fail(w, kBad, "to: one e-mail address, like ops@example.org");
  }
  if (to.empty()) {
    return fail(w, kBad, "no address to send to — set an e-mail on your account (click your name), or pass ?to=");
  }
  mail::Settings settings = mailSettings({to});
  // Checked before the work is deferred, so a missing mail setup is answered at once without
  // taking a slot.
  if (settings.Host.empty() || settings.From.empty()) {
    return fail(w, kBad, "mail is not set up: SMTP server and from");
  }
  auto f = liveFleet();
  // The unsubscribe link is an extra: with no snapshot, or with the caller on neither list, the
  // message goes out without one.
  if (f) {
    auto listed = [&](const std::vector<std::string>& names) {
      for (const auto& n : names) {
        // The lists are typed by hand, so names are compared without regard to case or surrounding
        // blanks: " Alice" matches the account alice.
        if (text::EqualFold(text::TrimSpace(n), p.Name)) return true;
      }
      return false;
    };
    const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
        {"request", &f->Controller.Public.NotifyRequests}, {"unblock", &f->Controller.Public.NotifyUnblocks}};
    for (const auto& [kind, names] : kinds) {
      if (!listed(*names)) continue;
      settings.Unsubscribe = unsubscribeURL(kind, p.Name);
      // The request list is tried before the unblock list and the first link that is not empty is
      // used. An empty one lets the loop go on to the next kind.
      if (!settings.Unsubscribe.empty()) break;
    }
  }
  // Composed now, so the time in the message is that of the request, not of the later sending.
  const std::string body =
      "Sent by " + p.Name + " from the console at " + rfc1123(now()) + ".\nIf you read this, notifications work.\n";
  // The exchange can take the mail server's time-outs: it waits for a slot
  // without holding a worker.
  w.Defer(mailTestSlots, [settings = std::move(settings), body, to](ResponseWriter& out) {
    // This runs after the handler may have returned, so the lambda owns copies of all it needs and
    // answers through out, not through w. A failed delivery is a 502, because the fault is
    // reported by the mail exchange and not by the request.
    Status st = mail::Send(settings, "[Moatwarden] test message", body);
    if (!st) return fail(out, http::kStatusBadGateway, st.error().message());
    json::Value::Object o;
    o.emplace_back("sent", json::Value::Bool(true));
    o.emplace_back("to", strings({to}));
    ok(out, json::Value::MakeObject(std::move(o)));
  });
}

// ---- GET and PATCH /v1/ipv6 and /v1/agent-defaults ----

void Server::handleIPv6Settings(ResponseWriter& w, Request& r, const principal& p) {
  if (r.method != "GET") {
    std::map<std::string, json::Value> in;
    if (!readJSON(w, r, in)) return;
    config::ControllerPatch patch;
    for (const auto& [key, value] : in) {
      // goText takes numbers as well as texts, so 56 and "56" are both accepted. A null becomes
      // "<nil>", which widen_to refuses like any other unknown word.
      std::string t = trimmed(goText(value));
      if (key == "widen_to") {
        if (t == "off") t.clear();
        if (!t.empty() && t != "56" && t != "48") {
          return fail(w, kBad,
                      "widen_to is off, 56 or 48 — a /64 is where an offender is already judged, and anything wider "
                      "than a /48 is an operator's own decision");
        }
      } else if (key == "widen_after") {
        if (!t.empty()) {
          // "4/24h" parses to 4 points in a window of 24 hours. An empty text skips both checks
          // and goes into the patch as it is.
          auto th = agent::config::ParseThreshold(t);
          if (!th) return fail(w, kBad, "widen_after reads like \"4/24h\": " + th.error().message());
          if (th->Points < 2) {
            return fail(w, kBad, "widen_after needs at least two: one /64 of an allocation is not a pattern");
          }
        }
      } else {
        return fail(w, kBad, "unknown setting " + key);
      }
      patch.IPv6[key] = t;
    }
    auto path = patchControllerFile(w, patch);
    if (!path) return;
    std::vector<std::string> detail;
    // Built from the patch and not from the request, so the trail shows what was written: a
    // widen_to of "off" appears as "widen_to=".
    for (const auto& [k, v] : patch.IPv6) detail.push_back(k + "=" + v);
    (void)store->Audit(now(), p.Name, "ipv6-settings", "", text::Join(detail, " "));
    return ok(w, std::map<std::string, std::string>{{"status", "loaded"}, {"written", *path}});
  }
  auto f = liveFleet();
  if (!f) return fail(w, http::kStatusServiceUnavailable, "no configuration loaded");
  const config::IPv6& v6 = f->Controller.IPv6;
  // Used only to decide whether widening is on; an unrecognised or empty widen_to gives 0.
  const int unit = v6.WidenTo == "48" ? 48 : v6.WidenTo == "56" ? 56 : 0;
  // Widening counts as active only with a known size, at least two points and a window above zero.
  // With 48 and 4/24h, active is true and after_points is 4; with widen_to empty, after_points is
  // 0 although widen_after still shows its setting.
  const bool active = unit != 0 && v6.WidenAfter.Points >= 2 && v6.WidenAfter.Window > timeutil::Duration::zero();
  json::Value::Object o;
  o.emplace_back("widen_to", str(v6.WidenTo));
  o.emplace_back("widen_after", str(v6.WidenAfter.String()));
  o.emplace_back("active", boolean(active));
  o.emplace_back("unit", number(64));
  o.emplace_back("after_points", number(active ? v6.WidenAfter.Points : 0));
  ok(w, json::Value::MakeObject(std::move(o)));
}

namespace {

json::Value agentDefaultsOut(const config::Fleet* f) {
  json::Value::Object o;
  // Without a snapshot a default Controller stands in, so this page answers even when no
  // configuration is loaded, unlike the others, which give 503.
  const config::Controller c = f ? f->Controller : config::Controller{};
  o.emplace_back("agent_state", str(c.AgentState));
  // A zero or negative value means not set and is shown as an empty text; the block of defaults
  // below then tells what to display. The batch size follows the same rule.
  o.emplace_back("sync_every",
                 str(c.SyncEvery > timeutil::Duration::zero() ? agent::config::FormatDuration(c.SyncEvery) : ""));
  o.emplace_back("fleet_batch", str(c.FleetBatch > 0 ? std::to_string(c.FleetBatch) : ""));
  // These are fixed values written here, not read from the configuration. fleet_batch is a number
  // in this block but a text in the setting above.
  json::Value::Object d;
  d.emplace_back("agent_state", str("test"));
  d.emplace_back("sync_every", str("30s"));
  d.emplace_back("fleet_batch", number(500));
  o.emplace_back("defaults", json::Value::MakeObject(std::move(d)));
  return json::Value::MakeObject(std::move(o));
}

}  // namespace

void Server::handleAgentDefaults(ResponseWriter& w, Request& r, const principal& p) {
  if (r.method != "GET") {
    std::map<std::string, json::Value> in;
    if (!readJSON(w, r, in)) return;
    config::ControllerPatch patch;
    std::vector<std::string> detail;
    for (const auto& [key, value] : in) {
      // Two forms are kept: shown is the value as sent, for the audit entry, and t is the trimmed
      // one that is checked and written.
      const std::string shown = goText(value);
      std::string t = trimmed(shown);
      if (key == "agent_state") {
        if (!t.empty() && t != "on" && t != "test" && t != "off") return fail(w, kBad, "agent_state is on, test or off");
        patch.AgentState = t;
      } else if (key == "sync_every") {
        if (!t.empty()) {
          auto d = agent::config::ParseDuration(t);
          if (!d) return fail(w, kBad, "sync_every reads like \"30s\": " + d.error().message());
          // Both limits are themselves allowed: 5s and 1h pass.
          if (*d < std::chrono::seconds(5) || *d > timeutil::kHour) {
            return fail(w, kBad,
                        "sync_every: between 5s and 1h — a second is a flood, an hour is a machine nobody hears from");
          }
        }
        patch.SyncEvery = t;
      } else if (key == "fleet_batch") {
        if (!t.empty()) {
          auto n = wholeNumber(t);
          if (!n || *n < 10 || *n > 10000) return fail(w, kBad, "fleet_batch: a number between 10 and 10000");
          // Leading zeros are dropped by writing the parsed number back: "0050" is stored as 50.
          t = std::to_string(*n);
        }
        patch.FleetBatch = t;
      } else {
        return fail(w, kBad, "unknown setting " + key);
      }
      // Together with the wrapping in the audit call this gives Go's printed map form, with the
      // keys in order: map[agent_state:on fleet_batch:50].
      detail.push_back(key + ":" + shown);
    }
    if (!patchControllerFile(w, patch)) return;
    (void)store->Audit(now(), p.Name, "agent-defaults", "", "map[" + text::Join(detail, " ") + "]");
    // Read after the reload, so the reply carries the settings as they now stand.
    auto f = liveFleet();
    return ok(w, agentDefaultsOut(f.get()));
  }
  auto f = liveFleet();
  ok(w, agentDefaultsOut(f.get()));
}

// Turns a handler's name into a callable bound to this server. A name that is not in the table
// gives an empty Guarded, which the caller has to tell apart from a usable one.
Guarded Server::settingsHandler(std::string_view name) {
  using H = void (Server::*)(ResponseWriter&, Request&, const principal&);
  // Built once, on the first call. The keys are views of string literals, which live as long as
  // the program, so the map may hold them without copies.
  static const std::map<std::string_view, H> kHandlers = {
      {"handleConfig", &Server::handleConfig},
      {"handleReload", &Server::handleReload},
      {"handleValidate", &Server::handleValidate},
      {"handleConsoleGet", &Server::handleConsoleGet},
      {"handleConsoleSettings", &Server::handleConsoleSettings},
      {"handleReportingSettings", &Server::handleReportingSettings},
      {"handlePublicSettings", &Server::handlePublicSettings},
      {"handleMailSettings", &Server::handleMailSettings},
      {"handleMailTest", &Server::handleMailTest},
      {"handleIPv6Settings", &Server::handleIPv6Settings},
      {"handleAgentDefaults", &Server::handleAgentDefaults},
      {"handleRetention", &Server::handleRetention},
      {"handleMaintenance", &Server::handleMaintenance},
      {"handlePrune", &Server::handlePrune},
      {"handleVacuum", &Server::handleVacuum},
      {"handleVitals", &Server::handleVitals},
      {"handleUpdates", &Server::handleUpdates},
      {"handleUISlow", &Server::handleUISlow},
      {"handleReputation", &Server::handleReputation},
  };
  auto it = kHandlers.find(name);
  if (it == kHandlers.end()) return {};
  H h = it->second;
  // The lambda keeps the bare this pointer, so the Server must outlive every handler given out
  // here.
  return [this, h](ResponseWriter& w, Request& r, const principal& p) { (this->*h)(w, r, p); };
}

}  // namespace mw::api
