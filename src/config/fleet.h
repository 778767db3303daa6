// The loaded configuration of the controller: the snapshot `Fleet`, the
// settings of controller.yaml (`Controller` and its sections) and the machine
// declarations of agents/<host>.yaml (`Agent`), with their inheritance and
// the small readers that many parts of the controller share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/problems.h"
#include "agent/config/scalars.h"
#include "base/error.h"
#include "config/list.h"
#include "config/sources.h"
#include "timeutil/duration.h"
#include "version/version.h"
#include "yaml/decode.h"

namespace mw::config {

using agent::config::Duration;

// ---- controller.yaml sections ----

struct TLS {
  std::string Cert{};
  std::string Key{};
  bool Off = false;  // the agent listener serves plain HTTP
  static void YAMLFields(yaml::Fields<TLS>& f);
};

struct Listen {
  std::string Agents{};  // default ":17453"
  std::string API{};     // default "127.0.0.1:17454"
  TLS APITLS{};
  std::string Public{};
  static void YAMLFields(yaml::Fields<Listen>& f);
};

struct GeoIP {
  std::string Source{};
  std::string Country{};
  std::string ASN{};
  std::string City{};
  static void YAMLFields(yaml::Fields<GeoIP>& f);
};

struct Retention {
  Duration Evidence{};
  Duration Samples{};
  Duration Sanctions{};
  Duration Hits{};
  Duration HitLines{};
  static void YAMLFields(yaml::Fields<Retention>& f);
};

struct IPv6 {
  std::string WidenTo{};
  agent::config::Threshold WidenAfter{};
  static void YAMLFields(yaml::Fields<IPv6>& f);
};

// Who the abuse reports come from.
struct Identity {
  std::string Org{};
  std::string Contact{};
  std::string Domain{};
  static void YAMLFields(yaml::Fields<Identity>& f);
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Mail {
  std::string SMTP{};
  std::string User{};
  std::string Password{};
  std::string From{};
  std::string Security{};
  std::string IMAP{};
  std::string IMAPUser{};
  std::string IMAPPassword{};
  std::string IMAPSecurity{};

  // Both SMTP and From are set.
  bool Configured() const { return !SMTP.empty() && !From.empty(); }
  // Both IMAP and IMAPUser are set.
  bool IMAPConfigured() const { return !IMAP.empty() && !IMAPUser.empty(); }
  static void YAMLFields(yaml::Fields<Mail>& f);
};

// Rule names or path patterns ("ssh-*").
struct RuleSelect {
  std::vector<std::string> Only{};
  std::vector<std::string> Except{};

  // Only is empty or matches the name, and Except does not.
  bool Includes(std::string_view rule) const;
  static void YAMLFields(yaml::Fields<RuleSelect>& f);
};

struct AbuseIPDBSettings {
  RuleSelect Rules{};
  // Whether the rule is reported: Includes of Rules.
  bool Reports(std::string_view rule) const { return Rules.Includes(rule); }
  static void YAMLFields(yaml::Fields<AbuseIPDBSettings>& f);
};

struct ReputationWatch {
  std::optional<int64_t> AlertAbove{};  // absent and 0 differ
  std::vector<std::string> Notify{};
  std::string Check{};
  std::string Alert{};
  static void YAMLFields(yaml::Fields<ReputationWatch>& f);
};

struct Recidivism {
  bool Off = false;
  int64_t Bans = 0;
  int64_t Machines = 0;
  config::Duration Within{};
  config::Duration Duration{};
  config::Duration Again{};
  static void YAMLFields(yaml::Fields<Recidivism>& f);
};

struct CustomSource {
  std::string Name{};
  std::string URL{};
  std::vector<std::string> URLs{};
  std::string Format{};  // blank means lines
  std::string Note{};
  static void YAMLFields(yaml::Fields<CustomSource>& f);
};

// One pack a machine runs, with its own state and level when given.
struct PackUse {
  std::string Name{};
  std::string State{};
  std::string Level{};
  friend bool operator==(const PackUse&, const PackUse&) = default;
};

// A packs key: bare names, or name: {state, level}, in a list or a mapping.
struct PackUses {
  std::vector<PackUse> Items{};
  bool Given = false;  // the key held a list (an empty one included)

