// The checks of controller.yaml, in their fixed order, followed by those of
// the machine declarations. Every problem is collected; nothing is changed
// but null rule overrides.
#include <set>

#include "base/format.h"
#include "config/fleet.h"
#include "net/url.h"
#include "text/match.h"
#include "text/text.h"

namespace mw::config {

namespace ac = agent::config;

// Splits at the last colon, so "[::1]:8443" gives the host "[::1]", brackets kept, and the port
// "8443". The host may be empty, as in ":8443"; the port may not.
Result<HostPort> splitHostPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("write host:port");
  std::string_view port = address.substr(colon + 1);
  if (port.empty()) return Fail("no port");
  // Digits only, so a sign, a space or a service name such as "https" is refused. The port is
  // returned as text.
  for (char c : port) {
    if (c < '0' || c > '9') return Fail(Sprintf("port %q is not a number", port));
  }
  return HostPort{std::string(address.substr(0, colon)), std::string(port)};
}

// Needs both parts: "/unblock" has neither scheme nor host, and a mailto address has a scheme but
// no host.
bool absoluteURL(std::string_view s) {
  auto u = net::ParseURL(s);
  return u && !u->scheme.empty() && !u->host.empty();
}

namespace {

// The example addresses of the messages, under a documentation domain.
constexpr const char* kExamplePage = "https://unblock.example.com/";
constexpr const char* kExampleConsole = "https://moatwarden.example.com/";
constexpr const char* kExampleContact = "abuse@example.com";
constexpr const char* kExampleDomain = "example.com";

// Exact and lower case. An empty text is not accepted, so callers for which unset is fine test for
// empty first.
bool OnOrOff(std::string_view v) { return v == "on" || v == "off"; }

bool HasAny(std::string_view v, std::string_view chars) {
  return v.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

// No check stops the ones after it, so one run reports all the problems found, in the order of the
// numbered steps. An empty result means that nothing was found.
ac::Errors Fleet::validate() {
  ac::Errors errs;
  const config::Controller& c = Controller;
  // Every error added here carries the controller's single file and line, so the message itself
  // has to name the key at fault.
  auto add = [&](std::string msg) { errs.push_back(ac::Error{c.File, c.Line, std::move(msg)}); };
  const std::vector<std::string_view>& shipped = ShippedSourceNames();
  auto is_shipped = [&](std::string_view name) {
    for (auto s : shipped) {
      if (s == name) return true;
    }
    return false;
  };

  // 1 to 5: the machines' defaults and the service's paths.
  if (!InSet(c.Level, kLevelSet))
    add(Sprintf("level %q is not one of: %s", c.Level, SetList(kLevelSet)));
  // Unlike most of the later switches, the values of this group get no exemption for being empty;
  // they go to the set test as they are.
  if (!InSet(c.Reporting, kReportingSet)) {
    add(Sprintf("reporting %q is not one of: %s", c.Reporting, SetList(kReportingSet)));
  }
  // "operator" is accepted here on top of the values in kLiftSet.
  if (!InSet(c.Lift, kLiftSet) && c.Lift != "operator") {
    add(Sprintf("lift %q is not one of: %s", c.Lift, SetList(kLiftSet)));
  }
  // An empty state fails as well, since it does not begin with a slash. An empty log_file is
  // skipped and counts as unset.
  if (!c.State.starts_with('/')) add(Sprintf("state %q must be an absolute path", c.State));
  if (!c.LogFile.empty() && !c.LogFile.starts_with('/'))
    add(Sprintf("log_file %q must be absolute", c.LogFile));

  // 6: listeners.
  for (auto [key, address] :
       {std::pair<const char*, const std::string*>{"agents", &c.Listen.Agents},
        std::pair<const char*, const std::string*>{"api", &c.Listen.API}}) {
    // Both listeners are required: an empty address has no colon and is reported with "write
    // host:port".
    if (auto hp = splitHostPort(*address); !hp)
      add(Sprintf("listen.%s %q: %v", key, *address, hp.error()));
  }

  // 7: custom sources.
  std::set<std::string, std::less<>> seen_sources;
  // Each entry goes through all the checks below, so one entry can give several errors.
  for (const auto& cs : c.CustomSources) {
    const std::string& name = cs.Name;
    if (ValidName(name)) {
      // Only a usable name is checked for repeats, so a malformed one gets the complaint about its
      // form alone. The first use is silent and each later one is reported: a name given three
      // times gives two errors.
      if (seen_sources.contains(name)) add(Sprintf("custom_sources: %q is named twice", name));
    } else {
      add(Sprintf("custom_sources: %q is not a usable name (letters, digits, dashes)", name));
    }
    if (is_shipped(name))
      add(Sprintf("custom_sources: %q is a source the controller ships — pick another name", name));
    // Must come after the duplicate check, or each name would be found as its own repeat.
    seen_sources.insert(name);
    if (cs.URL.empty() && cs.URLs.empty()) add(Sprintf("custom_sources: %q has no url", name));
    // An entry may give its addresses under either key or both; they are gathered here so that one
    // loop checks them alike. The views point into c, which outlives them.
    std::vector<std::string_view> addresses;
    if (!cs.URL.empty()) addresses.push_back(cs.URL);
    for (const auto& u : cs.URLs) {
      if (!u.empty()) addresses.push_back(u);
    }
    for (auto u : addresses) {
      // Tested on each address separately and in lower case, so an entry with two plain http
      // addresses gives two errors.
      if (!u.starts_with("https://")) {
        add(
            Sprintf("custom_sources: %q: url %q must be https:// (a list fetched in the clear "
                    "exempts addresses "
                    "fleet-wide on a stranger's word)",
                    name, u));
      }
    }
    if (!cs.Format.empty() && !InSet(cs.Format, kListFormatSet)) {
      add(Sprintf(
          "custom_sources: %q: format %q — lines, cidr-lines, json-prefixes or ips-anywhere", name,
          cs.Format));
    }
  }

  // 8: sources in use.
  {
    // A name in use may come from this catalogue or from the shipped list; it is reported only
    // when neither has it.
    std::vector<Source> custom = c.SourceCatalogue();
    std::vector<std::string> shipped_names(shipped.begin(), shipped.end());
    // Joined once, before the loop, because each unknown name repeats the full list in its
    // message.
    const std::string known = text::Join(shipped_names, ", ");
    for (const auto& name : c.Sources) {
      bool found = false;
      for (const auto& s : custom) {
        if (s.Name == name) {
          found = true;
          break;
        }
      }
      if (!found && !is_shipped(name)) {
        add(Sprintf("sources: %q is not a source this controller knows (%s)", name, known));
      }
    }
  }

  // 9: the public page's switch.
  if (!c.Public.Unblock.empty() && !OnOrOff(c.Public.Unblock)) {
    add(Sprintf("public.unblock: %q — on or off", c.Public.Unblock));
  }

  // 10: the packs every machine without its own runs.
  {
    // Two separate sets: the packs the library has, and the names already met in the controller's
    // list.
    std::set<std::string, std::less<>> library_packs, seen;
    if (Defaults) {
      for (const auto& p : Defaults->Packs) library_packs.insert(p->Name);
    }
    for (const auto& use : c.Packs.Items) {
      // Without a loaded library the set is empty and every pack would look unknown, so this check
      // is skipped. The one for repeats still runs.
      if (Defaults && !library_packs.contains(use.Name)) {
        add(Sprintf("packs names %q, which is not a pack of this tree (packs/<name>.yaml)",
                    use.Name));
      }
      // Independent of the check above: an unknown pack listed twice gives three errors, two for
      // being unknown and one for the repeat.
      if (seen.contains(use.Name)) add(Sprintf("packs names %q twice", use.Name));
      seen.insert(use.Name);
    }
  }

  // 11: the console listener's certificate.
  if (c.Listen.APITLS.Cert.empty() != c.Listen.APITLS.Key.empty()) {
    // Reached when exactly one of the two is empty; both empty or both given compare equal and
    // pass.
    add("listen.api_tls: give both cert and key, or neither");
  }

  // 12 and 13: addresses used in links.
  if (!c.Public.PageURL.empty() && !absoluteURL(c.Public.PageURL)) {
    add(Sprintf("public.page_url: %q — an absolute address, like %s", c.Public.PageURL,
                kExamplePage));
  }
  if (!c.ConsoleURL.empty() && !absoluteURL(c.ConsoleURL)) {
    add(Sprintf("console_url: %q — an absolute address, like %s", c.ConsoleURL, kExampleConsole));
  }

  // 14 and 15: switches of reputation and owner reports.
  for (auto [key, value] :
       {std::pair<const char*, const std::string*>{"reputation.check", &c.Reputation.Check},
        std::pair<const char*, const std::string*>{"reputation.alert", &c.Reputation.Alert}}) {
    // Empty means the switch was not set, which is no error.
    if (!value->empty() && !OnOrOff(*value)) add(Sprintf("%s: %q — on or off", key, *value));
  }
  const config::OwnerReports& o = c.OwnerReports;
  // The pairs hold pointers, so the values are read in place, and the key completes the name shown
  // in the message.
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"enabled", &o.Enabled},
                            std::pair<const char*, const std::string*>{"default", &o.Default},
                            std::pair<const char*, const std::string*>{"bounces", &o.Bounces},
                            std::pair<const char*, const std::string*>{"keep_sent", &o.KeepSent}}) {
    if (!value->empty() && !OnOrOff(*value))
      add(Sprintf("owner_reports.%s: %q — on or off", key, *value));
  }

  // 16 to 20: addresses, mail security and the report format.
  if (!o.CopyTo.empty() && (o.CopyTo.find('@') == std::string::npos || HasAny(o.CopyTo, " <>,;"))) {
    // The characters refused include the comma and the semicolon, which keeps out a list of
    // addresses, and the angle brackets, which keep out a display name around one.
    add(Sprintf("owner_reports.copy_to: %q — one e-mail address", o.CopyTo));
  }
  // Reading mail by IMAP must be encrypted, so "none" is not among its values; the next test, for
  // sending accounts, does allow it.
  auto tls_or_starttls = [](std::string_view v) { return v == "tls" || v == "starttls"; };
  auto security = [](std::string_view v) { return v == "tls" || v == "starttls" || v == "none"; };
  if (!c.Mail.IMAPSecurity.empty() && !tls_or_starttls(c.Mail.IMAPSecurity)) {
    add(Sprintf("mail.imap_security: %q — tls or starttls", c.Mail.IMAPSecurity));
  }
  if (!o.Account.Security.empty() && !security(o.Account.Security)) {
    add(Sprintf("owner_reports.account.security: %q — tls, starttls or none", o.Account.Security));
  }
  if (!o.Account.IMAPSecurity.empty() && !tls_or_starttls(o.Account.IMAPSecurity)) {
    add(Sprintf("owner_reports.account.imap_security: %q — tls or starttls",
                o.Account.IMAPSecurity));
  }
  if (!o.Format.empty() && o.Format != "text" && o.Format != "xarf") {
    add(Sprintf("owner_reports.format: %q — xarf or text", o.Format));
  }

  // 21 to 25: the spans of owner reports.
  auto span = [](const std::string& v) -> std::optional<timeutil::Duration> {
    // The parser's own error is dropped because each caller reports the span with the limits that
    // apply to it.
    auto d = ParseSpan(v);
    if (!d) return std::nullopt;
    return *d;
  };
  if (!o.Every.empty()) {
    auto d = span(o.Every);
    // The order matters: an unreadable span is caught first, so *d is read only when it holds a
    // value. 5s passes, 4s does not.
    if (!d || *d < 5 * timeutil::kSecond) {
      add(Sprintf("owner_reports.every: %q — a duration of five seconds or more (10s, 10m)",
                  o.Every));
    }
  }
  // Case is ignored for this switch, so "ON" passes here while the switches tested with OnOrOff
  // would refuse it.
  if (!o.Registries.empty() && !text::EqualFold(o.Registries, "on") &&
      !text::EqualFold(o.Registries, "off")) {
    add(Sprintf("owner_reports.registries: %q — on or off", o.Registries));
  }
  if (!o.RegistriesEvery.empty()) {
    auto d = span(o.RegistriesEvery);
    // The limit itself is allowed: 1h passes, 59m is refused.
    if (!d || *d < timeutil::kHour) {
      add(Sprintf("owner_reports.registries_every: %q — a duration of an hour or more (1d, 7d)",
                  o.RegistriesEvery));
    }
  }
  if (!o.Delay.empty()) {
    auto d = span(o.Delay);
    // Only an upper limit is needed, since 0 is a valid delay. 24h passes, 25h does not.
    if (!d || *d > 24 * timeutil::kHour) {
      add(Sprintf("owner_reports.delay: %q — a duration up to a day (3m, 15m), or 0", o.Delay));
    }
  }
  if (!o.Purge.empty()) {
    auto d = span(o.Purge);
    // Zero is let through before the minimum applies, so 0 and 1h pass while 30m is refused.
    if (!d || (d->count() != 0 && *d < timeutil::kHour)) {
      add(Sprintf("owner_reports.purge: %q — a duration of an hour or more (7d, 30d), or 0",
                  o.Purge));
    }
  }

  // 26: which rules are reported.
  for (const auto* items : {&o.Rules.Only, &o.Rules.Except}) {
    for (const auto& item : *items) {
      // Only the form of the item is tried, against an empty text. Names are not looked up in the
      // library, so one that no rule has is not reported here.
      if (!text::Match(item, ""))
        add(Sprintf("owner_reports.rules: %q — a rule name or a pattern (ssh-*)", item));
    }
  }

  // 27 and 28: who the reports come from.
  if (!c.Reporter.Contact.empty() &&
      (c.Reporter.Contact.find('@') == std::string::npos || HasAny(c.Reporter.Contact, " <>"))) {
    add(Sprintf("reporter.contact: %q — an e-mail address, like %s", c.Reporter.Contact,
                kExampleContact));
  }
  // The slash and the colon catch a full address or a host with a port where a bare domain is
  // wanted.
  if (!c.Reporter.Domain.empty() && HasAny(c.Reporter.Domain, "/: ")) {
    add(Sprintf("reporter.domain: %q — a domain name, like %s", c.Reporter.Domain, kExampleDomain));
  }

  // 29 to 36: the public page.
  const config::Public& p = c.Public;
  if (!p.UnblockOther.empty() && !OnOrOff(p.UnblockOther)) {
    add(Sprintf("public.unblock_other: %q — on or off", p.UnblockOther));
  }
  if (!p.Whitelist.empty() && p.Whitelist != "manual" && p.Whitelist != "lift" &&
      p.Whitelist != "exempt") {
    add(Sprintf("public.whitelist: %q — manual, lift or exempt", p.Whitelist));
  }
  if (!p.Captcha.empty() && p.Captcha != "on" && p.Captcha != "off" && p.Captcha != "builtin" &&
      p.Captcha != "turnstile") {
    add(Sprintf("public.captcha: %q — off, builtin or turnstile", p.Captcha));
  }
  // Separate from the check of the allowed values, because the two keys are needed for this one
  // choice only; with another captcha they may stay empty.
  if (p.Captcha == "turnstile" && (p.TurnstileSite.empty() || p.TurnstileSecret.empty())) {
    add("public.captcha: turnstile needs turnstile_site and turnstile_secret");
  }
  if (!p.Language.empty() && p.Language != "auto" && p.Language != "en" && p.Language != "fr") {
    add(Sprintf("public.language: %q — auto, en or fr", p.Language));
  }
  for (auto [key, value] :
       {std::pair<const char*, const std::string*>{"show_lines", &p.ShowLines},
        std::pair<const char*, const std::string*>{"show_rule", &p.ShowRule},
        std::pair<const char*, const std::string*>{"mail_visitor", &p.MailVisitor}}) {
    if (!value->empty() && !OnOrOff(*value)) add(Sprintf("public.%s: %q — on or off", key, *value));
  }

  // 37: the outgoing mail account.
  if (!c.Mail.Security.empty() && !security(c.Mail.Security)) {
    add(Sprintf("mail.security: %q — tls, starttls or none", c.Mail.Security));
  }

  // 38 to 41: the machines' defaults and the release check.
  if (c.SyncEvery.count() != 0 &&
      (c.SyncEvery < 5 * timeutil::kSecond || c.SyncEvery > timeutil::kHour)) {
    // Zero stands for unset and passes. Otherwise both ends are allowed: 5s and 1h pass, 4s and
    // 61m are refused.
    add(Sprintf("sync_every %s: between 5s and 1h", FormatGoDuration(c.SyncEvery.count())));
  }
  // Zero is unset here too; 10 and 10000 themselves pass, 9 and 10001 do not.
  if (c.FleetBatch != 0 && (c.FleetBatch < 10 || c.FleetBatch > 10000)) {
    add(Sprintf("fleet_batch %d: between 10 and 10000", c.FleetBatch));
  }
  if (!InSet(c.AgentState, kRuleStateSet)) {
    add(Sprintf(
        "agent_state %q: what a machine does when nobody has written a declaration for it — %s",
        c.AgentState, SetList(kRuleStateSet)));
  }
  if (!c.Updates.empty() && !OnOrOff(c.Updates)) add(Sprintf("updates: %q — on or off", c.Updates));

  // 42 to 45: the geo databases.
  const config::GeoIP& g = c.GeoIP;
  if (!g.Source.empty() && g.Source != "dbip") {
    add(
        Sprintf("geoip.source %q: the only fetched source is dbip; or point country/asn at files "
                "of your own",
                g.Source));
  }
  // Independent of the check above, so an unknown source given together with a file gives two
  // errors. The city setting is left out because it can go with either choice and has its own
  // check below.
  if (!g.Source.empty() && (!g.Country.empty() || !g.ASN.empty())) {
    add("geoip: either a source the controller fetches, or files of your own — not both");
  }
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"country", &g.Country},
                            std::pair<const char*, const std::string*>{"asn", &g.ASN}}) {
    if (!value->empty() && !value->starts_with('/'))
      add(Sprintf("geoip.%s %q must be an absolute path", key, *value));
  }
  // Unset, "off" and "no" pass in either setup. With a source, the value is not looked at further;
  // without one it must be an absolute path, so "on" alone is refused.
  if (!g.City.empty() && g.City != "off" && g.City != "no" && g.Source.empty() &&
      !g.City.starts_with('/')) {
    add("geoip.city: \"on\" with source dbip, or the absolute path of a city database with files "
        "of your own");
  }

  // 46: the agent listener's certificate; one error at most.
  if (c.TLS.Cert.empty() != c.TLS.Key.empty()) {
    // Once this branch is passed, cert and key are both given or both empty, which is why the
    // branches below look at the cert alone.
    add("tls: cert and key go together");
  } else if (c.TLS.Off && !c.TLS.Cert.empty()) {
    add("tls: off and a certificate — one or the other");
  } else if (!c.TLS.Cert.empty() && !c.TLS.Cert.starts_with('/')) {
    add(Sprintf("tls.cert %q must be absolute", c.TLS.Cert));
  }

  // Comes last so that the machines' errors follow the controller's in the same list.
  validateAgents(errs);
  return errs;
}

}  // namespace mw::config
