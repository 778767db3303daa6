// The controller's settings, the machine declarations, their inheritance and
// the shared readers and tables of the configuration.
#include "config/fleet.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "net/url.h"
#include "text/match.h"
#include "text/text.h"

namespace mw::config {

namespace ac = agent::config;

// ---- keys ----

void TLS::YAMLFields(yaml::Fields<TLS>& f) {
  // These calls tie each YAML key to the member it fills, and the functions below do the same for
  // their types, so renaming a key here changes what existing files must say.
  f.Name("config.TLS");
  f.Add("cert", &TLS::Cert);
  f.Add("key", &TLS::Key);
  f.Add("off", &TLS::Off);
}

void Listen::YAMLFields(yaml::Fields<Listen>& f) {
  f.Name("config.Listen");
  f.Add("agents", &Listen::Agents);
  f.Add("api", &Listen::API);
  f.Add("api_tls", &Listen::APITLS);
  f.Add("public", &Listen::Public);
}

void GeoIP::YAMLFields(yaml::Fields<GeoIP>& f) {
  f.Name("config.GeoIP");
  f.Add("source", &GeoIP::Source);
  f.Add("country", &GeoIP::Country);
  f.Add("asn", &GeoIP::ASN);
  f.Add("city", &GeoIP::City);
}

void Retention::YAMLFields(yaml::Fields<Retention>& f) {
  f.Name("config.Retention");
  f.Add("evidence", &Retention::Evidence);
  f.Add("samples", &Retention::Samples);
  f.Add("sanctions", &Retention::Sanctions);
  f.Add("hits", &Retention::Hits);
  f.Add("hit_lines", &Retention::HitLines);
}

void IPv6::YAMLFields(yaml::Fields<IPv6>& f) {
  f.Name("config.IPv6");
  f.Add("widen_to", &IPv6::WidenTo);
  f.Add("widen_after", &IPv6::WidenAfter);
}

void Identity::YAMLFields(yaml::Fields<Identity>& f) {
  f.Name("config.Identity");
  f.Add("org", &Identity::Org);
  f.Add("contact", &Identity::Contact);
  f.Add("domain", &Identity::Domain);
}

void Mail::YAMLFields(yaml::Fields<Mail>& f) {
  f.Name("config.Mail");
  f.Add("smtp", &Mail::SMTP);
  f.Add("user", &Mail::User);
  f.Add("password", &Mail::Password);
  f.Add("from", &Mail::From);
  f.Add("security", &Mail::Security);
  f.Add("imap", &Mail::IMAP);
  f.Add("imap_user", &Mail::IMAPUser);
  f.Add("imap_password", &Mail::IMAPPassword);
  f.Add("imap_security", &Mail::IMAPSecurity);
}

void RuleSelect::YAMLFields(yaml::Fields<RuleSelect>& f) {
  f.Name("config.RuleSelect");
  f.Add("only", &RuleSelect::Only);
  f.Add("except", &RuleSelect::Except);
}

void AbuseIPDBSettings::YAMLFields(yaml::Fields<AbuseIPDBSettings>& f) {
  f.Name("config.AbuseIPDBSettings");
  f.Add("rules", &AbuseIPDBSettings::Rules);
}

void ReputationWatch::YAMLFields(yaml::Fields<ReputationWatch>& f) {
  f.Name("config.ReputationWatch");
  f.Add("alert_above", &ReputationWatch::AlertAbove);
  f.Add("notify", &ReputationWatch::Notify);
  f.Add("check", &ReputationWatch::Check);
  f.Add("alert", &ReputationWatch::Alert);
}

void Recidivism::YAMLFields(yaml::Fields<Recidivism>& f) {
  f.Name("config.Recidivism");
  f.Add("off", &Recidivism::Off);
  f.Add("bans", &Recidivism::Bans);
  f.Add("machines", &Recidivism::Machines);
  f.Add("within", &Recidivism::Within);
  f.Add("duration", &Recidivism::Duration);
  f.Add("again", &Recidivism::Again);
}

void CustomSource::YAMLFields(yaml::Fields<CustomSource>& f) {
  f.Name("config.CustomSource");
  f.Add("name", &CustomSource::Name);
  f.Add("url", &CustomSource::URL);
  f.Add("urls", &CustomSource::URLs);
  f.Add("format", &CustomSource::Format);
  f.Add("note", &CustomSource::Note);
}

void Public::YAMLFields(yaml::Fields<Public>& f) {
  f.Name("config.Public");
  f.Add("unblock", &Public::Unblock);
  f.Add("captcha", &Public::Captcha);
  f.Add("turnstile_site", &Public::TurnstileSite);
  f.Add("turnstile_secret", &Public::TurnstileSecret);
  f.Add("language", &Public::Language);
  f.Add("page_url", &Public::PageURL);
  f.Add("unblock_other", &Public::UnblockOther);
  f.Add("whitelist_after", &Public::WhitelistAfter);
  f.Add("whitelist", &Public::Whitelist);
  f.Add("contact", &Public::Contact);
  f.Add("email", &Public::Email);
  f.Add("title", &Public::Title);
  f.Add("footer", &Public::Footer);
  f.Add("footer_url", &Public::FooterURL);
  f.Add("ipv4_host", &Public::IPv4Host);
  f.Add("ipv6_host", &Public::IPv6Host);
  f.Add("ipv4_url", &Public::IPv4URL);
  f.Add("ipv6_url", &Public::IPv6URL);
  f.Add("detect_secret", &Public::DetectSecret);
  f.Add("show_lines", &Public::ShowLines);
  f.Add("show_rule", &Public::ShowRule);
  f.Add("mail_visitor", &Public::MailVisitor);
  f.Add("notify_requests", &Public::NotifyRequests);
  f.Add("notify_unblocks", &Public::NotifyUnblocks);
}

void OwnerReports::YAMLFields(yaml::Fields<OwnerReports>& f) {
  f.Name("config.OwnerReports");
  f.Add("enabled", &OwnerReports::Enabled);
  f.Add("default", &OwnerReports::Default);
  f.Add("format", &OwnerReports::Format);
  f.Add("daily_limit", &OwnerReports::DailyLimit);
  f.Add("per_network", &OwnerReports::PerNetwork);
  f.Add("lines", &OwnerReports::Lines);
  f.Add("copy_to", &OwnerReports::CopyTo);
  f.Add("bounces", &OwnerReports::Bounces);
  f.Add("bounces_folder", &OwnerReports::BouncesFolder);
  f.Add("keep_sent", &OwnerReports::KeepSent);
  f.Add("sent_folder", &OwnerReports::SentFolder);
  f.Add("account", &OwnerReports::Account);
  f.Add("rules", &OwnerReports::Rules);
  f.Add("rule_texts", &OwnerReports::RuleTexts);
  f.Add("template", &OwnerReports::Template);
  f.Add("subject", &OwnerReports::Subject);
  f.Add("subnets", &OwnerReports::Subnets);
  f.Add("subnet_template", &OwnerReports::SubnetTemplate);
  f.Add("subnet_subject", &OwnerReports::SubnetSubject);
  f.Add("every", &OwnerReports::Every);
  f.Add("delay", &OwnerReports::Delay);
  f.Add("purge", &OwnerReports::Purge);
  f.Add("registries", &OwnerReports::Registries);
  f.Add("registries_every", &OwnerReports::RegistriesEvery);
}

void Controller::YAMLFields(yaml::Fields<Controller>& f) {
  f.Name("config.Controller");
  f.Add("listen", &Controller::Listen);
  f.Add("state", &Controller::State);
  f.Add("log_file", &Controller::LogFile);
  f.Add("tls", &Controller::TLS);
  f.Add("level", &Controller::Level);
  f.Add("reporting", &Controller::Reporting);
  f.Add("lift", &Controller::Lift);
  f.Add("agent_state", &Controller::AgentState);
  f.Add("sync_every", &Controller::SyncEvery);
  f.Add("fleet_batch", &Controller::FleetBatch);
  f.Add("packs", &Controller::Packs);
  f.Add("sources", &Controller::Sources);
  f.Add("sources_on", &Controller::SourcesOn);
  f.Add("sources_refresh", &Controller::SourcesRefresh);
  f.Add("custom_sources", &Controller::CustomSources);
  f.Add("geoip", &Controller::GeoIP);
  f.Add("updates", &Controller::Updates);
  f.Add("retention", &Controller::Retention);
  f.Add("ipv6", &Controller::IPv6);
  f.Add("console_session", &Controller::ConsoleSession);
  f.Add("console_url", &Controller::ConsoleURL);
  f.Add("public", &Controller::Public);
  f.Add("reporter", &Controller::Reporter);
  f.Add("owner_reports", &Controller::OwnerReports);
  f.Add("abuseipdb", &Controller::AbuseIPDB);
  f.Add("mail", &Controller::Mail);
  f.Add("reputation", &Controller::Reputation);
  f.Add("recidivism", &Controller::Recidivism);
}

void FleetSwitches::YAMLFields(yaml::Fields<FleetSwitches>& f) {
  f.Name("config.FleetSwitches");
  f.Add("offer", &FleetSwitches::Offer);
  f.Add("enforce", &FleetSwitches::Enforce);
  f.Add("orders", &FleetSwitches::Orders);
}

void RuleOverride::YAMLFields(yaml::Fields<RuleOverride>& f) {
  f.Name("config.RuleOverride");
  f.Add("level", &RuleOverride::Level);
  // The key is singular though the member is plural.
  f.Add("threshold", &RuleOverride::Thresholds);
  f.Add("state", &RuleOverride::State);
  f.Add("ban", &RuleOverride::Ban);
}

void Agent::YAMLFields(yaml::Fields<Agent>& f) {
  f.Name("config.Agent");
  // The key agent fills Name, which lookups compare; the key name fills Display, which is only
  // shown. Mixing them up would break every lookup by host.
  f.Add("agent", &Agent::Name);
  f.Add("name", &Agent::Display);
  f.Add("description", &Agent::Description);
  f.Add("group", &Agent::Group);
  f.Add("level", &Agent::Level);
  f.Add("state", &Agent::State);
  f.Add("fleet", &Agent::Fleet);
  f.Add("lift", &Agent::Lift);
  f.Add("sync_every", &Agent::SyncEvery);
  f.Add("fleet_batch", &Agent::FleetBatch);
  f.Add("reporting", &Agent::Reporting);
  f.Add("packs", &Agent::Packs);
  f.Add("rules", &Agent::Rules);
  f.Add("logs", &Agent::LogInputs);
  f.Add("exemptions", &Agent::Exemptions);
}

// ---- packs ----

namespace {

// The state and level of one pack use; other keys are ignored.
struct PackSettings {
  std::string State;
  std::string Level;
  static void YAMLFields(yaml::Fields<PackSettings>& f) {
    // Registers under the name of the pack use, not of this helper.
    f.Name("config.PackUse");
    f.Add("state", &PackSettings::State);
    f.Add("level", &PackSettings::Level);
  }
};

// Follows aliases to the node they stand for. The limit of 64 steps ends a ring of aliases; what
// comes back is then still an alias, which callers treat as neither scalar nor mapping. The result
// refers into the tree and lives no longer than it.
const yaml::Node& Behind(const yaml::Node& n) {
  const yaml::Node* p = &n;
  for (int i = 0; i < 64 && p->kind == yaml::Kind::kAlias && p->alias != nullptr; ++i) p = p->alias;
  return *p;
}

// Writes only State and Level, and only after decoding succeeded. Callers rely on this when they
// pass use.Name as `name` and use itself as `out`: the name stays intact for the message.
Status DecodePackSettings(const yaml::Node& value, int line, const std::string& name, PackUse& out) {
  PackSettings ps;
  if (Status s = yaml::Decode(value, ps); !s) return Fail(Sprintf("line %d: pack %s: %v", line, name, s.error()));
  out.State = ps.State;
  out.Level = ps.Level;
  return {};
}

}  // namespace

// Keeps the order of the items, and repeated names too.
std::vector<std::string> PackUses::Names() const {
  std::vector<std::string> out;
  out.reserve(Items.size());
  for (const auto& p : Items) out.push_back(p.Name);
  return out;
}

// Takes a list, such as [web, {mail: {state: test}}], or a mapping from pack name to settings. The
// entries are gathered in a local list and moved over at the end, so a failure leaves Items and
// Given as they were.
Status PackUses::UnmarshalYAML(const yaml::Node& n) {
  std::vector<PackUse> items;
  if (n.kind == yaml::Kind::kSequence) {
    for (const auto& raw : n.content) {
      const yaml::Node& item = Behind(*raw);
      // A bare name leaves state and level empty.
      if (item.kind == yaml::Kind::kScalar) {
        items.push_back(PackUse{.Name = item.value});
      } else if (item.kind == yaml::Kind::kMapping && item.PairCount() == 1) {
        PackUse use{.Name = item.KeyAt(0)->value};
        if (Status s = DecodePackSettings(*item.ValueAt(0), item.line, use.Name, use); !s) return s;
        items.push_back(std::move(use));
      } else {
        return Fail(Sprintf("line %d: a pack entry is a name, or name: {state, level}", item.line));
      }
    }
    Items = std::move(items);
    // Set for an empty list too: `packs: []` means no packs and keeps inheritPacks from filling in
    // the controller's, while an empty mapping lets them through.
    Given = true;
    return {};
  }
  if (n.kind == yaml::Kind::kMapping) {
    for (size_t i = 0; i < n.PairCount(); ++i) {
      const yaml::Node* key = n.KeyAt(i);
      const yaml::Node& value = Behind(*n.ValueAt(i));
      PackUse use{.Name = key->value};
      // Any other value, such as nothing after `web:`, is passed over and the pack is kept without
      // settings.
      if (value.kind == yaml::Kind::kMapping) {
        if (Status s = DecodePackSettings(value, key->line, use.Name, use); !s) return s;
      }
      items.push_back(std::move(use));
    }
    // An empty mapping counts as no key at all.
    Given = !items.empty();
    Items = std::move(items);
    return {};
  }
  return Fail(Sprintf("line %d: packs is a list of names, or name: {state, level}", n.line));
}

// Writes the list form even when the packs were read from a mapping. A pack without settings
// becomes a bare name, any other a mapping of one pair, the shape UnmarshalYAML accepts for a list
// entry. Without items the result is an empty list, which reads back as given.
yaml::NodePtr PackUses::MarshalYAML() const {
  yaml::NodePtr seq = yaml::NewSequence();
  for (const auto& p : Items) {
    if (p.State.empty() && p.Level.empty()) {
      seq->content.push_back(yaml::NewString(p.Name));
      continue;
    }
    yaml::NodePtr settings = yaml::NewMapping();
    if (!p.State.empty()) yaml::AppendPair(*settings, yaml::NewString("state"), yaml::NewString(p.State));
    if (!p.Level.empty()) yaml::AppendPair(*settings, yaml::NewString("level"), yaml::NewString(p.Level));
    yaml::NodePtr one = yaml::NewMapping();
    yaml::AppendPair(*one, yaml::NewString(p.Name), std::move(settings));
    seq->content.push_back(std::move(one));
  }
  return seq;
}

void Agent::inheritPacks(const Controller& c) {
  // All or nothing: an agent's own packs replace the controller's and are not merged with them.
  if (!Packs.Given) Packs = c.Packs;
}

// ---- readers ----

std::string Public::CaptchaMode() const {
  // These words are compared exactly, so "On" gives no captcha; EmailMode below trims and lowers
  // its text first.
  if (Captcha == "on" || Captcha == "builtin") return "builtin";
  // Turnstile needs both keys. With one absent the page falls back to the builtin captcha rather
  // than to none.
  if (Captcha == "turnstile") return !TurnstileSite.empty() && !TurnstileSecret.empty() ? "turnstile" : "builtin";
  return "";
}

std::string Public::EmailMode() const {
  std::string e = text::ToLower(text::TrimSpace(Email));
  if (e == "on" || e == "yes" || e == "true" || e == "required") return "required";
  if (e == "optional") return "optional";
  return "";
}

std::string Public::WhitelistGrant() const {
  // Any other word grants nothing.
  return Whitelist == "lift" || Whitelist == "exempt" ? Whitelist : "";
}

// The two defaults are opposite: registries need an explicit "on", while subnets stay on until
// "off" is written. An empty or misspelt value therefore leaves registries off and subnets on.
bool OwnerReports::RegistriesOn() const { return text::EqualFold(Registries, "on"); }
bool OwnerReports::SubnetsOn() const { return !text::EqualFold(Subnets, "off"); }

// A delay that does not parse or is negative gives the 15 seconds, but "0" is a valid choice and
// means no delay.
timeutil::Duration OwnerReports::DelayOr() const {
  constexpr timeutil::Duration kDefault = 15 * timeutil::kSecond;
  std::string_view d = text::TrimSpace(Delay);
  // Blank text must be caught here, because ParseSpan would read it as zero.
  if (d.empty()) return kDefault;
  auto span = ParseSpan(d);
  if (!span || span->count() < 0) return kDefault;
  return *span;
}

std::string OwnerReports::SubjectOr() const {
  std::string_view s = text::TrimSpace(Subject);
  if (s.empty()) return "Abuse report about {ip} - {date_rfc}";
  return std::string(s);
}

// One source for each custom entry, in their order. The single url comes before those of urls, and
// a missing format means "lines".
std::vector<Source> Controller::SourceCatalogue() const {
  std::vector<Source> out;
  for (const auto& c : CustomSources) {
    Source s;
    s.Name = c.Name;
    if (!c.URL.empty()) s.URLs.push_back(c.URL);
    s.URLs.insert(s.URLs.end(), c.URLs.begin(), c.URLs.end());
    s.Format = c.Format.empty() ? "lines" : c.Format;
    s.Note = c.Note;
    out.push_back(std::move(s));
  }
  return out;
}

// Fills the gaps of the reporter settings from other settings and leaves given values alone. It
// works on a copy, so the configuration itself keeps its empty fields.
Identity Controller::ReporterIdentity() const {
  Identity id = Reporter;
  if (id.Domain.empty() && !ConsoleURL.empty()) {
    // A console URL that does not parse leaves the domain empty.
    if (auto u = net::ParseURL(ConsoleURL)) id.Domain = u->Hostname();
  }
  if (id.Contact.empty() && Mail.From.find('@') != std::string::npos) {
    std::string from = Mail.From;
    // Takes the address out of a sender with a display name: "Desk <x@y>" is cut after the last
    // '<' to "x@y>", and then loses the '>'. A sender without '<' is used whole.
    if (size_t lt = from.rfind('<'); lt != std::string::npos) {
      from = from.substr(lt + 1);
      if (from.ends_with('>')) from.pop_back();
    }
    id.Contact = from;
  }
  // Must follow the domain step, so that a domain taken from the console URL can serve as the
  // organisation too.
  if (id.Org.empty()) id.Org = id.Domain;
  return id;
}

// True when one pattern equals or matches the name. Blank patterns are skipped, and a pattern that
// text::Match reports as an error counts as no match.
bool matchRule(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& raw : patterns) {
    std::string_view p = text::TrimSpace(raw);
    if (p.empty()) continue;
    // Plain equality comes first, so a name containing pattern characters still matches itself.
    if (p == name) return true;
    auto m = text::Match(p, name);
    if (m && *m) return true;
  }
  return false;
}