  // The pack names in order.
  std::vector<std::string> Names() const;
  // Messages: "line %d: pack %s: %v", "line %d: a pack entry is a name, or
  // name: {state, level}", "line %d: packs is a list of names, or name:
  // {state, level}". An empty mapping leaves the list not given.
  Status UnmarshalYAML(const yaml::Node& n);
  yaml::NodePtr MarshalYAML() const;
  bool IsZero() const { return Items.empty(); }
};

// The public unblock page.
struct Public {
  std::string Unblock{};
  std::string Captcha{};
  std::string TurnstileSite{};
  std::string TurnstileSecret{};
  std::string Language{};
  std::string PageURL{};
  std::string UnblockOther{};
  int64_t WhitelistAfter = 0;
  std::string Whitelist{};
  std::string Contact{};
  std::string Email{};
  std::string Title{};
  std::string Footer{};
  std::string FooterURL{};
  std::string IPv4Host{};
  std::string IPv6Host{};
  std::string IPv4URL{};
  std::string IPv6URL{};
  std::string DetectSecret{};
  std::string ShowLines{};
  std::string ShowRule{};
  std::string MailVisitor{};
  std::vector<std::string> NotifyRequests{};
  std::vector<std::string> NotifyUnblocks{};

  // Unblock is exactly "on".
  bool Enabled() const { return Unblock == "on"; }
  // "builtin", "turnstile" (when both its keys are set) or "" (none).
  std::string CaptchaMode() const;
  // "required", "optional" or "" (off).
  std::string EmailMode() const;
  // Unless UnblockOther is exactly "off".
  bool OtherAllowed() const { return UnblockOther != "off"; }
  // "lift", "exempt" or "" (no automatic grant).
  std::string WhitelistGrant() const;
  static void YAMLFields(yaml::Fields<Public>& f);
};

// Reports mailed to the networks' abuse desks.
struct OwnerReports {
  std::string Enabled{};
  std::string Default{};
  std::string Format{};
  int64_t DailyLimit = 0;
  int64_t PerNetwork = 0;
  int64_t Lines = 0;
  std::string CopyTo{};
  std::string Bounces{};
  std::string BouncesFolder{};
  std::string KeepSent{};
  std::string SentFolder{};
  config::Mail Account{};
  RuleSelect Rules{};
  std::map<std::string, std::string> RuleTexts{};
  std::string Template{};
  std::string Subject{};
  std::string Subnets{};
  std::string SubnetTemplate{};
  std::string SubnetSubject{};
  std::string Every{};  // spans, read by ParseSpan
  std::string Delay{};
  std::string Purge{};
  std::string Registries{};
  std::string RegistriesEvery{};

  bool On() const { return Enabled == "on"; }
  bool DefaultOn() const { return Default == "on"; }
  bool BouncesOn() const { return Bounces == "on"; }
  bool KeepSentOn() const { return KeepSent == "on"; }
  // "on" in any letter case.
  bool RegistriesOn() const;
  // Unless "off" in any letter case; blank counts as on.
  bool SubnetsOn() const;
  // The reports go out through their own account.
  bool OwnAccount() const { return !Account.SMTP.empty(); }
  // "text" when Format is exactly "text", else "xarf".
  std::string FormatOr() const { return Format == "text" ? "text" : "xarf"; }
  // Whether the rule is reported: Includes of Rules.
  bool Reports(std::string_view rule) const { return Rules.Includes(rule); }
  // The delay before a report goes out; 15 seconds when blank, unusable
  // or negative. Never fails.
  timeutil::Duration DelayOr() const;
  // The trimmed subject, or the default one with its placeholders.
  std::string SubjectOr() const;
  static void YAMLFields(yaml::Fields<OwnerReports>& f);
};

// The settings of controller.yaml.
struct Controller {
  std::string File{};  // path of controller.yaml, set even when it is missing
  int Line = 0;      // line of the top-level mapping; 0 when missing or empty
  config::Listen Listen{};
  std::string State{};
  std::string LogFile{};
  config::TLS TLS{};
  std::string Level{};
  std::string Reporting{};
  std::string Lift{};
  std::string AgentState{};
  Duration SyncEvery{};
  int64_t FleetBatch = 0;
  PackUses Packs{};
  std::vector<std::string> Sources{};
  std::map<std::string, Scope> SourcesOn{};
  Duration SourcesRefresh{};
  std::vector<CustomSource> CustomSources{};
  config::GeoIP GeoIP{};
  std::string Updates{};
  config::Retention Retention{};
  config::IPv6 IPv6{};
  Duration ConsoleSession{};
  std::string ConsoleURL{};
  config::Public Public{};
  Identity Reporter{};
  config::OwnerReports OwnerReports{};
  AbuseIPDBSettings AbuseIPDB{};
  config::Mail Mail{};
  ReputationWatch Reputation{};
  config::Recidivism Recidivism{};

  // The custom sources as exemption-source records, in file order.
  std::vector<Source> SourceCatalogue() const;
  // The reporter block with its gaps filled from console_url and mail.from;
  // this record is not changed.
  Identity ReporterIdentity() const;
  static void YAMLFields(yaml::Fields<Controller>& f);
};

// ---- machine declarations ----

// Optional yes/no switches where absence differs from no.
struct FleetSwitches {
  std::optional<bool> Offer{};
  std::optional<bool> Enforce{};
  std::optional<bool> Orders{};  // retired: only its presence matters

