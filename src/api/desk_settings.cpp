// The owner reports' settings page: every setting of the owner_reports and
// reporter blocks as written and as in force, the built-in texts, the
// engines' live state and the counts of reports and replies; a change
// checked whole on a copy, written into controller.yaml, reloaded (put
// back when the loader refuses), audited, and acted on at once.
#include <chrono>

#include "api/desk.h"
#include "api/desk_routes.h"
#include "api/object_out.h"
#include "api/reply.h"
#include "api/server.h"
#include "api/settings.h"
#include "bounces/poller.h"
#include "config/fleet.h"
#include "config/patch.h"
#include "contacts/contacts.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "ownerreport/ownerreport.h"
#include "rirdb/rirdb.h"
#include "store/store.h"
#include "text/text.h"
#include "timeutil/duration.h"

namespace mw::api {

using namespace std::chrono_literals;
using http::Request;
using http::ResponseWriter;
using json::Value;

namespace {

// The highest daily and per-network limit accepted, itself included.
constexpr int64_t kLimitMax = 100'000;
// The highest number of log lines per report: 20 is accepted, 21 refused.
constexpr int64_t kLinesMax = 20;

Value str(std::string s) { return Value::String(std::move(s)); }
Value boolean(bool b) { return Value::Bool(b); }
// Handed over as decimal text, so a large count is not rounded by passing through a double.
Value number(int64_t n) { return Value::Number(std::to_string(n)); }
// An empty list gives a default Value and not an empty array, so the page must take that as no
// entries.
Value strings(const std::vector<std::string>& list) {
  if (list.empty()) return Value();
  Value::Array a;
  for (const auto& s : list) a.push_back(str(s));
  return Value::MakeArray(std::move(a));
}
// An object with its keys in order.
Value object(std::map<std::string, Value> members) {
  // The map sorts the keys, which fixes the order of the output. Its keys are const and so are
  // copied, while the values are moved.
  Value::Object o(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  return Value::MakeObject(std::move(o));
}
// Any writable value, as the writer writes it.
template <class T>
Value valueOf(const T& v) {
  // Goes through text and back, which gives a nested value the exact form its own writer has. A
  // failure in either step yields a default Value, so one bad member does not lose the page.
  auto text = json::Marshal(v);
  if (!text) return Value();
  auto parsed = json::Parse(*text);
  return parsed ? std::move(*parsed) : Value();
}
// Seconds are turned into a Time first, so they are written like the other times of the page.
Value unixTime(int64_t seconds) { return valueOf(timeutil::Time::Unix(seconds)); }
Value identity(const config::Identity& id) {
  return object({{"org", str(id.Org)}, {"contact", str(id.Contact)}, {"domain", str(id.Domain)}});
}
std::string durationText(timeutil::Duration d) { return timeutil::DurationString(d); }

// A span in force: the written one when it reads and is at least least,
// else fallback.
timeutil::Duration spanOr(std::string_view written, timeutil::Duration least, timeutil::Duration fallback) {
  auto d = config::ParseSpan(written);
  // For the pass interval, with 5s and 10min: a written 30s stays, while 2s reads but is too short
  // and becomes 10min.
  return d && *d >= least ? *d : fallback;
}

// The account the mailbox is read with: the reports' own when it has an
// IMAP server and user, else the general mail block.
const config::Mail& mailboxAccount(const config::OwnerReports& o, const config::Mail& mail) {
  // Returns a reference to one of its arguments, so both must outlive its use. An own account with
  // SMTP alone still leaves the mailbox to the general block.
  return o.Account.IMAPConfigured() ? o.Account : mail;
}

// Builds the whole page, for the plain read and for the answer to a change. Store reads that fail
// turn into zeros, empty lists or missing keys, so a store problem does not hide the settings
// themselves.
Value settingsOf(Server& s) {
  // One reading of the clock serves both the start of today and the look-up pause.
  const timeutil::Time now = s.now();
  auto f = s.liveFleet();
  // A copy, so the whole page describes one configuration even if a reload happens meanwhile. With
  // no fleet loaded, the defaults are shown.
  const config::Controller c = f ? f->Controller : config::Controller{};
  const config::OwnerReports& o = c.OwnerReports;
  std::map<std::string, Value> m;
  m["enabled"] = boolean(o.On());
  m["default"] = boolean(o.DefaultOn());
  m["format"] = str(o.FormatOr());
  // Shown as in force and not as written: a stored 0 appears as 200 here, a stored 50 as 50. The
  // two numbers below follow the same rule with their own defaults.
  m["daily_limit"] = number(o.DailyLimit > 0 ? o.DailyLimit : 200);
  m["per_network"] = number(o.PerNetwork > 0 ? o.PerNetwork : 20);
  m["lines"] = number(o.Lines > 0 ? o.Lines : 3);
  m["copy_to"] = str(o.CopyTo);
  m["reporter"] = identity(c.Reporter);
  const config::Identity effective = c.ReporterIdentity();
  // The identity in force is sent beside the written one, and completeness is judged on it, by the
  // same three fields that applied demands before reports may be on.
  m["reporter_effective"] = identity(effective);
  m["reporter_complete"] =
      boolean(!effective.Org.empty() && !effective.Contact.empty() && !effective.Domain.empty());
  m["mail_configured"] = boolean(c.Mail.Configured());
  m["from"] = str(reportFrom(s));
  // Today starts at midnight UTC, not local time: at 14:51:50 the count begins at 00:00:00 of the
  // same UTC day.
  auto today = s.store->OwnerReportsSent(0, now.UTC().Truncate(24h));
  m["sent_today"] = number(today ? *today : 0);
  // The zero time as the start makes this the count since the beginning.
  auto total = s.store->OwnerReportsSent(0, timeutil::Time());
  m["sent_total"] = number(total ? *total : 0);
  auto recent = s.store->OwnerReports(0, 30);
  m["recent"] = valueOf(ownerReportsOut(s, recent ? *recent : std::vector<store::OwnerReport>{}));
  int64_t on = 0, off = 0;
  if (auto settings = s.store->queryNetworkSettings("ORDER BY asn", {})) {
    for (const auto& ns : *settings) {
      // Each comparison adds 0 or 1. A network set to neither word follows the default and is
      // counted on neither side.
      on += ns.Reporting == "on";
      off += ns.Reporting == "off";
    }
  }
  m["networks_on"] = number(on);
  m["networks_off"] = number(off);
  m["wired"] = boolean(s.owners != nullptr);
  // Left out when there is no engine, so the page can tell "not running" from "nothing considered
  // yet".
  if (s.owners != nullptr) m["considered"] = Value::Number(std::to_string(s.owners->Considered.load()));
  m["rules"] = object({{"only", strings(o.Rules.Only)}, {"except", strings(o.Rules.Except)}});
  if (o.RuleTexts.empty()) {
    m["rule_texts"] = Value();
  } else {
    std::map<std::string, Value> texts;
    for (const auto& [k, v] : o.RuleTexts) texts[k] = str(v);
    m["rule_texts"] = object(std::move(texts));
  }
  // Sent as written, where empty means the built-in text; the built-in ones go along under their
  // own keys so the page can show what would be used.
  m["template"] = str(o.Template);
  m["subject"] = str(o.Subject);
  m["default_template"] = str(std::string(ownerreport::DefaultTemplate));
  m["default_subject"] = str(std::string(ownerreport::DefaultSubject));
  m["subnets"] = boolean(o.SubnetsOn());
  m["subnet_template"] = str(o.SubnetTemplate);
  m["subnet_subject"] = str(o.SubnetSubject);
  m["default_subnet_template"] = str(std::string(ownerreport::DefaultSubnetTemplate));
  m["default_subnet_subject"] = str(std::string(ownerreport::DefaultSubnetSubject));
  m["every"] = str(o.Every);
  m["delay"] = str(o.Delay);
  m["purge"] = str(o.Purge);
  // The minimum is tested again on reading, because a controller.yaml edited by hand does not pass
  // through the checks of applied.
  m["every_effective"] = str(durationText(spanOr(o.Every, 5s, 10min)));
  m["delay_effective"] = str(durationText(o.DelayOr()));

  // No password ever leaves: only whether one is stored.
  const config::Mail& a = o.Account;
  m["account"] = object({{"own", boolean(o.OwnAccount())},
                         {"smtp", str(a.SMTP)},
                         {"user", str(a.User)},
                         {"security", str(a.Security)},
                         {"imap", str(a.IMAP)},
                         {"imap_user", str(a.IMAPUser)},
                         {"imap_security", str(a.IMAPSecurity)},
                         {"password_set", boolean(!a.Password.empty())},
                         {"imap_password_set", boolean(!a.IMAPPassword.empty())}});

  std::map<std::string, Value> box;
  // Tells of the account the mailbox would really be read with, so it can be true while the
  // reports' own account above has no IMAP server.
  box["imap_configured"] = boolean(mailboxAccount(o, c.Mail).IMAPConfigured());
  box["read"] = boolean(o.BouncesOn());
  box["folder"] = str(o.BouncesFolder);
  box["keep_sent"] = boolean(o.KeepSentOn());
  box["sent_folder"] = str(o.SentFolder);
  auto bounced = s.store->OwnerReportsBounced();
  box["bounced_total"] = number(bounced ? *bounced : 0);
  if (const bounces::Poller* p = s.bouncer) {
    // Zero means no check has happened yet; the key is then left out and not sent as a date in
    // 1970. The last purge is treated the same way.
    if (int64_t t = p->LastCheck.load()) box["last_check"] = unixTime(t);
    // The text is fetched once and kept, so the string tested for being empty is the one that is
    // sent.
    if (std::string e = p->LastError(); !e.empty()) box["last_error"] = str(std::move(e));
    box["found"] = number(p->Found.load());
    box["purged"] = number(p->Purged.load());
    if (int64_t t = p->LastPurge.load()) box["last_purge"] = unixTime(t);
  }
  m["bounces"] = object(std::move(box));

  if (s.contacts != nullptr) {
    // Only a pause still running is shown; one that has ended is left out like one that never was.
    if (timeutil::Time until = s.contacts->RDAPPaused(); !until.IsZero() && until > now) {
      m["rdap_paused_until"] = valueOf(until);
    }
  }

  std::map<std::string, Value> reg;
  reg["enabled"] = boolean(o.RegistriesOn());
  reg["every"] = str(o.RegistriesEvery);
  // An interval that is missing or shorter than an hour counts as seven days.
  reg["every_effective"] = str(durationText(spanOr(o.RegistriesEvery, 1h, 7 * 24h)));
  reg["names"] = valueOf(rirdb::Names());
  reg["wired"] = boolean(s.registries != nullptr);
  if (const rirdb::DB* db = s.registries) {
    // Both come from one call, so the list of sources and the loaded flag belong together.
    auto [sources, loaded] = db->Status();
    reg["sources"] = valueOf(sources);
    reg["loaded"] = boolean(loaded);
    reg["building"] = boolean(db->Building.load());
    if (int64_t t = db->LastRun.load()) reg["last_run"] = unixTime(t);
    if (std::string e = db->LastErr(); !e.empty()) reg["last_error"] = str(std::move(e));
  }
  m["registries"] = object(std::move(reg));

  // When the counts cannot be read the whole block is missing, unlike the report counts above,
  // which fall to 0.
  if (auto counts = s.store->ReplyCounts()) {
    // The total is added up from the kinds listed, so it matches them even for a kind the page
    // does not know.
    int64_t sum = 0;
    std::map<std::string, Value> kinds;
    for (const auto& [k, n] : counts->Kinds) {
      kinds[k] = number(n);
      sum += n;
    }
    m["replies"] = object({{"by_kind", object(std::move(kinds))}, {"total", number(sum)},
                           {"to_read", number(counts->ToRead)}});
  }
  return object(std::move(m));
}

// Its members are not optional, because an account is replaced as a whole: a field left out counts
// as empty. The two passwords are the exception, where empty keeps the stored one.
struct accountIn {
  static constexpr std::string_view kJSONName = "api.accountIn";
  bool own = false;
  std::string smtp, user, password, security, imap, imap_user, imap_password, imap_security;
  void DecodeJSON(json::Fields& f) {
    f.Field("own", own);
    f.Field("smtp", smtp);
    f.Field("user", user);
    f.Field("password", password);
    f.Field("security", security);
    f.Field("imap", imap);
    f.Field("imap_user", imap_user);
    f.Field("imap_password", imap_password);
    f.Field("imap_security", imap_security);
  }
};

// Each member is optional to tell "not sent" from "sent empty": a request without copy_to keeps
// the stored address, while an empty copy_to clears it. A new setting needs a member, a line in
// DecodeJSON and a step in applied.
struct settingsIn {
  static constexpr std::string_view kJSONName = "api.ownerReportsIn";
  // Named deflt, like tmpl below, because the JSON keys default and template are reserved words in
  // C++.
  std::optional<bool> enabled, deflt, bounces, keep_sent, subnets, registries;
  std::optional<std::string> format, copy_to, bounces_folder, sent_folder, tmpl, subject, subnet_template,
      subnet_subject, every, delay, registries_every, purge;
  std::optional<int64_t> daily_limit, per_network, lines;
  std::optional<reporterIn> reporter;
  std::optional<std::vector<std::string>> rules_only, rules_except;
  std::optional<std::map<std::string, std::string>> rule_texts;
  std::optional<accountIn> account;
  void DecodeJSON(json::Fields& f) {
    f.Field("enabled", enabled);
    f.Field("default", deflt);
    f.Field("format", format);
    f.Field("daily_limit", daily_limit);
    f.Field("per_network", per_network);
    f.Field("lines", lines);
    f.Field("copy_to", copy_to);
    f.Field("reporter", reporter);
    f.Field("bounces", bounces);
    f.Field("bounces_folder", bounces_folder);
    f.Field("keep_sent", keep_sent);
    f.Field("sent_folder", sent_folder);
    f.Field("rules_only", rules_only);
    f.Field("rules_except", rules_except);
    f.Field("rule_texts", rule_texts);
    f.Field("template", tmpl);
    f.Field("subject", subject);
    f.Field("subnets", subnets);
    f.Field("subnet_template", subnet_template);
    f.Field("subnet_subject", subnet_subject);
    f.Field("every", every);
    f.Field("delay", delay);
    f.Field("registries", registries);
    f.Field("registries_every", registries_every);
    f.Field("purge", purge);
    f.Field("account", account);
  }
};

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }
// Trims each entry and drops the blank ones, keeping order and duplicates: " ssh ", "" and "http"
// become "ssh" and "http".
std::vector<std::string> entries(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (auto t = trimmed(e); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}
// A report text as stored: LF line ends, empty when it is the built-in one.
std::string textOf(std::string_view sent, std::string_view builtin) {
  std::string t = text::ReplaceAll(sent, "\r\n", "\n");
  // Outer blanks are ignored in the comparison only; an edited text is stored with them. Storing
  // nothing for the built-in text keeps the report on the built-in one and does not freeze a copy
  // of it.
  return text::TrimSpace(t) == text::TrimSpace(builtin) ? "" : t;
}
// A subject as stored: one line, single spaces, empty when built in.
std::string subjectOf(std::string_view sent, std::string_view builtin) {
  // Splitting into words and joining them also removes line breaks, which must not get into a mail
  // header: "Abuse", a newline and "report" become "Abuse report".
  std::vector<std::string_view> words = text::Fields(sent);
  std::string t = text::Join(words, " ");
  return t == builtin ? "" : t;
}
// A span that is empty or reads and lies within [least, most].
bool spanWithin(std::string_view s, std::optional<timeutil::Duration> least, std::optional<timeutil::Duration> most) {
  // Empty passes because it stands for the default. A bound that is not given is not tested, but
  // text that does not read as a span fails in any case.
  if (s.empty()) return true;
  auto d = config::ParseSpan(s);
  return d && (!least || *d >= *least) && (!most || *d <= *most);
}

// The block in force with the request applied and checked, in the order
// the page's messages are meant to be met; the refusal's text otherwise.
Result<config::OwnerReports> applied(const settingsIn& in, const config::Controller& c,
                                     const std::optional<config::Identity>& reporter) {
  // All changes go into this copy, so a refusal halfway leaves the configuration in force
  // untouched, and a setting that was not sent keeps its value.
  config::OwnerReports o = c.OwnerReports;
  // Off is written out here, while onEmpty stores it as an empty setting. Which one fits depends
  // on what an empty value means for that setting.
  auto onOff = [](bool b) { return std::string(b ? "on" : "off"); };
  auto onEmpty = [](bool b) { return std::string(b ? "on" : ""); };
  if (in.enabled) o.Enabled = onOff(*in.enabled);
  if (in.deflt) o.Default = onOff(*in.deflt);
  if (in.format) {
    // Empty is accepted and leaves the choice to FormatOr.
    if (!in.format->empty() && *in.format != "text" && *in.format != "xarf") return Fail("format: xarf or text");
    o.Format = *in.format;
  }
  if (in.bounces) o.Bounces = onEmpty(*in.bounces);
  if (in.bounces_folder) o.BouncesFolder = trimmed(*in.bounces_folder);
  if (in.keep_sent) o.KeepSent = onEmpty(*in.keep_sent);
  if (in.sent_folder) o.SentFolder = trimmed(*in.sent_folder);
  if (in.rules_only) o.Rules.Only = entries(*in.rules_only);
  if (in.rules_except) o.Rules.Except = entries(*in.rules_except);
  if (in.rule_texts) {
    // The map sent replaces the stored one, so a rule missing from the request loses its text.
    o.RuleTexts.clear();
    for (const auto& [k, v] : *in.rule_texts) {
      std::string key = trimmed(k), value = trimmed(v);
      // A blank text removes the rule's entry. Two keys that trim to the same name end as one, and
      // the later in key order wins: " ssh" sorts before "ssh", so the text of "ssh" stays.
      if (!key.empty() && !value.empty()) o.RuleTexts[key] = value;
    }
  }
  if (in.tmpl) o.Template = textOf(*in.tmpl, ownerreport::DefaultTemplate);
  if (in.subject) o.Subject = subjectOf(*in.subject, ownerreport::DefaultSubject);
  // The reverse of the other switches: empty means on here, so only off is written.
  if (in.subnets) o.Subnets = *in.subnets ? "" : "off";
  if (in.subnet_template) o.SubnetTemplate = textOf(*in.subnet_template, ownerreport::DefaultSubnetTemplate);
  if (in.subnet_subject) o.SubnetSubject = subjectOf(*in.subnet_subject, ownerreport::DefaultSubnetSubject);
  if (in.every) {
    o.Every = trimmed(*in.every);
    // The trimmed text is what is both checked and stored. 4s is refused; 5s and an empty value
    // pass.
    if (!spanWithin(o.Every, 5s, std::nullopt)) return Fail("every: a duration of five seconds or more (10s, 10m)");
  }
  if (in.registries) o.Registries = onEmpty(*in.registries);
  if (in.registries_every) {
    o.RegistriesEvery = trimmed(*in.registries_every);
    if (!spanWithin(o.RegistriesEvery, 1h, std::nullopt)) {
      return Fail("registries_every: a duration of an hour or more (1d, 7d)");
    }
  }
  if (in.delay) {
    o.Delay = trimmed(*in.delay);
    // No lower bound, so 0 is allowed and means no delay; exactly 24h still passes.
    if (!spanWithin(o.Delay, std::nullopt, 24h)) return Fail("delay: a duration up to a day (3m, 15m), or 0");
  }
  if (in.purge) {
    o.Purge = trimmed(*in.purge);
    // A plain 0 is the page's way to say no purging. It is stored as empty, since as a span it
    // would fail the one-hour minimum below.
    if (o.Purge == "0") o.Purge.clear();
    if (!spanWithin(o.Purge, 1h, std::nullopt)) {
      return Fail("purge: a duration of an hour or more (7d, 30d), or nothing");
    }
  }
  if (in.account) {
    const accountIn& a = *in.account;
    if (!a.own) {
      // Going back to the general account wipes the reports' own one, stored passwords included;
      // they must be typed again to return to it.
      o.Account = config::Mail{};
    } else {
      config::Mail m;
      m.SMTP = trimmed(a.smtp);
      // An own account exists to send with, so its server is the one field that cannot be blank.
      if (m.SMTP.empty()) return Fail("the reports' own account needs an SMTP server");
      m.User = trimmed(a.user);
      m.Security = trimmed(a.security);
      m.IMAP = trimmed(a.imap);
      m.IMAPUser = trimmed(a.imap_user);
      m.IMAPSecurity = trimmed(a.imap_security);
      // An empty password keeps the stored one; a password is taken as sent.
      m.Password = a.password.empty() ? c.OwnerReports.Account.Password : a.password;
      m.IMAPPassword = a.imap_password.empty() ? c.OwnerReports.Account.IMAPPassword : a.imap_password;
      o.Account = std::move(m);
    }
  }
  // Has to come after the account step, as it judges the account the request leaves behind. It
  // also runs when no mailbox setting was sent: dropping an own account that held the only IMAP
  // server is refused while bounces are still read.
  if ((o.BouncesOn() || o.KeepSentOn()) && !mailboxAccount(o, c.Mail).IMAPConfigured()) {
    return Fail("reading the mailbox needs the IMAP account under Settings → General → Mail first");
  }
  if (in.copy_to) {
    o.CopyTo = trimmed(*in.copy_to);
    if (!o.CopyTo.empty() && !oneAddress(o.CopyTo, " <>,;")) return Fail("copy to: one e-mail address, or empty");
  }
  // Holds references into the request and into the copy, so the loop below writes straight to the
  // block that is returned.
  struct limit {
    std::string_view key;
    const std::optional<int64_t>& sent;
    int64_t& stored;
    int64_t most;
  } limits[] = {{"daily_limit", in.daily_limit, o.DailyLimit, kLimitMax},
                {"per_network", in.per_network, o.PerNetwork, kLimitMax},
                {"lines", in.lines, o.Lines, kLinesMax}};
  for (const auto& l : limits) {
    if (!l.sent) continue;
    // Both ends are allowed, and 0 is stored as 0 to mean the default. For lines, 21 is refused
    // with "lines: 0 (the default) to 20".
    if (*l.sent < 0 || *l.sent > l.most) {
      return Fail(std::string(l.key) + ": 0 (the default) to " + std::to_string(l.most));
    }
    l.stored = *l.sent;
  }
  // Tested on the outcome and not on the request: while reports stay off, the other settings can
  // be saved before mail is set up.
  if (o.On() && !c.Mail.Configured()) {
    return Fail("mail is not set up: an SMTP relay and a From under Settings → General → Mail first");
  }
  if (reporter) {
    // An empty contact passes here; whether one is required is decided further down, and only when
    // reports are on.
    if (!reporter->Contact.empty() && !oneAddress(reporter->Contact, " <>")) {
      return Fail("reporter contact: an e-mail address, like abuse@example.net");
    }
    if (reporter->Domain.find_first_of("/: ") != std::string::npos) {
      return Fail("reporter domain: a domain name, like example.net");
    }
  }
  if (o.On()) {
    // The identity is worked out as it would be after saving. Judged on the stored one, a request
    // that fills in the reporter and turns reports on together would be refused.
    config::Controller signer = c;
    if (reporter) signer.Reporter = *reporter;
    const config::Identity who = signer.ReporterIdentity();
    if (who.Org.empty() || who.Contact.empty() || who.Domain.empty()) {
      return Fail("who signs the reports? organisation, abuse contact and domain first");
    }
  }
  return o;
}

}  // namespace

void handleOwnerReports(Server& s, ResponseWriter& w, Request&, const principal&) { ok(w, settingsOf(s)); }

// Nothing is written until the whole block has been accepted, and the audit line, the wake-ups and
// the answer follow only once the file has been written and reloaded.
void handleOwnerReportsSet(Server& s, ResponseWriter& w, Request& r, const principal& p) {
  settingsIn in;
  if (!readJSON(w, r, in)) return;
  auto f = s.liveFleet();
  const config::Controller c = f ? f->Controller : config::Controller{};
  // Stays empty when no reporter was sent, and the patch then carries no reporter block. When one
  // was sent, its three fields replace the old ones together, blanks included.
  std::optional<config::Identity> reporter;
  if (in.reporter) {
    reporter = config::Identity{trimmed(in.reporter->org), trimmed(in.reporter->contact),
                                trimmed(in.reporter->domain)};
  }
  auto block = applied(in, c, reporter);
  if (!block) return fail(w, http::kStatusBadRequest, block.error().message());
  config::ControllerPatch patch;
  // The complete block goes into the patch, untouched settings too, not just the fields of the
  // request.
  patch.OwnerReports = *block;
  patch.ReporterBlock = reporter;
  // It is given the response and answers a failure itself, so this returns without a second
  // answer, and no change is audited that did not take effect.
  if (!s.patchControllerFile(w, patch)) return;
  (void)s.store->Audit(s.now(), p.Name, "owner-reports", "settings",
                       "enabled=" + block->Enabled + " default=" + block->Default + " format=" + block->Format);
  // The engines act on the new settings now, not at their next tick.
  if (s.owners != nullptr) s.owners->Wake();
  // Told separately because the mailbox is read by its own engine, which may be missing while the
  // sender is there.
  if (s.bouncer != nullptr) s.bouncer->Wake();
  // Read again after the reload, so the operator sees the values now in force and not an echo of
  // the request.
  ok(w, settingsOf(s));
}

}  // namespace mw::api