bool RuleSelect::Includes(std::string_view rule) const {
  // An empty Only admits every rule, and Except wins over Only. An Only holding just blank entries
  // is not empty, though, and admits nothing.
  return (Only.empty() || matchRule(Only, rule)) && !matchRule(Except, rule);
}

// Adds whole days to what timeutil::ParseDuration reads: "30d" is 30 times 24 hours. Blank text
// and "0" are zero, and signs are accepted, so callers that need a positive span must check for
// themselves.
Result<timeutil::Duration> ParseSpan(std::string_view raw) {
  std::string_view s = text::TrimSpace(raw);
  if (s.empty() || s == "0") return timeutil::Duration(0);
  if (s.ends_with('d')) {
    std::string_view num = s.substr(0, s.size() - 1);
    std::string_view digits = num;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    int64_t days = 0;
    // Only digits may stand before the d, so "1.5d" and a lone "d" are refused.
    bool whole = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // std::from_chars takes a minus but not a plus, so a leading plus is stepped over.
    const char* begin = num.data() + (num.starts_with('+') ? 1 : 0);
    auto [end, ec] = whole ? std::from_chars(begin, num.data() + num.size(), days)
                           : std::from_chars_result{begin, std::errc::invalid_argument};
    // The most whole days whose nanoseconds fit into 64 bits: 106751. "106752d" is refused here,
    // before the multiplication below could overflow.
    constexpr int64_t kMaxDays = INT64_MAX / (86400LL * 1'000'000'000LL);
    if (!whole || ec != std::errc() || end != num.data() + num.size() || days > kMaxDays || days < -kMaxDays) {
      return Fail(Sprintf("%q: a number of days", s));
    }
    return days * 24 * timeutil::kHour;
  }
  return timeutil::ParseDuration(s);
}

// ---- the snapshot ----

void Fleet::applyDefaults() {
  // The controller's fields are filled first because the agents copy from them: with no level
  // given anywhere, the controller gets "standard" and each agent then takes it over. Values
  // already set are left alone.
  auto& c = Controller;
  auto fill = [](std::string& field, const char* value) {
    if (field.empty()) field = value;
  };
  fill(c.Listen.Agents, ":17453");
  fill(c.Listen.API, "127.0.0.1:17454");
  fill(c.State, "/var/lib/moatwarden/controller");
  fill(c.Level, "standard");
  fill(c.Reporting, "agent");
  fill(c.Lift, "owners");
  fill(c.AgentState, "test");
  for (auto& a : Agents) {
    if (a->Level.empty()) a->Level = c.Level;
    if (a->Reporting.empty()) a->Reporting = c.Reporting;
    if (a->Lift.empty()) a->Lift = c.Lift;
    if (a->State.empty()) a->State = c.AgentState;
    // Zero stands for unset here and in the next line, so an agent cannot choose zero against a
    // controller that has another value.
    if (a->SyncEvery.count() == 0) a->SyncEvery = c.SyncEvery;
    if (a->FleetBatch == 0) a->FleetBatch = c.FleetBatch;
  }
}

// Builds a fresh map and then swaps it in, leaving the earlier one unchanged for anyone still
// sharing it. With a name declared twice, emplace keeps the first position, the same one the scan
// in declaration finds.
void Fleet::IndexAgents() {
  auto index = std::make_shared<std::unordered_map<std::string, size_t>>();
  for (size_t i = 0; i < Agents.size(); ++i) index->emplace(Agents[i]->Name, i);
  ByName = std::move(index);
  Indexed = Agents.size();
}

// Finds the agent through the index if its count still fits the list, else by a scan. The pointer
// belongs to Agents; null means the name is not declared.
const Agent* Fleet::declaration(std::string_view name) const {
  if (ByName && Indexed == Agents.size()) {
    auto it = ByName->find(std::string(name));
    // A miss in the index is final and no scan follows, so after a rename that keeps the count
    // IndexAgents has to run again.
    if (it == ByName->end()) return nullptr;
    // The name is compared once more because the entry at that position may have changed since
    // indexing; if so, the scan takes over.
    if (const Agent* a = Agents[it->second].get(); a->Name == name) return a;
  }
  for (const auto& a : Agents) {
    if (a->Name == name) return a.get();
  }
  return nullptr;
}

// An undeclared machine and one without a group both give "".
std::string Fleet::groupOf(std::string_view name) const {
  const Agent* a = declaration(name);
  return a ? a->Group : "";
}

std::string Fleet::DisplayName(std::string_view host) const {
  const Agent* a = declaration(host);
  return a && !a->Display.empty() ? a->Display : std::string(host);
}

std::vector<std::string> Fleet::packsOf(std::string_view name) const {
  const Agent* a = declaration(name);
  return a ? a->Packs.Names() : std::vector<std::string>{};
}

bool Fleet::Covers(const Scope& scope, std::string_view name) const {
  // An undeclared name is put to the scope with no packs and an empty group.
  return scope.Covers(name, packsOf(name), groupOf(name));
}

bool Fleet::SourceCovers(std::string_view source, std::string_view name) const {
  auto it = Controller.SourcesOn.find(std::string(source));
  // A source without an entry in sources_on applies to every machine; an entry narrows it to its
  // scope.
  if (it == Controller.SourcesOn.end()) return true;
  return Covers(it->second, name);
}

// ---- tables ----

std::string_view Word(std::string_view state) { return state == "detect-only" ? "test" : state; }

// Takes the list by value, so sorting leaves the caller's order alone.
std::string JoinSorted(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  return text::Join(values, ", ");
}

namespace {

// The expression is allocated and never freed, so the reference stays valid until the process
// ends. Each caller keeps it in a static local and compiles its pattern only once, on first use.
const ac::Regexp& Compiled(const char* pattern) {
  // The patterns are fixed; one that does not compile is a build fault.
  auto re = ac::Regexp::Compile(pattern);
  if (!re) {
    std::fprintf(stderr, "config: pattern %s: %s\n", pattern, re.error().message().c_str());
    std::abort();
  }
  return *new ac::Regexp(*re);
}

}  // namespace

const ac::Regexp& OlderStatePattern() {
  // (?m) makes ^ and $ work line by line. No indentation is allowed, so `state: "test" # x`
  // matches at the top level while an indented state of a pack does not.
  static const ac::Regexp& re = Compiled(R"((?m)^state:\s*["']?test["']?\s*(#.*)?$)");
  return re;
}
const ac::Regexp& HostnamePattern() {
  // Lower case only, and no label may start or end with a hyphen: web-1.eu passes, web-.eu and Web
  // do not. Length is not limited here.
  static const ac::Regexp& re = Compiled(R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$)");
  return re;
}
const ac::Regexp& EntityNamePattern() {
  // No dots, unlike a host name, but a hyphen at the end is allowed.
  static const ac::Regexp& re = Compiled(R"(^[a-z0-9][a-z0-9-]*$)");
  return re;
}
const ac::Regexp& UnknownFieldPattern() {
  // The group captures the field's name alone, without the type.
  static const ac::Regexp& re = Compiled(R"(field (\S+) not found in type \S+)");
  return re;
}
// Group 1 is the key with its indentation, group 2 the value with its quotes, group 3 a trailing
// comment, so the value can be replaced and the rest kept. The bare form is lazy to leave the
// comment out: `password: abc # old` gives abc and " # old". A key without a value does not match.
const ac::Regexp& MaskedValuePattern() {
  // Every secret of controller.yaml: the mail accounts' passwords (imap's
  // included) and the public page's secrets.
  static const ac::Regexp& re = Compiled(
      R"((?m)^([ \t]*(?:password|imap_password|turnstile_secret|detect_secret):[ \t]*)("[^"\r\n]*"|'[^'\r\n]*'|[^\s#][^\r\n]*?)((?:[ \t]+#[^\r\n]*)?)$)");
  return re;
}
const ac::Regexp& ListNamePattern() {
  // One leading letter or digit and up to 63 more characters, 64 in all.
  static const ac::Regexp& re = Compiled(R"(^[a-z0-9][a-z0-9._-]{0,63}$)");
  return re;
}

const AgentVersions& MinAgentVersions() {
  // Parsed once, on first use. A text that does not parse aborts the process, as with the fixed
  // patterns above.
  static const AgentVersions v = [] {
    auto parse = [](const char* text) {
      auto parsed = version::Parse(text);
      if (!parsed) {
        std::fprintf(stderr, "config: agent version %s: %s\n", text, parsed.error().message().c_str());
        std::abort();
      }
      return *parsed;
    };
    // The values go in by position, so they must keep the order of the fields of AgentVersions.
    return AgentVersions{parse("0.1.0"), parse("0.1.0"), parse("0.1.0"), parse("0.1.0")};
  }();
  return v;
}

}  // namespace mw::config