  bool Offers() const { return !Offer || *Offer; }
  bool Enforces() const { return !Enforce || *Enforce; }
  // Orders is given and no.
  bool WasCutFromOrders() const { return Orders && !*Orders; }
  static void YAMLFields(yaml::Fields<FleetSwitches>& f);
};

// One rule's override in a declaration.
struct RuleOverride {
  int Line = 0;  // not a key: the line of the rule's key, set by the loader
  std::string Level{};
  agent::config::Thresholds Thresholds{};
  std::string State{};
  std::string Ban{};
  static void YAMLFields(yaml::Fields<RuleOverride>& f);
};

// agents/<host>.yaml.
struct Agent {
  std::string File{};
  int Line = 0;
  std::string Name{};  // the host name, equal to the file name less extension
  std::string Display{};
  std::string Description{};
  std::string Group{};
  std::string Level{};
  std::string State{};
  FleetSwitches Fleet{};
  std::string Lift{};
  Duration SyncEvery{};
  int64_t FleetBatch = 0;
  std::string Reporting{};
  PackUses Packs{};
  std::map<std::string, RuleOverride> Rules{};
  std::vector<agent::config::LogInput> LogInputs{};
  std::vector<agent::config::Exemption> Exemptions{};

  // Takes the controller's packs when this declaration's packs key was
  // absent, null or an empty mapping; an explicit empty list stays empty.
  void inheritPacks(const Controller& c);
  static void YAMLFields(yaml::Fields<Agent>& f);
};

// ---- the snapshot ----

struct RuleOn;        // config/rules.h
struct Resolution;    // config/rules.h
struct RenderedRule;  // config/rules.h
struct Bundle;        // config/assemble.h

// Reads the set file of a published list: its bytes, or none.
using FeedFileFunc = std::function<std::optional<std::string>(std::string_view list)>;

// The whole loaded configuration. Built once, then only read.
class FileReads;

struct Fleet {
  std::string Root{};
  config::Controller Controller{};
  std::shared_ptr<const agent::config::Config> Defaults{};  // may be absent
  std::vector<std::shared_ptr<Agent>> Agents{};
  FeedFileFunc FeedFile{};  // may be absent
  std::vector<std::shared_ptr<List>> Lists{};
  std::vector<agent::config::Note> Notes{};
  // The shipped library's digest when the snapshot was loaded; trial loads
  // are then remembered by content. Empty: every trial load is made whole.
  std::string LibraryDigest{};
  // The files its assemblies read, each once (config/assemble.h); none:
  // read afresh every time.
  std::shared_ptr<FileReads> Reads{};
  // What Load's trial assembly (for the development placeholder, which
  // knows every feature) gave each declaration, in Agents' order; empty
  // when Load made none.
  struct Proven {
    std::string Revision{};
    size_t Files = 0;
    std::vector<std::string> Rewritten{};
  };
  std::vector<Proven> Trials{};
  std::shared_ptr<const std::unordered_map<std::string, size_t>> ByName{};  // IndexAgents'
  size_t Indexed = 0;                                                       // Agents' length then

  // Blank controller settings take their defaults, then each declaration
  // takes the controller's level, reporting, lift, agent state, sync_every
  // and fleet_batch where it sets none.
  void applyDefaults();

  // The first declaration named `name`, or null.
  const Agent* declaration(std::string_view name) const;
  // Indexes the declarations by name for declaration(); the index serves
  // while Agents keeps the length it had (Load calls it once the list is
  // complete).
  void IndexAgents();
  // The group of the machine's declaration, "" without one.
  std::string groupOf(std::string_view name) const;
  // The declared name of the machine, or its host name when it has no
  // declaration or the declaration names it nothing.
  std::string DisplayName(std::string_view host) const;
  // The pack names of the machine's declaration, none without one.
  std::vector<std::string> packsOf(std::string_view name) const;
  // Whether the scope reaches the machine, judged by its declaration's
  // packs and group (none without a declaration).
  bool Covers(const Scope& scope, std::string_view name) const;
  // Whether the exemption source applies on the machine: yes without a
  // sources_on scope for it.
  bool SourceCovers(std::string_view source, std::string_view name) const;

  // Reports machines no declaration has and packs the library lacks.
  void validateScope(std::string_view label, const Scope& scope,
                     const std::function<void(std::string)>& report) const;
  // The problems of one list, each at its file with no line.
  agent::config::Errors validateList(const List& l) const;
  // The lists whose exempt scope covers the machine, in snapshot order.
  std::vector<std::shared_ptr<List>> AllowsOn(std::string_view name) const;
  // Checks controller.yaml's settings in their fixed order (each error at
  // the file and line of controller.yaml), then every declaration
  // (validateAgents). Run on defaulted and folded values; returns every
  // error in the order found, empty when all is well. Changes nothing but
  // null rule overrides, which become empty ones.
  agent::config::Errors validate();
  // Checks every declaration in order (identity, level, state, reporting,
  // lift, pack uses, rule overrides), appending one error per failing
  // step. Run on inherited and folded values; null overrides become empty.
  void validateAgents(agent::config::Errors& errs);
  // validateList's messages joined with "; "; empty when valid.
  std::string ValidateListForAPI(const List& l) const;
  // validateScope's messages joined with "; "; empty when valid.
  std::string ValidateScopeForAPI(std::string_view label, const Scope& scope) const;

  // Rule resolution and bundle assembly (config/rules.h, config/assemble.h).

  // The library rules the machine runs, in library order: those its packs
  // list and those its overrides name. Empty without a library.
  std::vector<RuleOn> RulesOf(const Agent& a) const;
  // What the rule resolves to on the machine: thresholds, state, ban and
  // the reasons it differs from the library. Never fails.
  Resolution Resolve(const Agent& a, const agent::config::Rule& rule, const std::vector<std::string>& packs,
                     bool added) const;
  // The rule file as the machine receives it: `data` itself when nothing
  // changes, else the file with only the changed keys rewritten (comments
  // and key order kept). Errors: the parser's, "not a mapping", the
  // emitter's.
  Result<RenderedRule> renderRule(const Agent& a, const RuleOn& on, std::string_view data, bool unticked) const;
  // The machine's bundle for an agent of version `v`, proven by a trial
  // load. Errors: an agent::config::Errors list (As<Errors>()) when rules
  // failed to render, an exemption value is malformed or the trial load
  // refused the bundle; a single error otherwise. Reads the copied files
  // at the time of the call; safe to call concurrently.
  Result<Bundle> Assemble(const Agent& a, const version::Version& v) const;
};

// ---- shared readers and tables ----

// Whether some pattern (trimmed, not empty) equals the name or matches it
// as a path pattern; a malformed pattern matches nothing.
bool matchRule(const std::vector<std::string>& patterns, std::string_view name);

// A listen address cut at its last ":". Errors: "write host:port" (no
// colon), "no port", "port %q is not a number". The host may be empty.
struct HostPort {
  std::string Host;
  std::string Port;
};
Result<HostPort> splitHostPort(std::string_view address);

// Whether the URL parser accepts s and it has both a scheme and a host.
bool absoluteURL(std::string_view s);

// A span: blank or "0" is zero, "<n>d" that many days (sign allowed), else
// a standard duration. Errors: "%q: a number of days", or the platform's
// duration error.
Result<timeutil::Duration> ParseSpan(std::string_view s);

inline constexpr std::string_view kLevelSet[] = {"instant", "strict", "standard", "lenient"};
inline constexpr std::string_view kReportingSet[] = {"agent", "controller", "off"};
inline constexpr std::string_view kLiftSet[] = {"owners", "admin"};
inline constexpr std::string_view kRuleStateSet[] = {"on", "test", "detect-only", "off"};
inline constexpr std::string_view kMachineStateSet[] = {"on", "test", "detect-only"};
inline constexpr std::string_view kListFormatSet[] = {"lines", "cidr-lines", "json-prefixes", "ips-anywhere"};

// A state word as the console shows it: "test" for "detect-only" (the
// loader's form of "test"), any other word as it is.
std::string_view Word(std::string_view state);

// Whether v is exactly one of the values.
template <size_t N>
bool InSet(std::string_view v, const std::string_view (&set)[N]) {
  for (auto x : set) {
    if (x == v) return true;
  }
  return false;
}
// The values sorted byte-wise and joined with ", ", for messages.
std::string JoinSorted(std::vector<std::string> values);
template <size_t N>
std::string SetList(const std::string_view (&set)[N]) {
  std::vector<std::string> v(std::begin(set), std::end(set));
  return JoinSorted(v);
}

// The patterns of the configuration, compiled once at first use.
const agent::config::Regexp& OlderStatePattern();
const agent::config::Regexp& HostnamePattern();
const agent::config::Regexp& EntityNamePattern();
const agent::config::Regexp& UnknownFieldPattern();
// Every password and secret value of controller.yaml, for masking in the
// raw file editor.
const agent::config::Regexp& MaskedValuePattern();
const agent::config::Regexp& ListNamePattern();

// The first agent releases with the configuration format, attribution logs,
// report briefs and the AbuseIPDB opt-out.
struct AgentVersions {
  version::Version ConfigFormat{};
  version::Version Attribution{};
  version::Version Briefs{};
  version::Version AbuseIPDBOptOut{};
};
// Parsed once; a version that does not parse stops the program.
const AgentVersions& MinAgentVersions();

}  // namespace mw::config
